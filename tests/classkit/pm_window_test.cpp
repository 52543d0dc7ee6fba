// The window tree on the headless display: making, binding and painting windows, closing
// standard and process windows, the tree messages 4 to 7, deleting windows with children and
// workers, and modeless dialogs (OK, Cancel, a close request, the owner going).
#include "pm_support.hpp"

#include <cstring>

namespace {

char acTitle[] = "Window";
char acChildTitle[] = "Child";
char acDialogTitle[] = "Dialog";

// The open helpers construct a window and run init() on it. They report a failure but still return
// the object, which stands in the tree of its thread or parent. They leave the log alone, so a
// test that compares events clears it first.
class windowTest : public classkitFixture {
protected:
    // A top-level process window in service, its log cleared.
    logProcessWindow* openProcessWindow(const char* pszName) {
        logProcessWindow* w = new logProcessWindow(pszName, pThread, 0, acTitle);
        EXPECT_NE(w, nullptr);
        EXPECT_TRUE(w->isSuccessfull());
        EXPECT_EQ(w->init(), 1u);
        return w;
    }
    logWindow* openWindow(const char* pszName) {
        logWindow* w = new logWindow(pszName, pThread, 0, acTitle);
        EXPECT_EQ(w->init(), 1u);
        return w;
    }
    template <class window> window* openChild(const char* pszName, windowTree* pParentWindow) {
        window* w = new window(pszName, pParentWindow, 0, acChildTitle);
        EXPECT_EQ(w->init(), 1u);
        return w;
    }
    logDialog* openDialog(const char* pszName, windowTree* pOwner) {
        // Template 300 is registered by the fixture's SetUp, with the same NULLHANDLE as its
        // module.
        logDialog* d = new logDialog(pszName, pOwner, NULLHANDLE, 300, acDialogTitle);
        EXPECT_TRUE(d->isSuccessfull());
        EXPECT_EQ(d->init(), 1u);
        return d;
    }
};

// ---- making a window ------------------------------------------------------------------------

TEST_F(windowTest, TopLevelWindowIsMadeBoundAndShownAndSeesNothingBeforeBinding) {
    logProcessWindow* w = new logProcessWindow("A", pThread, 7, acTitle);
    // The constructor's values; nothing exists on the screen yet.
    EXPECT_EQ(w->pParentWindow, nullptr);
    EXPECT_EQ(w->pMsgThread, pThread);
    EXPECT_EQ(w->classStyle, 0x00000004u);
    EXPECT_EQ(w->windowStyle, 0x80000000u);
    EXPECT_EQ(w->frameFlags, 0x00000C3Bu);
    EXPECT_EQ(w->resourceId, 7u);
    EXPECT_STREQ(w->pWindowClassName, "PMProcessClassName");
    EXPECT_EQ(w->hwndFrame, 0u);
    // A top-level window has no parent window, but it still has a parent in the tree: the thread's
    // list of windows.
    EXPECT_EQ(w->pParent, &pThread->structTreeWindows);

    ASSERT_EQ(w->init(), 1u);
    ASSERT_NE(w->hwndFrame, 0u);
    ASSERT_NE(w->hwndClient, 0u);
    EXPECT_NE(w->hWindowDC, 0u);
    // The client's window word holds the object as a windowTree pointer, which binds the window to
    // its object. The expected value is therefore cast to that same base.
    EXPECT_EQ(WinQueryWindowPtr(w->hwndClient, QWL_USER), static_cast<windowTree*>(w));
    EXPECT_EQ(WinQueryWindow(w->hwndFrame, QW_PARENT), HWND_DESKTOP);
    EXPECT_EQ(WinQueryWindow(w->hwndClient, QW_PARENT), w->hwndFrame);
    EXPECT_TRUE(pDisplay->isVisible(w->hwndFrame));
    EXPECT_EQ(pDisplay->title(w->hwndFrame), "Window");
    EXPECT_EQ(pDisplay->kind(w->hwndFrame), displayWindowKind::standard);
    // The activation gave the client the focus.
    EXPECT_EQ(w->bFocus, 1u);

    // WM_CREATE and the other messages of WinCreateStdWindow went to the default procedure:
    // the object's first message comes after the binding. Then the first paint is posted.
    EXPECT_TRUE(eventsAre(
        {{"A", evCreate, called}, {"A", WM_FOCUSCHANGE, sent}, {"A", evInitPost, called}}));
    messageLog().clear();
    EXPECT_FALSE(pump());
    EXPECT_TRUE(eventsAre({{"A", WM_PAINT, posted}}));
}

TEST_F(windowTest, ChildWindowFrameIsAChildOfTheParentsClient) {
    logProcessWindow* a = openProcessWindow("A");
    logWindow* c = openChild<logWindow>("C", a);
    EXPECT_EQ(c->pParentWindow, a);
    EXPECT_EQ(c->pMsgThread, pThread);
    EXPECT_EQ(c->pParent, static_cast<chain*>(a));
    // Compared with a top-level window, the child's class style has 0x38000000 added to 0x00000004
    // and its window style 0x30000000 added to 0x80000000; the frame flags are equal.
    EXPECT_EQ(c->classStyle, 0x38000004u);
    EXPECT_EQ(c->windowStyle, 0xB0000000u);
    EXPECT_EQ(c->frameFlags, 0x00000C3Bu);
    EXPECT_EQ(c->getDepth(), 2u);
    ASSERT_NE(c->hwndFrame, 0u);
    EXPECT_EQ(WinQueryWindow(c->hwndFrame, QW_PARENT), a->hwndClient);
    EXPECT_EQ(WinQueryWindowPtr(c->hwndClient, QWL_USER), static_cast<windowTree*>(c));
    // Only the top-level frame is a window of the display.
    EXPECT_FALSE(pDisplay->hasWindow(c->hwndFrame));
    EXPECT_EQ(a->getParentWindow(), nullptr);
    EXPECT_EQ(c->getParentWindow(), a);
}

TEST_F(windowTest, FailingClassRegistrationRollsBackWithoutAWindow) {
    logWindow* w = new logWindow("A", pThread, 0, acTitle);
    // The layer refuses class names that start with '#'.
    static char acBadName[] = "#bad";
    // The name is replaced between construction and init(), because registration is part of
    // create(). The failure ends there: the log has no initPost and, with nothing made, no
    // destruct.
    w->pWindowClassName = acBadName;
    EXPECT_EQ(w->init(), 0u);
    EXPECT_EQ(w->hwndFrame, 0u);
    EXPECT_TRUE(eventsAre({{"A", evCreate, called}}));
    // After a failed init() called directly, the object stays with the caller. A window that fails
    // under tree message 4 deletes itself instead.
    delete w;
}

// ---- painting -------------------------------------------------------------------------------

TEST_F(windowTest, PaintGivesTheUpdateRectangleAndValidates) {
    logWindow* w = openWindow("A");
    // The opening paint is handled and its log entry dropped first, so that the rectangle and the
    // entry below come from this invalidation.
    pump();
    messageLog().clear();
    RECTL rcl = {10, 20, 30, 40};
    WinInvalidateRect(w->hwndClient, &rcl, FALSE);
    EXPECT_FALSE(pump());
    EXPECT_TRUE(eventsAre({{"A", WM_PAINT, posted}}));
    // RECTL lists left, bottom, right and top, with y growing upward, so {10, 20, 30, 40} puts 20
    // in yBottom and 40 in yTop.
    EXPECT_EQ(w->rclPainted.xLeft, 10);
    EXPECT_EQ(w->rclPainted.yBottom, 20);
    EXPECT_EQ(w->rclPainted.xRight, 30);
    EXPECT_EQ(w->rclPainted.yTop, 40);
    RECTL rclLeft;
    // An update region left over would bring WM_PAINT again and again; finding none means that the
    // paint handling validated it.
    EXPECT_FALSE(WinQueryUpdateRect(w->hwndClient, &rclLeft));
}

TEST_F(windowTest, DefaultPaintReturnsOneAndValidatesWithoutDrawing) {
    // A plain windowTree is used so that no override stands between the test and the framework.
    // The window procedure is called directly to see its return value.
    windowTree* w = new windowTree(pThread, 0, acTitle);
    ASSERT_EQ(w->init(), 1u);
    pump();
    WinInvalidateRect(w->hwndClient, nullptr, FALSE);
    EXPECT_EQ(w->windowProc(WM_PAINT, MPVOID, MPVOID), MRFROMLONG(1));
    RECTL rcl;
    EXPECT_FALSE(WinQueryUpdateRect(w->hwndClient, &rcl));
    // A message the framework does not know is left to the default procedure.
    EXPECT_EQ(w->windowProc(WM_USER + 1, MPVOID, MPVOID), MRVOID);
}

// ---- closing --------------------------------------------------------------------------------

struct closeCase {
    // Also the suffix of the test's name, so it has to be unique and free of spaces and
    // punctuation.
    const char* pszName;
    bool bProcessWindow; // processWindow, else a plain windowTree
    int iTopLevel;       // top-level windows of the thread, the closed one among them
    bool bChildRefuses;  // a window below the closed one answers canClose() = 0
    bool bDialogOpen;    // a dialog of the closed window is open
    MRESULT mrExpected;  // what the window procedure answers
    bool bQuitExpected;  // WM_QUIT posted
    bool bDestroyedExpected;
};

class closeTest : public windowTest, public ::testing::WithParamInterface<closeCase> {};

// Builds the windows of the case, sends WM_CLOSE to A's client and compares the answer, WM_QUIT
// and what is left. With two process windows A answers 1 and goes, leaving 2 - 1 = 1 in the
// thread's list. As the last one it answers 0, posts WM_QUIT and stays.
TEST_P(closeTest, ClosingFollowsTheWindowsBelowAndTheTopLevelCount) {
    const closeCase& c = GetParam();
    windowTree* w = c.bProcessWindow ? static_cast<windowTree*>(openProcessWindow("A"))
                                     : static_cast<windowTree*>(openWindow("A"));
    // Starts at 1 because A is already one of the top-level windows.
    for (int i = 1; i < c.iTopLevel; i++) {
        openProcessWindow("other");
    }
    if (c.bChildRefuses) {
        logWindow* pChild = openChild<logWindow>("C", w);
        logWindow* pGrandChild = openChild<logWindow>("G", pChild);
        // The refusal sits two levels below the closed window, so the query has to go further down
        // than the direct children.
        pGrandChild->bMayClose = 0;
    }
    logDialog* pDialog = c.bDialogOpen ? openDialog("D", w) : nullptr;
    pump();
    // The handles are kept now, because the close may delete the object and w must not be read
    // after that.
    HWND hwndFrame = w->hwndFrame;
    HWND hwndClient = w->hwndClient;
    // The counter is static for each logged type, so the two window types are added. The dialog
    // has a counter of its own and is not in this sum.
    int iLiveBefore = logWindow::iLive + logProcessWindow::iLive;

    MRESULT mr = WinSendMsg(hwndClient, WM_CLOSE, MPVOID, MPVOID);
    EXPECT_EQ(mr, c.mrExpected);
    EXPECT_EQ(pump(), c.bQuitExpected);
    EXPECT_EQ(!WinIsWindow(hab(), hwndFrame), c.bDestroyedExpected);
    EXPECT_EQ(!pDisplay->hasWindow(hwndFrame), c.bDestroyedExpected);
    if (c.bDestroyedExpected) {
        EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements,
                  static_cast<unsigned int>(c.iTopLevel - 1));
    } else {
        // Still there and still bound (checked without touching a deleted object).
        ASSERT_EQ(logWindow::iLive + logProcessWindow::iLive, iLiveBefore);
        EXPECT_EQ(WinQueryWindowPtr(hwndClient, QWL_USER), w);
        if (pDialog != nullptr) {
            EXPECT_TRUE(WinIsWindow(hab(), pDialog->hwndClient));
        }
    }
}

