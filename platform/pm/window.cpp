// Windows: classes, standard frame windows, destruction, window words, position and size,
// texts, invalidation and painting.
#include "originFlip.hpp"
#include "pmCore.hpp"

#include "cpShared.hpp"

#include <algorithm>
#include <cstring>

namespace pm {

namespace {

// Right and top edges are exclusive, so a rectangle with equal edges is empty. Reversed edges
// count as empty too, because intersect() yields them for areas that do not meet: {0,0,10,10} with
// {20,20,30,30} gives {20,20,10,10}.
bool emptyRect(const RECTL& r) {
    return r.xRight <= r.xLeft || r.yTop <= r.yBottom;
}

// The result can have reversed edges, so test it with emptyRect() before storing it or passing it
// on.
RECTL intersect(const RECTL& a, const RECTL& b) {
    return RECTL{std::max(a.xLeft, b.xLeft), std::max(a.yBottom, b.yBottom),
                 std::min(a.xRight, b.xRight), std::min(a.yTop, b.yTop)};
}

// Gives the bounding box, not the exact union. Both inputs must be non-empty: an empty {0,0,0,0}
// would stretch the box to the origin.
RECTL unite(const RECTL& a, const RECTL& b) {
    return RECTL{std::min(a.xLeft, b.xLeft), std::min(a.yBottom, b.yBottom),
                 std::max(a.xRight, b.xRight), std::max(a.yTop, b.yTop)};
}

// Adds a rectangle to the invalid area; core mutex held.
void invalidateLocked(window& w, const RECTL* prcl) {
    // A hidden window collects no invalid area. Nothing is lost by that, since setVisible()
    // invalidates the program windows in full when it shows them.
    if (!isVisibleLocked(w) || w.bDestroySent)
        return;
    RECTL rcWhole{0, 0, w.cx, w.cy};
    // Clipping to the window keeps rcInvalid within 0,0 to cx,cy. A null rectangle stands for the
    // whole window.
    RECTL rc = prcl ? intersect(*prcl, rcWhole) : rcWhole;
    if (emptyRect(rc))
        return;
    // One rectangle is kept per window, so {0,0,10,10} followed by {90,90,100,100} becomes
    // {0,0,100,100}, and the area between is repainted as well. The old rcInvalid counts only
    // while bInvalid is set; otherwise it is stale and must be replaced, not united.
    w.rcInvalid = w.bInvalid ? unite(w.rcInvalid, rc) : rc;
    w.bInvalid = true;
}

} // namespace

void invalidateWhole(const std::shared_ptr<window>& w) {
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        invalidateLocked(*w, nullptr);
    }
    // The wake-up comes after the lock's block because wakeQueue() must be called with the core
    // mutex not held.
    wakeQueue(w->pQueue);
}

// Builds the record and enters it in the tables, but sends no message and creates nothing in the
// display. The callers send WM_CREATE, ask for the native window and show the result. Answers null
// if the calling thread has no queue or the parent cannot be used.
std::shared_ptr<window> createWindowInternal(HWND hwndParent, windowKind eKind,
                                             const std::string& className, PFNWP pfnwp,
                                             ULONG flClassStyle, ULONG cbWords, PCSZ pszText,
                                             ULONG flStyle, LONG x, LONG y, LONG cx, LONG cy,
                                             HWND hwndOwner, ULONG id) {
    msgQueue* q = currentQueue();
    if (!q)
        return nullptr;
    std::shared_ptr<window> parent;
    if (hwndParent && hwndParent != HWND_DESKTOP && hwndParent != HWND_OBJECT) {
        // A parent must belong to the calling thread, so a parent and its children share one
        // queue. A parent that is being destroyed is refused, or the new child would miss the
        // subtree already collected for destruction.
        parent = findOwn(hwndParent);
        if (!parent || parent->bDestroying)
            return nullptr;
    }
    auto w = std::make_shared<window>();
    w->eKind = eKind;
    w->className = className;
    w->pfnwp = pfnwp;
    w->flClassStyle = flClassStyle;
    w->flStyle = flStyle;
    w->id = id;
    w->hwndParent = parent ? parent->hwnd : HWND_DESKTOP;
    w->hwndOwner = hwndOwner;
    w->pQueue = q;
    // Rounds the byte count up to whole 4-byte steps: 4 bytes give one word, 5 give (5 + 3) / 4 =
    // 2. The words start as zero, so a query before the first set answers null.
    w->words.assign((cbWords + 3) / 4, 0);
    w->text = pszText ? pszText : "";
    w->x = x;
    w->y = y;
    w->cx = std::max<LONG>(cx, 0);
    w->cy = std::max<LONG>(cy, 0);
    // Other threads can find the window once it is in the table, so the fields above are filled in
    // before the lock is taken and the handle published.
    std::lock_guard<std::mutex> lock(theCore().mtx);
    w->hwnd = newHandle();
    theCore().windows[w->hwnd] = w;
    if (parent)
        parent->children.push_back(w->hwnd);
    return w;
}

