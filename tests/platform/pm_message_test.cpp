// Window services on the headless display: message order and delivery of standard windows,
// painting, closing, focus, pointer input, pop-up menus, dialogs and their controls.
#include "pmTestSupport.hpp"

#include <cstring>

using namespace pmtest;

namespace {

// Each test acts on the windows through the Win calls or plays the user through `display`, then
// compares the message log with an expected list. A `sent` entry means the procedure was called
// directly, inside the call that caused it; a `posted` entry came out of the queue, so it shows up
// after pump() has run. Tests therefore usually drain the messages of window creation with pump()
// and clear the log before the step they check. Hooks put into the shared recorder watch or
// replace the handling of single messages and often refer to locals of the test. The dialog
// fixture adds a registered template and an owner window to the same scheme.
class pmMessages : public pmFixture {};

// The creation message is in the log before the first pump(), while the paint appears after it.
// The frame leaves no entries, because only its client is of the recording class.
TEST_F(pmMessages, StandardWindowIsCreatedShownAndPainted) {
    HWND hwndFrame = makeWindow("Tessra");
    ASSERT_NE(hwndFrame, NULLHANDLE);
    ASSERT_NE(hwndClient, NULLHANDLE);
    EXPECT_EQ(WinWindowFromID(hwndFrame, FID_CLIENT), hwndClient);
    EXPECT_TRUE(sameSequence(records(), {{hwndClient, WM_CREATE, sent}}));
    pump();
    EXPECT_TRUE(
        sameSequence(records(), {{hwndClient, WM_CREATE, sent}, {hwndClient, WM_PAINT, posted}}));
    // The display shows it where the layer placed it, on the screen.
    EXPECT_TRUE(display.isVisible(hwndFrame));
    EXPECT_EQ(display.title(hwndFrame), "Tessra");
    // The display's rectangle is exclusive at the right and top, so a window that touches the
    // screen edges may have 1024 and 768 there and still be inside.
    RECTL rcl = display.windowRect(hwndFrame);
    EXPECT_GE(rcl.xLeft, 0);
    EXPECT_GE(rcl.yBottom, 0);
    EXPECT_LE(rcl.xRight, 1024);
    EXPECT_LE(rcl.yTop, 768);
    EXPECT_GT(rcl.xRight - rcl.xLeft, 0);
    SWP swp;
    ASSERT_TRUE(WinQueryWindowPos(hwndFrame, &swp));
    // The window layer and the display must report the same geometry. `swp.y` is the bottom edge,
    // as y grows upwards in these coordinates.
    EXPECT_EQ(swp.cx, rcl.xRight - rcl.xLeft);
    EXPECT_EQ(swp.y, rcl.yBottom);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 1024);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 768);
}

// A nonzero answer to WM_CREATE refuses the window. The whole standard window must then fail: no
// frame handle, no client handle, and no frame left on the display.
TEST_F(pmMessages, ClientAbortingCreationGivesNoWindow) {
    recorder::get().hook = [](HWND, ULONG msg, MPARAM, MPARAM, MRESULT* pmr) {
        *pmr = (MRESULT)1;
        // The result written above counts just when the hook returns true; for other messages
        // recordingProc ignores it and goes on to the default processing.
        return msg == WM_CREATE;
    };
    HWND hwndFrame = makeWindow();
    EXPECT_EQ(hwndFrame, NULLHANDLE);
    EXPECT_EQ(hwndClient, NULLHANDLE);
    EXPECT_TRUE(display.windows().empty());
}

TEST_F(pmMessages, UnknownClientClassIsRefused) {
    ULONG fl = FCF_TITLEBAR;
    HWND hwnd = NULLHANDLE;
    // The client handle starts as NULLHANDLE and must still be that after the failure, so a caller
    // can test either the return value or the output.
    EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fl, "noSuchClass", "", 0, 0, 0, &hwnd),
              NULLHANDLE);
    EXPECT_EQ(hwnd, NULLHANDLE);
}

// Two invalidations with a posted message between them must give one paint, after the posted
// message. The paint covers the smallest rectangle around both areas.
TEST_F(pmMessages, PaintComesAfterPostedMessagesWithTheBoundingUpdateRectangle) {
    HWND hwndFrame = makeWindow();
    ASSERT_NE(hwndFrame, NULLHANDLE);
    pump();
    records().clear();
    std::vector<RECTL> updates;
    // Returning true for WM_PAINT skips the painting in recordingProc, so the hook has to begin
    // and end the paint itself. Otherwise the window would stay invalid and pump() would be handed
    // WM_PAINT again and again.
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM, MPARAM, MRESULT* pmr) {
        if (msg != WM_PAINT)
            return false;
        RECTL rcl;
        // WinBeginPaint fills `rcl` with the update rectangle and validates the window, so the
        // rectangle has to be taken from this call; a later query would find nothing.
        WinEndPaint(WinBeginPaint(hwnd, NULLHANDLE, &rcl));
        updates.push_back(rcl);
        *pmr = (MRESULT)1;
        return true;
    };
    // The union takes the smaller left and bottom and the larger right and top: left min(10, 5) =
    // 5, bottom min(20, 40) = 20, right max(30, 8) = 30, top max(21, 41) = 41.
    RECTL a{10, 20, 30, 21}, b{5, 40, 8, 41};
    WinInvalidateRect(hwndClient, &a, FALSE);
    WinPostMsg(hwndClient, WM_USER, MPVOID, MPVOID);
    WinInvalidateRect(hwndClient, &b, FALSE);
    pump();
    EXPECT_TRUE(
        sameSequence(records(), {{hwndClient, WM_USER, posted}, {hwndClient, WM_PAINT, posted}}));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].xLeft, 5);
    EXPECT_EQ(updates[0].yBottom, 20);
    EXPECT_EQ(updates[0].xRight, 30);
    EXPECT_EQ(updates[0].yTop, 41);
    // Validated: nothing more to paint.
    RECTL rcl;
    EXPECT_FALSE(WinQueryUpdateRect(hwndClient, &rcl));
    // An area outside the window is clipped away entirely.
    RECTL outside{-10, -10, -1, -1};
    WinInvalidateRect(hwndClient, &outside, FALSE);
    records().clear();
    pump();
    EXPECT_TRUE(records().empty());
}

