// Helpers for the deep entry's tests and benchmark: a deep view built from its centre, width and
// turn, and the rule iterated directly in MPFR (no perturbation), pixel by pixel.
#pragma once

#include "deep/deepKernel.hpp"

#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tessra::test {

// MPFR numbers that free themselves.
struct mpfrNumber {
    mpfr_t x;
    explicit mpfrNumber(mpfr_prec_t iBits) { mpfr_init2(x, iBits); }
    ~mpfrNumber() { mpfr_clear(x); }
    mpfrNumber(const mpfrNumber&) = delete;
    mpfrNumber& operator=(const mpfrNumber&) = delete;
    operator mpfr_ptr() { return x; }
};

inline std::string hexText(mpfr_srcptr x) {
    char* psz = nullptr;
    mpfr_asprintf(&psz, "%Ra", x);
    std::string s(psz);
    mpfr_free_str(psz);
    return s;
}

// A view with the strings it points to.
struct builtView {
    deepView view{};
    std::string sXa;
    std::string sYa;
    builtView() = default;
    builtView(const builtView& o) : view(o.view), sXa(o.sXa), sYa(o.sYa) { fix(); }
    builtView& operator=(const builtView& o) {
        view = o.view;
        sXa = o.sXa;
        sYa = o.sYa;
        fix();
        return *this;
    }
    void fix() {
        view.pszXa = sXa.c_str();
        view.pszYa = sYa.c_str();
    }
};

struct viewShape {
    const char* pszCx; // the centre, as mpfr_set_str reads it
    const char* pszCy;
    double dWidthMant; // the width of a line is dWidthMant * 10^-iWidthDigits
    int iWidthDigits;
    double dTurn; // radians
    std::uint32_t iSizeX;
    std::uint32_t iSizeY;
    std::uint32_t iMaxIterations;
    std::uint32_t iMaxColors;
    double dLimit;
};

// A minibrot of period 577 near c = i, about 1e-433 across: found by deep_bench --nucleus
// (the way is in docs/deep.md). The view is 5e-433 wide at its nucleus.
inline const char* const pszMinibrotX =
    "0x7."
    "308ced6358c571483c0bbd3b0cde91aa2b0d0678a8d1fcf198ad8ab4e6aa70555"
    "6dec733fbf567907c6b2e5830d9e241"
    "e25f920f97506de0a34a2d0cd6f3a0618813748c45decf58cb96e7450d24ab806"
    "3789673c9657e4c68610da0b1d10d57"
    "43371da69345aa2ff1840605d7cp-724";
inline const char* const pszMinibrotY =
    "0xf."
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffea7d38091d57"
    "2d"
    "07c7df542be2ec5fb4b9af842eaffb968f8c108326cb4c201d0cbb175d4c54c41a6d77260985194cb5feaa1bfdace7"
    "e6"
    "7fa06bcd01464a16c06b0ddd4d969e87218df23a9bf206d9afa6df1a379d7a4cc899639401e916fffffcp-4";

// The bits a view of this width needs, with a margin.
inline mpfr_prec_t bitsFor(int iWidthDigits) {
    return mpfr_prec_t(iWidthDigits * 3.33) + 160;
}

// The view of that shape: pixel (iSizeX/2, iSizeY/2) at the centre.
inline builtView makeView(const viewShape& s) {
    const mpfr_prec_t iBits = bitsFor(s.iWidthDigits);
    mpfrNumber step(iBits), cx(iBits), cy(iBits), t(iBits);
    mpfr_set_d(step, s.dWidthMant / s.iSizeX, MPFR_RNDN);
    mpfr_set_ui(t, 10, MPFR_RNDN);
    mpfr_pow_si(t, t, -s.iWidthDigits, MPFR_RNDN);
    mpfr_mul(step, step, t, MPFR_RNDN);
    const long iExp = mpfr_get_exp(step);
    mpfr_mul_2si(step, step, -iExp, MPFR_RNDN);
    const double dStep = mpfr_get_d(step, MPFR_RNDN);
    builtView b;
    b.view.cbSize = sizeof(deepView);
    b.view.iSizeX = s.iSizeX;
    b.view.iSizeY = s.iSizeY;
    b.view.iMaxColors = s.iMaxColors;
    b.view.iMaxIterations = s.iMaxIterations;
    b.view.dLimit = s.dLimit;
    b.view.iPrecision = std::uint32_t(iBits);
    b.view.dXdxMant = dStep * std::cos(s.dTurn);
    b.view.dYdxMant = dStep * std::sin(s.dTurn);
    b.view.iStepExp = iExp;
    // xa = cx - (sx/2) dx + (sy/2) dy, ya = cy - (sx/2) dy - (sy/2) dx.
    mpfr_set_str(cx, s.pszCx, 0, MPFR_RNDN);
    mpfr_set_str(cy, s.pszCy, 0, MPFR_RNDN);
    const double hx = s.iSizeX / 2;
    const double hy = s.iSizeY / 2;
    auto add = [&](mpfr_ptr x, double dMant) {
        mpfr_set_d(t, dMant, MPFR_RNDN);
        mpfr_mul_2si(t, t, iExp, MPFR_RNDN);
        mpfr_add(x, x, t, MPFR_RNDN);
    };
    add(cx, -hx * b.view.dXdxMant + hy * b.view.dYdxMant);
    add(cy, -hx * b.view.dYdxMant - hy * b.view.dXdxMant);
    b.sXa = hexText(cx);
    b.sYa = hexText(cy);
    b.fix();
    return b;
}

