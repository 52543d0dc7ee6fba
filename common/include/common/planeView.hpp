// One view of the plane: what every picture of the viewer, the renderer and the picture file is
// computed from, with the rules on it written once.
//
// Pixel (i, j), column i from the left and line j from the bottom, shows the plane point
// (xa + i xdx - j ydx, ya + i ydx + j xdx). A shallow view holds its start point and step in
// doubles. A deep view, whose step is too small beside its coordinates for doubles to tell its
// pixels apart (needsDeep), holds its start point to as many bits as it needs (pDeep; xa and ya
// are then that point rounded) and its step as the double mantissas xdx, ydx with the binary
// exponent iStepExp of their own, so that widths far below the double range work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/deepPoint.hpp"
#include "common/pluginEntries.hpp"

struct planeView {
    unsigned int iIdSelected;     // the plug-in's position in the plug-in list
    const pluginEntries* pPlugin; // its entries; null where no plug-in is loaded
    double xa;
    double ya;
    double xdx;
    double ydx;
    std::int64_t iStepExp;                  // the step is (xdx, ydx) * 2^iStepExp; 0 when shallow
    std::shared_ptr<const deepPoint> pDeep; // the start point to all its bits; null when shallow
    double dLimit;
    std::uint32_t iMaxIterations;

    bool isDeep() const { return pDeep != nullptr; }
};

// Whether two views show the same thing with the same plug-in (the plug-in by position).
bool sameView(const planeView& a, const planeView& b);

// The first view of a window or a picture of iSizeX by iSizeY pixels: x from -2 to 1 along the
// bottom line, the real axis in the middle, 255 iterations, escape limit 100; plug-in 0. A
// picture one pixel wide has no step between first and last pixel; it takes the whole line.
planeView firstView(unsigned int iSizeX, unsigned int iSizeY);

// The step along a line of iSizeX pixels from the first pixel (dXa, dYa) to the last
// (dXe, dYe). Returns 0 when it is not finite.
unsigned int lineStep(unsigned int iSizeX, double dXa, double dYa, double dXe, double dYe,
                      double* pXdx, double* pYdx);
// The plane point of the bottom line's last pixel of a shallow view, iSizeX pixels wide.
void lineEnd(const planeView& view, unsigned int iSizeX, double* pXe, double* pYe);

// The view for a picture iSizeX by iSizeY whose bottom line keeps the end points it has in a
// picture iOldSizeX wide: the same view when the width is the same, else the step divided anew
// (in doubles for a shallow view, as lineStep does). False when the step is not finite or memory
// for a deep point is lacking.
bool resizedView(const planeView& from, unsigned int iOldSizeX, unsigned int iSizeX,
                 unsigned int iSizeY, planeView* pTo);

// ---- Zoom -------------------------------------------------------------------------------------

// A zoom rectangle in window pixels: its centre A and the middle E of its right-hand edge.
struct zoomSelection {
    int iXA;
    int iYA;
    int iXE;
    int iYE;
};
struct zoomPoint {
    int x;
    int y;
};
// The rectangle's corners P0 to P3 (bottom-left, bottom-right, top-right, top-left in its own
// turned frame) for a window of iSizeX by iSizeY, in integer arithmetic whose divisions
// truncate. bZoom selects the zooming form of the half height, which scales by iSizeY instead of
// iSizeY - 1.
void zoomCorners(const zoomSelection& sel, int iSizeX, int iSizeY, bool bZoom,
                 zoomPoint aCorners[4]);
// The view that shows the rectangle: pixel (0, 0) at the plane point of P0, pixel (iSizeX - 1, 0)
// at that of P1. A shallow result of a shallow view is computed in doubles; otherwise in as many
// bits as the deeper of the two views needs. False when memory for a deep point is lacking.
bool zoomedView(const planeView& from, const zoomSelection& sel, int iSizeX, int iSizeY,
                planeView* pTo);

// ---- Navigation ---------------------------------------------------------------------------------

// The view zoomed by 2^iLog2 (in for iLog2 > 0, out below 0) about the plane point that pixel
// (dX2 / 2, dY2 / 2) shows (doubled coordinates, so that the middle of a window of even size is
// a whole number), keeping the rotation: that point stays under the same pixel. In doubles while
// the result is shallow, else in as many bits as it needs. False when memory is lacking.
bool scaledView(const planeView& from, long iX2, long iY2, int iLog2, unsigned int iSizeX,
                unsigned int iSizeY, planeView* pTo);
