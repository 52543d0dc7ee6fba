// The viewer's cost on top of its plug-in, and its responsiveness while it computes.
//
// LocalRun/viewer: one whole local run of the default view on a 1024 by 768 headless screen
// (plug-in calls, bitmap writes, invalidations and the repaints on the message thread), from
// startCalculation until every line is painted. LocalRun/kernel: the plug-in alone on the same
// 768 lines. The summary prints the median ratio (target: at most 1.10).
// Responsiveness: during a run of 5000 iterations a message is posted every 2 ms from another
// thread; the time until the message thread dispatches it is recorded (target: median at most
// 10 ms), and the painted lines are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/tessra.hpp"
#include "platform/headless.hpp"

namespace {

using clk = std::chrono::steady_clock;

// A viewer in process: display, process with planeset, message thread and first window.
struct viewer {
    std::unique_ptr<headlessDisplay> pDisplay;
    std::string sList;
    std::vector<std::string> vArgs;
    std::vector<char*> vArgv;
    menuPmProcess* pProcess = nullptr;
    menuPmThread* pThread = nullptr;
    menuWindowTree* pWindow = nullptr;

    bool open() {
        pDisplay = std::make_unique<headlessDisplay>(1024, 768);
        registerClientResources();
        char ac[] = "/tmp/tessra-client-bench-XXXXXX";
        int fd = mkstemp(ac);
        if (fd < 0)
            return false;
        close(fd);
        sList = ac;
        std::ofstream(sList) << PLANESET_MODULE << "\n";
        vArgs = {"client", sList};
        for (std::string& s : vArgs)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pProcess = new menuPmProcess(2, vArgv.data());
        if (!pProcess || !pProcess->isSuccessfull() || !pProcess->init())
            return false;
        pThread = (menuPmThread*)pProcess->pProcessThread;
        if (!pThread->init())
            return false;
        pWindow = dynamic_cast<menuWindowTree*>(pThread->structTreeWindows.pFirst);
        if (pWindow == nullptr)
            return false;
        pDisplay->resize(pWindow->hwndFrame, 1024, 768);
        // With the focus a new calculation thread starts at the regular priority, as for a
        // user watching the window; without it the thread would wait for idle time.
        pDisplay->giveFocus(pWindow->hwndFrame);
        return true;
    }

    ~viewer() {
        if (pProcess) {
            if (pThread && pProcess->pProcessThread == pThread)
                pThread->destructAll();
            pProcess->destructAll();
            delete pProcess;
        }
        pDisplay.reset();
        if (!sList.empty())
            unlink(sList.c_str());
    }

    unsigned int running() {
        pWindow->chainThreads.getMutualExclusiveAccess();
        unsigned int n = pWindow->chainThreads.iNumberOfElements;
        pWindow->chainThreads.freeMutualExclusiveAccess();
        return n;
    }