// Changes the core's record and the surface only. Telling the display, sending WM_SIZE and
// invalidating what a larger size uncovers are left to the caller, as WinSetWindowPos does.
void setGeometry(const std::shared_ptr<window>& w, LONG x, LONG y, LONG cx, LONG cy) {
    cx = std::max<LONG>(cx, 0);
    cy = std::max<LONG>(cy, 0);
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        w->x = x;
        w->y = y;
        w->cx = cx;
        w->cy = cy;
        // A smaller window must not keep an invalid area outside itself. With {80,0,100,50}
        // invalid and the width cut to 60, the intersection is {80,0,60,50}, which is empty, so
        // the window becomes valid.
        if (w->bInvalid) {
            w->rcInvalid = intersect(w->rcInvalid, RECTL{0, 0, cx, cy});
            w->bInvalid = !emptyRect(w->rcInvalid);
        }
    }
    if (w->surface.bPresent && (cx != w->surface.cx || cy != w->surface.cy)) {
        // Keeps the pixels at their place from the bottom-left corner.
        std::vector<BYTE> surface((std::size_t)cx * cy, 0);
        // Rows are stored bottom first without padding, so a change of width moves the start of
        // the rows. Growing from 4 to 6 wide, row 1 is copied from index 4 to index 6; the new
        // slots stay 0.
        LONG cxCopy = std::min(cx, w->surface.cx), cyCopy = std::min(cy, w->surface.cy);
        for (LONG row = 0; row < cyCopy; ++row)
            std::memcpy(&surface[(std::size_t)row * cx],
                        &w->surface.pixels[(std::size_t)row * w->surface.cx], cxCopy);
        // The swap replaces the pixel buffer, so a surfaceRef filled by surfaceOf() before a
        // resize no longer points at the current pixels and must be fetched again.
        w->surface.pixels.swap(surface);
        w->surface.cx = cx;
        w->surface.cy = cy;
    }
}

namespace {

// Walks down from w and marks the program windows, whose procedures paint them; frames, dialogs
// and controls are passed over, but their children are still visited. The child list is copied and
// the lock released before the recursion, because find() and the nested call take the same
// non-recursive mutex.
void invalidateVisibleTree(const std::shared_ptr<window>& w) {
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        if (w->eKind == windowKind::program)
            invalidateLocked(*w, nullptr);
        children = w->children;
    }
    for (HWND hwnd : children)
        if (auto child = find(hwnd))
            invalidateVisibleTree(child);
}

// The window's y is its bottom edge counted from the bottom of the screen, while the display wants
// the top edge counted from the top. The height is therefore part of the conversion, and the
// result changes with cy even when y stays.
LONG nativeTop(const window& w) {
    return flipSpan(theCore().display.cyScreen, w.y, w.cy);
}

} // namespace

void setVisible(const std::shared_ptr<window>& w, bool bShow) {
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        // A call that changes nothing ends here, so it causes no display call and no repaint. This
        // is also why the creation functions strip WS_VISIBLE first: with the bit already set,
        // their final setVisible() would do nothing.
        if (bool(w->flStyle & WS_VISIBLE) == bShow)
            return;
        if (bShow)
            w->flStyle |= WS_VISIBLE;
        else
            w->flStyle &= ~WS_VISIBLE;
    }
    if (w->bNative)
        if (displayDriver* pDriver = driverHere())
            pDriver->showWindow(w->hwnd, bShow);
    if (bShow) {
        // This must follow the setting of WS_VISIBLE above, as invalidateLocked() ignores windows
        // that are not visible.
        invalidateVisibleTree(w);
        wakeQueue(w->pQueue);
    }
}

// Lends out the pixels without copying them. Only the owner thread gets them, since the surface
// belongs to the message thread and has no lock. The stride equals the width because a pixel takes
// one byte and rows have no padding.
bool surfaceOf(HWND hwnd, surfaceRef* pRef) {
    auto w = findOwn(hwnd);
    if (!w || !w->surface.bPresent || !pRef)
        return false;
    pRef->pbPixels = w->surface.pixels.data();
    pRef->cx = w->surface.cx;
    pRef->cy = w->surface.cy;
    pRef->cbStride = w->surface.cx;
    return true;
}

// Copies part of a client's surface to its native top-level window. It quietly does nothing for a
// window of another thread, a window without a surface or a queue that is not the display's.
void presentWindow(HWND hwnd, const RECTL& rcl) {
    msgQueue* q = currentQueue();
    if (!q)
        return;
    std::shared_ptr<window> w, top;
    displayDriver* pDriver = nullptr;
    {
        // One look at the tables for the window, its top-level window and the driver.
        std::lock_guard<std::mutex> lock(theCore().mtx);
        w = findLocked(hwnd);
        if (!w || w->pQueue != q || !w->surface.bPresent || !q->bDisplay)
            return;
        top = topLevelOf(w);
        pDriver = theCore().display.pDriver;
    }
    if (!top || !top->bNative || !pDriver)
        return;
    // The caller's rectangle may reach beyond the surface; clipping it here keeps the area handed
    // to the driver within the pixel buffer.
    RECTL rc = intersect(rcl, RECTL{0, 0, w->surface.cx, w->surface.cy});
    if (emptyRect(rc))
        return;
    displaySurface surface{w->surface.pixels.data(), w->surface.cx, w->surface.cy, w->surface.cx};
    // Asked for after the core mutex is released: the graphics part may hold its own lock while it
    // takes the core mutex, so calling it with the core mutex held could deadlock.
    surface.pulPalette = gpi::windowPalette(w->hwnd);
    pDriver->present(top->hwnd, surface, rc);
}

