// Process and thread objects: the start-up hand-shake, release and self-deletion under the
// chain's lock, deletion before release, killing running threads (blocked and computing),
// adopted threads, process lifecycles and processes that still hold started threads.
#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "classkit/process.hpp"
#include "classkitTest.hpp"
#include "faultInjection.hpp"

namespace {

// Drives thread and process objects through their lifecycles and checks what remains afterwards. A
// worker counts its progress in a log outside itself, because a released worker frees its own
// object and can't be asked later. Tests therefore save the thread id before the object goes, poll
// the log, and then take the chain's lock before looking at a chain that a finishing thread may
// still be changing. The process tests instead append step names to one shared list, which is
// cleared before use and compared as a whole, so the order of steps counts.
TID tidOf(PTIB p) {
    return p->tib_ptib2->tib2_ultid;
}

TID callerTid() {
    PTIB p = nullptr;
    DosGetInfoBlocks(&p, nullptr);
    return tidOf(p);
}

// The layer no longer knows the thread: it has ended.
bool threadGone(TID tid) {
    // The priority call is only a probe: no class change and a delta of 0 leave a living thread as
    // it was. Any result other than the invalid-id error counts as still there.
    return DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 0, tid) == ERROR_INVALID_THREADID;
}

// What a worker does in doSomething.
enum class work { nothing, waitForever, compute };

// Must outlive every worker that points to it. The fields are atomic because worker threads write
// them while the test thread polls.
struct workerLog {
    std::atomic<int> iInits{0};
    std::atomic<int> iDone{0};       // doSomething finished
    std::atomic<int> iDestructed{0}; // ~worker ran
    std::atomic<int> iWorking{0};    // doSomething started
    std::atomic<TID> tidRun{0};
};

// Never returns, so a thread in here ends only by being killed. The volatile access makes each
// round a real write to the caller's counter, which must stay allocated until the thread is gone.
DOS_KILLABLE_ENTRY void spin(void* pArg) {
    volatile unsigned long* p = static_cast<volatile unsigned long*>(pArg);
    for (;;) {
        *p = *p + 1;
    }
}

class worker : public thread {
public:
    workerLog* pLog;
    work eWork;
    // Created unposted and never posted here, so a waitForever worker stays blocked until it is
    // killed.
    HEV hEventNever = 0;
    unsigned long* piCounter; // owned: the computing thread writes into it
    // A direct delete reaches this destructor while the thread still runs; message 0 ends the
    // thread before any destructor.
    bool bKillInDestructor = true;

    // The thread part is built before the members below it, so the OS thread can exist while pLog
    // and the event are still unset. This works because the lifecycle methods run only after
    // startThread, which callers use once construction is complete.
    worker(process* p, chain* ch, workerLog* log, work w)
        : thread(p, ch), pLog(log), eWork(w), piCounter(new unsigned long(0)) {
        DosCreateEventSem(nullptr, &hEventNever, 0, FALSE);
    }
    ~worker() override {
        // The OS thread may be using the members below: end it first.
        if (bKillInDestructor) {
            killThread();
        }
        DosCloseEventSem(hEventNever);
        delete piCounter;
        // Counted after the members are released but before the base destructor runs. A test that
        // sees this count can't yet assume that the worker has left its chain.
        pLog->iDestructed++;
    }
    unsigned int initPre() override {
        pLog->iInits++;
        return 1;
    }
    void doSomething() override {
        // Stored before either counter is raised, so a test that has seen iWorking or iDone change
        // reads a valid id.
        pLog->tidRun = callerTid();
        pLog->iWorking++;
        if (eWork == work::waitForever) {
            DosWaitEventSem(hEventNever, SEM_INDEFINITE_WAIT);
        } else if (eWork == work::compute) {
            DosCallKillable(spin, piCounter);
        }
        // Only a worker with nothing to do gets here; the other two kinds stay in their wait or
        // loop. An iDone of 0 after iWorking reached 1 therefore shows that the thread was ended
        // in the middle of its work.
        pLog->iDone++;
    }
};

