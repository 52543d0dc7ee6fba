// Threads: creation, information blocks, priorities, DosKillThread in every blocking state and
// at random moments, and killable calls into a loaded module.
#include "cpTestModule.hpp"
#include "platform/dos.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <memory>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

pid_t linuxTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Live heap buffers held by RAII in worker frames; a kill must bring the count back.
std::atomic<int> iLiveBuffers{0};

struct trackedBuffer {
    std::vector<char> ac;
    explicit trackedBuffer(size_t cb) : ac(cb, 'x') { ++iLiveBuffers; }
    ~trackedBuffer() { --iLiveBuffers; }
};

// The state letter of a Linux thread of this process ('S' sleeping, 'R' running), or 0 when the
// thread is gone.
char taskState(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s;
    if (!std::getline(f, s))
        return 0;
    size_t i = s.rfind(')');
    return i == std::string::npos || i + 2 >= s.size() ? 0 : s[i + 2];
}

bool taskExists(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Waits until cond() holds (at most 10 s).
template <class F> bool eventually(F cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A thread procedure given as a lambda.
struct lambdaThread {
    std::function<void()> fct;
    static void main(void* p) { static_cast<lambdaThread*>(p)->fct(); }
};

TID startThread(lambdaThread& t, ULONG cbStack = 1048576) {
    TID tid = 0;
    EXPECT_EQ(DosCreateThread(&tid, lambdaThread::main, &t, CREATE_READY | STACK_SPARSE, cbStack),
              NO_ERROR);
    return tid;
}

// The test module with cpSpin, loaded once.
pFctCpSpin spinEntry() {
    static pFctCpSpin pFct = [] {
        char acFail[256];
        HMODULE hmod = 0;
        EXPECT_EQ(DosLoadModule(acFail, sizeof acFail, "cpTestNextTo", &hmod), NO_ERROR) << acFail;
        PFN pfn = nullptr;
        EXPECT_EQ(DosQueryProcAddr(hmod, 0, "cpSpin", &pfn), NO_ERROR);
        return reinterpret_cast<pFctCpSpin>(pfn);
    }();
    return pFct;
}

// ---- Creation and information blocks --------------------------------------------------------

TEST(threads, PrimaryThreadIsOneAndCreatedThreadsKnowTheirIdentifier) {
    PTIB pTib = nullptr;
    PPIB pPib = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&pTib, &pPib), NO_ERROR);
    ASSERT_NE(pTib, nullptr);
    ASSERT_NE(pPib, nullptr);
    EXPECT_EQ(pTib->tib_ptib2->tib2_ultid, 1u);
    EXPECT_EQ(pTib->tib_ordinal, 1u);
    EXPECT_EQ(pPib->pib_ulpid, static_cast<ULONG>(getpid()));
    EXPECT_EQ(pPib->pib_ulppid, static_cast<ULONG>(getppid()));
    EXPECT_NE(std::strstr(pPib->pib_pchcmd, "cp_thread_test"), nullptr);
    PTIB pAgain = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&pAgain, nullptr), NO_ERROR);
    EXPECT_EQ(pAgain, pTib); // one block per thread

    std::atomic<ULONG> ulSeen{0};
    lambdaThread t{[&] {
        PTIB p = nullptr;
        DosGetInfoBlocks(&p, nullptr);
        ulSeen = p->tib_ptib2->tib2_ultid;
    }};
    TID tid = startThread(t);
    EXPECT_GT(tid, 1u);
    ASSERT_TRUE(eventually([&] { return ulSeen != 0; }));
    EXPECT_EQ(ulSeen, tid);
}

TEST(threads, BadCreateArgumentsAreRefused) {
    TID tid = 5;
    EXPECT_EQ(DosCreateThread(nullptr, lambdaThread::main, nullptr, 0, 65536),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(&tid, nullptr, nullptr, 0, 65536), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosGetInfoBlocks(nullptr, nullptr), NO_ERROR);
}

