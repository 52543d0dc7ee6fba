// The vector kernel on SSE2, two pixels per vector: the baseline of every x86-64 processor.
#include "escapeTime.hpp"

#include <emmintrin.h>

namespace tessra::kernels {

namespace {

#include "kernelCommon.inc"

// Two-lane operations handed to the vector kernel through TESSRA_VECTOR_LINES. A condition is an
// ordinary register whose lanes are all ones or all zeros, so comparisons combine bitwise and feed
// select directly.
struct sse2Ops {
    using reg = __m128d;
    using mreg = __m128d;
    static constexpr bool bRefillInRegisters = false;
    static constexpr int iLanes = 2;
    // Here and in store, p must be 16-byte aligned, or the access faults.
    static reg load(const double* p) { return _mm_load_pd(p); }
    static void store(double* p, reg a) { _mm_store_pd(p, a); }
    static reg set1(double d) { return _mm_set1_pd(d); }
    static reg add(reg a, reg b) { return _mm_add_pd(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_pd(a, b); }
    static reg mul(reg a, reg b) { return _mm_mul_pd(a, b); }
    static mreg greater(reg a, reg b) { return _mm_cmpgt_pd(a, b); }
    static mreg equal(reg a, reg b) { return _mm_cmpeq_pd(a, b); }
    // An ordered a >= b: a NaN in either operand gives false, despite the name.
    static mreg notLess(reg a, reg b) { return _mm_cmpge_pd(a, b); }
    static mreg maskOr(mreg a, mreg b) { return _mm_or_pd(a, b); }
    static mreg maskAnd(mreg a, mreg b) { return _mm_and_pd(a, b); }
    // The intrinsic complements its first operand, so the swap yields a & ~b.
    static mreg maskAndNot(mreg a, mreg b) { return _mm_andnot_pd(b, a); }
    static reg select(mreg m, reg a, reg b) {
        // SSE2 has no blend instruction; a partly set mask lane would mix bits of a and b.
        return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
    }
    // Bit j is lane j's sign bit: only lane 1 set gives 2.
    static unsigned mask(mreg a) { return static_cast<unsigned>(_mm_movemask_pd(a)); }
    static reg insert(reg a, int j, double d) {
        // j must be 0 or 1; j = 1 picks {0, -1}, replacing the upper lane and keeping the lower.
        alignas(16) static constexpr std::int64_t aiLane[2][2] = {{-1, 0}, {0, -1}};
        const mreg m =
            _mm_castsi128_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(aiLane[j])));
        return select(m, _mm_set1_pd(d), a);
    }
};

#include "simdKernel.inc"

} // namespace

// Vectors in flight: enough independent iterations to cover the latency of one.
TESSRA_VECTOR_LINES(Sse2, sse2Ops, 4)

} // namespace tessra::kernels
