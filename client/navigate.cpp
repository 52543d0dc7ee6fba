// Moving about the plane from the keyboard (and the wheel): zooms by powers of two about a
// point that stays where it is, moves of the picture by whole pixels, the first view again,
// the zoom rectangle dropped, and closing windows. The old picture is shown scaled or moved at
// once; the run that follows computes the new view exactly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "client/tessra.hpp"
#include "common/deepPoint.hpp"

bool menuWindowTree::readBitmap(std::vector<unsigned char>* pv) {
    int W = oEngine.iSizeX, H = oEngine.iSizeY;
    std::size_t cbRow = ((std::size_t)W + 3) & ~(std::size_t)3;
    try {
        pv->resize(cbRow * (std::size_t)H);
    } catch (const std::bad_alloc&) {
        return false;
    }
    lineBitmapInfo oInfo;
    fillLineBitmapInfo(&oInfo, W);
    oInfo.cy = (ULONG)H;
    return GpiQueryBitmapBits(hpsBitmap, 0, H, pv->data(), (PBITMAPINFO2)&oInfo) == H;
}

void menuWindowTree::showTransformed(long iX2, long iY2, int iEighths, long iDx, long iDy) {
    std::vector<unsigned char> vOld;
    // Without memory the run that follows shows the new view all the same.
    if (readBitmap(&vOld))
        showTransformedFrom(vOld, iX2, iY2, iEighths, iDx, iDy);
}

void menuWindowTree::showTransformedFrom(const std::vector<unsigned char>& vOld, long iX2, long iY2,
                                         int iEighths, long iDx, long iDy) {
    int W = oEngine.iSizeX, H = oEngine.iSizeY;
    // Pixel (i, j) of the new picture shows what the old one showed at the point the new view
    // puts there: the fixed point plus the distance scaled back, less the move.
    double dScale = std::exp2(-(double)iEighths / 8.0);
    std::vector<long> aiCol, aiRow;
    try {
        aiCol.resize((std::size_t)W);
        aiRow.resize((std::size_t)H);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int j = 0; j < H; j++)
        aiRow[(std::size_t)j] = (long)std::floor(0.5 * iY2 + (j - 0.5 * iY2) * dScale + 0.5) - iDy;
    for (int i = 0; i < W; i++)
        aiCol[(std::size_t)i] = (long)std::floor(0.5 * iX2 + (i - 0.5 * iX2) * dScale + 0.5) - iDx;
    showResampled(vOld, aiCol, aiRow);
}