// The stack is the size asked for (rounded up to pages), and the block describes the stack the
// thread really runs on.
TEST(threads, StackSizeIsHonoured) {
    const long iPage = sysconf(_SC_PAGESIZE);
    for (ULONG cb : {65536u + 100u, 262144u, 1048576u, 4194304u}) {
        SCOPED_TRACE(cb);
        std::atomic<bool> bDone{false};
        size_t cbSeen = 0;
        bool bLocalInside = false;
        lambdaThread t{[&] {
            PTIB p = nullptr;
            DosGetInfoBlocks(&p, nullptr);
            // The frame, not a local: AddressSanitizer may keep locals on a heap stack.
            char* pFrame = static_cast<char*>(__builtin_frame_address(0));
            bLocalInside = pFrame >= static_cast<char*>(p->tib_pstack) &&
                           pFrame < static_cast<char*>(p->tib_pstacklimit);
            cbSeen = static_cast<char*>(p->tib_pstacklimit) - static_cast<char*>(p->tib_pstack);
            bDone = true;
        }};
        startThread(t, cb);
        ASSERT_TRUE(eventually([&] { return bDone.load(); }));
        size_t cbRounded = (cb + iPage - 1) / iPage * iPage;
        EXPECT_TRUE(bLocalInside);
        // glibc keeps its guard page inside the size asked for, and may hand out a cached
        // stack of a thread that ended if it is at most four times as large.
        EXPECT_GE(cbSeen, cbRounded - static_cast<size_t>(iPage));
#ifndef __SANITIZE_THREAD__ // ThreadSanitizer raises small stacks to a minimum of its own
        EXPECT_LE(cbSeen, 4 * cbRounded);
#endif
    }
}

// ---- Priorities -----------------------------------------------------------------------------

bool hasCapSysNice() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    return data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32));
}

// Drops CAP_SYS_NICE from the calling thread's effective set (capabilities are per thread on
// Linux, so other threads keep theirs).
void dropCapSysNice() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
    ASSERT_FALSE(hasCapSysNice());
}

int niceOf(pid_t tid) {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// Runs body on a new thread of the layer that waits for nothing else, and waits for it.
void onWorker(const std::function<void(TID, pid_t)>& body) {
    std::atomic<bool> bDone{false};
    lambdaThread t{[&] {
        PTIB p = nullptr;
        DosGetInfoBlocks(&p, nullptr);
        body(p->tib_ptib2->tib2_ultid, linuxTid());
        bDone = true;
    }};
    startThread(t);
    ASSERT_TRUE(eventually([&] { return bDone.load(); }));
}

ULONG priorityOf(TID) {
    PTIB p = nullptr;
    DosGetInfoBlocks(&p, nullptr);
    return p->tib_ptib2->tib2_ulpri;
}

TEST(priorities, IdleTimeIsSchedIdleAndRegularIsNice) {
    onWorker([](TID tid, pid_t lt) {
        int iBase = niceOf(lt);
        EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_REGULAR << 8));
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, tid), NO_ERROR);
        EXPECT_EQ(sched_getscheduler(lt), SCHED_IDLE);
        EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_IDLETIME << 8));
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 5, 0), NO_ERROR);
        EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_IDLETIME << 8 | 5)); // class kept, level moved
        EXPECT_EQ(sched_getscheduler(lt), SCHED_IDLE);
        APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, -5, tid);
        if (hasCapSysNice()) {
            EXPECT_EQ(rc, NO_ERROR);
            EXPECT_EQ(sched_getscheduler(lt), SCHED_OTHER);
            EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_REGULAR << 8));
            EXPECT_EQ(niceOf(lt), iBase);
            // Level 31 of the regular class is ten nice steps up.
            EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 31, tid), NO_ERROR);
            EXPECT_EQ(niceOf(lt), std::max(iBase - 10, -20));
            EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_REGULAR << 8 | 31));
            EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, -31, tid), NO_ERROR);
            EXPECT_EQ(niceOf(lt), iBase);
        } else {
            EXPECT_EQ(rc, ERROR_NOT_PERMITTED);
            EXPECT_EQ(sched_getscheduler(lt), SCHED_IDLE);
        }
    });
}

