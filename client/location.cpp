// The Location dialog of a viewer window: the view by its centre (with all its digits), the
// width of the picture, its rotation and the iteration limit, as texts that can be copied and
// pasted; OK shows the view typed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/tessra.hpp"

namespace {

// The most characters a Location field takes: more than any accepted number, so that a pasted
// text that is too long is refused with a message rather than cut.
constexpr ULONG cchLocationField = 4 * cchDeepDigitsMax;

// The field's whole text.
std::string fieldText(HWND hwndDlg, ULONG id) {
    HWND hwndField = WinWindowFromID(hwndDlg, id);
    LONG cch = hwndField != NULLHANDLE ? WinQueryWindowTextLength(hwndField) : 0;
    std::string s((std::size_t)std::max<LONG>(cch, 0) + 1, '\0');
    ULONG n = WinQueryDlgItemText(hwndDlg, id, (LONG)s.size(), &s[0]);
    s.resize(n);
    // Spaces around a pasted number are not part of it.
    std::size_t i = s.find_first_not_of(" \t\r\n");
    std::size_t j = s.find_last_not_of(" \t\r\n");
    return i == std::string::npos ? std::string() : s.substr(i, j - i + 1);
}

// Why a centre or width text cannot be used, or null when it can.
const char* numberProblem(const std::string& s, bool bPositive) {
    if (s.empty())
        return "is empty";
    if (s.size() > cchDeepDigitsMax)
        return "has more than 100000 characters";
    mpfrValue v(64);
    if (!mpfrRead(s.c_str(), v.v))
        return "is not a finite number";
    if (bPositive && mpfr_sgn(v.v) <= 0)
        return "must be above 0";
    return nullptr;
}

// A number as the dialog shows it: the shortest text of its double where that holds it (a
// shallow view's coordinates), else all the digits its bits need.
std::string shownNumber(const mpfr_t v, bool bShallow) {
    double d = mpfr_get_d(v, MPFR_RNDN);
    if (bShallow || (std::fabs(d) > 1e-290 && mpfr_get_prec(v) <= 53))
        return shortText(d);
    return mpfrText(v, false);
}

} // namespace

std::string shortText(double d) {
    char ac[64];
    for (int iDigits = 1; iDigits <= 17; iDigits++) {
        std::snprintf(ac, sizeof ac, "%.*g", iDigits, d);
        if (std::strtod(ac, nullptr) == d)
            break;
    }
    return ac;
}

locationDlg::locationDlg(menuWindowTree* pParentNew)
    : dlgWindow(pParentNew, 0, IDD_LOCATION, (char*)"Location") {
    pParent = pParentNew;
}

locationDlg::~locationDlg() {}

unsigned int locationDlg::initPost() {
    if (!dlgWindow::initPost())
        return 0;
    const planeView& v = pParent->currentView();
    unsigned int iSizeX = (unsigned int)pParent->oEngine.iSizeX;
    unsigned int iSizeY = (unsigned int)pParent->oEngine.iSizeY;
    long iBits =
        v.isDeep() ? v.pDeep->bits() : std::max(64L, deepPrecision(v.xa, v.ya, v.xdx, v.ydx, 0));
    mpfrValue re(iBits), im(iBits), width(53);
    viewCentre(v, iSizeX, iSizeY, re.v, im.v);
    viewWidth(v, iSizeX, width.v);
    char acRotation[64], acIterations[32];
    double dRotation = viewRotation(v);
    std::snprintf(acRotation, sizeof acRotation, "%.15g", dRotation == 0.0 ? 0.0 : dRotation);
    std::snprintf(acIterations, sizeof acIterations, "%u", (unsigned int)v.iMaxIterations);
    asShown[0] = shownNumber(re.v, !v.isDeep());
    asShown[1] = shownNumber(im.v, !v.isDeep());
    asShown[2] = shownNumber(width.v, false);
    asShown[3] = acRotation;
    asShown[4] = acIterations;
    static const ULONG aid[5] = {IDD_LOC_RE, IDD_LOC_IM, IDD_LOC_WIDTH, IDD_LOC_ROTATION,
                                 IDD_LOC_ITERATIONS};
    for (int i = 0; i < 5; i++) {
        WinSendDlgItemMsg(hwndClient, aid[i], EM_SETTEXTLIMIT, MPFROMLONG(cchLocationField),
                          MPVOID);
        WinSetDlgItemText(hwndClient, aid[i], asShown[i].c_str());
    }
    return 1;
}

