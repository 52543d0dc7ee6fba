// The headless display: an in-memory screen and input injection for tests, behind the same
// display-driver interface as the X11 display.
#include "platform/headless.hpp"
#include "originFlip.hpp"
#include "platform/palettes.hpp"

#include "displayHost.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace {

// Keeps windows, controls, menus and dialogs in memory and serves two sides: the core through
// displayDriver, a test through headlessDisplay. A test's input is queued by post as closures that
// run, in the order posted, on the thread that calls waitForEvents or waitForEventsFor; driver
// calls change the stored state at once. mtx guards that state and mtxEvents the queue; neither is
// taken while the other is held, and the sink is called with both free. Windows are placed from
// the top-left corner but their pixel rows run from the bottom, so y is flipped between the two
// sides.
std::atomic<headlessDisplay*> gpCurrent{nullptr};

// A dialog's control as the core last described it, changed in place by what a test types or
// selects.
struct hControl {
    displayControlDesc desc{};
    std::string text;
    std::vector<std::string> items;
    LONG iSelected = -1;
    bool bEnabled = true;
};

// A window with its own copy of what was presented, one palette index per byte. Pixel (x, y)
// counted from the bottom-left is byte y * cx + x: in a window 100 wide, (5, 2) is byte 205. The
// controls belong to the window and go with it.
struct hWindow {
    HWND hwnd = 0;
    displayWindowKind eKind = displayWindowKind::standard;
    std::string title;
    bool bVisible = false;
    LONG x = 0, y = 0, cx = 0, cy = 0; // native: top-left origin
    std::vector<BYTE> pixels;          // cx by cy, bottom row first
    std::vector<hControl> controls;
    std::vector<ULONG> palette; // the palette of the last present; empty: the default
};

} // namespace

// Methods ending in Locked expect the caller to hold mtx, which is not recursive. A pointer they
// return is good only while the lock is held, since adding or removing a window or control can
// move the others.
struct headlessDisplay::state final : public displayDriver {
    // The windows, their pixels and the test's view of them.
    mutable std::mutex mtx;
    // The input waiting for the display thread and the wake-up, under a lock of their own, so
    // that a worker's wake-up never waits for a present.
    std::mutex mtxEvents;
    std::condition_variable cv;
    // A wake-up that deliver has not consumed yet; several calls of wake before that count as one.
    bool bWake = false;
    std::deque<std::function<void(displaySink*)>> events;
    // Set by open and read by deliver, both under mtxEvents.
    displaySink* pSink = nullptr;
    LONG cxScreen, cyScreen;
    std::vector<hWindow> windows; // creation order
    std::vector<HWND> zOrder;     // bottom first
    HWND hwndFocus = 0;
    // The last window raised with bActivate. Raising does not touch hwndFocus, and destroyWindow
    // leaves this handle as it was.
    HWND hwndActivated = 0;
    ULONG cPresent = 0;
    RECTL rclLastPresented{0, 0, 0, 0};
    // The open pop-up menu.
    bool bMenuOpen = false;
    // Names the open menu to the sink: menuEnded carries it back with the chosen id, or with 0
    // when nothing was chosen.
    ULONG ulMenuToken = 0;
    HWND hwndMenu = 0;
    POINTL ptlMenu{0, 0};
    // The text is copied because pszText points to the caller's string; popupMenu then points
    // pszText at the copy.
    struct item {
        displayMenuItem item;
        std::string text;
    };
    std::vector<item> menu;
    // The shell's dialogs: the answers a test gave for the next file dialogs, what they were
    // asked, the message boxes shown, the alarms, the focused control and its selection.
    std::deque<std::pair<bool, std::string>> fileAnswers;
    std::vector<fileDialogRequest> fileRequests;
    std::vector<messageBoxRecord> messageBoxes;
    ULONG cAlarms = 0;
    HWND hwndFocusDialog = 0;
    USHORT idFocusControl = 0;
    LONG ichSelStart = 0, ichSelEnd = 0;
    RECTL rclWorkArea{0, 0, 0, 0}; // native; empty: the whole screen

    state(LONG cx, LONG cy) : cxScreen(cx), cyScreen(cy) {}

