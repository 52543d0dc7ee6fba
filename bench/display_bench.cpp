// The X11 display on a real X server: painting and presenting a full 1920 by 1080 surface and a
// one-line strip (WM_PAINT copies from a memory bitmap, the driver converts through the palette
// and flips; timed until the X server has done it), and the delay from a worker thread's
// WinInvalidateRect of a freshly written line to that line being on the screen, read back with
// a second X connection. Needs DISPLAY; without it the program says so and does nothing.
#include "platform/gpi.hpp"
#include "platform/paint.hpp"
#include "platform/win.hpp"

#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;

const LONG cxSurface = 1920;
const LONG cySurface = 1080;

HAB hab;
HMQ hmq;
HWND hwndFrame, hwndClient;
HDC hdcBitmap;
HPS hpsBitmap;
HBITMAP hbm;

struct lineDesc {
    BITMAPINFO2 hdr;
    RGB2 aclr[256];
};
lineDesc desc;

MRESULT clientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_PAINT) {
        paintWindowFromBitmap(hwnd, hpsBitmap);
        return MRFROMLONG(1);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void writeLine(LONG y, BYTE bSlot) {
    std::vector<BYTE> line(cxSurface, bSlot);
    GpiSetBitmapBits(hpsBitmap, y, 1, line.data(), reinterpret_cast<PBITMAPINFO2>(&desc));
}

// Runs the message loop until nothing is queued or invalid.
void drain() {
    QMSG qmsg;
    while (WinPeekMsg(hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE))
        WinDispatchMsg(hab, &qmsg);
}

bool setUp() {
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    if (!hab || !hmq)
        return false;
    WinRegisterClass(hab, "benchWindow", clientProc, CS_SIZEREDRAW, 4);
    ULONG fl = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "benchWindow", "display_bench", 0,
                                   NULLHANDLE, 0, &hwndClient);
    if (!hwndFrame)
        return false;
    WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, cxSurface, cySurface,
                    SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    hdcBitmap = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    SIZEL sizl{0, 0};
    hpsBitmap = GpiCreatePS(hab, hdcBitmap, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    BITMAPINFOHEADER2 bmp{};
    bmp.cbFix = sizeof bmp;
    bmp.cx = cxSurface;
    bmp.cy = cySurface;
    bmp.cPlanes = 1;
    bmp.cBitCount = 8;
    hbm = GpiCreateBitmap(hpsBitmap, &bmp, 0, nullptr, nullptr);
    GpiSetBitmap(hpsBitmap, hbm);
    desc.hdr.cbFix = 16;
    desc.hdr.cx = cxSurface;
    desc.hdr.cy = 1;
    desc.hdr.cPlanes = 1;
    desc.hdr.cBitCount = 8;
    for (int i = 0; i < 256; ++i)
        desc.aclr[i] = RGB2{(BYTE)i, 0, 0, PC_EXPLICIT};
    for (LONG y = 0; y < cySurface; ++y)
        writeLine(y, (BYTE)(1 + y % 255));
    // Let the window appear and be painted once.
    for (int i = 0; i < 20; ++i) {
        drain();
        XSync(fl_display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain();
    return true;
}

void tearDown() {
    WinDestroyWindow(hwndFrame);
    GpiSetBitmap(hpsBitmap, NULLHANDLE);
    GpiDeleteBitmap(hbm);
    GpiDestroyPS(hpsBitmap);
    DevCloseDC(hdcBitmap);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
}

// WM_PAINT for the rectangle at once, then wait until the X server has drawn it.
void paintNow(const RECTL& rcl) {
    WinInvalidateRect(hwndClient, const_cast<PRECTL>(&rcl), FALSE);
    WinUpdateWindow(hwndClient);
    XSync(fl_display, False);
}

void BM_presentFullSurface(benchmark::State& state) {
    RECTL rcl{0, 0, cxSurface, cySurface};
    for (auto _ : state)
        paintNow(rcl);
    state.SetItemsProcessed(state.iterations() * cxSurface * cySurface);
    state.SetLabel("1920x1080 pixels");
}

void BM_presentOneLine(benchmark::State& state) {
    LONG y = 0;
    for (auto _ : state) {
        RECTL rcl{0, y, cxSurface, y + 1};
        paintNow(rcl);
        y = (y + 1) % 1000;
    }
    state.SetItemsProcessed(state.iterations() * cxSurface);
    state.SetLabel("1920x1 pixels");
}

// A worker writes a line of a new colour and invalidates it; a second X connection watches the
// screen until the line shows that colour. The display thread runs the ordinary message loop.
void BM_workerLineToScreen(benchmark::State& state) {
    BYTE abRGB[256][3];
    GpiQueryDisplayPalette(abRGB);
    Display* pWatch = XOpenDisplay(nullptr);
    if (!pWatch) {
        state.SkipWithError("no second X connection");
        return;
    }
    Window xid = 0;
    {
        // Our window is the one FLTK made for the frame: find it by its title.
        Window root = DefaultRootWindow(pWatch), parent, *pChildren = nullptr;
        unsigned int c = 0;
        XQueryTree(pWatch, root, &root, &parent, &pChildren, &c);
        for (unsigned int i = 0; i < c && !xid; ++i) {
            char* pszName = nullptr;
            if (XFetchName(pWatch, pChildren[i], &pszName) && pszName) {
                if (std::string(pszName) == "display_bench")
                    xid = pChildren[i];
                XFree(pszName);
            }
        }
        if (pChildren)
            XFree(pChildren);
    }
    if (!xid) {
        XCloseDisplay(pWatch);
        state.SkipWithError("the window is not on the screen");
        return;
    }
    XWindowAttributes attr;
    XGetWindowAttributes(pWatch, xid, &attr);
    LONG cyWindow = attr.height;

    std::mutex mtx;
    std::condition_variable cv;
    int iRequest = 0, iDone = 0;
    double dSeconds = 0;
    bool bQuit = false;
    std::vector<double> adMicros;
    std::thread worker([&] {
        int iSeen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mtx);
                cv.wait(lock, [&] { return bQuit || iRequest != iSeen; });
                if (bQuit)
                    return;
                iSeen = iRequest;
            }
            // Lines whose screen position lies on the screen (the window is taller than it).
            LONG y = cyWindow - 1000 + iSeen % 500;
            BYTE bSlot = (BYTE)(1 + (iSeen * 37) % 255);
            const BYTE* pbWant = abRGB[bSlot];
            auto t0 = steadyClock::now();
            writeLine(y, bSlot);
            RECTL rcl{0, y, cxSurface, y + 1};
            WinInvalidateRect(hwndClient, &rcl, FALSE);
            for (int iTry = 0; iTry < 200000; ++iTry) {
                XImage* pImage =
                    XGetImage(pWatch, xid, 700, cyWindow - 1 - y, 1, 1, AllPlanes, ZPixmap);
                if (!pImage)
                    continue;
                unsigned long ul = XGetPixel(pImage, 0, 0);
                XDestroyImage(pImage);
                if (((ul >> 16) & 0xFF) == pbWant[0] && ((ul >> 8) & 0xFF) == pbWant[1] &&
                    (ul & 0xFF) == pbWant[2])
                    break;
            }
            double d = std::chrono::duration<double>(steadyClock::now() - t0).count();
            {
                std::lock_guard<std::mutex> lock(mtx);
                dSeconds = d;
                iDone = iSeen;
            }
            WinPostMsg(hwndClient, WM_USER, MPVOID, MPVOID); // ends the loop below
        }
    });
    for (auto _ : state) {
        int iWant;
        {
            std::lock_guard<std::mutex> lock(mtx);
            iWant = ++iRequest;
        }
        cv.notify_one();
        QMSG qmsg;
        for (;;) {
            WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0);
            WinDispatchMsg(hab, &qmsg);
            std::lock_guard<std::mutex> lock(mtx);
            if (iDone == iWant && qmsg.msg == WM_USER)
                break;
        }
        std::lock_guard<std::mutex> lock(mtx);
        state.SetIterationTime(dSeconds);
        adMicros.push_back(dSeconds * 1e6);
    }
    {
        std::lock_guard<std::mutex> lock(mtx);
        bQuit = true;
    }
    cv.notify_one();
    worker.join();
    XCloseDisplay(pWatch);
    std::sort(adMicros.begin(), adMicros.end());
    if (!adMicros.empty()) {
        state.counters["median_us"] = adMicros[adMicros.size() / 2];
        state.counters["p90_us"] = adMicros[adMicros.size() * 9 / 10];
        state.counters["max_us"] = adMicros.back();
    }
}

BENCHMARK(BM_presentFullSurface)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_presentOneLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_workerLineToScreen)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::printf("display_bench: DISPLAY is not set; the X11 display benchmark is skipped\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        std::fprintf(stderr, "display_bench: cannot make the window\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDown();
    return 0;
}
