// Soak of DosKillThread: workers loop through short killable calls into a loaded module, the
// layer's locking right after them (a noexcept stretch of bookkeeping and the busy-wait
// sampling), heap buffers held by RAII, socket I/O and timed waits, and are killed at random
// moments, one kill at a time, KILLS times in all (default 10000). The process must survive
// every kill; at the end no buffer may be left, the shared mutex semaphore must be free, and
// every kill must have returned only with its thread gone.
//
//     kill_soak [KILLS]
//
// Prints the kills by the stretch the worker was in when its killer started, and the time taken.
// Exit code 0 when every check held, 1 otherwise.
#include "cpTestModule.hpp"
#include "platform/dos.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> iLiveBuffers{0};
std::atomic<int> iFailures{0};

void fail(const char* pszWhat) {
    ++iFailures;
    std::fprintf(stderr, "kill_soak: %s\n", pszWhat);
}

struct trackedBuffer {
    std::vector<char> ac;
    explicit trackedBuffer(size_t cb) : ac(cb, 'x') { ++iLiveBuffers; }
    ~trackedBuffer() { --iLiveBuffers; }
};

// Where a worker is; the killer reads it just before the kill.
enum phase { computing, afterCall, locking, socketIo, restOfRound, phaseCount };
const char* const apszPhase[phaseCount] = {"in the killable call", "right after the call",
                                           "locking", "socket I/O", "rest of the round"};

// Locking with cancellation disabled under a noexcept frame, as a destructor would do it: a
// forced unwind that started anywhere in here would end the process.
void lockedStep(HMTX h) noexcept {
    int iOld;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOld);
    DosRequestMutexSem(h, SEM_INDEFINITE_WAIT);
    DosEnterCritSec();
    DosExitCritSec();
    DosReleaseMutexSem(h);
    pthread_setcancelstate(iOld, &iOld);
}

struct worker {
    HMTX hShared;
    HEV hNever;
    pFctCpSpin pSpin;
    int aiSock[2];
    std::atomic<int> iPhase{computing};
    std::atomic<pid_t> iLinux{0};
    std::atomic<bool> bStarted{false};
    std::uint64_t iRounds = 0;
    cpSpinArgs spin{1, 0, 0};

    static void main(void* pv) {
        worker* p = static_cast<worker*>(pv);
        p->iLinux = static_cast<pid_t>(syscall(SYS_gettid));
        p->bStarted = true;
        for (;;) {
            trackedBuffer b(256 + p->iRounds % 2048);
            p->iPhase.store(computing, std::memory_order_relaxed);
            // Short calls, so that many kills land at their edges.
            p->spin.iRounds = 1 + p->iRounds % 7;
            DosCallKillable(p->pSpin, &p->spin);
            p->iPhase.store(afterCall, std::memory_order_relaxed);
            lockedStep(p->hShared);
            p->iPhase.store(locking, std::memory_order_relaxed);
            DosRequestMutexSem(p->hShared, SEM_INDEFINITE_WAIT);
            auto pInner = std::make_unique<trackedBuffer>(128);
            DosRequestMutexSem(p->hShared, 2); // re-entrant
            DosReleaseMutexSem(p->hShared);
            DosReleaseMutexSem(p->hShared);
            p->iPhase.store(socketIo, std::memory_order_relaxed);
            char ac[32] = "ping";
            if (write(p->aiSock[0], ac, sizeof ac) != sizeof ac)
                fail("socket write");
            if (read(p->aiSock[1], ac, sizeof ac) != sizeof ac)
                fail("socket read");
            p->iPhase.store(restOfRound, std::memory_order_relaxed);
            if (p->iRounds % 256 == 255)
                DosWaitEventSem(p->hNever, 1);
            ++p->iRounds;
        }
    }
};

