// The settings dialog of a viewer window: shows the plug-in, the end points of the bottom
// line, the escape limit and the iteration limit, and applies what was changed.
#include <algorithm>
#include <cmath>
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

void refuseDlgField(HWND hwndDlg, ULONG idMessage, ULONG idField, const char* pszWhy) {
    WinSetDlgItemText(hwndDlg, idMessage, pszWhy);
    HWND hwndField = WinWindowFromID(hwndDlg, idField);
    if (hwndField != NULLHANDLE) {
        LONG cch = WinQueryWindowTextLength(hwndField);
        WinSendMsg(hwndField, EM_SETSEL, MPFROM2SHORT(0, (USHORT)std::min<LONG>(cch, 0xFFFF)),
                   MPVOID);
        WinSetFocus(HWND_DESKTOP, hwndField);
    }
    WinAlarm(HWND_DESKTOP, WA_ERROR);
}

ULONG WinQueryDlgItemDouble(HWND hwndDlg, ULONG iItemID, double* pd, char* pBuffer) {
    if (WinQueryDlgItemText(hwndDlg, iItemID, 63, pBuffer) == 0)
        return 0;
    char* pEnd = pBuffer;
    *pd = std::strtod(pBuffer, &pEnd);
    // "nan", "inf" and values beyond the doubles (1e999) are no plane coordinates or limits.
    return (pEnd != pBuffer && *pEnd == '\0' && std::isfinite(*pd)) ? 1 : 0;
}

namespace {

// The iteration limit is a 32-bit count: the field shows and takes every value up to
// 4294967295 (the views of the renderer and of opened pictures go that far).
void setIterations(HWND hwndDlg, unsigned int iIterations) {
    char acText[16];
    std::snprintf(acText, sizeof acText, "%u", iIterations);
    WinSetDlgItemText(hwndDlg, IDD_ITERATIONS, acText);
}

// Blanks before the digits are taken, as the short fields take them; nothing else.
unsigned int queryIterations(HWND hwndDlg, unsigned int* piIterations) {
    char acText[64];
    LONG cch = (LONG)WinQueryDlgItemText(hwndDlg, IDD_ITERATIONS, sizeof acText, acText);
    if (cch >= (LONG)sizeof acText - 1)
        return 0;
    const char* p = acText;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return 0;
    unsigned long long u = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        u = u * 10 + (unsigned)(*p - '0');
        if (u > 0xFFFFFFFFull)
            return 0;
    }
    if (*p != '\0')
        return 0;
    *piIterations = (unsigned int)u;
    return 1;
}

const char szHelp[] =
    "IterationMethod: the plug-in that computes the picture.\n\n"
    "Coordinates: the plane points of the begin (left) and end (right) of the picture's "
    "bottom line, horizontal (real part) and vertical (imaginary part); a line that is not "
    "horizontal turns the picture.\n\n"
    "Border: the escape limit; a point escapes when the square of its distance from the "
    "origin exceeds it.\n\n"
    "maximal Number Of Iterations: how many steps a point is followed before it counts as "
    "inside the set, a whole number from 0 to 4294967295.\n\n"
    "Coordinates and Border are finite numbers, for example -2, 0.5 or 1.5e-3. "
    "OK computes the picture again when something changed; Cancel changes nothing.";

} // namespace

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

namespace {
void shownLineEnd(const menuWindowTree* pW, double* pXe, double* pYe);
} // namespace

