// Time from DosKillThread to its return, for a thread blocked on a mutex semaphore, on an event
// semaphore, in a socket read, in a socket write, and in the middle of a 0.5 s pure computation
// in a loaded module called through DosCallKillable. Each iteration starts a fresh thread, waits
// until it is in its state, and times the one kill; the median is reported as median_us.
#include "cpTestModule.hpp"
#include "platform/dos.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clockType = std::chrono::steady_clock;

// The enumerators double as benchmark arguments: each is registered with Arg below and cast back
// from state.range(0), so a new state needs a registration as well as a case in the switch.
enum blockState { mutexWait, eventWait, socketRead, socketWrite, computation };

pFctCpSpin pSpin = nullptr;
std::uint64_t iHalfSecondRounds = 0;

// Answers the one-letter scheduler state, or 0 if the stat entry cannot be read. The search runs
// from the last ')' because the thread name, itself in parentheses, may contain one: "12 (a) b) S
// 1" gives S.
char taskState(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s;
    if (!std::getline(f, s))
        return 0;
    size_t i = s.rfind(')');
    return i == std::string::npos || i + 2 >= s.size() ? 0 : s[i + 2];
}

struct victim {
    blockState e;
    HMTX hBusy;
    HEV hNever;
    int aiSock[2];
    std::atomic<pid_t> iLinux{0};
    cpSpinArgs spin{0, 0, 0};

    // Publishes the kernel's thread id before blocking, since /proc/self/task is indexed by that
    // id and ready() needs it.
    static void main(void* pv) {
        victim* p = static_cast<victim*>(pv);
        p->iLinux = static_cast<pid_t>(syscall(SYS_gettid));
        switch (p->e) {
        case mutexWait:
            DosRequestMutexSem(p->hBusy, SEM_INDEFINITE_WAIT);
            break;
        case eventWait:
            DosWaitEventSem(p->hNever, SEM_INDEFINITE_WAIT);
            break;
        case socketRead: {
            char c;
            // Blocks because nothing is written to the other end in this state, and that end stays
            // open, so no end of file arrives.
            benchmark::DoNotOptimize(read(p->aiSock[1], &c, 1));
            break;
        }
        case socketWrite: {
            // 4 MiB (1 << 22 = 4194304 bytes), meant to exceed what the socket buffers take while
            // nobody reads, so that the write blocks partway.
            std::vector<char> ac(1 << 22, 'w');
            benchmark::DoNotOptimize(write(p->aiSock[0], ac.data(), ac.size()));
            break;
        }
        case computation:
            DosCallKillable(pSpin, &p->spin);
            break;
        }
    }
    bool ready() {
        // A computing thread does not sleep, so its progress counter is the sign that it has
        // entered the loaded function.
        if (e == computation)
            return __atomic_load_n(&spin.iProgress, __ATOMIC_RELAXED) > 0;
        return iLinux != 0 && taskState(iLinux) == 'S';
    }
};

bool loadSpin() {
    if (pSpin)
        return true;
    char acFail[512];
    HMODULE hmod;
    if (DosLoadModule(acFail, sizeof acFail, "killBenchSpin", &hmod) != NO_ERROR) {
        std::fprintf(stderr, "killBenchSpin: %s\n", acFail);
        return false;
    }
    PFN pfn;
    if (DosQueryProcAddr(hmod, 0, "cpSpin", &pfn) != NO_ERROR)
        return false;
    pSpin = reinterpret_cast<pFctCpSpin>(pfn);
    // Rounds of a 0.5 s computation on this machine.
    cpSpinArgs args{2000, 0, 0};
    auto t0 = clockType::now();
    pSpin(&args);
    double dSeconds = std::chrono::duration<double>(clockType::now() - t0).count();
    // Scales the trial linearly: 2000 rounds in 0.1 s give 2000 * 0.5 / 0.1 = 10000. The lower
    // bound of 1e-6 s keeps the division finite.
    iHalfSecondRounds = static_cast<std::uint64_t>(2000 * 0.5 / std::max(dSeconds, 1e-6));
    return true;
}

void BM_kill(benchmark::State& state) {
    blockState e = static_cast<blockState>(state.range(0));
    if (!loadSpin()) {
        state.SkipWithError("cannot load killBenchSpin");
        return;
    }
    victim v;
    v.e = e;
    // TRUE makes this thread the initial owner, so the victim's request has to wait.
    DosCreateMutexSem(nullptr, &v.hBusy, 0, TRUE);
    DosCreateEventSem(nullptr, &v.hNever, 0, FALSE);
    socketpair(AF_UNIX, SOCK_STREAM, 0, v.aiSock);
    std::vector<double> samples;
    std::uint64_t iMaxProgress = 0;
    for (auto _ : state) {
        // Both resets must precede the thread's creation; otherwise ready() could accept the
        // previous victim's id or progress.
        v.iLinux = 0;
        v.spin = cpSpinArgs{iHalfSecondRounds, 0, 0};
        TID tid;
        DosCreateThread(&tid, victim::main, &v, 0, 1048576);
        while (!v.ready())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (e == computation) // some way into the half second
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto t0 = clockType::now();
        APIRET rc = DosKillThread(tid);
        double d = std::chrono::duration<double>(clockType::now() - t0).count();
        if (rc != NO_ERROR) {
            state.SkipWithError("DosKillThread failed");
            break;
        }
        iMaxProgress = std::max(iMaxProgress, v.spin.iProgress);
        state.SetIterationTime(d);
        samples.push_back(d);
        char ac[4096];
        // Empties what a killed writer left behind, so the next one starts with the same buffer
        // space. MSG_DONTWAIT ends the loop once nothing is left.
        while (recv(v.aiSock[1], ac, sizeof ac, MSG_DONTWAIT) > 0) {
        }
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // With all 40 samples this is index 20, the upper of the two middle values.
        state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
        state.counters["max_us"] = samples.back() * 1e6;
    }
    // Reaching the full round count means a victim was no longer computing, so its sample would
    // not measure an interrupted computation.
    if (e == computation && iMaxProgress >= iHalfSecondRounds)
        state.SkipWithError("the computation finished before the kill");
    close(v.aiSock[0]);
    close(v.aiSock[1]);
    DosReleaseMutexSem(v.hBusy);
    DosCloseMutexSem(v.hBusy);
    DosCloseEventSem(v.hNever);
}

} // namespace

// The count is fixed because only the short kill counts as time; reaching a minimum measuring time
// would take very many iterations, each with its untimed waits.
BENCHMARK(BM_kill)
    ->ArgName("state")
    ->Arg(mutexWait)
    ->Arg(eventWait)
    ->Arg(socketRead)
    ->Arg(socketWrite)
    ->Arg(computation)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