// Among several invalid windows of a thread, WM_PAINT goes to the lowest-numbered visible one
// first, whatever the order of the invalidations, and to each once; a hidden window gets none
// until it is shown; a paint that leaves its window invalid comes again before the next one.
TEST_F(pmMessages, SeveralInvalidWindowsArePaintedLowestNumberFirst) {
    std::vector<HWND> frames, clients;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(makeWindow());
        ASSERT_NE(frames.back(), NULLHANDLE);
        clients.push_back(hwndClient);
    }
    // The expected order below is written by index, so it holds only if handles rise in the order
    // of creation. This is checked first, to tell a change in handle numbering from a wrong paint
    // order.
    ASSERT_TRUE(clients[0] < clients[1] && clients[1] < clients[2]);
    pump();
    // Creation order, its reverse and two rotations. For {2, 0, 1} the log must read WM_USER to
    // client 2, then paints of clients 0, 1 and 2.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        records().clear();
        for (int i : order)
            WinInvalidateRect(clients[i], nullptr, FALSE);
        // Posted after the three invalidations and still expected before the paints, since a paint
        // is handed out when no posted message is waiting.
        WinPostMsg(clients[order[0]], WM_USER, MPVOID, MPVOID);
        pump();
        EXPECT_TRUE(sameSequence(records(), {{clients[order[0]], WM_USER, posted},
                                             {clients[0], WM_PAINT, posted},
                                             {clients[1], WM_PAINT, posted},
                                             {clients[2], WM_PAINT, posted}}));
    }

    // The middle window hidden: the others are painted, it waits until it is shown.
    WinShowWindow(frames[1], FALSE);
    // Hiding may cause messages of its own, so they are drained before the log is cleared.
    pump();
    records().clear();
    for (int i : {2, 1, 0})
        WinInvalidateRect(clients[i], nullptr, FALSE);
    pump();
    EXPECT_TRUE(
        sameSequence(records(), {{clients[0], WM_PAINT, posted}, {clients[2], WM_PAINT, posted}}));
    records().clear();
    WinShowWindow(frames[1], TRUE);
    pump();
    // The comparison is limited to the client that was hidden: its pending paint must arrive
    // exactly once after the window is shown.
    EXPECT_TRUE(sameSequence(records(), {{clients[1], WM_PAINT, posted}}, {clients[1]}));

    // The first window invalidates itself once more while it paints: it comes first again.
    records().clear();
    // Allows the extra invalidation once. Without this flag each paint would ask for another one
    // and pump() would not return.
    bool bAgain = true;
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM, MPARAM, MRESULT*) {
        if (msg == WM_PAINT && hwnd == clients[0] && bAgain) {
            bAgain = false;
            RECTL rcl;
            // The paint must be finished before the window is invalidated again. In the other
            // order WinBeginPaint would validate the new area too, and no second paint would come.
            WinEndPaint(WinBeginPaint(hwnd, NULLHANDLE, &rcl));
            WinInvalidateRect(hwnd, nullptr, FALSE);
            return true;
        }
        return false;
    };
    // Client 1 is invalidated first, so its late place in the log is due to the window numbers and
    // not to the order of these calls.
    WinInvalidateRect(clients[1], nullptr, FALSE);
    WinInvalidateRect(clients[0], nullptr, FALSE);
    pump();
    EXPECT_TRUE(sameSequence(records(), {{clients[0], WM_PAINT, posted},
                                         {clients[0], WM_PAINT, posted},
                                         {clients[1], WM_PAINT, posted}}));
}

// The client does not handle WM_CLOSE, so the default processing answers it by posting WM_QUIT.
// pump() then returns false and adds the WM_QUIT entry itself, because that message goes to no
// window procedure.
TEST_F(pmMessages, CloseFromTheWindowManagerReachesTheClientAndEndsTheLoop) {
    HWND hwndFrame = makeWindow();
    pump();
    records().clear();
    display.askClose(hwndFrame);
    EXPECT_FALSE(pump());
    EXPECT_TRUE(
        sameSequence(records(), {{hwndClient, WM_CLOSE, sent}, {NULLHANDLE, WM_QUIT, posted}}));
    // The window stays until destroyed.
    EXPECT_TRUE(WinIsWindow(hab, hwndFrame));
    records().clear();
    // Destroying the frame takes the client with it. The client is the one recording window here,
    // hence the single WM_DESTROY.
    EXPECT_TRUE(WinDestroyWindow(hwndFrame));
    EXPECT_TRUE(sameSequence(records(), {{hwndClient, WM_DESTROY, sent}}));
    EXPECT_FALSE(WinIsWindow(hab, hwndFrame));
    EXPECT_FALSE(WinIsWindow(hab, hwndClient));
    EXPECT_FALSE(display.hasWindow(hwndFrame));
    // Messages to the destroyed window are refused.
    EXPECT_FALSE(WinPostMsg(hwndClient, WM_USER, MPVOID, MPVOID));
}

// Returning true from the hook keeps WM_CLOSE from WinDefWindowProc, so no WM_QUIT is posted and
// pump() ends with an empty queue, returning true.
TEST_F(pmMessages, HandledCloseDoesNotQuit) {
    HWND hwndFrame = makeWindow();
    recorder::get().hook = [](HWND, ULONG msg, MPARAM, MPARAM, MRESULT* pmr) {
        *pmr = (MRESULT)1;
        return msg == WM_CLOSE;
    };
    pump();
    display.askClose(hwndFrame);
    EXPECT_TRUE(pump());
}

TEST_F(pmMessages, DestroyReachesTheWindowBeforeTheWindowsBelowIt) {
    HWND hwndFrame = makeWindow();
    // The child is both below the client and owned by it, and carries the id 7 by which
    // WinWindowFromID finds it. The grandchild hangs below the child in the same way.
    HWND hwndChild = WinCreateWindow(hwndClient, "recorder", "", WS_VISIBLE, 0, 0, 10, 10,
                                     hwndClient, HWND_TOP, 7, nullptr, nullptr);
    ASSERT_NE(hwndChild, NULLHANDLE);
    HWND hwndGrandChild = WinCreateWindow(hwndChild, "recorder", "", 0, 0, 0, 5, 5, hwndChild,
                                          HWND_TOP, 8, nullptr, nullptr);
    ASSERT_NE(hwndGrandChild, NULLHANDLE);
    EXPECT_EQ(WinWindowFromID(hwndClient, 7), hwndChild);
    pump();
    records().clear();
    // A procedure that destroys a window below it during its own WM_DESTROY is harmless.
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM, MPARAM, MRESULT*) {
        // This runs inside the client's WM_DESTROY, before the destruction gets to the windows
        // below. The grandchild is thus gone when its turn would have come, and must not be
        // destroyed or reported a second time.
        if (msg == WM_DESTROY && hwnd == hwndClient) {
            EXPECT_TRUE(WinDestroyWindow(hwndGrandChild));
        }
        return false;
    };
    EXPECT_TRUE(WinDestroyWindow(hwndFrame));
    // The client is logged before its hook runs, the grandchild by the nested call in the hook,
    // and the child last by the outer destruction. Without the hook the child would come before
    // the grandchild.
    EXPECT_TRUE(sameSequence(records(), {{hwndClient, WM_DESTROY, sent},
                                         {hwndGrandChild, WM_DESTROY, sent},
                                         {hwndChild, WM_DESTROY, sent}}));
    EXPECT_FALSE(WinIsWindow(hab, hwndGrandChild));
}

// The fixture registers the class with 4 window bytes, which here provide one slot at QWL_USER
// that holds a complete pointer. The slot reads as null until it is set.
TEST_F(pmMessages, WindowWordsHoldPointers) {
    makeWindow();
    int i = 0;
    EXPECT_EQ(WinQueryWindowPtr(hwndClient, QWL_USER), nullptr);
    EXPECT_TRUE(WinSetWindowPtr(hwndClient, QWL_USER, &i));
    EXPECT_EQ(WinQueryWindowPtr(hwndClient, QWL_USER), &i);
    // Beyond the 4 bytes registered, and unaligned, is refused.
    EXPECT_FALSE(WinSetWindowPtr(hwndClient, 4, &i));
    EXPECT_FALSE(WinSetWindowPtr(hwndClient, 2, &i));
    // Reading outside the registered bytes gives null instead of failing in some other way, and
    // the refused writes above leave no trace.
    EXPECT_EQ(WinQueryWindowPtr(hwndClient, 4), nullptr);
    // Registering the class again is allowed.
    EXPECT_TRUE(WinRegisterClass(hab, "recorder", recordingProc, 0, 4));
    // A name made of # and a number denotes a predefined class, so a program cannot register its
    // own procedure under it.
    EXPECT_FALSE(WinRegisterClass(hab, "#1", recordingProc, 0, 4));
}

