// Threads on pthreads: creation with the layer's own small identifiers, the registry from
// identifier to pthread and Linux thread id, DosKillThread (pthread_cancel + pthread_join),
// priorities (scheduling policy and per-thread nice value), information blocks, DosExit and
// killable calls.
//
// Lifetime of a thread made by DosCreateThread. The record is made by the creator and stands in
// the registry until the thread is gone. The thread's start routine holds an exit guard that,
// on any exit (return, DosExit, a kill's forced unwind), releases every mutex semaphore the
// thread owns and then, under the registry lock, either
// - detaches itself, removes and frees its record (nobody is killing it), or
// - leaves the record to its killer, who has claimed it: the killer joins the thread, then
//   removes and frees the record.
// Both happen under the registry lock, so exactly one side frees the record and a thread is
// either detached or joined, never both, never neither.
//
// Killing. Threads run with deferred cancellation all their life; the layer never switches a
// thread to asynchronous cancellation (glibc may act on a cancellation left pending by that
// mode after the switch back, even with cancellation disabled, and the forced unwind then starts
// in whatever code runs next, a noexcept frame included). DosKillThread cancels the thread, so
// that it ends at its next blocking wait, and, when the thread is inside a killable call, also
// sends it the kill signal. The signal's handler ends the thread only while the thread runs the
// killable call itself (the plug-in's pure computation and the few instructions of
// DosCallKillable around it, which hold no lock and no object with a destructor): it checks a
// thread-local mark that DosCallKillable sets just before the call and clears right after it.
// Anywhere else the handler returns at once and the pending cancellation ends the thread at its
// next wait. The handler ends the thread with the pending cancellation (a forced unwind from the
// signal frame through the plug-in's frames), as asynchronous cancellation would, but only ever
// from inside the killable call.
#include "threadInternal.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cp {