// The state borrows its strings from the window and its item array from pItems. Both must stay
// unchanged until the display has taken the state, which is why the caller supplies the vector.
displayControlState controlState(const window& w, std::vector<const char*>* pItems) {
    pItems->clear();
    for (const auto& item : w.ctl.items)
        pItems->push_back(item.c_str());
    displayControlState state{};
    state.pszText = w.text.c_str();
    state.apszItems = pItems->data();
    state.cItems = (ULONG)pItems->size();
    state.iSelected = w.ctl.iSelected;
    state.bEnabled = w.bEnabled;
    state.bVisible = (w.flStyle & WS_VISIBLE) != 0;
    state.cchLimit = w.ctl.cchLimit;
    return state;
}

// Passes a control's current state to the display, which knows the control by its dialog's handle
// and its id. It has no effect unless the parent is native and the caller is on the display
// thread.
void updateNativeControl(const std::shared_ptr<window>& w) {
    auto dialog = find(w->hwndParent);
    displayDriver* pDriver = driverHere();
    if (!dialog || !dialog->bNative || !pDriver || w->eKind == windowKind::menu)
        return;
    std::vector<const char*> items;
    pDriver->updateControl(dialog->hwnd, (USHORT)w->id, controlState(*w, &items));
}

MRESULT frameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    // The client decides about closing, for example to ask about unsaved work. Without a client,
    // or once the client has had WM_DESTROY, the default procedure handles the message and posts
    // WM_QUIT.
    if (msg == WM_CLOSE) {
        auto w = findOwn(hwnd);
        if (w && w->hwndClient)
            if (auto client = find(w->hwndClient); client && !client->bDestroySent)
                return sendMsg(client, WM_CLOSE, mp1, mp2);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace pm

using namespace pm;

// ---- Classes ------------------------------------------------------------------------------------

BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle,
                      ULONG cbWindowData) {
    auto& c = theCore();
    if (!pszClassName || !*pszClassName || pszClassName[0] == '#' || !pfnWndProc ||
        cbWindowData > 4096)
        return FALSE;
    std::lock_guard<std::mutex> lock(c.mtx);
    if (c.habs.find(hab) == c.habs.end())
        return FALSE;
    // Registering a name again replaces the earlier record. Windows that exist already keep their
    // procedure, since createWindowInternal() stored it in the window.
    c.classes[pszClassName] = classRec{pfnWndProc, flStyle, cbWindowData};
    return TRUE;
}

// ---- Creation -----------------------------------------------------------------------------------

namespace {

// Copies the record out, so the caller can use it after the lock is released and even if the class
// is registered again.
bool lookupClass(PCSZ pszClass, classRec* pRec) {
    std::lock_guard<std::mutex> lock(theCore().mtx);
    auto it = theCore().classes.find(pszClass);
    if (it == theCore().classes.end())
        return false;
    *pRec = it->second;
    return true;
}

// The text and class pointers refer to the window's own strings, so the structure serves for the
// length of the WM_CREATE call and should not be kept.
CREATESTRUCT createStruct(const window& w) {
    CREATESTRUCT cs{};
    cs.id = w.id;
    cs.hwndInsertBehind = HWND_TOP;
    cs.hwndOwner = w.hwndOwner;
    cs.cx = w.cx;
    cs.cy = w.cy;
    cs.x = w.x;
    cs.y = w.y;
    cs.flStyle = w.flStyle;
    cs.pszText = w.text.c_str();
    cs.pszClass = w.className.c_str();
    cs.hwndParent = w.hwndParent;
    return cs;
}

} // namespace

HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG flStyleClient, HMODULE, ULONG idResources,
                        PHWND phwndClient) {
    auto& c = theCore();
    if (phwndClient)
        *phwndClient = NULLHANDLE;
    if (!currentQueue())
        return NULLHANDLE;
    // The class is looked up before the frame exists, so an unknown name fails with nothing to
    // undo.
    classRec rec;
    if (pszClientClass && !lookupClass(pszClientClass, &rec))
        return NULLHANDLE;
    bool bTop = hwndParent == HWND_DESKTOP;
    ULONG flFrame = pflCreateFlags ? *pflCreateFlags : 0;
    LONG x = 0, y = 0, cx = 0, cy = 0;
    if (bTop && (flFrame & FCF_SHELLPOSITION)) {
        // The first window fills the screen's work area, so a picture as large as the screen
        // shows whole where nothing else takes room; further windows cascade down and to the
        // right from it, each smaller by its offset so that it stays inside the work area.
        LONG xWork = 0, yWork = 0, cxWork = 0, cyWork = 0;
        displayDriver* pDriverHere = driverHere();
        std::lock_guard<std::mutex> lock(c.mtx);
        if (pDriverHere)
            pDriverHere->workArea(&xWork, &yWork, &cxWork, &cyWork);
        // Without a driver, or when it reports no usable area, the whole screen serves as the work
        // area.
        if (cxWork <= 0 || cyWork <= 0) {
            xWork = yWork = 0;
            cxWork = c.display.cxScreen;
            cyWork = c.display.cyScreen;
        }
        // The offset runs through 0, 24, 48 up to 168, and the ninth window starts again at 0. In
        // a work area of 1024 by 768 at the origin, the second window gets x = 24 and a size of
        // 1000 by 744, so its right edge still lies at 1024.
        LONG offset = 24 * (LONG)(c.input.cShellPositions++ % 8);
        cx = std::max<LONG>(cxWork - offset, 1);
        cy = std::max<LONG>(cyWork - offset, 1);
        x = xWork + offset;
        // From the native top-left origin to the platform's bottom-left one.
        y = flipSpan(c.display.cyScreen, yWork + offset, cy);
    }
    // The frame is created hidden whatever flStyle says, so that the client exists and has handled
    // WM_CREATE before anything is shown.
    auto frame =
        createWindowInternal(hwndParent, windowKind::frame, WC_FRAME, frameProc, 0, 4, pszTitle,
                             flStyle & ~WS_VISIBLE, x, y, cx, cy, 0, idResources);
    if (!frame)
        return NULLHANDLE;
    frame->flFrame = flFrame;
    CREATESTRUCT csFrame = createStruct(*frame);
    sendMsg(frame, WM_CREATE, MPVOID, &csFrame);
    displayDriver* pDriver = bTop ? driverHere() : nullptr;
    if (pDriver) {
        displayWindowDesc desc{};
        desc.eKind = displayWindowKind::standard;
        desc.pszTitle = frame->text.c_str();
        desc.x = frame->x;
        desc.y = nativeTop(*frame);
        // The native window is asked for at least 1 by 1, while the core keeps the real size. A
        // frame without FCF_SHELLPOSITION starts at 0 by 0 and needs this until the program sizes
        // it.
        desc.cx = std::max<LONG>(frame->cx, 1);
        desc.cy = std::max<LONG>(frame->cy, 1);
        desc.bSizeable = flFrame & FCF_SIZEBORDER;
        desc.bSysMenu = flFrame & FCF_SYSMENU;
        desc.bMinMax = flFrame & FCF_MINMAX;
        desc.bTaskList = flFrame & FCF_TASKLIST;
        frame->bNative = pDriver->createWindow(frame->hwnd, desc);
    }
    if (pszClientClass) {
        // The client covers the whole frame and is visible from the start, so showing the frame
        // later also invalidates the client.
        auto client =
            createWindowInternal(frame->hwnd, windowKind::program, pszClientClass, rec.pfnwp,
                                 rec.flStyle, rec.cbWindowData, "", flStyleClient | WS_VISIBLE, 0,
                                 0, cx, cy, frame->hwnd, FID_CLIENT);
        if (!client) {
            WinDestroyWindow(frame->hwnd);
            return NULLHANDLE;
        }
        // Set before WM_CREATE goes to the client, so frame operations made from its procedure,
        // such as a WinSetWindowPos on the frame, already reach the client. The caller's
        // phwndClient is filled in only after WM_CREATE succeeds.
        frame->hwndClient = client->hwnd;
        // The order matters: setGeometry() allocates pixels only for a surface marked present. The
        // client already has this size, so the call serves to bring the surface from 0 by 0 to cx
        // by cy.
        client->surface.bPresent = frame->bNative;
        setGeometry(client, 0, 0, cx, cy);
        CREATESTRUCT cs = createStruct(*client);
        // A non-zero answer to WM_CREATE refuses the creation. Destroying the frame takes the
        // client with it, and the caller gets a null handle.
        if (sendMsg(client, WM_CREATE, MPVOID, &cs)) {
            WinDestroyWindow(frame->hwnd);
            return NULLHANDLE;
        }
        if (phwndClient)
            *phwndClient = client->hwnd;
    }
    if (flStyle & WS_VISIBLE)
        setVisible(frame, true);
    return frame->hwnd;
}

HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y,
                     LONG cx, LONG cy, HWND hwndOwner, HWND, ULONG id, PVOID pCtlData, PVOID) {
    if (!pszClass)
        return NULLHANDLE;
    windowKind eKind = windowKind::program;
    PFNWP pfnwp = nullptr;
    classRec rec;
    std::string className = pszClass;
    // Built-in class names are tested before the registered ones, so registering a class under one
    // of these names does not change what is created here.
    if (className == WC_FRAME) {
        eKind = windowKind::frame;
        pfnwp = frameProc;
        rec.cbWindowData = 4;
    } else if (className == WC_ENTRYFIELD || className == WC_COMBOBOX || className == WC_BUTTON ||
               className == WC_STATIC) {
        eKind = className == WC_ENTRYFIELD ? windowKind::entryField
                : className == WC_COMBOBOX ? windowKind::comboBox
                : className == WC_BUTTON   ? windowKind::pushButton
                                           : windowKind::staticText;
        pfnwp = controlProcOf(eKind);
    } else if (!lookupClass(pszClass, &rec)) {
        return NULLHANDLE;
    } else {
        pfnwp = rec.pfnwp;
    }
    // Created hidden and shown after WM_CREATE, so a window that refuses creation does not appear.
    auto w =
        createWindowInternal(hwndParent, eKind, className, pfnwp, rec.flStyle, rec.cbWindowData,
                             pszName, flStyle & ~WS_VISIBLE, x, y, cx, cy, hwndOwner, id);
    if (!w)
        return NULLHANDLE;
    CREATESTRUCT cs = createStruct(*w);
    if (sendMsg(w, WM_CREATE, pCtlData, &cs)) {
        WinDestroyWindow(w->hwnd);
        return NULLHANDLE;
    }
    if (flStyle & WS_VISIBLE)
        setVisible(w, true);
    return w->hwnd;
}