    void workArea(LONG* px, LONG* py, LONG* pcx, LONG* pcy) override {
        std::lock_guard<std::mutex> lock(mtx);
        // The initial all-zero rectangle has no width and so means the whole screen. In native
        // coordinates y grows downwards, so yBottom is the upper edge and is what goes out as the
        // top of the area.
        if (rclWorkArea.xRight <= rclWorkArea.xLeft) {
            *px = *py = 0;
            *pcx = cxScreen;
            *pcy = cyScreen;
            return;
        }
        *px = rclWorkArea.xLeft;
        *py = rclWorkArea.yBottom;
        *pcx = rclWorkArea.xRight - rclWorkArea.xLeft;
        *pcy = rclWorkArea.yTop - rclWorkArea.yBottom;
    }
    void focusControl(HWND hwndDialog, USHORT id, LONG ichStart, LONG ichEnd) override {
        std::lock_guard<std::mutex> lock(mtx);
        hwndFocusDialog = hwndDialog;
        idFocusControl = id;
        ichSelStart = ichStart;
        ichSelEnd = ichEnd;
    }
    // Returns at once with the oldest answer queued by answerFileDialog instead of waiting for a
    // user. The request is recorded first, so a test sees it even when the result is false.
    bool fileDialog(HWND hwndOwner, bool bSave, const char* pszTitle, const char* pszFile,
                    char* pszResult, std::size_t cbResult) override {
        std::lock_guard<std::mutex> lock(mtx);
        fileRequests.push_back(
            fileDialogRequest{hwndOwner, bSave, pszTitle ? pszTitle : "", pszFile ? pszFile : ""});
        // Without an answer the user cancels.
        if (fileAnswers.empty())
            return false;
        auto answer = fileAnswers.front();
        // An answer is used up even when it is a cancel or does not fit. The terminating zero
        // needs room too: a path of 9 characters fits a buffer of 10 but not one of 9.
        fileAnswers.pop_front();
        if (!answer.first || answer.second.size() >= cbResult)
            return false;
        std::memcpy(pszResult, answer.second.c_str(), answer.second.size() + 1);
        return true;
    }
    void messageBox(HWND hwndOwner, const char* pszTitle, const char* pszText,
                    bool bError) override {
        std::lock_guard<std::mutex> lock(mtx);
        messageBoxes.push_back(
            messageBoxRecord{hwndOwner, pszTitle ? pszTitle : "", pszText ? pszText : "", bError});
    }
    void alarm() override {
        std::lock_guard<std::mutex> lock(mtx);
        ++cAlarms;
    }

    hWindow* findLocked(HWND hwnd) {
        for (auto& w : windows)
            if (w.hwnd == hwnd)
                return &w;
        return nullptr;
    }
    const hWindow* findLocked(HWND hwnd) const {
        return const_cast<state*>(this)->findLocked(hwnd);
    }
    // Finds the first control with this id; null when either the dialog or the control is unknown.
    hControl* controlLocked(HWND hwndDialog, USHORT id) {
        hWindow* w = findLocked(hwndDialog);
        if (!w)
            return nullptr;
        for (auto& c : w->controls)
            if (c.desc.id == id)
                return &c;
        return nullptr;
    }

    // Queues input for the display thread and may be called from any thread. Callers release mtx
    // first, so the two locks are never nested.
    void post(std::function<void(displaySink*)> event) {
        {
            std::lock_guard<std::mutex> lock(mtxEvents);
            events.push_back(std::move(event));
        }
        // Notified after the lock is released, so the woken thread does not run straight into it.
        cv.notify_all();
    }

