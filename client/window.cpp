// The viewer window: set-up and take-down of its picture bitmap, its window procedure with the
// pop-up menu, and painting from the bitmap.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/tessra.hpp"
#include "platform/paint.hpp"
#include "platform/palettes.hpp"

menuWindowTree::menuWindowTree(menuPmThread* pMsgThreadNew, int idResource, char* pTitle)
    : processWindow(pMsgThreadNew, idResource, pTitle) {
    oEngine.pSink = this;
    oEngine.bAllRawValues = true;
    tBurstGap = std::chrono::milliseconds(700);
    iZoomRate = 2;
    tFrameBudget = std::chrono::microseconds(8000);
    pMsgThread = pMsgThreadNew;
    pProcess = pMsgThreadNew->pProcess;
    // The remembered palette, unless the creator gives another (takePaletteOf, a picture's).
    iPalette = pProcess->iStartPalette;
    sPaletteFile = pProcess->sStartPaletteFile;
    std::memcpy(aulPaletteBase, pProcess->aulStartPalette, sizeof aulPaletteBase);
    // The remembered colouring, unless the creator gives another (a parent's, a picture's).
    oEngine.oColouring = pProcess->oStartColouring;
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
    // The first run starts as soon as the bitmap is there; the window's palette follows while
    // the threads compute. Realizing it presents the whole window, which takes several
    // milliseconds on a large screen, and no line is painted before initPost returns.
    createBitmap();
    int iSizeX = oEngine.iSizeX, iSizeY = oEngine.iSizeY;

    if (!bCoordiantesValid) {
        oEngine.oView = firstView((unsigned int)iSizeX, (unsigned int)iSizeY);
    } else if (!bViewGiven) {
        calcZoomCoordinates();
    }

    HDC hdcDesktop = WinOpenWindowDC(HWND_DESKTOP);
    LONG lColors = 0;
    DevQueryCaps(hdcDesktop, CAPS_COLORS, 1, &lColors);
    DevCloseDC(hdcDesktop);
    oEngine.iMaxColors = (unsigned int)lColors;

    hwndMenu = WinLoadMenu(hwndClient, NULLHANDLE, IDM_POPUP);
    updateMenu();
    fillLineBitmapInfo(&oLineInfo, iSizeX);
    if (!startFirstRun()) {
        releaseResources();
        return 0;
    }
    createPalette();
    return 1;
}

void menuWindowTree::createPalette() {
    HAB hab = windowTree::pMsgThread->hab;
    SIZEL sizl = {0, 0};
    hZoomRectanglePS = GpiCreatePS(hab, hWindowDC, &sizl, PU_PELS | GPIA_ASSOC);
    GpiSetMix(hZoomRectanglePS, FM_INVERT);
    // The window's own palette, selected into its presentation space and realized there: the
    // palette chosen by the creator (an opened picture's, the parent's), else the remembered
    // one; a palette file's colours are already in aulPaletteBase.
    if (sPaletteFile.empty() && !builtinPaletteEntries(iPalette, aulPaletteBase)) {
        iPalette = 0;
        builtinPaletteEntries(0, aulPaletteBase);
    }
    hpal = GpiCreatePalette(hab, LCOL_PURECOLOR, LCOLF_CONSRGB, 256, aulPaletteBase);
    if (hpal != NULLHANDLE) {
        GpiSelectPalette(hZoomRectanglePS, hpal);
        WinRealizePalette(hwndClient, hZoomRectanglePS, nullptr);
    }
}

