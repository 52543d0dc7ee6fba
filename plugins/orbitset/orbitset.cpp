// orbitset: the Julia-type set of the fixed map z -> z^2 + z, iterated from the pixel's point.
#include "kernels/escapeTime.hpp"
#include "plugin.hpp"

#include <type_traits>

extern "C" {

__attribute__((visibility("default"))) const char* _getName(void) {
    return "simple Julia set";
}

__attribute__((visibility("default"))) void
_calculateFractal(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    tessra::kernels::orbitsetLine(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx,
                                  dXa, dYa);
}
}

// The entries have exactly the types the viewer resolves them as.
static_assert(std::is_same_v<decltype(&_getName), pFctGetName>);
static_assert(std::is_same_v<decltype(&_calculateFractal), pFctCalculateFractal>);