    // ---- displayDriver ----------------------------------------------------------------------
    bool open(displaySink* pSinkNew, char*, std::size_t) override {
        std::lock_guard<std::mutex> lock(mtxEvents);
        pSink = pSinkNew;
        return true;
    }
    void screenSize(LONG* pcx, LONG* pcy) override {
        *pcx = cxScreen;
        *pcy = cyScreen;
    }
    // A wake-up already pending has notified the display thread: nothing more to do.
    void wake() override {
        {
            std::lock_guard<std::mutex> lock(mtxEvents);
            if (bWake)
                return;
            bWake = true;
        }
        cv.notify_all();
    }
    // -1 waits without a limit; 0 only takes what is already queued.
    void waitForEvents(bool bBlock) override { deliver(bBlock ? -1 : 0); }
    bool waitForEventsFor(long iTimeoutUs) override {
        // A negative time would mean no limit to deliver, so it is raised to 0.
        deliver(std::max(iTimeoutUs, 0L));
        return true;
    }
    // Waits up to iTimeoutUs (-1: without a limit) for input or a wake-up, then delivers the
    // input.
    void deliver(long iTimeoutUs) {
        std::deque<std::function<void(displaySink*)>> batch;
        displaySink* pTo;
        {
            std::unique_lock<std::mutex> lock(mtxEvents);
            // Tested before sleeping as well as after each wake-up: something posted before the
            // wait began is not missed, and a spurious wake-up does not end the wait.
            auto ready = [&] { return bWake || !events.empty(); };
            if (iTimeoutUs < 0)
                cv.wait(lock, ready);
            else if (iTimeoutUs > 0)
                cv.wait_for(lock, std::chrono::microseconds(iTimeoutUs), ready);
            bWake = false;
            // Takes the whole queue and then leaves the lock, because an event's handler may call
            // post or wake, which lock mtxEvents themselves. What a handler posts stays queued for
            // the next call.
            batch.swap(events);
            pTo = pSink;
        }
        // Until open has set a sink, the batch is dropped.
        for (auto& event : batch)
            if (pTo)
                event(pTo);
    }
    bool createWindow(HWND hwnd, const displayWindowDesc& desc) override {
        std::lock_guard<std::mutex> lock(mtx);
        hWindow w;
        w.hwnd = hwnd;
        w.eKind = desc.eKind;
        w.title = desc.pszTitle ? desc.pszTitle : "";
        w.x = desc.x;
        w.y = desc.y;
        w.cx = desc.cx;
        w.cy = desc.cy;
        w.pixels.assign((std::size_t)w.cx * w.cy, 0);
        windows.push_back(std::move(w));
        // A new window starts on top of the others, but hidden until showWindow.
        zOrder.push_back(hwnd);
        return true;
    }
    void destroyWindow(HWND hwnd) override {
        std::lock_guard<std::mutex> lock(mtx);
        windows.erase(std::remove_if(windows.begin(), windows.end(),
                                     [&](const hWindow& w) { return w.hwnd == hwnd; }),
                      windows.end());
        zOrder.erase(std::remove(zOrder.begin(), zOrder.end(), hwnd), zOrder.end());
        if (hwndFocus == hwnd)
            hwndFocus = 0;
        // A menu goes with its window; no menuEnded is posted for it here.
        if (bMenuOpen && hwndMenu == hwnd)
            bMenuOpen = false;
    }
    void showWindow(HWND hwnd, bool bShow) override {
        std::lock_guard<std::mutex> lock(mtx);
        if (hWindow* w = findLocked(hwnd))
            w->bVisible = bShow;
    }
    void setWindowGeometry(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) override {
        std::lock_guard<std::mutex> lock(mtx);
        if (hWindow* w = findLocked(hwnd))
            resizeLocked(*w, x, y, cx, cy);
    }
    // Keeps the pixels both sizes share, counted from the bottom-left corner, and fills the rest
    // with 0. From 4 by 3 to 6 by 2, rows 0 and 1 keep their 4 bytes, columns 4 and 5 become 0 and
    // row 2 is dropped. A mere move leaves the pixels untouched.
    static void resizeLocked(hWindow& w, LONG x, LONG y, LONG cx, LONG cy) {
        if (cx != w.cx || cy != w.cy) {
            std::vector<BYTE> pixels((std::size_t)cx * cy, 0);
            for (LONG row = 0; row < std::min(cy, w.cy); ++row)
                std::memcpy(&pixels[(std::size_t)row * cx], &w.pixels[(std::size_t)row * w.cx],
                            std::min(cx, w.cx));
            w.pixels.swap(pixels);
        }
        w.x = x;
        w.y = y;
        w.cx = cx;
        w.cy = cy;
    }
    void setWindowTitle(HWND hwnd, const char* pszTitle) override {
        std::lock_guard<std::mutex> lock(mtx);
        if (hWindow* w = findLocked(hwnd))
            w->title = pszTitle ? pszTitle : "";
    }
    void raiseWindow(HWND hwnd, bool bActivate) override {
        std::lock_guard<std::mutex> lock(mtx);
        if (!findLocked(hwnd))
            return;
        // Taken out before being appended, so that a handle stands in the order only once.
        zOrder.erase(std::remove(zOrder.begin(), zOrder.end(), hwnd), zOrder.end());
        zOrder.push_back(hwnd);
        if (bActivate)
            hwndActivated = hwnd;
    }
    void present(HWND hwnd, const displaySurface& surface, const RECTL& rcl) override {
        std::lock_guard<std::mutex> lock(mtx);
        // Counted and recorded before the window is looked up and before clipping: a present to an
        // unknown handle shows in presentCount too, and lastPresented returns the rectangle as it
        // was asked for.
        ++cPresent;
        rclLastPresented = rcl;
        hWindow* w = findLocked(hwnd);
        if (!w)
            return;
        // A palette is read as 256 entries. Without one the stored palette is emptied, which makes
        // windowPalette answer with the built-in one.
        if (surface.pulPalette)
            w->palette.assign(surface.pulPalette, surface.pulPalette + 256);
        else
            w->palette.clear();
        // Clipped to the surface as well as the window, since the two can differ in size for a
        // while around a resize. With xRight 700, a surface 640 wide and a window 600 wide,
        // copying stops at 600.
        LONG x0 = std::max<LONG>(rcl.xLeft, 0), y0 = std::max<LONG>(rcl.yBottom, 0);
        LONG x1 = std::min({rcl.xRight, surface.cx, w->cx});
        LONG y1 = std::min({rcl.yTop, surface.cy, w->cy});
        // A negative width would turn into a huge size_t in the memcpy below. An empty height
        // needs no test, as the loop then does not run.
        if (x1 <= x0)
            return;
        // Row y is the same row on both sides, but the surface steps by cbStride and the window by
        // its own width.
        for (LONG y = y0; y < y1; ++y)
            std::memcpy(&w->pixels[(std::size_t)y * w->cx + x0],
                        surface.pbPixels + (std::size_t)y * surface.cbStride + x0,
                        (std::size_t)(x1 - x0));
    }
    // Replaces text, items, selection and enabled state as a whole, so whatever a test had typed
    // or selected is overwritten. Null strings become empty ones.
    static void applyState(hControl& c, const displayControlState& s) {
        c.text = s.pszText ? s.pszText : "";
        c.items.clear();
        for (ULONG i = 0; i < s.cItems; ++i)
            c.items.push_back(s.apszItems[i] ? s.apszItems[i] : "");
        c.iSelected = s.iSelected;
        c.bEnabled = s.bEnabled;
        // A limit of 0 keeps the one already stored. typeText cuts its text to this limit.
        if (c.desc.eKind == displayControlKind::entryField && s.cchLimit != 0)
            c.desc.cchLimit = s.cchLimit;
    }
    bool createControl(HWND hwndDialog, const displayControlDesc& desc,
                       const displayControlState& s) override {
        std::lock_guard<std::mutex> lock(mtx);
        hWindow* w = findLocked(hwndDialog);
        if (!w)
            return false;
        hControl c;
        c.desc = desc;
        applyState(c, s);
        w->controls.push_back(std::move(c));
        return true;
    }
    void updateControl(HWND hwndDialog, USHORT id, const displayControlState& s) override {
        std::lock_guard<std::mutex> lock(mtx);
        if (hControl* c = controlLocked(hwndDialog, id))
            applyState(*c, s);
    }
    // Only records the menu and returns; the choice comes later as a menuEnded event, from
    // pickMenuItem, dismissMenu or a newer menu that takes this one's place. An unknown window
    // gives false and leaves an open menu alone.
    bool popupMenu(ULONG ulToken, HWND hwnd, LONG x, LONG y, const displayMenuItem* aItems,
                   ULONG cItems) override {
        ULONG ulOld = 0;
        bool bHadOld = false;
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (!findLocked(hwnd))
                return false;
            // Only one menu is open at a time. The old token is kept so that its menu can be ended
            // with 0 once mtx is released.
            if (bMenuOpen) {
                bHadOld = true;
                ulOld = ulMenuToken;
            }
            bMenuOpen = true;
            ulMenuToken = ulToken;
            hwndMenu = hwnd;
            // y comes in counted from the top of the window; it is flipped by the present height
            // so that menuPosition speaks the test's coordinates.
            const hWindow* w = findLocked(hwnd);
            ptlMenu = POINTL{x, flipRow(w->cy, y)};
            menu.clear();
            for (ULONG i = 0; i < cItems; ++i) {
                item it{aItems[i], aItems[i].pszText ? aItems[i].pszText : ""};
                menu.push_back(it);
            }
            // Done only when the vector has stopped growing: a growing vector moves its items, and
            // with them the characters of short strings, so pointers taken in the loop above could
            // dangle.
            for (auto& it : menu)
                it.item.pszText = it.text.c_str();
        }
        if (bHadOld)
            post([ulOld](displaySink* p) { p->menuEnded(ulOld, 0); });
        return true;
    }
};

