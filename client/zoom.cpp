// Zooming a viewer window: the selection of a zoom rectangle with mouse button 1, its inverted
// outline, and the new calculation parameters shown in this window or in a new one.
#include "client/tessra.hpp"

namespace {

// The corners P0 to P3 of the rectangle with centre A and right-hand edge middle E, in integer
// arithmetic whose divisions truncate. bZoom selects the zooming form of the half height,
// which scales by H instead of H - 1.
void zoomCorners(int iZoomXA, int iZoomYA, int iZoomXE, int iZoomYE, int W, int H,
                 unsigned int bZoom, POINTL aptl[4]) {
    int iXe = iZoomXE;
    int iYe = iZoomYE;
    int iXa = 2 * iZoomXA - iZoomXE;
    int iYa = 2 * iZoomYA - iZoomYE;
    int iXdx = iXe - iXa;
    int iYdx = iYe - iYa;
    int iXdy, iYdy;
    if (bZoom) {
        iYdy = (iXdx * H / (W - 1)) / 2;
        iXdy = ((-iYdx) * H / (W - 1)) / 2;
    } else {
        iYdy = ((H - 1) * iXdx / (W - 1)) / 2;
        iXdy = ((-iYdx) * (H - 1) / (W - 1)) / 2;
    }
    aptl[0] = {iXa - iXdy, iYa - iYdy};
    aptl[1] = {iXe - iXdy, iYe - iYdy};
    aptl[2] = {iXe + iXdy, iYe + iYdy};
    aptl[3] = {iXa + iXdy, iYa + iYdy};
}

} // namespace

void menuWindowTree::drawZoomRectangle() {
    POINTL aptl[5];
    zoomCorners(iZoomXA, iZoomYA, iZoomXE, iZoomYE, iSizeX, iSizeY, 0, aptl);
    aptl[4] = aptl[0];
    GpiMove(hZoomRectanglePS, &aptl[0]);
    GpiPolyLine(hZoomRectanglePS, 5, aptl);
}

void menuWindowTree::calcZoomCoordinates() {
    POINTL aptl[4];
    zoomCorners(iZoomXA, iZoomYA, iZoomXE, iZoomYE, iSizeX, iSizeY, 1, aptl);
    double dP0x = (double)aptl[0].x, dP0y = (double)aptl[0].y;
    double dP1x = (double)aptl[1].x, dP1y = (double)aptl[1].y;
    double dX0 = xa + dP0x * xdx - dP0y * ydx;
    double dY0 = ya + dP0x * ydx + dP0y * xdx;
    double dX1 = xa + dP1x * xdx - dP1y * ydx;
    double dY1 = ya + dP1x * ydx + dP1y * xdx;
    double dXaNew = dX0;
    double dYaNew = dY0;
    double dxdxNew = (dX1 - dX0) / (iSizeX - 1);
    double dydxNew = (dY1 - dY0) / (iSizeX - 1);
    xa = dXaNew;
    ya = dYaNew;
    xdx = dxdxNew;
    ydx = dydxNew;
}

void menuWindowTree::setZoomItems(unsigned int bEnable) {
    USHORT usAttr = bEnable ? 0 : MIA_DISABLED;
    WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_ZOOM_OLD, TRUE),
               MPFROM2SHORT(MIA_DISABLED, usAttr));
    WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_ZOOM_NEW, TRUE),
               MPFROM2SHORT(MIA_DISABLED, usAttr));
}

void menuWindowTree::zoomMouse(ULONG msg, int x, int y) {
    switch (msg) {
    case WM_BUTTON1DOWN:
        if (eZoomState == 3) {
            drawZoomRectangle();
            setZoomItems(0);
        }
        iZoomXA = iZoomXE = x;
        iZoomYA = iZoomYE = y;
        // Pointer positions keep arriving while the button is held outside the window.
        WinSetCapture(HWND_DESKTOP, hwndClient);
        eZoomState = 1;
        break;
    case WM_MOUSEMOVE:
        if (eZoomState != 1 && eZoomState != 2)
            break;
        if (eZoomState == 2)
            drawZoomRectangle();
        iZoomXE = x;
        iZoomYE = y;
        if (iZoomXE == iZoomXA && iZoomYE == iZoomYA) {
            eZoomState = 1;
        } else {
            drawZoomRectangle();
            eZoomState = 2;
        }
        break;
    case WM_BUTTON1UP:
        if (eZoomState == 2) {
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
            drawZoomRectangle();
            iZoomXE = x;
            iZoomYE = y;
            drawZoomRectangle();
            eZoomState = 3;
            setZoomItems(1);
        } else if (eZoomState == 1) {
            eZoomState = 0;
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        }
        break;
    }
}

void menuWindowTree::zoomOldWindow() {
    if (eZoomState != 3)
        return;
    stopCalculation();
    setZoomItems(0);
    // The outline stays: with state 0 the new lines paint over it strip by strip.
    eZoomState = 0;
    pushView();
    calcZoomCoordinates();
    startCalculation();
}

void menuWindowTree::zoomNewWindow() {
    if (eZoomState != 3)
        return;
    menuWindowTree* pNew = newViewerWindow();
    if (pNew == nullptr)
        return;
    pNew->bCoordiantesValid = 1;
    pNew->xa = xa;
    pNew->xdx = xdx;
    pNew->ya = ya;
    pNew->ydx = ydx;
    pNew->iMaxIterations = iMaxIterations;
    pNew->dLimit = dLimit;
    pNew->iZoomXA = iZoomXA;
    pNew->iZoomYA = iZoomYA;
    pNew->iZoomXE = iZoomXE;
    pNew->iZoomYE = iZoomYE;
    pNew->iIdSelected = iIdSelected;
    pNew->pFctCalculate = pFctCalculate;
    pNew->iPalette = iPalette;
    // Back in the new window goes to this window's view, then along this window's history.
    pNew->inheritHistory(this);
    startOrDiscard(pNew);
}