namespace {

constexpr ULONG iDefaultStack = 1048576;

struct registry {
    std::mutex mtx;
    std::condition_variable changed;
    std::map<TID, threadRecord*> threads;
    TID iNextTid = 2; // 1 is kept for the primary thread
};

registry& reg() {
    static registry* p = new registry; // never destroyed: threads may outlive static objects
    return *p;
}

thread_local threadRecord* tlsSelf = nullptr;

// ---- The kill signal --------------------------------------------------------------------------

// The record of the calling thread while it is inside a killable call, else null. Initial-exec,
// so that the signal handler reads it without a call into the dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local threadRecord* tlsKillable = nullptr;

int killSignal() {
    return SIGRTMIN + 5;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer defers signals that arrive outside its interceptors until the thread next
// calls one, so a thread computing in a plug-in would not see the kill before the call ends.
// The handler is therefore installed with the C library's own sigaction, and it and the code it
// runs are not instrumented.
extern "C" int __sigaction(int, const struct sigaction*, struct sigaction*);
#define TESSRA_NO_TSAN __attribute__((no_sanitize("thread")))
int installHandler(int iSignal, const struct sigaction* pAction) {
    return __sigaction(iSignal, pAction, nullptr);
}
#else
#define TESSRA_NO_TSAN
int installHandler(int iSignal, const struct sigaction* pAction) {
    return ::sigaction(iSignal, pAction, nullptr);
}
#endif

// The marks of the killable stretch, read and written by the compiler's atomic built-ins
// inlined into the stretch. Under ThreadSanitizer the members of std::atomic stay calls into
// instrumented code and its run time, whose locks a kill arriving there would unwind out of and
// leave held; the built-ins in an uninstrumented function are plain instructions.
__attribute__((always_inline)) TESSRA_NO_TSAN inline void storeMark(std::atomic<bool>& b,
                                                                    bool bValue) {
    static_assert(sizeof(std::atomic<bool>) == sizeof(bool));
    __atomic_store_n(reinterpret_cast<bool*>(&b), bValue, __ATOMIC_SEQ_CST);
}
__attribute__((always_inline)) TESSRA_NO_TSAN inline bool loadMark(const std::atomic<bool>& b) {
    return __atomic_load_n(reinterpret_cast<const bool*>(&b), __ATOMIC_SEQ_CST);
}
__attribute__((always_inline)) TESSRA_NO_TSAN inline void signalFence() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Ends the calling thread, which a killer has cancelled: its cancellation is pending, so the
// test acts on it (a forced unwind from here). pthread_exit is only the fallback. The mark goes
// first: a kill signal that arrives later, while the thread unwinds and exits, finds no mark and
// leaves the thread alone (a second unwind there would start in the exit's own code).
[[noreturn]] TESSRA_NO_TSAN void endKilledThread() {
    tlsKillable = nullptr;
    signalFence();
    pthread_testcancel();
    pthread_exit(PTHREAD_CANCELED);
}

// The kill signal: acts only inside a killable call of a thread that a killer wants gone.
TESSRA_NO_TSAN void onKillSignal(int, siginfo_t* pInfo, void*) {
    if (pInfo->si_code != SI_TKILL || pInfo->si_pid != getpid())
        return;
    threadRecord* p = tlsKillable;
    if (p != nullptr && loadMark(p->bKillRequested))
        endKilledThread();
}

// Installs the handler once for the process and unblocks the signal for the calling thread
// (which may have inherited a mask that blocks it). Runs with cancellation disabled.
bool prepareKillSignal(threadRecord* p) {
    static const bool bInstalled = [] {
        struct sigaction sa {};
        sa.sa_sigaction = onKillSignal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        return installHandler(killSignal(), &sa) == 0;
    }();
    if (!bInstalled)
        return false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, killSignal());
    if (pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0)
        return false;
    p->bKillSignalReady = true;
    return true;
}

// Cancels a thread and, when it is inside a killable call, sends it the kill signal as well.
// hThread must stay valid meanwhile (the thread is claimed, or the registry lock is held).
void cancelThread(threadRecord* p, pthread_t hThread) {
    pthread_cancel(hThread);
    // After the cancellation, so that a thread that sees the request finds it pending. The thread
    // marks itself inside before it checks the request: one of the two sees the other.
    p->bKillRequested.store(true, std::memory_order_seq_cst);
    if (p->bInKillable.load(std::memory_order_seq_cst))
        pthread_kill(hThread, killSignal());
}

pid_t linuxTid() noexcept {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A free identifier; called under the registry lock.
TID newTid(registry& r) {
    for (;;) {
        TID tid = r.iNextTid++;
        if (r.iNextTid == 0)
            r.iNextTid = 2;
        if (tid > 1 && r.threads.find(tid) == r.threads.end())
            return tid;
    }
}

// ---- Priority mapping ---------------------------------------------------------------------
//
// PRTYC_IDLETIME     -> SCHED_IDLE (the level is recorded; Linux has no levels there).
// PRTYC_REGULAR      -> SCHED_OTHER, nice = base - round(level * 10 / 31): level 0 is the
//                       process's nice value at start-up (base), level 31 is base - 10.
// PRTYC_FOREGROUNDSERVER -> SCHED_OTHER, nice = base - 10 - round(level * 5 / 31).
// PRTYC_TIMECRITICAL -> SCHED_OTHER, nice = base - 15 - round(level * 5 / 31); never a
//                       real-time policy, which could starve the machine.
// Nice values are clamped to -20..19. Linux refuses an unprivileged thread (without
// CAP_SYS_NICE, beyond RLIMIT_NICE) to lower its nice value or to leave SCHED_IDLE; what is
// refused is left as it was, the nice value goes as far as RLIMIT_NICE allows, tib2_ulpri
// records what is in effect, and DosSetPriority returns ERROR_NOT_PERMITTED.

int baseNice() {
    static int iBase = [] {
        errno = 0;
        int i = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno ? 0 : i;
    }();
    return iBase;
}

int niceFor(ULONG ulClass, ULONG ulLevel) {
    int i = static_cast<int>(ulLevel);
    int iNice;
    switch (ulClass) {
    case PRTYC_FOREGROUNDSERVER:
        iNice = baseNice() - 10 - (i * 5 + 15) / 31;
        break;
    case PRTYC_TIMECRITICAL:
        iNice = baseNice() - 15 - (i * 5 + 15) / 31;
        break;
    default:
        iNice = baseNice() - (i * 10 + 15) / 31;
        break;
    }
    return std::clamp(iNice, -20, 19);
}

// The lowest level of a class whose nice value is not above iNice (31 if none): the level in
// effect for a thread at that nice value.
ULONG levelFor(ULONG ulClass, int iNice) {
    for (ULONG l = 0; l < 31; ++l)
        if (niceFor(ulClass, l) <= iNice)
            return l;
    return 31;
}

// Class and level of a Linux thread as the system has it (for threads the layer meets first).
ULONG priorityOf(pid_t tid) {
    if (sched_getscheduler(tid) == SCHED_IDLE)
        return PRTYC_IDLETIME << 8;
    errno = 0;
    int iNice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno)
        return PRTYC_REGULAR << 8;
    return (PRTYC_REGULAR << 8) | levelFor(PRTYC_REGULAR, iNice);
}

// Applies class and level to a Linux thread; *pulPri receives what is in effect.
APIRET applyPriority(pid_t tid, ULONG ulClass, ULONG ulLevel, ULONG ulOld, ULONG* pulPri) {
    *pulPri = ulOld;
    sched_param param{};
    param.sched_priority = 0;
    if (ulClass == PRTYC_IDLETIME) {
        if (sched_setscheduler(tid, SCHED_IDLE, &param) != 0)
            return errno == ESRCH ? ERROR_INVALID_THREADID : ERROR_NOT_PERMITTED;
        *pulPri = (ulClass << 8) | ulLevel;
        return NO_ERROR;
    }
    int iPolicy = sched_getscheduler(tid);
    if (iPolicy < 0)
        return ERROR_INVALID_THREADID;
    if (iPolicy != SCHED_OTHER && sched_setscheduler(tid, SCHED_OTHER, &param) != 0)
        return errno == ESRCH ? ERROR_INVALID_THREADID : ERROR_NOT_PERMITTED; // left as it was
    int iTarget = niceFor(ulClass, ulLevel);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), iTarget) == 0) {
        *pulPri = (ulClass << 8) | ulLevel;
        return NO_ERROR;
    }
    if (errno == ESRCH)
        return ERROR_INVALID_THREADID;
    // Refused: go as far as RLIMIT_NICE allows (nice down to 20 - limit).
    errno = 0;
    int iNow = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno)
        iNow = niceFor(ulClass, 0);
    rlimit lim{};
    int iFloor = 20;
    if (getrlimit(RLIMIT_NICE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        iFloor = 20 - static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 40));
    else if (lim.rlim_cur == RLIM_INFINITY)
        iFloor = -20;
    int iReached = iNow;
    if (iFloor < iNow && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), iFloor) == 0)
        iReached = iFloor;
    *pulPri = (ulClass << 8) | levelFor(ulClass, iReached);
    return ERROR_NOT_PERMITTED;
}

