// The settings dialog of a viewer window: shows the plug-in, the end points of the bottom
// line, the escape limit and the iteration limit, and applies what was changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/tessra.hpp"

ULONG WinSetDlgItemDouble(HWND hWndDlg, ULONG iItemID, double dValue, char** ppStr) {
    char acText[1024];
    std::snprintf(acText, sizeof(acText), "%e", dValue);
    std::size_t iLen = std::strlen(acText);
    char* pCopy = (char*)std::malloc(iLen + 1);
    *ppStr = pCopy;
    if (pCopy == nullptr)
        return 0;
    std::memcpy(pCopy, acText, iLen + 1);
    return (ULONG)WinSetDlgItemText(hWndDlg, iItemID, acText);
}

ULONG WinQueryDlgItemDouble(HWND hwndDlg, ULONG iItemID, double* pd, char* pBuffer) {
    if (WinQueryDlgItemText(hwndDlg, iItemID, 63, pBuffer) == 0)
        return 0;
    char* pEnd = pBuffer;
    *pd = std::strtod(pBuffer, &pEnd);
    return (pEnd != pBuffer && *pEnd == '\0') ? 1 : 0;
}

settingsDlg::settingsDlg(menuWindowTree* pParentNew)
    : dlgWindow(pParentNew, 0, IDD_SETTINGS, (char*)"Settings") {
    pParent = pParentNew;
}

settingsDlg::~settingsDlg() {
    std::free(pStrXa);
    std::free(pStrXe);
    std::free(pStrYa);
    std::free(pStrYe);
    std::free(pStrLimit);
    pStrXa = pStrXe = pStrYa = pStrYe = pStrLimit = nullptr;
}

unsigned int settingsDlg::initPost() {
    if (!dlgWindow::initPost())
        return 0;
    HWND hwndList = WinWindowFromID(hwndClient, IDD_METHOD);
    if (hwndList == NULLHANDLE)
        return 0;
    if (pParent->pProcess->chainDLLNames.foreach (MSG_DLL_INSERT,
                                                  (void*)(std::uintptr_t)hwndList) != 0)
        return 0;
    WinSendMsg(hwndList, LM_SELECTITEM, MPFROMSHORT((SHORT)pParent->iIdSelected),
               MPFROMSHORT(TRUE));
    WinSetDlgItemDouble(hwndClient, IDD_LIMIT, pParent->dLimit, &pStrLimit);
    WinSetDlgItemShort(hwndClient, IDD_ITERATIONS, (USHORT)pParent->iMaxIterations, FALSE);
    double dSteps = (double)(pParent->iSizeX - 1);
    WinSetDlgItemDouble(hwndClient, IDD_XA, pParent->xa, &pStrXa);
    WinSetDlgItemDouble(hwndClient, IDD_YA, pParent->ya, &pStrYa);
    WinSetDlgItemDouble(hwndClient, IDD_XE, pParent->xa + dSteps * pParent->xdx, &pStrXe);
    WinSetDlgItemDouble(hwndClient, IDD_YE, pParent->ya + dSteps * pParent->ydx, &pStrYe);
    return 1;
}

namespace {

// A field is unchanged when its value equals the window's, or when its text is still the one
// the dialog wrote (re-reading a "%e" text need not give the exact value back).
unsigned int fieldUnchanged(double dRead, double dCurrent, const char* pText,
                            const char* pRemembered) {
    if (dRead == dCurrent)
        return 1;
    return (pRemembered != nullptr && std::strcmp(pText, pRemembered) == 0) ? 1 : 0;
}

// The dialog stays open on a field that cannot be read: the field gets the focus with its
// whole text selected, and the display beeps, so the user sees why OK did nothing.
void showBadField(HWND hwndDlg, ULONG idField) {
    HWND hwndField = WinWindowFromID(hwndDlg, idField);
    if (hwndField != NULLHANDLE) {
        LONG cch = WinQueryWindowTextLength(hwndField);
        WinSendMsg(hwndField, EM_SETSEL, MPFROM2SHORT(0, (USHORT)cch), MPVOID);
        WinSetFocus(HWND_DESKTOP, hwndField);
    }
    WinAlarm(HWND_DESKTOP, WA_ERROR);
}

} // namespace

MRESULT settingsDlg::DIDOK(MPARAM mp2) {
    menuWindowTree* pW = pParent;
    HWND hwndList = WinWindowFromID(hwndClient, IDD_METHOD);
    LONG lChosen = (LONG)(std::intptr_t)WinSendMsg(hwndList, LM_QUERYSELECTION,
                                                   MPFROMSHORT(LIT_FIRST), nullptr);
    // Nothing selected: the window keeps its plug-in.
    unsigned int iChosen = lChosen < 0 ? pW->iIdSelected : (unsigned int)lChosen;

    char acXa[64], acYa[64], acXe[64], acYe[64], acLimit[64];
    double dXa, dYa, dXe, dYe, dLimitRead;
    SHORT sIterations = 0;
    ULONG idBad = 0;
    if (!WinQueryDlgItemDouble(hwndClient, IDD_XA, &dXa, acXa))
        idBad = IDD_XA;
    else if (!WinQueryDlgItemDouble(hwndClient, IDD_YA, &dYa, acYa))
        idBad = IDD_YA;
    else if (!WinQueryDlgItemDouble(hwndClient, IDD_XE, &dXe, acXe))
        idBad = IDD_XE;
    else if (!WinQueryDlgItemDouble(hwndClient, IDD_YE, &dYe, acYe))
        idBad = IDD_YE;
    else if (!WinQueryDlgItemDouble(hwndClient, IDD_LIMIT, &dLimitRead, acLimit))
        idBad = IDD_LIMIT;
    else if (!WinQueryDlgItemShort(hwndClient, IDD_ITERATIONS, &sIterations, FALSE))
        idBad = IDD_ITERATIONS;
    if (idBad) {
        showBadField(hwndClient, idBad);
        return (MRESULT)1;
    }
    unsigned int iIterations = (USHORT)sIterations;

    double dSteps = (double)(pW->iSizeX - 1);
    if (iChosen == pW->iIdSelected && fieldUnchanged(dXa, pW->xa, acXa, pStrXa) &&
        fieldUnchanged(dYa, pW->ya, acYa, pStrYa) &&
        fieldUnchanged(dXe, pW->xa + dSteps * pW->xdx, acXe, pStrXe) &&
        fieldUnchanged(dYe, pW->ya + dSteps * pW->ydx, acYe, pStrYe) &&
        fieldUnchanged(dLimitRead, pW->dLimit, acLimit, pStrLimit) &&
        iIterations == pW->iMaxIterations)
        return dlgWindow::DIDOK(mp2);

    // The chosen plug-in must be registered before anything is changed.
    void* pCell = (void*)(std::uintptr_t)iChosen;
    if (pW->pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0)
        return (MRESULT)1;
    dLLName* pDLL = (dLLName*)pCell;

    pW->stopCalculation();
    pW->pushView();
    pW->iIdSelected = iChosen;
    pW->xa = dXa;
    pW->ya = dYa;
    pW->xdx = (dXe - dXa) / dSteps;
    pW->ydx = (dYe - dYa) / dSteps;
    pW->dLimit = dLimitRead;
    pW->iMaxIterations = iIterations;
    pW->pFctCalculate = pDLL->pFctCalculate;
    pW->startCalculation();
    return dlgWindow::DIDOK(mp2);
}