class ProcessThreads : public ::testing::Test {
protected:
    process oProcess{0, nullptr};
    // Destroyed before oProcess, being declared after it, so each test must be finished with its
    // workers before the fixture goes away.
    workerLog log;
    void SetUp() override {
        // This style starts the test program anew for each death test. A plain fork copies only
        // the calling thread and could inherit locks held by others.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A test that stops at a failed ASSERT may leave a fault armed; clearing all three here
        // keeps it out of the next test.
        faultCreateEventSem.reset();
        faultCreateThread.reset();
        faultCreateMutexSem.reset();
    }
};

} // namespace

TEST_F(ProcessThreads, ConstructorReturnsWhenTheThreadWaitsWithItsInformationBlock) {
    chain ch;
    worker* w = new worker(&oProcess, &ch, &log, work::nothing);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->isSuccessfull(), 1u);
    PTIB pTIB = static_cast<PTIB>(w->getChainElementMember(1));
    ASSERT_NE(pTIB, nullptr);
    EXPECT_EQ(pTIB, w->pTIB);
    EXPECT_NE(tidOf(pTIB), callerTid());
    EXPECT_EQ(static_cast<thread*>(w->getChainElementMember(0)), w);
    EXPECT_TRUE(chainIs(ch, {w}));
    // The stack is 1 MiB (the layer may round it up).
    std::size_t iStack =
        static_cast<char*>(pTIB->tib_pstacklimit) - static_cast<char*>(pTIB->tib_pstack);
    EXPECT_GE(iStack, 1048576u);
    EXPECT_LT(iStack, 2u * 1048576u);
    // Not released: nothing of its lifecycle runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.iInits.load(), 0);
    EXPECT_FALSE(threadGone(tidOf(pTIB)));
    delete w;
}

TEST_F(ProcessThreads, DeletedBeforeReleaseNeverRuns) {
    chain ch;
    worker* w = new worker(&oProcess, &ch, &log, work::nothing);
    ASSERT_NE(w, nullptr);
    // Read now, because the information block is reached through the object, which the delete
    // frees.
    TID tid = tidOf(w->pTIB);
    delete w;
    EXPECT_TRUE(threadGone(tid));
    EXPECT_EQ(log.iInits.load(), 0);
    EXPECT_EQ(log.iDestructed.load(), 1);
    EXPECT_TRUE(chainIs(ch, {}));
}

