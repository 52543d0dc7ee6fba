// Colour cycling of the viewer on a real X server: the viewer's first window, as large as the
// screen, with its picture computed and a zoom rectangle shown, cycles its palette while the
// message loop runs as the program's does. Each repetition cycles for two seconds and reports
// the steps per second (every step presents the whole window again through the moved palette)
// and how long messages posted by another thread every 5 ms waited until the loop took them
// (the window's responsiveness while the colours move). Repetitions alternate with quiet
// periods of the same length without cycling, whose post delays are the baseline. Needs DISPLAY,
// ideally a 1920 by 1080 screen (an Xvfb screen of that size: -screen 1 1920x1080x24, then
// DISPLAY=:N.1).
#include "client/tessra.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;
const ULONG msgProbe = WM_USER + 11;
const ULONG msgRunEnded = WM_USER + 12;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct period {
    double dStepsPerSecond;
    double dPostMedianMs;
    double dPostMaxMs;
};

// Runs the loop for dSeconds; a prober posts every 5 ms with its time in mp1 (microseconds).
period runFor(menuPmThread* pThread, menuWindowTree* pW, double dSeconds) {
    std::atomic<bool> bStop{false};
    steadyClock::time_point t0 = steadyClock::now();
    HWND hwnd = pW->hwndClient;
    std::thread prober([&] {
        while (!bStop) {
            auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(steadyClock::now() - t0);
            WinPostMsg(hwnd, msgProbe, MPFROMLONG((ULONG)us.count()), MPVOID);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        WinPostMsg(hwnd, msgRunEnded, MPVOID, MPVOID);
    });
    std::vector<double> vDelays;
    unsigned long cSteps = 0;
    steadyClock::time_point tEnd = t0 + std::chrono::duration_cast<steadyClock::duration>(
                                            std::chrono::duration<double>(dSeconds));
    QMSG qmsg;
    while (WinGetMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0)) {
        if (qmsg.msg == msgRunEnded)
            break;
        if (qmsg.msg == msgProbe) {
            auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(steadyClock::now() - t0);
            vDelays.push_back((double)(us.count() - (long)LONGFROMMP(qmsg.mp1)) / 1000.0);
            if (steadyClock::now() >= tEnd)
                bStop = true;
            continue;
        }
        if (qmsg.msg == WM_CYCLESTEP)
            ++cSteps;
        WinDispatchMsg(pThread->hab, &qmsg);
    }
    prober.join();
    double dElapsed = std::chrono::duration<double>(steadyClock::now() - t0).count();
    return period{(double)cSteps / dElapsed, median(vDelays),
                  vDelays.empty() ? 0 : *std::max_element(vDelays.begin(), vDelays.end())};
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::printf("cycle_bench: DISPLAY is not set; nothing measured\n");
        return 0;
    }
    int cReps = argc > 1 ? std::atoi(argv[1]) : 5;
    char acList[] = "/tmp/tessra-cycle-bench-XXXXXX";
    int fd = mkstemp(acList);
    if (fd < 0)
        return 1;
    close(fd);
    {
        std::ofstream os(acList);
        os << PLANESET_MODULE << "\n";
    }
    // The viewer's remembered choices in a folder of the benchmark's own, never the user's.
    char acConfig[] = "/tmp/tessra-cycle-bench-config-XXXXXX";
    if (mkdtemp(acConfig) == nullptr)
        return 1;
    setenv("XDG_CONFIG_HOME", acConfig, 1);
    registerClientResources();
    std::vector<std::string> vArgs = {"client", acList};
    std::vector<char*> vArgv = {vArgs[0].data(), vArgs[1].data(), nullptr};
    auto* pProcess = new menuPmProcess(2, vArgv.data());
    if (!pProcess->isSuccessfull() || !pProcess->init()) {
        std::fprintf(stderr, "cycle_bench: the viewer did not start\n");
        return 1;
    }
    auto* pThread = (menuPmThread*)pProcess->pProcessThread;
    if (!pThread->init()) {
        std::fprintf(stderr, "cycle_bench: the first window did not start\n");
        return 1;
    }
    auto* pW = dynamic_cast<menuWindowTree*>(pThread->structTreeWindows.pFirst);
    // The picture first (a second of loop is plenty for the default view), then a zoom
    // rectangle in the middle, as a user drags it.
    runFor(pThread, pW, 1.0);
    HWND hwnd = pW->hwndClient;
    LONG xa = pW->oEngine.iSizeX / 2, ya = pW->oEngine.iSizeY / 2;
    WinSendMsg(hwnd, WM_BUTTON1DOWN, MPFROM2SHORT(xa, ya), MPVOID);
    WinSendMsg(hwnd, WM_MOUSEMOVE, MPFROM2SHORT(xa + 150, ya + 40), MPVOID);
    WinSendMsg(hwnd, WM_BUTTON1UP, MPFROM2SHORT(xa + 150, ya + 40), MPVOID);

    std::printf("screen %d x %d, zoom state %u, %d repetitions of 2 s each way\n",
                pW->oEngine.iSizeX, pW->oEngine.iSizeY, pW->eZoomState, cReps);
    std::vector<double> vSteps, vPostCycling, vPostMaxCycling, vPostQuiet;
    for (int r = 0; r < cReps; ++r) {
        WinSendMsg(hwnd, WM_COMMAND, MPFROMSHORT(IDM_CYCLE), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
        period on = runFor(pThread, pW, 2.0);
        WinSendMsg(hwnd, WM_COMMAND, MPFROMSHORT(IDM_CYCLE), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
        period off = runFor(pThread, pW, 2.0);
        vSteps.push_back(on.dStepsPerSecond);
        vPostCycling.push_back(on.dPostMedianMs);
        vPostMaxCycling.push_back(on.dPostMaxMs);
        vPostQuiet.push_back(off.dPostMedianMs);
        std::printf("rep %d: %.1f steps/s, post delay median %.2f ms (max %.1f) cycling, "
                    "%.2f ms quiet\n",
                    r + 1, on.dStepsPerSecond, on.dPostMedianMs, on.dPostMaxMs, off.dPostMedianMs);
    }
    auto range = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::make_pair(v.front(), v.back());
    };
    auto [sLo, sHi] = range(vSteps);
    auto [pLo, pHi] = range(vPostCycling);
    auto [qLo, qHi] = range(vPostQuiet);
    std::printf("steps/s: median %.1f (%.1f to %.1f)\n", median(vSteps), sLo, sHi);
    std::printf("post delay while cycling: median %.2f ms (%.2f to %.2f), largest %.1f ms\n",
                median(vPostCycling), pLo, pHi,
                *std::max_element(vPostMaxCycling.begin(), vPostMaxCycling.end()));
    std::printf("post delay quiet: median %.2f ms (%.2f to %.2f)\n", median(vPostQuiet), qLo, qHi);
    pThread->destructAll();
    pProcess->destructAll();
    delete pProcess;
    unlink(acList);
    std::string sRemove = std::string("rm -rf '") + acConfig + "'";
    (void)!std::system(sRemove.c_str());
    return 0;
}