// The cases separate three rules. The last process window ends the loop and is not destroyed, a
// plain window is destroyed even as the last one, and a refusal below stops either kind with
// answer 1 and no WM_QUIT. An open dialog does not refuse, since bMayClose starts as 1.
INSTANTIATE_TEST_SUITE_P(
    windows, closeTest,
    ::testing::Values(
        closeCase{"lastProcessWindowEndsTheLoop", true, 1, false, false, MRVOID, true, false},
        closeCase{"oneOfTwoProcessWindowsGoes", true, 2, false, false, MRFROMLONG(1), false, true},
        closeCase{"processWindowWithARefusingWindowBelow", true, 1, true, false, MRFROMLONG(1),
                  false, false},
        closeCase{"processWindowOneOfTwoWithARefusingWindowBelow", true, 2, true, false,
                  MRFROMLONG(1), false, false},
        closeCase{"lastProcessWindowWithADialogOpen", true, 1, false, true, MRVOID, true, false},
        closeCase{"plainWindowGoesEvenWhenLast", false, 1, false, false, MRFROMLONG(1), false,
                  true},
        closeCase{"plainWindowWithARefusingWindowBelow", false, 1, true, false, MRFROMLONG(1),
                  false, false}),
    [](const ::testing::TestParamInfo<closeCase>& paramInfo) { return paramInfo.param.pszName; });