// ---- Destruction ------------------------------------------------------------------------------

namespace {

// Destruction nests: a WM_DESTROY procedure or an owned window leads to further WinDestroyWindow
// calls. The depth finds the outermost call, whose list gathers the windows of the whole
// operation. Both are per thread because a window is destroyed only by the thread that owns it.
thread_local int tlsDestroyDepth = 0;
thread_local std::vector<std::shared_ptr<window>>* tlsDestroyed = nullptr;

// Lists a window before its children, depth first. The child list is copied under the lock because
// find() takes the mutex itself.
void collect(const std::shared_ptr<window>& w, std::vector<std::shared_ptr<window>>* pAll) {
    pAll->push_back(w);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        children = w->children;
    }
    for (HWND hwnd : children)
        if (auto child = find(hwnd))
            collect(child, pAll);
}

void markDestroying(const std::shared_ptr<window>& w) {
    // The flag keeps a window from entering the list twice when several paths of a nested
    // destruction reach it. tlsDestroyed must be set, which holds inside WinDestroyWindow.
    if (!w->bDestroying) {
        w->bDestroying = true;
        tlsDestroyed->push_back(w);
    }
}

// WM_DESTROY to the window, then to the windows below it.
void sendDestroy(const std::shared_ptr<window>& w) {
    markDestroying(w);
    if (!w->bDestroySent) {
        {
            // The flag is set before the message goes out, so a procedure that destroys its own
            // window again during WM_DESTROY gets TRUE at once and no second message.
            std::lock_guard<std::mutex> lock(theCore().mtx);
            w->bDestroySent = true;
            w->bInvalid = false;
        }
        // The procedure still reaches its window, words and children during WM_DESTROY;
        // posting to it and invalidating it are refused from now on.
        sendMsg(w, WM_DESTROY, MPVOID, MPVOID);
    }
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        children = w->children;
    }
    for (HWND hwnd : children)
        if (auto child = find(hwnd))
            sendDestroy(child);
}

// Runs once, after the WM_DESTROY messages are done: it removes the records, clears references to
// them, then tells the display and the graphics part. The list's shared pointers keep the windows
// alive until the end.
void finishDestroy(std::vector<std::shared_ptr<window>>& destroyed) {
    auto& c = theCore();
    std::vector<HWND> natives;
    // A dialog that goes with the focus gives it back to its owner, so that the keys go on
    // reaching the program (without a window manager nobody else would give it back).
    HWND hwndFocusBack = 0;
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        bool bFocusGoes = false;
        for (auto& w : destroyed) {
            c.windows.erase(w->hwnd);
            if (w->bNative)
                natives.push_back(w->hwnd);
            bFocusGoes = bFocusGoes || c.input.hwndFocus == w->hwnd;
        }
        // The handles were erased above, so findLocked() finds an owner only if it survives. A
        // dialog destroyed together with its owner hands the focus to nobody.
        if (bFocusGoes)
            for (auto& w : destroyed)
                if (w->eKind == windowKind::dialog && w->bNative && findLocked(w->hwndOwner)) {
                    hwndFocusBack = w->hwndOwner;
                    break;
                }
        for (auto& w : destroyed) {
            // Only surviving parents are still in the table, so this unlinks the top of a
            // destroyed subtree from the window above it.
            if (auto parent = findLocked(w->hwndParent)) {
                auto& v = parent->children;
                v.erase(std::remove(v.begin(), v.end(), w->hwnd), v.end());
            }
            if (c.input.hwndFocus == w->hwnd)
                c.input.hwndFocus = 0;
            if (c.input.hwndCapture == w->hwnd)
                c.input.hwndCapture = 0;
            if (c.input.popup.hwndMenu == w->hwnd || c.input.popup.hwndOwner == w->hwnd)
                c.input.popup = popupRec{};
        }
    }
    // From here the core mutex is free, as the driver, the graphics part and the focus calls
    // require.
    displayDriver* pDriver = driverHere();
    for (HWND hwnd : natives)
        if (pDriver)
            pDriver->destroyWindow(hwnd);
    for (auto& w : destroyed)
        gpi::windowDestroyed(w->hwnd);
    if (hwndFocusBack && WinIsWindowVisible(hwndFocusBack))
        WinSetFocus(HWND_DESKTOP, hwndFocusBack);
}

} // namespace