// The rule iterated directly from pixel (i, j) of the view in MPFR at iBits: planeset's
// pre-tests on the point rounded to doubles, then z from the point itself.
// The exact point of pixel (i, j) into x, y (their precision must hold it).
inline void pixelPoint(const deepView& v, long i, long j, mpfr_ptr x, mpfr_ptr y) {
    mpfrNumber t(mpfr_get_prec(x));
    mpfr_set_str(x, v.pszXa, 0, MPFR_RNDN);
    mpfr_set_str(y, v.pszYa, 0, MPFR_RNDN);
    auto add = [&](mpfr_ptr a, double dMant, long k) {
        mpfr_set_d(t, dMant, MPFR_RNDN);
        mpfr_mul_si(t, t, k, MPFR_RNDN);
        mpfr_mul_2si(t, t, v.iStepExp, MPFR_RNDN);
        mpfr_add(a, a, t, MPFR_RNDN);
    };
    add(x, v.dXdxMant, i);
    add(x, v.dYdxMant, -j);
    add(y, v.dYdxMant, i);
    add(y, v.dXdxMant, j);
}

inline std::uint8_t directPixel(bool bPlane, const deepView& v, std::uint32_t i, std::uint32_t j,
                                mpfr_prec_t iBits) {
    mpfrNumber x(iBits), y(iBits), t(iBits), zx(iBits), zy(iBits), x2(iBits), y2(iBits);
    pixelPoint(v, i, j, x, y);
    if (bPlane) {
        const double dx = mpfr_get_d(x, MPFR_RNDN);
        const double dy = mpfr_get_d(y, MPFR_RNDN);
        if (!((dx + 1.0) * (dx + 1.0) + dy * dy > 0.0625))
            return 0;
        const double p = dx * dx + dy * dy;
        const double q = (p - 0.5 * dx) + 0.0625;
        if (!((16.0 * p - 5.0) * q + 4.0 * dx > 1.0))
            return 0;
    }
    const std::uint32_t m = v.iMaxColors < 2 ? 1 : v.iMaxColors - 1;
    mpfr_set(zx, x, MPFR_RNDN);
    mpfr_set(zy, y, MPFR_RNDN);
    for (std::uint32_t n = 0; n < v.iMaxIterations; n++) {
        mpfr_sqr(x2, zx, MPFR_RNDN);
        mpfr_sqr(y2, zy, MPFR_RNDN);
        mpfr_add(t, x2, y2, MPFR_RNDN);
        if (mpfr_cmp_d(t, v.dLimit) > 0)
            return std::uint8_t((n % m) + 1);
        mpfr_mul(t, zx, zy, MPFR_RNDN);
        mpfr_mul_2ui(t, t, 1, MPFR_RNDN);
        mpfr_sub(x2, x2, y2, MPFR_RNDN);
        mpfr_add(zy, t, bPlane ? y : zy, MPFR_RNDN);
        mpfr_add(zx, x2, bPlane ? x : zx, MPFR_RNDN);
    }
    return 0;
}

// A prepared view that releases itself.
struct preparedDeleter {
    void operator()(deep::preparedView* p) const { deep::releaseDeep(p); }
};
using preparedPtr = std::unique_ptr<deep::preparedView, preparedDeleter>;

inline preparedPtr prepare(bool bPlane, const deepView& v, const deep::prepareOptions& o) {
    return preparedPtr(deep::prepareDeep(bPlane, &v, nullptr, o));
}

inline preparedPtr prepare(bool bPlane, const deepView& v, bool bBla = true,
                           const std::atomic<std::uint32_t>* pbStop = nullptr, int iLanes = 0,
                           bool bPeriodic = true) {
    deep::prepareOptions o;
    o.bBla = bBla;
    o.iLanes = iLanes;
    o.bPeriodic = bPeriodic;
    return preparedPtr(deep::prepareDeep(bPlane, &v, pbStop, o));
}

inline std::vector<std::uint8_t> deepLineOf(const deep::preparedView* p, std::uint32_t iSizeX,
                                            std::uint32_t iLine) {
    std::vector<std::uint8_t> ab(iSizeX);
    deep::calculateDeepLine(p, iLine, ab.data());
    return ab;
}

} // namespace tessra::test