void menuWindowTree::createBitmap() {
    HAB hab = windowTree::pMsgThread->hab;
    SIZEL sizl = {0, 0};
    hdcBitmap = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    hpsBitmap = GpiCreatePS(hab, hdcBitmap, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    int iSizeX = oEngine.iSizeX = (int)WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    int iSizeY = oEngine.iSizeY = (int)WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    iPointerX = iSizeX / 2;
    iPointerY = iSizeY / 2;
    try {
        vLineKnown.assign((std::size_t)std::max(iSizeY, 0), 0);
    } catch (const std::bad_alloc&) {
        vLineKnown.clear(); // a continuous zoom then computes its first frame whole
    }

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
}

unsigned int menuWindowTree::startFirstRun() {
    // Remote clients and several local threads share the lines through the line flags (the
    // local threads also through the line starts, which a remote window keeps as well for its
    // deep views, computed here); without them no such run can be kept apart, so the set-up
    // fails. A single local thread needs neither.
    unsigned int bRemote = pProcess->chainPipes.iNumberOfElements > 0;
    if (bRemote || pProcess->iThreads > 1) {
        if (!oEngine.allocateLines(1))
            return 0;
    }
    if (!bCoordiantesValid) {
        oEngine.oView.iIdSelected = 0;
        void* pCell = (void*)(std::uintptr_t)0;
        if (pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0)
            return 0;
        oEngine.oView.pPlugin = &((dLLName*)pCell)->oEntries;
    }
    if (bRemote || oEngine.pdLineStarts != nullptr)
        startSpareMaker();
    return startCalculation();
}

void menuWindowTree::destructPre() {
    releaseResources();
    construct::destructPre();
}

void menuWindowTree::releaseResources() {
    endLiveZoom();
    oLive.stop();
    stopCalculation();
    endSpares();
    setCycling(0);
    vHistory.clear();
    vRaw.clear();
    vRaw.shrink_to_fit();
    oEngine.freeLines();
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
        GpiSelectPalette(hZoomRectanglePS, NULLHANDLE);
        GpiDestroyPS(hZoomRectanglePS);
        hZoomRectanglePS = 0;
    }
    if (hpal != NULLHANDLE) {
        GpiDeletePalette(hpal);
        hpal = NULLHANDLE;
    }
}

void menuWindowTree::openDialog(dlgWindow* pDlg) {
    if (pDlg == nullptr)
        return;
    if (!pDlg->isSuccessfull()) {
        delete pDlg;
        return;
    }
    // A dialog whose set-up failed leaves no window behind: deleting the object destroys the
    // dialog window it may have loaded.
    if (!pDlg->init())
        delete pDlg;
}

bool menuWindowTree::command(USHORT usId) {
    switch (usId) {
    case IDM_SETTINGS:
        openDialog(new settingsDlg(this));
        return true;
    case IDM_LOCATION:
        openDialog(new locationDlg(this));
        return true;
    case IDM_ZOOM_NEW:
        zoomNewWindow();
        return true;
    case IDM_ZOOM_OLD:
        zoomOldWindow();
        return true;
    case IDM_BACK:
        goBack();
        return true;
    case IDM_CYCLE:
        setCycling(!bCycling);
        return true;
    case IDM_SAVE:
        savePicture();
        return true;
    case IDM_OPEN:
        openPicture();
        return true;
    case IDM_PALETTE_LOAD:
        loadPalette();
        return true;
    case IDM_CLOSE:
        WinPostMsg(hwndClient, WM_CLOSE, MPVOID, MPVOID);
        return true;
    case IDM_QUIT:
        WinPostMsg(hwndClient, WM_QUIT, MPVOID, MPVOID);
        return true;
    case IDM_COLOUR_BANDS:
    case IDM_COLOUR_SMOOTH:
    case IDM_COLOUR_DISTANCE: {
        colouringChoice c = oEngine.oColouring;
        c.eMode = (colouringMode)(usId - IDM_COLOUR_BANDS);
        setColouring(c);
        return true;
    }
    case IDM_COLOUR_DIALOG:
        openDialog(new colouringDlg(this));
        return true;
    default:
        if (usId >= IDM_PALETTE_FIRST && usId <= IDM_PALETTE_LAST) {
            choosePalette(usId - IDM_PALETTE_FIRST);
            rememberPalette();
            return true;
        }
        return false;
    }
}

