// Saving a viewer window's picture as a Tessra picture file and opening one in a new window.
// The file dialogs are the platform's; failures are told in a message box and change nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/tessra.hpp"
#include "picture/picture.hpp"
#include "platform/paletteFile.hpp"
#include "platform/palettes.hpp"

namespace {

// Asks for a file; true with the path in fild.szFullFile when the user chose one.
bool askFile(HWND hwndOwner, bool bSave, const char* pszTitle, FILEDLG* pFild) {
    std::memset(pFild, 0, sizeof *pFild);
    pFild->cbSize = sizeof *pFild;
    pFild->fl = (bSave ? FDS_SAVEAS_DIALOG : FDS_OPEN_DIALOG) | FDS_CENTER;
    pFild->pszTitle = (PSZ)pszTitle;
    std::snprintf(pFild->szFullFile, sizeof pFild->szFullFile, "%s", bSave ? "tessra.png" : "");
    return WinFileDlg(HWND_DESKTOP, hwndOwner, pFild) != NULLHANDLE && pFild->lReturn == DID_OK;
}

void tell(HWND hwndOwner, const char* pszTitle, const char* pszText) {
    WinMessageBox(HWND_DESKTOP, hwndOwner, pszText, pszTitle, 0, MB_OK | MB_ERROR | MB_MOVEABLE);
}

// The registered plug-in by its identifier, or null.
dLLName* pluginById(menuPmProcess* pProcess, unsigned int iId) {
    void* pCell = (void*)(std::uintptr_t)iId;
    if (pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0)
        return nullptr;
    return (dLLName*)pCell;
}

// How far the colours of a file are cycled from the palette aulBase: the offset at which
// every slot from 1 to 255 has the palette's colour (slot 0 is black in all), -1 when none.
LONG cycleOffsetOf(const ULONG aulBase[256], const unsigned char abRGB[256][3]) {
    for (unsigned int iOffset = 0; iOffset < 255; ++iOffset) {
        bool bSame = true;
        for (unsigned int v = 1; v < 256 && bSame; ++v) {
            ULONG ul = aulBase[1 + (v - 1 + iOffset) % 255];
            bSame = abRGB[v][0] == (unsigned char)(ul >> 16) &&
                    abRGB[v][1] == (unsigned char)(ul >> 8) && abRGB[v][2] == (unsigned char)ul;
        }
        if (bSame)
            return (LONG)iOffset;
    }
    return -1;
}

// Gives the window a view in which the region of a picture of cxFile by cyFile pixels (the
// window's current view) fills its visible cxShown by cyShown pixels as far as it can, centred
// there, with the same turn: the step grows or shrinks by one factor for both directions. In
// MPFR, so that a deep view keeps its precision. False when memory is lacking.
bool fitRegion(menuWindowTree* pW, int cxFile, int cyFile, LONG cxShown, LONG cyShown) {
    double dFactor =
        std::max((double)(std::max(cxFile, 2) - 1) / (double)(std::max<LONG>(cxShown, 2) - 1),
                 (double)(std::max(cyFile, 2) - 1) / (double)(std::max<LONG>(cyShown, 2) - 1));
    planeView v = pW->currentView();
    long iBits = v.isDeep() ? v.pDeep->bits() + 32 : 128;
    mpfrValue x(iBits), y(iBits), sx(iBits), sy(iBits), t(iBits);
    viewStart(v, iBits, x.v, y.v);
    viewStep(v, iBits, sx.v, sy.v);
    // Pixel (i, j) is start + i * step + j * (step turned by 90 degrees): from the start to
    // the region's centre (+), then from the centre to the new start (-).
    auto move = [&](double di, double dj, int iSign) {
        mpfr_mul_d(t.v, sx.v, iSign * di, MPFR_RNDN);
        mpfr_add(x.v, x.v, t.v, MPFR_RNDN);
        mpfr_mul_d(t.v, sy.v, iSign * dj, MPFR_RNDN);
        mpfr_sub(x.v, x.v, t.v, MPFR_RNDN);
        mpfr_mul_d(t.v, sy.v, iSign * di, MPFR_RNDN);
        mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
        mpfr_mul_d(t.v, sx.v, iSign * dj, MPFR_RNDN);
        mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
    };
    move((cxFile - 1) / 2.0, (cyFile - 1) / 2.0, 1);
    mpfr_mul_d(sx.v, sx.v, dFactor, MPFR_RNDN);
    mpfr_mul_d(sy.v, sy.v, dFactor, MPFR_RNDN);
    move((double)(cxShown - 1) / 2.0, (double)(cyShown - 1) / 2.0, -1);
    if (!setViewCoordinates(&v, x.v, y.v, sx.v, sy.v, (unsigned int)pW->oEngine.iSizeX,
                            (unsigned int)pW->oEngine.iSizeY))
        return false;
    pW->setView(v);
    return true;
}

} // namespace

