// The window-services core: anchor blocks, opening and closing the display, message queues and
// the message loop, posting and sending, focus and capture. What the display reports arrives
// through the input sink of inputSink.cpp.
#include "pmCore.hpp"

#include "cpShared.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pm {

// The instance is made by the first call; C++ runs the initializer of a function-local static once
// even when several threads arrive together, so any thread may be the first.
core& theCore() {
    static core* pCore = new core; // never destroyed: worker threads may outlive main's statics
    return *pCore;
}

ULONG newHandle() {
    return cp::newHandleNumber();
}

// Milliseconds since the first call in this process, so that call itself gives 0. The clock is
// steady: setting the system time does not move message times.
ULONG msTime() {
    static const auto tStart = std::chrono::steady_clock::now();
    return (ULONG)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - tStart)
        .count();
}

// The caller holds the core mutex, because the table may change under another thread. The returned
// shared_ptr keeps the window object alive after the mutex is released, even if the handle is
// taken out of the table meanwhile. Null for an unknown handle.
std::shared_ptr<window> findLocked(HWND hwnd) {
    auto& c = theCore();
    auto it = c.windows.find(hwnd);
    return it == c.windows.end() ? nullptr : it->second;
}

// Takes the core mutex itself, and std::mutex is not recursive: code that already holds it must
// call findLocked instead or it would block on itself.
std::shared_ptr<window> find(HWND hwnd) {
    std::lock_guard<std::mutex> lock(theCore().mtx);
    return findLocked(hwnd);
}

namespace {
// Points to the calling thread's queue without owning it; the core's queue table does.
// WinCreateMsgQueue sets it and WinDestroyMsgQueue clears it before the queue is deleted.
thread_local msgQueue* tlsQueue = nullptr;
// How each window procedure call on this thread was delivered: true = sent.
thread_local std::vector<bool> tlsSendStack;
} // namespace

msgQueue* currentQueue() {
    return tlsQueue;
}

// The gate for operations that belong to a window's own thread, such as sending, dispatching and
// capture. Null when the window is unknown, when another thread's queue owns it, or when the
// caller has no queue.
std::shared_ptr<window> findOwn(HWND hwnd) {
    auto w = find(hwnd);
    if (!w || !tlsQueue || w->pQueue != tlsQueue)
        return nullptr;
    return w;
}

bool isOwnerThread(HWND hwnd) {
    return findOwn(hwnd) != nullptr;
}

HWND clientOfFrame(HWND hwnd) {
    auto w = find(hwnd);
    if (w && w->eKind == windowKind::frame && w->hwndClient)
        return w->hwndClient;
    return w ? hwnd : NULLHANDLE;
}

// Null unless the calling thread's queue is the display queue, so callers that go through here
// reach the driver from the display thread and quietly do nothing on others.
displayDriver* driverHere() {
    auto& c = theCore();
    msgQueue* q = tlsQueue;
    if (!q)
        return nullptr;
    std::lock_guard<std::mutex> lock(c.mtx);
    return q->bDisplay ? c.display.pDriver : nullptr;
}

namespace {

// Records one procedure call for WinInSendMsg. Calls nest: while a dispatched message's procedure
// sends another, the stack is {false, true} and the answer is true; when the inner call returns,
// also by an exception, the destructor pops it and the outer call sees false again.
struct procCall {
    explicit procCall(bool bSent) { tlsSendStack.push_back(bSent); }
    ~procCall() { tlsSendStack.pop_back(); }
};

// The caller's shared_ptr must outlive the call: the procedure may destroy its own window, and the
// object has to exist until it returns.
MRESULT callProc(const std::shared_ptr<window>& w, ULONG msg, MPARAM mp1, MPARAM mp2, bool bSent) {
    if (!w->pfnwp)
        return WinDefWindowProc(w->hwnd, msg, mp1, mp2);
    procCall call(bSent);
    return w->pfnwp(w->hwnd, msg, mp1, mp2);
}

} // namespace

MRESULT sendMsg(const std::shared_ptr<window>& w, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return callProc(w, msg, mp1, mp2, true);
}