bool menuWindowTree::key(USHORT fs, USHORT usChar, USHORT usVKey) {
    if (fs & KC_KEYUP) {
        // Letting Z or X go ends the zoom they hold.
        bool bZoomKey = usChar == 'z' || usChar == 'Z' || usChar == 'x' || usChar == 'X';
        if (bZoomKey && iLiveSource == 1)
            stopLiveZoom();
        return bZoomKey;
    }
    if (navigationKey(fs, usChar, usVKey))
        return true;
    if (!(fs & KC_VIRTUALKEY) && colouringKey(fs, usChar))
        return true;
    // The menu's accelerators: Backspace, Ctrl+S, Ctrl+O, Ctrl+L, Ctrl+K and C.
    USHORT usCommand = 0;
    bool bCtrl = (fs & KC_CTRL) != 0, bAlt = (fs & KC_ALT) != 0;
    if ((fs & KC_VIRTUALKEY) && usVKey == VK_BACKSPACE && !bCtrl && !bAlt)
        usCommand = IDM_BACK;
    else if (bCtrl && !bAlt && (usChar == 's' || usChar == 'S' || usChar == 0x13))
        usCommand = IDM_SAVE;
    else if (bCtrl && !bAlt && (usChar == 'o' || usChar == 'O' || usChar == 0x0F))
        usCommand = IDM_OPEN;
    else if (bCtrl && !bAlt && (usChar == 'l' || usChar == 'L' || usChar == 0x0C))
        usCommand = IDM_LOCATION;
    else if (bCtrl && !bAlt && (usChar == 'k' || usChar == 'K' || usChar == 0x0B))
        usCommand = IDM_COLOUR_DIALOG;
    else if (!bCtrl && !bAlt && (usChar == 'c' || usChar == 'C'))
        usCommand = IDM_CYCLE;
    if (!usCommand)
        return false;
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(usCommand),
               MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
    return true;
}

MRESULT menuWindowTree::windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (iLiveSign != 0 && endsLiveZoom(msg, mp1, mp2))
        stopLiveZoom();
    switch (msg) {
    case WM_COMMAND:
        if (command((USHORT)SHORT1FROMMP(mp1)))
            return 0;
        return windowTree::windowProc(msg, mp1, mp2);
    case WM_CYCLESTEP:
        cycleStep();
        return 0;
    case WM_ZOOMFRAME:
        zoomTick();
        return 0;
    case WM_CHAR:
        if (key((USHORT)SHORT1FROMMP(mp1), (USHORT)SHORT1FROMMP(mp2), (USHORT)SHORT2FROMMP(mp2)))
            return (MRESULT)1;
        return windowTree::windowProc(msg, mp1, mp2);
    case WM_MOUSEMOVE:
        iPointerX = (SHORT)SHORT1FROMMP(mp1);
        iPointerY = (SHORT)SHORT2FROMMP(mp1);
        [[fallthrough]];
    case WM_BUTTON1DOWN:
    case WM_BUTTON1UP:
    case WM_BUTTON3DOWN:
    case WM_BUTTON3UP:
        if (!panMouse(msg, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1),
                      (USHORT)SHORT2FROMMP(mp2)) &&
            msg != WM_BUTTON3DOWN && msg != WM_BUTTON3UP)
            zoomMouse(msg, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1));
        return 0;
    case WM_MOUSEWHEEL:
        // A notch away from the user zooms in by two about the point under the pointer; while
        // the picture is dragged the wheel waits.
        if (iPanButton != 0)
            return (MRESULT)1;
        zoomAbout(2L * (SHORT)SHORT1FROMMP(mp1), 2L * (SHORT)SHORT2FROMMP(mp1),
                  8 * (SHORT)SHORT1FROMMP(mp2));
        return (MRESULT)1;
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
    // A shown zoom rectangle is taken off, the strip copied and the rectangle drawn again:
    // outside the strip the two inversions cancel, inside it the outline lies on fresh pixels.
    if (eZoomState >= 2)
        drawZoomRectangle();
    paintFromBitmap(hps, hpsBitmap, pStructRectl);
    if (eZoomState >= 2)
        drawZoomRectangle();
}

menuWindowTree* menuWindowTree::newViewerWindow() {
    menuPmThread* pThread = (menuPmThread*)pMsgThread->getChainElementMember(MEMBER_MENUPMTHREAD);
    menuWindowTree* pNew = new menuWindowTree(pThread, 0, (char*)"Tessra");
    if (pNew == nullptr)
        return nullptr;
    if (!pNew->isSuccessfull()) {
        delete pNew;
        return nullptr;
    }
    return pNew;
}

bool menuWindowTree::startOrDiscard(menuWindowTree* pNew) {
    if (pNew->init())
        return true;
    // Deleting the object unbinds its frame, which then goes as well.
    HWND hwndFrameNew = pNew->hwndFrame;
    delete pNew;
    if (hwndFrameNew != NULLHANDLE)
        WinDestroyWindow(hwndFrameNew);
    return false;
}
