// Saving a viewer window's picture as a Tessra picture file and opening one in a new window.
// The file dialogs are the platform's; failures are told in a message box and change nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/tessra.hpp"
#include "picture/picture.hpp"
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

} // namespace

void menuWindowTree::savePicture() {
    FILEDLG fild;
    if (!askFile(hwndClient, true, "Save Picture", &fild))
        return;
    pictureView view{};
    const pluginEntries* pPlugin = currentView().pPlugin;
    const char* pszPalette = builtinPaletteName(iPalette);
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
        builtinPaletteEntries(iPalette, aulEntries);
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
    if (readPicture(fild.szFullFile, &view, nullptr, nullptr, nullptr, nullptr, acError,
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
    LONG iPaletteFound = builtinPaletteByName(view.acPalette);
    pNew->iPalette = iPaletteFound >= 0 ? (unsigned int)iPaletteFound : 0;
    startOrDiscard(pNew);
}
