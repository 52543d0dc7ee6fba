// The rules on a view written once: the first view, the step between a line's end points, the
// zoom by a rectangle, and when a view is deep.
#include "common/planeView.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// The doubles compare with ==, so a view holding a NaN is not even the same as itself.
bool sameView(const planeView& a, const planeView& b) {
    if (a.iIdSelected != b.iIdSelected || a.xa != b.xa || a.ya != b.ya || a.xdx != b.xdx ||
        a.ydx != b.ydx || a.iStepExp != b.iStepExp || a.dLimit != b.dLimit ||
        a.iMaxIterations != b.iMaxIterations || a.isDeep() != b.isDeep())
        return false;
    // Deep points compare by value, not by pointer: two views whose points were made separately
    // still match, even at different precisions, while a last bit that xa and ya round away makes
    // them differ.
    return !a.isDeep() ||
           (mpfr_equal_p(a.pDeep->x, b.pDeep->x) && mpfr_equal_p(a.pDeep->y, b.pDeep->y));
}

// The braces zero the members not set below, which makes the view shallow (iStepExp 0, pDeep null)
// and leaves pPlugin null for the caller to fill in.
planeView firstView(unsigned int iSizeX, unsigned int iSizeY) {
    planeView v{};
    v.xa = -2.0;
    v.xdx = 3.0 / (iSizeX > 1 ? (int)iSizeX - 1 : 1);
    v.ya = -v.xdx * ((int)iSizeY - 1) * 0.5;
    v.ydx = 0.0;
    v.iMaxIterations = 255;
    v.dLimit = 100.0;
    return v;
}

unsigned int lineStep(unsigned int iSizeX, double dXa, double dYa, double dXe, double dYe,
                      double* pXdx, double* pYdx) {
    double dSteps = (double)(iSizeX > 1 ? iSizeX - 1 : 1);
    double dXdx = (dXe - dXa) / dSteps;
    double dYdx = (dYe - dYa) / dSteps;
    // The results are written after this test, so on a return of 0 the caller's step keeps its old
    // values.
    if (!std::isfinite(dXdx) || !std::isfinite(dYdx))
        return 0;
    *pXdx = dXdx;
    *pYdx = dYdx;
    return 1;
}

// The inverse of lineStep: both count one step for a picture one pixel wide, so an end point taken
// here gives the same step back, up to rounding. It leaves iStepExp out, which is why the view has
// to be shallow.
void lineEnd(const planeView& view, unsigned int iSizeX, double* pXe, double* pYe) {
    double dSteps = (double)(iSizeX > 1 ? iSizeX - 1 : 1);
    *pXe = view.xa + dSteps * view.xdx;
    *pYe = view.ya + dSteps * view.ydx;
}

// ---- Zoom -------------------------------------------------------------------------------------

void zoomCorners(const zoomSelection& sel, int W, int H, bool bZoom, zoomPoint aCorners[4]) {
    int iXe = sel.iXE;
    int iYe = sel.iYE;
    // A is the centre and E the middle of the right-hand edge, so mirroring E in A gives the
    // middle of the left-hand edge. From there (iXdx, iYdx) is the rectangle's whole bottom edge
    // as a vector.
    int iXa = 2 * sel.iXA - sel.iXE;
    int iYa = 2 * sel.iYA - sel.iYE;
    int iXdx = iXe - iXa;
    int iYdx = iYe - iYa;
    int iXdy, iYdy;
    // (iXdy, iYdy) is half the height: the width vector turned a quarter turn and scaled by the
    // window's proportions. Multiplying before dividing keeps the fraction until the end; W must
    // be above 1 and the products must fit an int. With W 301, H 200, A (150, 100) and E (200,
    // 100), the width is 100 and iYdy is (100 * 200 / 300) / 2 = 66 / 2 = 33.
    if (bZoom) {
        iYdy = (iXdx * H / (W - 1)) / 2;
        iXdy = ((-iYdx) * H / (W - 1)) / 2;
    } else {
        iYdy = ((H - 1) * iXdx / (W - 1)) / 2;
        iXdy = ((-iYdx) * (H - 1) / (W - 1)) / 2;
    }
    // In the example above the left edge's middle is (100, 100), so P0 is (100, 67) and P2 is
    // (200, 133). Corners may lie outside the window and be negative.
    aCorners[0] = {iXa - iXdy, iYa - iYdy};
    aCorners[1] = {iXe - iXdy, iYe - iYdy};
    aCorners[2] = {iXe + iXdy, iYe + iYdy};
    aCorners[3] = {iXa + iXdy, iYa + iYdy};
}

