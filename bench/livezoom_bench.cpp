// The viewer's continuous zoom and wheel on a 1920 by 1080 window, all threads, the default
// region with planeset: frames a second and frame times (median, 99th percentile) while it
// zooms in at 2x a second towards a point, at 1000 and 5000 iterations; and the time from a
// wheel notch (posted as the display reports it) to the first changed frame painted. On the
// headless display, or with --x11 on $DISPLAY (then each frame is waited for until the X server
// has drawn it). Prints a table; the figures are in docs/client.md.
#include <FL/x.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "viewerHarness.hpp"

namespace {

using clk = std::chrono::steady_clock;

double ms(clk::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (std::size_t)(q * (double)(v.size() - 1) + 0.5))];
}

bool bX11 = false;

// Dispatches one message; true when it was a paint of the window (and, on X11, the server has
// drawn it).
bool dispatchOne(viewerHarness& h, QMSG* pq, bool bBlock) {
    if (bBlock) {
        if (!WinGetMsg(h.pThread->hab, pq, NULLHANDLE, 0, 0))
            return false;
    } else if (!WinPeekMsg(h.pThread->hab, pq, NULLHANDLE, 0, 0, PM_REMOVE)) {
        return false;
    }
    WinDispatchMsg(h.pThread->hab, pq);
    if (pq->msg != WM_PAINT || pq->hwnd != h.pWindow->hwndClient)
        return false;
    if (bX11 && fl_display)
        XSync(fl_display, False);
    return true;
}

void setIterations(viewerHarness& h, unsigned int n) {
    menuWindowTree* pW = h.pWindow;
    pW->stopCalculation();
    planeView v = firstView((unsigned)pW->oEngine.iSizeX, (unsigned)pW->oEngine.iSizeY);
    v.pPlugin = pW->currentView().pPlugin;
    v.iMaxIterations = n;
    pW->setView(v);
    pW->startCalculation();
    h.pumpToEnd();
}

void zoomRun(viewerHarness& h, unsigned int n, long px, long py, double dSeconds) {
    setIterations(h, n);
    menuWindowTree* pW = h.pWindow;
    pW->iPointerX = (int)px;
    pW->iPointerY = (int)py;
    pW->startLiveZoom(1, 1);
    std::vector<double> vFrames;
    auto t0 = clk::now(), tLast = t0;
    QMSG q;
    unsigned int cFrames0 = pW->cLiveFrames;
    while (clk::now() - t0 < std::chrono::duration<double>(dSeconds)) {
        if (dispatchOne(h, &q, true)) {
            auto t = clk::now();
            vFrames.push_back(ms(t - tLast));
            tLast = t;
        }
    }
    double dElapsed = ms(tLast - t0) / 1000.0;
    unsigned int cFrames = pW->cLiveFrames - cFrames0;
    pW->stopLiveZoom();
    h.pumpToEnd();
    vFrames.erase(vFrames.begin()); // the first frame computes the rows the run had left
    std::printf("zoom %u iterations towards (%ld,%ld): %u frames in %.2f s = %.1f fps, frame "
                "time median %.2f ms, p99 %.2f ms, max %.2f ms, scale %.1fx\n",
                n, px, py, cFrames, dElapsed, cFrames / dElapsed, quantile(vFrames, 0.5),
                quantile(vFrames, 0.99), quantile(vFrames, 1.0), pW->oLiveGrid.dScale);
}

void wheelRun(viewerHarness& h, unsigned int n) {
    setIterations(h, n);
    menuWindowTree* pW = h.pWindow;
    pW->tBurstGap = std::chrono::milliseconds(0);
    std::vector<double> v;
    QMSG q;
    for (int k = 0; k < 40; k++) {
        auto t0 = clk::now();
        SHORT iNotches = (k % 2) ? -1 : 1;
        WinPostMsg(pW->hwndClient, WM_MOUSEWHEEL, MPFROM2SHORT(700, 500),
                   MPFROM2SHORT(iNotches, 0));
        while (!dispatchOne(h, &q, true)) {
        }
        v.push_back(ms(clk::now() - t0));
        h.pumpToEnd();
    }
    std::printf("wheel notch to first changed frame, %u iterations: median %.2f ms, p99 %.2f ms "
                "(%zu notches)\n",
                n, quantile(v, 0.5), quantile(v, 0.99), v.size());
}

// From the last line delivered by a run of all threads to the whole picture painted (and, on
// X11, drawn by the server).
void runEndRun(viewerHarness& h, unsigned int n) {
    menuWindowTree* pW = h.pWindow;
    std::vector<double> v;
    for (int k = 0; k < 20; k++) {
        pW->stopCalculation();
        planeView oView = pW->currentView();
        oView.iMaxIterations = n;
        pW->setView(oView);
        std::atomic<bool> bQuit{false};
        clk::time_point tLast{};
        pW->startCalculation();
        std::thread watcher([&] {
            while (!bQuit.load() && pW->cLinesDelivered.load() < (unsigned)pW->oEngine.iSizeY)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            tLast = clk::now();
        });
        // The time of the last paint, and what the server still had to draw then.
        clk::time_point tPainted = h.pumpToEnd();
        bQuit = true;
        watcher.join();
        auto tSync = clk::now();
        if (bX11 && fl_display)
            XSync(fl_display, False);
        v.push_back(ms(tPainted - tLast) + ms(clk::now() - tSync));
    }
    std::printf(
        "last line to whole picture, %u iterations: median %.2f ms, p99 %.2f ms (%zu runs)\n", n,
        quantile(v, 0.5), quantile(v, 0.99), v.size());
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--x11") == 0)
            bX11 = true;
    if (bX11 && !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "livezoom_bench --x11 needs DISPLAY\n");
        return 1;
    }
    viewerHarness h;
    h.bX11 = bX11;
    if (!h.open(PLANESET_MODULE, {}, 1920, 1080, 0)) {
        std::fprintf(stderr, "the viewer did not start\n");
        return 1;
    }
    std::printf("%s display, %u threads, window %dx%d\n", bX11 ? "X11" : "headless",
                h.pProcess->iThreads, h.pWindow->oEngine.iSizeX, h.pWindow->oEngine.iSizeY);
    h.pumpToEnd();
    for (int r = 0; r < 2; r++) {
        // The window's middle (inside the main cardioid) and the edge near -0.75+0.1i.
        zoomRun(h, 1000, 960, 540, 3.0);
        zoomRun(h, 1000, 800, 604, 3.0);
        zoomRun(h, 5000, 960, 540, 3.0);
        zoomRun(h, 5000, 800, 604, 3.0);
    }
    wheelRun(h, 1000);
    runEndRun(h, 1000);
    return 0;
}
