// The deep line's double phase in AVX-512F vectors of eight pixels. This file alone is built with
// -mavx512f (never with FMA: fused operations would round differently from the scalar loop), and
// prepare chooses it only after checking the processor.
#include "deepKernel.hpp"

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics (inserts, unpacks, permutations) pass an undefined vector to
// their builtins as the value of masked-off lanes, which its own -Wuninitialized and
// -Wmaybe-uninitialized flag wherever a call is inlined; with a full mask it is never used.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessra::deep {

namespace {

#include "deepPixel.inc"

struct ops {
    using reg = __m512d;
    static constexpr int iLanes = 8;
    static reg load(const double* p) { return _mm512_load_pd(p); }
    static void store(double* p, reg a) { _mm512_store_pd(p, a); }
    static reg set1(double d) { return _mm512_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    // The active lanes where x2 > limit, u2 < nz or nz < s (each false on NaN, as in the scalar
    // tests): the lanes where none holds, found by chained masked compares of the negations.
    static unsigned events(reg x2, reg limit, reg u2, reg nz, reg s, unsigned iActive) {
        __mmask8 k =
            _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(iActive), x2, limit, _CMP_NGT_UQ);
        k = _mm512_mask_cmp_pd_mask(k, u2, nz, _CMP_NLT_UQ);
        k = _mm512_mask_cmp_pd_mask(k, nz, s, _CMP_NLT_UQ);
        return iActive & ~static_cast<unsigned>(k);
    }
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
    // Four rounds' orbit values, V_k .. V_k+3 of each lane from one load of 64 bytes a lane,
    // into avr[r][v] and avi[r][v]: an 8 by 8 transposition (24 permutations for four rounds,
    // where gathering each round takes 8 loads and 8 permutations).
    static constexpr int iBlock = 4;
    template <int iVectors>
    static void block(const double* const* apd, std::uint64_t iOffset, int v,
                      reg (&avr)[iBlock][iVectors], reg (&avi)[iBlock][iVectors]) {
        reg a[8], b[8];
        for (int t = 0; t < 8; t++)
            a[t] = _mm512_loadu_pd(apd[t] + iOffset);
        // Lanes 2i, 2i + 1: b[2i] holds their re, b[2i + 1] their im, round r in 128-bit block r.
        for (int i = 0; i < 4; i++) {
            b[2 * i] = _mm512_unpacklo_pd(a[2 * i], a[2 * i + 1]);
            b[2 * i + 1] = _mm512_unpackhi_pd(a[2 * i], a[2 * i + 1]);
        }
        // Lanes 4i .. 4i + 3: a[4i] re and a[4i + 1] im of rounds 0 and 2, a[4i + 2] and
        // a[4i + 3] of rounds 1 and 3.
        const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
        const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        for (int i = 0; i < 2; i++) {
            a[4 * i] = _mm512_permutex2var_pd(b[4 * i], even, b[4 * i + 2]);
            a[4 * i + 1] = _mm512_permutex2var_pd(b[4 * i + 1], even, b[4 * i + 3]);
            a[4 * i + 2] = _mm512_permutex2var_pd(b[4 * i], odd, b[4 * i + 2]);
            a[4 * i + 3] = _mm512_permutex2var_pd(b[4 * i + 1], odd, b[4 * i + 3]);
        }
        // Rounds q and q + 2: lanes 0-3 from a[2q] (a[2q + 1]), 4-7 from a[4 + 2q] (a[5 + 2q]),
        // their first two blocks or their last two.
        for (int q = 0; q < 2; q++) {
            avr[q][v] = _mm512_shuffle_f64x2(a[2 * q], a[4 + 2 * q], 0x44);
            avr[q + 2][v] = _mm512_shuffle_f64x2(a[2 * q], a[4 + 2 * q], 0xee);
            avi[q][v] = _mm512_shuffle_f64x2(a[2 * q + 1], a[5 + 2 * q], 0x44);
            avi[q + 2][v] = _mm512_shuffle_f64x2(a[2 * q + 1], a[5 + 2 * q], 0xee);
        }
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
