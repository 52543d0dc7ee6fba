// Zooming a viewer window: the selection of a zoom rectangle with mouse button 1, its inverted
// outline, and the new calculation parameters shown in this window or in a new one.
#include "client/tessra.hpp"

void menuWindowTree::drawZoomRectangle() {
    zoomPoint aCorners[4];
    zoomCorners(zoomSelection{iZoomXA, iZoomYA, iZoomXE, iZoomYE}, oEngine.iSizeX, oEngine.iSizeY,
                false, aCorners);
    POINTL aptl[5];
    for (int i = 0; i < 4; i++)
        aptl[i] = {aCorners[i].x, aCorners[i].y};
    aptl[4] = aptl[0];
    GpiMove(hZoomRectanglePS, &aptl[0]);
    GpiPolyLine(hZoomRectanglePS, 5, aptl);
}

void menuWindowTree::calcZoomCoordinates() {
    planeView oZoomed;
    // Without memory for a deep point the window keeps its view.
    if (zoomedView(oEngine.oView, zoomSelection{iZoomXA, iZoomYA, iZoomXE, iZoomYE}, oEngine.iSizeX,
                   oEngine.iSizeY, &oZoomed))
        oEngine.oView = oZoomed;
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
    pNew->setView(currentView());
    pNew->iZoomXA = iZoomXA;
    pNew->iZoomYA = iZoomYA;
    pNew->iZoomXE = iZoomXE;
    pNew->iZoomYE = iZoomYE;
    pNew->takePaletteOf(this);
    pNew->oEngine.oColouring = oEngine.oColouring;
    // Back in the new window goes to this window's view, then along this window's history.
    pNew->inheritHistory(this);
    startOrDiscard(pNew);
}