TEST_F(windowTest, ClosingTheLastProcessWindowEndsTheRealLoopAndLeavesTheWindow) {
    logProcessWindow* a = openProcessWindow("A");
    logProcessWindow* b = openProcessWindow("B");
    pump();
    messageLog().clear();
    // The window manager's close button on B, then on A: the loop runs until WM_QUIT.
    pDisplay->askClose(b->hwndFrame);
    pDisplay->askClose(a->hwndFrame);
    // Runs the thread's loop inside the test. B goes because A is still there; A is then the last
    // process window, so its WM_CLOSE posts WM_QUIT and doSomething() returns.
    pThread->doSomething();
    EXPECT_TRUE(eventsAre({{"loop", evLoop, called},
                           {"B", WM_CLOSE, sent},
                           {"B", WM_DESTROY, sent},
                           {"B", evDestructor, called},
                           {"A", WM_CLOSE, sent}},
                          {WM_FOCUSCHANGE, WM_PAINT}));
    // A stays until the thread takes the windows out of service and destroys them.
    EXPECT_TRUE(WinIsWindow(hab(), a->hwndFrame));
    EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements, 1u);
}

TEST_F(windowTest, DestroyDeletesTheObjectAndAnswersZero) {
    logWindow* w = openWindow("A");
    HWND hwndClient = w->hwndClient;
    messageLog().clear();
    // WM_DESTROY is sent by hand, so the object is deleted while its PM window still exists and
    // its window word can be read afterwards. From here on w is dangling, which is why the handle
    // was copied.
    EXPECT_EQ(WinSendMsg(hwndClient, WM_DESTROY, MPVOID, MPVOID), MRVOID);
    EXPECT_TRUE(eventsAre({{"A", WM_DESTROY, sent}, {"A", evDestructor, called}}));
    EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements, 0u);
    // Unbound: the window gets default processing from now on.
    EXPECT_EQ(WinQueryWindowPtr(hwndClient, QWL_USER), nullptr);
}