// ---- Records --------------------------------------------------------------------------------

// Fills the information block of the calling thread (its stack from pthread_getattr_np).
void fillRecord(threadRecord* p) {
    p->hThread = pthread_self();
    p->iLinuxTid = linuxTid();
    p->tib.tib_pexchain = nullptr;
    p->tib.tib_ptib2 = &p->tib2;
    p->tib.tib_version = 20;
    p->tib.tib_ordinal = p->tid;
    p->tib2.tib2_ultid = p->tid;
    p->tib2.tib2_version = 20;
    p->tib2.tib2_ulpri = priorityOf(p->iLinuxTid);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* pStack = nullptr;
        size_t cb = 0;
        if (pthread_attr_getstack(&attr, &pStack, &cb) == 0) {
            p->tib.tib_pstack = pStack;
            p->tib.tib_pstacklimit = static_cast<char*>(pStack) + cb;
        }
        pthread_attr_destroy(&attr);
    }
}

// A thread the layer did not create ends: its record goes with it.
void foreignThreadEnds(threadRecord* p) noexcept {
    noCancelScope noCancel;
    releaseOwnedSemaphores(p);
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mtx);
        p->iLinuxTid = 0;
        r.threads.erase(p->tid);
    }
    r.changed.notify_all();
    tlsSelf = nullptr;
    delete p;
}

