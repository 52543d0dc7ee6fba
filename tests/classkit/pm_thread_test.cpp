// The PM process and its threads on the headless display: member numbers and the aborts of
// unknown numbers, the message thread's lifecycle (default run, WM_QUIT with two windows, a
// window that fails during start-up), and worker priorities that follow the window's focus,
// observed from the system.
#include "pm_support.hpp"

#include <csignal>
#include <thread>

namespace {

char acTitle[] = "Window";

// ---- member numbers -------------------------------------------------------------------------

class memberTest : public classkitFixture {};

// The answers are untyped, so each expected pointer is first cast to the base class that the
// number stands for. In a class with several bases, a base part can lie at another address than
// the object, and the plain pointer could then differ.
TEST_F(memberTest, ProcessAndMessageThreadAnswerTheirNumbers) {
    EXPECT_EQ(pProcess->getChainMember(0), static_cast<process*>(pProcess));
    EXPECT_EQ(pProcess->getChainMember(2), static_cast<pmProcess*>(pProcess));
    pmMsgThread* t = pThread;
    EXPECT_EQ(t->getChainElementMember(0), static_cast<thread*>(t));
    EXPECT_EQ(t->getChainElementMember(1), t->pTIB);
    EXPECT_NE(t->pTIB, nullptr);
    EXPECT_EQ(t->getChainElementMember(2), static_cast<pmThread*>(t));
    EXPECT_EQ(LONGFROMMR(t->getChainElementMember(3)), t->hab);
    EXPECT_EQ(t->getChainElementMember(4), t);
    EXPECT_EQ(LONGFROMMR(t->getChainElementMember(5)), t->hmq);
    EXPECT_NE(t->hab, 0u);
    EXPECT_NE(t->hmq, 0u);
    // The adopted message thread is the process's primary thread.
    EXPECT_EQ(pProcess->pProcessThread, static_cast<thread*>(t));
}

TEST_F(memberTest, WindowAnswersItsTwelveNumbers) {
    windowTree* w = new windowTree(pThread, 5, acTitle);
    ASSERT_EQ(w->init(), 1u);
    // Each row pairs a number with its answer as a bare pointer; handles, styles and the resource
    // id are widened to uintptr_t and cast. Row 10 expects 5, the id given to the constructor
    // above. Rows 3 to 5 need the init() call, which fills in the handles.
    struct {
        unsigned int iNumber;
        void* pExpected;
    } aCases[] = {
        {0, static_cast<tree*>(w)},
        {1, w},
        {2, pThread},
        {3, reinterpret_cast<void*>(std::uintptr_t(w->hwndFrame))},
        {4, reinterpret_cast<void*>(std::uintptr_t(w->hwndClient))},
        {5, reinterpret_cast<void*>(std::uintptr_t(w->hWindowDC))},
        {6, reinterpret_cast<void*>(std::uintptr_t(0x00000004))},
        {7, reinterpret_cast<void*>(std::uintptr_t(0x80000000))},
        {8, w->pTitelBarText},
        {9, reinterpret_cast<void*>(std::uintptr_t(0x00000C3B))},
        {10, reinterpret_cast<void*>(std::uintptr_t(5))},
        {11, w->pWindowClassName},
    };
    for (const auto& c : aCases) {
        EXPECT_EQ(w->getChainElementMember(c.iNumber), c.pExpected) << "number " << c.iNumber;
        // The chain side gives the same answers.
        EXPECT_EQ(w->getChainMember(c.iNumber), c.pExpected) << "number " << c.iNumber;
    }
}

// Each statement ends the program; the message, when there is one, is checked.
class memberDeathTest : public classkitFixture {
protected:
    // The threadsafe style starts the test program again for each death statement, and that child
    // runs this test only as far as the statement. A plain fork copies just the calling thread,
    // which is unreliable once other threads exist. The flag is restored after each test.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        classkitFixture::SetUp();
    }
};