TEST_F(ProcessThreads, ReleasedThreadRunsAndDeletesItselfUnderTheChainLock) {
    chain ch;
    // A neighbour that must survive: two elements are linked while the lock is held, and only this
    // one afterwards.
    chainElement* pOther = new chainElement(&ch);
    worker* w = new worker(&oProcess, &ch, &log, work::nothing);
    ASSERT_NE(w, nullptr);
    TID tid = tidOf(w->pTIB);
    // Hold the chain's lock: the thread finishes its work but cannot delete itself.
    ch.getMutualExclusiveAccess();
    w->startThread();
    // Reaching iDone with the lock held here shows that the work itself does not need the chain's
    // lock; only the deletion has to wait.
    ASSERT_TRUE(waitFor([&] { return log.iDone.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.iDestructed.load(), 0);
    EXPECT_EQ(ch.iNumberOfElements, 2u);
    ch.freeMutualExclusiveAccess();
    ASSERT_TRUE(waitFor([&] { return log.iDestructed.load() == 1; }));
    EXPECT_EQ(log.tidRun.load(), tid);
    EXPECT_EQ(log.iInits.load(), 1);
    // Polled separately, since the destructor runs on the ending thread itself, which still exists
    // for a moment after iDestructed is raised.
    EXPECT_TRUE(waitFor([&] { return threadGone(tid); }));
    // Taking the lock waits for the deletion to finish.
    ch.getMutualExclusiveAccess();
    EXPECT_TRUE(chainIs(ch, {pOther}));
    ch.freeMutualExclusiveAccess();
}

TEST_F(ProcessThreads, ThreadMovedToAnotherChainDeletesItselfThere) {
    chain ch, other;
    worker* w = new worker(&oProcess, &ch, &log, work::nothing);
    ASSERT_NE(w, nullptr);
    // Moved before release, so the deletion has to lock and unlink from the chain the worker is in
    // at its end, not the one it was built with.
    w->move(&other);
    w->startThread();
    ASSERT_TRUE(waitFor([&] { return log.iDestructed.load() == 1; }));
    other.getMutualExclusiveAccess();
    EXPECT_TRUE(chainIs(other, {}));
    other.freeMutualExclusiveAccess();
    EXPECT_TRUE(chainIs(ch, {}));
}

namespace {
struct killCase {
    const char* pszName;
    work eWork;
    bool bByMessage; // message 0 over the chain, else delete
};
class ThreadKill : public ::testing::TestWithParam<killCase> {};
} // namespace

TEST_P(ThreadKill, DeletingARunningThreadEndsItAndUnlinksIt) {
    const killCase& c = GetParam();
    process oProcess(0, nullptr);
    workerLog log;
    chain ch;
    worker* w = new worker(&oProcess, &ch, &log, c.eWork);
    ASSERT_NE(w, nullptr);
    TID tid = tidOf(w->pTIB);
    w->startThread();
    ASSERT_TRUE(waitFor([&] { return log.iWorking.load() == 1; }));
    if (c.eWork == work::compute) {
        // Running, not just started.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.bByMessage) {
        // Switches off the destructor's own kill, so this case passes only if message 0 ends the
        // thread by itself.
        w->bKillInDestructor = false;
        EXPECT_EQ(ch.foreach (0, nullptr), 0);
    } else {
        delete w;
    }
    // Checked without polling: the thread must already be gone when the delete or the message
    // returns.
    EXPECT_TRUE(threadGone(tid));
    EXPECT_EQ(log.iDone.load(), 0);
    EXPECT_EQ(log.iDestructed.load(), 1);
    EXPECT_TRUE(chainIs(ch, {}));
    EXPECT_TRUE(isFreeElsewhere(ch));
}

INSTANTIATE_TEST_SUITE_P(States, ThreadKill,
                         ::testing::Values(killCase{"blockedByDelete", work::waitForever, false},
                                           killCase{"blockedByMessage", work::waitForever, true},
                                           killCase{"computingByDelete", work::compute, false},
                                           killCase{"computingByMessage", work::compute, true}),
                         [](const auto& paramInfo) {
                             return std::string(paramInfo.param.pszName);
                         });

TEST_F(ProcessThreads, StartUpFailuresReportNoSuccessAndReturn) {
    struct {
        const char* pszName;
        faultPoint* pFault;
        // Number of creations that succeed before one fails: 0 fails the first event, 1 lets the
        // first through and fails the second.
        int iSkip;
    } aCases[] = {
        // The worker's own event is created after the thread part: skip none of them.
        {"startEvent", &faultCreateEventSem, 0},
        {"handShakeEvent", &faultCreateEventSem, 1},
        {"createThread", &faultCreateThread, 0},
    };
    for (auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        chain ch;
        workerLog roundLog;
        c.pFault->failAfter(c.iSkip);
        worker* w = new worker(&oProcess, &ch, &roundLog, work::nothing);
        // Disarmed before the checks and the delete, so that only construction meets the fault.
        c.pFault->reset();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->isSuccessfull(), 0u);
        EXPECT_EQ(w->pTIB, nullptr);
        EXPECT_EQ(w->hEventConstructed, 0u);
        delete w; // the creator's protocol: never started
        EXPECT_EQ(roundLog.iInits.load(), 0);
        EXPECT_TRUE(chainIs(ch, {}));
    }
}

TEST_F(ProcessThreads, AdoptedThreadBecomesThePrimaryThread) {
    thread* t = new thread(0u, &oProcess);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(oProcess.pProcessThread, t);
    EXPECT_TRUE(chainIs(oProcess, {t}));
    EXPECT_EQ(t->hEventConstructed, 0u);
    ASSERT_NE(t->pTIB, nullptr);
    EXPECT_EQ(tidOf(t->pTIB), callerTid()); // no thread was started
    delete t;
    EXPECT_EQ(oProcess.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(oProcess, {}));
}

TEST_F(ProcessThreads, StartFlagOneMakesAStartedThreadInTheProcessChain) {
    thread* t = new thread(1u, &oProcess);
    ASSERT_NE(t, nullptr);
    // Start flag 1 links the thread into the process's chain without making it the primary thread,
    // unlike flag 0.
    EXPECT_EQ(oProcess.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(oProcess, {t}));
    ASSERT_NE(t->pTIB, nullptr);
    // After startThread the object may vanish at any moment, so t is not touched again and only
    // this id is used.
    TID tid = tidOf(t->pTIB);
    EXPECT_NE(tid, callerTid());
    t->startThread(); // runs the default lifecycle and deletes itself
    EXPECT_TRUE(waitFor([&] { return threadGone(tid); }));
    oProcess.getMutualExclusiveAccess();
    EXPECT_TRUE(chainIs(oProcess, {}));
    oProcess.freeMutualExclusiveAccess();
}

TEST_F(ProcessThreads, MembersByNumber) {
    EXPECT_EQ(static_cast<process*>(oProcess.getChainMember(0)), &oProcess);
    EXPECT_NE(oProcess.pPIB, nullptr);
    // The abort happens in a child process, so the test itself goes on. The matcher also requires
    // that nothing is written to stderr.
    EXPECT_EXIT(oProcess.getChainMember(1), ::testing::KilledBySignal(SIGABRT),
                ::testing::IsEmpty());
    thread* t = new thread(0u, &oProcess);
    EXPECT_EXIT(t->getChainElementMember(2), ::testing::KilledBySignal(SIGABRT),
                ::testing::IsEmpty());
    delete t;
}

// ---- process lifecycles ---------------------------------------------------------------------

namespace {

// Needs no lock, because the recording classes adopt the calling thread and so all steps are added
// from one thread.
std::vector<std::string> asSteps;
std::atomic<TID> tidPrimaryRun{0};

class primaryThread : public thread {
public:
    explicit primaryThread(process* p) : thread(0u, p) {}
    ~primaryThread() override { asSteps.push_back("~primaryThread"); }
    void doSomething() override {
        asSteps.push_back("thread::doSomething");
        tidPrimaryRun = callerTid();
    }
};

class recordingProcess : public process {
public:
    unsigned int bFailThread = 0;
    recordingProcess() : process(2, nullptr) {}
    // Returns 1 with a usable primary thread linked to the process, or 0 with nothing left behind:
    // a thread that reports no success is deleted here.
    unsigned int create() override {
        asSteps.push_back("create");
        primaryThread* p = new primaryThread(this);
        if (p == nullptr) {
            return 0;
        }
        if (bFailThread) {
            // Makes isSuccessfull report 0 on a properly built thread, which leads into the delete
            // branch without a real failure.
            p->setNoSuccess();
        }
        if (p->isSuccessfull()) {
            return 1;
        }
        delete p;
        return 0;
    }
    void destruct() override {
        asSteps.push_back("destruct");
        process::destruct();
    }
};

} // namespace

TEST_F(ProcessThreads, ProcessRunsItsPrimaryThreadOnTheCallingThread) {
    asSteps.clear();
    recordingProcess p;
    p.run();
    // The destructor step follows "destruct" because the base class's destruct deletes the primary
    // thread.
    EXPECT_EQ(asSteps, (std::vector<std::string>{"create", "thread::doSomething", "destruct",
                                                 "~primaryThread"}));
    EXPECT_EQ(tidPrimaryRun.load(), callerTid());
    EXPECT_EQ(p.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(p, {}));
    EXPECT_EQ(p.argc, 2);
}

TEST_F(ProcessThreads, FailingPrimaryThreadFailsCreate) {
    asSteps.clear();
    recordingProcess p;
    p.bFailThread = 1;
    p.run();
    // No "destruct" step appears: run stops when create returns 0, and the destructor step comes
    // from create's own clean-up.
    EXPECT_EQ(asSteps, (std::vector<std::string>{"create", "~primaryThread"}));
    EXPECT_EQ(p.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(p, {}));
}

TEST_F(ProcessThreads, DefaultCreateMakesAnAdoptedThreadAndRunsIt) {
    process p(0, nullptr);
    EXPECT_EQ(p.create(), 1u);
    ASSERT_NE(p.pProcessThread, nullptr);
    EXPECT_EQ(tidOf(p.pProcessThread->pTIB), callerTid());
    EXPECT_TRUE(chainIs(p, {p.pProcessThread}));
    p.destruct();
    EXPECT_EQ(p.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(p, {}));
    // The whole life.
    p.run();
    EXPECT_EQ(p.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(p, {}));
}

TEST_F(ProcessThreads, DefaultCreateFailsWhenThePrimaryThreadCannotBeMade) {
    // No memory for the thread object.
    process p(0, nullptr);
    objectFailAllocations(1);
    EXPECT_EQ(p.create(), 0u);
    objectFailAllocations(0);
    EXPECT_EQ(p.pProcessThread, nullptr);
    // Its mutex cannot be made: the object is deleted again.
    faultCreateMutexSem.failAfter(0);
    EXPECT_EQ(p.create(), 0u);
    faultCreateMutexSem.reset();
    EXPECT_EQ(p.pProcessThread, nullptr);
    EXPECT_TRUE(chainIs(p, {}));
    // run stops after the failed bring-up.
    faultCreateMutexSem.failAfter(0);
    p.run();
    faultCreateMutexSem.reset();
    EXPECT_EQ(p.pProcessThread, nullptr);
}

TEST_F(ProcessThreads, DestroyingAProcessEndsItsStartedThreads) {
    process* p = new process(0, nullptr);
    ASSERT_NE(p, nullptr);
    workerLog logWaiting, logBlocked, logComputing;
    // The process is passed twice, as owner and as the chain to link into, so deleting it has to
    // deal with these workers.
    worker* pWaiting = new worker(p, p, &logWaiting, work::nothing); // never released
    worker* pBlocked = new worker(p, p, &logBlocked, work::waitForever);
    worker* pComputing = new worker(p, p, &logComputing, work::compute);
    // Collected before the delete, which frees the workers along with the process.
    TID aTids[] = {tidOf(pWaiting->pTIB), tidOf(pBlocked->pTIB), tidOf(pComputing->pTIB)};
    pBlocked->startThread();
    pComputing->startThread();
    ASSERT_TRUE(waitFor([&] { return logBlocked.iWorking == 1 && logComputing.iWorking == 1; }));
    delete p;
    for (TID tid : aTids) {
        EXPECT_TRUE(threadGone(tid));
    }
    for (workerLog* pLog : {&logWaiting, &logBlocked, &logComputing}) {
        EXPECT_EQ(pLog->iDestructed.load(), 1);
        EXPECT_EQ(pLog->iDone.load(), 0);
    }
    // Checked for this worker alone; the two released ones went through initPre before they were
    // killed.
    EXPECT_EQ(logWaiting.iInits.load(), 0);
}

TEST_F(ProcessThreads, ManyThreadsFinishingWhileTheCreatorStopsThem) {
    // Workers that end on their own race with message 0 from the creator.
    for (int iRound = 0; iRound < 20; iRound++) {
        chain ch;
        // Goes out of scope each round, so the wait for four destructions below also keeps a late
        // worker from counting into a dead log.
        workerLog roundLog;
        for (int i = 0; i < 4; i++) {
            worker* w =
                new worker(&oProcess, &ch, &roundLog, i % 2 ? work::nothing : work::compute);
            ASSERT_NE(w, nullptr);
            w->startThread();
        }
        // Odd rounds give the short workers 200 microseconds to get further; even rounds send the
        // message at once. This shifts the point where the two deletions meet.
        if (iRound % 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ch.foreach (0, nullptr);
        EXPECT_TRUE(chainIs(ch, {}));
        // Those that finished by themselves may still be unlinking; wait until all are gone.
        ASSERT_TRUE(waitFor([&] { return roundLog.iDestructed.load() == 4; }));
        ch.getMutualExclusiveAccess();
        EXPECT_TRUE(chainIs(ch, {}));
        ch.freeMutualExclusiveAccess();
    }
}