// Wakes a queue's thread if it sleeps. Another thread's condition variable is notified here, but
// the display's driver is handed back, for the caller to wake after it has released the core
// mutex. Clearing bSleeping makes a burst of posts cost one wake-up. An awake thread needs none,
// since it looks at its queue again before it sleeps; a lazy wait ignores invalidations but not
// posts.
displayDriver* wakeLocked(msgQueue* q, bool bInvalidation) {
    if (!q || !q->bSleeping || (bInvalidation && q->bLazy))
        return nullptr;
    q->bSleeping = false;
    if (q->bDisplay)
        return theCore().display.pDriver;
    q->cvPosted.notify_all();
    return nullptr;
}

void wakeQueue(msgQueue* q) {
    displayDriver* pDriver = nullptr;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        pDriver = wakeLocked(q);
    }
    if (pDriver)
        pDriver->wake();
}

// The queue must not be null. Coalescing looks at the last message alone: two moves in a row
// become one with the newer position and time, while move, button down, move stay three, so a
// click keeps its place among the moves.
bool postToQueue(msgQueue* q, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, bool bCoalesce) {
    auto& c = theCore();
    displayDriver* pDriver = nullptr;
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        QMSG qmsg{hwnd, msg, mp1, mp2, msTime(), c.input.ptlPointer, 0};
        if (bCoalesce && !q->posted.empty() && q->posted.back().hwnd == hwnd &&
            q->posted.back().msg == msg)
            q->posted.back() = qmsg;
        else
            q->posted.push_back(qmsg);
        pDriver = wakeLocked(q);
    }
    if (pDriver)
        pDriver->wake();
    return true;
}

// Core mutex held. Each position is relative to the parent, so they are summed up the chain: a
// child at (10, 20) in a top-level window at (100, 200) starts at (110, 220). An unknown parent
// ends the sum.
POINTL screenOrigin(const window& w) {
    POINTL ptl{w.x, w.y};
    HWND hwndParent = w.hwndParent;
    auto& c = theCore();
    while (hwndParent && hwndParent != HWND_DESKTOP) {
        auto it = c.windows.find(hwndParent);
        if (it == c.windows.end())
            break;
        ptl.x += it->second->x;
        ptl.y += it->second->y;
        hwndParent = it->second->hwndParent;
    }
    return ptl;
}

// Core mutex held. A window whose parent is the desktop or 0 is its own top level; a chain that
// leads to an unknown parent gives null.
std::shared_ptr<window> topLevelOf(const std::shared_ptr<window>& w) {
    std::shared_ptr<window> p = w;
    auto& c = theCore();
    while (p && p->hwndParent && p->hwndParent != HWND_DESKTOP) {
        auto it = c.windows.find(p->hwndParent);
        if (it == c.windows.end())
            return nullptr;
        p = it->second;
    }
    return p;
}

// One hidden ancestor hides everything below it, and a parent that is no longer in the table
// counts as hidden, so a window of a half-destroyed tree is not picked for painting.
bool isVisibleLocked(const window& w) {
    if (!(w.flStyle & WS_VISIBLE))
        return false;
    auto& c = theCore();
    HWND hwndParent = w.hwndParent;
    while (hwndParent && hwndParent != HWND_DESKTOP) {
        auto it = c.windows.find(hwndParent);
        if (it == c.windows.end() || !(it->second->flStyle & WS_VISIBLE))
            return false;
        hwndParent = it->second->hwndParent;
    }
    return true;
}

// ---- The display ---------------------------------------------------------------------------

namespace {

// Opens the display at the first anchor block: the one a test installed, or the process's
// choice. Called without the core mutex. A display that cannot be opened is reported here, once,
// for every driver alike.
bool openDisplay() {
    auto& c = theCore();
    displayChoice choice;
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        if (c.display.pDriver)
            return true;
        choice.pDriver = c.display.pInstalled;
    }
    if (!choice.pDriver)
        choice = chooseDisplay();
    char szError[256] = "";
    if (!choice.pDriver || !choice.pDriver->open(&inputSink(), szError, sizeof szError)) {
        if (szError[0])
            std::fprintf(stderr, "tessra: cannot open display %s\n", szError);
        else
            std::fprintf(stderr, "tessra: cannot open display\n");
        std::fflush(stderr);
        if (choice.pDriver && choice.pfnRelease)
            choice.pfnRelease(choice.pDriver);
        return false;
    }
    LONG cx = 0, cy = 0;
    choice.pDriver->screenSize(&cx, &cy);
    std::lock_guard<std::mutex> lock(c.mtx);
    c.display.pDriver = choice.pDriver;
    c.display.pfnReleaseDriver = choice.pfnRelease;
    c.display.bDriverThreadBound = choice.bThreadBound;
    c.display.cxScreen = cx > 0 ? cx : 1024;
    c.display.cyScreen = cy > 0 ? cy : 768;
    return true;
}