namespace {

// log2 of the larger step component, or -inf for a step of 0.
double stepLog2(double dx, double dy, std::int64_t iExp) {
    // Working in logarithms lets the exponent be added without underflow: a mantissa of 0.5 with
    // iExp -2000 gives -2001, although the step itself is no double.
    double d = std::max(std::fabs(dx), std::fabs(dy));
    return d == 0.0 ? -INFINITY : std::log2(d) + (double)iExp;
}

// log2 of the largest coordinate of the picture: its start plus its extent.
double pictureLog2(double xa, double ya, double dStepLog2, unsigned int iSizeX,
                   unsigned int iSizeY) {
    // The extent counts so that a picture starting at or near 0 is measured by the coordinates it
    // reaches. Below 2^-1000 it is taken as 0, as exp2 would be near the end of the double range.
    double dExtent = dStepLog2 > -1000.0 ? std::exp2(dStepLog2) * ((double)iSizeX + iSizeY) : 0.0;
    double dMag = std::max(std::fabs(xa), std::fabs(ya)) + dExtent;
    // With no magnitude to measure, the step stands in for it, which avoids the logarithm of 0.
    return dMag > 0.0 ? std::log2(dMag) : dStepLog2;
}

// X(P) and Y(P) of the view's pixel P, in pX and pY (their precisions as set).
void mapPoint(const planeView& view, zoomPoint P, mpfr_t pX, mpfr_t pY) {
    // The precision is read before viewStart, which resets the precision of both numbers and so
    // discards what they held. pY ends with the precision of pX.
    long iBits = (long)mpfr_get_prec(pX);
    mpfrValue sx(iBits), sy(iBits), t(iBits);
    viewStart(view, iBits, pX, pY);
    viewStep(view, iBits, sx.v, sy.v);
    mpfr_mul_si(t.v, sx.v, P.x, MPFR_RNDN);
    mpfr_add(pX, pX, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, sy.v, P.y, MPFR_RNDN);
    mpfr_sub(pX, pX, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, sy.v, P.x, MPFR_RNDN);
    mpfr_add(pY, pY, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, sx.v, P.y, MPFR_RNDN);
    mpfr_add(pY, pY, t.v, MPFR_RNDN);
}

} // namespace

