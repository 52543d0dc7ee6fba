// The vector kernel on SSE2, two pixels per vector: the baseline of every x86-64 processor.
#include "escapeTime.hpp"

#include <emmintrin.h>

namespace tessra::kernels {

namespace {

#include "kernelCommon.inc"

struct sse2Ops {
    using reg = __m128d;
    static constexpr int iLanes = 2;
    static reg load(const double* p) { return _mm_load_pd(p); }
    static void store(double* p, reg a) { _mm_store_pd(p, a); }
    static reg set1(double d) { return _mm_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm_mul_pd(a, b); }
    static reg greater(reg a, reg b) { return _mm_cmpgt_pd(a, b); }
    static reg bitOr(reg a, reg b) { return _mm_or_pd(a, b); }
    static int mask(reg a) { return _mm_movemask_pd(a); }
    static reg insert(reg a, int j, double d) {
        alignas(16) static constexpr std::int64_t aiLane[2][2] = {{-1, 0}, {0, -1}};
        const reg m = _mm_castsi128_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(aiLane[j])));
        return _mm_or_pd(_mm_andnot_pd(m, a), _mm_and_pd(m, _mm_set1_pd(d)));
    }
};

#include "simdKernel.inc"

// Vectors in flight: enough independent iterations to cover the latency of one.
constexpr int iSse2Vectors = 4;

} // namespace

void planesetSse2(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    simdLine<sse2Ops, true, iSse2Vectors>(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit, dXdx,
                                          dYdx, dXa, dYa);
}

void orbitsetSse2(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    simdLine<sse2Ops, false, iSse2Vectors>(iSizeX, iMaxColors, iMaxIterations, pabLine, dLimit,
                                           dXdx, dYdx, dXa, dYa);
}

} // namespace tessra::kernels