BOOL WinDestroyWindow(HWND hwnd) {
    auto w = findOwn(hwnd);
    if (!w)
        return FALSE;
    if (w->bDestroySent)
        return TRUE;
    std::vector<std::shared_ptr<window>> destroyed;
    // For frame 1 with client 2 and an owned dialog 3, the list becomes 1, 2, 3, while WM_DESTROY
    // goes to 3, then 1, then 2. The inner call for the dialog runs at depth 2 and leaves the
    // final clean-up to the outer one.
    if (tlsDestroyDepth++ == 0)
        tlsDestroyed = &destroyed;
    // A window marked by an outer call skips the collection and gets its WM_DESTROY now; the outer
    // walk later sees bDestroySent and does not send it again.
    if (!w->bDestroying) {
        std::vector<std::shared_ptr<window>> subtree;
        collect(w, &subtree);
        for (auto& s : subtree)
            markDestroying(s);
        // Windows owned by a window of the subtree (dialogs, for example) go first.
        std::vector<HWND> owned;
        {
            std::lock_guard<std::mutex> lock(theCore().mtx);
            for (auto& entry : theCore().windows) {
                const window& o = *entry.second;
                // Windows already marked are passed over, which also ends the recursion if two
                // windows own each other.
                if (o.bDestroying || !o.hwndOwner)
                    continue;
                for (auto& s : subtree)
                    if (s->hwnd == o.hwndOwner) {
                        owned.push_back(o.hwnd);
                        break;
                    }
            }
        }
        // The table is unordered, so sorting by handle gives the owned windows a repeatable order
        // of destruction.
        std::sort(owned.begin(), owned.end());
        for (HWND hwndOwned : owned)
            WinDestroyWindow(hwndOwned);
    }
    sendDestroy(w);
    if (--tlsDestroyDepth == 0) {
        tlsDestroyed = nullptr;
        finishDestroy(destroyed);
    }
    return TRUE;
}

// Works from any thread. The answer turns false when WM_DESTROY is sent, although the record stays
// in the table until finishDestroy().
BOOL WinIsWindow(HAB, HWND hwnd) {
    auto w = find(hwnd);
    return w && !w->bDestroySent;
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM, MPARAM) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    switch (msg) {
    case WM_CLOSE:
        // Closing by default ends the message loop through WM_QUIT; it does not destroy the
        // window.
        postToQueue(w->pQueue, NULLHANDLE, WM_QUIT, MPVOID, MPVOID, false);
        return MRVOID;
    case WM_PAINT: {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        // A procedure that leaves WM_PAINT to the default must still end up valid, or the same
        // area would remain due for painting.
        w->bInvalid = false;
        return MRVOID;
    }
    default:
        return MRVOID;
    }
}

// ---- Window words ------------------------------------------------------------------------------

PVOID WinQueryWindowPtr(HWND hwnd, LONG index) {
    auto w = findOwn(hwnd);
    // Offsets count 4-byte steps, but a slot holds a full pointer: offset 4 is words[1] and does
    // not overlap offset 0. An offset such as 6, or one past the reserved words, is refused.
    if (!w || index < 0 || index % 4 || (std::size_t)(index / 4) >= w->words.size())
        return nullptr;
    return (PVOID)w->words[index / 4];
}

BOOL WinSetWindowPtr(HWND hwnd, LONG index, PVOID p) {
    auto w = findOwn(hwnd);
    if (!w || index < 0 || index % 4 || (std::size_t)(index / 4) >= w->words.size())
        return FALSE;
    w->words[index / 4] = (std::uintptr_t)p;
    return TRUE;
}

ULONG WinQueryWindowULong(HWND hwnd, LONG index) {
    return (ULONG)(std::uintptr_t)WinQueryWindowPtr(hwnd, index);
}

BOOL WinSetWindowULong(HWND hwnd, LONG index, ULONG ul) {
    return WinSetWindowPtr(hwnd, index, (PVOID)(std::uintptr_t)ul);
}

// ---- Relations
// ------------------------------------------------------------------------------------

HWND WinQueryWindow(HWND hwnd, LONG cmd) {
    auto w = findOwn(hwnd);
    if (!w)
        return NULLHANDLE;
    switch (cmd) {
    case QW_PARENT:
        return w->hwndParent;
    case QW_OWNER:
        return w->hwndOwner;
    // Children are appended as they are created, so the newest counts as the top one and the
    // oldest as the bottom one.
    case QW_TOP:
        return w->children.empty() ? NULLHANDLE : w->children.back();
    case QW_BOTTOM:
        return w->children.empty() ? NULLHANDLE : w->children.front();
    default:
        return NULLHANDLE;
    }
}

HWND WinWindowFromID(HWND hwndParent, ULONG id) {
    auto w = findOwn(hwndParent);
    if (!w)
        return NULLHANDLE;
    // Looks at direct children only, oldest first; with duplicate ids, the first one not yet
    // destroyed wins.
    for (HWND hwnd : w->children)
        if (auto child = find(hwnd); child && child->id == id && !child->bDestroySent)
            return hwnd;
    return NULLHANDLE;
}

ULONG WinQueryWindowId(HWND hwnd) {
    auto w = findOwn(hwnd);
    return w ? w->id : 0;
}