// Set by another thread, as the message thread sets its workers' priorities.
TEST(priorities, SetFromAnotherThreadByIdentifier) {
    std::atomic<pid_t> lt{0};
    HEV hEnd;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hEnd, 0, FALSE), NO_ERROR);
    lambdaThread t{[&] {
        lt = linuxTid();
        DosWaitEventSem(hEnd, SEM_INDEFINITE_WAIT);
    }};
    TID tid = startThread(t);
    ASSERT_TRUE(eventually([&] { return lt != 0; }));
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, tid), NO_ERROR);
    EXPECT_EQ(sched_getscheduler(lt), SCHED_IDLE);
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, 0xFFFFFF), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_IDLETIME, 0, tid), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, 9, 0, tid), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 32, tid), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, -32, tid), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sched_getscheduler(lt), SCHED_IDLE); // the refused calls changed nothing
    EXPECT_EQ(DosPostEventSem(hEnd), NO_ERROR);
    ASSERT_TRUE(eventually([&] { return !taskExists(lt); }));
    // Once the thread has ended its identifier is refused.
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, tid), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosCloseEventSem(hEnd), NO_ERROR);
}

// Without CAP_SYS_NICE and with RLIMIT_NICE 0, Linux refuses every raise: the call says so and
// the thread keeps the priority it had, in the system and in its block.
TEST(priorities, RefusedRaiseIsReportedAndLeavesThePriority) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &old), 0);
    rlimit zero{0, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &zero), 0);
    onWorker([](TID tid, pid_t lt) {
        dropCapSysNice();
        int iNice = niceOf(lt);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 31, tid), ERROR_NOT_PERMITTED);
        EXPECT_EQ(niceOf(lt), iNice);
        EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_REGULAR << 8));
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, tid), NO_ERROR); // lowering
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, tid), ERROR_NOT_PERMITTED);
        EXPECT_EQ(sched_getscheduler(lt), SCHED_IDLE);
        EXPECT_EQ(priorityOf(tid), ULONG(PRTYC_IDLETIME << 8));
    });
    setrlimit(RLIMIT_NICE, &old);
}

// RLIMIT_NICE 25 permits nice values down to -5: a raise beyond goes that far, and the block
// records the level that is in effect.
TEST(priorities, RaiseGoesAsFarAsTheLimitAllows) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &old), 0);
    rlimit lim{25, std::max<rlim_t>(old.rlim_max, 25)};
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 25 && setrlimit(RLIMIT_NICE, &lim) != 0)
        GTEST_SKIP() << "cannot raise RLIMIT_NICE to 25 here";
    lim.rlim_max =
        old.rlim_max == RLIM_INFINITY ? RLIM_INFINITY : std::max<rlim_t>(old.rlim_max, 25);
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &lim), 0);
    onWorker([](TID tid, pid_t lt) {
        dropCapSysNice();
        int iBase = niceOf(lt);
        if (iBase - 10 >= -5) {
            GTEST_LOG_(INFO) << "process runs at nice " << iBase << ": nothing to refuse";
            return;
        }
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 31, tid), ERROR_NOT_PERMITTED);
        EXPECT_EQ(niceOf(lt), -5);
        ULONG ulPri = priorityOf(tid);
        EXPECT_EQ(ulPri >> 8, ULONG(PRTYC_REGULAR));
        EXPECT_GT(ulPri & 0xFF, 0u);
        EXPECT_LT(ulPri & 0xFF, 31u);
        // Asking for the recorded level again is permitted and changes nothing.
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 0, tid), NO_ERROR);
        EXPECT_EQ(niceOf(lt), -5);
    });
    setrlimit(RLIMIT_NICE, &old);
}

// ---- Killing --------------------------------------------------------------------------------

enum class blockState { mutexWait, eventWait, socketRead, socketWrite, computation };

const char* nameOf(blockState e) {
    switch (e) {
    case blockState::mutexWait:
        return "mutex wait";
    case blockState::eventWait:
        return "event wait";
    case blockState::socketRead:
        return "socket read";
    case blockState::socketWrite:
        return "socket write";
    case blockState::computation:
        return "computation in a module";
    }
    return "?";
}