struct foreignHolder {
    threadRecord* p = nullptr;
    ~foreignHolder() {
        if (p)
            foreignThreadEnds(p);
    }
};
thread_local foreignHolder tlsForeign;

// The end of a thread made by DosCreateThread, however it ends.
class exitGuard {
public:
    explicit exitGuard(threadRecord* p) noexcept : pRecord(p) {}
    ~exitGuard() {
        noCancelScope noCancel;
        releaseOwnedSemaphores(pRecord);
        registry& r = reg();
        bool bFree = false;
        {
            std::lock_guard<std::mutex> lock(r.mtx);
            pRecord->iLinuxTid = 0;
            if (!pRecord->bClaimed) {
                r.threads.erase(pRecord->tid);
                pthread_detach(pthread_self());
                bFree = true;
            }
        }
        r.changed.notify_all();
        tlsSelf = nullptr;
        if (bFree)
            delete pRecord;
    }
    exitGuard(const exitGuard&) = delete;
    exitGuard& operator=(const exitGuard&) = delete;

private:
    threadRecord* pRecord;
};

void* threadMain(void* pv) {
    threadRecord* p = static_cast<threadRecord*>(pv);
    int iOld;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOld);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &iOld);
    tlsSelf = p;
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mtx);
        fillRecord(p);
        p->bStarted = true;
    }
    r.changed.notify_all();
    exitGuard guard(p);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &iOld);
    pthread_testcancel(); // killed before it started: the procedure never runs
    p->pFct(p->pParam);
    return nullptr;
}

size_t stackSizeFor(ULONG cbStack) {
    size_t cb = cbStack ? cbStack : iDefaultStack;
    long iPage = sysconf(_SC_PAGESIZE);
    size_t cbPage = iPage > 0 ? static_cast<size_t>(iPage) : 4096;
    long iMin = sysconf(_SC_THREAD_STACK_MIN);
    size_t cbMin = iMin > 0 ? static_cast<size_t>(iMin) : 16384;
    cb = std::max(cb, cbMin);
    return (cb + cbPage - 1) / cbPage * cbPage;
}

// ---- Process information block --------------------------------------------------------------

// NUL-separated copy of a file's contents (the command line).
std::string readAll(const char* pszPath) {
    std::string s;
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char ac[4096];
    ssize_t n;
    while ((n = read(fd, ac, sizeof ac)) > 0)
        s.append(ac, static_cast<size_t>(n));
    close(fd);
    return s;
}

PIB* processBlock() {
    static PIB* pPib = [] {
        PIB* p = new PIB{};
        p->pib_ulpid = static_cast<ULONG>(getpid());
        p->pib_ulppid = static_cast<ULONG>(getppid());
        p->pib_hmte = 0;
        std::string sCmd = readAll("/proc/self/cmdline");
        sCmd.push_back('\0');
        sCmd.push_back('\0');
        p->pib_pchcmd = new char[sCmd.size()];
        std::memcpy(p->pib_pchcmd, sCmd.data(), sCmd.size());
        std::string sEnv;
        for (char** pp = environ; pp && *pp; ++pp) {
            sEnv.append(*pp);
            sEnv.push_back('\0');
        }
        sEnv.push_back('\0');
        p->pib_pchenv = new char[sEnv.size()];
        std::memcpy(p->pib_pchenv, sEnv.data(), sEnv.size());
        p->pib_flstatus = 0;
        p->pib_ultype = 3;
        return p;
    }();
    return pPib;
}

} // namespace

