// Moving about the plane from the keyboard (and the wheel): zooms by powers of two about a
// point that stays where it is, moves of the picture by whole pixels, the first view again,
// the zoom rectangle dropped, and closing windows. The old picture is shown scaled or moved at
// once; the run that follows computes the new view exactly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <vector>

#include "client/tessra.hpp"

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
    // Pixel (i, j) of the new picture shows what the old one showed at the point the new view
    // puts there: the fixed point plus the distance scaled back, less the move.
    double dScale = std::exp2(-(double)iEighths / 8.0);
    for (int j = 0; j < H; j++) {
        long jOld = (long)std::floor(0.5 * iY2 + (j - 0.5 * iY2) * dScale + 0.5) - iDy;
        if (jOld < 0 || jOld >= H)
            continue;
        const unsigned char* pSrc = vOld.data() + (std::size_t)jOld * cbRow;
        unsigned char* pDst = vNew.data() + (std::size_t)j * cbRow;
        for (int i = 0; i < W; i++) {
            long iOld = (long)std::floor(0.5 * iX2 + (i - 0.5 * iX2) * dScale + 0.5) - iDx;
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
}

void menuWindowTree::movePan(int x, int y) {
    long iDx = x - iPanX0, iDy = y - iPanY0;
    if (iDx == iPanDx && iDy == iPanDy)
        return;
    iPanDx = iDx;
    iPanDy = iDy;
    if (!vPanStart.empty())
        showTransformedFrom(vPanStart, 0, 0, 0, iDx, iDy);
}

void menuWindowTree::endPan(int x, int y) {
    movePan(x, y);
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
    if (iPanButton == 0) {
        if (msg == WM_BUTTON3DOWN || (msg == WM_BUTTON1DOWN && (fsFlags & KC_SHIFT))) {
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
    // Z and X held down zoom on and on towards the pointer (the key repeats), by iZoomRate
    // eighths of a halving a press; [ and ] make that slower or faster.
    if (usChar == 'z' || usChar == 'Z' || usChar == 'x' || usChar == 'X') {
        int iSign = (usChar == 'z' || usChar == 'Z') ? 1 : -1;
        zoomAbout(2L * iPointerX, 2L * iPointerY, iSign * iZoomRate);
        return true;
    }
    if (usChar == '[' || usChar == ']') {
        iZoomRate = usChar == '[' ? std::max(1, iZoomRate / 2) : std::min(8, iZoomRate * 2);
        return true;
    }
    return false;
}