void menuWindowTree::savePicture() {
    FILEDLG fild;
    if (!askFile(hwndClient, true, "Save Picture", &fild))
        return;
    pictureView view{};
    const pluginEntries* pPlugin = currentView().pPlugin;
    // A palette file is named by its path where a picture's text can hold it.
    char acFileName[sizeof view.acPalette];
    if (!sPaletteFile.empty())
        paletteFileName(sPaletteFile.c_str(), acFileName, sizeof acFileName);
    const char* pszPalette = sPaletteFile.empty() ? builtinPaletteName(iPalette) : acFileName;
    if (pPlugin == nullptr || pPlugin->pDescription == nullptr || pszPalette == nullptr ||
        std::strlen(pPlugin->pDescription) >= sizeof view.acPlugin) {
        tell(hwndClient, "Save Picture",
             "The picture cannot be saved: its plug-in has no usable "
             "description.");
        return;
    }
    std::snprintf(view.acPlugin, sizeof view.acPlugin, "%s", pPlugin->pDescription);
    std::snprintf(view.acPalette, sizeof view.acPalette, "%s", pszPalette);
    view.oView = currentView();
    // The colouring the bytes have: a picture that could not be computed raw (a deep view)
    // is Bands whatever was chosen.
    if (bRawRun)
        view.oColouring = oEngine.oColouring;
    // A remote run starts its lines by multiplication, a local one by the running sum.
    view.bLinesMultiplied = pProcess->chainPipes.iNumberOfElements > 0 ? 1 : 0;

    // The bitmap's lines as they are now (lines still being computed show slot 0), read through
    // the identity description, each padded to 4 bytes.
    int iSizeX = oEngine.iSizeX, iSizeY = oEngine.iSizeY;
    std::ptrdiff_t cbStride = ((std::ptrdiff_t)iSizeX + 3) & ~(std::ptrdiff_t)3;
    std::vector<unsigned char> pixels;
    auto pInfo = std::make_unique<lineBitmapInfo>();
    pixels.resize((std::size_t)cbStride * (std::size_t)iSizeY);
    fillLineBitmapInfo(pInfo.get(), iSizeX);
    if (GpiQueryBitmapBits(hpsBitmap, 0, iSizeY, pixels.data(), (PBITMAPINFO2)pInfo.get()) !=
        iSizeY) {
        tell(hwndClient, "Save Picture", "The picture cannot be read from the window.");
        return;
    }
    // The colours as the window shows them now, the cycle included.
    ULONG aulEntries[256];
    unsigned char abRGB[256][3];
    if (hpal == NULLHANDLE ||
        GpiQueryPaletteInfo(hpal, hZoomRectanglePS, 0, 0, 256, aulEntries) != 256)
        std::memcpy(aulEntries, aulPaletteBase, sizeof aulEntries);
    for (int i = 0; i < 256; ++i) {
        abRGB[i][0] = (unsigned char)(aulEntries[i] >> 16);
        abRGB[i][1] = (unsigned char)(aulEntries[i] >> 8);
        abRGB[i][2] = (unsigned char)aulEntries[i];
    }
    char acError[512] = "";
    if (writePicture(fild.szFullFile, view, pixels.data(), iSizeX, iSizeY, cbStride, abRGB, acError,
                     sizeof acError) != pictureOk)
        tell(hwndClient, "Save Picture", acError);
}