threadRecord* currentThread() noexcept {
    if (tlsSelf)
        return tlsSelf;
    noCancelScope noCancel;
    threadRecord* p = new (std::nothrow) threadRecord;
    if (!p)
        return nullptr;
    registry& r = reg();
    try {
        std::lock_guard<std::mutex> lock(r.mtx);
        bool bPrimary = linuxTid() == getpid() && r.threads.find(1) == r.threads.end();
        p->tid = bPrimary ? 1 : newTid(r);
        fillRecord(p);
        p->bStarted = true;
        r.threads.emplace(p->tid, p);
    } catch (const std::bad_alloc&) {
        delete p;
        return nullptr;
    }
    tlsSelf = p;
    tlsForeign.p = p;
    return p;
}

TID currentTid() noexcept {
    threadRecord* p = currentThread();
    return p ? p->tid : 0;
}

} // namespace cp

using namespace cp;

// The stack is cbStack bytes (0: 1 MiB) rounded up to the page size and to the system's
// minimum. Returns once the new thread has recorded its information block.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, void* pParam, ULONG, ULONG cbStack) {
    if (!ptid || !pfn)
        return ERROR_INVALID_PARAMETER;
    noCancelScope noCancel;
    *ptid = 0;
    if (!currentThread()) // the creator is known first, so the primary thread gets 1
        return ERROR_NOT_ENOUGH_MEMORY;
    threadRecord* p = new (std::nothrow) threadRecord;
    if (!p)
        return ERROR_NOT_ENOUGH_MEMORY;
    p->bLayerThread = true;
    p->pFct = pfn;
    p->pParam = pParam;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, stackSizeFor(cbStack)) != 0) {
        pthread_attr_destroy(&attr);
        delete p;
        return ERROR_INVALID_PARAMETER;
    }
    registry& r = reg();
    TID tid;
    try {
        std::lock_guard<std::mutex> lock(r.mtx);
        tid = p->tid = newTid(r);
        r.threads.emplace(tid, p);
    } catch (const std::bad_alloc&) {
        pthread_attr_destroy(&attr);
        delete p;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    pthread_t h;
    int rc = pthread_create(&h, &attr, threadMain, p);
    pthread_attr_destroy(&attr);
    std::unique_lock<std::mutex> lock(r.mtx);
    if (rc != 0) {
        r.threads.erase(tid);
        lock.unlock();
        delete p;
        return rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
    }
    // The hand-shake: the thread may even have ended already (then its record is gone).
    r.changed.wait(lock, [&] {
        auto it = r.threads.find(tid);
        return it == r.threads.end() || it->second->bStarted;
    });
    *ptid = tid;
    return NO_ERROR;
}

