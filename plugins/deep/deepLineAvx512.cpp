// The deep line's double phase in AVX-512F vectors of eight pixels. This file alone is built with
// -mavx512f (never with FMA: fused operations would round differently from the scalar loop), and
// prepare chooses it only after checking the processor.
#include "deepKernel.hpp"

#include <immintrin.h>

// GCC 12's _mm512_insertf64x4 passes an undefined vector to its builtin, which its own
// -Wmaybe-uninitialized flags wherever the call is inlined; the value is never used.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessra::deep {

namespace {

#include "deepPixel.inc"

struct ops {
    using reg = __m512d;
    using mreg = __mmask8;
    static constexpr int iLanes = 8;
    static reg load(const double* p) { return _mm512_load_pd(p); }
    static void store(double* p, reg a) { _mm512_store_pd(p, a); }
    static reg set1(double d) { return _mm512_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    static mreg greater(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static mreg less(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static mreg maskOr(mreg a, mreg b) { return static_cast<mreg>(a | b); }
    static unsigned mask(mreg a) { return a; }
    // (a, b) as one vector.
    static reg halves(__m256d a, __m256d b) {
        return _mm512_insertf64x4(_mm512_castpd256_pd512(a), b, 1);
    }
    // V_k at each lane's pointer plus iOffset doubles: re and im. Eight loads of both parts
    // and two permutations are quicker than two gathers (which take about 18 cycles each on
    // Zen 5).
    static void gather(const double* const* apd, std::uint64_t iOffset, reg& re, reg& im) {
        const auto pair = [&](int t) { return _mm_loadu_pd(apd[t] + iOffset); };
        const __m256d a0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(1), 1);
        const __m256d a1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(2)), pair(3), 1);
        const __m256d a2 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(4)), pair(5), 1);
        const __m256d a3 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(6)), pair(7), 1);
        const __m512d lo = halves(a0, a1);
        const __m512d hi = halves(a2, a3);
        re = _mm512_permutex2var_pd(lo, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), hi);
        im = _mm512_permutex2var_pd(lo, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), hi);
    }
};

#include "deepLineSimd.inc"

} // namespace

void deepLineAvx512(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine) {
    if (p.bPlane)
        deepLineInVectors<true, 2>(p, iLine, pabLine);
    else
        deepLineInVectors<false, 2>(p, iLine, pabLine);
}

} // namespace tessra::deep