// Releases the display when the last anchor block goes. The windows still there are dropped
// without messages.
void closeDisplay() {
    auto& c = theCore();
    displayDriver* pDriver = nullptr;
    void (*pfnRelease)(displayDriver*) = nullptr;
    std::vector<std::shared_ptr<window>> dropped;
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        // Other anchor blocks keep the display open, so each WinTerminate may call this.
        if (!c.habs.empty() || !c.display.pDriver)
            return;
        if (c.display.pDisplayQueue &&
            c.display.pDisplayQueue->idThread != std::this_thread::get_id() &&
            c.display.bDriverThreadBound)
            return; // such a display is closed on its own thread only
        pDriver = c.display.pDriver;
        pfnRelease = c.display.pfnReleaseDriver;
        // The core forgets the driver while it holds the mutex and releases it only at the end, so
        // wakeLocked and driverHere cannot hand out the pointer afterwards.
        c.display.pDriver = nullptr;
        c.display.pfnReleaseDriver = nullptr;
        c.display.bDriverThreadBound = false;
        if (c.display.pDisplayQueue)
            c.display.pDisplayQueue->bDisplay = false;
        c.display.pDisplayQueue = nullptr;
        c.input.hwndFocus = c.input.hwndCapture = 0;
        c.input.popup = popupRec{};
        c.input.cShellPositions = 0;
        for (auto& entry : c.windows)
            if (!entry.second->pQueue || c.queues.find(entry.second->pQueue->hmq) == c.queues.end())
                dropped.push_back(entry.second);
        // Erased in a second pass, because erasing an entry inside the loop above would invalidate
        // the iterator that loop stands on.
        for (auto& w : dropped)
            c.windows.erase(w->hwnd);
    }
    // Called after the mutex is released, as the locking rule between the core and the graphics
    // part demands.
    for (auto& w : dropped)
        gpi::windowDestroyed(w->hwnd);
    if (pfnRelease)
        pfnRelease(pDriver);
}

} // namespace

// Read by openDisplay only while no display is open; installing a driver during that time does not
// replace the one in use.
void installDisplay(displayDriver* pDriver) {
    std::lock_guard<std::mutex> lock(theCore().mtx);
    theCore().display.pInstalled = pDriver;
}

// Nothing is released here, since the caller owns the driver. The display queue loses its role, so
// its thread waits on the condition variable from its next pass on.
void displayGone(displayDriver* pDriver) {
    auto& c = theCore();
    std::lock_guard<std::mutex> lock(c.mtx);
    if (c.display.pInstalled == pDriver)
        c.display.pInstalled = nullptr;
    if (c.display.pDriver == pDriver) {
        c.display.pDriver = nullptr;
        if (c.display.pDisplayQueue)
            c.display.pDisplayQueue->bDisplay = false;
        c.display.pDisplayQueue = nullptr;
    }
}

} // namespace pm

using namespace pm;

// ---- Anchor blocks -----------------------------------------------------------------------------

HAB WinInitialize(ULONG) {
    // Keeps a cancellation from striking between opening the display and recording the anchor
    // block; without a block, no WinTerminate would close that display.
    cp::noCancelScope noCancel;
    if (!openDisplay())
        return NULLHANDLE;
    auto& c = theCore();
    std::lock_guard<std::mutex> lock(c.mtx);
    HAB hab = newHandle();
    c.habs[hab] = std::this_thread::get_id();
    return hab;
}

BOOL WinTerminate(HAB hab) {
    cp::noCancelScope noCancel;
    auto& c = theCore();
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        if (!c.habs.erase(hab))
            return FALSE;
    }
    // closeDisplay locks the mutex itself, so the block above must have released it.
    closeDisplay();
    return TRUE;
}