bool zoomedView(const planeView& from, const zoomSelection& sel, int W, int H, planeView* pTo) {
    zoomPoint aP[4];
    zoomCorners(sel, W, H, true, aP);
    // Working on a copy carries over the plug-in and the limits, and leaves *pTo untouched on
    // failure. It also lets pTo point at from itself.
    planeView to = from;
    if (!from.isDeep()) {
        // In doubles, as the window always zoomed: all four from the old values.
        double dP0x = (double)aP[0].x, dP0y = (double)aP[0].y;
        double dP1x = (double)aP[1].x, dP1y = (double)aP[1].y;
        double dX0 = from.xa + dP0x * from.xdx - dP0y * from.ydx;
        double dY0 = from.ya + dP0x * from.ydx + dP0y * from.xdx;
        double dX1 = from.xa + dP1x * from.xdx - dP1y * from.ydx;
        double dY1 = from.ya + dP1x * from.ydx + dP1y * from.xdx;
        to.xa = dX0;
        to.ya = dY0;
        to.xdx = (dX1 - dX0) / (W - 1);
        to.ydx = (dY1 - dY0) / (W - 1);
        // A shallow view can zoom into a deep one. Then these doubles are dropped and the corners
        // are mapped again from the old view in MPFR, since the rounding has already happened
        // here.
        if (!needsDeep(to.xa, to.ya, to.xdx, to.ydx, 0, (unsigned)W, (unsigned)H)) {
            *pTo = to;
            return true;
        }
    }
    // The new step is the old one times the rectangle's length in pixels over W - 1.
    double dLen = std::hypot((double)(aP[1].x - aP[0].x), (double)(aP[1].y - aP[0].y));
    // This is an estimate for choosing the precision; the step itself comes from the mapped
    // corners. A rectangle of length 0 counts as no change, to avoid the logarithm of 0.
    double dNewLog2 = stepLog2(from.xdx, from.ydx, from.iStepExp) +
                      (dLen > 0.0 ? std::log2(dLen / (W - 1)) : 0.0);
    // The estimated step is handed on as mantissa 1 with a binary exponent. From a shallow view
    // near 1 to a step of 2^-60 that asks for 60 + 64 bits, and the 32 added for rounding in the
    // arithmetic make 156.
    long iBits = std::max(from.isDeep() ? from.pDeep->bits() : 53L,
                          deepPrecision(from.xa, from.ya, 1.0, 0.0, (std::int64_t)dNewLog2)) +
                 32;
    mpfrValue x0(iBits), y0(iBits), x1(iBits), y1(iBits);
    mapPoint(from, aP[0], x0.v, y0.v);
    mapPoint(from, aP[1], x1.v, y1.v);
    // From here x1 and y1 hold the difference of the corners and then, divided by W - 1, the new
    // step.
    mpfr_sub(x1.v, x1.v, x0.v, MPFR_RNDN);
    mpfr_sub(y1.v, y1.v, y0.v, MPFR_RNDN);
    mpfr_div_si(x1.v, x1.v, W - 1, MPFR_RNDN);
    mpfr_div_si(y1.v, y1.v, W - 1, MPFR_RNDN);
    if (!setViewCoordinates(&to, x0.v, y0.v, x1.v, y1.v, (unsigned)W, (unsigned)H))
        return false;
    *pTo = to;
    return true;
}

bool resizedView(const planeView& from, unsigned int iOldSizeX, unsigned int iSizeX,
                 unsigned int iSizeY, planeView* pTo) {
    planeView to = from;
    // The step depends on the width alone and the start point is pixel (0, 0), so a change of
    // height leaves the view as it is.
    if (iSizeX == iOldSizeX) {
        *pTo = to;
        return true;
    }
    // A shallow view stays shallow here without asking needsDeep. Going from 301 to 601 pixels, a
    // step of 0.01 becomes 3 / 600 = 0.005.
    if (!from.isDeep()) {
        double dXe, dYe;
        lineEnd(from, iOldSizeX, &dXe, &dYe);
        if (!lineStep(iSizeX, from.xa, from.ya, dXe, dYe, &to.xdx, &to.ydx))
            return false;
        *pTo = to;
        return true;
    }
    long iBits = from.pDeep->bits() + 32;
    mpfrValue xa(iBits), ya(iBits), xe(iBits), ye(iBits);
    viewStart(from, iBits, xa.v, ya.v);
    // deepLineEnd and setViewFromEnds both count one step for a width of 1, so the division undoes
    // the multiplication when the old or new picture is one pixel wide.
    deepLineEnd(from, iOldSizeX, xe.v, ye.v);
    if (!setViewFromEnds(&to, xa.v, ya.v, xe.v, ye.v, iSizeX, iSizeY))
        return false;
    *pTo = to;
    return true;
}

bool setViewFromEnds(planeView* pView, const mpfr_t xa, const mpfr_t ya, mpfr_t xe, mpfr_t ye,
                     unsigned int iSizeX, unsigned int iSizeY) {
    int iSteps = iSizeX > 1 ? (int)iSizeX - 1 : 1;
    // The end point is turned into the step in place, which is why xe and ye are not const.
    mpfr_sub(xe, xe, xa, MPFR_RNDN);
    mpfr_sub(ye, ye, ya, MPFR_RNDN);
    mpfr_div_si(xe, xe, iSteps, MPFR_RNDN);
    mpfr_div_si(ye, ye, iSteps, MPFR_RNDN);
    return setViewCoordinates(pView, xa, ya, xe, ye, iSizeX, iSizeY);
}

// ---- Navigation ---------------------------------------------------------------------------------