    // Runs the message loop as the program does, blocked in WinGetMsg, until the run has
    // ended (a watcher posts a mark then) and nothing is left to paint. pfnSeen is called for
    // every message before it is dispatched.
    template <class F> void pumpToEnd(F pfnSeen) {
        const ULONG msgRunEnded = WM_USER + 9;
        HWND hwnd = pWindow->hwndClient;
        std::thread watcher([this, hwnd] {
            while (running() > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            WinPostMsg(hwnd, msgRunEnded, nullptr, nullptr);
        });
        QMSG qmsg;
        while (WinGetMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.msg == msgRunEnded)
                break;
            pfnSeen(qmsg);
            WinDispatchMsg(pThread->hab, &qmsg);
        }
        watcher.join();
        // The last lines' paints.
        while (WinPeekMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
            pfnSeen(qmsg);
            WinDispatchMsg(pThread->hab, &qmsg);
        }
    }
};

viewer* pViewer = nullptr;
std::vector<double> vViewerSeconds, vKernelSeconds;

void LocalRunViewer(benchmark::State& state) {
    menuWindowTree* pW = pViewer->pWindow;
    for (auto _ : state) {
        pW->stopCalculation();
        auto t0 = clk::now();
        pW->startCalculation();
        pViewer->pumpToEnd([](const QMSG&) {});
        double d = std::chrono::duration<double>(clk::now() - t0).count();
        vViewerSeconds.push_back(d);
        state.SetIterationTime(d);
    }
}

void LocalRunKernel(benchmark::State& state) {
    menuWindowTree* pW = pViewer->pWindow;
    std::vector<std::uint8_t> v((size_t)pW->iSizeX);
    for (auto _ : state) {
        auto t0 = clk::now();
        double xl = pW->xa, yl = pW->ya;
        for (int j = 0; j < pW->iSizeY; j++) {
            pW->pFctCalculate((std::uint32_t)pW->iSizeX, pW->iMaxColors, pW->iMaxIterations,
                              v.data(), pW->dLimit, pW->xdx, pW->ydx, xl, yl);
            xl -= pW->ydx;
            yl += pW->xdx;
        }
        benchmark::DoNotOptimize(v.data());
        double d = std::chrono::duration<double>(clk::now() - t0).count();
        vKernelSeconds.push_back(d);
        state.SetIterationTime(d);
    }
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Responsiveness(benchmark::State& state) {
    menuWindowTree* pW = pViewer->pWindow;
    const ULONG msgProbe = WM_USER + 7;
    for (auto _ : state) {
        pW->stopCalculation();
        pW->iMaxIterations = 5000;
        std::vector<double> vLatency;
        std::atomic<bool> bStop{false};
        ULONG iPaints = 0;
        HWND hwnd = pW->hwndClient;
        pW->startCalculation();
        std::thread poster([&] {
            while (!bStop.load()) {
                auto t = clk::now().time_since_epoch().count();
                WinPostMsg(hwnd, msgProbe, (MPARAM)(std::intptr_t)(t & 0x7FFFFFFF),
                           (MPARAM)(std::intptr_t)(t >> 31));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto t0 = clk::now();
        pViewer->pumpToEnd([&](const QMSG& q) {
            if (q.msg == msgProbe) {
                long long t =
                    (long long)(std::intptr_t)q.mp1 | ((long long)(std::intptr_t)q.mp2 << 31);
                vLatency.push_back((double)(clk::now().time_since_epoch().count() - t) * 1e-6);
            } else if (q.msg == WM_PAINT) {
                iPaints++;
            }
        });
        double dRun = std::chrono::duration<double>(clk::now() - t0).count();
        bStop = true;
        poster.join();
        // Every line is on the screen.
        std::vector<BYTE> vShown = pViewer->pDisplay->windowPixels(pW->hwndFrame);
        lineBitmapInfo oInfo;
        fillLineBitmapInfo(&oInfo, pW->iSizeX);
        std::vector<BYTE> vLine((size_t)pW->iSizeX);
        long lMismatch = 0;
        for (LONG y = 0; y < pW->iSizeY; y++) {
            GpiQueryBitmapBits(pW->hpsBitmap, y, 1, vLine.data(), (PBITMAPINFO2)&oInfo);
            for (LONG x = 0; x < pW->iSizeX; x++)
                lMismatch += vShown[(size_t)y * pW->iSizeX + x] != vLine[x];
        }
        state.SetIterationTime(dRun);
        state.counters["latency_median_ms"] = median(vLatency);
        state.counters["latency_max_ms"] =
            vLatency.empty() ? 0 : *std::max_element(vLatency.begin(), vLatency.end());
        state.counters["probes"] = (double)vLatency.size();
        state.counters["paints"] = (double)iPaints;
        state.counters["pixels_not_shown"] = (double)lMismatch;
        pW->iMaxIterations = 255;
    }
}

BENCHMARK(LocalRunViewer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(LocalRunKernel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(Responsiveness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    viewer oViewer;
    if (!oViewer.open()) {
        std::fprintf(stderr, "cannot start the viewer\n");
        return 1;
    }
    oViewer.pumpToEnd([](const QMSG&) {});
    pViewer = &oViewer;
    benchmark::RunSpecifiedBenchmarks();
    pViewer = nullptr;
    if (!vViewerSeconds.empty() && !vKernelSeconds.empty()) {
        std::vector<double> vRatio;
        size_t n = std::min(vViewerSeconds.size(), vKernelSeconds.size());
        for (size_t i = 0; i < n; i++)
            vRatio.push_back(vViewerSeconds[i] / vKernelSeconds[i]);
        std::printf("viewer / kernel, median ratio of %zu runs: %.3f (target <= 1.10)\n", n,
                    median(vRatio));
    }
    benchmark::Shutdown();
    return 0;
}