// canCloseHierarchy() asks the windows below and leaves out the window it is called on. Each
// window answers before its own children are asked, and the first 0 ends the query.
TEST_F(windowTest, CanCloseHierarchyAsksTheWindowsBelowParentFirst) {
    logWindow* a = openWindow("A");
    logWindow* a1 = openChild<logWindow>("A1", a);
    logWindow* a11 = openChild<logWindow>("A11", a1);
    logWindow* a2 = openChild<logWindow>("A2", a);
    (void)a2;
    messageLog().clear();
    // Without children: 1, and nobody is asked, not even the window itself.
    a11->bMayClose = 0;
    EXPECT_EQ(a11->canCloseHierarchy(), 1u);
    EXPECT_TRUE(eventsAre({}));
    // A1 answers, then A11 refuses and ends the query before A2.
    EXPECT_EQ(a->canCloseHierarchy(), 0u);
    EXPECT_TRUE(eventsAre({{"A1", evCanClose, called}, {"A11", evCanClose, called}}));
    messageLog().clear();
    a11->bMayClose = 1;
    EXPECT_EQ(a->canCloseHierarchy(), 1u);
    EXPECT_TRUE(eventsAre(
        {{"A1", evCanClose, called}, {"A11", evCanClose, called}, {"A2", evCanClose, called}}));
}

// ---- the tree messages ----------------------------------------------------------------------

