// The input sink of the window core: what a display driver reports (pointer, buttons, keys,
// focus, close requests, exposures, geometry, a pop-up menu's end, a control's edit) becomes the
// core's messages here, addressed to the window the input belongs to.
#include "originFlip.hpp"
#include "pmCore.hpp"

#include <mutex>
#include <string>

namespace pm {

namespace {

// The window that gets input addressed to a native top-level window: a frame's client, or the
// dialog itself.
std::shared_ptr<window> inputTarget(HWND hwndTop) {
    auto w = find(hwndTop);
    if (!w)
        return nullptr;
    // Falls back to the frame itself when its client can no longer be found, so the input still
    // reaches a window.
    if (w->eKind == windowKind::frame && w->hwndClient) {
        auto client = find(w->hwndClient);
        if (client)
            return client;
    }
    return w;
}

// Keeps no state of its own; what it learns goes into the core's records. Window messages it makes
// are posted to the queue of the receiving window, with the core mutex released first.
class coreSink final : public displaySink {
public:
    // Native coordinates of a top-level window to platform screen coordinates.
    static bool toScreen(HWND hwndTop, LONG x, LONG y, POINTL* pptl) {
        auto& c = theCore();
        std::lock_guard<std::mutex> lock(c.mtx);
        auto top = findLocked(hwndTop);
        if (!top)
            return false;
        // The window's y is its bottom edge on the screen, so the native row is turned over within
        // the window's height before it is added.
        pptl->x = top->x + x;
        pptl->y = top->y + flipRow(top->cy, y);
        return true;
    }

    void pointer(HWND hwndTop, ULONG msg, LONG x, LONG y, MPARAM mp2 = MPFROM2SHORT(1, KC_NONE)) {
        POINTL ptlScreen;
        if (!toScreen(hwndTop, x, y, &ptlScreen))
            return;
        auto& c = theCore();
        std::shared_ptr<window> target;
        POINTL ptlOrigin{0, 0};
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            // Recorded before a target is looked for, so the position is current even when no
            // window gets the message. Dialogs with FS_MOUSEALIGN are placed by it.
            c.input.ptlPointer = ptlScreen;
            // A window that has captured the pointer gets the message wherever the pointer is. If
            // it no longer exists, the window under the report is used.
            if (c.input.hwndCapture)
                target = findLocked(c.input.hwndCapture);
        }
        if (!target)
            target = inputTarget(hwndTop);
        if (!target)
            return;
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            ptlOrigin = screenOrigin(*target);
        }
        // Relative to the target's origin, and signed, because a captured pointer can lie outside
        // the window: screen x 90 with an origin of 100 gives -10.
        SHORT sx = (SHORT)(ptlScreen.x - ptlOrigin.x);
        SHORT sy = (SHORT)(ptlScreen.y - ptlOrigin.y);
        postToQueue(target->pQueue, target->hwnd, msg, MPFROM2SHORT(sx, sy), mp2,
                    msg == WM_MOUSEMOVE);
    }