// The same by 2^(iEighths / 8): a whole number of halvings is exact as above, the others round
// the step once.
bool scaledViewByEighths(const planeView& from, long iX2, long iY2, int iEighths,
                         unsigned int iSizeX, unsigned int iSizeY, planeView* pTo);
// The view moved by (iDx, iDy) pixels: what pixel p showed, pixel p + (iDx, iDy) shows. False
// when memory is lacking.
bool movedView(const planeView& from, long iDx, long iDy, unsigned int iSizeX, unsigned int iSizeY,
               planeView* pTo);

// ---- Centre, width and rotation --------------------------------------------------------------

// The view of a picture iSizeX by iSizeY centred on (pszRe, pszIm) (decimal or hexadecimal texts
// of any length), whose bottom line is pszWidth long from its first pixel to its last and turned
// by dRotation degrees counter-clockwise. Deep or shallow as its step says; the plug-in and the
// limits are left as they are. False when a text is not a finite number, the width is not above
// 0, a text has more than cchDeepDigitsMax characters, or memory is lacking.
bool viewFromCentre(const char* pszRe, const char* pszIm, const char* pszWidth, double dRotation,
                    unsigned int iSizeX, unsigned int iSizeY, planeView* pView);
// The view's centre (at the precision of re, which im gets as well), the width of its bottom
// line and its rotation in degrees, from -180 to 180.
void viewCentre(const planeView& view, unsigned int iSizeX, unsigned int iSizeY, mpfr_t re,
                mpfr_t im);
void viewWidth(const planeView& view, unsigned int iSizeX, mpfr_t width);
double viewRotation(const planeView& view);

// ---- Depth ------------------------------------------------------------------------------------

// Relative step below which a view is deep: its pixels are then less than 2^-42 of its
// coordinates apart, where the doubles' running sums and rounding begin to show.
constexpr int iDeepThresholdBits = 42;
// Bits a deep point carries beyond those that tell its pixels apart.
constexpr int iDeepMarginBits = 64;

// Whether a picture iSizeX by iSizeY with start (xa, ya) and step (dx, dy) * 2^iExp needs a deep
// view. A step of 0 (a rectangle of size 0) stays shallow.
bool needsDeep(double xa, double ya, double dx, double dy, std::int64_t iExp, unsigned int iSizeX,
               unsigned int iSizeY);
// The bits a deep start point needs for that step: enough to tell the pixels apart, and a margin.
long deepPrecision(double xa, double ya, double dx, double dy, std::int64_t iExp);

// Makes the view at start (x, y) in MPFR and step (sx, sy) in MPFR, deep or shallow as the step
// says. False when memory is lacking.
bool setViewCoordinates(planeView* pView, const mpfr_t x, const mpfr_t y, const mpfr_t sx,
                        const mpfr_t sy, unsigned int iSizeX, unsigned int iSizeY);
// The view's start point and step in MPFR at iBits bits (exact for a shallow view).
void viewStart(const planeView& view, long iBits, mpfr_t x, mpfr_t y);
void viewStep(const planeView& view, long iBits, mpfr_t sx, mpfr_t sy);
// The bottom line's last pixel, exactly, at the precision of xe (ye gets the same).
void deepLineEnd(const planeView& view, unsigned int iSizeX, mpfr_t xe, mpfr_t ye);
// The view whose bottom line runs from (xa, ya) to (xe, ye) over iSizeX pixels, in MPFR (the
// rule of lineStep); xe and ye are used up. Deep or shallow as its step says; its plug-in and
// limits are pView's. False when memory is lacking.
bool setViewFromEnds(planeView* pView, const mpfr_t xa, const mpfr_t ya, mpfr_t xe, mpfr_t ye,
                     unsigned int iSizeX, unsigned int iSizeY);

// The width of the picture's bottom line, |step| (iSizeX - 1), as a decimal text such as
// "1.2e-157" (two significant digits), for titles and messages.
std::string viewWidthText(const planeView& view, unsigned int iSizeX);