namespace cp {
namespace {

// What a killer does with a thread it found: nothing (gone already), wait until another
// killer has it gone, cancel a thread the layer did not create and wait until its owner has
// joined it, or cancel and join a thread of the layer's that it has claimed.
enum class killPlan { gone, waitForOther, cancelForeign, cancelAndJoin };

// Under the registry lock: finds tid, waits until it has started, and claims it when this
// killer is to join it. *pp is the record for the plans that need it.
killPlan planKill(std::unique_lock<std::mutex>& lock, registry& r, TID tid, threadRecord** pp) {
    threadRecord* p;
    for (;;) {
        auto it = r.threads.find(tid);
        if (it == r.threads.end())
            return killPlan::gone;
        p = it->second;
        if (p->bStarted)
            break;
        r.changed.wait(lock);
    }
    *pp = p;
    if (p->bClaimed)
        return killPlan::waitForOther;
    p->bClaimed = true;
    return p->bLayerThread ? killPlan::cancelAndJoin : killPlan::cancelForeign;
}

// Whether tid is the calling thread; under the registry lock.
bool isCaller(registry& r, TID tid, threadRecord* pSelf) {
    auto it = r.threads.find(tid);
    if (it == r.threads.end())
        return false;
    threadRecord* p = it->second;
    return p == pSelf || (pSelf == nullptr && pthread_equal(p->hThread, pthread_self()));
}

// Ends the threads aTids[0..cTids-1]: every one is asked to end before the first is waited
// for, so that they unwind at the same time. Returns when all are gone.
APIRET killThreads(ULONG cTids, const TID* aTids) {
    threadRecord* pSelf = currentThread();
    registry& r = reg();
    std::unique_lock<std::mutex> lock(r.mtx);
    for (ULONG i = 0; i < cTids; i++)
        if (isCaller(r, aTids[i], pSelf))
            return ERROR_INVALID_FUNCTION;
    std::vector<killPlan> vPlan(cTids, killPlan::gone);
    std::vector<threadRecord*> vRecord(cTids, nullptr);
    std::vector<pthread_t> vHandle(cTids);
    bool bAny = false;
    for (ULONG i = 0; i < cTids; i++) {
        vPlan[i] = planKill(lock, r, aTids[i], &vRecord[i]);
        bAny = bAny || vPlan[i] != killPlan::gone;
        if (vPlan[i] == killPlan::cancelForeign && vRecord[i]->iLinuxTid != 0)
            cancelThread(vRecord[i], vRecord[i]->hThread); // registered, so not ended
        if (vPlan[i] == killPlan::cancelAndJoin)
            vHandle[i] = vRecord[i]->hThread;
    }
    lock.unlock();
    // The claims keep the threads joinable and their records alive, even if they end.
    for (ULONG i = 0; i < cTids; i++)
        if (vPlan[i] == killPlan::cancelAndJoin)
            cancelThread(vRecord[i], vHandle[i]);
    for (ULONG i = 0; i < cTids; i++)
        if (vPlan[i] == killPlan::cancelAndJoin)
            pthread_join(vHandle[i], nullptr);
    lock.lock();
    for (ULONG i = 0; i < cTids; i++)
        if (vPlan[i] == killPlan::cancelAndJoin)
            r.threads.erase(aTids[i]);
    lock.unlock();
    r.changed.notify_all();
    for (ULONG i = 0; i < cTids; i++)
        if (vPlan[i] == killPlan::cancelAndJoin)
            delete vRecord[i];
    // The threads of other killers and of other owners.
    lock.lock();
    for (ULONG i = 0; i < cTids; i++) {
        TID tid = aTids[i];
        if (vPlan[i] == killPlan::waitForOther || vPlan[i] == killPlan::cancelForeign)
            r.changed.wait(lock, [&] { return r.threads.find(tid) == r.threads.end(); });
    }
    return bAny ? NO_ERROR : ERROR_INVALID_THREADID;
}

} // namespace
} // namespace cp

// pthread_cancel (and the kill signal for a thread inside DosCallKillable), then pthread_join:
// returns when the thread is gone. The cancellation ends it at its next wait (semaphore, pipe,
// socket); inside DosCallKillable the signal ends it at once.
// Its exit guard has released every mutex semaphore it owned. Not a cancellation point itself.
// ERROR_INVALID_THREADID: no such thread; ERROR_INVALID_FUNCTION: the calling thread.
// A thread the layer did not create is cancelled and waited for until its record is gone (its
// owner joins it). When two threads kill the same thread, both return once it is gone.
APIRET DosKillThread(TID tid) {
    return DosKillThreads(1, &tid);
}