// ---- Message queues --------------------------------------------------------------------------

HMQ WinCreateMsgQueue(HAB hab, LONG) {
    auto& c = theCore();
    if (tlsQueue)
        return NULLHANDLE; // one queue per thread
    std::lock_guard<std::mutex> lock(c.mtx);
    if (c.habs.find(hab) == c.habs.end())
        return NULLHANDLE;
    auto q = std::make_unique<msgQueue>();
    q->hmq = newHandle();
    q->idThread = std::this_thread::get_id();
    // The first queue made while a display is open becomes the display queue, and its thread is
    // the one that waits in the driver. Later queues wait on their condition variables.
    if (!c.display.pDisplayQueue && c.display.pDriver) {
        q->bDisplay = true;
        c.display.pDisplayQueue = q.get();
    }
    tlsQueue = q.get();
    // Copied first, because q is empty after the move below. The queue object itself does not
    // move, so tlsQueue and pDisplayQueue stay valid.
    HMQ hmq = q->hmq;
    c.queues[hmq] = std::move(q);
    return hmq;
}

BOOL WinDestroyMsgQueue(HMQ hmq) {
    auto& c = theCore();
    msgQueue* q = tlsQueue;
    if (!q || q->hmq != hmq)
        return FALSE;
    // The windows still on the queue go first, top-level windows with everything below them.
    for (;;) {
        // The search starts afresh after each window: WinDestroyWindow runs without the mutex and
        // changes the table, so no iterator may be kept. A refusal ends the loop, which otherwise
        // would find the same window again and again.
        HWND hwnd = 0;
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            for (auto& entry : c.windows)
                if (entry.second->pQueue == q && !entry.second->bDestroying &&
                    (entry.second->hwndParent == HWND_DESKTOP || !entry.second->hwndParent ||
                     !findLocked(entry.second->hwndParent))) {
                    hwnd = entry.first;
                    break;
                }
        }
        if (!hwnd || !WinDestroyWindow(hwnd))
            break;
    }
    std::lock_guard<std::mutex> lock(c.mtx);
    // Whatever the loop above left is dropped without messages, because these windows point to a
    // queue that is about to be deleted. Focus and capture are checked afterwards, when the
    // dropped handles no longer resolve.
    for (auto it = c.windows.begin(); it != c.windows.end();)
        it = it->second->pQueue == q ? c.windows.erase(it) : std::next(it);
    if (c.display.pDisplayQueue == q)
        c.display.pDisplayQueue = nullptr;
    if (c.input.hwndFocus && !findLocked(c.input.hwndFocus))
        c.input.hwndFocus = 0;
    if (c.input.hwndCapture && !findLocked(c.input.hwndCapture))
        c.input.hwndCapture = 0;
    tlsQueue = nullptr;
    c.queues.erase(hmq);
    return TRUE;
}

// ---- The message loop ------------------------------------------------------------------------

