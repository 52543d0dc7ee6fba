// The scalar kernels and the choice of code path for each line.
#include "escapeTime.hpp"

#include <atomic>

namespace tessra::kernels {

namespace {

#include "kernelCommon.inc"

// The vector paths, narrowest first; the index is the path's number in iVectorChoice less one.
struct vectorPath {
    const char* pszName;
    lineFunction pFctPlaneset;
    lineFunction pFctOrbitset;
    linesFunction pFctPlanesetLines;
    linesFunction pFctOrbitsetLines;
    // Iterations a line needs before its vectors pay.
    std::uint32_t iMinIterations;
    bool (*pFctUsable)();
};

bool alwaysUsable() {
    return true;
}

// The vector kernels hand a pixel to a lane only after its first escape test, and pay some
// bookkeeping for every pixel. Where a line promises few iterations per pixel the scalar loop is
// as fast or faster: with a negative limit every point escapes at its first test, and with a
// small iteration limit no pixel runs long. The break-even limits were measured on the default
// view; two-lane SSE2 vectors need longer pixels than four- and eight-lane ones to pay.
const vectorPath aPaths[] = {
    {"sse2", planesetSse2, orbitsetSse2, planesetSse2Lines, orbitsetSse2Lines, 48, alwaysUsable},
    {"avx2", planesetAvx2, orbitsetAvx2, planesetAvx2Lines, orbitsetAvx2Lines, 16, avx2Usable},
    {"avx512", planesetAvx512, orbitsetAvx512, planesetAvx512Lines, orbitsetAvx512Lines, 16,
     avx512Usable},
};
constexpr int iPaths = sizeof aPaths / sizeof aPaths[0];
constexpr std::uint32_t iMinVectorPixels = 8;

// The processor is asked once: 0 until then, else 1 + the index of the widest path it runs.
// Constant-initialised, so reading it takes no lock; two threads that ask at once store the
// same answer.
std::atomic<int> iVectorChoice{0};

int widestUsable() {
    int iPath = 0;
    for (int p = 0; p < iPaths; p++)
        if (aPaths[p].pFctUsable())
            iPath = p;
    return iPath;
}

const vectorPath& chosenPath() {
    int iChoice = iVectorChoice.load(std::memory_order_relaxed);
    if (iChoice == 0) {
        iChoice = 1 + widestUsable();
        iVectorChoice.store(iChoice, std::memory_order_relaxed);
    }
    return aPaths[iChoice - 1];
}

// The path for one line: the scalar loop where vectors do not pay, else the chosen vector path.
lineFunction lineFor(bool bPlane, std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                     double dLimit) {
    const vectorPath& path = chosenPath();
    if (iSizeX < iMinVectorPixels || iMaxIterations < path.iMinIterations || dLimit < 0.0)
        return bPlane ? planesetScalar : orbitsetScalar;
    return bPlane ? path.pFctPlaneset : path.pFctOrbitset;
}

// The path for several lines: as for one line, with the lines' pixels counted together, since
// the vector kernel hands them to its lanes as one row.
linesFunction linesFor(bool bPlane, std::uint32_t iLines, const fractalLine* pLines,
                       std::uint32_t iMaxIterations, double dLimit) {
    const vectorPath& path = chosenPath();
    std::uint64_t iPixels = 0;
    for (std::uint32_t j = 0; j < iLines && iPixels < iMinVectorPixels; j++)
        iPixels += pLines[j].iSizeX;
    if (iPixels < iMinVectorPixels || iMaxIterations < path.iMinIterations || dLimit < 0.0)
        return bPlane ? planesetScalarLines : orbitsetScalarLines;
    return bPlane ? path.pFctPlanesetLines : path.pFctOrbitsetLines;
}

template <bool bPlane>
void scalarLines(std::uint32_t iLines, const fractalLine* pLines, std::uint32_t iMaxColors,
                 std::uint32_t iMaxIterations, double dLimit, double dXdx, double dYdx) {
    for (std::uint32_t j = 0; j < iLines; j++)
        scalarLine<bPlane>(pLines[j].iSizeX, iMaxColors, iMaxIterations, pLines[j].pabLine, dLimit,
                           dXdx, dYdx, pLines[j].dXa, pLines[j].dYa);
}

bool sameText(const char* psz1, const char* psz2) {
    while (*psz1 != 0 && *psz1 == *psz2) {
        psz1++;
        psz2++;
    }
    return *psz1 == *psz2;
}

} // namespace

bool avx2Usable() {
    // Also checks that the operating system saves the vector registers.
    return __builtin_cpu_supports("avx2");
}

bool avx512Usable() {
    // Also checks that the operating system saves the 512-bit registers and the mask registers.
    return __builtin_cpu_supports("avx512f");
}

void planesetScalar(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                    std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                    double dYa) {
    scalarLine<true>(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
}

void orbitsetScalar(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                    std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                    double dYa) {
    scalarLine<false>(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
}

void planesetLine(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    lineFor(true, iSizeX, iMaxIterations, dLimit)(iSizeX, iMaxColors, iMaxIterations, pabLine,
                                                  dLimit, dXdx, dYdx, dXa, dYa);
}

void orbitsetLine(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    lineFor(false, iSizeX, iMaxIterations, dLimit)(iSizeX, iMaxColors, iMaxIterations, pabLine,
                                                   dLimit, dXdx, dYdx, dXa, dYa);
}

void planesetScalarLines(std::uint32_t iLines, const fractalLine* pLines, std::uint32_t iMaxColors,
                         std::uint32_t iMaxIterations, double dLimit, double dXdx, double dYdx) {
    scalarLines<true>(iLines, pLines, iMaxColors, iMaxIterations, dLimit, dXdx, dYdx);
}

void orbitsetScalarLines(std::uint32_t iLines, const fractalLine* pLines, std::uint32_t iMaxColors,
                         std::uint32_t iMaxIterations, double dLimit, double dXdx, double dYdx) {
    scalarLines<false>(iLines, pLines, iMaxColors, iMaxIterations, dLimit, dXdx, dYdx);
}

void planesetLines(std::uint32_t iLines, const fractalLine* pLines, std::uint32_t iMaxColors,
                   std::uint32_t iMaxIterations, double dLimit, double dXdx, double dYdx) {
    linesFor(true, iLines, pLines, iMaxIterations, dLimit)(iLines, pLines, iMaxColors,
                                                           iMaxIterations, dLimit, dXdx, dYdx);
}

void orbitsetLines(std::uint32_t iLines, const fractalLine* pLines, std::uint32_t iMaxColors,
                   std::uint32_t iMaxIterations, double dLimit, double dXdx, double dYdx) {
    linesFor(false, iLines, pLines, iMaxIterations, dLimit)(iLines, pLines, iMaxColors,
                                                            iMaxIterations, dLimit, dXdx, dYdx);
}

const char* chosenVectorPath() {
    return chosenPath().pszName;
}

bool forceVectorPath(const char* pszName) {
    if (pszName == nullptr) {
        iVectorChoice.store(1 + widestUsable(), std::memory_order_relaxed);
        return true;
    }
    for (int p = 0; p < iPaths; p++)
        if (sameText(pszName, aPaths[p].pszName)) {
            if (!aPaths[p].pFctUsable())
                return false;
            iVectorChoice.store(1 + p, std::memory_order_relaxed);
            return true;
        }
    return false;
}

const kernelVariant* shippedVariants(unsigned* piCount) {
    static const kernelVariant aAll[] = {
        {"scalar", planesetScalar, orbitsetScalar, planesetScalarLines, orbitsetScalarLines},
        {"sse2", planesetSse2, orbitsetSse2, planesetSse2Lines, orbitsetSse2Lines},
        {"dispatch", planesetLine, orbitsetLine, planesetLines, orbitsetLines},
        {"avx2", planesetAvx2, orbitsetAvx2, planesetAvx2Lines, orbitsetAvx2Lines},
        {"avx512", planesetAvx512, orbitsetAvx512, planesetAvx512Lines, orbitsetAvx512Lines},
    };
    // The wider paths come last, so the list ends before the first one this processor lacks.
    *piCount = !avx2Usable() ? 3 : !avx512Usable() ? 4 : 5;
    return aAll;
}

} // namespace tessra::kernels