// A worker that owns a mutex semaphore (twice) and heap buffers when it blocks in one state.
class killTest : public ::testing::TestWithParam<blockState> {
protected:
    void SetUp() override {
        ASSERT_EQ(DosCreateMutexSem(nullptr, &hOwned, 0, FALSE), NO_ERROR);
        ASSERT_EQ(DosCreateMutexSem(nullptr, &hBusy, 0, FALSE), NO_ERROR);
        ASSERT_EQ(DosCreateEventSem(nullptr, &hNever, 0, FALSE), NO_ERROR);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiSock), 0);
        int cb = 4096;
        setsockopt(aiSock[0], SOL_SOCKET, SO_SNDBUF, &cb, sizeof cb);
        setsockopt(aiSock[1], SOL_SOCKET, SO_RCVBUF, &cb, sizeof cb);
        ASSERT_NE(spinEntry(), nullptr);
    }
    void TearDown() override {
        close(aiSock[0]);
        close(aiSock[1]);
        EXPECT_EQ(DosCloseMutexSem(hOwned), NO_ERROR);
        EXPECT_EQ(DosCloseEventSem(hNever), NO_ERROR) << "the killed waiter still counts";
        EXPECT_EQ(DosCloseMutexSem(hBusy), NO_ERROR) << "the killed waiter still counts";
    }
    void block(blockState e) {
        trackedBuffer buffer(1 << 16);
        DosRequestMutexSem(hOwned, SEM_INDEFINITE_WAIT);
        DosRequestMutexSem(hOwned, SEM_INDEFINITE_WAIT);
        auto pMore = std::make_unique<trackedBuffer>(1 << 20);
        iLinux = linuxTid();
        switch (e) {
        case blockState::mutexWait:
            DosRequestMutexSem(hBusy, SEM_INDEFINITE_WAIT);
            break;
        case blockState::eventWait:
            DosWaitEventSem(hNever, SEM_INDEFINITE_WAIT);
            break;
        case blockState::socketRead: {
            char c;
            bReturned = read(aiSock[1], &c, 1) >= 0;
            break;
        }
        case blockState::socketWrite: {
            std::vector<char> ac(1 << 22, 'w');
            bReturned = write(aiSock[0], ac.data(), ac.size()) >= 0;
            break;
        }
        case blockState::computation:
            DosCallKillable(spinEntry(), &spin);
            break;
        }
        bReturned = true;
    }
    bool isBlocked(blockState e) {
        if (e == blockState::computation)
            return __atomic_load_n(&spin.iProgress, __ATOMIC_RELAXED) > 0;
        return iLinux != 0 && taskState(iLinux) == 'S';
    }

    HMTX hOwned = 0, hBusy = 0;
    HEV hNever = 0;
    int aiSock[2] = {-1, -1};
    std::atomic<pid_t> iLinux{0};
    std::atomic<bool> bReturned{false};
    cpSpinArgs spin{0, 0, 0};
};

TEST_P(killTest, KillEndsTheThreadAndLeavesNothingHeld) {
    blockState e = GetParam();
    ASSERT_EQ(DosRequestMutexSem(hBusy, SEM_INDEFINITE_WAIT), NO_ERROR);
    lambdaThread t{[&] { block(e); }};
    TID tid = startThread(t);
    ASSERT_TRUE(eventually([&] { return isBlocked(e); })) << nameOf(e);
    std::this_thread::sleep_for(10ms);
    pid_t lt = iLinux;
    EXPECT_EQ(DosKillThread(tid), NO_ERROR);
    // The join has seen the thread end; the kernel drops its /proc entry a moment later.
    EXPECT_TRUE(eventually([&] { return !taskExists(lt); }))
        << "the killed thread still runs after DosKillThread returned";
    EXPECT_FALSE(bReturned) << "the blocking call returned instead of ending the thread";
    EXPECT_EQ(iLiveBuffers, 0) << "buffers of the unwound frames were not freed";
    EXPECT_EQ(DosRequestMutexSem(hOwned, SEM_IMMEDIATE_RETURN), NO_ERROR)
        << "the killed thread left its mutex semaphore owned";
    EXPECT_EQ(DosReleaseMutexSem(hOwned), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hOwned), ERROR_NOT_OWNER); // its count went with it
    EXPECT_EQ(DosReleaseMutexSem(hBusy), NO_ERROR);
    EXPECT_EQ(DosKillThread(tid), ERROR_INVALID_THREADID); // gone from the registry
}

INSTANTIATE_TEST_SUITE_P(everyState, killTest,
                         ::testing::Values(blockState::mutexWait, blockState::eventWait,
                                           blockState::socketRead, blockState::socketWrite,
                                           blockState::computation),
                         [](const auto& paramInfo) {
                             std::string s = nameOf(paramInfo.param);
                             for (char& c : s)
                                 if (c == ' ')
                                     c = '_';
                             return s;
                         });