unsigned int settingsDlg::initPost() {
    if (!dlgWindow::initPost())
        return 0;
    HWND hwndList = WinWindowFromID(hwndClient, IDD_METHOD);
    if (hwndList == NULLHANDLE)
        return 0;
    if (pParent->pProcess->chainDLLNames.foreach (MSG_DLL_INSERT,
                                                  (void*)(std::uintptr_t)hwndList) != 0)
        return 0;
    const planeView& v = pParent->currentView();
    WinSendMsg(hwndList, LM_SELECTITEM, MPFROMSHORT((SHORT)v.iIdSelected), MPFROMSHORT(TRUE));
    WinSetDlgItemDouble(hwndClient, IDD_LIMIT, v.dLimit, &pStrLimit);
    setIterations(hwndClient, v.iMaxIterations);
    double dXe, dYe;
    shownLineEnd(pParent, &dXe, &dYe);
    WinSetDlgItemDouble(hwndClient, IDD_XA, v.xa, &pStrXa);
    WinSetDlgItemDouble(hwndClient, IDD_YA, v.ya, &pStrYa);
    WinSetDlgItemDouble(hwndClient, IDD_XE, dXe, &pStrXe);
    WinSetDlgItemDouble(hwndClient, IDD_YE, dYe, &pStrYe);
    return 1;
}

namespace {

// The bottom line's last pixel as the dialog shows it: the running rule of a shallow view, the
// exact end rounded for a deep one.
void shownLineEnd(const menuWindowTree* pW, double* pXe, double* pYe) {
    const planeView& v = pW->currentView();
    if (!v.isDeep()) {
        lineEnd(v, (unsigned int)pW->oEngine.iSizeX, pXe, pYe);
        return;
    }
    long iBits = v.pDeep->bits();
    mpfrValue x(iBits), y(iBits);
    deepLineEnd(v, (unsigned int)pW->oEngine.iSizeX, x.v, y.v);
    *pXe = mpfr_get_d(x.v, MPFR_RNDN);
    *pYe = mpfr_get_d(y.v, MPFR_RNDN);
}

// The new coordinates of a deep view from the dialog's fields: a field the user did not edit
// keeps the view's exact value (its text shows only seven digits), an edited one the value typed.
// The result is deep or shallow as its step says. False when memory is lacking.
bool deepFromFields(menuWindowTree* pW, const double adRead[4], const bool abEdited[4],
                    planeView* pNew) {
    const planeView& v = pW->currentView();
    long iBits = v.pDeep->bits() + 32;
    mpfrValue xa(iBits), ya(iBits), xe(iBits), ye(iBits);
    viewStart(v, iBits, xa.v, ya.v);
    deepLineEnd(v, (unsigned int)pW->oEngine.iSizeX, xe.v, ye.v);
    mpfr_ptr ap[4] = {xa.v, ya.v, xe.v, ye.v};
    for (int i = 0; i < 4; i++)
        if (abEdited[i])
            mpfr_set_d(ap[i], adRead[i], MPFR_RNDN);
    *pNew = v;
    return setViewFromEnds(pNew, xa.v, ya.v, xe.v, ye.v, (unsigned int)pW->oEngine.iSizeX,
                           (unsigned int)pW->oEngine.iSizeY);
}

// A field is unchanged when its value equals the window's, or when its text is still the one
// the dialog wrote (re-reading a "%e" text need not give the exact value back).
unsigned int fieldUnchanged(double dRead, double dCurrent, const char* pText,
                            const char* pRemembered) {
    if (dRead == dCurrent)
        return 1;
    return (pRemembered != nullptr && std::strcmp(pText, pRemembered) == 0) ? 1 : 0;
}

// What is wrong with a field that cannot be read, in the dialog's message line.
const char* badFieldText(ULONG idField) {
    switch (idField) {
    case IDD_XA:
        return "The horizontal Begin must be a finite number.";
    case IDD_XE:
        return "The horizontal End must be a finite number.";
    case IDD_YA:
        return "The vertical Begin must be a finite number.";
    case IDD_YE:
        return "The vertical End must be a finite number.";
    case IDD_LIMIT:
        return "The Border must be a finite number.";
    case IDD_ITERATIONS:
        return "The number of iterations must be a whole number from 0 to 4294967295.";
    default:
        return "";
    }
}

// The dialog stays open on a field that cannot be read: the field gets the focus with its
// whole text selected, the message line says what is wrong and the display beeps, so the user
// sees why OK did nothing.
void showBadField(HWND hwndDlg, ULONG idField, const char* pszWhy) {
    refuseDlgField(hwndDlg, IDD_MESSAGE, idField, pszWhy);
}

} // namespace

