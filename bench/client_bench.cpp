// The viewer's cost on top of its plug-in, and its responsiveness while it computes.
//
// LocalRun: one whole local run of the default view on a 1024 by 768 headless screen (plug-in
// calls, bitmap writes, invalidations and the repaints on the message thread), from
// startCalculation until every line is painted, each followed by the plug-in alone on the same
// 768 lines. The summary prints the median ratio of those pairs (target: at most 1.10).
// Responsiveness: during a run of 5000 iterations a message is posted every 2 ms from another
// thread; the time until the message thread dispatches it is recorded (target: median at most
// 10 ms), and the painted lines are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "viewerHarness.hpp"

namespace {

using clk = std::chrono::steady_clock;

viewerHarness* pViewer = nullptr;
std::vector<double> vViewerSeconds, vKernelSeconds;

// The plug-in alone on the window's 768 lines, as the calculation thread calls it.
double kernelSeconds(menuWindowTree* pW, std::vector<std::uint8_t>& v) {
    auto t0 = clk::now();
    double xl = pW->oEngine.oView.xa, yl = pW->oEngine.oView.ya;
    for (int j = 0; j < pW->oEngine.iSizeY; j++) {
        pW->oEngine.oView.pPlugin->pFctCalculate(
            (std::uint32_t)pW->oEngine.iSizeX, pW->oEngine.iMaxColors,
            pW->oEngine.oView.iMaxIterations, v.data(), pW->oEngine.oView.dLimit,
            pW->oEngine.oView.xdx, pW->oEngine.oView.ydx, xl, yl);
        xl -= pW->oEngine.oView.ydx;
        yl += pW->oEngine.oView.xdx;
    }
    benchmark::DoNotOptimize(v.data());
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// Each iteration is one whole viewer run followed at once by the kernel alone, so that the
// ratio of a pair compares runs at the same speed of the machine (which varies here from
// second to second). The iteration time is the viewer run's.
void LocalRun(benchmark::State& state) {
    menuWindowTree* pW = pViewer->pWindow;
    std::vector<std::uint8_t> v((size_t)pW->oEngine.iSizeX);
    for (auto _ : state) {
        pW->stopCalculation();
        auto t0 = clk::now();
        pW->startCalculation();
        pViewer->pumpToEnd([](const QMSG&) {});
        double d = std::chrono::duration<double>(clk::now() - t0).count();
        vViewerSeconds.push_back(d);
        vKernelSeconds.push_back(kernelSeconds(pW, v));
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
        pW->oEngine.oView.iMaxIterations = 5000;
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
        fillLineBitmapInfo(&oInfo, pW->oEngine.iSizeX);
        std::vector<BYTE> vLine((size_t)pW->oEngine.iSizeX);
        long lMismatch = 0;
        for (LONG y = 0; y < pW->oEngine.iSizeY; y++) {
            GpiQueryBitmapBits(pW->hpsBitmap, y, 1, vLine.data(), (PBITMAPINFO2)&oInfo);
            for (LONG x = 0; x < pW->oEngine.iSizeX; x++)
                lMismatch += vShown[(size_t)y * pW->oEngine.iSizeX + x] != vLine[x];
        }
        state.SetIterationTime(dRun);
        state.counters["latency_median_ms"] = median(vLatency);
        state.counters["latency_max_ms"] =
            vLatency.empty() ? 0 : *std::max_element(vLatency.begin(), vLatency.end());
        state.counters["probes"] = (double)vLatency.size();
        state.counters["paints"] = (double)iPaints;
        state.counters["pixels_not_shown"] = (double)lMismatch;
        pW->oEngine.oView.iMaxIterations = 255;
    }
}

BENCHMARK(LocalRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(Responsiveness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    viewerHarness oViewer;
    if (!oViewer.open(PLANESET_MODULE)) {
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
        std::printf("viewer / kernel, median ratio of %zu adjacent pairs: %.3f (target <= 1.10); "
                    "medians %.2f ms / %.2f ms\n",
                    n, median(vRatio), median(vViewerSeconds) * 1e3, median(vKernelSeconds) * 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