// ---- Position and size -------------------------------------------------------------------------

BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
    auto w = findOwn(hwnd);
    if (!w || w->bDestroySent)
        return FALSE;
    LONG xNew = w->x, yNew = w->y, cxNew = w->cx, cyNew = w->cy;
    if (fl & SWP_MOVE) {
        xNew = x;
        yNew = y;
    }
    if (fl & SWP_SIZE) {
        cxNew = std::max<LONG>(cx, 0);
        cyNew = std::max<LONG>(cy, 0);
    }
    displayDriver* pDriver = w->bNative ? driverHere() : nullptr;
    // Unchanged geometry sends no WM_SIZE and repaints nothing. A pure move reaches the display
    // but likewise skips the WM_SIZE below.
    if (xNew != w->x || yNew != w->y || cxNew != w->cx || cyNew != w->cy) {
        LONG cxOld = w->cx, cyOld = w->cy;
        setGeometry(w, xNew, yNew, cxNew, cyNew);
        // Must follow setGeometry(), since nativeTop() reads the new y and cy. With the bottom
        // edge fixed, a change of height alone moves the native top edge.
        if (pDriver)
            pDriver->setWindowGeometry(w->hwnd, xNew, nativeTop(*w), std::max<LONG>(cxNew, 1),
                                       std::max<LONG>(cyNew, 1));
        std::shared_ptr<window> sized = w;
        // A frame's client keeps the frame's full size. It then receives WM_SIZE and the repaint
        // in place of the frame, which has no pixels of its own.
        if (w->eKind == windowKind::frame && w->hwndClient)
            if (auto client = find(w->hwndClient)) {
                setGeometry(client, 0, 0, cxNew, cyNew);
                sized = client;
            }
        if (cxNew != cxOld || cyNew != cyOld) {
            sendMsg(sized, WM_SIZE, MPFROM2SHORT(cxOld, cyOld), MPFROM2SHORT(cxNew, cyNew));
            invalidateWhole(sized);
        }
    }
    // Showing comes after sizing, so the area invalidated by it has the new size. If both SWP_SHOW
    // and SWP_HIDE are given, the window ends hidden.
    if (fl & SWP_SHOW)
        setVisible(w, true);
    if (fl & SWP_HIDE)
        setVisible(w, false);
    if ((fl & SWP_ZORDER) && hwndInsertBehind == HWND_TOP && pDriver && !(fl & SWP_ACTIVATE))
        pDriver->raiseWindow(w->hwnd, false);
    if (fl & SWP_ACTIVATE)
        WinSetFocus(HWND_DESKTOP, w->hwnd);
    return TRUE;
}

BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp) {
    auto w = findOwn(hwnd);
    if (!w || !pswp)
        return FALSE;
    *pswp = SWP{};
    pswp->x = w->x;
    pswp->y = w->y;
    pswp->cx = w->cx;
    pswp->cy = w->cy;
    pswp->hwnd = hwnd;
    pswp->fl = (w->flStyle & WS_VISIBLE) ? SWP_SHOW : SWP_HIDE;
    return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL prcl) {
    auto w = findOwn(hwnd);
    if (!w || !prcl)
        return FALSE;
    *prcl = RECTL{0, 0, w->cx, w->cy};
    return TRUE;
}

BOOL WinShowWindow(HWND hwnd, BOOL fShow) {
    auto w = findOwn(hwnd);
    if (!w || w->bDestroySent)
        return FALSE;
    setVisible(w, fShow);
    return TRUE;
}

BOOL WinIsWindowVisible(HWND hwnd) {
    auto w = find(hwnd);
    if (!w)
        return FALSE;
    std::lock_guard<std::mutex> lock(theCore().mtx);
    return isVisibleLocked(*w);
}

BOOL WinEnableWindow(HWND hwnd, BOOL fEnable) {
    auto w = findOwn(hwnd);
    if (!w)
        return FALSE;
    w->bEnabled = fEnable;
    if (fEnable)
        w->flStyle &= ~WS_DISABLED;
    else
        w->flStyle |= WS_DISABLED;
    updateNativeControl(w);
    return TRUE;
}

// ---- Texts --------------------------------------------------------------------------------------

BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) {
    auto w = findOwn(hwnd);
    if (!w)
        return FALSE;
    std::string text = pszText ? pszText : "";
    // Text set by the program obeys the entry field's limit too: with a limit of 8, a text of 12
    // characters keeps its first 8.
    if (w->eKind == windowKind::entryField && text.size() > w->ctl.cchLimit)
        text.resize(w->ctl.cchLimit);
    w->text = text;
    if (w->bNative) {
        if (displayDriver* pDriver = driverHere())
            pDriver->setWindowTitle(hwnd, w->text.c_str());
    } else if (w->eKind != windowKind::program && w->eKind != windowKind::frame) {
        updateNativeControl(w);
    }
    return TRUE;
}