TEST_F(pmMessages, FocusChangesReachTheClients) {
    HWND hwndA = makeWindow("A");
    HWND hwndClientA = hwndClient;
    HWND hwndB = makeWindow("B");
    HWND hwndClientB = hwndClient;
    pump();
    std::vector<std::pair<HWND, USHORT>> changes;
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM, MPARAM mp2, MRESULT*) {
        // The low word of the second parameter tells the direction: 1 when the window gains the
        // focus, 0 when it loses it.
        if (msg == WM_FOCUSCHANGE)
            changes.push_back({hwnd, SHORT1FROMMP(mp2)});
        return false;
    };
    records().clear();
    // Focus changes that start at the display arrive through the queue, so each is pumped before
    // the next. A gains, then A loses and B gains, then B loses: four messages, with the loss
    // ahead of the gain when the focus moves.
    display.giveFocus(hwndA);
    pump();
    display.giveFocus(hwndB);
    pump();
    display.takeFocus(hwndB);
    pump();
    std::vector<HWND> clients{hwndClientA, hwndClientB};
    EXPECT_TRUE(sameSequence(records(),
                             {{hwndClientA, WM_FOCUSCHANGE, posted},
                              {hwndClientA, WM_FOCUSCHANGE, posted},
                              {hwndClientB, WM_FOCUSCHANGE, posted},
                              {hwndClientB, WM_FOCUSCHANGE, posted}},
                             clients));
    std::vector<std::pair<HWND, USHORT>> expected{
        {hwndClientA, 1}, {hwndClientA, 0}, {hwndClientB, 1}, {hwndClientB, 0}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), NULLHANDLE);
    // WinSetFocus on a frame gives the focus to its client, synchronously.
    records().clear();
    changes.clear();
    // No pump() follows, as the program's own focus change is delivered before WinSetFocus
    // returns. That is why the entry is `sent` here and `posted` above.
    EXPECT_TRUE(WinSetFocus(HWND_DESKTOP, hwndA));
    EXPECT_TRUE(sameSequence(records(), {{hwndClientA, WM_FOCUSCHANGE, sent}}, clients));
    EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), hwndClientA);
    EXPECT_EQ(display.lastActivated(), hwndA);
    // SWP_ACTIVATE moves it.
    records().clear();
    // The zeros for position and size have no effect, because neither SWP_MOVE nor SWP_SIZE is
    // given. Activation sends the loss to A's client and then the gain to B's, again without a
    // pump().
    WinSetWindowPos(hwndB, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
    EXPECT_TRUE(sameSequence(
        records(), {{hwndClientA, WM_FOCUSCHANGE, sent}, {hwndClientB, WM_FOCUSCHANGE, sent}},
        clients));
}

TEST_F(pmMessages, PointerPositionsArriveInBottomLeftClientCoordinates) {
    HWND hwndFrame = makeWindow();
    pump();
    struct event {
        ULONG msg;
        SHORT x, y;
    };
    std::vector<event> events;
    recorder::get().hook = [&](HWND, ULONG msg, MPARAM mp1, MPARAM, MRESULT*) {
        // The mouse messages have consecutive numbers, so one range takes in moves, presses,
        // releases and double clicks. The casts to SHORT bring back the sign that the unsigned
        // halves of `mp1` lose.
        if (msg >= WM_MOUSEMOVE && msg <= WM_BUTTON3DBLCLK)
            events.push_back({msg, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1)});
        return false;
    };
    // All five inputs are queued before the pump(). This matters for the two moves, which can be
    // merged only while the first is still waiting.
    display.pressButton(hwndFrame, 1, 10, 20);
    display.movePointer(hwndFrame, 11, 21);
    display.movePointer(hwndFrame, 12, 22); // coalesced with the move before
    display.releaseButton(hwndFrame, 1, 12, 22);
    display.pressButton(hwndFrame, 2, 0, 0);
    pump();
    // Five inputs give four events: the moves to (11, 21) and (12, 22) become one with the later
    // position, placed between the press and the release.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].msg, (ULONG)WM_BUTTON1DOWN);
    EXPECT_EQ(events[0].x, 10);
    EXPECT_EQ(events[0].y, 20);
    EXPECT_EQ(events[1].msg, (ULONG)WM_MOUSEMOVE);
    EXPECT_EQ(events[1].x, 12);
    EXPECT_EQ(events[1].y, 22);
    EXPECT_EQ(events[2].msg, (ULONG)WM_BUTTON1UP);
    EXPECT_EQ(events[3].msg, (ULONG)WM_BUTTON2DOWN);
    EXPECT_EQ(events[3].x, 0);
    EXPECT_EQ(events[3].y, 0);
}

TEST_F(pmMessages, CaptureSendsPointerOutsideTheWindowToTheCapturingWindow) {
    HWND hwndA = makeWindow("A");
    HWND hwndClientA = hwndClient;
    HWND hwndB = makeWindow("B");
    pump();
    // Both rectangles are on the screen, so their difference converts a point of window B into the
    // coordinates of window A.
    RECTL rclA = display.windowRect(hwndA), rclB = display.windowRect(hwndB);
    std::vector<std::pair<HWND, POINTL>> moves;
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM, MRESULT*) {
        // The cast to SHORT is needed for a point left of or below the capturing window, where the
        // coordinates are negative.
        if (msg == WM_MOUSEMOVE)
            moves.push_back({hwnd, POINTL{(SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1)}});
        return false;
    };
    ASSERT_TRUE(WinSetCapture(HWND_DESKTOP, hwndClientA));
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP), hwndClientA);
    display.movePointer(hwndB, 0, 0);
    pump();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].first, hwndClientA);
    // The pointer is at B's origin but is reported relative to A. If A's left edge were at 0 and
    // B's at 24, x would be 24.
    EXPECT_EQ(moves[0].second.x, rclB.xLeft - rclA.xLeft);
    EXPECT_EQ(moves[0].second.y, rclB.yBottom - rclA.yBottom);
    // A window gone releases the capture.
    WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP), NULLHANDLE);
}

// ---- pop-up menus ------------------------------------------------------------------------------

const MENUITEMTEMPLATE aMenu100[] = {
    {0, MIA_DISABLED, 103, "Zoom - Old Window"},
    {0, MIA_DISABLED, 102, "Zoom - New Window"},
    {MIS_TEXT, 0, 101, "Settings"},
};