// Each side falls back on its own when it is not positive: (800, 0) gives a screen of 800 by 768.
// The display made last becomes the current one.
headlessDisplay::headlessDisplay(LONG cx, LONG cy)
    : pState(std::make_unique<state>(cx > 0 ? cx : 1024, cy > 0 ? cy : 768)) {
    gpCurrent = this;
    pm::installDisplay(pState.get());
}

headlessDisplay::~headlessDisplay() {
    // Called while the state still exists; pState is destroyed only after this body.
    pm::displayGone(pState.get());
    headlessDisplay* pThis = this;
    // Clears the pointer only if it still names this display, so one made later stays current.
    gpCurrent.compare_exchange_strong(pThis, nullptr);
}

headlessDisplay* headlessDisplay::current() {
    return gpCurrent;
}

displayDriver* headlessDisplay::driver() {
    return pState.get();
}

// ---- input ------------------------------------------------------------------------------------

// Platform coordinates of a window to native ones, by the window's height at the time of the call.
struct headlessAccess {
    // Locks mtx itself, so it is called without it. For an unknown window y goes through
    // unchanged, and the event is still posted.
    static LONG nativeY(headlessDisplay::state& s, HWND hwnd, LONG y) {
        std::lock_guard<std::mutex> lock(s.mtx);
        const hWindow* w = s.findLocked(hwnd);
        return w ? flipRow(w->cy, y) : y;
    }
};

