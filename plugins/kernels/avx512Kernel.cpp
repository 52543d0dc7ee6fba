// The vector kernel on AVX-512F, eight pixels per vector, with the lane conditions in mask
// registers. This file alone is built with -mavx512f (never with FMA: fused operations would
// round differently from the scalar algorithm), and its code runs only after the processor has
// been checked for AVX-512F.
#include "escapeTime.hpp"

#include <immintrin.h>

namespace tessra::kernels {

namespace {

#include "kernelCommon.inc"

struct avx512Ops {
    using reg = __m512d;
    using mreg = __mmask8;
    static constexpr bool bRefillInRegisters = true;
    static constexpr int iLanes = 8;
    static reg load(const double* p) { return _mm512_load_pd(p); }
    static void store(double* p, reg a) { _mm512_store_pd(p, a); }
    static reg set1(double d) { return _mm512_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    static mreg greater(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static mreg equal(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static mreg notLess(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static mreg maskOr(mreg a, mreg b) { return static_cast<mreg>(a | b); }
    static mreg maskAnd(mreg a, mreg b) { return static_cast<mreg>(a & b); }
    static mreg maskAndNot(mreg a, mreg b) { return static_cast<mreg>(a & ~b); }
    static reg select(mreg m, reg a, reg b) { return _mm512_mask_blend_pd(m, b, a); }
    static unsigned mask(mreg a) { return a; }
    static reg insert(reg a, int j, double d) {
        return _mm512_mask_mov_pd(a, static_cast<mreg>(1u << j), _mm512_set1_pd(d));
    }
};

#include "simdKernel.inc"

} // namespace

// Vectors in flight: enough independent iterations to cover the latency of one.
TESSRA_VECTOR_LINES(Avx512, avx512Ops, 6)

} // namespace tessra::kernels