TEST_F(pmMessages, PopupMenuSendsTheChosenEnabledItemToItsOwner) {
    ASSERT_TRUE(WinRegisterMenuResource(NULLHANDLE, 100, aMenu100, 3));
    HWND hwndFrame = makeWindow();
    pump();
    HWND hwndMenu = WinLoadMenu(hwndClient, NULLHANDLE, 100);
    ASSERT_NE(hwndMenu, NULLHANDLE);
    // An id that was not registered gives no menu.
    EXPECT_EQ(WinLoadMenu(hwndClient, NULLHANDLE, 999), NULLHANDLE);
    std::vector<USHORT> commands;
    // The hook only watches: it returns false, so the command still gets the default processing.
    // The source in `mp2` tells a menu command from one of a button.
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, MRESULT*) {
        if (msg == WM_COMMAND && hwnd == hwndClient) {
            commands.push_back(SHORT1FROMMP(mp1));
            EXPECT_EQ(SHORT1FROMMP(mp2), CMDSRC_MENU);
        }
        return false;
    };
    const ULONG fs =
        PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2 | PU_KEYBOARD;
    // Pins the combined value of the five flags, so that a changed constant is noticed here and
    // not as an odd placement of the menu.
    ASSERT_EQ(fs, 0x02C6u);
    ASSERT_TRUE(WinPopupMenu(hwndClient, hwndClient, hwndMenu, 40, 50, 0, fs));
    ASSERT_TRUE(display.menuIsOpen());
    // The menu was opened on the client, but the display deals in top-level windows and so names
    // the frame. The position comes out as it was passed in.
    EXPECT_EQ(display.menuWindow(), hwndFrame);
    EXPECT_EQ(display.menuPosition().x, 40);
    EXPECT_EQ(display.menuPosition().y, 50);
    auto items = display.menuItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(display.menuItemTexts(),
              (std::vector<std::string>{"Zoom - Old Window", "Zoom - New Window", "Settings"}));
    EXPECT_TRUE(items[0].bDisabled);
    EXPECT_TRUE(items[1].bDisabled);
    EXPECT_FALSE(items[2].bDisabled);
    // A refused pick leaves the menu open, which is why three picks can follow one WinPopupMenu.
    // The successful one closes it, and the command reaches the owner by the pump() below.
    EXPECT_FALSE(display.pickMenuItem(103)); // disabled
    EXPECT_FALSE(display.pickMenuItem(555)); // no such item
    EXPECT_TRUE(display.pickMenuItem(101));
    pump();
    EXPECT_EQ(commands, std::vector<USHORT>{101});
    EXPECT_FALSE(display.menuIsOpen());

    // Enabling the zoom items with MM_SETITEMATTR.
    for (USHORT id : {103, 102})
        EXPECT_TRUE(WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE),
                               MPFROM2SHORT(MIA_DISABLED, 0)));
    // The second parameter is a mask with the new value of the masked bits: (MIA_DISABLED, 0)
    // clears the bit, (MIA_DISABLED, MIA_DISABLED) sets it. An id the menu does not hold is
    // answered with false.
    EXPECT_FALSE(WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(777, TRUE),
                            MPFROM2SHORT(MIA_DISABLED, 0)));
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(hwndMenu, MM_QUERYITEMATTR, MPFROM2SHORT(103, TRUE),
                                      MPFROMSHORT(MIA_DISABLED))),
              0);
    // The menu handle outlives the pop-up, and the attributes changed while it was closed show
    // when it is opened again.
    ASSERT_TRUE(WinPopupMenu(hwndClient, hwndClient, hwndMenu, 1, 1, 0, fs));
    EXPECT_FALSE(display.menuItems()[0].bDisabled);
    EXPECT_TRUE(display.pickMenuItem(102));
    pump();
    EXPECT_EQ(commands, (std::vector<USHORT>{101, 102}));

    // A dismissed menu sends nothing; an item disabled while the menu is open is not sent.
    ASSERT_TRUE(WinPopupMenu(hwndClient, hwndClient, hwndMenu, 1, 1, 0, fs));
    EXPECT_TRUE(display.dismissMenu());
    pump();
    ASSERT_TRUE(WinPopupMenu(hwndClient, hwndClient, hwndMenu, 1, 1, 0, fs));
    // The display goes on showing the items as they were when the menu was opened, so the pick of
    // 103 below still succeeds there. The command is stopped on the way to the owner, and
    // `commands` stays {101, 102}.
    WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(103, TRUE),
               MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED));
    EXPECT_TRUE(display.pickMenuItem(103));
    pump();
    EXPECT_EQ(commands, (std::vector<USHORT>{101, 102}));
}

// ---- dialogs -----------------------------------------------------------------------------------

const DLGITEMTEMPLATE aDlg200[] = {
    {WC_FRAME, "Settings", WS_VISIBLE | FS_DLGBORDER | FS_MOUSEALIGN, FCF_TITLEBAR | FCF_SYSMENU,
     100, 7, 7, 353, 143},
    {WC_BUTTON, "OK", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 0, 1, 24, 16, 51, 14},
    {WC_BUTTON, "Cancel", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 2, 80, 16, 51, 14},
    {WC_BUTTON, "Help", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_HELP, 0, 998, 144, 16, 51, 14},
    {WC_COMBOBOX, "IterationMethod", WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 0, 207, 16, 48,
     192, 75},
    {WC_ENTRYFIELD, "", WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL, 0, 203, 72, 64, 64,
     12},
    {WC_ENTRYFIELD, "", WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL, 0, 208, 232, 56, 65,
     12},
    {WC_STATIC, "Coordinates", WS_VISIBLE | SS_GROUPBOX, 0, 0, 8, 40, 208, 60},
    {WC_STATIC, "maximal Number Of Iterations", WS_VISIBLE | SS_TEXT | DT_WORDBREAK, 0, 0, 231, 72,
     96, 22},
};

// A dialog procedure as the framework's: OK and Cancel destroy the dialog.
bool closingDialog(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM, MRESULT* pmr) {
    // The low word of the first parameter is the id of the command. Other commands return false
    // and go on to WinDefDlgProc.
    if (msg == WM_COMMAND && (SHORT1FROMMP(mp1) == DID_OK || SHORT1FROMMP(mp1) == DID_CANCEL)) {
        // The dialog is destroyed inside its own WM_COMMAND, so WM_DESTROY is sent and logged
        // before this call returns. Returning true afterwards keeps recordingDlgProc from handing
        // the destroyed window to WinDefDlgProc.
        WinDestroyWindow(hwnd);
        *pmr = (MRESULT)1;
        return true;
    }
    return false;
}

// Prepares a registered dialog template with the id 200 and a painted standard window whose client
// owns the dialogs. Tests start with an empty log, so what they find there comes from the dialogs
// and their own steps.
class pmDialogs : public pmFixture {
protected:
    void SetUp() override {
        pmFixture::SetUp();
        ASSERT_TRUE(
            WinRegisterDlgResource(NULLHANDLE, 200, aDlg200, sizeof aDlg200 / sizeof aDlg200[0]));
        hwndFrame = makeWindow();
        // The client's first paint has to be dispatched before the log is cleared; otherwise it
        // would turn up in the first sequence a test compares.
        pump();
        records().clear();
    }

    // Loads dialog 200 and checks that the creation parameter arrives with WM_INITDLG. It leaves
    // closingDialog as the hook, so a test that wants other behaviour must set its own hook after
    // this call. The handle may be NULLHANDLE, which callers test themselves.
    HWND loadDialog() {
        int iParams = 0;
        void* pSeen = nullptr;
        // Refers to locals of this method, so it must be replaced before the method returns.
        recorder::get().hook = [&](HWND, ULONG msg, MPARAM, MPARAM mp2, MRESULT*) {
            if (msg == WM_INITDLG)
                pSeen = mp2;
            return false;
        };
        // WM_INITDLG is sent during the call, so the address of a local is good enough as the
        // parameter and `pSeen` can be read right after it.
        HWND hwnd =
            WinLoadDlg(HWND_DESKTOP, hwndClient, recordingDlgProc, NULLHANDLE, 200, &iParams);
        EXPECT_EQ(pSeen, &iParams);
        recorder::get().hook = closingDialog;
        return hwnd;
    }

    // The owner's top-level window; the owner itself is its client, in `hwndClient`.
    HWND hwndFrame = NULLHANDLE;
};

