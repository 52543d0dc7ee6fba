// The reference orbit, computed exactly in MPFR and stored rounded to doubles; values below
// 2^-960 in magnitude go to the orbit's list of tiny values in extended range.
#include "deepKernel.hpp"

#include <mpfr.h>

#include <cstdlib>

namespace tessra::deep {

namespace {

// Below this magnitude a value is kept in extended range (a double would lose its digits).
constexpr long iTinyExp = -960;

bool stopped(const std::atomic<std::uint32_t>* pbStop) {
    return pbStop != nullptr && pbStop->load(std::memory_order_relaxed) != 0;
}

// Room for index k in the double array; grows by doubling (realloc moves large blocks by
// remapping, so the peak stays near the final size).
bool reserveIndex(referenceOrbit* pOrbit, std::uint64_t k) {
    if (k < pOrbit->iCapacity)
        return true;
    std::uint64_t iNew = pOrbit->iCapacity < 4096 ? 4096 : 2 * pOrbit->iCapacity;
    void* p = std::realloc(pOrbit->pdV, iNew * 2 * sizeof(double));
    if (p == nullptr)
        return false;
    pOrbit->pdV = static_cast<double*>(p);
    pOrbit->iCapacity = iNew;
    return true;
}

bool addTiny(referenceOrbit* pOrbit, std::uint64_t k, const cfx& v) {
    if (pOrbit->iTiny == pOrbit->iTinyCapacity) {
        const std::uint64_t iNew = pOrbit->iTinyCapacity < 16 ? 16 : 2 * pOrbit->iTinyCapacity;
        void* p = std::realloc(pOrbit->pTiny, iNew * sizeof(tinyValue));
        if (p == nullptr)
            return false;
        pOrbit->pTiny = static_cast<tinyValue*>(p);
        pOrbit->iTinyCapacity = iNew;
    }
    pOrbit->pTiny[pOrbit->iTiny++] = {k, v};
    return true;
}

// An MPFR number as a mantissa in [0.5, 1) and an exponent.
fx mpfrAsFx(mpfr_srcptr x) {
    long iExp = 0;
    const double m = mpfr_get_d_2exp(&iExp, x, MPFR_RNDN);
    return normalized(m, iExp);
}

// Stores V_k = (x, y) rounded.
bool storeValue(referenceOrbit* pOrbit, std::uint64_t k, mpfr_srcptr x, mpfr_srcptr y) {
    if (!reserveIndex(pOrbit, k))
        return false;
    const bool bTinyX = mpfr_zero_p(x) || mpfr_get_exp(x) < iTinyExp;
    const bool bTinyY = mpfr_zero_p(y) || mpfr_get_exp(y) < iTinyExp;
    if (bTinyX && bTinyY) {
        pOrbit->pdV[2 * k] = 0.0;
        pOrbit->pdV[2 * k + 1] = 0.0;
        if (mpfr_zero_p(x) && mpfr_zero_p(y))
            return true;
        const fx fX = mpfrAsFx(x);
        const fx fY = mpfrAsFx(y);
        return addTiny(pOrbit, k, cfx{fX.m, 0.0, fX.e} + cfx{0.0, fY.m, fY.e});
    }
    pOrbit->pdV[2 * k] = mpfr_get_d(x, MPFR_RNDN);
    pOrbit->pdV[2 * k + 1] = mpfr_get_d(y, MPFR_RNDN);
    return true;
}

// True when |V|^2 (x2 + y2 given) has passed the limit, or is so large that a double squares
// it out of range (2^1000); a NaN limit is never passed.
bool pastLimit(mpfr_srcptr x2, mpfr_srcptr y2, double dLimit) {
    const double s = mpfr_get_d(x2, MPFR_RNDN) + mpfr_get_d(y2, MPFR_RNDN);
    return s > dLimit || s > 0x1p1000;
}

struct mpfrTemps {
    mpfr_t x, y, x2, y2, t;
    explicit mpfrTemps(mpfr_prec_t iBits) { mpfr_inits2(iBits, x, y, x2, y2, t, (mpfr_ptr)0); }
    ~mpfrTemps() { mpfr_clears(x, y, x2, y2, t, (mpfr_ptr)0); }
    mpfrTemps(const mpfrTemps&) = delete;
    mpfrTemps& operator=(const mpfrTemps&) = delete;
};

// One step V -> V^2 + c in the critical-point coordinate; x2, y2 hold x^2, y^2 on entry.
// planeset: c = C. orbitset: w -> w^2 + 1/4.
void step(bool bPlane, mpfrTemps& m, mpfr_srcptr cx, mpfr_srcptr cy) {
    mpfr_mul(m.t, m.x, m.y, MPFR_RNDN);
    mpfr_sub(m.x, m.x2, m.y2, MPFR_RNDN);
    mpfr_mul_2ui(m.y, m.t, 1, MPFR_RNDN);
    if (bPlane) {
        mpfr_add(m.x, m.x, cx, MPFR_RNDN);
        mpfr_add(m.y, m.y, cy, MPFR_RNDN);
    } else {
        mpfr_add_d(m.x, m.x, 0.25, MPFR_RNDN);
    }
}

} // namespace

bool computeReferenceOrbit(bool bPlane, const void* pCx, const void* pCy, double dLimit,
                           std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
                           referenceOrbit* pOrbit) {
    mpfr_srcptr cx = static_cast<mpfr_srcptr>(pCx);
    mpfr_srcptr cy = static_cast<mpfr_srcptr>(pCy);
    mpfrTemps m(mpfr_get_prec(cx));
    // planeset: V_0 = 0, V_1 = C. orbitset: V_0 = C + 1/2.
    std::uint64_t k = bPlane ? 1 : 0;
    mpfr_set(m.x, cx, MPFR_RNDN);
    mpfr_set(m.y, cy, MPFR_RNDN);
    if (!bPlane)
        mpfr_add_d(m.x, m.x, 0.5, MPFR_RNDN);
    else if (!reserveIndex(pOrbit, 0))
        return false;
    else
        pOrbit->pdV[0] = pOrbit->pdV[1] = 0.0;
    pOrbit->iTableStart = k;
    const double dOffset = bPlane ? 0.0 : 0.5;
    for (;; k++) {
        if (!storeValue(pOrbit, k, m.x, m.y) || stopped(pbStop))
            return false;
        // The limit is on the plug-in's own value V - offset.
        mpfr_sub_d(m.t, m.x, dOffset, MPFR_RNDN);
        mpfr_sqr(m.x2, m.t, MPFR_RNDN);
        mpfr_sqr(m.y2, m.y, MPFR_RNDN);
        if (k >= iLimit || pastLimit(m.x2, m.y2, dLimit))
            break;
        if (!bPlane)
            mpfr_sqr(m.x2, m.x, MPFR_RNDN);
        step(bPlane, m, cx, cy);
    }
    pOrbit->iLast = k;
    return true;
}

bool computeCriticalOrbit(std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
                          referenceOrbit* pOrbit) {
    // W stays real in [0, 1/2), so a sum of two doubles (hi + lo) carries it with about 106
    // bits; the rounding errors add up to far less than half a unit of the stored double.
    double dHi = 0.0;
    double dLo = 0.0;
    pOrbit->iTableStart = 1;
    for (std::uint64_t k = 0;; k++) {
        if (!reserveIndex(pOrbit, k) || ((k & 4095) == 0 && stopped(pbStop)))
            return false;
        pOrbit->pdV[2 * k] = dHi + dLo;
        pOrbit->pdV[2 * k + 1] = 0.0;
        if (k >= iLimit)
            break;
        // (hi + lo)^2 + 1/4 with Dekker's exact product of hi * hi.
        const double dSplit = dHi * 134217729.0;
        const double dH = dSplit - (dSplit - dHi);
        const double dL = dHi - dH;
        const double dP = dHi * dHi;
        const double dE = ((dH * dH - dP) + 2.0 * dH * dL) + dL * dL;
        const double dQ = dP + 0.25;
        const double dQe = (dP - (dQ - 0.25)) + (dE + 2.0 * dHi * dLo);
        dHi = dQ + dQe;
        dLo = dQe - (dHi - dQ);
    }
    pOrbit->iLast = iLimit;
    return true;
}

void freeOrbit(referenceOrbit* pOrbit) {
    std::free(pOrbit->pdV);
    std::free(pOrbit->pTiny);
    std::free(pOrbit->pNodes);
    *pOrbit = referenceOrbit();
}

} // namespace tessra::deep