namespace {

// The deep form of both moves: start + f ((a/2) s + (b/2) perp(s)) with the step times
// 2^(iEighths / 8).
bool deepMove(const planeView& from, long iA2, long iB2, double dF, int iEighths,
              unsigned int iSizeX, unsigned int iSizeY, planeView* pTo) {
    // The bits are chosen for the step after scaling. The division truncates towards 0, so the
    // extra -1 keeps the estimate at or below the true exponent: iEighths -12 gives -1 - 1 = -2,
    // below -1.5.
    long iBits = std::max(from.isDeep() ? from.pDeep->bits() : 53L,
                          deepPrecision(from.xa, from.ya, from.xdx, from.ydx,
                                        from.iStepExp + iEighths / 8 - 1)) +
                 64;
    mpfrValue x(iBits), y(iBits), sx(iBits), sy(iBits), t(iBits), u(iBits);
    viewStart(from, iBits, x.v, y.v);
    viewStep(from, iBits, sx.v, sy.v);
    // d = (a sx - b sy, a sy + b sx) / 2, times f
    mpfr_mul_si(t.v, sx.v, iA2, MPFR_RNDN);
    mpfr_mul_si(u.v, sy.v, iB2, MPFR_RNDN);
    mpfr_sub(t.v, t.v, u.v, MPFR_RNDN);
    // iA2 and iB2 are doubled pixel coordinates; the halving is folded into the factor here and
    // for y below.
    mpfr_mul_d(t.v, t.v, dF / 2.0, MPFR_RNDN);
    mpfr_add(x.v, x.v, t.v, MPFR_RNDN);
    mpfr_mul_si(t.v, sy.v, iA2, MPFR_RNDN);
    mpfr_mul_si(u.v, sx.v, iB2, MPFR_RNDN);
    mpfr_add(t.v, t.v, u.v, MPFR_RNDN);
    mpfr_mul_d(t.v, t.v, dF / 2.0, MPFR_RNDN);
    mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
    // The step is scaled after the start has moved, because the movement is measured in old steps.
    // A whole power of two changes just the exponent and is exact; other factors are rounded at
    // iBits.
    if (iEighths % 8 == 0) {
        mpfr_mul_2si(sx.v, sx.v, iEighths / 8, MPFR_RNDN);
        mpfr_mul_2si(sy.v, sy.v, iEighths / 8, MPFR_RNDN);
    } else {
        mpfr_set_d(t.v, (double)iEighths / 8.0, MPFR_RNDN);
        mpfr_exp2(t.v, t.v, MPFR_RNDN);
        mpfr_mul(sx.v, sx.v, t.v, MPFR_RNDN);
        mpfr_mul(sy.v, sy.v, t.v, MPFR_RNDN);
    }
    planeView to = from;
    if (!setViewCoordinates(&to, x.v, y.v, sx.v, sy.v, iSizeX, iSizeY))
        return false;
    *pTo = to;
    return true;
}

} // namespace

bool scaledView(const planeView& from, long iX2, long iY2, int iLog2, unsigned int iSizeX,
                unsigned int iSizeY, planeView* pTo) {
    // Eight eighths to each halving, so the exact branch is taken there.
    return scaledViewByEighths(from, iX2, iY2, 8 * iLog2, iSizeX, iSizeY, pTo);
}

bool scaledViewByEighths(const planeView& from, long iX2, long iY2, int iEighths,
                         unsigned int iSizeX, unsigned int iSizeY, planeView* pTo) {
    // The step shrinks by g = 2^-(iEighths / 8); the start moves towards the fixed point by
    // 1 - g of its distance.
    bool bWhole = iEighths % 8 == 0;
    // For iEighths 8, g and f are both 0.5; for -8, g is 2 and f is -1, so the start moves away
    // from the fixed point.
    double dG = bWhole ? std::ldexp(1.0, -iEighths / 8) : std::exp2(-(double)iEighths / 8.0);
    double dF = 1.0 - dG;
    if (!from.isDeep()) {
        planeView to = from;
        double dPx = 0.5 * (double)iX2, dPy = 0.5 * (double)iY2;
        // With xa -2, xdx 0.01, ydx 0, iX2 300 and iEighths 8, xa becomes -2 + 0.5 * 1.5 = -1.25
        // and the step 0.005. Pixel 150 shows -0.5 before and after.
        to.xa = from.xa + dF * (dPx * from.xdx - dPy * from.ydx);
        to.ya = from.ya + dF * (dPx * from.ydx + dPy * from.xdx);
        to.xdx = bWhole ? std::ldexp(from.xdx, -iEighths / 8) : from.xdx * dG;
        to.ydx = bWhole ? std::ldexp(from.ydx, -iEighths / 8) : from.ydx * dG;
        if (!needsDeep(to.xa, to.ya, to.xdx, to.ydx, 0, iSizeX, iSizeY)) {
            *pTo = to;
            return true;
        }
    }
    // The sign turns because deepMove multiplies the step by 2^(iEighths / 8), while a positive
    // value here makes it smaller. It starts again from the old view, not from the rounded
    // doubles.
    return deepMove(from, iX2, iY2, dF, -iEighths, iSizeX, iSizeY, pTo);
}