namespace {

// The filter window itself counts as below itself. A message without a window passes no window
// filter, so one from WinPostQueueMsg stays queued while the thread asks for a certain window.
bool isBelowLocked(HWND hwnd, HWND hwndFilter) {
    while (hwnd) {
        if (hwnd == hwndFilter)
            return true;
        auto w = findLocked(hwnd);
        if (!w)
            return false;
        hwnd = w->hwndParent == HWND_DESKTOP ? 0 : w->hwndParent;
    }
    return false;
}

// Two zeros mean no range. Otherwise both ends are included, so WM_PAINT for both lets through
// nothing else.
bool matchesLocked(const QMSG& qmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast) {
    if (hwndFilter && !isBelowLocked(qmsg.hwnd, hwndFilter))
        return false;
    if ((msgFirst || msgLast) && (qmsg.msg < msgFirst || qmsg.msg > msgLast))
        return false;
    return true;
}

// Invalidations from other threads count as a stream when cStreamWaits waits in a row ended
// with one within iStreamNs (a worker writing lines about as fast as the wake-up of a sleeping
// thread costs it). A lazy wait lasts at most iLazyNs, so the lines of a stream are on the
// screen within 1 ms; one that brought at most one invalidation ends the stream (a worker that
// waits for each line to be shown is no stream).
constexpr std::int64_t iStreamNs = 50'000;
constexpr std::int64_t iLazyNs = 1'000'000;
constexpr unsigned int cStreamWaits = 4;

// The wait policy of one call of nextMsg: whether the queue's waits are lazy, learnt from how
// soon the last waits ended and how many invalidations they brought (see above). All of its
// members run with the core mutex held, except waited().
class waitPolicy {
public:
    // A WM_PAINT was found after the waits of this call.
    void paintFound(msgQueue* q) const {
        // The unsigned difference stays right when the counter wraps. From 100 at the start of the
        // wait, 140 now means 40 invalidations and the stream goes on; 101 means one and ends it.
        if (bWasLazy) {
            if (q->cInvalidations - cInvalidationsBefore <= 1) {
                q->bStreaming = false;
                q->cSoonWaits = 0;
            }
        } else if (bWokeSoon) {
            // With cStreamWaits 4, the first three soon waits only count and the fourth starts the
            // stream. A slow wait in between resets the count; a paint found without any wait
            // leaves it alone.
            if (++q->cSoonWaits >= cStreamWaits)
                q->bStreaming = true;
        } else if (bWaited) {
            q->cSoonWaits = 0;
        }
    }
    // Nothing to do: the queue goes to sleep. Answers whether the wait is lazy (only a post
    // wakes it, or the time limit).
    bool sleep(msgQueue* q, bool bDriver) {
        if (bWasLazy) {
            q->bStreaming = false; // a lazy wait's whole time brought nothing to paint
            q->cSoonWaits = 0;
        }
        // A display thread may wait lazily only if its driver can limit a wait; without a limit,
        // ignored invalidations could stay off the screen until the next post.
        bool bLazy = q->bStreaming && (!bDriver || q->bDriverLimitsWaits);
        // Set under the same lock as the look that found nothing, so a post comes either before
        // that look and is found, or after it and sees a sleeper to wake.
        q->bSleeping = true;
        q->bLazy = bLazy;
        cInvalidationsBefore = q->cInvalidations;
        return bLazy;
    }
    // A wait that began at tStart (monotonic ns) has ended.
    void waited(std::int64_t tStart, bool bLazy) {
        // Under 50 us counts as soon, whatever ended the wait. Only the last wait of the call is
        // remembered.
        bWokeSoon = cp::monotonicNs() - tStart < iStreamNs;
        bWasLazy = bLazy;
        bWaited = true;
    }

private:
    bool bWokeSoon = false;                 // the last wait of this call ended within iStreamNs
    bool bWasLazy = false;                  // the last wait of this call was lazy
    bool bWaited = false;                   // this call has waited
    unsigned long cInvalidationsBefore = 0; // at the start of the last wait
};

// The first posted message of the queue that passes the filter; with bRemove it leaves the
// queue. Core mutex held.
bool takePostedLocked(msgQueue* q, PQMSG pqmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast,
                      bool bRemove) {
    // Oldest first. Messages the filter rejects keep their place for a later call.
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it)
        if (matchesLocked(*it, hwndFilter, msgFirst, msgLast)) {
            *pqmsg = *it;
            if (bRemove)
                q->posted.erase(it);
            return true;
        }
    return false;
}

// The window of the queue to paint: the lowest-numbered visible one with an invalid area that
// passes the filter; 0 when there is none. Core mutex held.
HWND paintWindowLocked(msgQueue* q, HWND hwndFilter, ULONG msgFirst, ULONG msgLast) {
    if ((msgFirst || msgLast) && (WM_PAINT < msgFirst || WM_PAINT > msgLast))
        return 0;
    HWND hwndPaint = 0;
    for (auto& entry : theCore().windows) {
        const window& w = *entry.second;
        // Handle numbers grow, so the lowest one is the window created first. The walks up the
        // parent chain come last, after the cheap tests have ruled out most windows.
        if (w.pQueue == q && w.bInvalid && !w.bDestroying && (!hwndPaint || w.hwnd < hwndPaint) &&
            isVisibleLocked(w) && (!hwndFilter || isBelowLocked(w.hwnd, hwndFilter)))
            hwndPaint = w.hwnd;
    }
    return hwndPaint;
}

