// The two entries every fractal plug-in exports, written once: a plug-in's source names its
// description text and the line kernel behind it, and gets exactly "_getName" and
// "_calculateFractal" with C linkage and default visibility (everything else in a module is
// hidden, and the version script exports these two only).
#pragma once

#include "kernels/escapeTime.hpp"
#include "tessra/plugin.hpp"

#include <type_traits>

#define TESSRA_PLUGIN_ENTRIES(DESCRIPTION, LINE_FUNCTION)                                          \
    extern "C" {                                                                                   \
    __attribute__((visibility("default"))) const char* _getName(void) {                            \
        return DESCRIPTION;                                                                        \
    }                                                                                              \
    __attribute__((visibility("default"))) void                                                    \
    _calculateFractal(std::uint32_t iSizeX, std::uint32_t iMaxColors,                              \
                      std::uint32_t iMaxIterations, std::uint8_t* pabLine, double dLimit,          \
                      double dXdx, double dYdx, double dXa, double dYa) {                          \
        LINE_FUNCTION(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);  \
    }                                                                                              \
    }                                                                                              \
    /* The entries have exactly the types the viewer resolves them as. */                          \
    static_assert(std::is_same_v<decltype(&_getName), pFctGetName>);                               \
    static_assert(std::is_same_v<decltype(&_calculateFractal), pFctCalculateFractal>);
