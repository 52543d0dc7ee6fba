// The reference orbit, computed exactly in MPFR and stored rounded to doubles; values below
// 2^-960 in magnitude go to the orbit's list of tiny values in extended range.
#include "referenceOrbit.hpp"
#include "extendedRoot.hpp"

#include <cmath>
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

// True when |V - offset|^2 (the plug-in's own value, computed from x, y in MPFR) has passed the
// limit, or is so large that a double squares it out of range (2^1000); a NaN limit is never
// passed. The sum of the squares is rounded as a double sum of the MPFR squares.
bool pastLimit(mpfr_srcptr x, mpfr_srcptr y, double dOffset, double dLimit, mpfr_ptr s,
               mpfr_ptr d) {
    mpfr_sub_d(d, x, dOffset, MPFR_RNDN);
    mpfr_sqr(s, d, MPFR_RNDN);
    mpfr_sqr(d, y, MPFR_RNDN);
    const double dSum = mpfr_get_d(s, MPFR_RNDN) + mpfr_get_d(d, MPFR_RNDN);
    return dSum > dLimit || dSum > 0x1p1000;
}

// The same decision from the stored doubles where they settle it: their sum of squares lies
// within a few units of 2^-53 of the one above, so a value well below the limit has not passed.
bool surelyInside(double dX, double dY, double dOffset, double dLimit) {
    const double dXo = dX - dOffset;
    const double dBound = std::fabs(dX) + std::fabs(dY) + 1.0;
    const double dCap = dLimit < 0x1p1000 ? dLimit : 0x1p1000;
    return dXo * dXo + dY * dY + 0x1p-45 * dBound * dBound < dCap;
}

} // namespace

mpfrOrbit::mpfrOrbit(bool bPlane_, mpfr_srcptr cx_, mpfr_srcptr cy_)
    : bPlane(bPlane_), bSquares(mpfr_get_prec(cx_) >= 8000), cx(cx_), cy(cy_) {
    mpfr_inits2(mpfr_get_prec(cx), x, y, s, d, (mpfr_ptr)0);
    // planeset: V_0 = 0, V_1 = C (index 0 is stored by the first run). orbitset: V_0 = C + 1/2.
    k = bPlane ? 1 : 0;
    mpfr_set(x, cx, MPFR_RNDN);
    mpfr_set(y, cy, MPFR_RNDN);
    if (!bPlane)
        mpfr_add_d(x, x, 0.5, MPFR_RNDN);
}

mpfrOrbit::~mpfrOrbit() {
    mpfr_clears(x, y, s, d, (mpfr_ptr)0);
}

bool mpfrOrbit::run(double dLimit, std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
                    referenceOrbit* pOrbit, periodBall* pBall) {
    if (bPlane && pOrbit->iCapacity == 0) {
        if (!reserveIndex(pOrbit, 0))
            return false;
        pOrbit->pdV[0] = pOrbit->pdV[1] = 0.0;
    }
    pOrbit->iTableStart = bPlane ? 1 : 0;
    const double dOffset = bPlane ? 0.0 : 0.5;
    for (;;) {
        if (!bStored) {
            if (!storeValue(pOrbit, k, x, y) || stopped(pbStop))
                return false;
            bStored = true;
            const double* pdV = pOrbit->pdV + 2 * k;
            if (!surelyInside(pdV[0], pdV[1], dOffset, dLimit) &&
                pastLimit(x, y, dOffset, dLimit, s, d)) {
                bEnded = true;
                break;
            }
        }
        if (k >= iLimit)
            break;
        if (pBall != nullptr) {
            const fx a = magnitude(orbitValue(*pOrbit, k));
            if (a < pBall->r) {
                pBall->iPeriod = k;
                break;
            }
            pBall->r = pBall->r * (fx{a.m, a.e + 1} + pBall->r) + pBall->rc;
        }
        // (x + i y)^2 in two products, x^2 - y^2 = (x + y)(x - y) and x y, or from 8000 bits
        // on (where GMP squares far faster than it multiplies) in three squares, with
        // 2 x y = (x + y)^2 - x^2 - y^2. Either way the error is a few units of the last bit
        // of |V|^2, as with x^2 - y^2 from two squares.
        if (!bSquares) {
            mpfr_add(s, x, y, MPFR_RNDN);
            mpfr_sub(d, x, y, MPFR_RNDN);
            mpfr_mul(s, s, d, MPFR_RNDN);
            mpfr_mul(d, x, y, MPFR_RNDN);
            mpfr_mul_2ui(d, d, 1, MPFR_RNDN);
        } else {
            mpfr_add(d, x, y, MPFR_RNDN);
            mpfr_sqr(d, d, MPFR_RNDN);
            mpfr_sqr(x, x, MPFR_RNDN);
            mpfr_sqr(y, y, MPFR_RNDN);
            mpfr_sub(d, d, x, MPFR_RNDN);
            mpfr_sub(d, d, y, MPFR_RNDN);
            mpfr_sub(s, x, y, MPFR_RNDN);
        }
        if (bPlane) {
            mpfr_add(x, s, cx, MPFR_RNDN);
            mpfr_add(y, d, cy, MPFR_RNDN);
        } else {
            mpfr_add_d(x, s, 0.25, MPFR_RNDN);
            mpfr_swap(y, d);
        }
        k++;
        bStored = false;
    }
    pOrbit->iLast = k;
    return true;
}

bool computeReferenceOrbit(bool bPlane, const void* pCx, const void* pCy, double dLimit,
                           std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
                           referenceOrbit* pOrbit) {
    mpfrOrbit o(bPlane, static_cast<mpfr_srcptr>(pCx), static_cast<mpfr_srcptr>(pCy));
    return o.run(dLimit, iLimit, pbStop, pOrbit);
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
