// A viewer window's views and colours: the history that Back goes through, the window's own
// palette chosen from the built-in ones or read from a file, and the colour cycling, which
// moves the palette's colours by one slot per step and never touches the picture.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "client/tessra.hpp"
#include "platform/paletteFile.hpp"
#include "platform/palettes.hpp"

namespace {

// Back goes this far at most; older views are dropped.
constexpr unsigned int cHistoryLimit = 1000;

} // namespace

unsigned int menuWindowTree::pushView() {
    // Any other change of the view ends a burst of zoom notches.
    bZoomBurst = false;
    try {
        if (vHistory.size() == cHistoryLimit)
            vHistory.erase(vHistory.begin());
        vHistory.push_back(currentView());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    updateMenu();
    return 1;
}

unsigned int menuWindowTree::inheritHistory(const menuWindowTree* pFrom) {
    try {
        vHistory = pFrom->vHistory;
    } catch (const std::bad_alloc&) {
        vHistory.clear();
        return 0;
    }
    // The parent's view on top: Back in the new window shows where it came from.
    planeView mine = currentView();
    setView(pFrom->currentView());
    unsigned int bOk = pushView();
    setView(mine);
    return bOk;
}

void menuWindowTree::updateTitle() {
    std::string sTitle = "Tessra";
    if (currentView().isDeep())
        sTitle += " - " + viewWidthText(currentView(), (unsigned int)oEngine.iSizeX);
    // Every run asks; the display is told only of a change.
    char acShown[64] = "";
    WinQueryWindowText(hwndFrame, sizeof acShown, acShown);
    if (sTitle != acShown)
        WinSetWindowText(hwndFrame, sTitle.c_str());
}

void menuWindowTree::goBack() {
    if (vHistory.empty())
        return;
    stopCalculation();
    // A shown zoom rectangle belongs to the picture that goes: as after a zoom in place, the
    // new lines paint over it.
    if (eZoomState != 0) {
        eZoomState = 0;
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        setZoomItems(0);
    }
    setView(vHistory.back());
    vHistory.pop_back();
    updateMenu();
    startCalculation();
}

namespace {

// The palette's entries with the cycle at iOffset: slot 0 stays black.
void cycledEntries(const ULONG aulBase[256], unsigned int iOffset, ULONG aul[256]) {
    aul[0] = aulBase[0];
    for (unsigned int v = 1; v < 256; ++v)
        aul[v] = aulBase[1 + (v - 1 + iOffset) % 255];
}

} // namespace

// The ticker's thread: asks the window for a step at its pace, one at a time, so a busy message
// thread never gets a queue of steps. With bRestAfterLate a step that was still pending at a
// tick (its present took longer than a tick, as on a slow display) is followed by one whole
// tick without a step: posted messages come before input, so a step always pending would keep
// the pointer's clicks and keys from ever being read. Without it the message thread reads the
// input between steps, as long as a step takes less than a tick.
void windowTicker::tickLoop() {
    bool bLate = false;
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
        if (cv.wait_for(lock, std::chrono::milliseconds(ulMs), [this] { return bQuit; }))
            return;
        if (bPending.load()) {
            bLate = bRestAfterLate;
            continue;
        }
        if (bLate) {
            bLate = false;
            continue;
        }
        bPending = 1;
        if (!WinPostMsg(hwnd, msg, MPVOID, MPVOID))
            bPending = 0;
    }
}