    void pointerMoved(HWND hwnd, LONG x, LONG y) override { pointer(hwnd, WM_MOUSEMOVE, x, y); }
    void buttonPressed(HWND hwnd, int iButton, LONG x, LONG y, USHORT fsFlags) override {
        static const ULONG aMsg[] = {WM_BUTTON1DOWN, WM_BUTTON2DOWN, WM_BUTTON3DOWN};
        // Buttons are numbered from 1 and the table from 0. Numbers outside 1 to 3 are ignored,
        // which also keeps the index inside the table.
        if (iButton >= 1 && iButton <= 3)
            pointer(hwnd, aMsg[iButton - 1], x, y, MPFROM2SHORT(1, fsFlags));
    }
    void buttonReleased(HWND hwnd, int iButton, LONG x, LONG y) override {
        static const ULONG aMsg[] = {WM_BUTTON1UP, WM_BUTTON2UP, WM_BUTTON3UP};
        if (iButton >= 1 && iButton <= 3)
            pointer(hwnd, aMsg[iButton - 1], x, y);
    }
    void wheelTurned(HWND hwnd, LONG x, LONG y, int iNotches, USHORT fsFlags) override {
        if (iNotches != 0)
            pointer(hwnd, WM_MOUSEWHEEL, x, y, MPFROM2SHORT((SHORT)iNotches, fsFlags));
    }
    void keyPressed(HWND hwnd, USHORT usChar, USHORT usVirtualKey, USHORT fsFlags) override {
        auto& c = theCore();
        std::shared_ptr<window> target;
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            // The focus window gets the key, which may be a control inside the native window that
            // reported it. The native window's own target is used when there is no focus window.
            target = findLocked(c.input.hwndFocus);
        }
        if (!target)
            target = inputTarget(hwnd);
        if (!target)
            return;
        // The flags tell the receiver which halves of mp2 are filled. A key with a virtual code
        // but no character gets KC_VIRTUALKEY alone, which is what dialogKey looks for.
        USHORT fs = fsFlags | (usChar ? KC_CHAR : 0) | (usVirtualKey ? KC_VIRTUALKEY : 0);
        postToQueue(target->pQueue, target->hwnd, WM_CHAR, MPFROM2SHORT(fs, 1),
                    MPFROM2SHORT(usChar, usVirtualKey), false);
    }
    void focusChanged(HWND hwnd, bool bGained) override {
        auto& c = theCore();
        auto target = inputTarget(hwnd);
        if (!target)
            return;
        std::shared_ptr<window> old;
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            if (bGained) {
                // A repeated report of the same focus posts nothing.
                if (c.input.hwndFocus == target->hwnd)
                    return;
                old = findLocked(c.input.hwndFocus);
                c.input.hwndFocus = target->hwnd;
            } else {
                auto focus = findLocked(c.input.hwndFocus);
                if (!focus)
                    return;
                // A loss counts only while the focus is still inside the window that reports it.
                // If another window has already gained the focus, the late report must not take it
                // away again.
                auto top = topLevelOf(focus);
                if (!top || top->hwnd != hwnd)
                    return;
                old = focus;
                c.input.hwndFocus = 0;
            }
        }
        // The loser is told before the winner, and each message names the other window, or 0 when
        // there is none. On a plain loss only this first message is posted.
        if (old)
            postToQueue(old->pQueue, old->hwnd, WM_FOCUSCHANGE,
                        MPFROMHWND(bGained ? target->hwnd : 0), MPFROM2SHORT(FALSE, 0), false);
        if (bGained)
            postToQueue(target->pQueue, target->hwnd, WM_FOCUSCHANGE,
                        MPFROMHWND(old ? old->hwnd : 0), MPFROM2SHORT(TRUE, 0), false);
    }
    void closeAsked(HWND hwnd) override {
        auto w = find(hwnd);
        if (w)
            postToQueue(w->pQueue, w->hwnd, WM_CLOSE, MPVOID, MPVOID, false);
    }
    void exposed(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) override {
        auto target = inputTarget(hwnd);
        if (!target || !target->surface.bPresent)
            return;
        // The driver's rectangle counts from the top and is turned over within the target's height
        // before it is added to the area to repaint.
        RECTL rcl = flipRect(target->cy, RECTL{x, y, x + cx, y + cy});
        WinInvalidateRect(target->hwnd, &rcl, FALSE);
    }
    void geometryChanged(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) override {
        auto w = find(hwnd);
        if (!w)
            return;
        // Read before setGeometry overwrites them; WM_SIZE carries the old size and the test below
        // compares with it.
        LONG cxOld = w->cx, cyOld = w->cy;
        setGeometry(w, x, flipSpan(theCore().display.cyScreen, y, cy), cx, cy);
        if (w->hwndClient) {
            auto client = find(w->hwndClient);
            if (client) {
                // The client covers the whole native window. When the window only moved, the size
                // is unchanged and neither WM_SIZE nor a repaint follows.
                setGeometry(client, 0, 0, cx, cy);
                if (cx != cxOld || cy != cyOld) {
                    postToQueue(client->pQueue, client->hwnd, WM_SIZE, MPFROM2SHORT(cxOld, cyOld),
                                MPFROM2SHORT(cx, cy), false);
                    invalidateWhole(client);
                }
            }
        }
    }
    void menuEnded(ULONG ulToken, USHORT usId) override {
        auto& c = theCore();
        popupRec rec;
        {
            std::lock_guard<std::mutex> lock(c.mtx);
            // An end whose token is not the current one belongs to a pop-up that has been replaced
            // or already finished, and is dropped.
            if (c.input.popup.ulToken != ulToken)
                return;
            rec = c.input.popup;
            c.input.popup = popupRec{};
        }
        // An id of 0 means that the menu ended without a choice.
        if (!usId)
            return;
        auto menu = find(rec.hwndMenu);
        auto owner = find(rec.hwndOwner);
        if (!menu || !owner)
            return;
        for (const auto& item : menu->menu)
            if (item.id == usId) {
                // Checked against the item's present state, since it may have been disabled while
                // the menu was open. Separators, submenu entries and the end marker yield no
                // command either.
                if (item.afAttribute & MIA_DISABLED ||
                    item.afStyle & (MIS_SEPARATOR | MIS_SUBMENU) || usId == (USHORT)MIT_END)
                    return;
                postToQueue(owner->pQueue, owner->hwnd, WM_COMMAND, MPFROMSHORT(usId),
                            MPFROM2SHORT(CMDSRC_MENU, FALSE), false);
                return;
            }
    }
    static std::shared_ptr<window> control(HWND hwndDialog, USHORT id) {
        HWND hwnd = WinWindowFromID(hwndDialog, id);
        return hwnd ? find(hwnd) : nullptr;
    }
    void controlTextEdited(HWND hwndDialog, USHORT id, const char* pszText) override {
        auto w = control(hwndDialog, id);
        if (!w || w->eKind != windowKind::entryField || !pszText)
            return;
        std::string text(pszText);
        if (text.size() > w->ctl.cchLimit)
            text.resize(w->ctl.cchLimit);
        // An unchanged text posts no EN_CHANGE. This covers a report that merely repeats what the
        // program set, and typing beyond the limit that is cut back to the old text.
        if (text == w->text)
            return;
        w->text = text;
        postToQueue(w->pQueue, hwndDialog, WM_CONTROL, MPFROM2SHORT(id, EN_CHANGE),
                    MPFROMHWND(w->hwnd), false);
    }
    void controlSelected(HWND hwndDialog, USHORT id, LONG iItem) override {
        auto w = control(hwndDialog, id);
        // The index comes from the driver's list, so it is checked against the core's list before
        // it is used. Selection and text are then set together, as selectComboItem does.
        if (!w || w->eKind != windowKind::comboBox || iItem < 0 ||
            iItem >= (LONG)w->ctl.items.size())
            return;
        w->ctl.iSelected = iItem;
        w->text = w->ctl.items[iItem];
        postToQueue(w->pQueue, hwndDialog, WM_CONTROL, MPFROM2SHORT(id, CBN_LBSELECT),
                    MPFROMHWND(w->hwnd), false);
    }
    void controlPressed(HWND hwndDialog, USHORT id) override {
        auto w = control(hwndDialog, id);
        if (w && w->eKind == windowKind::pushButton)
            WinSendMsg(w->hwnd, BM_CLICK, MPVOID, MPVOID);
    }
    bool querySurface(HWND hwnd, displaySurface* pSurface) override {
        auto target = inputTarget(hwnd);
        if (!target || !target->surface.bPresent || !pSurface)
            return false;
        // The driver gets a pointer to the window's own pixels, not a copy, so it holds only until
        // the surface is changed in size or freed. The stride equals the width: one byte a pixel,
        // with no padding between rows.
        pSurface->pbPixels = target->surface.pixels.data();
        pSurface->cx = target->surface.cx;
        pSurface->cy = target->surface.cy;
        pSurface->cbStride = target->surface.cx;
        pSurface->pulPalette = gpi::windowPalette(target->hwnd);
        return true;
    }
};

coreSink theSink;

} // namespace

displaySink& inputSink() {
    return theSink;
}

} // namespace pm
