// Draws the display palette and its inversion through the layer itself on the headless display
// and writes the picture as a binary PPM file: at the top the colour cycle of slots 1 to 255
// (twice, to show that it wraps without a seam), below it the partner of each slot, and a grid
// of every slot with an inverting outline drawn over it, as the zoom rectangle is drawn.
#include "gpiTestSupport.hpp"
#include "platform/gpi.hpp"
#include "platform/headless.hpp"
#include "platform/win.hpp"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

MRESULT pictureProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pm_palette_picture OUT.ppm\n");
        return 2;
    }
    const LONG cxCell = 32, cyBand = 24, cx = 16 * cxCell, cy = 16 * cxCell + 2 * cyBand;
    headlessDisplay display(1024, 768);
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "palettePicture", pictureProc, 0, 4);
    ULONG fl = FCF_TITLEBAR;
    HWND hwndClient = NULLHANDLE;
    HWND hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fl, "palettePicture", "Palette",
                                        0, NULLHANDLE, 0, &hwndClient);
    WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, cx, cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);

    // The picture's slots, written line by line into a bitmap, then copied to the window.
    auto pBitmap = std::make_unique<gpitest::memoryBitmap>(hab, cx, cy);
    HPS hpsMem = pBitmap->hps;
    gpitest::lineDescription desc((ULONG)cx);
    PBITMAPINFO2 pDesc = desc.get();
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
        GpiSetBitmapBits(hpsMem, y, 1, line.data(), pDesc);
    }
    SIZEL sizl{0, 0};
    HPS hps = GpiCreatePS(hab, WinOpenWindowDC(hwndClient), &sizl, PU_PELS | GPIA_ASSOC);
    POINTL aptl[3] = {{0, 0}, {cx, cy}, {0, 0}};
    GpiBitBlt(hps, hpsMem, 3, aptl, ROP_SRCCOPY, BBO_OR);
    GpiSetMix(hps, FM_INVERT);
    for (LONG row = 0; row < 16; ++row)
        for (LONG col = 0; col < 16; ++col) {
            LONG x0 = col * cxCell + 6, y0 = row * cxCell + 6, x1 = x0 + cxCell - 13,
                 y1 = y0 + cxCell - 13;
            POINTL ptlStart{x0, y0};
            POINTL apt[4] = {{x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
            GpiMove(hps, &ptlStart);
            GpiPolyLine(hps, 4, apt);
        }

    BYTE abRGB[256][3];
    GpiQueryDisplayPalette(abRGB);
    std::vector<BYTE> pixels = display.windowPixels(hwndFrame);
    std::FILE* pFile = std::fopen(argv[1], "wb");
    if (!pFile) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(pFile, "P6\n%ld %ld\n255\n", (long)cx, (long)cy);
    for (LONG y = cy - 1; y >= 0; --y) // top row first
        for (LONG x = 0; x < cx; ++x)
            std::fwrite(abRGB[pixels[(std::size_t)y * cx + x]], 1, 3, pFile);
    bool bOk = std::fclose(pFile) == 0;

    GpiDestroyPS(hps);
    pBitmap.reset();
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return bOk ? 0 : 1;
}
