// The scalar kernels and the choice of code path for each line.
#include "escapeTime.hpp"

#include <atomic>

namespace tessra::kernels {

namespace {

#include "kernelCommon.inc"

// The vector kernels hand a pixel to a lane only after its first escape test, and pay some
// bookkeeping for every pixel. Where a line promises few iterations per pixel the scalar loop is
// as fast or faster: with a negative limit every point escapes at its first test, and with a
// small iteration limit no pixel runs long. The break-even limits were measured on the default
// view; two-lane SSE2 vectors need longer pixels than four-lane AVX2 ones to pay.
constexpr std::uint32_t iMinAvx2Iterations = 16;
constexpr std::uint32_t iMinSse2Iterations = 48;
constexpr std::uint32_t iMinVectorPixels = 8;

bool vectorsPay(std::uint32_t iSizeX, std::uint32_t iMaxIterations, double dLimit, bool bAvx2) {
    return iSizeX >= iMinVectorPixels &&
           iMaxIterations >= (bAvx2 ? iMinAvx2Iterations : iMinSse2Iterations) && !(dLimit < 0.0);
}

// The processor is asked once; 0 until then, 1 for SSE2, 2 for AVX2. Constant-initialised, so
// reading it takes no lock; two threads that ask at once store the same answer.
std::atomic<int> iVectorChoice{0};

bool useAvx2() {
    int iChoice = iVectorChoice.load(std::memory_order_relaxed);
    if (iChoice == 0) {
        iChoice = avx2Usable() ? 2 : 1;
        iVectorChoice.store(iChoice, std::memory_order_relaxed);
    }
    return iChoice == 2;
}

} // namespace

bool avx2Usable() {
    // Also checks that the operating system saves the vector registers.
    return __builtin_cpu_supports("avx2");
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
    const bool bAvx2 = useAvx2();
    if (!vectorsPay(iSizeX, iMaxIterations, dLimit, bAvx2))
        scalarLine<true>(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
    else if (bAvx2)
        planesetAvx2(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
    else
        planesetSse2(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
}

void orbitsetLine(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    const bool bAvx2 = useAvx2();
    if (!vectorsPay(iSizeX, iMaxIterations, dLimit, bAvx2))
        scalarLine<false>(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa,
                          dYa);
    else if (bAvx2)
        orbitsetAvx2(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
    else
        orbitsetSse2(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx, dYdx, dXa, dYa);
}

const kernelVariant* shippedVariants(unsigned* piCount) {
    static const kernelVariant aAll[] = {
        {"scalar", planesetScalar, orbitsetScalar},
        {"sse2", planesetSse2, orbitsetSse2},
        {"dispatch", planesetLine, orbitsetLine},
        {"avx2", planesetAvx2, orbitsetAvx2},
    };
    *piCount = avx2Usable() ? 4 : 3;
    return aAll;
}

} // namespace tessra::kernels