bool movedView(const planeView& from, long iDx, long iDy, unsigned int iSizeX, unsigned int iSizeY,
               planeView* pTo) {
    if (!from.isDeep()) {
        planeView to = from;
        // The new start is what pixel (-iDx, -iDy) showed. Moving by 10 pixels to the right at
        // step 0.01 takes xa from -2 to -2.1. The step does not change, and the view is not tested
        // for depth.
        to.xa = from.xa - (double)iDx * from.xdx + (double)iDy * from.ydx;
        to.ya = from.ya - (double)iDx * from.ydx - (double)iDy * from.xdx;
        *pTo = to;
        return true;
    }
    // Doubled coordinates, the full distance (factor 1) and a step left as it is (0 eighths).
    return deepMove(from, -2 * iDx, -2 * iDy, 1.0, 0, iSizeX, iSizeY, pTo);
}

// ---- Centre, width and rotation --------------------------------------------------------------

namespace {

// The offset of the picture's centre from its bottom line's first pixel, in steps along (i) and
// across (j) the lines, times 2: (iSizeX - 1, iSizeY - 1).
void centreOffset(const mpfr_t sx, const mpfr_t sy, unsigned int iSizeX, unsigned int iSizeY,
                  mpfr_t dx, mpfr_t dy) {
    // dx and dy receive the offset as a distance in the plane. They must be other numbers than sx
    // and sy, which are read again after dx is written. An even size puts the centre between two
    // pixels: 4 pixels give 3 / 2 steps.
    long iBits = (long)mpfr_get_prec(dx);
    mpfrValue t(iBits);
    long i2 = (long)iSizeX - 1, j2 = (long)iSizeY - 1;
    // (i2 sx - j2 sy, i2 sy + j2 sx) / 2
    mpfr_mul_si(dx, sx, i2, MPFR_RNDN);
    mpfr_mul_si(t.v, sy, j2, MPFR_RNDN);
    mpfr_sub(dx, dx, t.v, MPFR_RNDN);
    mpfr_div_2ui(dx, dx, 1, MPFR_RNDN);
    mpfr_mul_si(dy, sy, i2, MPFR_RNDN);
    mpfr_mul_si(t.v, sx, j2, MPFR_RNDN);
    mpfr_add(dy, dy, t.v, MPFR_RNDN);
    mpfr_div_2ui(dy, dy, 1, MPFR_RNDN);
}

} // namespace

