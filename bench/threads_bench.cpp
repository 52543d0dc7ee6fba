// Several local calculation threads against one, in the viewer on the headless display.
//
// For each screen (1920 by 1080 and 1024 by 768, default view at 5000 iterations) the program
// alternates whole runs with one thread and with all threads (the processors of the affinity
// mask), each from startCalculation until the paint that put the run's last line on the screen,
// and reports the medians, the
// median of the adjacent pairs' speed-up with its spread (lowest and highest pair) and the
// target (at least 0.7 N and 0.5 N times faster). Each picture is checked against the single
// thread's byte for byte.
// During all-thread runs a message is posted every 2 ms from another thread; the time until the
// message thread dispatches it is recorded (target: median within 10 ms). Runs with all threads
// are stopped 10 to 60 ms in; the time stopCalculation takes until every thread is gone is
// recorded (target: within 5 ms); those runs have 500000 iterations, so that every stop meets
// threads computing. The engine alone (the same lines into memory from plain threads, no
// window), the machine's ceilings (ceiling.hpp: threads awake, and woken from idle) and the
// time the machine takes to wake threads whose processors idle put the speed-up in proportion.
//
// Options: --rounds R (pairs per screen, default 9).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ceiling.hpp"
#include "viewerHarness.hpp"

namespace {

using clk = std::chrono::steady_clock;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double lowest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double highest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// One whole run with iThreads threads; the probe latencies go to pvLatency when given.
double wholeRun(viewerHarness& v, unsigned int iThreads, std::vector<double>* pvLatency) {
    menuWindowTree* pW = v.pWindow;
    const ULONG msgProbe = WM_USER + 7;
    pW->stopCalculation();
    v.pProcess->iThreads = iThreads;
    std::atomic<bool> bStop{false};
    HWND hwnd = pW->hwndClient;
    auto t0 = clk::now();
    pW->startCalculation();
    std::thread poster;
    if (pvLatency)
        poster = std::thread([&] {
            while (!bStop.load()) {
                auto t = clk::now().time_since_epoch().count();
                WinPostMsg(hwnd, msgProbe, (MPARAM)(std::intptr_t)(t & 0x7FFFFFFF),
                           (MPARAM)(std::intptr_t)(t >> 31));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    clk::time_point tPainted = v.pumpToEnd([&](const QMSG& q) {
        if (q.msg == msgProbe && pvLatency) {
            long long t = (long long)(std::intptr_t)q.mp1 | ((long long)(std::intptr_t)q.mp2 << 31);
            pvLatency->push_back((double)(clk::now().time_since_epoch().count() - t) * 1e-6);
        }
    });
    double d = std::chrono::duration<double>(tPainted - t0).count();
    bStop = true;
    if (poster.joinable())
        poster.join();
    // The window makes the next run's threads once a run of several has ended; the next
    // measured run starts after that, so that neither kind of run pays for it.
    if (iThreads > 1)
        viewerHarness::waitForSpares(pW, iThreads);
    return d;
}

// The engine without a window: lines into memory, from plain threads.
class memorySink : public calcEngine, public lineSink {
public:
    memorySink() { pSink = this; }
    std::vector<std::uint8_t> vPixels;
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        std::memcpy(&vPixels[(size_t)iLineNo * (size_t)iSizeX], pabLine, (size_t)iSizeX);
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::memcpy(pabLine, &vPixels[(size_t)iLineNo * (size_t)iSizeX], (size_t)iSizeX);
    }
};

double engineRun(const menuWindowTree* pW, unsigned int iThreads) {
    memorySink o;
    o.iSizeX = pW->oEngine.iSizeX;
    o.iSizeY = pW->oEngine.iSizeY;
    o.vPixels.resize((size_t)o.iSizeX * (size_t)o.iSizeY);
    o.oView = pW->currentView();
    o.iMaxColors = pW->oEngine.iMaxColors;
    o.allocateLines(1);
    o.beginRun(0);
    auto t0 = clk::now();
    std::vector<std::thread> v;
    for (unsigned int k = 0; k < iThreads; k++)
        v.emplace_back([&] { o.computeSharedLines(); });
    for (std::thread& t : v)
        t.join();
    return std::chrono::duration<double>(clk::now() - t0).count();
}

struct screenResult {
    LONG cx, cy;
    std::vector<double> vOne, vAll, vSpeedUp, vLatency, vStop, vEngineSpeedUp, vCeiling,
        vCeilingFromIdle, vWakeMedian, vWakeLast, vBroadcastMedian, vBroadcastLast;
    bool bEqual = true;
};

screenResult measure(LONG cx, LONG cy, unsigned int iAll, int iRounds) {
    screenResult r;
    r.cx = cx;
    r.cy = cy;
    viewerHarness v;
    if (!v.open(PLANESET_MODULE, {}, cx, cy, iAll)) {
        std::fprintf(stderr, "cannot start the viewer at %ldx%ld\n", (long)cx, (long)cy);
        std::exit(1);
    }
    v.pumpToEnd();
    menuWindowTree* pW = v.pWindow;
    pW->oEngine.oView.iMaxIterations = 5000;
    wholeRun(v, 1, nullptr); // warm
    std::vector<BYTE> vPicture = viewerHarness::wholeBitmap(pW);
    for (int i = 0; i < iRounds; i++) {
        // Alternate which kind goes first, so that neither always meets the same moment.
        double dOne, dAll;
        if (i % 2 == 0) {
            dOne = wholeRun(v, 1, nullptr);
            dAll = wholeRun(v, iAll, &r.vLatency);
        } else {
            dAll = wholeRun(v, iAll, &r.vLatency);
            dOne = wholeRun(v, 1, nullptr);
        }
        r.bEqual = r.bEqual && viewerHarness::wholeBitmap(pW) == vPicture;
        r.vOne.push_back(dOne * 1e3);
        r.vAll.push_back(dAll * 1e3);
        r.vSpeedUp.push_back(dOne / dAll);
    }
    // The engine alone on the same view, in alternating pairs too.
    for (int i = 0; i < iRounds; i++) {
        double dOne = engineRun(pW, 1);
        double dAll = engineRun(pW, iAll);
        r.vEngineSpeedUp.push_back(dOne / dAll);
        r.vCeiling.push_back(ceilingAwake(ceilingOfWindow(pW), iAll));
        r.vCeilingFromIdle.push_back(ceilingFromIdle(ceilingOfWindow(pW), iAll));
        wakeTimes oWake = wakeFromIdle(iAll, false);
        r.vWakeMedian.push_back(oWake.dMedian);
        r.vWakeLast.push_back(oWake.dLast);
        oWake = wakeFromIdle(iAll, true);
        r.vBroadcastMedian.push_back(oWake.dMedian);
        r.vBroadcastLast.push_back(oWake.dLast);
    }
    // Stops in the middle of all-thread runs. The view is a small square just right of the
    // cusp 0.25, outside the set: the orbits there pass the fixed point slowly and escape only
    // after 30000 to 100000 iterations, none is caught by a pre-test or closes a cycle, so
    // every thread computes when the stop comes.
    pW->oEngine.oView.iMaxIterations = 500000;
    pW->oEngine.oView.xdx = 1e-8 / (pW->oEngine.iSizeX - 1);
    pW->oEngine.oView.ydx = 0.0;
    pW->oEngine.oView.xa = 0.25 + 1e-9;
    pW->oEngine.oView.ya = -pW->oEngine.oView.xdx * (pW->oEngine.iSizeY - 1) * 0.5;
    for (int i = 0; i < 2 * iRounds; i++) {
        pW->stopCalculation();
        v.pProcess->iThreads = iAll;
        pW->startCalculation();
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + (i * 7) % 50));
        auto t0 = clk::now();
        pW->stopCalculation();
        r.vStop.push_back(std::chrono::duration<double>(clk::now() - t0).count() * 1e3);
        if (v.running() != 0) {
            std::fprintf(stderr, "threads left after a stop\n");
            std::exit(1);
        }
        v.pumpToEnd();
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    int iRounds = 9;
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--rounds") == 0)
            iRounds = std::max(1, std::atoi(argv[i + 1]));
    unsigned int iAll = calcProcessorCount();
    std::printf("threads_bench: default view at 5000 iterations, %u processors in the affinity "
                "mask, %d alternating pairs per screen\n\n",
                iAll, iRounds);
    std::printf("%-10s %16s %16s %26s %8s %s\n", "screen", "1 thread ms", "all threads ms",
                "speed-up median [min-max]", "target", "picture");
    std::vector<screenResult> vResults;
    for (auto [cx, cy, dFactor] : {std::tuple<LONG, LONG, double>{1920, 1080, 0.7},
                                   std::tuple<LONG, LONG, double>{1024, 768, 0.5}}) {
        screenResult r = measure(cx, cy, iAll, iRounds);
        char acScreen[32];
        std::snprintf(acScreen, sizeof acScreen, "%ldx%ld", (long)cx, (long)cy);
        std::printf("%-10s %16.1f %16.2f %12.2f [%5.2f-%5.2f] %7.1fx %s\n", acScreen,
                    median(r.vOne), median(r.vAll), median(r.vSpeedUp), lowest(r.vSpeedUp),
                    highest(r.vSpeedUp), dFactor * iAll, r.bEqual ? "equal" : "DIFFERS");
        vResults.push_back(r);
    }
    std::printf("\n%-10s %28s %28s\n", "screen", "posted message ms med [max]",
                "stop of all threads ms med [max]");
    bool bOk = true;
    for (const screenResult& r : vResults) {
        char acScreen[32];
        std::snprintf(acScreen, sizeof acScreen, "%ldx%ld", (long)r.cx, (long)r.cy);
        std::printf("%-10s %18.3f [%6.2f] %18.3f [%6.2f]\n", acScreen, median(r.vLatency),
                    highest(r.vLatency), median(r.vStop), highest(r.vStop));
        bOk = bOk && r.bEqual;
    }
    std::printf("targets: posted message median within 10 ms, stop within 5 ms\n\n");
    for (const screenResult& r : vResults)
        std::printf("engine without a window, %ldx%ld, all threads against one: %.2f [%.2f-%.2f]; "
                    "the machine's ceiling: %.2f [%.2f-%.2f], woken from idle %.2f [%.2f-%.2f]\n",
                    (long)r.cx, (long)r.cy, median(r.vEngineSpeedUp), lowest(r.vEngineSpeedUp),
                    highest(r.vEngineSpeedUp), median(r.vCeiling), lowest(r.vCeiling),
                    highest(r.vCeiling), median(r.vCeilingFromIdle), lowest(r.vCeilingFromIdle),
                    highest(r.vCeilingFromIdle));
    for (const screenResult& r : vResults)
        std::printf("%u threads asleep 20 ms, released one by one (measured with the %ldx%ld "
                    "rounds): the median thread runs %.3f ms [%.3f-%.3f] after the first "
                    "release, the last %.3f ms [%.3f-%.3f]\n",
                    iAll, (long)r.cx, (long)r.cy, median(r.vWakeMedian), lowest(r.vWakeMedian),
                    highest(r.vWakeMedian), median(r.vWakeLast), lowest(r.vWakeLast),
                    highest(r.vWakeLast));
    for (const screenResult& r : vResults)
        std::printf("the same, released all at once by one futex broadcast (%ldx%ld rounds): the "
                    "median thread %.3f ms [%.3f-%.3f], the last %.3f ms [%.3f-%.3f]\n",
                    (long)r.cx, (long)r.cy, median(r.vBroadcastMedian), lowest(r.vBroadcastMedian),
                    highest(r.vBroadcastMedian), median(r.vBroadcastLast), lowest(r.vBroadcastLast),
                    highest(r.vBroadcastLast));
    return bOk ? 0 : 1;
}