// Threads blocked in different ways, each owning a mutex semaphore, ended by one
// DosKillThreads: all are gone when it returns, their semaphores are free and their frames
// unwound; an identifier of no thread in the list is passed over, a list of only such is
// refused, and a list with the caller in it ends nobody.
TEST(kill, SeveralThreadsEndTogether) {
    HMTX ahOwned[4] = {};
    HMTX hBusy = 0;
    HEV hNever = 0;
    for (HMTX& h : ahOwned)
        ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hBusy, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &hNever, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hBusy, SEM_INDEFINITE_WAIT), NO_ERROR);
    int aiSock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiSock), 0);
    ASSERT_NE(spinEntry(), nullptr);
    cpSpinArgs spin{0, 0, 0};
    std::atomic<pid_t> aiLinux[4] = {};
    std::atomic<int> iReturned{0};
    auto blocked = [&](int k, std::function<void()> fWait) {
        return lambdaThread{[&, k, fWait] {
            trackedBuffer buffer(1 << 16);
            DosRequestMutexSem(ahOwned[k], SEM_INDEFINITE_WAIT);
            aiLinux[k] = linuxTid();
            fWait();
            iReturned++;
        }};
    };
    lambdaThread aThreads[4] = {
        blocked(0, [&] { DosWaitEventSem(hNever, SEM_INDEFINITE_WAIT); }),
        blocked(1, [&] { DosRequestMutexSem(hBusy, SEM_INDEFINITE_WAIT); }),
        blocked(2, [&] { DosCallKillable(spinEntry(), &spin); }),
        blocked(3, [&] {
            char c;
            ssize_t n = read(aiSock[1], &c, 1);
            (void)n;
        }),
    };
    TID aTids[5];
    for (int k = 0; k < 4; k++)
        aTids[k] = startThread(aThreads[k]);
    aTids[4] = 0xFFFFFF; // no thread
    ASSERT_TRUE(eventually([&] {
        for (int k = 0; k < 4; k++)
            if (aiLinux[k] == 0 || (k != 2 && taskState(aiLinux[k]) != 'S'))
                return false;
        return __atomic_load_n(&spin.iProgress, __ATOMIC_RELAXED) > 0;
    }));

    PTIB pSelf = nullptr;
    DosGetInfoBlocks(&pSelf, nullptr);
    TID aWithCaller[2] = {aTids[0], pSelf->tib_ptib2->tib2_ultid};
    EXPECT_EQ(DosKillThreads(2, aWithCaller), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(taskExists(aiLinux[0])) << "a list with the caller ended a thread";

    EXPECT_EQ(DosKillThreads(5, aTids), NO_ERROR);
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(DosKillThread(aTids[k]), ERROR_INVALID_THREADID);
        EXPECT_TRUE(eventually([&] { return !taskExists(aiLinux[k]); }));
        EXPECT_EQ(DosRequestMutexSem(ahOwned[k], SEM_IMMEDIATE_RETURN), NO_ERROR);
        EXPECT_EQ(DosReleaseMutexSem(ahOwned[k]), NO_ERROR);
    }
    EXPECT_EQ(iReturned.load(), 0) << "a blocking call returned instead of ending its thread";
    EXPECT_EQ(iLiveBuffers, 0) << "buffers of the unwound frames were not freed";
    EXPECT_EQ(DosKillThreads(4, aTids), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosKillThreads(0, nullptr), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosKillThreads(1, nullptr), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(DosReleaseMutexSem(hBusy), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hBusy), NO_ERROR) << "the killed waiter still counts";
    EXPECT_EQ(DosCloseEventSem(hNever), NO_ERROR) << "the killed waiter still counts";
    for (HMTX h : ahOwned)
        EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    close(aiSock[0]);
    close(aiSock[1]);
}