// The next message: posted first, then WM_PAINT. The display thread polls its display once
// before it paints, so input that is there comes first; then it waits in the driver, another
// thread on its queue's condition variable, as the wait policy says.
BOOL nextMsg(PQMSG pqmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast, bool bRemove,
             bool bBlock) {
    auto& c = theCore();
    msgQueue* q = tlsQueue;
    if (!q || !pqmsg)
        return FALSE;
    // On the display thread the first pass that finds no post polls the driver; the second looks
    // at the posts again, then for a paint, and only then sleeps. Threads without the display skip
    // the poll.
    bool bPolled = false;
    waitPolicy policy;
    for (;;) {
        displayDriver* pDriver = nullptr;
        bool bLazy = false;
        {
            std::unique_lock<std::mutex> lock(c.mtx);
            // Awake: a change from here on is seen below without a wake-up.
            q->bSleeping = false;
            q->bLazy = false;
            if (takePostedLocked(q, pqmsg, hwndFilter, msgFirst, msgLast, bRemove))
                return TRUE;
            // Read again in each pass, because the display can go away while this thread waits.
            pDriver = q->bDisplay ? c.display.pDriver : nullptr;
            if (!pDriver || bPolled) {
                if (HWND hwndPaint = paintWindowLocked(q, hwndFilter, msgFirst, msgLast)) {
                    // Taking WM_PAINT clears nothing: the window comes up again until its invalid
                    // area is gone, also after a peek with removal.
                    policy.paintFound(q);
                    *pqmsg =
                        QMSG{hwndPaint, WM_PAINT, MPVOID, MPVOID, msTime(), c.input.ptlPointer, 0};
                    return TRUE;
                }
                if (!bBlock)
                    return FALSE;
                // Nothing to do: the next post or invalidation wakes this thread; in a stream
                // of invalidations only a post, or the time limit.
                bLazy = policy.sleep(q, pDriver != nullptr);
                // The condition variable releases the mutex and starts waiting in one step, so no
                // post slips between. A wake-up without cause is harmless, since the loop looks at
                // everything again.
                if (!pDriver) {
                    std::int64_t tStart = cp::monotonicNs();
                    if (bLazy)
                        q->cvPosted.wait_for(lock, std::chrono::nanoseconds(iLazyNs));
                    else
                        q->cvPosted.wait(lock);
                    policy.waited(tStart, bLazy);
                    continue;
                }
            }
        }
        // With the poll done and no blocking wanted, the call has returned above, so this branch
        // is taken only for the first poll.
        if (!(bPolled && bBlock)) {
            pDriver->waitForEvents(false);
            bPolled = true;
            continue;
        }
        std::int64_t tStart = cp::monotonicNs();
        // The mutex is free here, so a post may call wake() just before the wait begins; the loop
        // relies on that wake ending the wait. iLazyNs / 1000 gives 1000 us, the 1 ms limit.
        if (!bLazy)
            pDriver->waitForEvents(true);
        else if (!pDriver->waitForEventsFor(iLazyNs / 1000))
            q->bDriverLimitsWaits = false; // looked at again at once, without a limit from now
        policy.waited(tStart, bLazy);
    }
}

} // namespace

// FALSE ends the usual message loop: on WM_QUIT, but also when the thread has no queue or pqmsg is
// null. WinPeekMsg returns TRUE for WM_QUIT, so its callers must test for it.
BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast) {
    if (!nextMsg(pqmsg, hwndFilter, msgFirst, msgLast, true, true))
        return FALSE;
    return pqmsg->msg != WM_QUIT;
}

BOOL WinPeekMsg(HAB, PQMSG pqmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast, ULONG fl) {
    return nextMsg(pqmsg, hwndFilter, msgFirst, msgLast, fl & PM_REMOVE, false);
}

MRESULT WinDispatchMsg(HAB, PQMSG pqmsg) {
    if (!pqmsg)
        return MRVOID;
    // The window may have been destroyed since the message was posted; such a message is dropped
    // here.
    auto w = findOwn(pqmsg->hwnd);
    if (!w || w->bDestroySent)
        return MRVOID;
    return callProc(w, pqmsg->msg, pqmsg->mp1, pqmsg->mp2, false);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    cp::noCancelScope noCancel;
    msgQueue* q = nullptr;
    // Without a window the message goes to the caller's own queue, and a thread that has none gets
    // FALSE.
    if (!hwnd) {
        q = tlsQueue;
    } else {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        auto w = findLocked(hwnd);
        if (w && !w->bDestroySent)
            q = w->pQueue;
    }
    if (!q)
        return FALSE;
    return postToQueue(q, hwnd, msg, mp1, mp2, false);
}