bool windowTicker::start(HWND hwndNew, ULONG msgNew, ULONG ulMsNew, bool bRest) {
    if (oThread.joinable())
        return true;
    hwnd = hwndNew;
    msg = msgNew;
    ulMs = ulMsNew;
    bRestAfterLate = bRest;
    bPending = 0;
    bQuit = false;
    try {
        oThread = std::thread([this] { tickLoop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void windowTicker::stop() {
    if (!oThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mtx);
        bQuit = true;
    }
    cv.notify_one();
    oThread.join();
}

void menuWindowTree::choosePalette(unsigned int iPaletteNew) {
    if (iPaletteNew >= builtinPaletteCount())
        return;
    iPalette = iPaletteNew;
    sPaletteFile.clear();
    builtinPaletteEntries(iPalette, aulPaletteBase);
    showPalette();
}

bool menuWindowTree::choosePaletteFile(const char* pszFile, char* pszError, std::size_t cbError) {
    BYTE abRGB[256][3];
    if (!readPaletteFile(pszFile, abRGB, pszError, cbError))
        return false;
    char* pszReal = realpath(pszFile, nullptr);
    sPaletteFile = pszReal != nullptr ? pszReal : pszFile;
    std::free(pszReal);
    paletteEntriesOf(abRGB, aulPaletteBase);
    showPalette();
    return true;
}

void menuWindowTree::takePaletteOf(const menuWindowTree* pFrom) {
    iPalette = pFrom->iPalette;
    sPaletteFile = pFrom->sPaletteFile;
    std::memcpy(aulPaletteBase, pFrom->aulPaletteBase, sizeof aulPaletteBase);
}

void menuWindowTree::showPalette() {
    ULONG aul[256];
    cycledEntries(aulPaletteBase, iCycleOffset, aul);
    if (hpal != NULLHANDLE) {
        GpiSetPaletteEntries(hpal, LCOLF_CONSRGB, 0, 256, aul);
        WinRealizePalette(hwndClient, hZoomRectanglePS, nullptr);
    }
    updateMenu();
}

void menuWindowTree::rememberPalette() {
    std::string sName = sPaletteFile.empty() ? builtinPaletteName(iPalette) : sPaletteFile;
    if (pProcess != nullptr && pProcess->oPrefs.sPalette != sName) {
        pProcess->oPrefs.sPalette = sName;
        pProcess->keepPreferences();
    }
}

void menuWindowTree::setCycling(unsigned int bOn) {
    if (bOn && !bCycling) {
        if (!oCycleTicker.start(hwndClient, WM_CYCLESTEP, CYCLE_STEP_MS, true))
            return;
        bCycling = 1;
    } else if (!bOn && bCycling) {
        oCycleTicker.stop();
        bCycling = 0;
    }
    updateMenu();
}

void menuWindowTree::cycleStep() {
    if (bCycling && hpal != NULLHANDLE) {
        iCycleOffset = (iCycleOffset + 1) % 255;
        ULONG aul[256];
        cycledEntries(aulPaletteBase, iCycleOffset, aul);
        GpiAnimatePalette(hpal, LCOLF_CONSRGB, 1, 255, aul + 1);
    }
    // Only now, with the new colours presented, may the next step be asked for.
    oCycleTicker.bPending = 0;
}

void menuWindowTree::updateMenu() {
    if (hwndMenu == NULLHANDLE)
        return;
    WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_BACK, TRUE),
               MPFROM2SHORT(MIA_DISABLED, !vHistory.empty() ? 0 : MIA_DISABLED));
    WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_CYCLE, TRUE),
               MPFROM2SHORT(MIA_CHECKED, bCycling ? MIA_CHECKED : 0));
    for (unsigned int i = 0; i < builtinPaletteCount(); ++i)
        WinSendMsg(
            hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_PALETTE_FIRST + i, TRUE),
            MPFROM2SHORT(MIA_CHECKED, i == iPalette && sPaletteFile.empty() ? MIA_CHECKED : 0));
    WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_PALETTE_LOAD, TRUE),
               MPFROM2SHORT(MIA_CHECKED, sPaletteFile.empty() ? 0 : MIA_CHECKED));
    for (unsigned int i = 0; i < 3; ++i)
        WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(IDM_COLOUR_BANDS + i, TRUE),
                   MPFROM2SHORT(MIA_CHECKED,
                                i == (unsigned int)oEngine.oColouring.eMode ? MIA_CHECKED : 0));
}