bool viewFromCentre(const char* pszRe, const char* pszIm, const char* pszWidth, double dRotation,
                    unsigned int iSizeX, unsigned int iSizeY, planeView* pView) {
    if (pszRe == nullptr || pszIm == nullptr || pszWidth == nullptr || !std::isfinite(dRotation))
        return false;
    // The lengths are checked before any text is parsed, which bounds both the parsing time and
    // the precision derived from cch.
    std::size_t cch = std::max(std::strlen(pszRe), std::strlen(pszIm));
    if (cch > cchDeepDigitsMax || std::strlen(pszWidth) > cchDeepDigitsMax)
        return false;
    // 64 bits are enough for the width, since a view keeps its step as double mantissas.
    mpfrValue width(64);
    if (!mpfrRead(pszWidth, width.v) || mpfr_sgn(width.v) <= 0)
        return false;
    // As many bits as the centre's digits carry, and at least what the step needs.
    mpfrValue re(64), im(64);
    // This first reading checks the texts and gives the centre's rough size, from which the final
    // precision is worked out.
    if (!mpfrRead(pszRe, re.v) || !mpfrRead(pszIm, im.v))
        return false;
    // The exponent e of an MPFR number means a size from 2^(e-1) to below 2^e, so this is an
    // estimate. Width 3 has e = 2; over 300 steps that gives 2 - 8.23 = -6.23, floored to -7.
    double dStepLog2 =
        (double)mpfr_get_exp(width.v) - std::log2((double)(iSizeX > 1 ? iSizeX - 1 : 1));
    // A decimal digit carries about 3.32 bits, so a text of 100 characters asks for 333 + 8 bits,
    // and 32 more are added for the arithmetic.
    long iBits = std::max((long)(cch * 3.33) + 8,
                          deepPrecision(mpfr_get_d(re.v, MPFR_RNDN), mpfr_get_d(im.v, MPFR_RNDN),
                                        1.0, 0.0, (std::int64_t)std::floor(dStepLog2))) +
                 32;
    // Setting the precision discards the value, so both texts are read again, now with all the
    // bits. They already parsed above, hence no second check.
    mpfr_set_prec(re.v, iBits);
    mpfr_set_prec(im.v, iBits);
    mpfrRead(pszRe, re.v);
    mpfrRead(pszIm, im.v);
    // The step: the width over iSizeX - 1, turned. A whole number of quarter turns is exact.
    mpfrValue sx(iBits), sy(iBits), a(iBits);
    // fmod keeps the sign, so -90 becomes 270 after the addition and finds its exact case below.
    double dTurn = std::fmod(dRotation, 360.0);
    if (dTurn < 0)
        dTurn += 360.0;
    if (dTurn == 0.0 || dTurn == 90.0 || dTurn == 180.0 || dTurn == 270.0) {
        // (sx, sy) is the direction (cosine, sine): a quarter turn is exactly (0, 1). Through a
        // rounded pi the cosine would come out as a tiny number instead of 0.
        int q = (int)(dTurn / 90.0);
        mpfr_set_si(sx.v, q == 0 ? 1 : q == 2 ? -1 : 0, MPFR_RNDN);
        mpfr_set_si(sy.v, q == 1 ? 1 : q == 3 ? -1 : 0, MPFR_RNDN);
    } else {
        mpfr_const_pi(a.v, MPFR_RNDN);
        mpfr_mul_d(a.v, a.v, dTurn / 180.0, MPFR_RNDN);
        // mpfr_sin_cos writes the sine first, so sy comes before sx.
        mpfr_sin_cos(sy.v, sx.v, a.v, MPFR_RNDN);
    }
    mpfr_mul(sx.v, sx.v, width.v, MPFR_RNDN);
    mpfr_mul(sy.v, sy.v, width.v, MPFR_RNDN);
    mpfr_div_si(sx.v, sx.v, iSizeX > 1 ? (long)iSizeX - 1 : 1, MPFR_RNDN);
    mpfr_div_si(sy.v, sy.v, iSizeX > 1 ? (long)iSizeX - 1 : 1, MPFR_RNDN);
    // The start: the centre less half the picture.
    mpfrValue dx(iBits), dy(iBits);
    // The offset needs the finished step, turned and divided. Subtracting it from the centre gives
    // pixel (0, 0), the reverse of what viewCentre does.
    centreOffset(sx.v, sy.v, iSizeX, iSizeY, dx.v, dy.v);
    mpfr_sub(re.v, re.v, dx.v, MPFR_RNDN);
    mpfr_sub(im.v, im.v, dy.v, MPFR_RNDN);
    return setViewCoordinates(pView, re.v, im.v, sx.v, sy.v, iSizeX, iSizeY);
}

