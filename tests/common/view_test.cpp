// The view of the plane and its rules: the first view, the zoom by a rectangle in doubles and in
// many bits, when a view is deep, and views by centre, width and rotation.
#include "common/planeView.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The worked rule of the zoom, computed independently in iBits bits: the plane points of the
// zoom corners P0 and P1 of the window W by H, and the step between them.
struct referenceZoom {
    mpfrValue x0, y0, sx, sy;
    explicit referenceZoom(long iBits) : x0(iBits), y0(iBits), sx(iBits), sy(iBits) {}
};

void referenceMap(const planeView& v, long iBits, long px, long py, mpfr_t x, mpfr_t y) {
    mpfrValue xa(iBits), ya(iBits), dx(iBits), dy(iBits), t(iBits);
    if (v.isDeep()) {
        mpfr_set(xa.v, v.pDeep->x, MPFR_RNDN);
        mpfr_set(ya.v, v.pDeep->y, MPFR_RNDN);
    } else {
        mpfr_set_d(xa.v, v.xa, MPFR_RNDN);
        mpfr_set_d(ya.v, v.ya, MPFR_RNDN);
    }
    mpfr_set_d(dx.v, v.xdx, MPFR_RNDN);
    mpfr_mul_2si(dx.v, dx.v, (long)v.iStepExp, MPFR_RNDN);
    mpfr_set_d(dy.v, v.ydx, MPFR_RNDN);
    mpfr_mul_2si(dy.v, dy.v, (long)v.iStepExp, MPFR_RNDN);
    // X = xa + px dx - py dy, Y = ya + px dy + py dx
    mpfr_mul_si(t.v, dx.v, px, MPFR_RNDN);
    mpfr_add(x, xa.v, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, dy.v, py, MPFR_RNDN);
    mpfr_sub(x, x, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, dy.v, px, MPFR_RNDN);
    mpfr_add(y, ya.v, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, dx.v, py, MPFR_RNDN);
    mpfr_add(y, y, t.v, MPFR_RNDN);
}

void referenceZoomOf(const planeView& v, const zoomSelection& sel, int W, int H,
                     referenceZoom* pRef, long iBits) {
    zoomPoint aP[4];
    zoomCorners(sel, W, H, true, aP);
    mpfrValue x1(iBits), y1(iBits);
    referenceMap(v, iBits, aP[0].x, aP[0].y, pRef->x0.v, pRef->y0.v);
    referenceMap(v, iBits, aP[1].x, aP[1].y, x1.v, y1.v);
    mpfr_sub(pRef->sx.v, x1.v, pRef->x0.v, MPFR_RNDN);
    mpfr_sub(pRef->sy.v, y1.v, pRef->y0.v, MPFR_RNDN);
    mpfr_div_si(pRef->sx.v, pRef->sx.v, W - 1, MPFR_RNDN);
    mpfr_div_si(pRef->sy.v, pRef->sy.v, W - 1, MPFR_RNDN);
}

// |a - b| / |scale|, in log2; -inf when equal.
double relLog2(const mpfr_t a, const mpfr_t b, const mpfr_t scale) {
    mpfrValue d(mpfr_get_prec(a) + 64);
    mpfr_sub(d.v, a, b, MPFR_RNDN);
    if (mpfr_zero_p(d.v))
        return -INFINITY;
    mpfr_div(d.v, d.v, scale, MPFR_RNDN);
    mpfr_abs(d.v, d.v, MPFR_RNDN);
    long e;
    double m = mpfr_get_d_2exp(&e, d.v, MPFR_RNDN);
    return std::log2(m) + (double)e;
}

TEST(planeView, TheFirstViewIsTheViewersAndTheRenderersDefault) {
    planeView v = firstView(1024, 768);
    EXPECT_EQ(v.xa, -2.0);
    EXPECT_EQ(v.xdx, 3.0 / 1023);
    EXPECT_EQ(v.ya, -(3.0 / 1023) * 767 * 0.5);
    EXPECT_EQ(v.ydx, 0.0);
    EXPECT_EQ(v.iMaxIterations, 255u);
    EXPECT_EQ(v.dLimit, 100.0);
    EXPECT_FALSE(v.isDeep());
    // One pixel wide: the whole line is one step.
    EXPECT_EQ(firstView(1, 1).xdx, 3.0);
}