// Each object is asked for a number outside its set: 1 and 3 for the process, which answers 0 and
// 2, 6 for the message thread after its 0 to 5, 12 for a window after its 0 to 11, and 4 for a
// worker.
TEST_F(memberDeathTest, UnknownNumbersAbort) {
    EXPECT_EXIT(pProcess->getChainMember(1), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(pProcess->getChainMember(3), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(pThread->getChainElementMember(6), ::testing::KilledBySignal(SIGABRT), "");
    windowTree* w = new windowTree(pThread, 0, acTitle);
    EXPECT_EXIT(w->getChainElementMember(12), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(w->getChainMember(12), ::testing::KilledBySignal(SIGABRT), "");
    testWorker* t = new testWorker(w);
    ASSERT_TRUE(t->isSuccessfull());
    EXPECT_EXIT(t->getChainElementMember(4), ::testing::KilledBySignal(SIGABRT), "");
    // A pmWindowThread answers 0 to 3 only.
    EXPECT_EQ(t->getChainElementMember(2), static_cast<pmThread*>(t));
    EXPECT_EQ(LONGFROMMR(t->getChainElementMember(3)), t->hab);
    delete w;
}

TEST_F(memberDeathTest, UnknownMessagesAbort) {
    windowTree* w = new windowTree(pThread, 0, acTitle);
    new testWorker(w);
    // Message 4 brings windows into service, but the workers on a thread chain know no such
    // number. The parentheses are escaped because the expected text is a regular expression.
    EXPECT_EXIT(w->chainThreads.foreach (4, nullptr), ::testing::KilledBySignal(SIGABRT),
                "Unknown Message Type \\(4\\) to function "
                "\"chainElement::toBeCalledForeachElement\"");
    // From 8 on no class of a window defines a tree message.
    EXPECT_EXIT(pThread->structTreeWindows.foreach (8, nullptr), ::testing::KilledBySignal(SIGABRT),
                "");
    delete w;
}

// ---- lifecycles -----------------------------------------------------------------------------

// A test of a whole process run; the display and the watchdog as in the fixture.
class runTest : public ::testing::Test {
protected:
    headlessDisplay* pDisplay = nullptr;
    void SetUp() override {
        // If a run hangs, SIGALRM ends the program after 20 seconds; TearDown cancels the alarm so
        // that it cannot strike a later test.
        alarm(20);
        messageLog().clear();
        pDisplay = new headlessDisplay();
    }
    void TearDown() override {
        delete pDisplay;
        alarm(0);
    }
};

// run() blocks the test's own thread until the process has ended, so a second thread has to act as
// the user. It polls the display and asks a visible window to close, which lets run() return.
TEST_F(runTest, PlainProcessShowsOneUntitledWindowAndEndsWhenItCloses) {
    pmProcess* p = new pmProcess(0, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->isSuccessfull());
    // A user closes the window once it is on the screen.
    std::atomic<HWND> hwndSeen{0};
    // Stops the user thread if run() returns before a visible window was found; otherwise join()
    // would wait on the polling loop forever.
    std::atomic<bool> bRunEnded{false};
    std::thread user([&] {
        while (!bRunEnded) {
            std::vector<HWND> windows = pDisplay->windows();
            if (!windows.empty() && pDisplay->isVisible(windows[0])) {
                hwndSeen = windows[0];
                pDisplay->askClose(windows[0]);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    p->run();
    bRunEnded = true;
    // The join comes before the next ASSERT: a failing ASSERT leaves the test function, and
    // destroying a std::thread that is still joinable ends the program.
    user.join();
    ASSERT_NE(hwndSeen.load(), 0u);
    // The window is gone and so is the message thread.
    EXPECT_FALSE(pDisplay->hasWindow(hwndSeen));
    EXPECT_EQ(p->pProcessThread, nullptr);
    delete p;
}

// run() returns only after the window has gone, so the test takes the start-up steps one by one
// and stops short of the message loop, with the window still there to examine.
TEST_F(runTest, PlainProcessWindowHasAnEmptyTitle) {
    pmProcess* p = new pmProcess(0, nullptr);
    ASSERT_EQ(p->init(), 1u);
    pmMsgThread* t = static_cast<pmMsgThread*>(p->pProcessThread);
    ASSERT_EQ(t->init(), 1u);
    ASSERT_EQ(t->structTreeWindows.iNumberOfElements, 1u);
    // The list holds its elements as a base type. The static casts walk down to windowTree, and
    // the dynamic cast checks the real type, giving null if this were not a processWindow.
    processWindow* w = dynamic_cast<processWindow*>(
        static_cast<windowTree*>(static_cast<tree*>(t->structTreeWindows.pFirst)));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->pTitelBarText, "");
    EXPECT_EQ(w->resourceId, 0u);
    EXPECT_EQ(pDisplay->title(w->hwndFrame), "");
    EXPECT_TRUE(pDisplay->isVisible(w->hwndFrame));
    t->destructAll();
    EXPECT_EQ(t->structTreeWindows.iNumberOfElements, 0u);
    p->destructAll();
    delete p;
}

// Both windows are made in the thread's create step and brought into service after it. Once the
// loop ends there are two passes: destructPre and destruct for A and B, and only then WM_DESTROY
// and the destructor for each.
TEST_F(runTest, QuitWithTwoWindowsTakesBothOutOfServiceThenDestroysThem) {
    bareProcess* p = new bareProcess([](bareMsgThread* t) -> unsigned int {
        new logProcessWindow("A", t, 0, acTitle);
        new logProcessWindow("B", t, 0, acTitle);
        // Waiting for the loop before any other message: posted messages come first.
        WinPostQueueMsg(t->hmq, WM_QUIT, MPVOID, MPVOID);
        return 1;
    });
    p->run();
    EXPECT_TRUE(eventsAre({{"A", evCreate, called},
                           {"A", evInitPost, called},
                           {"B", evCreate, called},
                           {"B", evInitPost, called},
                           {"loop", evLoop, called},
                           {"A", evDestructPre, called},
                           {"A", evDestruct, called},
                           {"B", evDestructPre, called},
                           {"B", evDestruct, called},
                           {"A", WM_DESTROY, sent},
                           {"A", evDestructor, called},
                           {"B", WM_DESTROY, sent},
                           {"B", evDestructor, called}},
                          {WM_FOCUSCHANGE, WM_PAINT}));
    EXPECT_EQ(logProcessWindow::iLive, 0);
    EXPECT_TRUE(pDisplay->windows().empty());
    delete p;
}

// A reached full service, so it goes through destructPre, destruct and WM_DESTROY. B stopped in
// initPost: destruct alone undoes its create, without destructPre, and it goes before A does. No
// loop entry appears in the log.
TEST_F(runTest, WindowFailingAtStartUpUndoesTheOthersAndNoLoopRuns) {
    bareProcess* p = new bareProcess([](bareMsgThread* t) -> unsigned int {
        new logProcessWindow("A", t, 0, acTitle);
        logProcessWindow* b = new logProcessWindow("B", t, 0, acTitle);
        // Setting the flag after construction is early enough: initPost() runs only once this
        // create step has returned 1.
        b->bInitPostResult = 0;
        return 1;
    });
    p->run();
    EXPECT_TRUE(eventsAre({{"A", evCreate, called},
                           {"A", evInitPost, called},
                           {"B", evCreate, called},
                           {"B", evInitPost, called},
                           {"B", evDestruct, called},
                           {"B", evDestructor, called},
                           {"A", evDestructPre, called},
                           {"A", evDestruct, called},
                           {"A", WM_DESTROY, sent},
                           {"A", evDestructor, called}},
                          {WM_FOCUSCHANGE, WM_PAINT}));
    EXPECT_EQ(logProcessWindow::iLive, 0);
    EXPECT_EQ(p->pProcessThread, nullptr);
    delete p;
}

TEST_F(runTest, MessageThreadWhoseCreateFailsRunsNothing) {
    bareProcess* p = new bareProcess([](bareMsgThread* t) -> unsigned int {
        new logProcessWindow("A", t, 0, acTitle);
        // Zero ends the start-up before the windows are brought into service, so the log holds no
        // create entry for A.
        return 0;
    });
    p->run();
    // The window object was made but never brought into service; it goes with the thread.
    EXPECT_TRUE(eventsAre({{"A", evDestructor, called}}));
    EXPECT_TRUE(pDisplay->windows().empty());
    delete p;
}

// ---- worker priorities ----------------------------------------------------------------------

// Whether this process may raise a thread's priority again (leave SCHED_IDLE, lower its nice
// value): root or CAP_SYS_NICE. Without it the layer refuses the raise, as documented.
bool canRaisePriority() {
    bool bCan = false;
    // Pid 0 means the calling thread, so the probe uses a thread of its own. Without the right to
    // go back, the caller would be left in SCHED_IDLE; here the lowered thread simply ends.
    // Failing to enter SCHED_IDLE counts as no, too.
    std::thread probe([&] {
        sched_param param{};
        if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
            return;
        }
        bCan = sched_setscheduler(0, SCHED_OTHER, &param) == 0;
    });
    probe.join();
    return bCan;
}

class priorityTest : public classkitFixture {
protected:
    int iBaseNice = 0;
    logProcessWindow* w = nullptr;

    void SetUp() override {
        classkitFixture::SetUp();
        errno = 0;
        // The reference is the nice value of the test's own thread, not a fixed 0, so the checks
        // also hold when the tests are started with another nice value.
        iBaseNice = getpriority(PRIO_PROCESS, 0);
        w = new logProcessWindow("A", pThread, 0, acTitle);
        ASSERT_EQ(w->init(), 1u);
        pump();
    }
    ::testing::AssertionResult isFocusPriority(pid_t tid) {
        scheduling s = schedulingOf(tid);
        if (s.iPolicy != SCHED_OTHER || s.iNice != iBaseNice) {
            return ::testing::AssertionFailure() << "policy " << s.iPolicy << ", nice " << s.iNice;
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult isBackgroundPriority(pid_t tid) {
        // The policy alone decides: under SCHED_IDLE the nice value has no influence, so it is
        // reported but not compared.
        scheduling s = schedulingOf(tid);
        if (s.iPolicy != SCHED_IDLE) {
            return ::testing::AssertionFailure() << "policy " << s.iPolicy << ", nice " << s.iNice;
        }
        return ::testing::AssertionSuccess();
    }
};

// Each round has a new worker whose priority is set once, so no thread is raised after being
// lowered. That is why the CAP_SYS_NICE check of the next two tests is not needed.
TEST_F(priorityTest, NewWorkerStartsAtThePriorityOfTheWindowsFocus) {
    for (unsigned int bFocus : {1u, 0u}) {
        w->bFocus = bFocus;
        testWorker* t = new testWorker(w);
        ASSERT_TRUE(t->isSuccessfull());
        EXPECT_EQ(t->pWindow, w);
        EXPECT_EQ(t->iClassF, 2u);
        EXPECT_EQ(t->iValueF, 0u);
        EXPECT_EQ(t->iClassB, 1u);
        EXPECT_EQ(t->iValueB, 0u);
        ULONG iPri = t->pTIB->tib_ptib2->tib2_ulpri;
        // The priority word keeps the level in its low byte and the class above it: with the focus
        // 2 << 8 = 512, without it 1 << 8 = 256, both at level 0.
        EXPECT_EQ(iPri, bFocus ? (2u << 8) : (1u << 8)) << "focus " << bFocus;
        pid_t tid = t->startAndWait();
        ASSERT_NE(tid, 0);
        EXPECT_TRUE(bFocus ? isFocusPriority(tid) : isBackgroundPriority(tid)) << bFocus;
        EXPECT_EQ(w->chainThreads.foreach (0, nullptr), 0);
        EXPECT_TRUE(threadGoneSoon(tid));
    }
    EXPECT_EQ(w->chainThreads.iNumberOfElements, 0u);
}

TEST_F(priorityTest, FocusChangesReachEveryWorker) {
    if (!canRaisePriority()) {
        GTEST_SKIP() << "raising a priority again needs CAP_SYS_NICE";
    }
    w->bFocus = 1;
    std::vector<pid_t> tids;
    for (int i = 0; i < 2; i++) {
        testWorker* t = new testWorker(w);
        ASSERT_TRUE(t->isSuccessfull());
        tids.push_back(t->startAndWait());
        ASSERT_NE(tids.back(), 0);
    }
    // The window manager takes the focus away and gives it back; WM_FOCUSCHANGE reaches the
    // client and the framework sets both workers.
    pDisplay->takeFocus(w->hwndFrame);
    pump();
    EXPECT_EQ(w->bFocus, 0u);
    for (pid_t tid : tids) {
        EXPECT_TRUE(isBackgroundPriority(tid));
    }
    pDisplay->giveFocus(w->hwndFrame);
    pump();
    EXPECT_EQ(w->bFocus, 1u);
    for (pid_t tid : tids) {
        EXPECT_TRUE(isFocusPriority(tid));
    }
    // The same through the thread chain's messages, as the focus handler sends them.
    EXPECT_EQ(w->chainThreads.foreach (2, nullptr), 0);
    for (pid_t tid : tids) {
        EXPECT_TRUE(isBackgroundPriority(tid));
    }
    EXPECT_EQ(w->chainThreads.foreach (3, nullptr), 0);
    for (pid_t tid : tids) {
        EXPECT_TRUE(isFocusPriority(tid));
    }
    // Message 0 deletes every worker and ends its thread.
    EXPECT_EQ(w->chainThreads.foreach (0, nullptr), 0);
    EXPECT_EQ(w->chainThreads.iNumberOfElements, 0u);
    for (pid_t tid : tids) {
        EXPECT_TRUE(threadGoneSoon(tid));
    }
}

TEST_F(priorityTest, StoredSettingsApplyFromTheNextFocusChange) {
    if (!canRaisePriority()) {
        GTEST_SKIP() << "raising a priority again needs CAP_SYS_NICE";
    }
    w->bFocus = 0;
    testWorker* t = new testWorker(w);
    ASSERT_TRUE(t->isSuccessfull());
    // Regular class in the background too, level 31 with the focus.
    t->iClassB = PRTYC_REGULAR;
    // Only the stored pairs change here. The thread keeps the priority it got at construction,
    // class 1 because bFocus was 0, until a focus change applies one of the pairs.
    t->iValueB = 0;
    t->iClassF = PRTYC_REGULAR;
    t->iValueF = 31;
    pid_t tid = t->startAndWait();
    ASSERT_NE(tid, 0);
    EXPECT_TRUE(isBackgroundPriority(tid)); // the constructor's default pair
    // The low word of the second parameter is the new focus state, 1 for gained and 0 for lost.
    // Leaving SCHED_IDLE here is the raise that the check at the top is for.
    WinSendMsg(w->hwndClient, WM_FOCUSCHANGE, MPVOID, MPFROM2SHORT(1, 0));
    scheduling s = schedulingOf(tid);
    EXPECT_EQ(s.iPolicy, SCHED_OTHER);
    EXPECT_LT(s.iNice, iBaseNice);
    // The whole word is 2 << 8 | 31 = 543, and the mask keeps the level, 31.
    EXPECT_EQ(t->pTIB->tib_ptib2->tib2_ulpri & 0xFFu, 31u);
    WinSendMsg(w->hwndClient, WM_FOCUSCHANGE, MPVOID, MPFROM2SHORT(0, 0));
    // The focus check fits although the focus is gone: the stored background pair is now regular
    // class at level 0, the same as the default focus pair.
    EXPECT_TRUE(isFocusPriority(tid)); // regular, level 0
    EXPECT_EQ(t->pTIB->tib_ptib2->tib2_ulpri, 2u << 8);
    delete t;
    EXPECT_TRUE(threadGoneSoon(tid));
}

} // namespace