void headlessDisplay::movePointer(HWND hwnd, LONG x, LONG y) {
    LONG yn = headlessAccess::nativeY(*pState, hwnd, y);
    // Captured by value, here and in the other input methods, because the closure runs after this
    // call has returned.
    pState->post([=](displaySink* p) { p->pointerMoved(hwnd, x, yn); });
}

void headlessDisplay::pressButton(HWND hwnd, int iButton, LONG x, LONG y, USHORT fsFlags) {
    LONG yn = headlessAccess::nativeY(*pState, hwnd, y);
    pState->post([=](displaySink* p) { p->buttonPressed(hwnd, iButton, x, yn, fsFlags); });
}

void headlessDisplay::releaseButton(HWND hwnd, int iButton, LONG x, LONG y) {
    LONG yn = headlessAccess::nativeY(*pState, hwnd, y);
    pState->post([=](displaySink* p) { p->buttonReleased(hwnd, iButton, x, yn); });
}

void headlessDisplay::turnWheel(HWND hwnd, LONG x, LONG y, int iNotches, USHORT fsFlags) {
    LONG yn = headlessAccess::nativeY(*pState, hwnd, y);
    pState->post([=](displaySink* p) { p->wheelTurned(hwnd, x, yn, iNotches, fsFlags); });
}

// Two separate events; the height is looked up for each of them.
void headlessDisplay::click(HWND hwnd, int iButton, LONG x, LONG y) {
    pressButton(hwnd, iButton, x, y);
    releaseButton(hwnd, iButton, x, y);
}

void headlessDisplay::typeKey(HWND hwnd, USHORT usChar, USHORT usVirtualKey, USHORT fsFlags) {
    pState->post([=](displaySink* p) { p->keyPressed(hwnd, usChar, usVirtualKey, fsFlags); });
}

// Records the new holder of the focus and tells the sink about both windows, the loser first, so
// that the core does not see two focused windows at once. Giving the focus to its present holder
// posts nothing.
void headlessDisplay::giveFocus(HWND hwnd) {
    HWND hwndOld;
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        hwndOld = pState->hwndFocus;
        pState->hwndFocus = hwnd;
    }
    if (hwndOld == hwnd)
        return;
    if (hwndOld)
        pState->post([=](displaySink* p) { p->focusChanged(hwndOld, false); });
    pState->post([=](displaySink* p) { p->focusChanged(hwnd, true); });
}

// Posts the loss even when the window was not the recorded holder.
void headlessDisplay::takeFocus(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        if (pState->hwndFocus == hwnd)
            pState->hwndFocus = 0;
    }
    pState->post([=](displaySink* p) { p->focusChanged(hwnd, false); });
}

void headlessDisplay::askClose(HWND hwnd) {
    pState->post([=](displaySink* p) { p->closeAsked(hwnd); });
}