TEST_F(pmDialogs, LoadingReturnsWithTheDialogInitialisedAndShown) {
    HWND hwndDlg = loadDialog();
    ASSERT_NE(hwndDlg, NULLHANDLE);
    // Compared without a pump(): initialisation is complete when WinLoadDlg returns, and the
    // program needs no message loop for it.
    EXPECT_TRUE(sameSequence(records(), {{hwndDlg, WM_INITDLG, sent}}));
    EXPECT_TRUE(display.isVisible(hwndDlg));
    EXPECT_EQ(display.kind(hwndDlg), displayWindowKind::dialog);
    EXPECT_EQ(display.title(hwndDlg), "Settings");
    RECTL rcl = display.windowRect(hwndDlg);
    // The template is measured in dialog units, which the two factors turn into pixels; the frame
    // entry's 353 by 143 units give the size of the window.
    EXPECT_EQ(rcl.xRight - rcl.xLeft, 353 * DLGUNIT_CX);
    EXPECT_EQ(rcl.yTop - rcl.yBottom, 143 * DLGUNIT_CY);
    // The controls keep the order of the template. The two static controls share the id 0 and both
    // are listed; the frame entry is not a control and its id 100 is absent.
    EXPECT_EQ(display.controlIds(hwndDlg), (std::vector<USHORT>{1, 2, 998, 207, 203, 208, 0, 0}));
    displayControlDesc desc;
    ASSERT_TRUE(display.controlDesc(hwndDlg, 1, &desc));
    EXPECT_EQ(desc.eKind, displayControlKind::pushButton);
    EXPECT_TRUE(desc.bDefault);
    EXPECT_EQ(desc.x, 24 * DLGUNIT_CX);
    // The template counts y from the bottom, the display from the top. The button starts 16 units
    // up and is 14 high, so its top edge lies 143 - 16 - 14 = 113 units below the dialog's top.
    EXPECT_EQ(desc.y, (143 - 16 - 14) * DLGUNIT_CY); // top-left origin inside the dialog
    ASSERT_TRUE(display.controlDesc(hwndDlg, 207, &desc));
    EXPECT_EQ(desc.eKind, displayControlKind::dropDownList);
    EXPECT_EQ(WinLoadDlg(HWND_DESKTOP, hwndClient, recordingDlgProc, NULLHANDLE, 201, nullptr),
              NULLHANDLE);
}

// One way to end the dialog. The name is more than a label: the test compares it with "OK" to
// choose the expected command id.
struct closeCase {
    const char* pszName;
    std::function<void(headlessDisplay&, HWND)> act;
    std::vector<ULONG> expected; // the dialog's messages after WM_INITDLG
};

// All three ways must end in one WM_COMMAND. Closing the dialog takes a detour: the default
// processing turns WM_CLOSE into the command DID_CANCEL, which closingDialog then handles like the
// button.
TEST_F(pmDialogs, OkCancelAndCloseEachDestroyTheDialog) {
    const std::vector<closeCase> cases = {
        {"OK",
         [](headlessDisplay& d, HWND h) { EXPECT_TRUE(d.pressButton(h, DID_OK)); },
         {WM_COMMAND, WM_DESTROY}},
        {"Cancel",
         [](headlessDisplay& d, HWND h) { EXPECT_TRUE(d.pressButton(h, DID_CANCEL)); },
         {WM_COMMAND, WM_DESTROY}},
        {"close",
         [](headlessDisplay& d, HWND h) { d.askClose(h); },
         {WM_CLOSE, WM_COMMAND, WM_DESTROY}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        HWND hwndDlg = loadDialog();
        ASSERT_NE(hwndDlg, NULLHANDLE);
        records().clear();
        std::vector<USHORT> ids;
        // Notes the command id and leaves the handling to closingDialog. It replaces the hook set
        // by loadDialog and so has to be set after that call.
        recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, MRESULT* pmr) {
            if (msg == WM_COMMAND)
                ids.push_back(SHORT1FROMMP(mp1));
            return closingDialog(hwnd, msg, mp1, mp2, pmr);
        };
        c.act(display, hwndDlg);
        pump();
        std::vector<logEvent> expected;
        // WM_DESTROY comes from the direct WinDestroyWindow call in closingDialog, the others from
        // the queue. For "close" this gives WM_CLOSE posted, WM_COMMAND posted, WM_DESTROY sent.
        for (ULONG msg : c.expected)
            expected.push_back({hwndDlg, msg, msg == WM_DESTROY ? sent : posted});
        EXPECT_TRUE(sameSequence(records(), expected, {hwndDlg}));
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids[0], std::string(c.pszName) == "OK" ? DID_OK : DID_CANCEL);
        EXPECT_FALSE(WinIsWindow(hab, hwndDlg));
        EXPECT_FALSE(display.hasWindow(hwndDlg));
    }
}

// The keys of the default dialog procedure, on the dialog or passed on by a control that has
// the focus: Enter presses the default button (OK), Escape cancels; other keys, key releases
// and keys with Ctrl do nothing.
struct dialogKeyCase {
    const char* pszName;
    USHORT usVk;
    // Zero is a plain key press; KC_KEYUP and KC_CTRL make the variants that must be ignored.
    USHORT fsFlags;
    USHORT idFocus;    // the control that has the focus; 0: the dialog itself
    bool bDisableOk;   // the default button is disabled first
    USHORT idExpected; // the command that ends the dialog; 0: it stays
};

TEST_F(pmDialogs, EnterPressesTheDefaultButtonAndEscapeCancels) {
    const std::vector<dialogKeyCase> cases = {
        {"Enter", VK_NEWLINE, 0, 0, false, DID_OK},
        {"keypad Enter", VK_ENTER, 0, 0, false, DID_OK},
        {"Escape", VK_ESC, 0, 0, false, DID_CANCEL},
        {"Enter in an entry field", VK_NEWLINE, 0, 203, false, DID_OK},
        {"Escape in the list", VK_ESC, 0, 207, false, DID_CANCEL},
        {"Enter with the default button disabled", VK_NEWLINE, 0, 0, true, 0},
        {"Escape released", VK_ESC, KC_KEYUP, 0, false, 0},
        {"Ctrl+Enter", VK_NEWLINE, KC_CTRL, 0, false, 0},
        {"Tab", VK_TAB, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        HWND hwndDlg = loadDialog();
        ASSERT_NE(hwndDlg, NULLHANDLE);
        // With OK disabled, Enter must not fall through to another button, so this case expects no
        // command.
        if (c.bDisableOk)
            WinEnableWindow(WinWindowFromID(hwndDlg, DID_OK), FALSE);
        if (c.idFocus)
            ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwndDlg, c.idFocus)));
        else
            display.giveFocus(hwndDlg);
        pump();
        // Loading the dialog and moving the focus have left messages in the log; cleared here, the
        // first entry is the key.
        records().clear();
        std::vector<USHORT> ids;
        recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, MRESULT* pmr) {
            if (msg == WM_COMMAND)
                ids.push_back(SHORT1FROMMP(mp1));
            return closingDialog(hwnd, msg, mp1, mp2, pmr);
        };
        // The character is 0: the dialog keys are recognised by their virtual key code alone.
        display.typeKey(hwndDlg, 0, c.usVk, c.fsFlags);
        pump();
        // The key reaches the dialog: from the queue, or sent on by the focused control.
        std::vector<logEvent> expected = {{hwndDlg, WM_CHAR, c.idFocus ? sent : posted}};
        // The key does not end the dialog directly. It posts a command, and closingDialog destroys
        // the dialog when that is dispatched, hence `posted` followed by `sent`.
        if (c.idExpected)
            expected.insert(expected.end(),
                            {{hwndDlg, WM_COMMAND, posted}, {hwndDlg, WM_DESTROY, sent}});
        EXPECT_TRUE(sameSequence(records(), expected, {hwndDlg}));
        if (c.idExpected) {
            EXPECT_EQ(ids, std::vector<USHORT>{c.idExpected});
            EXPECT_FALSE(WinIsWindow(hab, hwndDlg));
        } else {
            EXPECT_TRUE(ids.empty());
            EXPECT_TRUE(display.isVisible(hwndDlg));
            // In the cases without a command the dialog is still there and must be removed, so
            // that the next case starts with one dialog.
            WinDestroyWindow(hwndDlg);
            pump();
        }
    }
}

