// The reference orbit in MPFR, computed in pieces: prepare may pause it where the ball of the
// view's points first holds 0 (the period of the nearest nucleus) and go on from there.
#pragma once

#include "deepKernel.hpp"

#include <mpfr.h>

namespace tessra::deep {

// The ball around V_n that holds the n-th iterate of every point within rc of the reference:
// r_1 = rc, r_{n+1} = r_n (2 |V_n| + r_n) + rc. The first n whose ball holds 0 is the period
// of a nucleus near the view.
struct periodBall {
    fx rc;
    fx r;
    std::uint64_t iPeriod = 0; // 0 until the ball holds 0
};

// V_k of planeset's orbit of C, or orbitset's of C + 1/2, from its first index on.
class mpfrOrbit {
public:
    mpfrOrbit(bool bPlane, mpfr_srcptr cx, mpfr_srcptr cy);
    ~mpfrOrbit();
    mpfrOrbit(const mpfrOrbit&) = delete;
    mpfrOrbit& operator=(const mpfrOrbit&) = delete;

    // Stores V_k into pOrbit up to index iLimit, the escape, or (with pBall) the first index
    // whose ball holds 0; pOrbit->iLast is then the last index stored, and another call goes
    // on from there. False on a stop or when memory runs out.
    bool run(double dLimit, std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
             referenceOrbit* pOrbit, periodBall* pBall = nullptr);
    bool ended() const { return bEnded; }

private:
    bool bPlane;
    bool bSquares; // the square from three squares (large precisions), else two products
    mpfr_srcptr cx;
    mpfr_srcptr cy;
    mpfr_t x, y, s, d;
    std::uint64_t k;
    bool bStored = false; // V_k is stored and tested
    bool bEnded = false;  // V_k escaped
};

} // namespace tessra::deep