void headlessDisplay::expose(HWND hwnd, const RECTL& rcl) {
    // yTop is just outside the rectangle, so its highest row is yTop - 1. With yBottom 10 and yTop
    // 30, row 29 is converted to the native top and the height is 20.
    LONG yTop = headlessAccess::nativeY(*pState, hwnd, rcl.yTop - 1);
    LONG cx = rcl.xRight - rcl.xLeft, cy = rcl.yTop - rcl.yBottom;
    LONG x = rcl.xLeft;
    pState->post([=](displaySink* p) { p->exposed(hwnd, x, yTop, cx, cy); });
}

// Acts as a resize by the user: the stored window changes at once and the core learns of it
// through geometryChanged. An unknown window posts nothing.
void headlessDisplay::resize(HWND hwnd, LONG cx, LONG cy) {
    LONG x = 0, y = 0;
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        hWindow* w = pState->findLocked(hwnd);
        if (!w)
            return;
        // The window manager keeps the top-left corner.
        state::resizeLocked(*w, w->x, w->y, cx, cy);
        // Copied under the lock, as the pointer may not be used after it.
        x = w->x;
        y = w->y;
    }
    pState->post([=](displaySink* p) { p->geometryChanged(hwnd, x, y, cx, cy); });
}

bool headlessDisplay::menuIsOpen() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->bMenuOpen;
}

// Empty when no menu is open. pszText of the returned items points into the stored menu and is
// good only until the next popupMenu; menuItemTexts returns strings of its own.
std::vector<displayMenuItem> headlessDisplay::menuItems() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    std::vector<displayMenuItem> v;
    if (pState->bMenuOpen)
        for (const auto& it : pState->menu)
            v.push_back(it.item);
    return v;
}

std::vector<std::string> headlessDisplay::menuItemTexts() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    std::vector<std::string> v;
    if (pState->bMenuOpen)
        for (const auto& it : pState->menu)
            v.push_back(it.text);
    return v;
}

POINTL headlessDisplay::menuPosition() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->ptlMenu;
}

HWND headlessDisplay::menuWindow() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->bMenuOpen ? pState->hwndMenu : 0;
}

// Chooses as a user would: the menu closes and menuEnded carries the id. With a duplicate id only
// the first item counts.
bool headlessDisplay::pickMenuItem(USHORT id) {
    ULONG ulToken;
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        if (!pState->bMenuOpen)
            return false;
        auto it = std::find_if(pState->menu.begin(), pState->menu.end(),
                               [&](const state::item& i) { return i.item.id == id; });
        // Items that cannot be chosen are refused, and the menu stays open for another try.
        if (it == pState->menu.end() || it->item.bDisabled || it->item.bSeparator ||
            it->item.bSubmenu || it->item.bEndSubmenu)
            return false;
        pState->bMenuOpen = false;
        // Taken under the lock that closes the menu, since a popupMenu right after it could store
        // another token.
        ulToken = pState->ulMenuToken;
    }
    pState->post([=](displaySink* p) { p->menuEnded(ulToken, id); });
    return true;
}

bool headlessDisplay::dismissMenu() {
    ULONG ulToken;
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        if (!pState->bMenuOpen)
            return false;
        pState->bMenuOpen = false;
        ulToken = pState->ulMenuToken;
    }
    // The id 0 tells the sink that nothing was chosen.
    pState->post([=](displaySink* p) { p->menuEnded(ulToken, 0); });
    return true;
}

// Replaces the whole text rather than adding to it, and reports the edit. False, with nothing
// changed or posted, when the control is missing, disabled or no entry field.
bool headlessDisplay::typeText(HWND hwndDialog, USHORT id, const char* pszText) {
    std::string text = pszText ? pszText : "";
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        hControl* c = pState->controlLocked(hwndDialog, id);
        if (!c || c->desc.eKind != displayControlKind::entryField || !c->bEnabled)
            return false;
        // With a limit of 8, "abcdefghij" is stored and reported as "abcdefgh".
        if (text.size() > c->desc.cchLimit)
            text.resize(c->desc.cchLimit);
        c->text = text;
    }
    // The closure owns its copy of the text, so the pointer given to the sink lasts for the
    // duration of that call.
    pState->post([=](displaySink* p) { p->controlTextEdited(hwndDialog, id, text.c_str()); });
    return true;
}