TEST(kill, CallerAndUnknownIdentifiersAreRefused) {
    PTIB p = nullptr;
    DosGetInfoBlocks(&p, nullptr);
    EXPECT_EQ(DosKillThread(p->tib_ptib2->tib2_ultid), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(DosKillThread(0), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosKillThread(0xFFFFFF), ERROR_INVALID_THREADID);
    std::atomic<APIRET> rc{0};
    lambdaThread t{[&] {
        PTIB pOwn = nullptr;
        DosGetInfoBlocks(&pOwn, nullptr);
        rc = DosKillThread(pOwn->tib_ptib2->tib2_ultid) + 1;
    }};
    startThread(t);
    ASSERT_TRUE(eventually([&] { return rc != 0; }));
    EXPECT_EQ(rc - 1, ERROR_INVALID_FUNCTION);
}

// A thread the layer did not create (here a std::thread) is ended too; its owner still joins it.
TEST(kill, ThreadOfAnotherLibrary) {
    HEV hNever;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hNever, 0, FALSE), NO_ERROR);
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    std::atomic<TID> tid{0};
    std::atomic<bool> bReturned{false};
    std::thread t([&] {
        trackedBuffer b(4096);
        DosRequestMutexSem(h, SEM_INDEFINITE_WAIT);
        PTIB p = nullptr;
        DosGetInfoBlocks(&p, nullptr);
        tid = p->tib_ptib2->tib2_ultid;
        DosWaitEventSem(hNever, SEM_INDEFINITE_WAIT);
        bReturned = true;
    });
    ASSERT_TRUE(eventually([&] { return tid != 0; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(DosKillThread(tid), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN), NO_ERROR);
    t.join();
    EXPECT_FALSE(bReturned);
    EXPECT_EQ(iLiveBuffers, 0);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hNever), NO_ERROR);
}

// DosExit(EXIT_THREAD) unwinds like a kill: buffers freed, semaphores released.
TEST(kill, ExitThreadReleasesLikeAKill) {
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    std::atomic<pid_t> lt{0};
    lambdaThread t{[&] {
        trackedBuffer b(4096);
        DosRequestMutexSem(h, SEM_INDEFINITE_WAIT);
        lt = linuxTid();
        DosExit(EXIT_THREAD, 0);
        ADD_FAILURE() << "DosExit returned";
    }};
    startThread(t);
    ASSERT_TRUE(eventually([&] { return lt != 0 && !taskExists(lt); }));
    EXPECT_EQ(iLiveBuffers, 0);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

// A release wakes one waiter of a mutex semaphore. When that waiter leaves at the same moment
// without the semaphore (killed in its wait, or its time-out expiring), the wake-up must not be
// lost: the other waiter, which began waiting later, still gets the semaphore.
TEST(kill, WaiterLeavingAtTheReleaseDoesNotLoseTheWakeUp) {
    struct leaveCase {
        const char* pszHow;
        bool bKill;
    };
    const leaveCase aCases[] = {{"killed in its wait", true}, {"timing out", false}};
    std::mt19937 rng(4711);
    for (const leaveCase& c : aCases) {
        for (int iRound = 0; iRound < 60; ++iRound) {
            SCOPED_TRACE(testing::Message() << "first waiter " << c.pszHow << ", round " << iRound);
            HMTX h;
            ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, TRUE), NO_ERROR);
            const ULONG ulFirstTimeout = c.bKill ? SEM_INDEFINITE_WAIT : 2;
            std::atomic<bool> bFirstEnded{false};
            std::atomic<std::chrono::steady_clock::rep> tFirstAsked{0};
            lambdaThread tFirst{[&] {
                tFirstAsked = std::chrono::steady_clock::now().time_since_epoch().count();
                if (DosRequestMutexSem(h, ulFirstTimeout) == NO_ERROR)
                    DosReleaseMutexSem(h);
                bFirstEnded = true;
            }};
            TID tid = startThread(tFirst);
            ASSERT_TRUE(eventually([&] { return tFirstAsked.load() != 0; }));
            const std::chrono::steady_clock::time_point t0{
                std::chrono::steady_clock::duration(tFirstAsked.load())};
            std::this_thread::sleep_until(t0 + 1ms);
            // The second waiter's time-out only marks a lost wake-up: it would take the free
            // semaphore when its time is up.
            const ULONG ulSecondTimeout = 3000;
            APIRET rcSecond = 1;
            std::chrono::steady_clock::duration dSecondWaited{};
            std::thread tSecond([&] {
                auto tAsked = std::chrono::steady_clock::now();
                rcSecond = DosRequestMutexSem(h, ulSecondTimeout);
                dSecondWaited = std::chrono::steady_clock::now() - tAsked;
                if (rcSecond == NO_ERROR)
                    DosReleaseMutexSem(h);
            });
            // Both sleep in their waits by the release, which comes about when the first
            // waiter's time-out expires (before, at or after it, as the wake-up of a timed wait
            // comes late by the timer slack).
            const auto tRelease = t0 + 2ms + std::chrono::microseconds(int(rng() % 400) - 100);
            while (std::chrono::steady_clock::now() < tRelease) {
            }
            ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
            if (c.bKill) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40));
                APIRET rc = DosKillThread(tid);
                EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_INVALID_THREADID) << rc;
                // Either gone now, or it took the semaphore before the kill and ended.
                if (rc != NO_ERROR) {
                    ASSERT_TRUE(eventually([&] { return bFirstEnded.load(); }));
                }
            } else {
                ASSERT_TRUE(eventually([&] { return bFirstEnded.load(); }));
            }
            tSecond.join();
            EXPECT_EQ(rcSecond, NO_ERROR);
            EXPECT_LT(dSecondWaited, std::chrono::milliseconds(ulSecondTimeout))
                << "the second waiter was not woken by the release";
            EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
        }
    }
}

