// Draws every built-in palette and its inversion through the layer itself on the headless
// display and writes the picture as a binary PPM file. Each palette gets a window of its own
// with the palette created, selected and realized there (GpiCreatePalette, GpiSelectPalette,
// WinRealizePalette); the window shows at the top the colour cycle of slots 1 to 255 (twice, to
// show that it wraps without a seam), below it the partner of each slot, and a grid of every
// slot with an inverting outline drawn over it, as the zoom rectangle is drawn. The windows'
// pictures are put side by side, three to a row, in the colours the display shows them in.
#include "gpiTestSupport.hpp"
#include "platform/gpi.hpp"
#include "platform/headless.hpp"
#include "platform/palettes.hpp"
#include "platform/win.hpp"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

MRESULT pictureProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

const LONG cxCell = 16, cyBand = 16, cx = 16 * cxCell, cy = 16 * cxCell + 2 * cyBand;
const LONG cGap = 8, cPerRow = 3;

// One palette's window: its pixels and the colours the display shows them in.
bool drawPalette(HAB hab, headlessDisplay& display, ULONG iPalette, std::vector<BYTE>* pPixels,
                 std::vector<ULONG>* pColours) {
    ULONG fl = FCF_TITLEBAR;
    HWND hwndClient = NULLHANDLE;
    HWND hwndFrame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fl, "palettePicture",
                           builtinPaletteName(iPalette), 0, NULLHANDLE, 0, &hwndClient);
    WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, cx, cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);

    auto pBitmap = std::make_unique<gpitest::memoryBitmap>(hab, cx, cy);
    HPS hpsMem = pBitmap->hps;
    gpitest::lineDescription desc((ULONG)cx);
    std::vector<BYTE> line(cx);
    for (LONG y = 0; y < cy; ++y) {
        for (LONG x = 0; x < cx; ++x) {
            BYTE bCycle = (BYTE)(1 + (x * 2 * 255 / cx) % 255); // two turns of the cycle
            if (y >= cy - cyBand)
                line[x] = bCycle;
            else if (y >= cy - 2 * cyBand)
                line[x] = GpiInvertSlot(bCycle);
            else
                line[x] = (BYTE)((15 - y / cxCell) * 16 + x / cxCell);
        }
        GpiSetBitmapBits(hpsMem, y, 1, line.data(), desc.get());
    }
    SIZEL sizl{0, 0};
    HPS hps = GpiCreatePS(hab, WinOpenWindowDC(hwndClient), &sizl, PU_PELS | GPIA_ASSOC);
    ULONG aulEntries[256];
    builtinPaletteEntries(iPalette, aulEntries);
    HPAL hpal = GpiCreatePalette(hab, LCOL_PURECOLOR, LCOLF_CONSRGB, 256, aulEntries);
    GpiSelectPalette(hps, hpal);
    WinRealizePalette(hwndClient, hps, nullptr);
    POINTL aptl[3] = {{0, 0}, {cx, cy}, {0, 0}};
    GpiBitBlt(hps, hpsMem, 3, aptl, ROP_SRCCOPY, BBO_OR);
    GpiSetMix(hps, FM_INVERT);
    for (LONG row = 0; row < 16; ++row)
        for (LONG col = 0; col < 16; ++col) {
            LONG x0 = col * cxCell + 3, y0 = row * cxCell + 3, x1 = x0 + cxCell - 7,
                 y1 = y0 + cxCell - 7;
            POINTL ptlStart{x0, y0};
            POINTL apt[4] = {{x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
            GpiMove(hps, &ptlStart);
            GpiPolyLine(hps, 4, apt);
        }
    *pPixels = display.windowPixels(hwndFrame);
    *pColours = display.windowPalette(hwndFrame);
    bool bOk = hpal != NULLHANDLE && pPixels->size() == (std::size_t)(cx * cy);
    GpiSelectPalette(hps, NULLHANDLE);
    GpiDestroyPS(hps);
    WinDestroyWindow(hwndFrame);
    GpiDeletePalette(hpal);
    return bOk;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pm_palette_picture OUT.ppm\n");
        return 2;
    }
    headlessDisplay display(1024, 768);
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "palettePicture", pictureProc, 0, 4);

    const LONG cPalettes = (LONG)builtinPaletteCount();
    const LONG cRows = (cPalettes + cPerRow - 1) / cPerRow;
    const LONG cxAll = cPerRow * cx + (cPerRow + 1) * cGap, cyAll = cRows * cy + (cRows + 1) * cGap;
    std::vector<BYTE> rgb((std::size_t)cxAll * cyAll * 3, 255); // white between the pictures
    bool bOk = true;
    for (LONG p = 0; p < cPalettes; ++p) {
        std::vector<BYTE> pixels;
        std::vector<ULONG> colours;
        if (!drawPalette(hab, display, (ULONG)p, &pixels, &colours)) {
            bOk = false;
            continue;
        }
        LONG x0 = cGap + (p % cPerRow) * (cx + cGap), y0 = cGap + (p / cPerRow) * (cy + cGap);
        for (LONG y = 0; y < cy; ++y) // the window's top row at y0
            for (LONG x = 0; x < cx; ++x) {
                ULONG ul = colours[pixels[(std::size_t)(cy - 1 - y) * cx + x]];
                BYTE* pb = &rgb[((std::size_t)(y0 + y) * cxAll + x0 + x) * 3];
                pb[0] = (BYTE)(ul >> 16);
                pb[1] = (BYTE)(ul >> 8);
                pb[2] = (BYTE)ul;
            }
    }
    std::FILE* pFile = std::fopen(argv[1], "wb");
    if (!pFile) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(pFile, "P6\n%ld %ld\n255\n", (long)cxAll, (long)cyAll);
    std::fwrite(rgb.data(), 1, rgb.size(), pFile);
    bOk = std::fclose(pFile) == 0 && bOk;

    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return bOk ? 0 : 1;
}