void viewCentre(const planeView& view, unsigned int iSizeX, unsigned int iSizeY, mpfr_t re,
                mpfr_t im) {
    // Read before viewStart sets both precisions anew; what re and im held is lost.
    long iBits = (long)mpfr_get_prec(re);
    mpfrValue sx(iBits), sy(iBits), dx(iBits), dy(iBits);
    viewStart(view, iBits, re, im);
    viewStep(view, iBits, sx.v, sy.v);
    centreOffset(sx.v, sy.v, iSizeX, iSizeY, dx.v, dy.v);
    mpfr_add(re, re, dx.v, MPFR_RNDN);
    mpfr_add(im, im, dy.v, MPFR_RNDN);
}

void viewWidth(const planeView& view, unsigned int iSizeX, mpfr_t width) {
    long iBits = (long)mpfr_get_prec(width);
    mpfrValue sx(iBits), sy(iBits);
    viewStep(view, iBits, sx.v, sy.v);
    mpfr_hypot(width, sx.v, sy.v, MPFR_RNDN);
    // A picture one pixel wide reports the length of one step, matching the divisor of 1 in
    // viewFromCentre.
    mpfr_mul_si(width, width, iSizeX > 1 ? (long)iSizeX - 1 : 1, MPFR_RNDN);
}

double viewRotation(const planeView& view) {
    // iStepExp can be left out, as it scales both components alike and does not change the angle.
    return std::atan2(view.ydx, view.xdx) * (180.0 / 3.14159265358979323846);
}

// ---- Depth ------------------------------------------------------------------------------------

bool needsDeep(double xa, double ya, double dx, double dy, std::int64_t iExp, unsigned int iSizeX,
               unsigned int iSizeY) {
    double dStep = stepLog2(dx, dy, iExp);
    if (dStep == -INFINITY)
        return false;
    // Steps near the end of the double range are deep wherever the picture lies.
    if (dStep < -1000.0)
        return true;
    // For a start at (-2, 0) the magnitude is about 2^1, so the limit is near 2^-41: a step of
    // 2^-42 is deep, one of 2^-40 is not. Close to 0 the extent sets the magnitude, so much
    // smaller steps stay shallow.
    return dStep < pictureLog2(xa, ya, dStep, iSizeX, iSizeY) - iDeepThresholdBits;
}

long deepPrecision(double xa, double ya, double dx, double dy, std::int64_t iExp) {
    double dStep = stepLog2(dx, dy, iExp);
    if (dStep == -INFINITY)
        return 53;
    // The sizes 1 and 0 reduce the extent to a single step, so the start's own magnitude decides.
    double dMag = pictureLog2(xa, ya, dStep, 1, 0);
    // For a coordinate of 1 and a step of 2^-100 this is 100 + 64 = 164 bits. The lower bound of 0
    // keeps the full margin where the step is larger than the coordinates.
    return (long)std::ceil(std::max(dMag - dStep, 0.0)) + iDeepMarginBits;
}

bool setViewCoordinates(planeView* pView, const mpfr_t x, const mpfr_t y, const mpfr_t sx,
                        const mpfr_t sy, unsigned int iSizeX, unsigned int iSizeY) {
    double xa = mpfr_get_d(x, MPFR_RNDN);
    double ya = mpfr_get_d(y, MPFR_RNDN);
    // One binary exponent for both step components, that of the larger.
    std::int64_t iExp = 0;
    // mpfr_get_exp has no meaning for 0, so a zero component is left out of the choice. With both
    // 0 the exponent stays 0 and the view is shallow.
    if (!mpfr_zero_p(sx) || !mpfr_zero_p(sy)) {
        mpfr_exp_t ex = mpfr_zero_p(sx) ? mpfr_get_exp(sy) : mpfr_get_exp(sx);
        if (!mpfr_zero_p(sy))
            ex = std::max(ex, mpfr_get_exp(sy));
        iExp = (std::int64_t)ex;
    }
    mpfrValue t(std::max((long)mpfr_get_prec(sx), (long)mpfr_get_prec(sy)));
    // The larger component lands between 0.5 and 1 and so fits a double however small the step is:
    // 3 * 2^-2000 has the exponent -1998 and the mantissa 0.75. t is as precise as either
    // component, so the scaling is exact.
    mpfr_mul_2si(t.v, sx, -(long)iExp, MPFR_RNDN);
    double dx = mpfr_get_d(t.v, MPFR_RNDN);
    mpfr_mul_2si(t.v, sy, -(long)iExp, MPFR_RNDN);
    double dy = mpfr_get_d(t.v, MPFR_RNDN);
    // The view may have been copied from a deep one, so the shallow case also clears iStepExp and
    // pDeep; otherwise isDeep would still say yes.
    if (!needsDeep(xa, ya, dx, dy, iExp, iSizeX, iSizeY)) {
        pView->xa = xa;
        pView->ya = ya;
        pView->xdx = mpfr_get_d(sx, MPFR_RNDN);
        pView->ydx = mpfr_get_d(sy, MPFR_RNDN);
        pView->iStepExp = 0;
        pView->pDeep = nullptr;
        return true;
    }
    // The point keeps the bits this view needs, not the callers' working precision, so repeated
    // zooming does not pile up guard bits. It is made before *pView is written, so a failure
    // leaves the view whole.
    auto pDeep = deepPoint::make(x, y, deepPrecision(xa, ya, dx, dy, iExp));
    if (!pDeep)
        return false;
    pView->xa = xa;
    pView->ya = ya;
    pView->xdx = dx;
    pView->ydx = dy;
    pView->iStepExp = iExp;
    pView->pDeep = std::move(pDeep);
    return true;
}

