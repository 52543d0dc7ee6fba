// The vector kernel on AVX2, four pixels per vector. This file alone is built with -mavx2 (never
// with FMA: fused operations would round differently from the scalar algorithm), and its code
// runs only after the processor has been checked for AVX2.
#include "escapeTime.hpp"

#include <immintrin.h>

namespace tessra::kernels {

namespace {

#include "kernelCommon.inc"

struct avx2Ops {
    using reg = __m256d;
    using mreg = __m256d;
    static constexpr bool bRefillInRegisters = false;
    static constexpr int iLanes = 4;
    static reg load(const double* p) { return _mm256_load_pd(p); }
    static void store(double* p, reg a) { _mm256_store_pd(p, a); }
    static reg set1(double d) { return _mm256_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    static mreg greater(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static mreg equal(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static mreg notLess(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static mreg maskOr(mreg a, mreg b) { return _mm256_or_pd(a, b); }
    static mreg maskAnd(mreg a, mreg b) { return _mm256_and_pd(a, b); }
    static mreg maskAndNot(mreg a, mreg b) { return _mm256_andnot_pd(b, a); }
    static reg select(mreg m, reg a, reg b) { return _mm256_blendv_pd(b, a, m); }
    static unsigned mask(mreg a) { return static_cast<unsigned>(_mm256_movemask_pd(a)); }
    static reg insert(reg a, int j, double d) {
        alignas(32) static constexpr std::int64_t aiLane[4][4] = {
            {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
        const mreg m =
            _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(aiLane[j])));
        return select(m, _mm256_set1_pd(d), a);
    }
};

#include "simdKernel.inc"

} // namespace

// Vectors in flight: enough independent iterations to cover the latency of one.
TESSRA_VECTOR_LINES(Avx2, avx2Ops, 5)

} // namespace tessra::kernels
