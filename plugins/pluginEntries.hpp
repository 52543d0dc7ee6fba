// The entries of a fractal plug-in, written once: a plug-in's source names its description text
// and the line kernel behind it, and gets "_getName" and "_calculateFractal" with C linkage and
// default visibility; TESSRA_LINES_ENTRY adds "_calculateFractalLines", TESSRA_DEEP_ENTRIES the
// three of the deep entry (everything else in a module is hidden, and the version script exports
// these six only).
#pragma once

#include "deep/deepKernel.hpp"
#include "kernels/escapeTime.hpp"
#include "kernels/rawKernel.hpp"
#include "tessra/plugin.hpp"

#include <type_traits>

// Expands to function definitions, so a module can use it only once, in a single source file; a
// second use would define the same C symbols again. DESCRIPTION must outlive the call because
// _getName returns the pointer itself, which a string literal satisfies. _calculateFractal hands
// its nine arguments to LINE_FUNCTION unchanged and in the same order, so a kernel put here has to
// take them in that order: the static_asserts compare only the entries' own types, and swapped
// doubles would still compile. Comments inside the macro need the block form, since the continued
// lines are joined first and a line comment would swallow the rest.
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

// The lines entry, written once: "_calculateFractalLines" on the kernel LINES_FUNCTION.
#define TESSRA_LINES_ENTRY(LINES_FUNCTION)                                                         \
    extern "C" {                                                                                   \
    __attribute__((visibility("default"))) void                                                    \
    _calculateFractalLines(std::uint32_t iLines, const fractalLine* pLines,                        \
                           std::uint32_t iMaxColors, std::uint32_t iMaxIterations, double dLimit,  \
                           double dXdx, double dYdx) {                                             \
        LINES_FUNCTION(iLines, pLines, iMaxColors, iMaxIterations, dLimit, dXdx, dYdx);            \
    }                                                                                              \
    }                                                                                              \
    static_assert(std::is_same_v<decltype(&_calculateFractalLines), pFctCalculateFractalLines>);

// The deep entry, written once: "_prepareDeep", "_calculateDeepLine" and "_releaseDeep" for
// planeset (PLANE true) or orbitset (PLANE false).
#define TESSRA_DEEP_ENTRIES(PLANE)                                                                 \
    extern "C" {                                                                                   \
    __attribute__((visibility("default"))) void*                                                   \
    _prepareDeep(const deepView* pView, const std::atomic<std::uint32_t>* pbStop) {                \
        return tessra::deep::prepareDeep(PLANE, pView, pbStop);                                    \
    }                                                                                              \
    __attribute__((visibility("default"))) void                                                    \
    _calculateDeepLine(const void* pPrepared, std::uint32_t iLine, std::uint8_t* pabLine) {        \
        tessra::deep::calculateDeepLine(static_cast<const tessra::deep::preparedView*>(pPrepared), \
                                        iLine, pabLine);                                           \
    }                                                                                              \
    __attribute__((visibility("default"))) void _releaseDeep(void* pPrepared) {                    \
        tessra::deep::releaseDeep(static_cast<tessra::deep::preparedView*>(pPrepared));            \
    }                                                                                              \
    }                                                                                              \
    static_assert(std::is_same_v<decltype(&_prepareDeep), pFctPrepareDeep>);                       \
    static_assert(std::is_same_v<decltype(&_calculateDeepLine), pFctCalculateDeepLine>);           \
    static_assert(std::is_same_v<decltype(&_releaseDeep), pFctReleaseDeep>);

// The raw entry, written once: "_calculateRawLine" for planeset (PLANE true) or orbitset.
#define TESSRA_RAW_ENTRY(PLANE)                                                                    \
    extern "C" {                                                                                   \
    __attribute__((visibility("default"))) void                                                    \
    _calculateRawLine(std::uint32_t iSizeX, std::uint32_t iMaxIterations, rawPixel* paLine,        \
                      double dLimit, double dXdx, double dYdx, double dXa, double dYa,             \
                      std::uint32_t fFlags) {                                                      \
        tessra::kernels::rawLine(PLANE, iSizeX, iMaxIterations, paLine, dLimit, dXdx, dYdx, dXa,   \
                                 dYa, fFlags);                                                     \
    }                                                                                              \
    }                                                                                              \
    static_assert(std::is_same_v<decltype(&_calculateRawLine), pFctCalculateRawLine>);