// Threads that end by themselves at about the moment they are killed: every kill either ends
// the thread or finds it gone; no thread is joined twice or left unjoined (ASan, TSan and
// valgrind watch), and a second killer of the same thread also returns.
TEST(kill, RaceWithThreadsEndingByThemselves) {
    std::mt19937 rng(12345);
    std::atomic<int> iRunning{0};
    for (int i = 0; i < 300; ++i) {
        int iSpin = static_cast<int>(rng() % 2000);
        lambdaThread* pT = new lambdaThread{[&iRunning, iSpin] {
            ++iRunning;
            volatile int iSink = 0;
            for (int k = 0; k < iSpin; ++k)
                iSink = iSink + k;
            --iRunning;
        }};
        TID tid = startThread(*pT);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
        APIRET rc2 = 0;
        std::thread second;
        if (i % 10 == 0)
            second = std::thread([&] { rc2 = DosKillThread(tid); });
        APIRET rc = DosKillThread(tid);
        EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_INVALID_THREADID) << rc;
        if (second.joinable()) {
            second.join();
            EXPECT_TRUE(rc2 == NO_ERROR || rc2 == ERROR_INVALID_THREADID) << rc2;
        }
        EXPECT_EQ(DosKillThread(tid), ERROR_INVALID_THREADID);
        // A killed thread may have stopped anywhere, also before it started; wait for those
        // that end by themselves before their procedure's object goes.
        ASSERT_TRUE(eventually([&] { return iRunning == 0; }));
        delete pT;
    }
}

// A caller that runs with cancellation disabled is not ended inside a killable call: the kill
// waits until the thread can be cancelled again and ends it at its next wait.
TEST(killable, CallerWithCancellationDisabledFinishesTheCall) {
    ASSERT_NE(spinEntry(), nullptr);
    HEV hNever;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hNever, 0, FALSE), NO_ERROR);
    cpSpinArgs spin{4000, 0, 0};
    std::atomic<bool> bCallReturned{false};
    lambdaThread t{[&] {
        int iOld;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOld);
        DosCallKillable(spinEntry(), &spin);
        bCallReturned = true;
        pthread_setcancelstate(iOld, &iOld);
        DosWaitEventSem(hNever, SEM_INDEFINITE_WAIT);
    }};
    TID tid = startThread(t);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&spin.iProgress, __ATOMIC_RELAXED) > 0; }));
    EXPECT_EQ(DosKillThread(tid), NO_ERROR);
    EXPECT_TRUE(bCallReturned);
    EXPECT_EQ(__atomic_load_n(&spin.iProgress, __ATOMIC_RELAXED), spin.iRounds);
    EXPECT_EQ(DosCloseEventSem(hNever), NO_ERROR) << "the killed waiter still counts";
}

