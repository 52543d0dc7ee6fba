// The escape-time line kernels behind the two plug-ins, for the plug-in entries, the tests and
// the benchmark. The modules export none of these names; only the tests and the benchmark link
// them directly.
//
// Every function here has the parameter list of pFctCalculateFractal and fills the line exactly
// as the plain scalar algorithm does, byte for byte, on every machine:
// - the reference functions are that plain algorithm, written as directly as possible;
// - the scalar, SSE2, AVX2 and AVX-512F functions are the shipped kernels, each forced onto one
//   code path; each looks for exact cycles where that pays (see kernelCommon.inc);
// - planesetLine and orbitsetLine are what the plug-ins call: they pick the scalar loop where
//   vectors do not pay and otherwise the widest vector kernel the processor runs.
#pragma once

#include "tessra/plugin.hpp"

#include <cstdint>

namespace tessra::kernels {

using lineFunction = void (*)(std::uint32_t iSizeX, std::uint32_t iMaxColors,
                              std::uint32_t iMaxIterations, std::uint8_t* pabLine, double dLimit,
                              double dXdx, double dYdx, double dXa, double dYa);

// Several lines in one call, as the plug-ins' lines entry: each line gets exactly the bytes of
// the line function of the same code path called for it alone.
using linesFunction = void (*)(std::uint32_t iLines, const fractalLine* pLines,
                               std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                               double dLimit, double dXdx, double dYdx);

#define TESSRA_LINE_PARAMETERS                                                                     \
    std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,                  \
        std::uint8_t *pabLine, double dLimit, double dXdx, double dYdx, double dXa, double dYa

// The plain algorithm (library tessra_kernel_reference).
void planesetReference(TESSRA_LINE_PARAMETERS);
void orbitsetReference(TESSRA_LINE_PARAMETERS);

// The shipped kernels (library tessra_kernels).
void planesetScalar(TESSRA_LINE_PARAMETERS);
void orbitsetScalar(TESSRA_LINE_PARAMETERS);
void planesetSse2(TESSRA_LINE_PARAMETERS);
void orbitsetSse2(TESSRA_LINE_PARAMETERS);
// Only on a processor for which avx2Usable() is true.
void planesetAvx2(TESSRA_LINE_PARAMETERS);
void orbitsetAvx2(TESSRA_LINE_PARAMETERS);
// Only on a processor for which avx512Usable() is true.
void planesetAvx512(TESSRA_LINE_PARAMETERS);
void orbitsetAvx512(TESSRA_LINE_PARAMETERS);

void planesetLine(TESSRA_LINE_PARAMETERS);
void orbitsetLine(TESSRA_LINE_PARAMETERS);

// True when the processor and the operating system support AVX2, AVX-512F.
bool avx2Usable();
bool avx512Usable();

// The vector path that planesetLine and orbitsetLine use for long lines: "sse2", "avx2" or
// "avx512", the widest the processor runs unless a test forced another.
const char* chosenVectorPath();

// For tests: makes planesetLine and orbitsetLine use the named vector path from now on; a null
// name returns to the processor's own choice. False, changing nothing, for an unknown name or a
// path the processor cannot run. Not for use while lines are computed.
bool forceVectorPath(const char* pszName);

#define TESSRA_LINES_PARAMETERS                                                                    \
    std::uint32_t iLines, const fractalLine *pLines, std::uint32_t iMaxColors,                     \
        std::uint32_t iMaxIterations, double dLimit, double dXdx, double dYdx

// The same code paths for several lines in one call. The scalar one computes line after line;
// the vector ones hand the pixels of the lines to their lanes one line after the other, so that
// lanes freed at the end of a line take pixels of the next instead of idling until the line's
// slowest pixel is done.
void planesetScalarLines(TESSRA_LINES_PARAMETERS);
void orbitsetScalarLines(TESSRA_LINES_PARAMETERS);
void planesetSse2Lines(TESSRA_LINES_PARAMETERS);
void orbitsetSse2Lines(TESSRA_LINES_PARAMETERS);
void planesetAvx2Lines(TESSRA_LINES_PARAMETERS);
void orbitsetAvx2Lines(TESSRA_LINES_PARAMETERS);
void planesetAvx512Lines(TESSRA_LINES_PARAMETERS);
void orbitsetAvx512Lines(TESSRA_LINES_PARAMETERS);

// What the plug-ins' lines entry calls: like planesetLine and orbitsetLine, the scalar loop where
// vectors do not pay, else the chosen vector path (forceVectorPath applies here too).
void planesetLines(TESSRA_LINES_PARAMETERS);
void orbitsetLines(TESSRA_LINES_PARAMETERS);

#undef TESSRA_LINES_PARAMETERS
#undef TESSRA_LINE_PARAMETERS

// One shipped code path, by name, for tests and the benchmark.
struct kernelVariant {
    const char* pszName;
    lineFunction pFctPlaneset;
    lineFunction pFctOrbitset;
    // The same path for several lines.
    linesFunction pFctPlanesetLines;
    linesFunction pFctOrbitsetLines;
};

// The code paths this processor runs: "scalar", "sse2", "dispatch" (the plug-ins' own choice),
// then "avx2" and "avx512" when usable. Sets *piCount to the number of entries.
const kernelVariant* shippedVariants(unsigned* piCount);

} // namespace tessra::kernels