LONG WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCH pchBuffer) {
    auto w = findOwn(hwnd);
    if (!w || !pchBuffer || cchBufferMax <= 0)
        return 0;
    // One place is kept for the terminator: a text of 10 characters and a buffer of 5 give 4
    // characters, a null and the answer 4. A text that was cut can be recognised by comparing with
    // WinQueryWindowTextLength.
    LONG cch = std::min<LONG>((LONG)w->text.size(), cchBufferMax - 1);
    std::memcpy(pchBuffer, w->text.data(), cch);
    pchBuffer[cch] = '\0';
    return cch;
}

LONG WinQueryWindowTextLength(HWND hwnd) {
    auto w = findOwn(hwnd);
    return w ? (LONG)w->text.size() : 0;
}

// ---- Invalidation and painting ------------------------------------------------------------------

BOOL WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren) {
    // Worker threads may call this, so there is no owner check, and cancellation is held off so
    // that a killed thread cannot leave the core mutex locked.
    cp::noCancelScope noCancel;
    displayDriver* pDriver = nullptr;
    {
        cp::briefLock lock(theCore().mtx);
        auto w = findLocked(hwnd);
        if (!w || w->bDestroySent)
            return FALSE;
        // A frame has no pixels of its own: its client is invalidated.
        if (w->eKind == windowKind::frame && w->hwndClient) {
            RECTL rc;
            if (prcl)
                rc = *prcl;
            w = findLocked(w->hwndClient);
            if (!w)
                return FALSE;
            invalidateLocked(*w, prcl ? &rc : nullptr);
        } else {
            invalidateLocked(*w, prcl);
        }
        // For a frame, w is the client by now, so these are the client's children. They are
        // invalidated whole, whatever rectangle was given, and deeper levels are not visited.
        if (fIncludeChildren)
            for (HWND hwndChild : w->children)
                if (auto child = findLocked(hwndChild))
                    invalidateLocked(*child, nullptr);
        // Counts only calls from outside the owner thread, as the owner uses the number to
        // recognise a stream of invalidations.
        if (w->pQueue && w->pQueue != currentQueue())
            ++w->pQueue->cInvalidations;
        pDriver = wakeLocked(w->pQueue, true);
    }
    if (pDriver)
        pDriver->wake();
    return TRUE;
}

BOOL WinValidateRect(HWND hwnd, PRECTL prcl, BOOL) {
    auto w = findOwn(hwnd);
    if (!w)
        return FALSE;
    // With {10,10,50,50} invalid, validating {0,0,40,60} leaves the whole area invalid, because 40
    // does not reach the right edge at 50.
    std::lock_guard<std::mutex> lock(theCore().mtx);
    // The invalid area is a bounding rectangle: it goes only when the rectangle covers it.
    if (!prcl || (prcl->xLeft <= w->rcInvalid.xLeft && prcl->yBottom <= w->rcInvalid.yBottom &&
                  prcl->xRight >= w->rcInvalid.xRight && prcl->yTop >= w->rcInvalid.yTop))
        w->bInvalid = false;
    return TRUE;
}

BOOL WinQueryUpdateRect(HWND hwnd, PRECTL prcl) {
    auto w = findOwn(hwnd);
    if (!w)
        return FALSE;
    std::lock_guard<std::mutex> lock(theCore().mtx);
    if (prcl)
        *prcl = w->bInvalid ? w->rcInvalid : RECTL{0, 0, 0, 0};
    return w->bInvalid;
}

BOOL WinUpdateWindow(HWND hwnd) {
    auto w = findOwn(hwnd);
    if (!w)
        return FALSE;
    // The state is read under the lock, but the message is sent after it is released, because the
    // paint procedure takes the mutex again in WinBeginPaint.
    bool bInvalid;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        bInvalid = w->bInvalid && isVisibleLocked(*w);
    }
    if (bInvalid)
        sendMsg(w, WM_PAINT, MPVOID, MPVOID);
    return TRUE;
}

HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prcl) {
    auto w = findOwn(hwnd);
    if (!w)
        return NULLHANDLE;
    // Stays empty if nothing is invalid; the caller then gets {0,0,0,0} and a presentation space
    // set up with that empty area.
    RECTL rc{0, 0, 0, 0};
    {
        // Validated here, before drawing, so that an area invalidated by another thread while
        // the window paints brings another WM_PAINT.
        std::lock_guard<std::mutex> lock(theCore().mtx);
        if (w->bInvalid)
            rc = w->rcInvalid;
        w->bInvalid = false;
    }
    if (prcl)
        *prcl = rc;
    // A presentation space supplied by the caller is reused with the new clip area; otherwise one
    // is created for this paint. Both calls enter the graphics part, so they come after the core
    // mutex is released.
    if (hps)
        return gpi::setPaintClip(hps, hwnd, &rc) ? hps : NULLHANDLE;
    return gpi::createPaintPS(hwnd, rc);
}

// Leaves the invalid area alone, since WinBeginPaint has already validated it; clearing it here
// would lose what other threads invalidated during the painting.
BOOL WinEndPaint(HPS hps) {
    return gpi::endPaint(hps);
}

HDC WinOpenWindowDC(HWND hwnd) {
    if (hwnd != HWND_DESKTOP && !findOwn(hwnd))
        return NULLHANDLE;
    return gpi::openWindowDC(hwnd);
}