// A dialog that goes while it has the focus gives it back to its owner, and the display is
// asked to activate the owner's window; one that goes without the focus leaves it alone.
TEST_F(pmDialogs, ClosingTheFocusedDialogGivesTheFocusBackToItsOwner) {
    // The second round is the control: with the focus left in the main window, closing the dialog
    // must cause no focus message at all.
    for (bool bDialogHasFocus : {true, false}) {
        SCOPED_TRACE(bDialogHasFocus ? "the dialog has the focus" : "the window has the focus");
        display.giveFocus(hwndFrame);
        pump();
        HWND hwndDlg = loadDialog();
        ASSERT_NE(hwndDlg, NULLHANDLE);
        if (bDialogHasFocus)
            display.giveFocus(hwndDlg);
        pump();
        // Makes sure that the starting point is right, since the final focus is the client in both
        // rounds and would not show a wrong start.
        ASSERT_EQ(WinQueryFocus(HWND_DESKTOP), bDialogHasFocus ? hwndDlg : hwndClient);
        records().clear();
        display.pressButton(hwndDlg, DID_OK);
        pump();
        EXPECT_FALSE(WinIsWindow(hab, hwndDlg));
        EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), hwndClient);
        std::vector<logEvent> expected;
        // The client regains the focus while the dialog is being destroyed, by a direct call. In
        // the other round the expected list stays empty.
        if (bDialogHasFocus)
            expected.push_back({hwndClient, WM_FOCUSCHANGE, sent});
        EXPECT_TRUE(sameSequence(records(), expected, {hwndClient}));
        if (bDialogHasFocus) {
            EXPECT_EQ(display.lastActivated(), hwndFrame);
        }
    }
}

// Control 998 has the style BS_HELP, so pressing it posts WM_HELP in place of WM_COMMAND.
// closingDialog reacts to commands alone, and the dialog stays.
TEST_F(pmDialogs, HelpButtonSendsHelpAndKeepsTheDialog) {
    HWND hwndDlg = loadDialog();
    records().clear();
    EXPECT_TRUE(display.pressButton(hwndDlg, 998));
    pump();
    EXPECT_TRUE(sameSequence(records(), {{hwndDlg, WM_HELP, posted}}, {hwndDlg}));
    EXPECT_TRUE(display.isVisible(hwndDlg));
    EXPECT_FALSE(display.pressButton(hwndDlg, 207)); // not a button
}

// The dialogs are windows of the desktop and not below the frame; what ties them to it is their
// owner, the frame's client. They go in the order of their creation, before the client gets its
// own WM_DESTROY.
TEST_F(pmDialogs, DestroyingTheOwnerDestroysItsDialogsFirst) {
    HWND hwndDlg1 = loadDialog();
    HWND hwndDlg2 = loadDialog();
    ASSERT_NE(hwndDlg2, NULLHANDLE);
    records().clear();
    EXPECT_TRUE(WinDestroyWindow(hwndFrame));
    EXPECT_TRUE(sameSequence(records(), {{hwndDlg1, WM_DESTROY, sent},
                                         {hwndDlg2, WM_DESTROY, sent},
                                         {hwndClient, WM_DESTROY, sent}}));
    EXPECT_TRUE(display.windows().empty());
}

TEST_F(pmDialogs, ControlsKeepTheirStateAndShowIt) {
    HWND hwndDlg = loadDialog();
    HWND hwndList = WinWindowFromID(hwndDlg, 207);
    ASSERT_NE(hwndList, NULLHANDLE);
    EXPECT_EQ(WinWindowFromID(hwndDlg, 4711), NULLHANDLE);
    // The list answers the position it inserted at.
    EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSHORT(0),
                                    MPFROMP("simple Mandelbrot"))),
              0u);
    // Position 5 lies beyond the end of a list with one item, so the text is appended and the
    // answer is 1, the position really used.
    EXPECT_EQ(LONGFROMMR(
                  WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSHORT(5), MPFROMP("simple Julia set"))),
              1u);
    // With nothing selected the answer is LIT_NONE, which is negative. The unsigned half of the
    // result must be cast to SHORT before it can compare equal.
    EXPECT_EQ((SHORT)SHORT1FROMMR(
                  WinSendMsg(hwndList, LM_QUERYSELECTION, MPFROMSHORT(LIT_FIRST), MPVOID)),
              LIT_NONE);
    EXPECT_TRUE(WinSendMsg(hwndList, LM_SELECTITEM, MPFROMSHORT(1), MPFROMSHORT(TRUE)));
    // The list has the positions 0 and 1. Selecting 2 is refused and leaves the selection at 1, as
    // the query below confirms.
    EXPECT_FALSE(WinSendMsg(hwndList, LM_SELECTITEM, MPFROMSHORT(2), MPFROMSHORT(TRUE)));
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(hwndList, LM_QUERYSELECTION, MPFROMSHORT(LIT_FIRST), MPVOID)),
              1);
    std::vector<std::string> items;
    LONG iSelected = -1;
    ASSERT_TRUE(display.controlItems(hwndDlg, 207, &items, &iSelected));
    EXPECT_EQ(items, (std::vector<std::string>{"simple Mandelbrot", "simple Julia set"}));
    EXPECT_EQ(iSelected, 1);
    // The user picks another item.
    EXPECT_TRUE(display.selectItem(hwndDlg, 207, 0));
    pump();
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(hwndList, LM_QUERYSELECTION, MPFROMSHORT(LIT_FIRST), MPVOID)),
              0);

    // Entry fields: the program's text is shown, the user's text is read back.
    EXPECT_TRUE(WinSetDlgItemText(hwndDlg, 203, "-2.000000e+00"));
    std::string shown;
    ASSERT_TRUE(display.controlText(hwndDlg, 203, &shown));
    EXPECT_EQ(shown, "-2.000000e+00");
    EXPECT_TRUE(display.typeText(hwndDlg, 203, "1e2"));
    pump();
    char acBuffer[64];
    // The result is the length without the terminating zero, 3 for "1e2". An empty field and an
    // unknown control both give 0, so the length alone does not tell them apart.
    EXPECT_EQ(WinQueryDlgItemText(hwndDlg, 203, 63, acBuffer), 3u);
    EXPECT_STREQ(acBuffer, "1e2");
    EXPECT_TRUE(display.typeText(hwndDlg, 203, ""));
    pump();
    EXPECT_EQ(WinQueryDlgItemText(hwndDlg, 203, 63, acBuffer), 0u);
    EXPECT_STREQ(acBuffer, "");
    EXPECT_EQ(WinQueryDlgItemText(hwndDlg, 4711, 63, acBuffer), 0u);
    // A short buffer gets a cut, terminated text.
    WinSetDlgItemText(hwndDlg, 203, "123456789");
    // The size counts the terminating zero: 4 bytes hold "123" and the zero, and the answer is the
    // 3 characters copied, not the 9 in the field.
    EXPECT_EQ(WinQueryDlgItemText(hwndDlg, 203, 4, acBuffer), 3u);
    EXPECT_STREQ(acBuffer, "123");
}

