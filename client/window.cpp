// The viewer window: set-up and take-down of its picture bitmap, its window procedure with the
// pop-up menu, and painting from the bitmap.
#include <cstdlib>
#include <cstring>

#include "client/tessra.hpp"

menuWindowTree::menuWindowTree(menuPmThread* pMsgThreadNew, int idResource, char* pTitle)
    : processWindow(pMsgThreadNew, idResource, pTitle) {
    pMsgThread = pMsgThreadNew;
    pProcess = pMsgThreadNew->pProcess;
}

// A window closed while others remain, or whose bring-up failed, is deleted without its
// take-down: end its calculation and release its drawing resources here, before oMtx goes.
menuWindowTree::~menuWindowTree() {
    releaseResources();
}

unsigned int menuWindowTree::initPre() {
    if (!construct::initPre())
        return 0;
    pWindowClassName = (char*)"menuWindowTree";
    return 1;
}

unsigned int menuWindowTree::initPost() {
    if (!windowTree::initPost())
        return 0;
    HAB hab = windowTree::pMsgThread->hab;
    SIZEL sizl = {0, 0};
    hZoomRectanglePS = GpiCreatePS(hab, hWindowDC, &sizl, PU_PELS | GPIA_ASSOC);
    GpiSetMix(hZoomRectanglePS, FM_INVERT);
    hdcBitmap = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    hpsBitmap = GpiCreatePS(hab, hdcBitmap, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    iSizeX = (int)WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    iSizeY = (int)WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);

    LONG alFormats[2] = {1, 8};
    GpiQueryDeviceBitmapFormats(hpsBitmap, 2, alFormats);
    BITMAPINFOHEADER2 bmih;
    std::memset(&bmih, 0, sizeof(bmih));
    bmih.cbFix = 64;
    bmih.cx = (ULONG)iSizeX;
    bmih.cy = (ULONG)iSizeY;
    bmih.cPlanes = (USHORT)alFormats[0];
    bmih.cBitCount = (USHORT)alFormats[1];
    hbm = GpiCreateBitmap(hpsBitmap, &bmih, 0, nullptr, nullptr);
    GpiSetBitmap(hpsBitmap, hbm);
    // Every bit 0: the picture shows palette slot 0 until lines arrive.
    POINTL aptl[4] = {{0, iSizeY}, {iSizeX, 0}, {0, iSizeY}, {iSizeX, 0}};
    GpiBitBlt(hpsBitmap, hpsBitmap, 4, aptl, ROP_ZERO, BBO_OR);

    if (!bCoordiantesValid) {
        xa = -2.0;
        xdx = 3.0 / (iSizeX - 1);
        ya = -xdx * (iSizeY - 1) * 0.5;
        ydx = 0.0;
        iMaxIterations = 255;
        dLimit = 100.0;
    } else {
        calcZoomCoordinates();
    }

    HDC hdcDesktop = WinOpenWindowDC(HWND_DESKTOP);
    LONG lColors = 0;
    DevQueryCaps(hdcDesktop, CAPS_COLORS, 1, &lColors);
    DevCloseDC(hdcDesktop);
    iMaxColors = (unsigned int)lColors;

    hwndMenu = WinLoadMenu(hwndClient, NULLHANDLE, IDM_POPUP);

    fillLineBitmapInfo(&oLineInfo, iSizeX);
    // Remote clients and several local threads share the lines through the line flags (the
    // local threads also through the line starts); without them no such run can be kept
    // apart, so the set-up fails. A single local thread needs neither.
    unsigned int bRemote = pProcess->chainPipes.iNumberOfElements > 0;
    if (bRemote || pProcess->iThreads > 1) {
        if (!allocateLines(!bRemote)) {
            releaseResources();
            return 0;
        }
    }

    if (!bCoordiantesValid) {
        iIdSelected = 0;
        void* pCell = (void*)(std::uintptr_t)0;
        if (pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0) {
            releaseResources();
            return 0;
        }
        pFctCalculate = ((dLLName*)pCell)->pFctCalculate;
    }
    if (!startCalculation()) {
        releaseResources();
        return 0;
    }
    return 1;
}

void menuWindowTree::destructPre() {
    releaseResources();
    construct::destructPre();
}

void menuWindowTree::releaseResources() {
    stopCalculation();
    freeLines();
    if (hbm != 0) {
        GpiDeleteBitmap(hbm);
        hbm = 0;
    }
    if (hpsBitmap != 0) {
        GpiDestroyPS(hpsBitmap);
        hpsBitmap = 0;
    }
    if (hdcBitmap != 0) {
        DevCloseDC(hdcBitmap);
        hdcBitmap = 0;
    }
    if (hZoomRectanglePS != 0) {
        GpiDestroyPS(hZoomRectanglePS);
        hZoomRectanglePS = 0;
    }
}

MRESULT menuWindowTree::windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_COMMAND:
        switch ((USHORT)SHORT1FROMMP(mp1)) {
        case IDM_SETTINGS: {
            settingsDlg* pDlg = new settingsDlg(this);
            if (pDlg == nullptr)
                return 0;
            if (!pDlg->isSuccessfull()) {
                delete pDlg;
                return 0;
            }
            // A dialog whose set-up failed leaves no window behind: deleting the object
            // destroys the dialog window it may have loaded.
            if (!pDlg->init())
                delete pDlg;
            return 0;
        }
        case IDM_ZOOM_NEW:
            zoomNewWindow();
            return 0;
        case IDM_ZOOM_OLD:
            zoomOldWindow();
            return 0;
        default:
            return windowTree::windowProc(msg, mp1, mp2);
        }
    case WM_MOUSEMOVE:
    case WM_BUTTON1DOWN:
    case WM_BUTTON1UP:
        zoomMouse(msg, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1));
        return 0;
    case WM_NOPIPEREACHED:
        reportNoPipeReached((unsigned int)LONGFROMMP(mp1));
        return 0;
    case WM_BUTTON2DOWN:
        WinPopupMenu(
            hwndClient, hwndClient, hwndMenu, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1), 0,
            PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2 | PU_KEYBOARD);
        return (MRESULT)1;
    default:
        return windowTree::windowProc(msg, mp1, mp2);
    }
}

void menuWindowTree::doPaint(HPS hps, RECTL* pStructRectl) {
    POINTL aptl[4] = {{pStructRectl->xLeft, pStructRectl->yBottom},
                      {pStructRectl->xRight, pStructRectl->yTop},
                      {pStructRectl->xLeft, pStructRectl->yBottom},
                      {pStructRectl->xRight, pStructRectl->yTop}};
    // A shown zoom rectangle is taken off, the strip copied and the rectangle drawn again:
    // outside the strip the two inversions cancel, inside it the outline lies on fresh pixels.
    if (eZoomState >= 2)
        drawZoomRectangle();
    GpiBitBlt(hps, hpsBitmap, 4, aptl, ROP_SRCCOPY, BBO_OR);
    if (eZoomState >= 2)
        drawZoomRectangle();
}