void menuWindowTree::showResampled(const std::vector<unsigned char>& vOld,
                                   const std::vector<long>& aiCol, const std::vector<long>& aiRow) {
    int W = oEngine.iSizeX, H = oEngine.iSizeY;
    std::size_t cbRow = ((std::size_t)W + 3) & ~(std::size_t)3;
    std::vector<unsigned char> vNew;
    try {
        vNew.assign(cbRow * (std::size_t)H, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    lineBitmapInfo oInfo;
    fillLineBitmapInfo(&oInfo, W);
    oInfo.cy = (ULONG)H;
    for (int j = 0; j < H; j++) {
        long jOld = aiRow[(std::size_t)j];
        if (jOld < 0 || jOld >= H)
            continue;
        const unsigned char* pSrc = vOld.data() + (std::size_t)jOld * cbRow;
        unsigned char* pDst = vNew.data() + (std::size_t)j * cbRow;
        for (int i = 0; i < W; i++) {
            long iOld = aiCol[(std::size_t)i];
            if (iOld >= 0 && iOld < W)
                pDst[i] = pSrc[iOld];
        }
    }
    GpiSetBitmapBits(hpsBitmap, 0, H, vNew.data(), (PBITMAPINFO2)&oInfo);
    WinInvalidateRect(hwndClient, nullptr, FALSE);
}

void menuWindowTree::showView(const planeView& oNew, long iX2, long iY2, int iEighths, long iDx,
                              long iDy) {
    stopCalculation();
    dropZoomRectangle();
    showTransformed(iX2, iY2, iEighths, iDx, iDy);
    setView(oNew);
    updateMenu();
    startCalculation();
}

void menuWindowTree::zoomAbout(long iX2, long iY2, int iEighths) {
    auto tNow = std::chrono::steady_clock::now();
    bool bSameBurst =
        bZoomBurst && tNow - tLastNotch < tBurstGap && iX2 == iBurstX2 && iY2 == iBurstY2;
    if (!bSameBurst) {
        pushView();
        oBurstAnchor = currentView();
        iBurstEighths = 0;
        iBurstX2 = iX2;
        iBurstY2 = iY2;
    }
    // Every notch of a burst from the burst's first view, so that in and out again returns to
    // it exactly.
    int iNew = iBurstEighths + iEighths;
    planeView oNew = oBurstAnchor;
    if (iNew != 0 && !scaledViewByEighths(oBurstAnchor, iX2, iY2, iNew, (unsigned)oEngine.iSizeX,
                                          (unsigned)oEngine.iSizeY, &oNew))
        return;
    // Out no further than a plane a million wide: the sets lie within 2 of 0, and the doubles
    // of a step without end would overflow.
    if (iEighths < 0 && !oNew.isDeep() &&
        std::hypot(oNew.xdx, oNew.ydx) * (double)oEngine.iSizeX > 1e6)
        return;
    showView(oNew, iX2, iY2, iEighths, 0, 0);
    iBurstEighths = iNew;
    bZoomBurst = true;
    tLastNotch = tNow;
}

void menuWindowTree::panBy(long iDx, long iDy) {
    planeView oNew;
    if (!movedView(currentView(), iDx, iDy, (unsigned)oEngine.iSizeX, (unsigned)oEngine.iSizeY,
                   &oNew))
        return;
    pushView();
    showView(oNew, 0, 0, 0, iDx, iDy);
}

void menuWindowTree::beginPan(int x, int y, int iButton) {
    dropZoomRectangle();
    stopCalculation();
    if (!readBitmap(&vPanStart))
        vPanStart.clear();
    iPanButton = iButton;
    iPanX0 = x;
    iPanY0 = y;
    iPanDx = iPanDy = 0;
    // Pointer positions keep arriving while the button is held outside the window.
    WinSetCapture(HWND_DESKTOP, hwndClient);
    // The middle button held still for a while zooms instead (in, or with Ctrl out).
    if (iButton == 3) {
        bHoldArmed = oZoomTicker.start(hwndClient, WM_ZOOMFRAME, ZOOM_TICK_MS, false);
        tHoldStart = std::chrono::steady_clock::now();
    }
}

void menuWindowTree::movePan(int x, int y) {
    long iDx = x - iPanX0, iDy = y - iPanY0;
    // A hand never holds a mouse quite still: a few pixels are no drag yet.
    if (std::labs(iDx) > 2 || std::labs(iDy) > 2)
        bHoldArmed = false;
    if (iDx == iPanDx && iDy == iPanDy)
        return;
    iPanDx = iDx;
    iPanDy = iDy;
    if (!vPanStart.empty())
        showTransformedFrom(vPanStart, 0, 0, 0, iDx, iDy);
}

void menuWindowTree::endPan(int x, int y) {
    movePan(x, y);
    bHoldArmed = false;
    if (iLiveSign == 0)
        oZoomTicker.stop();
    WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    iPanButton = 0;
    std::vector<unsigned char>().swap(vPanStart);
    planeView oNew;
    // One drag is one Back step; a click without a move changes nothing.
    if ((iPanDx != 0 || iPanDy != 0) &&
        movedView(currentView(), iPanDx, iPanDy, (unsigned)oEngine.iSizeX, (unsigned)oEngine.iSizeY,
                  &oNew)) {
        pushView();
        setView(oNew);
    }
    startCalculation();
}

bool menuWindowTree::panMouse(ULONG msg, int x, int y, USHORT fsFlags) {
    // While the middle button zooms, its release ends the zoom and moves steer it.
    if (iLiveSource == 3) {
        if (msg == WM_BUTTON3UP) {
            stopLiveZoom();
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        }
        return msg != WM_BUTTON1DOWN && msg != WM_BUTTON1UP;
    }
    if (iPanButton == 0) {
        if (msg == WM_BUTTON3DOWN || (msg == WM_BUTTON1DOWN && (fsFlags & KC_SHIFT))) {
            iHoldSign = (fsFlags & KC_CTRL) ? -1 : 1;
            beginPan(x, y, msg == WM_BUTTON3DOWN ? 3 : 1);
            return true;
        }
        return msg == WM_BUTTON3UP;
    }
    if (msg == WM_MOUSEMOVE)
        movePan(x, y);
    else if ((msg == WM_BUTTON3UP && iPanButton == 3) || (msg == WM_BUTTON1UP && iPanButton == 1))
        endPan(x, y);
    return true;
}

void menuWindowTree::showFirstView() {
    planeView oNew = currentView();
    planeView oFirst = firstView((unsigned)oEngine.iSizeX, (unsigned)oEngine.iSizeY);
    // The plug-in and the limits stay as they are.
    oFirst.iIdSelected = oNew.iIdSelected;
    oFirst.pPlugin = oNew.pPlugin;
    oFirst.dLimit = oNew.dLimit;
    oFirst.iMaxIterations = oNew.iMaxIterations;
    if (sameView(oFirst, oNew))
        return;
    pushView();
    stopCalculation();
    dropZoomRectangle();
    setView(oFirst);
    startCalculation();
}

void menuWindowTree::dropZoomRectangle() {
    if (eZoomState == 2 || eZoomState == 3)
        drawZoomRectangle();
    if (eZoomState != 0) {
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        setZoomItems(0);
    }
    eZoomState = 0;
}

bool menuWindowTree::navigationKey(USHORT fs, USHORT usChar, USHORT usVKey) {
    bool bCtrl = (fs & KC_CTRL) != 0, bAlt = (fs & KC_ALT) != 0;
    bool bVKey = (fs & KC_VIRTUALKEY) != 0;
    if (bAlt)
        return false;
    // While the picture is dragged, the keys that change the view wait.
    if (iPanButton != 0)
        return !bCtrl;
    long iX2 = oEngine.iSizeX - 1, iY2 = oEngine.iSizeY - 1; // the window's middle, doubled
    if (bCtrl) {
        if (usChar == 'w' || usChar == 'W' || usChar == 0x17)
            return command(IDM_CLOSE);
        if (usChar == 'q' || usChar == 'Q' || usChar == 0x11)
            return command(IDM_QUIT);
        return false;
    }
    if (bVKey) {
        switch (usVKey) {
        case VK_PAGEUP:
            zoomAbout(iX2, iY2, 8);
            return true;
        case VK_PAGEDOWN:
            zoomAbout(iX2, iY2, -8);
            return true;
        case VK_HOME:
            showFirstView();
            return true;
        case VK_ESC:
            dropZoomRectangle();
            return true;
        // An arrow shows what lies that way: the picture moves the other way by an eighth.
        case VK_LEFT:
            panBy(oEngine.iSizeX / 8, 0);
            return true;
        case VK_RIGHT:
            panBy(-(oEngine.iSizeX / 8), 0);
            return true;
        case VK_UP:
            panBy(0, -(oEngine.iSizeY / 8));
            return true;
        case VK_DOWN:
            panBy(0, oEngine.iSizeY / 8);
            return true;
        default:
            break;
        }
    }
    if (usChar == '+' || usChar == '=') {
        zoomAbout(iX2, iY2, 8);
        return true;
    }
    if (usChar == '-') {
        zoomAbout(iX2, iY2, -8);
        return true;
    }
    // Z and X held down zoom on and on towards the pointer until the key is let go (its
    // repeats change nothing); [ and ] make that slower or faster.
    if (usChar == 'z' || usChar == 'Z' || usChar == 'x' || usChar == 'X') {
        startLiveZoom((usChar == 'z' || usChar == 'Z') ? 1 : -1, 1);
        return true;
    }
    if (usChar == '[' || usChar == ']') {
        iZoomRate = usChar == '[' ? std::max(1, iZoomRate / 2) : std::min(16, iZoomRate * 2);
        return true;
    }
    return false;
}

// ---- the continuous zoom ----------------------------------------------------------------------

bool menuWindowTree::gridView(const planeView& a, const zoomGrid& g, planeView* pTo) const {
    unsigned int W = (unsigned int)oEngine.iSizeX, H = (unsigned int)oEngine.iSizeY;
    double s = g.dScale;
    long iBits =
        std::max<long>(deepPrecision(a.xa, a.ya, a.xdx / s, a.ydx / s, a.iStepExp), 53) + 64;
    if (a.isDeep())
        iBits = std::max(iBits, a.pDeep->bits() + 64);
    mpfrValue x(iBits), y(iBits), sx(iBits), sy(iBits), t(iBits);
    viewStart(a, iBits, x.v, y.v);
    viewStep(a, iBits, sx.v, sy.v);
    // The start moves to anchor pixel (x0, y0); the step shrinks by the scale.
    mpfr_mul_d(t.v, sx.v, g.x0, MPFR_RNDN);
    mpfr_add(x.v, x.v, t.v, MPFR_RNDN);
    mpfr_mul_d(t.v, sy.v, g.y0, MPFR_RNDN);
    mpfr_sub(x.v, x.v, t.v, MPFR_RNDN);
    mpfr_mul_d(t.v, sy.v, g.x0, MPFR_RNDN);
    mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
    mpfr_mul_d(t.v, sx.v, g.y0, MPFR_RNDN);
    mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
    mpfr_div_d(sx.v, sx.v, s, MPFR_RNDN);
    mpfr_div_d(sy.v, sy.v, s, MPFR_RNDN);
    *pTo = a;
    return setViewCoordinates(pTo, x.v, y.v, sx.v, sy.v, W, H);
}

void menuWindowTree::startLiveZoom(int iSign, int iSource) {
    if (iLiveSign != 0) {
        if (iSource == iLiveSource)
            iLiveSign = iSign;
        return;
    }
    stopCalculation();
    dropZoomRectangle();
    if (!oZoomTicker.start(hwndClient, WM_ZOOMFRAME, ZOOM_TICK_MS, false)) {
        startCalculation();
        return;
    }
    pushView(); // the whole zoom is one Back step
    oLiveAnchor = currentView();
    oLiveGrid = zoomGrid{};
    const planeView& a = oLiveAnchor;
    bLiveDeep = a.isDeep() || !a.pPlugin || !a.pPlugin->pFctCalculate;
    if (!bLiveDeep) {
        std::vector<unsigned char> v;
        std::size_t cbRow = ((std::size_t)oEngine.iSizeX + 3) & ~(std::size_t)3;
        // Without memory the frames are ordinary runs.
        bLiveDeep = !readBitmap(&v) ||
                    !oLive.start(a, oEngine.iSizeX, oEngine.iSizeY, oEngine.iMaxColors, v.data(),
                                 cbRow, vLineKnown, std::max(1u, pProcess->iThreads));
    }
    bLiveRunStarted = false;
    iLiveSign = iSign;
    iLiveSource = iSource;
    cLiveFrames = 0;
    tLiveLast = std::chrono::steady_clock::now();
}

void menuWindowTree::endLiveZoom() {
    oZoomTicker.stop();
    oLive.end();
    iLiveSign = 0;
    iLiveSource = 0;
    bHoldArmed = false;
}

void menuWindowTree::stopLiveZoom() {
    if (iLiveSign == 0)
        return;
    endLiveZoom();
    // A deep zoom's last frame is an ordinary run of the view reached already.
    if (bLiveDeep && bLiveRunStarted && oLiveGrid.dScale == 1.0 && oLiveGrid.x0 == 0.0 &&
        oLiveGrid.y0 == 0.0) {
        updateMenu();
        return;
    }
    stopCalculation();
    // The view reached, computed by an ordinary run: exact, as any other run.
    planeView oNew;
    if (gridView(oLiveAnchor, oLiveGrid, &oNew))
        setView(oNew);
    updateMenu();
    startCalculation();
}

bool menuWindowTree::endsLiveZoom(ULONG msg, MPARAM mp1, MPARAM mp2) const {
    switch (msg) {
    case WM_COMMAND:
    case WM_MOUSEWHEEL:
    case WM_BUTTON2DOWN:
        return true;
    case WM_BUTTON1DOWN:
        return iLiveSource != 3;
    case WM_SETFOCUS:
        // A key let go in another window never comes here.
        return SHORT1FROMMP(mp2) == 0;
    case WM_CHAR: {
        USHORT fs = SHORT1FROMMP(mp1), usChar = SHORT1FROMMP(mp2);
        if (fs & KC_KEYUP)
            return false;
        // The zoom's own keys and its rate go on; any other key ends it first.
        return !(usChar == 'z' || usChar == 'Z' || usChar == 'x' || usChar == 'X' ||
                 usChar == '[' || usChar == ']');
    }
    default:
        return false;
    }
}

void menuWindowTree::zoomTick() {
    auto tNow = std::chrono::steady_clock::now();
    int W = oEngine.iSizeX, H = oEngine.iSizeY;
    if (iLiveSign == 0) {
        // The middle button held still long enough: the drag that was not becomes a zoom.
        if (bHoldArmed && iPanButton == 3 &&
            tNow - tHoldStart >= std::chrono::milliseconds(ZOOM_HOLD_MS)) {
            bHoldArmed = false;
            if ((iPanDx != 0 || iPanDy != 0) && !vPanStart.empty())
                showTransformedFrom(vPanStart, 0, 0, 0, 0, 0);
            iPanButton = 0;
            std::vector<unsigned char>().swap(vPanStart);
            oZoomTicker.bPending = 0;
            startLiveZoom(iHoldSign, 3);
        } else if (!bHoldArmed) {
            oZoomTicker.stop();
        }
        oZoomTicker.bPending = 0;
        return;
    }
    // A deep view's next frame waits for the run of the one before.
    if (bLiveDeep && bLiveRunStarted && cLinesDelivered.load() < (unsigned int)H) {
        oZoomTicker.bPending = 0;
        return;
    }
    double dt = std::chrono::duration<double>(tNow - tLiveLast).count();
    tLiveLast = tNow;
    zoomGrid g = oLiveGrid;
    g.dScale = oLiveGrid.dScale * std::exp2(iLiveSign * (iZoomRate / 2.0) * dt);
    // Out no further than a plane a million wide, as the wheel.
    const planeView& a = oLiveAnchor;
    if (!a.isDeep())
        g.dScale = std::max(g.dScale, std::hypot(a.xdx, a.ydx) * (double)W / 1e6);
    // The pixel under the pointer keeps its plane point.
    double px = std::clamp(iPointerX, 0, W - 1), py = std::clamp(iPointerY, 0, H - 1);
    g.x0 = oLiveGrid.x0 + px * (1.0 / oLiveGrid.dScale - 1.0 / g.dScale);
    g.y0 = oLiveGrid.y0 + py * (1.0 / oLiveGrid.dScale - 1.0 / g.dScale);
    if (!bLiveDeep) {
        double xa = a.xa + g.x0 * a.xdx - g.y0 * a.ydx, ya = a.ya + g.x0 * a.ydx + g.y0 * a.xdx;
        if (needsDeep(xa, ya, a.xdx / g.dScale, a.ydx / g.dScale, 0, (unsigned)W, (unsigned)H)) {
            // Too deep for doubles: from here on, ordinary runs of the deep path.
            oLive.end();
            bLiveDeep = true;
            bLiveRunStarted = false;
        }
    }
    if (!bLiveDeep) {
        oLive.frame(g, tNow + tFrameBudget);
        oLiveGrid = g;
        lineBitmapInfo oInfo;
        fillLineBitmapInfo(&oInfo, W);
        oInfo.cy = (ULONG)H;
        GpiSetBitmapBits(hpsBitmap, 0, H, (PBYTE)oLive.pixels().data(), (PBITMAPINFO2)&oInfo);
        WinInvalidateRect(hwndClient, nullptr, FALSE);
    } else {
        // The picture so far, scaled at once, then the run of the frame's view.
        planeView oNew;
        if (!gridView(a, g, &oNew)) {
            oZoomTicker.bPending = 0;
            return;
        }
        std::vector<unsigned char> vOld;
        if (readBitmap(&vOld)) {
            std::vector<long> aiCol((std::size_t)W), aiRow((std::size_t)H);
            for (int i = 0; i < W; i++)
                aiCol[(std::size_t)i] = std::lround(g.x0 + i / g.dScale);
            for (int j = 0; j < H; j++)
                aiRow[(std::size_t)j] = std::lround(g.y0 + j / g.dScale);
            showResampled(vOld, aiCol, aiRow);
        }
        stopCalculation();
        oLiveAnchor = oNew;
        oLiveGrid = zoomGrid{};
        setView(oNew);
        startCalculation();
        bLiveRunStarted = true;
    }
    cLiveFrames++;
    oZoomTicker.bPending = 0;
}