TEST_F(pmDialogs, ShortFieldsAcceptOnlyNumbersInRange) {
    HWND hwndDlg = loadDialog();
    EXPECT_TRUE(WinSetDlgItemShort(hwndDlg, 208, 255, FALSE));
    char acBuffer[16];
    WinQueryDlgItemText(hwndDlg, 208, sizeof acBuffer, acBuffer);
    EXPECT_STREQ(acBuffer, "255");
    WinSetDlgItemShort(hwndDlg, 208, 65535, FALSE);
    WinQueryDlgItemText(hwndDlg, 208, sizeof acBuffer, acBuffer);
    EXPECT_STREQ(acBuffer, "65535");
    // The same 16 bits as before, now read as signed: 65535 is 0xFFFF, which is written as -1.
    WinSetDlgItemShort(hwndDlg, 208, 65535, TRUE);
    WinQueryDlgItemText(hwndDlg, 208, sizeof acBuffer, acBuffer);
    EXPECT_STREQ(acBuffer, "-1");

    struct queryCase {
        const char* pszText;
        BOOL fSigned;
        BOOL fOk;
        // Held unsigned as the bit pattern, so that one column serves both readings; -32768 is
        // entered as 0x8000.
        USHORT usValue;
    };
    // Leading blanks and a plus sign are accepted, while a trailing blank, an exponent, a lone
    // minus or an empty text are not. The limits are 0 to 65535 unsigned and -32768 to 32767
    // signed, so "32768" fails only because its row asks for a signed value.
    const queryCase cases[] = {
        {"1000", FALSE, TRUE, 1000},    {"0", FALSE, TRUE, 0},
        {"65535", FALSE, TRUE, 65535},  {"  42", FALSE, TRUE, 42},
        {"+7", FALSE, TRUE, 7},         {"65536", FALSE, FALSE, 0},
        {"-1", FALSE, FALSE, 0},        {"12 ", FALSE, FALSE, 0},
        {"1e3", FALSE, FALSE, 0},       {"", FALSE, FALSE, 0},
        {"abc", FALSE, FALSE, 0},       {"-", FALSE, FALSE, 0},
        {"-32768", TRUE, TRUE, 0x8000}, {"32767", TRUE, TRUE, 32767},
        {"32768", TRUE, FALSE, 0},      {"99999999999999999999", FALSE, FALSE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszText);
        WinSetDlgItemText(hwndDlg, 208, c.pszText);
        // A value that no row expects. After a failed query it must still be there, which shows
        // that the output is left alone on failure.
        SHORT s = 12345;
        EXPECT_EQ(WinQueryDlgItemShort(hwndDlg, 208, &s, c.fSigned), c.fOk);
        // Compared as USHORT, since 65535 stored in a SHORT would read as -1.
        EXPECT_EQ((USHORT)s, c.fOk ? c.usValue : (USHORT)12345);
    }
    SHORT s;
    EXPECT_FALSE(WinQueryDlgItemShort(hwndDlg, 4711, &s, FALSE));
}

TEST_F(pmDialogs, ModalDialogEndsWithTheDismissResult) {
    HWND hwndDlg = loadDialog();
    // With closingDialog still in place the dialog would be destroyed by the command, and the
    // modal loop would have no dismissed dialog to report on.
    recorder::get().hook = nullptr; // the default dialog processing dismisses
    // The button is pressed before the modal loop starts. Nothing else supplies input once
    // WinProcessDlg is running, so the command has to be waiting already.
    EXPECT_TRUE(display.pressButton(hwndDlg, DID_OK));
    EXPECT_EQ(WinProcessDlg(hwndDlg), (ULONG)DID_OK);
    // Dismissing hides the dialog and ends the loop but does not destroy it, so the program still
    // has to do that.
    EXPECT_FALSE(display.isVisible(hwndDlg));
    EXPECT_TRUE(WinDestroyWindow(hwndDlg));
}

// ---- queues ------------------------------------------------------------------------------------

TEST_F(pmMessages, OneQueuePerThreadAndQuitEndsTheLoop) {
    // SetUp has already created the queue of this thread, so a second one is refused.
    EXPECT_EQ(WinCreateMsgQueue(hab, 0), NULLHANDLE);
    makeWindow();
    pump();
    WinPostMsg(hwndClient, WM_USER, MPFROMSHORT(1), MPVOID);
    // WM_QUIT is placed between two ordinary messages to show that it keeps its turn in the queue.
    WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
    WinPostMsg(hwndClient, WM_USER + 1, MPVOID, MPVOID);
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.msg, (ULONG)WM_USER);
    EXPECT_EQ(qmsg.hwnd, hwndClient);
    // WinGetMsg returns false for WM_QUIT but still fills in the message. The queue is not closed
    // by it: the next call delivers WM_USER + 1.
    EXPECT_FALSE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.msg, (ULONG)WM_QUIT);
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.msg, (ULONG)WM_USER + 1);
}

} // namespace

// ---- Submenus, the shell's dialogs, the work area ------------------------------------------

namespace shelltest {

using namespace pmtest;

// The submenu is written flat: the entry with MIS_SUBMENU opens it and the MIT_END entry closes
// it. The items 21 and 22 between them thus belong to 20, while 12 is back in the outer menu.
const MENUITEMTEMPLATE aMenuWithSubmenu[] = {
    {MIS_TEXT, 0, 11, "First"},
    {MIS_SEPARATOR, 0, 0, nullptr},
    {MIS_SUBMENU | MIS_TEXT, 0, 20, "Choices"},
    {MIS_TEXT, MIA_CHECKED, 21, "One"},
    {MIS_TEXT, 0, 22, "Two"},
    {0, 0, (USHORT)MIT_END, nullptr},
    {MIS_TEXT, MIA_DISABLED, 12, "Last"},
};

class pmShell : public pmFixture {};

TEST_F(pmShell, aSubmenuIsShownInPlaceAndItsItemsAreChosenAndCheckedLikeOthers) {
    ASSERT_TRUE(WinRegisterMenuResource(NULLHANDLE, 300, aMenuWithSubmenu,
                                        sizeof aMenuWithSubmenu / sizeof aMenuWithSubmenu[0]));
    HWND hwndFrame = makeWindow();
    pump();
    HWND hwndMenu = WinLoadMenu(hwndClient, NULLHANDLE, 300);
    ASSERT_NE(hwndMenu, NULLHANDLE);
    // Checking the second choice and unchecking the first reach into the submenu.
    EXPECT_TRUE(
        WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(21, TRUE), MPFROM2SHORT(MIA_CHECKED, 0)));
    // The TRUE next to the id extends the search to submenus, which is where 22 is found. Checking
    // one choice does not uncheck the other; the call above does that.
    EXPECT_TRUE(WinSendMsg(hwndMenu, MM_SETITEMATTR, MPFROM2SHORT(22, TRUE),
                           MPFROM2SHORT(MIA_CHECKED, MIA_CHECKED)));
    ASSERT_TRUE(WinPopupMenu(hwndClient, hwndClient, hwndMenu, 10, 10, 0, PU_MOUSEBUTTON2));
    pump();
    std::vector<displayMenuItem> items = display.menuItems();
    // The display gets the same flat list as the template, with the separator and the end marker
    // as entries of their own: seven in all.
    ASSERT_EQ(items.size(), 7u);
    struct shown {
        USHORT id;
        bool bSeparator, bSubmenu, bEndSubmenu, bChecked, bDisabled;
    };
    // Differs from the template in the check mark, which has moved from 21 to 22 by the two calls
    // made before the menu was opened.
    const shown aExpected[] = {
        {11, false, false, false, false, false},
        {0, true, false, false, false, false},
        {20, false, true, false, false, false},
        {21, false, false, false, false, false},
        {22, false, false, false, true, false},
        {(USHORT)MIT_END, false, false, true, false, false},
        {12, false, false, false, false, true},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].id, aExpected[i].id);
        EXPECT_EQ(items[i].bSeparator, aExpected[i].bSeparator);
        EXPECT_EQ(items[i].bSubmenu, aExpected[i].bSubmenu);
        EXPECT_EQ(items[i].bEndSubmenu, aExpected[i].bEndSubmenu);
        EXPECT_EQ(items[i].bChecked, aExpected[i].bChecked);
        EXPECT_EQ(items[i].bDisabled, aExpected[i].bDisabled);
    }
    // The submenu itself, its end and a disabled item cannot be chosen; an item inside can.
    EXPECT_FALSE(display.pickMenuItem(20));
    EXPECT_FALSE(display.pickMenuItem((USHORT)MIT_END));
    EXPECT_FALSE(display.pickMenuItem(12));
    records().clear();
    EXPECT_TRUE(display.pickMenuItem(22));
    pump();
    // Looks for the command anywhere in the log, so other messages around it do not matter.
    bool bCommand = false;
    for (const logEvent& r : records())
        bCommand = bCommand || (r.what == WM_COMMAND && r.hwnd == hwndClient);
    EXPECT_TRUE(bCommand);
    WinDestroyWindow(hwndFrame);
}

