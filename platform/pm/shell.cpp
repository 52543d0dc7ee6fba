// The shell's services of the window-services core: message boxes, the alarm, the file
// dialog, and showing which dialog control holds the focus. The display does the showing; each
// dialog is modal in the display, so these calls return with the user's answer.
#include "pmCore.hpp"

#include <cstring>

namespace pm {

void showControlFocus(const std::shared_ptr<window>& w) {
    if (!w || (w->eKind != windowKind::entryField && w->eKind != windowKind::comboBox &&
               w->eKind != windowKind::pushButton))
        return;
    std::shared_ptr<window> top;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        top = topLevelOf(w);
    }
    displayDriver* pDriver = driverHere();
    if (pDriver && top && top->bNative && top->eKind == windowKind::dialog)
        pDriver->focusControl(top->hwnd, (USHORT)w->id, w->ctl.ichSelStart, w->ctl.ichSelEnd);
}

namespace {

// The native top-level window of hwndOwner, or NULLHANDLE.
HWND nativeOwner(HWND hwndOwner) {
    auto w = find(hwndOwner);
    if (!w)
        return NULLHANDLE;
    std::lock_guard<std::mutex> lock(theCore().mtx);
    auto top = topLevelOf(w);
    return top && top->bNative ? top->hwnd : NULLHANDLE;
}

} // namespace

} // namespace pm

using namespace pm;

ULONG WinMessageBox(HWND, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG, ULONG flStyle) {
    displayDriver* pDriver = driverHere();
    if (!pDriver)
        return MBID_ERROR;
    ULONG flIcon = flStyle & 0x00F0;
    pDriver->messageBox(nativeOwner(hwndOwner), pszCaption ? pszCaption : "Error",
                        pszText ? pszText : "", flIcon == MB_ERROR || flIcon == MB_WARNING);
    return MBID_OK;
}

BOOL WinAlarm(HWND, ULONG) {
    displayDriver* pDriver = driverHere();
    if (!pDriver)
        return FALSE;
    pDriver->alarm();
    return TRUE;
}

HWND WinFileDlg(HWND, HWND hwndOwner, PFILEDLG pfild) {
    displayDriver* pDriver = driverHere();
    if (!pDriver || !pfild || pfild->cbSize < sizeof(FILEDLG) ||
        strnlen(pfild->szFullFile, CCHMAXPATH) == CCHMAXPATH)
        return NULLHANDLE;
    bool bSave = (pfild->fl & FDS_SAVEAS_DIALOG) != 0;
    char acChosen[CCHMAXPATH];
    bool bOk = pDriver->fileDialog(nativeOwner(hwndOwner), bSave, pfild->pszTitle,
                                   pfild->szFullFile, acChosen, sizeof acChosen);
    pfild->lReturn = bOk ? DID_OK : DID_CANCEL;
    pfild->lSRC = 0;
    if (bOk)
        std::memcpy(pfild->szFullFile, acChosen, std::strlen(acChosen) + 1);
    return hwndOwner ? hwndOwner : HWND_DESKTOP;
}