TEST_F(windowTest, TreeMessagesReachChildrenFirstExceptMayClose) {
    // A (A1 (A11), A2) and B, each brought into service after its parent.
    logWindow* a = openWindow("A");
    logWindow* a1 = openChild<logWindow>("A1", a);
    openChild<logWindow>("A11", a1);
    openChild<logWindow>("A2", a);
    openWindow("B");
    pump();
    const std::vector<ULONG> ignore = {WM_FOCUSCHANGE, WM_PAINT};

    messageLog().clear();
    // Message 7 walks the tree parent first and returns 0 if no window refuses.
    EXPECT_EQ(pThread->structTreeWindows.foreach (7, nullptr), 0);
    EXPECT_TRUE(eventsAre({{"A", evCanClose, called},
                           {"A1", evCanClose, called},
                           {"A11", evCanClose, called},
                           {"A2", evCanClose, called},
                           {"B", evCanClose, called}}));

    messageLog().clear();
    a1->bMayClose = 0;
    // A1 now refuses: the walk stops there with 1, so A11, A2 and B are not asked.
    EXPECT_EQ(pThread->structTreeWindows.foreach (7, nullptr), 1);
    EXPECT_TRUE(eventsAre({{"A", evCanClose, called}, {"A1", evCanClose, called}}));

    messageLog().clear();
    // Message 6 takes the windows out of service, children before parents, and leaves the objects
    // in the tree for message 5 to walk again. A1's refusal plays no part in it.
    EXPECT_EQ(pThread->structTreeWindows.foreach (6, nullptr), 0);
    EXPECT_TRUE(eventsAre({{"A11", evDestructPre, called},
                           {"A11", evDestruct, called},
                           {"A1", evDestructPre, called},
                           {"A1", evDestruct, called},
                           {"A2", evDestructPre, called},
                           {"A2", evDestruct, called},
                           {"A", evDestructPre, called},
                           {"A", evDestruct, called},
                           {"B", evDestructPre, called},
                           {"B", evDestruct, called}},
                          ignore));

    messageLog().clear();
    // Message 5 destroys in the same order. Each WM_DESTROY deletes its object, so the window
    // pointers are dangling afterwards, and elements leave the lists while the walk is under way.
    EXPECT_EQ(pThread->structTreeWindows.foreach (5, nullptr), 0);
    EXPECT_TRUE(eventsAre({{"A11", WM_DESTROY, sent},
                           {"A11", evDestructor, called},
                           {"A1", WM_DESTROY, sent},
                           {"A1", evDestructor, called},
                           {"A2", WM_DESTROY, sent},
                           {"A2", evDestructor, called},
                           {"A", WM_DESTROY, sent},
                           {"A", evDestructor, called},
                           {"B", WM_DESTROY, sent},
                           {"B", evDestructor, called}},
                          ignore));
    EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements, 0u);
    EXPECT_TRUE(pDisplay->windows().empty());
}

TEST_F(windowTest, BringingIntoServiceReachesChildrenFirstAndStopsAtAFailure) {
    // Window objects made without their PM windows, as the thread's create step makes them.
    logWindow* a = new logWindow("A", pThread, 0, acTitle);
    new logWindow("A1", a, 0, acChildTitle);
    logWindow* b = new logWindow("B", pThread, 0, acTitle);
    // B passes create() and then fails in initPost(), so there is something for destruct() to
    // undo.
    b->bInitPostResult = 0;
    new logWindow("C", pThread, 0, acTitle);
    // The answer -1 tells that a window failed. This walk does not undo A and A1; in a whole
    // process run the windows already in service are undone afterwards.
    EXPECT_EQ(pThread->structTreeWindows.foreach (4, nullptr), -1);
    // B rolled back (destruct undoes create) and deleted itself; C was not reached.
    EXPECT_TRUE(eventsAre({{"A1", evCreate, called},
                           {"A1", evInitPost, called},
                           {"A", evCreate, called},
                           {"A", evInitPost, called},
                           {"B", evCreate, called},
                           {"B", evInitPost, called},
                           {"B", evDestruct, called},
                           {"B", evDestructor, called}},
                          {WM_FOCUSCHANGE}));
    // The two are A and C. A1 stands in A's own list and is not counted here.
    EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements, 2u);
}