void viewStart(const planeView& view, long iBits, mpfr_t x, mpfr_t y) {
    // mpfr_set_prec discards the old value, so x and y are pure outputs. With fewer bits than the
    // deep point has, the start is rounded.
    mpfr_set_prec(x, (mpfr_prec_t)iBits);
    mpfr_set_prec(y, (mpfr_prec_t)iBits);
    if (view.isDeep()) {
        mpfr_set(x, view.pDeep->x, MPFR_RNDN);
        mpfr_set(y, view.pDeep->y, MPFR_RNDN);
    } else {
        mpfr_set_d(x, view.xa, MPFR_RNDN);
        mpfr_set_d(y, view.ya, MPFR_RNDN);
    }
}

void deepLineEnd(const planeView& view, unsigned int iSizeX, mpfr_t xe, mpfr_t ye) {
    long iBits = (long)mpfr_get_prec(xe);
    zoomPoint P = {(int)(iSizeX > 1 ? iSizeX - 1 : 1), 0};
    mpfr_set_prec(ye, (mpfr_prec_t)iBits);
    mapPoint(view, P, xe, ye);
}

void viewStep(const planeView& view, long iBits, mpfr_t sx, mpfr_t sy) {
    // At least 53 bits, so the double mantissas are taken over exactly even when fewer are asked
    // for; scaling by a power of two then keeps them exact.
    mpfr_set_prec(sx, (mpfr_prec_t)std::max(iBits, 53L));
    mpfr_set_prec(sy, (mpfr_prec_t)std::max(iBits, 53L));
    mpfr_set_d(sx, view.xdx, MPFR_RNDN);
    mpfr_set_d(sy, view.ydx, MPFR_RNDN);
    mpfr_mul_2si(sx, sx, (long)view.iStepExp, MPFR_RNDN);
    mpfr_mul_2si(sy, sy, (long)view.iStepExp, MPFR_RNDN);
}

std::string viewWidthText(const planeView& view, unsigned int iSizeX) {
    double d = std::hypot(view.xdx, view.ydx);
    if (d == 0.0 || !std::isfinite(d))
        return "0";
    // The width may be far below the double range, so it is built as a decimal logarithm and split
    // into exponent and mantissa. For width 3 the logarithm is 0.477, and the text is "3.0e+0".
    double dLog10 = std::log10(d) + (double)view.iStepExp * std::log10(2.0) +
                    std::log10((double)(iSizeX > 1 ? iSizeX - 1 : 1));
    double dExp = std::floor(dLog10);
    double dMant = std::pow(10.0, dLog10 - dExp);
    // From 9.95 on, one decimal would round to "10.0". A mantissa of 9.97 becomes 0.997 with the
    // exponent one higher, and prints as "1.0".
    if (dMant >= 9.95) {
        dMant /= 10.0;
        dExp += 1.0;
    }
    char ac[64];
    std::snprintf(ac, sizeof ac, "%.1fe%+.0f", dMant, dExp);
    return ac;
}
