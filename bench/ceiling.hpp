// What the machine itself allows several threads computing lines of a view with a plug-in, with
// no overhead of a program around them: the ceilings that the benchmarks' speed-ups are put
// beside. Both compute lines into a buffer of each thread's own, their line starts multiplied
// out (the ceilings measure the processors, not the pictures).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/planeView.hpp"
#include "platform/dos.hpp"
#include "tessra/plugin.hpp"

struct ceilingView {
    pFctCalculateFractal pFct;
    unsigned int iSizeX;
    unsigned int iSizeY;
    planeView oView;
    std::uint32_t iMaxColors;
};

// Computes lines iFirst, iFirst + iStep, ... below iEnd.
inline void ceilingLines(const ceilingView& o, unsigned int iFirst, unsigned int iEnd,
                         unsigned int iStep) {
    std::vector<std::uint8_t> vLine(((std::size_t)o.iSizeX + 3) & ~(std::size_t)3);
    for (unsigned int j = iFirst; j < iEnd; j += iStep)
        o.pFct(o.iSizeX, o.iMaxColors, o.oView.iMaxIterations, vLine.data(), o.oView.dLimit,
               o.oView.xdx, o.oView.ydx, o.oView.xa - j * o.oView.ydx,
               o.oView.ya + j * o.oView.xdx);
}

// With threads awake: the same band of lines (a run's share for one of iThreads threads, from
// the middle of the view) computed by one thread alone, and by iThreads threads at once, each
// the whole band, starting together once all are made (each spins until then). Answers
// iThreads times the alone time over the median time of the threads at once.
inline double ceilingAwake(const ceilingView& o, unsigned int iThreads) {
    using clk = std::chrono::steady_clock;
    unsigned int iBand = o.iSizeY / iThreads > 0 ? o.iSizeY / iThreads : 1;
    unsigned int iFirst = (o.iSizeY - iBand) / 2;
    auto band = [&o, iBand, iFirst] {
        auto t = clk::now();
        ceilingLines(o, iFirst, iFirst + iBand, 1);
        return std::chrono::duration<double>(clk::now() - t).count();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double dAlone = 0;
    std::thread([&] { dAlone = band(); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> vEach(iThreads);
    std::atomic<unsigned int> iReady{0};
    std::vector<std::thread> v;
    for (unsigned int k = 0; k < iThreads; k++)
        v.emplace_back([&, k] {
            iReady++;
            while (iReady.load() < iThreads) {
            }
            vEach[k] = band();
        });
    for (std::thread& t : v)
        t.join();
    std::sort(vEach.begin(), vEach.end());
    return iThreads * dAlone / vEach[vEach.size() / 2];
}

// The view of a window (any type with the viewer window's calculation fields).
template <class W> ceilingView ceilingOfWindow(const W* pW) {
    return {pW->oEngine.oView.pPlugin->pFctCalculate, (unsigned int)pW->oEngine.iSizeX,
            (unsigned int)pW->oEngine.iSizeY, pW->oEngine.oView, pW->oEngine.iMaxColors};
}

// Makes n threads, leaves them asleep long enough for their processors to idle, then wakes
// them together (one condition variable) and runs work(k) on thread k. Answers each thread's
// time from the wake-up until its work was done, in seconds.
template <class F> std::vector<double> wokenTogether(unsigned int n, F work) {
    using clk = std::chrono::steady_clock;
    std::mutex mtx;
    std::condition_variable cv;
    bool bGo = false;
    clk::time_point t0;
    std::vector<double> vTimes(n);
    std::vector<std::thread> v;
    for (unsigned int k = 0; k < n; k++)
        v.emplace_back([&, k] {
            {
                std::unique_lock<std::mutex> lock(mtx);
                cv.wait(lock, [&] { return bGo; });
            }
            work(k);
            vTimes[k] = std::chrono::duration<double>(clk::now() - t0).count();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(mtx);
        t0 = clk::now();
        bGo = true;
    }
    cv.notify_all();
    for (std::thread& t : v)
        t.join();
    return vTimes;
}

// As a run meets it: the threads are made beforehand and woken together (wokenTogether); each
// computes every iThreads-th line of the view (a fair sample of its light and heavy lines),
// and one thread alone is woken the same way. Lines claimed one by one share the work by the
// threads' speeds, so the answer is the sum of the threads' speeds against the alone thread's:
// the sum over k of alone / time k.
inline double ceilingFromIdle(const ceilingView& o, unsigned int iThreads) {
    auto band = [&o, iThreads](unsigned int) { ceilingLines(o, 0, o.iSizeY, iThreads); };
    double dAlone = wokenTogether(1, band)[0];
    double dSum = 0;
    for (double d : wokenTogether(iThreads, band))
        dSum += dAlone / d;
    return dSum;
}

// As a run meets it, with the work claimed and the time of the whole: the threads, woken
// together, take the view's lines one by one from a shared counter until none is left, and
// the time runs from the wake-up until the last thread has finished. One thread woken alike
// computes every line; the answer is its time over that time. The sum of speeds above times
// each thread over its own share, and a thread that computes while the others have finished
// runs faster than one among them all; here every thread computes among the others for the
// whole run, as in the programs, so the threads' slowdown when the machine computes on all its
// processors counts in full.
inline double ceilingClaimed(const ceilingView& o, unsigned int iThreads) {
    auto whole = [&o](unsigned int n) {
        std::atomic<unsigned int> iNext{0};
        std::vector<double> v = wokenTogether(n, [&](unsigned int) {
            for (unsigned int j; (j = iNext++) < o.iSizeY;)
                ceilingLines(o, j, j + 1, 1);
        });
        return *std::max_element(v.begin(), v.end());
    };
    double dAlone = whole(1);
    return dAlone / whole(iThreads);
}

// How long the machine takes to wake threads whose processors idle: iThreads threads wait, asleep
// for 20 ms, on an event semaphore each, released one after the other as a run releases its
// threads made ahead, or (bBroadcast) all on one futex word, released by one call. Answers the
// median and the last thread's time from the first release until it runs, in milliseconds.
struct wakeTimes {
    double dMedian;
    double dLast;
};
inline wakeTimes wakeFromIdle(unsigned int iThreads, bool bBroadcast) {
    using clk = std::chrono::steady_clock;
    std::vector<HEV> vEvents(iThreads, 0);
    for (HEV& h : vEvents)
        DosCreateEventSem(nullptr, &h, 0, FALSE);
    std::atomic<unsigned int> iGate{0};
    std::vector<clk::time_point> vWoken(iThreads);
    std::vector<std::thread> v;
    for (unsigned int k = 0; k < iThreads; k++)
        v.emplace_back([&, k] {
            if (bBroadcast)
                iGate.wait(0);
            else
                DosWaitEventSem(vEvents[k], SEM_INDEFINITE_WAIT);
            vWoken[k] = clk::now();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clk::time_point t0 = clk::now();
    if (bBroadcast) {
        iGate.store(1);
        iGate.notify_all();
    } else {
        for (HEV h : vEvents)
            DosPostEventSem(h);
    }
    for (std::thread& t : v)
        t.join();
    for (HEV h : vEvents)
        DosCloseEventSem(h);
    std::vector<double> vMs;
    for (const clk::time_point& t : vWoken)
        vMs.push_back(std::chrono::duration<double, std::milli>(t - t0).count());
    std::sort(vMs.begin(), vMs.end());
    return {vMs[vMs.size() / 2], vMs.back()};
}