// As DosKillThread for each, but every thread is asked to end before the first is waited for.
// Identifiers of threads that are gone already are passed over; ERROR_INVALID_THREADID only when
// every one is; ERROR_INVALID_FUNCTION (and nothing done) when one is the calling thread.
APIRET DosKillThreads(ULONG cTids, const TID* aTids) {
    if (cTids != 0 && aTids == nullptr)
        return ERROR_INVALID_PARAMETER;
    noCancelScope noCancel;
    try {
        return killThreads(cTids, aTids);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Only PRTYS_THREAD; tid 0 is the calling thread. The level is the current level plus delta,
// kept within 0..31. The mapping onto Linux is described at applyPriority above.
APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG tid) {
    if (scope != PRTYS_THREAD)
        return scope <= PRTYS_PROCESSTREE ? ERROR_INVALID_FUNCTION : ERROR_INVALID_PARAMETER;
    if (ulClass > PRTYC_FOREGROUNDSERVER || delta < PRTYD_MINIMUM || delta > PRTYD_MAXIMUM)
        return ERROR_INVALID_PARAMETER;
    noCancelScope noCancel;
    if (tid == 0) {
        threadRecord* pSelf = currentThread();
        if (!pSelf)
            return ERROR_NOT_ENOUGH_MEMORY;
        tid = pSelf->tid;
    }
    registry& r = reg();
    // The registry lock is held across the system calls: while the record shows a Linux id the
    // thread has not ended, so the id cannot belong to another thread.
    std::lock_guard<std::mutex> lock(r.mtx);
    auto it = r.threads.find(tid);
    if (it == r.threads.end() || it->second->iLinuxTid == 0)
        return ERROR_INVALID_THREADID;
    threadRecord* p = it->second;
    ULONG ulOld = __atomic_load_n(&p->tib2.tib2_ulpri, __ATOMIC_RELAXED);
    ULONG ulNewClass = ulClass == PRTYC_NOCHANGE ? (ulOld >> 8) & 0xFF : ulClass;
    LONG iLevel = std::clamp<LONG>(static_cast<LONG>(ulOld & 0xFF) + delta, 0, 31);
    ULONG ulPri;
    APIRET rc = applyPriority(p->iLinuxTid, ulNewClass, static_cast<ULONG>(iLevel), ulOld, &ulPri);
    __atomic_store_n(&p->tib2.tib2_ulpri, ulPri, __ATOMIC_RELAXED);
    return rc;
}

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
    noCancelScope noCancel;
    if (pptib) {
        threadRecord* p = currentThread();
        if (!p) {
            *pptib = nullptr;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *pptib = &p->tib;
    }
    if (pppib) {
        try {
            *pppib = processBlock();
        } catch (const std::bad_alloc&) {
            *pppib = nullptr;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    return NO_ERROR;
}

// EXIT_THREAD: pthread_exit, which unwinds the thread's stack (its exit guard releases its
// mutex semaphores). EXIT_PROCESS (and any other action): exit with the result code.
void DosExit(ULONG action, ULONG result) {
    if (action == EXIT_THREAD)
        pthread_exit(nullptr);
    std::exit(static_cast<int>(result));
}

namespace {

// The calling thread's record, ready for the kill signal; null when the caller runs with
// cancellation disabled (it stays uncancellable) or the thread cannot be made killable. Never
// inlined: its scope's destructor would give DosCallKillable an exception table, and the C++
// personality routine ends the process when an unwind passes a frame with a table at an
// instruction that is not a call.
__attribute__((noinline)) threadRecord* killableCaller() {
    noCancelScope noCancel;
    if (noCancel.previousState() != PTHREAD_CANCEL_ENABLE)
        return nullptr;
    threadRecord* p = currentThread();
    if (p == nullptr || (!p->bKillSignalReady && !prepareKillSignal(p)))
        return nullptr;
    pthread_testcancel(); // binds the call now (no-op here), not inside the killable stretch
    return p;
}

} // namespace

// Between the two marks only pfn and this function's own instructions run: no lock, no object
// with a destructor (so the function has no exception table), nothing noexcept, so a forced
// unwind may start at any instruction of that stretch.
// The function is not instrumented by ThreadSanitizer, so that no call into its run time lies
// inside the stretch either.
TESSRA_NO_TSAN void DosCallKillable(void (*pfn)(void*), void* pArg) {
    if (!pfn)
        return;
    threadRecord* p = killableCaller();
    if (p == nullptr) {
        pfn(pArg);
        return;
    }
    tlsKillable = p; // before the mark that killers read, so the signal always finds it
    signalFence();
    storeMark(p->bInKillable, true);
    if (loadMark(p->bKillRequested))
        endKilledThread(); // killed before the mark: the killer may not have sent the signal
    pfn(pArg);
    signalFence();
    tlsKillable = nullptr;
    signalFence();
    storeMark(p->bInKillable, false);
}