// The worked zoom of a 1024 by 768 window, in doubles and bit for bit.
TEST(planeView, AShallowZoomIsTheDoubleRuleBitForBit) {
    planeView v = firstView(1024, 768), z;
    ASSERT_TRUE(zoomedView(v, zoomSelection{512, 384, 768, 384}, 1024, 768, &z));
    double xdx = 3.0 / 1023;
    EXPECT_EQ(z.xa, -2.0 + 256 * xdx + 0.0);
    EXPECT_EQ(z.ya, v.ya + 256 * 0.0 + 192 * xdx);
    EXPECT_EQ(z.xdx, ((v.xa + 768 * xdx - 192 * 0.0) - (v.xa + 256 * xdx - 192 * 0.0)) / 1023);
    EXPECT_EQ(z.ydx, 0.0);
    EXPECT_FALSE(z.isDeep());
    EXPECT_EQ(z.iStepExp, 0);
}

// Both sides of the switch: a step a little above 2^-42 of the coordinates is shallow, a little
// below is deep; a step of 0 and steps below the double range are handled too.
TEST(planeView, TheDeepThresholdHasBothSides) {
    struct {
        double xa, ya, dx, dy;
        std::int64_t iExp;
        bool bDeep;
    } aCases[] = {
        {-0.75, 0.1, std::ldexp(1.0, -40), 0, 0, false},
        {-0.75, 0.1, std::ldexp(1.0, -43), 0, 0, true},
        {-0.75, 0.1, 0.7, 0.7, -44, true},
        {-0.75, 0.1, 0.7, 0.7, -41, false},
        {0.0, 0.0, 1e-200, 0, 0, false},   // near 0 doubles tell tiny steps apart
        {0.0, 0.0, 1.0, 0.0, -1100, true}, // below the double range wherever it lies
        {-1.5, 0.0, 0.0, 0.0, 0, false},   // a rectangle of size 0 stays shallow
        {1e6, 0.0, 1e-7, 0.0, 0, true},
    };
    for (const auto& c : aCases)
        EXPECT_EQ(needsDeep(c.xa, c.ya, c.dx, c.dy, c.iExp, 1024, 768), c.bDeep)
            << c.xa << "," << c.ya << " step " << c.dx << "*2^" << c.iExp;
}

// Zooming 64 times by about 1000, turned, from the first view: at every depth the view equals
// the worked rule computed in far more bits, and it becomes deep where doubles end.
TEST(planeView, DeepZoomsFollowTheWorkedRuleInManyBits) {
    const int W = 640, H = 480;
    planeView v = firstView(W, H);
    // A rectangle of two pixels, a drag straight up: about 300 times smaller, a quarter turn.
    zoomSelection sel{400, 250, 400, 251};
    bool bSeenDeep = false;
    for (int i = 0; i < 64; i++) {
        planeView z;
        ASSERT_TRUE(zoomedView(v, sel, W, H, &z));
        if (!v.isDeep() && !z.isDeep()) {
            // Shallow to shallow is the double rule (AShallowZoomIsTheDoubleRuleBitForBit).
            v = z;
            continue;
        }
        referenceZoom ref(8000);
        referenceZoomOf(v, sel, W, H, &ref, 8000);
        mpfrValue zx(8000), zy(8000), zsx(8000), zsy(8000), sc(8000);
        viewStart(z, 8000, zx.v, zy.v);
        viewStep(z, 8000, zsx.v, zsy.v);
        mpfr_hypot(sc.v, ref.sx.v, ref.sy.v, MPFR_RNDN);
        // The start within a millionth of a pixel, the step to double precision.
        EXPECT_LT(relLog2(zx.v, ref.x0.v, sc.v), -20.0) << "zoom " << i;
        EXPECT_LT(relLog2(zy.v, ref.y0.v, sc.v), -20.0) << "zoom " << i;
        EXPECT_LT(relLog2(zsx.v, ref.sx.v, sc.v), -50.0) << "zoom " << i;
        EXPECT_LT(relLog2(zsy.v, ref.sy.v, sc.v), -50.0) << "zoom " << i;
        if (z.isDeep()) {
            bSeenDeep = true;
            EXPECT_GE(z.pDeep->bits(), (long)(-std::log2(std::hypot(z.xdx, z.ydx)) - z.iStepExp));
        }
        v = z;
    }
    EXPECT_TRUE(bSeenDeep);
    // 64 zooms by about 300: far below the double range.
    EXPECT_LT(v.iStepExp, -500);
}