// A thread that inherited a signal mask blocking every signal is still ended at once inside a
// killable call (the call computes until it is killed).
TEST(killable, ThreadWithEverySignalBlockedIsKilledInTheCall) {
    ASSERT_NE(spinEntry(), nullptr);
    cpSpinArgs spin{0, 0, 0};
    lambdaThread t{[&] { DosCallKillable(spinEntry(), &spin); }};
    TID tid = 0;
    std::thread creator([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        tid = startThread(t);
    });
    creator.join();
    ASSERT_NE(tid, 0u);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&spin.iProgress, __ATOMIC_RELAXED) > 0; }));
    std::atomic<bool> bKilled{false};
    std::thread killer([&] {
        EXPECT_EQ(DosKillThread(tid), NO_ERROR);
        bKilled = true;
    });
    bool bInTime = eventually([&] { return bKilled.load(); });
    EXPECT_TRUE(bInTime) << "the kill did not end the computation";
    if (!bInTime)
        killer.detach(); // the thread computes on for ever; do not wait for it
    else
        killer.join();
}

// Workers loop through computation in the module, locking, heap buffers and socket I/O and are
// killed at random moments; afterwards nothing is owned and every buffer is freed.
TEST(kill, StressKillsAtRandomMoments) {
    constexpr int iKills = 600;
    HMTX hShared;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hShared, 0, FALSE), NO_ERROR);
    HEV hTick;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hTick, 0, FALSE), NO_ERROR);
    pFctCpSpin pSpin = spinEntry();
    ASSERT_NE(pSpin, nullptr);

    struct worker {
        HMTX hShared;
        HEV hTick;
        pFctCpSpin pSpin;
        int aiSock[2];
        cpSpinArgs spin{3, 0, 0};
        std::atomic<int> iRounds{0};
        static void main(void* pv) {
            worker* p = static_cast<worker*>(pv);
            for (;;) {
                trackedBuffer b(1024 + p->iRounds % 4096);
                p->spin.iProgress = 0;
                DosCallKillable(p->pSpin, &p->spin);
                DosRequestMutexSem(p->hShared, SEM_INDEFINITE_WAIT);
                auto pInner = std::make_unique<trackedBuffer>(512);
                DosRequestMutexSem(p->hShared, 5);
                char ac[64] = "ping";
                if (write(p->aiSock[0], ac, sizeof ac) != sizeof ac)
                    ADD_FAILURE() << "write";
                DosReleaseMutexSem(p->hShared);
                if (read(p->aiSock[1], ac, sizeof ac) != sizeof ac)
                    ADD_FAILURE() << "read";
                DosReleaseMutexSem(p->hShared);
                DosWaitEventSem(p->hTick, 1);
                ++p->iRounds;
            }
        }
    };

    constexpr int iWorkers = 4;
    std::vector<std::unique_ptr<worker>> workers;
    std::vector<TID> tids(iWorkers, 0);
    for (int i = 0; i < iWorkers; ++i) {
        auto p = std::make_unique<worker>();
        p->hShared = hShared;
        p->hTick = hTick;
        p->pSpin = pSpin;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p->aiSock), 0);
        workers.push_back(std::move(p));
    }
    std::mt19937 rng(4711);
    auto tEnd = std::chrono::steady_clock::now() + 20s;
    for (int k = 0; k < iKills && std::chrono::steady_clock::now() < tEnd; ++k) {
        int i = k % iWorkers;
        if (tids[i]) {
            ASSERT_EQ(DosKillThread(tids[i]), NO_ERROR);
            // Drain what a killed worker left in its socket.
            char ac[256];
            while (recv(workers[i]->aiSock[1], ac, sizeof ac, MSG_DONTWAIT) > 0) {
            }
        }
        ASSERT_EQ(DosCreateThread(&tids[i], worker::main, workers[i].get(), 0, 262144), NO_ERROR);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    int iTotal = 0;
    for (int i = 0; i < iWorkers; ++i) {
        ASSERT_EQ(DosKillThread(tids[i]), NO_ERROR);
        iTotal += workers[i]->iRounds;
        close(workers[i]->aiSock[0]);
        close(workers[i]->aiSock[1]);
    }
    EXPECT_GT(iTotal, 0) << "the workers never got through a round";
    EXPECT_EQ(iLiveBuffers, 0);
    EXPECT_EQ(DosRequestMutexSem(hShared, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hShared), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hShared), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hTick), NO_ERROR);
}

} // namespace
