// The deep line's double phase in AVX2 vectors of four pixels. This file alone is built with
// -mavx2 (never with FMA: fused operations would round differently from the scalar loop), and
// prepare chooses it only after checking the processor.
#include "deepKernel.hpp"

#include <immintrin.h>

namespace tessra::deep {

namespace {

#include "deepPixel.inc"

struct ops {
    using reg = __m256d;
    static constexpr int iLanes = 4;
    static reg load(const double* p) { return _mm256_load_pd(p); }
    static void store(double* p, reg a) { _mm256_store_pd(p, a); }
    static reg set1(double d) { return _mm256_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    // The active lanes where x2 > limit, u2 < nz or nz < s (each false on NaN, as in the scalar
    // tests).
    static unsigned events(reg x2, reg limit, reg u2, reg nz, reg s, unsigned iActive) {
        const reg e = _mm256_or_pd(
            _mm256_or_pd(_mm256_cmp_pd(x2, limit, _CMP_GT_OQ), _mm256_cmp_pd(u2, nz, _CMP_LT_OQ)),
            _mm256_cmp_pd(nz, s, _CMP_LT_OQ));
        return static_cast<unsigned>(_mm256_movemask_pd(e)) & iActive;
    }
    // V_k at each lane's pointer plus iOffset doubles: re and im, from four loads of both
    // parts (quicker than two gathers).
    static void gather(const double* const* apd, std::uint64_t iOffset, reg& re, reg& im) {
        const auto pair = [&](int t) { return _mm_loadu_pd(apd[t] + iOffset); };
        // a0 = (re0, im0, re2, im2), a1 = (re1, im1, re3, im3)
        const __m256d a0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(2), 1);
        const __m256d a1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(1)), pair(3), 1);
        re = _mm256_unpacklo_pd(a0, a1);
        im = _mm256_unpackhi_pd(a0, a1);
    }
    // One round at a time.
    static constexpr int iBlock = 1;
    template <int iVectors>
    static void block(const double* const* apd, std::uint64_t iOffset, int v,
                      reg (&avr)[iBlock][iVectors], reg (&avi)[iBlock][iVectors]) {
        gather(apd, iOffset, avr[0][v], avi[0][v]);
    }
};

#include "deepLineSimd.inc"

} // namespace

void deepLineAvx2(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine) {
    if (p.bPlane)
        deepLineInVectors<true, 3>(p, iLine, pabLine);
    else
        deepLineInVectors<false, 3>(p, iLine, pabLine);
}

} // namespace tessra::deep