// Centre, width and rotation: the first view by its centre, a deep view there and back, and
// whole quarter turns exactly.
TEST(planeView, ViewsByCentreWidthAndRotation) {
    planeView v;
    ASSERT_TRUE(viewFromCentre("-0.5", "0", "3", 0.0, 64, 48, &v));
    planeView f = firstView(64, 48);
    EXPECT_EQ(v.xa, f.xa);
    EXPECT_EQ(v.ya, f.ya);
    EXPECT_EQ(v.xdx, f.xdx);
    EXPECT_EQ(v.ydx, 0.0);

    const char* pszRe = "-1.7499576837060935036022145060706997072937";
    const char* pszIm = "0.000000000000000000000000012345678901234567";
    ASSERT_TRUE(viewFromCentre(pszRe, pszIm, "1e-30", 90.0, 1280, 960, &v));
    EXPECT_TRUE(v.isDeep());
    EXPECT_EQ(v.xdx, 0.0) << "a quarter turn is exact";
    mpfrValue re(300), im(300), w(300), ref(300);
    viewCentre(v, 1280, 960, re.v, im.v);
    mpfr_set_str(ref.v, pszRe, 10, MPFR_RNDN);
    mpfrValue sc(300);
    mpfr_set_d(sc.v, 1e-30 / 1279, MPFR_RNDN);
    EXPECT_LT(relLog2(re.v, ref.v, sc.v), -30.0);
    mpfr_set_str(ref.v, pszIm, 10, MPFR_RNDN);
    EXPECT_LT(relLog2(im.v, ref.v, sc.v), -30.0);
    viewWidth(v, 1280, w.v);
    EXPECT_NEAR(mpfr_get_d(w.v, MPFR_RNDN) / 1e-30, 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(viewRotation(v), 90.0);

    // Texts that are no numbers, widths not above 0, too many digits.
    std::string sLong(cchDeepDigitsMax + 1, '1');
    struct {
        const char *pszRe, *pszIm, *pszWidth;
    } aBad[] = {{"x", "0", "1"},  {"0", "", "1"},    {"0", "0", "0"},
                {"0", "0", "-1"}, {"0", "0", "nan"}, {"0", "0", "@inf@"},
                {"1e", "0", "1"}, {"0", "0x", "1"},  {sLong.c_str(), "0", "1"}};
    for (const auto& c : aBad)
        EXPECT_FALSE(viewFromCentre(c.pszRe, c.pszIm, c.pszWidth, 0.0, 64, 48, &v))
            << c.pszRe << " " << c.pszIm << " " << c.pszWidth;
}

// A picture of another width keeps its bottom line's end points, shallow and deep.
TEST(planeView, AResizedViewKeepsTheBottomLine) {
    planeView v = firstView(640, 480), r;
    ASSERT_TRUE(resizedView(v, 640, 1280, 960, &r));
    EXPECT_EQ(r.xdx, 3.0 / 1279);
    ASSERT_TRUE(viewFromCentre("-0.75", "0.1", "1e-40", 30.0, 640, 480, &v));
    ASSERT_TRUE(resizedView(v, 640, 1280, 960, &r));
    ASSERT_TRUE(r.isDeep());
    mpfrValue e0(400), f0(400), e1(400), f1(400), sc(400);
    deepLineEnd(v, 640, e0.v, f0.v);
    deepLineEnd(r, 1280, e1.v, f1.v);
    mpfr_set_d(sc.v, 1e-40 / 1279, MPFR_RNDN);
    EXPECT_LT(relLog2(e0.v, e1.v, sc.v), -30.0);
    EXPECT_LT(relLog2(f0.v, f1.v, sc.v), -30.0);
}

// Texts of deep points read back to the same bits.
TEST(deepPoint, TextsReadBackExactly) {
    auto p = deepPoint::parse("-0.7436438870371587047521915061147741",
                              "0.1318259042053119704931320563851394", 3400);
    ASSERT_TRUE(p);
    for (bool bHex : {false, true}) {
        std::string sx = mpfrText(p->x, bHex), sy = mpfrText(p->y, bHex);
        auto q = deepPoint::parse(sx.c_str(), sy.c_str(), 3400);
        ASSERT_TRUE(q);
        EXPECT_TRUE(mpfr_equal_p(p->x, q->x)) << sx;
        EXPECT_TRUE(mpfr_equal_p(p->y, q->y)) << sy;
    }
    EXPECT_FALSE(deepPoint::parse("1.5 ", "0", 100));
    EXPECT_FALSE(deepPoint::parse("nan", "0", 100));
    EXPECT_FALSE(deepPoint::parse("", "0", 100));
}

} // namespace