MRESULT settingsDlg::windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_HELP) {
        WinMessageBox(HWND_DESKTOP, hwndClient, szHelp, "Settings Help", 0,
                      MB_OK | MB_INFORMATION | MB_MOVEABLE);
        return MRVOID;
    }
    return dlgWindow::windowProc(msg, mp1, mp2);
}

MRESULT settingsDlg::DIDOK(MPARAM mp2) {
    menuWindowTree* pW = pParent;
    HWND hwndList = WinWindowFromID(hwndClient, IDD_METHOD);
    LONG lChosen = (LONG)(std::intptr_t)WinSendMsg(hwndList, LM_QUERYSELECTION,
                                                   MPFROMSHORT(LIT_FIRST), nullptr);
    // Nothing selected: the window keeps its plug-in.
    const planeView& v = pW->currentView();
    unsigned int iChosen = lChosen < 0 ? v.iIdSelected : (unsigned int)lChosen;

    char acXa[64], acYa[64], acXe[64], acYe[64], acLimit[64];
    double dXa, dYa, dXe, dYe, dLimitRead;
    unsigned int iIterations = 0;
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
    else if (!queryIterations(hwndClient, &iIterations))
        idBad = IDD_ITERATIONS;
    if (idBad) {
        showBadField(hwndClient, idBad, badFieldText(idBad));
        return (MRESULT)1;
    }

    double dXeShown, dYeShown;
    shownLineEnd(pW, &dXeShown, &dYeShown);
    const double adRead[4] = {dXa, dYa, dXe, dYe};
    const bool abEdited[4] = {
        !fieldUnchanged(dXa, v.xa, acXa, pStrXa), !fieldUnchanged(dYa, v.ya, acYa, pStrYa),
        !fieldUnchanged(dXe, dXeShown, acXe, pStrXe), !fieldUnchanged(dYe, dYeShown, acYe, pStrYe)};
    bool bCoordinatesEdited = abEdited[0] || abEdited[1] || abEdited[2] || abEdited[3];
    if (iChosen == v.iIdSelected && !bCoordinatesEdited &&
        fieldUnchanged(dLimitRead, v.dLimit, acLimit, pStrLimit) && iIterations == v.iMaxIterations)
        return dlgWindow::DIDOK(mp2);

    // The chosen plug-in must be registered before anything is changed.
    void* pCell = (void*)(std::uintptr_t)iChosen;
    if (pW->pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0)
        return (MRESULT)1;
    dLLName* pDLL = (dLLName*)pCell;

    planeView oNew = v;
    if (v.isDeep()) {
        if (!deepFromFields(pW, adRead, abEdited, &oNew))
            return (MRESULT)1;
    } else {
        oNew.xa = dXa;
        oNew.ya = dYa;
        // A step that is not finite (end points near the largest doubles) shows nothing.
        if (!lineStep((unsigned int)pW->oEngine.iSizeX, dXa, dYa, dXe, dYe, &oNew.xdx, &oNew.ydx)) {
            showBadField(hwndClient, std::isfinite(dXe - dXa) ? IDD_YE : IDD_XE,
                         "Begin and End are too far apart.");
            return (MRESULT)1;
        }
    }
    oNew.iIdSelected = iChosen;
    oNew.pPlugin = &pDLL->oEntries;
    oNew.dLimit = dLimitRead;
    oNew.iMaxIterations = iIterations;
    pW->stopCalculation();
    pW->pushView();
    pW->setView(oNew);
    pW->startCalculation();
    return dlgWindow::DIDOK(mp2);
}