TEST_F(pmShell, messageBoxAlarmAndFileDialogAnswerThroughTheDisplay) {
    HWND hwndFrame = makeWindow();
    pump();
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, hwndClient, "Cannot save.", "Save Picture", 0,
                            MB_OK | MB_ERROR | MB_MOVEABLE),
              (ULONG)MBID_OK);
    // Without a title the box is headed "Error", yet it does not count as an error box: that
    // depends on MB_ERROR in the style, as the checks below show.
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, hwndClient, "Done.", nullptr, 0, MB_OK), (ULONG)MBID_OK);
    auto boxes = display.messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].hwndOwner, hwndFrame) << "shown over the owner's top-level window";
    EXPECT_EQ(boxes[0].title, "Save Picture");
    EXPECT_EQ(boxes[0].text, "Cannot save.");
    EXPECT_TRUE(boxes[0].bError);
    EXPECT_EQ(boxes[1].title, "Error");
    EXPECT_FALSE(boxes[1].bError);

    EXPECT_TRUE(WinAlarm(HWND_DESKTOP, WA_ERROR));
    EXPECT_EQ(display.alarmCount(), 1u);

    FILEDLG fild{};
    fild.cbSize = sizeof fild;
    fild.fl = FDS_SAVEAS_DIALOG | FDS_CENTER;
    fild.pszTitle = (PSZ) "Save Picture";
    std::snprintf(fild.szFullFile, sizeof fild.szFullFile, "/tmp/start.png");
    // Prepares the answer for one file dialog. The first call uses it up, and the second call,
    // finding none, ends as cancelled.
    display.answerFileDialog("/tmp/chosen.png");
    // The return value only tells whether the dialog could be run; what the user did is in
    // `lReturn`. A cancelled dialog therefore returns the same handle as a confirmed one.
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, hwndClient, &fild), hwndClient);
    EXPECT_EQ(fild.lReturn, DID_OK);
    EXPECT_STREQ(fild.szFullFile, "/tmp/chosen.png");
    // No answer: the user cancels, and the file name stays.
    fild.fl = FDS_OPEN_DIALOG;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, hwndClient, &fild), hwndClient);
    EXPECT_EQ(fild.lReturn, DID_CANCEL);
    EXPECT_STREQ(fild.szFullFile, "/tmp/chosen.png");
    auto requests = display.fileDialogRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].bSave);
    EXPECT_EQ(requests[0].title, "Save Picture");
    // The display was offered the name that stood in the structure at the time of the call, before
    // the answer overwrote it.
    EXPECT_EQ(requests[0].file, "/tmp/start.png");
    EXPECT_EQ(requests[0].hwndOwner, hwndFrame);
    EXPECT_FALSE(requests[1].bSave);
    // A description of the wrong size or without an end to its file name is refused.
    fild.cbSize = 4;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, hwndClient, &fild), NULLHANDLE);
    // The right size is restored so that the next refusal can come only from the file name, which
    // is filled to its last byte and has no terminating zero.
    fild.cbSize = sizeof fild;
    std::memset(fild.szFullFile, 'a', sizeof fild.szFullFile);
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, hwndClient, &fild), NULLHANDLE);
    // Both refusals happen before the display is asked, so the count is still 2.
    EXPECT_EQ(display.fileDialogRequests().size(), 2u);
    WinDestroyWindow(hwndFrame);
}

TEST_F(pmShell, shellPositionsFillTheWorkAreaAndCascadeInsideIt) {
    // Must come before the windows are made, because their place is worked out from the work area
    // at creation.
    display.setWorkArea(RECTL{0, 40, 1024, 768}); // a panel along the bottom
    std::vector<HWND> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(makeWindow());
    pump();
    struct placement {
        LONG x, y, cx, cy;
    };
    // The work area is 1024 by 728 above the panel. Window i moves 24 * i to the right and has its
    // top 24 * i lower, while the right and bottom edges stay: the tops are 40 + 728 = 768, 40 +
    // 704 = 744 and 40 + 680 = 720, and the right edges are all 1024.
    const placement aExpected[] = {{0, 40, 1024, 728}, {24, 40, 1000, 704}, {48, 40, 976, 680}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SWP swp;
        ASSERT_TRUE(WinQueryWindowPos(frames[i], &swp));
        EXPECT_EQ(swp.x, aExpected[i].x);
        EXPECT_EQ(swp.y, aExpected[i].y);
        EXPECT_EQ(swp.cx, aExpected[i].cx);
        EXPECT_EQ(swp.cy, aExpected[i].cy);
        RECTL rcl = display.windowRect(frames[i]);
        EXPECT_EQ(rcl.xLeft, aExpected[i].x);
        EXPECT_EQ(rcl.yTop, aExpected[i].y + aExpected[i].cy) << "below the work area's top";
    }
    for (HWND hwnd : frames)
        WinDestroyWindow(hwnd);
}

} // namespace shelltest

TEST_F(pmDialogs, aFocusedEntryFieldShowsItsSelection) {
    HWND hwndDlg = loadDialog();
    ASSERT_NE(hwndDlg, NULLHANDLE);
    ASSERT_TRUE(WinSetDlgItemText(hwndDlg, 208, "70000"));
    HWND hwndField = WinWindowFromID(hwndDlg, 208);
    // The selection runs from 0 to 5, the whole of "70000". It is set before the field has the
    // focus and must be kept until the field gets it.
    EXPECT_TRUE(WinSendMsg(hwndField, EM_SETSEL, MPFROM2SHORT(0, 5), MPVOID));
    // The answer packs both ends into one value, the start in the low half and the end in the high
    // half.
    EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndField, EM_QUERYSEL, MPVOID, MPVOID)),
              LONGFROMMR(MRFROM2SHORT(0, 5)));
    ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, hwndField));
    USHORT id = 0;
    // Starting at -1, which is no valid position, shows whether the call really filled them in.
    LONG ichStart = -1, ichEnd = -1;
    ASSERT_TRUE(display.focusedControl(hwndDlg, &id, &ichStart, &ichEnd));
    EXPECT_EQ(id, 208);
    EXPECT_EQ(ichStart, 0);
    EXPECT_EQ(ichEnd, 5);
    // A new selection of the focused field is shown at once.
    WinSendMsg(hwndField, EM_SETSEL, MPFROM2SHORT(1, 3), MPVOID);
    // No pump() and no new focus change lie between the new selection and this query, so the field
    // must have passed it on within the message itself.
    ASSERT_TRUE(display.focusedControl(hwndDlg, &id, &ichStart, &ichEnd));
    EXPECT_EQ(ichStart, 1);
    EXPECT_EQ(ichEnd, 3);
    WinDestroyWindow(hwndDlg);
}