// An index outside 0 to the last item is refused, so a list without items accepts none.
bool headlessDisplay::selectItem(HWND hwndDialog, USHORT id, LONG iItem) {
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        hControl* c = pState->controlLocked(hwndDialog, id);
        if (!c || c->desc.eKind != displayControlKind::dropDownList || !c->bEnabled || iItem < 0 ||
            iItem >= (LONG)c->items.size())
            return false;
        c->iSelected = iItem;
        // The text follows the selection, so that controlText returns the chosen item.
        c->text = c->items[iItem];
    }
    pState->post([=](displaySink* p) { p->controlSelected(hwndDialog, id, iItem); });
    return true;
}

// The check is made now but the press is delivered later, so the core may have disabled the button
// in between.
bool headlessDisplay::pressButton(HWND hwndDialog, USHORT id) {
    {
        std::lock_guard<std::mutex> lock(pState->mtx);
        hControl* c = pState->controlLocked(hwndDialog, id);
        if (!c || c->desc.eKind != displayControlKind::pushButton || !c->bEnabled)
            return false;
    }
    pState->post([=](displaySink* p) { p->controlPressed(hwndDialog, id); });
    return true;
}

bool headlessDisplay::controlText(HWND hwndDialog, USHORT id, std::string* pText) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    hControl* c = pState->controlLocked(hwndDialog, id);
    if (!c || !pText)
        return false;
    *pText = c->text;
    return true;
}

// Either output may be null when the caller does not want it.
bool headlessDisplay::controlItems(HWND hwndDialog, USHORT id, std::vector<std::string>* pItems,
                                   LONG* piSelected) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    hControl* c = pState->controlLocked(hwndDialog, id);
    if (!c)
        return false;
    if (pItems)
        *pItems = c->items;
    if (piSelected)
        *piSelected = c->iSelected;
    return true;
}

bool headlessDisplay::controlDesc(HWND hwndDialog, USHORT id, displayControlDesc* pDesc) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    hControl* c = pState->controlLocked(hwndDialog, id);
    if (!c || !pDesc)
        return false;
    *pDesc = c->desc;
    return true;
}

// In the order of creation; empty for an unknown window.
std::vector<USHORT> headlessDisplay::controlIds(HWND hwndDialog) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    std::vector<USHORT> v;
    if (const hWindow* w = pState->findLocked(hwndDialog))
        for (const auto& c : w->controls)
            v.push_back(c.desc.id);
    return v;
}

// ---- output -----------------------------------------------------------------------------------

LONG headlessDisplay::cx() const {
    return pState->cxScreen;
}
LONG headlessDisplay::cy() const {
    return pState->cyScreen;
}

std::vector<HWND> headlessDisplay::windows() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    std::vector<HWND> v;
    for (const auto& w : pState->windows)
        v.push_back(w.hwnd);
    return v;
}

bool headlessDisplay::hasWindow(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->findLocked(hwnd) != nullptr;
}

bool headlessDisplay::isVisible(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    return w && w->bVisible;
}

std::string headlessDisplay::title(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    return w ? w->title : std::string();
}

// An unknown window also reads as standard; hasWindow tells the two apart.
displayWindowKind headlessDisplay::kind(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    return w ? w->eKind : displayWindowKind::standard;
}

RECTL headlessDisplay::windowRect(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    if (!w)
        return RECTL{0, 0, 0, 0};
    // The stored y is the top edge counted downwards; the result has its origin at the bottom of
    // the screen, with xRight and yTop just outside the window.
    LONG yBottom = flipSpan(pState->cyScreen, w->y, w->cy);
    return RECTL{w->x, yBottom, w->x + w->cx, yBottom + w->cy};
}

HWND headlessDisplay::lastActivated() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->hwndActivated;
}

// x and y count from the bottom-left corner. An unknown window or a point outside gives 0, which a
// real pixel can hold as well.
BYTE headlessDisplay::windowPixel(HWND hwnd, LONG x, LONG y) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    if (!w || x < 0 || y < 0 || x >= w->cx || y >= w->cy)
        return 0;
    return w->pixels[(std::size_t)y * w->cx + x];
}

std::vector<BYTE> headlessDisplay::windowPixels(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    return w ? w->pixels : std::vector<BYTE>();
}

// Queues one answer for one later file dialog, so it must be called before the core opens that
// dialog. A null path stands for the user cancelling; an empty one is an answer like any other.
void headlessDisplay::answerFileDialog(const char* pszPath) {
    std::lock_guard<std::mutex> lock(pState->mtx);
    pState->fileAnswers.emplace_back(pszPath != nullptr, pszPath ? pszPath : "");
}