void locationDlg::refuse(ULONG idField, const char* pszWhat, const char* pszProblem) {
    std::string sText = std::string(pszWhat) + " " + pszProblem + ".";
    refuseDlgField(hwndClient, IDD_LOC_MESSAGE, idField, sText.c_str());
}

MRESULT locationDlg::DIDOK(MPARAM mp2) {
    std::string sRe = fieldText(hwndClient, IDD_LOC_RE);
    std::string sIm = fieldText(hwndClient, IDD_LOC_IM);
    std::string sWidth = fieldText(hwndClient, IDD_LOC_WIDTH);
    std::string sRotation = fieldText(hwndClient, IDD_LOC_ROTATION);
    std::string sIterations = fieldText(hwndClient, IDD_LOC_ITERATIONS);
    const char* pszProblem;
    if ((pszProblem = numberProblem(sRe, false)) != nullptr) {
        refuse(IDD_LOC_RE, "The real part of the centre", pszProblem);
        return (MRESULT)1;
    }
    if ((pszProblem = numberProblem(sIm, false)) != nullptr) {
        refuse(IDD_LOC_IM, "The imaginary part of the centre", pszProblem);
        return (MRESULT)1;
    }
    if ((pszProblem = numberProblem(sWidth, true)) != nullptr) {
        refuse(IDD_LOC_WIDTH, "The width", pszProblem);
        return (MRESULT)1;
    }
    char* pEnd = nullptr;
    double dRotation = std::strtod(sRotation.c_str(), &pEnd);
    if (sRotation.empty() || *pEnd != '\0' || !std::isfinite(dRotation)) {
        refuse(IDD_LOC_ROTATION, "The rotation", "is not a finite number of degrees");
        return (MRESULT)1;
    }
    unsigned long long iIterations = 0;
    bool bDigits = !sIterations.empty() && sIterations.size() <= 10 &&
                   sIterations.find_first_not_of("0123456789") == std::string::npos;
    if (bDigits)
        iIterations = std::strtoull(sIterations.c_str(), nullptr, 10);
    if (!bDigits || iIterations == 0 || iIterations > 0xFFFFFFFFull) {
        refuse(IDD_LOC_ITERATIONS, "The iteration limit",
               "must be a whole number from 1 to 4294967295");
        return (MRESULT)1;
    }

    menuWindowTree* pW = pParent;
    planeView oNew = pW->currentView();
    bool bPlaceKept =
        sRe == asShown[0] && sIm == asShown[1] && sWidth == asShown[2] && sRotation == asShown[3];
    // A place whose texts were not edited stays exactly as it is (the texts are rounded).
    if (!bPlaceKept && !viewFromCentre(sRe.c_str(), sIm.c_str(), sWidth.c_str(), dRotation,
                                       (unsigned int)pW->oEngine.iSizeX,
                                       (unsigned int)pW->oEngine.iSizeY, &oNew)) {
        refuse(IDD_LOC_RE, "The view", "cannot be made: out of memory");
        return (MRESULT)1;
    }
    oNew.iMaxIterations = (std::uint32_t)iIterations;
    if (bPlaceKept && oNew.iMaxIterations == pW->currentView().iMaxIterations)
        return dlgWindow::DIDOK(mp2);
    pW->stopCalculation();
    pW->pushView();
    pW->setView(oNew);
    pW->startCalculation();
    return dlgWindow::DIDOK(mp2);
}