// ---- deleting windows -----------------------------------------------------------------------

TEST_F(windowTest, DeletingAWindowDestroysChildFramesAndEndsItsWorkers) {
    logProcessWindow* a = openProcessWindow("A");
    logWindow* c1 = openChild<logWindow>("C1", a);
    logWindow* c2 = openChild<logWindow>("C2", a);
    // Handles and thread ids are collected before the delete, since the child and worker objects
    // go with A.
    HWND hwndC1 = c1->hwndFrame;
    HWND hwndC2 = c2->hwndFrame;
    std::vector<pid_t> tids;
    for (int i = 0; i < 3; i++) {
        testWorker* t = new testWorker(a);
        ASSERT_TRUE(t->isSuccessfull());
        tids.push_back(t->startAndWait());
        ASSERT_NE(tids.back(), 0);
    }
    EXPECT_EQ(a->chainThreads.iNumberOfElements, 3u);
    HWND hwndA = a->hwndFrame;
    HWND hwndClientA = a->hwndClient;
    messageLog().clear();
    // A's own entry comes first because the body of a derived destructor runs before those of its
    // bases, and the children are destroyed in the base part. A gets no WM_DESTROY, since deleting
    // the object does not destroy its frame.
    delete a;
    EXPECT_TRUE(eventsAre({{"A", evDestructor, called},
                           {"C1", WM_DESTROY, sent},
                           {"C1", evDestructor, called},
                           {"C2", WM_DESTROY, sent},
                           {"C2", evDestructor, called}},
                          {WM_FOCUSCHANGE}));
    EXPECT_FALSE(WinIsWindow(hab(), hwndC1));
    EXPECT_FALSE(WinIsWindow(hab(), hwndC2));
    for (pid_t tid : tids) {
        EXPECT_TRUE(threadGoneSoon(tid)) << "worker " << tid << " still runs";
    }
    EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements, 0u);
    // The window's own frame stays, unbound: default processing only, nothing reaches the
    // deleted object.
    EXPECT_TRUE(WinIsWindow(hab(), hwndA));
    EXPECT_EQ(WinQueryWindowPtr(hwndClientA, QWL_USER), nullptr);
    EXPECT_EQ(WinSendMsg(hwndClientA, WM_CLOSE, MPVOID, MPVOID), MRVOID);
    EXPECT_TRUE(pump()); // the default WM_CLOSE posted WM_QUIT
    // No object stands for this frame any more, so the test destroys it itself.
    WinDestroyWindow(hwndA);
}

// ---- dialogs --------------------------------------------------------------------------------

TEST_F(windowTest, DialogIsOwnedByItsParentsClientAndAnswersTheMemberNumbers) {
    logProcessWindow* a = openProcessWindow("A");
    logDialog* d = openDialog("D", a);
    ASSERT_NE(d->hwndClient, 0u);
    // A dialog has one PM window where other windows have a frame and a client; its handle is in
    // hwndClient, and hwndFrame stays 0.
    EXPECT_EQ(d->hwndFrame, 0u);
    EXPECT_EQ(d->hResource, NULLHANDLE);
    EXPECT_EQ(d->pParent, static_cast<chain*>(a));
    EXPECT_EQ(WinQueryWindow(d->hwndClient, QW_PARENT), HWND_DESKTOP);
    EXPECT_EQ(WinQueryWindow(d->hwndClient, QW_OWNER), a->hwndClient);
    EXPECT_EQ(WinQueryWindowPtr(d->hwndClient, QWL_USER), static_cast<windowTree*>(d));
    EXPECT_EQ(pDisplay->kind(d->hwndClient), displayWindowKind::dialog);
    EXPECT_EQ(LONGFROMMR(d->getChainElementMember(4)), d->hwndClient);
    EXPECT_STREQ(static_cast<char*>(d->getChainElementMember(11)), "DlgPMProcessClassName");
    // WM_INITDLG came before the binding: default processing only.
    EXPECT_TRUE(eventsAre({}, {WM_FOCUSCHANGE, evCreate, evInitPost}));
    // The dialog procedure paints; a command of its own is left to the default procedure.
    EXPECT_EQ(d->windowProc(WM_PAINT, MPVOID, MPVOID), MRVOID);
    // Command 998 is the template's third button. Being neither OK nor Cancel, it is answered with
    // 0 and the dialog stays, as the two calls after it rely on.
    EXPECT_EQ(d->windowProc(WM_COMMAND, MPFROMSHORT(998), MPVOID), MRVOID);
    EXPECT_EQ(d->windowProc(WM_HELP, MPFROMSHORT(998), MPVOID), MRVOID);
    EXPECT_EQ(d->windowProc(WM_USER + 3, MPFROMSHORT(998), MPVOID), MRVOID);
}