void menuWindowTree::openPicture() {
    FILEDLG fild;
    if (!askFile(hwndClient, false, "Open Picture", &fild))
        return;
    pictureView view{};
    char acError[CCHMAXPATH + sizeof view.acPlugin + 100] = "";
    int cxFile = 0, cyFile = 0;
    unsigned char abRGB[256][3];
    if (readPicture(fild.szFullFile, &view, nullptr, &cxFile, &cyFile, abRGB, acError,
                    sizeof acError) != pictureOk) {
        tell(hwndClient, "Open Picture", acError);
        return;
    }
    // The plug-in by its description, among those of the plug-in list.
    dLLName* pFound = nullptr;
    for (unsigned int iId = 0; iId < pProcess->chainDLLNames.iNumberOfElements; ++iId) {
        dLLName* pDLL = pluginById(pProcess, iId);
        if (pDLL && pDLL->oEntries.pDescription &&
            std::strcmp(pDLL->oEntries.pDescription, view.acPlugin) == 0) {
            pFound = pDLL;
            break;
        }
    }
    if (pFound == nullptr) {
        std::snprintf(acError, sizeof acError,
                      "\"%s\" was computed with the plug-in \"%s\", which is not in the "
                      "plug-in list.",
                      fild.szFullFile, view.acPlugin);
        tell(hwndClient, "Open Picture", acError);
        return;
    }
    menuWindowTree* pNew = newViewerWindow();
    if (pNew == nullptr)
        return;
    // The view as the file gives it; the picture is computed anew.
    pNew->bCoordiantesValid = 1;
    pNew->bViewGiven = 1;
    view.oView.iIdSelected = pFound->iId;
    view.oView.pPlugin = &pFound->oEntries;
    pNew->setView(view.oView);
    pNew->oEngine.oColouring = view.oColouring;
    // The palette the picture names: a built-in one, or a palette file where it still is (else
    // the default, said on stderr).
    LONG iPaletteFound = builtinPaletteByName(view.acPalette);
    pNew->iPalette = iPaletteFound >= 0 ? (unsigned int)iPaletteFound : 0;
    pNew->sPaletteFile.clear();
    if (paletteNameIsFile(view.acPalette)) {
        char acWhy[CCHMAXPATH + 200] = "";
        BYTE abFile[256][3];
        if (readPaletteFile(view.acPalette, abFile, acWhy, sizeof acWhy)) {
            pNew->sPaletteFile = view.acPalette;
            paletteEntriesOf(abFile, pNew->aulPaletteBase);
        } else {
            std::fprintf(stderr, "client: %s: the default palette is shown: %s\n", fild.szFullFile,
                         acWhy);
        }
    }
    if (!startOrDiscard(pNew))
        return;
    // The colours as they were shown when saved: the named palette, cycled as far as the file's
    // colours say.
    LONG iOffset = cycleOffsetOf(pNew->aulPaletteBase, abRGB);
    if (iOffset > 0) {
        pNew->iCycleOffset = (unsigned int)iOffset;
        pNew->showPalette();
    }
    // A picture of another size than the window's: its whole region in the window.
    RECTL rcl{};
    int cxPicture = pNew->oEngine.iSizeX, cyPicture = pNew->oEngine.iSizeY;
    if ((cxFile != cxPicture || cyFile != cyPicture) &&
        WinQueryWindowRect(pNew->hwndClient, &rcl) && rcl.xRight > 1 && rcl.yTop > 1) {
        pNew->stopCalculation();
        fitRegion(pNew, cxFile, cyFile, std::min<LONG>(rcl.xRight, cxPicture),
                  std::min<LONG>(rcl.yTop, cyPicture));
        pNew->startCalculation();
    }
}

void menuWindowTree::loadPalette() {
    FILEDLG fild;
    if (!askFile(hwndClient, false, "Load Palette", &fild))
        return;
    char acError[CCHMAXPATH + 300] = "";
    if (!choosePaletteFile(fild.szFullFile, acError, sizeof acError)) {
        tell(hwndClient, "Load Palette", acError);
        return;
    }
    rememberPalette();
}