BOOL WinPostQueueMsg(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2) {
    cp::noCancelScope noCancel;
    msgQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        auto it = theCore().queues.find(hmq);
        if (it != theCore().queues.end())
            q = it->second.get();
    }
    if (!q)
        return FALSE;
    return postToQueue(q, NULLHANDLE, msg, mp1, mp2, false);
}

// The procedure runs directly, before this returns. A window of another thread is not called and
// the result is MRVOID; WinPostMsg is the way across threads.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    return sendMsg(w, msg, mp1, mp2);
}

BOOL WinInSendMsg(HAB) {
    return !tlsSendStack.empty() && tlsSendStack.back();
}

// ---- System values, pointer, capture, focus ---------------------------------------------------

LONG WinQuerySysValue(HWND, LONG iSysValue) {
    auto& c = theCore();
    std::lock_guard<std::mutex> lock(c.mtx);
    switch (iSysValue) {
    case SV_CXSCREEN:
        return c.display.cxScreen;
    case SV_CYSCREEN:
        return c.display.cyScreen;
    case SV_CXDLGFRAME:
    case SV_CYDLGFRAME:
        return 0;
    case SV_CYTITLEBAR:
        return 0;
    default:
        return 0;
    }
}

// The position of the last pointer event the sink handled; the driver is not asked.
BOOL WinQueryPointerPos(HWND, PPOINTL pptl) {
    if (!pptl)
        return FALSE;
    std::lock_guard<std::mutex> lock(theCore().mtx);
    *pptl = theCore().input.ptlPointer;
    return TRUE;
}

BOOL WinSetCapture(HWND, HWND hwnd) {
    auto& c = theCore();
    // A window must belong to the caller; 0 gives the capture up and is accepted from any thread.
    if (hwnd && !findOwn(hwnd))
        return FALSE;
    std::lock_guard<std::mutex> lock(c.mtx);
    c.input.hwndCapture = hwnd;
    return TRUE;
}

HWND WinQueryCapture(HWND) {
    std::lock_guard<std::mutex> lock(theCore().mtx);
    return theCore().input.hwndCapture;
}

BOOL WinSetFocus(HWND, HWND hwndFocus) {
    auto& c = theCore();
    std::shared_ptr<window> target;
    if (hwndFocus && hwndFocus != HWND_DESKTOP) {
        target = findOwn(hwndFocus);
        if (!target)
            return FALSE;
        // The focus goes to the client, the same window inputTarget chooses, so the display's own
        // focus reports agree with this record.
        if (target->eKind == windowKind::frame && target->hwndClient) {
            auto client = find(target->hwndClient);
            if (client)
                target = client;
        }
    }
    std::shared_ptr<window> old;
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        HWND hwndNew = target ? target->hwnd : 0;
        if (c.input.hwndFocus == hwndNew)
            return TRUE;
        old = findLocked(c.input.hwndFocus);
        // Recorded before the messages, so a procedure that asks WinQueryFocus while handling them
        // sees the new window.
        c.input.hwndFocus = hwndNew;
    }
    if (old && !old->bDestroySent)
        sendMsg(old, WM_FOCUSCHANGE, MPFROMHWND(target ? target->hwnd : 0), MPFROM2SHORT(FALSE, 0));
    if (target) {
        sendMsg(target, WM_FOCUSCHANGE, MPFROMHWND(old ? old->hwnd : 0), MPFROM2SHORT(TRUE, 0));
        std::shared_ptr<window> top;
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            top = topLevelOf(target);
        }
        // Null on threads without the display, where the focus changes but no native window is
        // raised.
        displayDriver* pDriver = driverHere();
        if (pDriver && top && top->bNative)
            pDriver->raiseWindow(top->hwnd, true);
        showControlFocus(target);
    }
    return TRUE;
}

HWND WinQueryFocus(HWND) {
    std::lock_guard<std::mutex> lock(theCore().mtx);
    return theCore().input.hwndFocus;
}