struct dialogCloseCase {
    const char* pszName;
    // Starts the close for the given dialog handle; the dialog goes during the pumping that
    // follows, not in this call.
    std::function<void(headlessDisplay*, HWND)> fnClose;
    std::vector<logEvent> expected;
};

class dialogCloseTest : public windowTest, public ::testing::WithParamInterface<dialogCloseCase> {};

TEST_P(dialogCloseTest, DialogWindowAndObjectGo) {
    logProcessWindow* a = openProcessWindow("A");
    logDialog* d = openDialog("D", a);
    pump();
    HWND hwndDialog = d->hwndClient;
    messageLog().clear();
    GetParam().fnClose(pDisplay, hwndDialog);
    // False here: closing a dialog posts no WM_QUIT.
    EXPECT_FALSE(pump());
    EXPECT_TRUE(eventsAre(GetParam().expected, {WM_FOCUSCHANGE, WM_PAINT}));
    EXPECT_FALSE(WinIsWindow(hab(), hwndDialog));
    EXPECT_FALSE(pDisplay->hasWindow(hwndDialog));
    EXPECT_EQ(a->iNumberOfElements, 0u);
    // The owner goes on.
    EXPECT_EQ(WinQueryWindowPtr(a->hwndClient, QWL_USER), static_cast<windowTree*>(a));
}

// The ways differ in what comes before the common end of WM_DESTROY and destructor. Both closes
// turn WM_CLOSE into a posted WM_COMMAND, which then takes the Cancel path. The dialog is itself
// the bound window, so a request from the window manager is logged as posted, where a client below
// a frame logs it as sent.
INSTANTIATE_TEST_SUITE_P(
    dialogs, dialogCloseTest,
    ::testing::Values(
        dialogCloseCase{"ok",
                        [](headlessDisplay* p, HWND h) { p->pressButton(h, USHORT(DID_OK)); },
                        {{"D", WM_COMMAND, posted},
                         {"D", evDIDOK, called},
                         {"D", WM_DESTROY, sent},
                         {"D", evDestructor, called}}},
        dialogCloseCase{"cancel",
                        [](headlessDisplay* p, HWND h) { p->pressButton(h, USHORT(DID_CANCEL)); },
                        {{"D", WM_COMMAND, posted},
                         {"D", evDIDCancel, called},
                         {"D", WM_DESTROY, sent},
                         {"D", evDestructor, called}}},
        // The window manager's close button works as Cancel.
        dialogCloseCase{"closeButton",
                        [](headlessDisplay* p, HWND h) { p->askClose(h); },
                        {{"D", WM_CLOSE, posted},
                         {"D", WM_COMMAND, posted},
                         {"D", evDIDCancel, called},
                         {"D", WM_DESTROY, sent},
                         {"D", evDestructor, called}}},
        // So does WM_CLOSE from the system menu, sent to the dialog.
        dialogCloseCase{"closeMessage",
                        [](headlessDisplay*, HWND h) { WinSendMsg(h, WM_CLOSE, MPVOID, MPVOID); },
                        {{"D", WM_CLOSE, sent},
                         {"D", WM_COMMAND, posted},
                         {"D", evDIDCancel, called},
                         {"D", WM_DESTROY, sent},
                         {"D", evDestructor, called}}}),
    [](const ::testing::TestParamInfo<dialogCloseCase>& paramInfo) {
        return paramInfo.param.pszName;
    });

