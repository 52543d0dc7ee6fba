// A viewer window's colouring: Bands, Smooth or Distance, the density and offset, the values a
// raw run keeps of every pixel, the recolouring from them, the keys and the Colouring dialog.
#include <algorithm>
#include <cmath>
#include <new>

#include "client/tessra.hpp"

void menuWindowTree::deliverRaw(unsigned int iLineNo, const rawValue* paValues) {
    // Every line has a place of its own: the threads of a run need no lock here.
    if (vRaw.size() == (std::size_t)oEngine.iSizeX * (std::size_t)oEngine.iSizeY)
        std::copy(paValues, paValues + oEngine.iSizeX,
                  vRaw.begin() + (std::ptrdiff_t)iLineNo * oEngine.iSizeX);
}

bool menuWindowTree::rawComplete() const {
    return bRawRun && iRawLines.load(std::memory_order_acquire) == (unsigned int)oEngine.iSizeY &&
           vRaw.size() == (std::size_t)oEngine.iSizeX * (std::size_t)oEngine.iSizeY;
}

void menuWindowTree::recolour() {
    const std::size_t cx = (std::size_t)oEngine.iSizeX, cy = (std::size_t)oEngine.iSizeY;
    const std::size_t cbRow = (cx + 3) & ~(std::size_t)3;
    try {
        vRecolour.resize(cbRow * cy);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (std::size_t y = 0; y < cy; y++)
        colourValues(vRaw.data() + y * cx, cx, oEngine.oColouring, oEngine.iMaxColors,
                     vRecolour.data() + y * cbRow);
    GpiSetBitmapBits(hpsBitmap, 0, (LONG)cy, (PBYTE)vRecolour.data(), (PBITMAPINFO2)&oLineInfo);
    WinInvalidateRect(hwndClient, nullptr, FALSE);
}

void menuWindowTree::setColouring(const colouringChoice& c) {
    if (c == oEngine.oColouring)
        return;
    // The choice is remembered for the next start.
    if (pProcess != nullptr && (!pProcess->oPrefs.bColouring || pProcess->oPrefs.oColouring != c)) {
        pProcess->oPrefs.bColouring = true;
        pProcess->oPrefs.oColouring = c;
        pProcess->keepPreferences();
    }
    if (rawComplete()) {
        oEngine.oColouring = c;
        recolour();
        updateMenu();
        return;
    }
    // The picture on the screen was computed without kept values (Bands by the line entry, or
    // a raw run still under way): computed again, unless it is Bands and the new colouring
    // computes as Bands too (Bands, a deep view, a plug-in without the raw entry). A run under
    // way took its colouring when it began.
    oEngine.oColouring = c;
    if (bRawRun || oEngine.rawRun()) {
        stopCalculation();
        startCalculation();
    }
    updateMenu();
}

bool menuWindowTree::colouringKey(USHORT fs, USHORT usChar) {
    if (fs & (KC_CTRL | KC_ALT))
        return false;
    colouringChoice c = oEngine.oColouring;
    switch (usChar) {
    case 'm':
    case 'M':
        c.eMode = (colouringMode)(((unsigned int)c.eMode + 1) % 3);
        break;
    case '*':
        c.dDensity = std::min(c.dDensity * 2.0, dColouringDensityMax);
        break;
    case '/':
        c.dDensity = std::max(c.dDensity / 2.0, dColouringDensityMin);
        break;
    case ',':
    case '.':
    case '<':
    case '>': {
        double dStep = (usChar == ',' || usChar == '.') ? 1.0 : 16.0;
        double d = c.dOffset + ((usChar == ',' || usChar == '<') ? -dStep : dStep);
        // The offset turns the colours by whole turns of the palette: kept within one turn.
        d = std::fmod(d, 255.0);
        c.dOffset = d;
        break;
    }
    default:
        return false;
    }
    setColouring(c);
    return true;
}

// ---- The Colouring dialog ----------------------------------------------------------------

colouringDlg::colouringDlg(menuWindowTree* pParentNew)
    : dlgWindow(pParentNew, 0, IDD_COLOURING, (char*)"Colouring") {
    pParent = pParentNew;
}

colouringDlg::~colouringDlg() {}

unsigned int colouringDlg::initPost() {
    if (!dlgWindow::initPost())
        return 0;
    WinSetDlgItemText(hwndClient, IDD_COL_DENSITY,
                      shortText(pParent->oEngine.oColouring.dDensity).c_str());
    WinSetDlgItemText(hwndClient, IDD_COL_OFFSET,
                      shortText(pParent->oEngine.oColouring.dOffset).c_str());
    return 1;
}

MRESULT colouringDlg::DIDOK(MPARAM mp2) {
    char acBuffer[64];
    double dDensity = 0.0, dOffset = 0.0;
    if (!WinQueryDlgItemDouble(hwndClient, IDD_COL_DENSITY, &dDensity, acBuffer) ||
        !colouringDensityValid(dDensity)) {
        refuseDlgField(hwndClient, IDD_COL_MESSAGE, IDD_COL_DENSITY,
                       "The density must be a number from 0.0009765625 to 4096.");
        return (MRESULT)1;
    }
    if (!WinQueryDlgItemDouble(hwndClient, IDD_COL_OFFSET, &dOffset, acBuffer) ||
        !colouringOffsetValid(dOffset)) {
        refuseDlgField(hwndClient, IDD_COL_MESSAGE, IDD_COL_OFFSET,
                       "The offset must be a number from -1000000 to 1000000.");
        return (MRESULT)1;
    }
    colouringChoice c = pParent->oEngine.oColouring;
    c.dDensity = dDensity;
    c.dOffset = dOffset;
    pParent->setColouring(c);
    return dlgWindow::DIDOK(mp2);
}