std::vector<headlessDisplay::fileDialogRequest> headlessDisplay::fileDialogRequests() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->fileRequests;
}

std::vector<headlessDisplay::messageBoxRecord> headlessDisplay::messageBoxes() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->messageBoxes;
}

ULONG headlessDisplay::alarmCount() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->cAlarms;
}

bool headlessDisplay::focusedControl(HWND hwndDialog, USHORT* pid, LONG* pichStart,
                                     LONG* pichEnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    // An id of 0 means that no control has been given the focus yet. The outputs are written only
    // when the result is true.
    if (pState->hwndFocusDialog != hwndDialog || !pState->idFocusControl)
        return false;
    *pid = pState->idFocusControl;
    *pichStart = pState->ichSelStart;
    *pichEnd = pState->ichSelEnd;
    return true;
}

void headlessDisplay::setWorkArea(const RECTL& rcl) {
    std::lock_guard<std::mutex> lock(pState->mtx);
    // Kept in native coordinates (top-left origin), as the driver reports it.
    pState->rclWorkArea = flipRect(pState->cyScreen, rcl);
}

// The result has 256 entries also for an unknown window or one that was presented without a
// palette.
std::vector<ULONG> headlessDisplay::windowPalette(HWND hwnd) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    const hWindow* w = pState->findLocked(hwnd);
    std::vector<ULONG> palette(256);
    if (w && !w->palette.empty())
        palette = w->palette;
    else
        builtinPaletteEntries(0, palette.data());
    return palette;
}

BYTE headlessDisplay::screenPixel(LONG x, LONG y) const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    // From the top of the order downwards, so the first window that covers the point gives the
    // pixel. Hidden windows and those that are not standard, dialogs among them, are passed over
    // and what lies beneath shows through.
    for (auto it = pState->zOrder.rbegin(); it != pState->zOrder.rend(); ++it) {
        const hWindow* w = pState->findLocked(*it);
        if (!w || !w->bVisible || w->eKind != displayWindowKind::standard)
            continue;
        // From screen to window coordinates, both counted from the bottom: in a window whose x is
        // 100, screen column 130 is column 30. A negative result lies left of the window or below
        // it.
        LONG xw = x - w->x, yw = y - flipSpan(pState->cyScreen, w->y, w->cy);
        if (xw >= 0 && yw >= 0 && xw < w->cx && yw < w->cy)
            return w->pixels[(std::size_t)yw * w->cx + xw];
    }
    return 0;
}

// Holds no lock here, because screenPixel locks mtx for each pixel and a second lock by the same
// thread would hang. A present made meanwhile on another thread can therefore show in part.
std::vector<BYTE> headlessDisplay::screenPixels() const {
    std::vector<BYTE> v((std::size_t)pState->cxScreen * pState->cyScreen);
    for (LONG y = 0; y < pState->cyScreen; ++y)
        for (LONG x = 0; x < pState->cxScreen; ++x)
            v[(std::size_t)y * pState->cxScreen + x] = screenPixel(x, y);
    return v;
}

ULONG headlessDisplay::presentCount() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->cPresent;
}

RECTL headlessDisplay::lastPresented() const {
    std::lock_guard<std::mutex> lock(pState->mtx);
    return pState->rclLastPresented;
}

// ---- the core's own headless display (TESSRA_DISPLAY=headless) --------------------------------

namespace {
// The display made for the core; the core opens and releases it on one thread.
headlessDisplay* gpOwn = nullptr;
} // namespace

// The caller gets only the driver; the display stays owned by gpOwn until
// releaseOwnHeadlessDisplay. gpOwn holds a single display, so the old one is released before
// another is made.
displayDriver* makeOwnHeadlessDisplay(LONG cx, LONG cy) {
    gpOwn = new headlessDisplay(cx, cy);
    pm::installDisplay(nullptr); // the core takes it as its own, not as a test's
    return gpOwn->driver();
}

void releaseOwnHeadlessDisplay(displayDriver* pDriver) {
    // Another driver, such as that of a test's display, is left alone. After a release gpOwn is
    // null, so a second call does nothing.
    if (gpOwn && gpOwn->driver() == pDriver) {
        delete gpOwn;
        gpOwn = nullptr;
    }
}