TEST_F(windowTest, DialogCommandsAnswerOne) {
    logProcessWindow* a = openProcessWindow("A");
    logDialog* d = openDialog("D", a);
    EXPECT_EQ(d->windowProc(WM_COMMAND, MPFROMSHORT(DID_OK), MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0)),
              MRFROMLONG(1));
    // The dialog was deleted inside the call, which still answers 1. The old pointer must not be
    // used again, so a second dialog is opened for Cancel.
    EXPECT_EQ(a->iNumberOfElements, 0u);
    d = openDialog("D", a);
    EXPECT_EQ(d->windowProc(WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPVOID), MRFROMLONG(1));
    EXPECT_EQ(a->iNumberOfElements, 0u);
}

TEST_F(windowTest, ClosingTheOwnerDestroysItsDialog) {
    logProcessWindow* a = openProcessWindow("A");
    // B keeps A from being the last process window. Alone, A would post WM_QUIT and stay.
    openProcessWindow("B");
    logDialog* d = openDialog("D", a);
    HWND hwndDialog = d->hwndClient;
    pump();
    messageLog().clear();
    EXPECT_EQ(WinSendMsg(a->hwndClient, WM_CLOSE, MPVOID, MPVOID), MRFROMLONG(1));
    // The dialog stands below its owner, so it is asked whether it may close.
    EXPECT_TRUE(eventsAre({{"A", WM_CLOSE, sent},
                           {"D", evCanClose, called},
                           {"D", WM_DESTROY, sent},
                           {"D", evDestructor, called},
                           {"A", WM_DESTROY, sent},
                           {"A", evDestructor, called}},
                          {WM_FOCUSCHANGE}));
    EXPECT_FALSE(WinIsWindow(hab(), hwndDialog));
    EXPECT_FALSE(pDisplay->hasWindow(hwndDialog));
    EXPECT_FALSE(pump());
}

TEST_F(windowTest, DeletingTheOwnerObjectDestroysItsDialogWindow) {
    logProcessWindow* a = openProcessWindow("A");
    logDialog* d = openDialog("D", a);
    HWND hwndDialog = d->hwndClient;
    HWND hwndA = a->hwndFrame;
    messageLog().clear();
    // Deleting the object asks nobody: unlike after WM_CLOSE, the log has no canClose entry. A's
    // frame outlives the object and is destroyed at the end of the test.
    delete a;
    EXPECT_TRUE(eventsAre(
        {{"A", evDestructor, called}, {"D", WM_DESTROY, sent}, {"D", evDestructor, called}},
        {WM_FOCUSCHANGE}));
    EXPECT_FALSE(WinIsWindow(hab(), hwndDialog));
    EXPECT_FALSE(pDisplay->hasWindow(hwndDialog));
    WinDestroyWindow(hwndA);
}

TEST_F(windowTest, DeletingADialogObjectDestroysItsWindow) {
    logProcessWindow* a = openProcessWindow("A");
    logDialog* d = openDialog("D", a);
    HWND hwndDialog = d->hwndClient;
    messageLog().clear();
    // Deleting a dialog object takes its PM window along, whereas deleting a framed window's
    // object leaves that window's own frame standing.
    delete d;
    // Unbound before it went: its WM_DESTROY did not reach the object a second time.
    EXPECT_TRUE(eventsAre({{"D", evDestructor, called}}, {WM_FOCUSCHANGE}));
    EXPECT_FALSE(WinIsWindow(hab(), hwndDialog));
    EXPECT_FALSE(pDisplay->hasWindow(hwndDialog));
    EXPECT_EQ(a->iNumberOfElements, 0u);
}

TEST_F(windowTest, DialogWithoutTemplateStaysUntilItsOwnerGoes) {
    logProcessWindow* a = openProcessWindow("A");
    // The fixture registers template 300 and not 399, so no PM window is made. init() still
    // reports 1, and the object stays in A's list with a handle of 0.
    logDialog* d = new logDialog("D", a, NULLHANDLE, 399, acDialogTitle);
    EXPECT_EQ(d->init(), 1u);
    EXPECT_EQ(d->hwndClient, 0u);
    EXPECT_EQ(pThread->structTreeWindows.foreach (5, nullptr), 0);
    // Message 5 found no dialog window; the dialog object went with its owner's object.
    EXPECT_EQ(logDialog::iLive, 0);
    EXPECT_EQ(pThread->structTreeWindows.iNumberOfElements, 0u);
}

} // namespace