bool taskExists(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// True once the Linux thread has left /proc (at most 10 s): a join returns when the thread has
// ended, and the kernel removes the entry a moment later.
bool taskGoneSoon(pid_t tid) {
    for (int i = 0; i < 10000; ++i) {
        if (!taskExists(tid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    long iKills = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    if (argc > 2 || iKills <= 0) {
        std::fprintf(stderr, "usage: kill_soak [KILLS]\n");
        return 2;
    }
    char acFail[256];
    HMODULE hmod = 0;
    PFN pfn = nullptr;
    if (DosLoadModule(acFail, sizeof acFail, "cpTestNextTo", &hmod) != NO_ERROR ||
        DosQueryProcAddr(hmod, 0, "cpSpin", &pfn) != NO_ERROR) {
        std::fprintf(stderr, "kill_soak: cannot load cpTestNextTo (%s)\n", acFail);
        return 1;
    }
    HMTX hShared;
    HEV hNever;
    if (DosCreateMutexSem(nullptr, &hShared, 0, FALSE) != NO_ERROR ||
        DosCreateEventSem(nullptr, &hNever, 0, FALSE) != NO_ERROR)
        return 1;

    constexpr int iWorkers = 4;
    std::vector<std::unique_ptr<worker>> workers;
    std::vector<TID> tids(iWorkers, 0);
    for (int i = 0; i < iWorkers; ++i) {
        auto p = std::make_unique<worker>();
        p->hShared = hShared;
        p->hNever = hNever;
        p->pSpin = reinterpret_cast<pFctCpSpin>(pfn);
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, p->aiSock) != 0)
            return 1;
        workers.push_back(std::move(p));
    }
    long aiByPhase[phaseCount] = {};
    std::uint64_t iRounds = 0;
    std::mt19937 rng(20261225);
    auto t0 = std::chrono::steady_clock::now();
    auto kill = [&](int i) {
        worker& w = *workers[i];
        ++aiByPhase[w.iPhase.load(std::memory_order_relaxed)];
        pid_t lt = w.iLinux;
        if (DosKillThread(tids[i]) != NO_ERROR)
            fail("DosKillThread failed");
        if (!taskGoneSoon(lt))
            fail("a killed thread still runs");
        iRounds += w.iRounds;
        char ac[256];
        while (recv(w.aiSock[1], ac, sizeof ac, MSG_DONTWAIT) > 0) {
        }
    };
    auto start = [&](int i) {
        worker& w = *workers[i];
        w.iRounds = 0;
        w.bStarted = false;
        w.iPhase = computing;
        if (DosCreateThread(&tids[i], worker::main, &w, 0, 262144) != NO_ERROR) {
            fail("DosCreateThread failed");
            return false;
        }
        while (!w.bStarted)
            std::this_thread::yield();
        return true;
    };
    // All workers run at once (they contend for the shared semaphore, so its requests take the
    // busy-wait path); they are killed in turn and started again.
    bool bOk = true;
    for (int i = 0; i < iWorkers && bOk; ++i)
        bOk = start(i);
    for (long k = 0; k < iKills && bOk; ++k) {
        int i = static_cast<int>(k % iWorkers);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        kill(i);
        bOk = k + iWorkers >= iKills || start(i);
    }
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (iLiveBuffers != 0)
        fail("buffers of killed threads were not freed");
    if (DosRequestMutexSem(hShared, SEM_IMMEDIATE_RETURN) != NO_ERROR)
        fail("a killed thread left the mutex semaphore owned");
    else if (DosReleaseMutexSem(hShared) != NO_ERROR || DosCloseMutexSem(hShared) != NO_ERROR)
        fail("the mutex semaphore");
    if (DosCloseEventSem(hNever) != NO_ERROR)
        fail("a killed waiter still counts on the event semaphore");
    for (auto& p : workers) {
        close(p->aiSock[0]);
        close(p->aiSock[1]);
    }
    if (iRounds == 0)
        fail("the workers never got through a round");
    std::printf("kill_soak: %ld kills in %.1f s (%.2f ms each), %llu worker rounds\n", iKills,
                dSeconds, dSeconds * 1000 / static_cast<double>(iKills),
                static_cast<unsigned long long>(iRounds));
    for (int e = 0; e < phaseCount; ++e)
        std::printf("  %-22s %ld\n", apszPhase[e], aiByPhase[e]);
    std::printf("kill_soak: %s\n", iFailures == 0 ? "every check held" : "FAILED");
    return iFailures == 0 ? 0 : 1;
}
