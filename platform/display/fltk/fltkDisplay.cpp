// The X11 display through FLTK 1.3: connection, event loop and wake-ups, native top-level
// windows, presenting surfaces and pop-up menus. Dialog controls are in fltkDialog.cpp.
#include "fltkDisplay.hpp"
#include "originFlip.hpp"

#include "displayHost.hpp"
#include "platform/gpi.hpp"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The X display name as the user gave it, for the error message.
std::string displayName() {
    const char* psz = XDisplayName(nullptr);
    return psz ? psz : "";
}

// The core's buttons: 1 left, 2 right, 3 middle; FLTK's: 1 left, 2 middle, 3 right.
int coreButton(int iFltkButton) {
    switch (iFltkButton) {
    case FL_LEFT_MOUSE:
        return 1;
    case FL_RIGHT_MOUSE:
        return 2;
    case FL_MIDDLE_MOUSE:
        return 3;
    default:
        return 0;
    }
}

USHORT virtualKey(int iKey) {
    switch (iKey) {
    case FL_BackSpace:
        return VK_BACKSPACE;
    case FL_Tab:
        return VK_TAB;
    case FL_Enter:
        return VK_NEWLINE;
    case FL_KP_Enter:
        return VK_ENTER;
    case FL_Escape:
        return VK_ESC;
    case ' ':
        return VK_SPACE;
    case FL_Left:
        return VK_LEFT;
    case FL_Up:
        return VK_UP;
    case FL_Right:
        return VK_RIGHT;
    case FL_Down:
        return VK_DOWN;
    case FL_Delete:
        return VK_DELETE;
    case FL_Page_Up:
        return VK_PAGEUP;
    case FL_Page_Down:
        return VK_PAGEDOWN;
    case FL_Home:
        return VK_HOME;
    default:
        return 0;
    }
}

// The character of a key event as one byte (Latin-1); 0 when there is none or it does not fit.
USHORT keyChar(const char* pszText, int cb) {
    if (cb <= 0 || !pszText)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(pszText);
    if (p[0] < 0x80)
        return p[0] >= 0x20 || p[0] == '\t' || p[0] == '\r' || p[0] == '\b' || p[0] == 0x1b ? p[0]
                                                                                            : 0;
    if ((p[0] == 0xC2 || p[0] == 0xC3) && cb >= 2)
        return (USHORT)(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    return 0;
}

// Menu item labels: '&' marks a shortcut and '@' a symbol in FLTK; show both as they are.
// An item's text up to a tab; what follows the tab names its key ("Ctrl+S", "Backspace", "C"),
// which FLTK shows at the item's right as its shortcut (in *piShortcut, 0 for none).
std::string menuLabel(const char* psz, int* piShortcut) {
    std::string s;
    const char* p = psz ? psz : "";
    for (; *p && *p != '\t'; ++p) {
        if (*p == '&' || *p == '@')
            s += *p;
        s += *p;
    }
    *piShortcut = 0;
    if (*p == '\t') {
        std::string sKey = p + 1;
        int iMod = 0;
        if (sKey.rfind("Ctrl+", 0) == 0) {
            iMod = FL_CTRL;
            sKey = sKey.substr(5);
        }
        if (sKey == "Backspace")
            *piShortcut = iMod | FL_BackSpace;
        else if (sKey.size() == 1)
            *piShortcut = iMod | std::tolower((unsigned char)sKey[0]);
    }
    return s;
}

struct lineSource {
    const displaySurface* pSurface;
    const std::uint32_t* aulPalette;
    LONG xLeft; // first column of the rectangle
    LONG yTop;  // surface row above the rectangle's first screen line
};

// FLTK asks for one screen line at a time: line y of the rectangle is surface row yTop - 1 - y
// (the flip to the top-left origin), converted through the palette into R, G, B, pad.
void convertLine(void* pData, int x, int y, int cx, unsigned char* pbOut) {
    const auto* pSrc = static_cast<const lineSource*>(pData);
    const BYTE* pbRow = pSrc->pSurface->pbPixels +
                        (std::ptrdiff_t)flipRow(pSrc->yTop, y) * pSrc->pSurface->cbStride +
                        pSrc->xLeft + x;
    const std::uint32_t* aul = pSrc->aulPalette;
    for (int i = 0; i < cx; ++i) {
        std::uint32_t ul = aul[pbRow[i]];
        std::memcpy(pbOut + 4 * i, &ul, 4);
    }
}

} // namespace

USHORT heldModifierFlags() {
    USHORT fs = 0;
    if (Fl::event_state(FL_SHIFT))
        fs |= KC_SHIFT;
    if (Fl::event_state(FL_CTRL))
        fs |= KC_CTRL;
    if (Fl::event_state(FL_ALT))
        fs |= KC_ALT;
    return fs;
}

// ---- windows ----------------------------------------------------------------------------------

fltkWindowBase::fltkWindowBase(fltkDisplay* pDisplayNew, HWND hwndNew,
                               const displayWindowDesc& desc)
    : pDisplay(pDisplayNew), hwnd(hwndNew), eKind(desc.eKind), bSysMenu(desc.bSysMenu),
      hwndOwner(desc.hwndOwner), xKnown(desc.x), yKnown(desc.y), cxKnown(desc.cx),
      cyKnown(desc.cy) {}

// The window manager's close button arrives as the window's callback with FL_CLOSE; FLTK calls
// the same callback for Escape (FL_SHORTCUT), which must not close anything.
static void windowCallback(Fl_Widget*, void* pData) {
    auto* pBase = static_cast<fltkWindowBase*>(pData);
    if (Fl::event() == FL_CLOSE && pBase->bSysMenu)
        pBase->pDisplay->queue(fltkReport::eKind::closeAsked, pBase->hwnd);
}

void fltkWindowBase::resized(int x, int y, int cx, int cy) {
    if (x == xKnown && y == yKnown && cx == cxKnown && cy == cyKnown)
        return;
    xKnown = x;
    yKnown = y;
    cxKnown = cx;
    cyKnown = cy;
    pDisplay->queue(fltkReport::eKind::geometryChanged, hwnd, x, y, cx, cy);
}

fltkFrame::fltkFrame(fltkDisplay* pDisplayNew, HWND hwndNew, const displayWindowDesc& desc)
    : Fl_Window(desc.x, desc.y, std::max<LONG>(desc.cx, 1), std::max<LONG>(desc.cy, 1)),
      fltkWindowBase(pDisplayNew, hwndNew, desc) {
    end();
    box(FL_NO_BOX);
    force_position(1);
    copy_label(desc.pszTitle ? desc.pszTitle : "");
    xclass("tessra");
    if (desc.bSizeable) {
        resizable(this);
        size_range(1, 1);
    } else {
        size_range(w(), h(), w(), h());
    }
    callback(windowCallback, static_cast<fltkWindowBase*>(this));
}

int fltkFrame::handle(int iEvent) {
    using k = fltkReport::eKind;
    switch (iEvent) {
    case FL_PUSH:
        pDisplay->focusOnClick(this);
        Fl::focus(this);
        // A click raises the window (FLTK does so without a window manager); the windows it
        // owns stay above it, as a window manager keeps them.
        pDisplay->raiseOwnedAbove(hwnd);
        if (int iButton = coreButton(Fl::event_button()))
            pDisplay->queue(k::buttonPressed, hwnd, iButton, Fl::event_x(), Fl::event_y(),
                            heldModifierFlags());
        return 1; // keeps the drags and the release coming, also outside the window
    case FL_RELEASE:
        if (int iButton = coreButton(Fl::event_button()))
            pDisplay->queue(k::buttonReleased, hwnd, iButton, Fl::event_x(), Fl::event_y());
        return 1;
    case FL_MOVE:
    case FL_DRAG:
        pDisplay->queue(k::pointerMoved, hwnd, Fl::event_x(), Fl::event_y());
        return 1;
    case FL_MOUSEWHEEL:
        // FLTK counts a turn towards the user as positive.
        if (Fl::event_dy() != 0)
            pDisplay->queue(k::wheelTurned, hwnd, Fl::event_x(), Fl::event_y(), -Fl::event_dy(),
                            heldModifierFlags());
        return 1;
    case FL_ENTER:
    case FL_LEAVE:
    case FL_FOCUS:
    case FL_UNFOCUS:
        return 1;
    case FL_KEYBOARD: {
        USHORT usChar = keyChar(Fl::event_text(), Fl::event_length());
        USHORT usVk = virtualKey(Fl::event_key());
        // With Ctrl a letter's text is a control character: report the letter, as the
        // platform does for Ctrl+S.
        if (!usChar && Fl::event_state(FL_CTRL) && Fl::event_key() >= 'a' && Fl::event_key() <= 'z')
            usChar = (USHORT)Fl::event_key();
        if (!usChar && !usVk)
            return 1;
        USHORT fs = (usChar ? KC_CHAR : 0) | (usVk ? KC_VIRTUALKEY : 0) | heldModifierFlags();
        pDisplay->queue(k::keyPressed, hwnd, usChar, usVk, fs);
        return 1; // also Escape: it never reaches the window callback
    }
    case FL_KEYUP: {
        // A key let go (Z and X zoom while held). The server's auto-repeat sends a release and
        // a press at the same moment: that release is no letting go.
        if (fl_xevent && fl_xevent->type == KeyRelease &&
            XEventsQueued(fl_display, QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(fl_display, &next);
            if (next.type == KeyPress && next.xkey.keycode == fl_xevent->xkey.keycode &&
                next.xkey.time - fl_xevent->xkey.time <= 1)
                return 1;
        }
        int iKey = Fl::event_key();
        USHORT usChar = iKey >= 0x20 && iKey < 0x7F ? (USHORT)iKey : 0;
        USHORT usVk = virtualKey(iKey);
        if (!usChar && !usVk)
            return 1;
        USHORT fs =
            KC_KEYUP | (usChar ? KC_CHAR : 0) | (usVk ? KC_VIRTUALKEY : 0) | heldModifierFlags();
        pDisplay->queue(k::keyPressed, hwnd, usChar, usVk, fs);
        return 1;
    }
    default:
        return Fl_Window::handle(iEvent);
    }
}

void fltkFrame::resize(int x, int y, int cx, int cy) {
    Fl_Window::resize(x, y, cx, cy);
    resized(x, y, cx, cy);
}

// Exposure: FLTK has set the clip to the damaged area. Show what the surface holds there at
// once (slot 0 where the surface does not reach) and let the core repaint it.
void fltkFrame::draw() {
    int x, y, cx, cy;
    fl_clip_box(0, 0, w(), h(), x, y, cx, cy);
    if (cx <= 0 || cy <= 0)
        return;
    displaySurface surface{};
    bool bSurface = pDisplay->sink() && pDisplay->sink()->querySurface(hwnd, &surface);
    LONG cxSurface = bSurface ? std::min<LONG>(surface.cx, w()) : 0;
    LONG cySurface = bSurface ? std::min<LONG>(surface.cy, h()) : 0;
    // Covered by the surface: columns [0, cxSurface), screen lines [h - cySurface, h).
    fl_color(FL_BLACK);
    if (x + cx > cxSurface)
        fl_rectf(std::max<int>(x, cxSurface), y, x + cx - std::max<int>(x, cxSurface), cy);
    LONG yCovered = flipSpan(h(), 0, cySurface);
    if (y < yCovered)
        fl_rectf(x, y, cx, std::min<int>(y + cy, yCovered) - y);
    if (bSurface)
        presentRect(surface, x, flipSpan(h(), y, cy), x + cx, flipSpan(h(), y, 0));
    pDisplay->queue(fltkReport::eKind::exposed, hwnd, x, y, cx, cy);
}

void fltkFrame::presentRect(const displaySurface& surface, LONG xLeft, LONG yBottom, LONG xRight,
                            LONG yTop) {
    xLeft = std::max<LONG>(xLeft, 0);
    yBottom = std::max<LONG>(yBottom, 0);
    xRight = std::min<LONG>({xRight, surface.cx, (LONG)w()});
    yTop = std::min<LONG>({yTop, surface.cy, (LONG)h()});
    if (xLeft >= xRight || yBottom >= yTop || !surface.pbPixels)
        return;
    // A window's own palette, in the presenting word form; a few hundred operations per present.
    std::uint32_t aulOwn[256];
    const std::uint32_t* aul = pDisplay->palette();
    if (surface.pulPalette) {
        for (int iSlot = 0; iSlot < 256; ++iSlot) {
            ULONG ul = surface.pulPalette[iSlot];
            aulOwn[iSlot] = ((ul >> 16) & 0xFF) | (ul & 0xFF00) | ((ul & 0xFF) << 16);
        }
        aul = aulOwn;
    }
    if (presentShared(surface, aul, xLeft, yBottom, xRight, yTop))
        return;
    lineSource src{&surface, aul, xLeft, yTop};
    fl_draw_image(convertLine, &src, xLeft, flipSpan(h(), yTop, 0), xRight - xLeft, yTop - yBottom,
                  4);
}

// Converts only the rectangle's pixels into the window's shared image, at the same place, and
// has the server copy them from there: no pixel travels through the socket.
bool fltkFrame::presentShared(const displaySurface& surface, const std::uint32_t* aulRGB,
                              LONG xLeft, LONG yBottom, LONG xRight, LONG yTop) {
    // A strip of a few lines goes faster through the socket than the wait for the server's
    // read of the last shared image (a round trip).
    LONG cx = xRight - xLeft, cy = yTop - yBottom;
    if ((long)cx * cy < 65536)
        return false;
    shmPixelFormat oFormat;
    if (!shmAvailable(fl_display, &oFormat) || !oShm.ensure(fl_display, w(), h()))
        return false;
    std::uint32_t aulPixel[256];
    for (int iSlot = 0; iSlot < 256; iSlot++)
        aulPixel[iSlot] = oFormat.pixel(aulRGB[iSlot] & 0xFF, (aulRGB[iSlot] >> 8) & 0xFF,
                                        (aulRGB[iSlot] >> 16) & 0xFF);
    LONG yScreen = flipSpan(h(), yTop, 0);
    oShm.awaitServer();
    for (LONG y = 0; y < cy; ++y) {
        const BYTE* pbRow =
            surface.pbPixels + (std::ptrdiff_t)flipRow(yTop, y) * surface.cbStride + xLeft;
        std::uint32_t* pulOut = oShm.row((int)(yScreen + y)) + xLeft;
        for (LONG k = 0; k < cx; ++k)
            pulOut[k] = aulPixel[pbRow[k]];
    }
    oShm.put(fl_xid(this), fl_gc, (int)xLeft, (int)yScreen, (int)cx, (int)cy);
    return true;
}

// ---- the driver -------------------------------------------------------------------------------

fltkDisplay::fltkDisplay() {
    std::memset(aulPalette, 0, sizeof aulPalette);
}

fltkDisplay::~fltkDisplay() {
    if (!bOpen)
        return;
    for (auto& [hwnd, pWindow] : mapWindows) {
        pWindow->window()->hide();
        Fl::delete_widget(pWindow->window());
    }
    mapWindows.clear();
    Fl::do_widget_deletion();
    Fl::remove_system_handler(systemEvent);
    Fl::remove_fd(fdWake);
    close(fdWake);
    // FLTK keeps its connection to the display; it closes when the process ends.
}

bool fltkDisplay::open(displaySink* pSinkNew, char* pszError, std::size_t cbError) {
    pSink = pSinkNew;
    if (bOpen)
        return true;
    pXDisplay = XOpenDisplay(nullptr);
    if (!pXDisplay) {
        // The core reports it: "cannot open display" and the display's name.
        std::string name = displayName();
        std::snprintf(pszError, cbError, "\"%s\"%s", name.c_str(),
                      name.empty() ? " (DISPLAY is not set)" : "");
        return false;
    }
    fdWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fdWake < 0) {
        std::snprintf(pszError, cbError, "\"%s\" (cannot make the wake-up descriptor: %s)",
                      displayName().c_str(), std::strerror(errno));
        XCloseDisplay(pXDisplay);
        pXDisplay = nullptr;
        return false;
    }
    fl_open_display(pXDisplay);
    Fl::scheme("gtk+");
    Fl::add_fd(fdWake, FL_READ, wakeReady, this);
    Fl::add_system_handler(systemEvent, this);

    BYTE abRGB[256][3];
    GpiQueryDisplayPalette(abRGB);
    for (int i = 0; i < 256; ++i)
        aulPalette[i] = (std::uint32_t)abRGB[i][0] | ((std::uint32_t)abRGB[i][1] << 8) |
                        ((std::uint32_t)abRGB[i][2] << 16);
    bOpen = true;
    return true;
}

void fltkDisplay::screenSize(LONG* pcx, LONG* pcy) {
    if (!pXDisplay) {
        *pcx = *pcy = 0;
        return;
    }
    *pcx = DisplayWidth(pXDisplay, DefaultScreen(pXDisplay));
    *pcy = DisplayHeight(pXDisplay, DefaultScreen(pXDisplay));
}

// Any thread: one write per burst of wake-ups. The display thread drains the descriptor and
// only then clears the flag, and looks at the queues after that: a wake-up that found the flag
// set is seen there, and a wake-up after the clearing writes again.
void fltkDisplay::wake() {
    if (fdWake < 0)
        return;
    if (!bWakePending.exchange(true, std::memory_order_seq_cst)) {
        std::uint64_t one = 1;
        ssize_t r = ::write(fdWake, &one, sizeof one);
        (void)r; // EAGAIN only when the counter is full, and then it is readable anyway
    }
}

void fltkDisplay::wakeReady(int fd, void* pData) {
    auto* p = static_cast<fltkDisplay*>(pData);
    // Cleared before the read, the flag could stay set by a write that this read consumes,
    // and every later wake-up would then skip its write while the loop sleeps.
    std::uint64_t ul;
    ssize_t r = ::read(fd, &ul, sizeof ul);
    (void)r;
    p->bWakePending.store(false, std::memory_order_seq_cst);
    p->bWoken = true;
}

void fltkDisplay::waitForEvents(bool bBlock) {
    if (!bOpen)
        return;
    // Reports left from a pop-up menu or from a call of the core go first, without waiting.
    bool bWait = bBlock && !bWoken && queueReports.empty();
    if (bWait)
        Fl::wait(1e20); // plain Fl::wait() returns at once while no window is shown
    else
        Fl::check();
    bWoken = false;
    deliver();
}

bool fltkDisplay::waitForEventsFor(long iTimeoutUs) {
    if (!bOpen)
        return true;
    if (!bWoken && queueReports.empty())
        Fl::wait(iTimeoutUs > 0 ? iTimeoutUs * 1e-6 : 0.0);
    else
        Fl::check();
    bWoken = false;
    deliver();
    return true;
}

void fltkDisplay::queue(fltkReport::eKind kind, HWND hwnd, LONG a, LONG b, LONG c, LONG d,
                        std::string text) {
    // A drag produces many moves; the core needs the latest one only.
    if (kind == fltkReport::eKind::pointerMoved && !queueReports.empty() &&
        queueReports.back().kind == kind && queueReports.back().hwnd == hwnd) {
        queueReports.back().a = a;
        queueReports.back().b = b;
        return;
    }
    queueReports.push_back(fltkReport{kind, hwnd, a, b, c, d, std::move(text)});
}

// Hands the queued reports to the core one by one; a report may make the core destroy a
// window, which drops that window's later reports from the queue.
void fltkDisplay::deliver() {
    using k = fltkReport::eKind;
    while (!queueReports.empty() && pSink) {
        fltkReport r = std::move(queueReports.front());
        queueReports.pop_front();
        switch (r.kind) {
        case k::pointerMoved:
            pSink->pointerMoved(r.hwnd, r.a, r.b);
            break;
        case k::buttonPressed:
            pSink->buttonPressed(r.hwnd, (int)r.a, r.b, r.c, (USHORT)r.d);
            break;
        case k::wheelTurned:
            pSink->wheelTurned(r.hwnd, r.a, r.b, (int)r.c, (USHORT)r.d);
            break;
        case k::buttonReleased:
            pSink->buttonReleased(r.hwnd, (int)r.a, r.b, r.c);
            break;
        case k::keyPressed:
            pSink->keyPressed(r.hwnd, (USHORT)r.a, (USHORT)r.b, (USHORT)r.c);
            break;
        case k::focusChanged:
            pSink->focusChanged(r.hwnd, r.a != 0);
            break;
        case k::closeAsked:
            pSink->closeAsked(r.hwnd);
            break;
        case k::exposed:
            pSink->exposed(r.hwnd, r.a, r.b, r.c, r.d);
            break;
        case k::geometryChanged:
            pSink->geometryChanged(r.hwnd, r.a, r.b, r.c, r.d);
            break;
        case k::menuEnded:
            pSink->menuEnded((ULONG)r.a, (USHORT)r.b);
            break;
        case k::controlTextEdited:
            pSink->controlTextEdited(r.hwnd, (USHORT)r.a, r.text.c_str());
            break;
        case k::controlSelected:
            pSink->controlSelected(r.hwnd, (USHORT)r.a, r.b);
            break;
        case k::controlPressed:
            pSink->controlPressed(r.hwnd, (USHORT)r.a);
            break;
        }
    }
}

fltkWindowBase* fltkDisplay::find(HWND hwnd) {
    auto it = mapWindows.find(hwnd);
    return it == mapWindows.end() ? nullptr : it->second;
}

bool fltkDisplay::createWindow(HWND hwnd, const displayWindowDesc& desc) {
    if (!bOpen || hwnd == NULLHANDLE || find(hwnd))
        return false;
    Fl_Group::current(nullptr); // a new window must not become a child of another
    fltkWindowBase* pWindow;
    if (desc.eKind == displayWindowKind::dialog)
        pWindow = new fltkDialog(this, hwnd, desc);
    else
        pWindow = new fltkFrame(this, hwnd, desc);
    mapWindows[hwnd] = pWindow;
    return true;
}

void fltkDisplay::destroyWindow(HWND hwnd) {
    fltkWindowBase* pWindow = find(hwnd);
    if (!pWindow)
        return;
    mapWindows.erase(hwnd);
    bool bHadFocus = hwndFocus == hwnd;
    if (bHadFocus)
        hwndFocus = NULLHANDLE;
    std::erase_if(queueReports, [hwnd](const fltkReport& r) {
        return r.hwnd == hwnd && r.kind != fltkReport::eKind::menuEnded;
    });
    // FLTK 1.3 must not delete a window under its own feet: hide now, delete when it is idle.
    pWindow->window()->hide();
    Fl::delete_widget(pWindow->window());
}

void fltkDisplay::showWindow(HWND hwnd, bool bShow) {
    fltkWindowBase* pWindow = find(hwnd);
    if (!pWindow)
        return;
    Fl_Window* pFl = pWindow->window();
    if (!bShow) {
        if (pFl->shown())
            pFl->hide();
        return;
    }
    if (pFl->shown() && pFl->visible())
        return;
    pFl->show();
    // FLTK keeps a new window (and its title bar) on the screen by moving it; the core hears
    // where the window really is.
    Window xidChild;
    int x = 0, y = 0;
    XWindowAttributes attr;
    if (XTranslateCoordinates(fl_display, fl_xid(pFl), RootWindow(fl_display, fl_screen), 0, 0, &x,
                              &y, &xidChild) &&
        XGetWindowAttributes(fl_display, fl_xid(pFl), &attr))
        pWindow->resized(x, y, attr.width, attr.height);
    // A dialog stays with its owner: the window manager keeps it above and iconifies it along.
    if (fltkWindowBase* pOwner = find(pWindow->hwndOwner)) {
        if (pOwner->window()->shown())
            XSetTransientForHint(fl_display, fl_xid(pFl), fl_xid(pOwner->window()));
    }
    XFlush(fl_display);
}

void fltkDisplay::setWindowGeometry(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) {
    fltkWindowBase* pWindow = find(hwnd);
    if (!pWindow)
        return;
    cx = std::max<LONG>(cx, 1);
    cy = std::max<LONG>(cy, 1);
    // The core's own change: known before FLTK hears of it, so it is not reported back.
    pWindow->xKnown = x;
    pWindow->yKnown = y;
    pWindow->cxKnown = cx;
    pWindow->cyKnown = cy;
    Fl_Window* pFl = pWindow->window();
    if (pWindow->eKind == displayWindowKind::dialog)
        pFl->size_range(cx, cy, cx, cy);
    pFl->resize(x, y, cx, cy);
}

void fltkDisplay::setWindowTitle(HWND hwnd, const char* pszTitle) {
    if (fltkWindowBase* pWindow = find(hwnd))
        pWindow->window()->copy_label(pszTitle ? pszTitle : "");
}

void fltkDisplay::raiseOwnedAbove(HWND hwndOwner) {
    std::vector<HWND> aOwners{hwndOwner};
    for (std::size_t i = 0; i < aOwners.size(); ++i)
        for (const auto& entry : mapWindows)
            if (entry.second->hwndOwner == aOwners[i] && entry.second->window()->shown() &&
                std::find(aOwners.begin(), aOwners.end(), entry.first) == aOwners.end()) {
                XRaiseWindow(fl_display, fl_xid(entry.second->window()));
                aOwners.push_back(entry.first);
            }
    XFlush(fl_display);
}

void fltkDisplay::raiseWindow(HWND hwnd, bool bActivate) {
    fltkWindowBase* pWindow = find(hwnd);
    if (!pWindow || !pWindow->window()->shown())
        return;
    XRaiseWindow(fl_display, fl_xid(pWindow->window()));
    if (bActivate)
        activate(pWindow->window());
    XFlush(fl_display);
}

void fltkDisplay::present(HWND hwnd, const displaySurface& surface, const RECTL& rcl) {
    fltkWindowBase* pWindow = find(hwnd);
    if (!pWindow || pWindow->eKind != displayWindowKind::standard)
        return;
    auto* pFrame = static_cast<fltkFrame*>(pWindow);
    if (!pFrame->shown() || !pFrame->visible())
        return;
    pFrame->make_current();
    pFrame->presentRect(surface, rcl.xLeft, rcl.yBottom, rcl.xRight, rcl.yTop);
    XFlush(fl_display); // on the screen now, not when the loop next waits
}

bool fltkDisplay::createControl(HWND hwndDialog, const displayControlDesc& desc,
                                const displayControlState& state) {
    fltkWindowBase* pWindow = find(hwndDialog);
    if (!pWindow || pWindow->eKind != displayWindowKind::dialog)
        return false;
    return static_cast<fltkDialog*>(pWindow)->addControl(desc, state);
}

void fltkDisplay::updateControl(HWND hwndDialog, USHORT id, const displayControlState& state) {
    fltkWindowBase* pWindow = find(hwndDialog);
    if (pWindow && pWindow->eKind == displayWindowKind::dialog)
        static_cast<fltkDialog*>(pWindow)->updateControl(id, state);
}

// FLTK's pop-up menu is modal: it runs its own loop until the user chooses or dismisses, with
// either mouse button or the keyboard, and keeps itself on the screen. The choice is reported
// with the next delivery, like every other input.
namespace {

// The height FLTK 1.3 gives a pop-up menu of these items (see menuwindow in Fl_Menu.cxx): every
// item as high as the tallest plus a leading of 4 pixels, less one leading, plus the box's
// borders and 3 pixels.
int popupHeight(const Fl_Menu_Item* pMenu) {
    const int iLeading = 4;
    int cyItem = 1, cItems = 0;
    for (const Fl_Menu_Item* p = pMenu; p->text; p = p->next()) {
        int cy = 0;
        p->measure(&cy, nullptr);
        cyItem = std::max(cyItem, cy + iLeading);
        ++cItems;
    }
    return cItems * cyItem - iLeading + Fl::box_dh(FL_UP_BOX) + 3;
}

} // namespace

bool fltkDisplay::popupMenu(ULONG ulToken, HWND hwnd, LONG x, LONG y, const displayMenuItem* aItems,
                            ULONG cItems) {
    fltkWindowBase* pWindow = find(hwnd);
    if (!pWindow || !pWindow->window()->shown())
        return false;
    Fl_Window* pFl = pWindow->window();

    // FLTK's menus are flat lists as well: a submenu item with FL_SUBMENU, its items, then an
    // empty item that closes it. Labels are kept by the item they belong to (-1: none).
    std::vector<std::string> aLabels;
    aLabels.reserve(cItems);
    std::vector<Fl_Menu_Item> aMenu;
    std::vector<int> aiLabel;
    int cOpen = 0;
    for (ULONG i = 0; i < cItems; ++i) {
        const displayMenuItem& item = aItems[i];
        if (item.bSeparator) {
            if (!aMenu.empty() && aiLabel.back() >= 0)
                aMenu.back().flags |= FL_MENU_DIVIDER;
            continue;
        }
        if (item.bEndSubmenu) {
            if (cOpen > 0) {
                --cOpen;
                aMenu.push_back(Fl_Menu_Item{});
                aiLabel.push_back(-1);
            }
            continue;
        }
        int iShortcut = 0;
        aLabels.push_back(menuLabel(item.pszText, &iShortcut));
        Fl_Menu_Item fl{};
        fl.shortcut_ = iShortcut;
        fl.user_data_ = reinterpret_cast<void*>((std::uintptr_t)item.id);
        if (item.bDisabled)
            fl.flags |= FL_MENU_INACTIVE;
        if (item.bSubmenu) {
            fl.flags |= FL_SUBMENU;
            ++cOpen;
        } else if (item.bChecked) {
            fl.flags |= FL_MENU_TOGGLE | FL_MENU_VALUE;
        }
        aMenu.push_back(fl);
        aiLabel.push_back((int)aLabels.size() - 1);
    }
    for (; cOpen > 0; --cOpen) {
        aMenu.push_back(Fl_Menu_Item{});
        aiLabel.push_back(-1);
    }
    if (aMenu.empty()) {
        queue(fltkReport::eKind::menuEnded, NULLHANDLE, (LONG)ulToken, 0);
        return true;
    }
    for (std::size_t i = 0; i < aMenu.size(); ++i)
        aMenu[i].text = aiLabel[i] >= 0 ? aLabels[(std::size_t)aiLabel[i]].c_str() : nullptr;
    aMenu.push_back(Fl_Menu_Item{});

    // The menu opens at (x, y) of our window and is kept on the screen as a whole. FLTK keeps
    // it inside horizontally, but near the bottom edge it only moves it up by its height less
    // one item, so the last item would lie below the screen: move it up by what is missing.
    int xRoot = pFl->x() + x, yRoot = pFl->y() + y;
    int xScreen, yScreen, cxScreen, cyScreen;
    Fl::screen_xywh(xScreen, yScreen, cxScreen, cyScreen, xRoot, yRoot);
    int cyMenu = popupHeight(aMenu.data());
    if (yRoot + cyMenu > yScreen + cyScreen)
        yRoot = std::max(yScreen, yScreen + cyScreen - cyMenu);
    // popup() counts from the window of the last event.
    int xRel = xRoot - (Fl::event_x_root() - Fl::event_x());
    int yRel = yRoot - (Fl::event_y_root() - Fl::event_y());
    Fl_Group::current(nullptr);
    const Fl_Menu_Item* pChosen = aMenu[0].popup(xRel, yRel);
    // A click on a submenu's own item ends FLTK's menu with that item: the menu opens again
    // with that item under the pointer and its submenu open, as a click on it promises.
    for (int iAgain = 0; iAgain < 8 && pChosen && pChosen->submenu() && pChosen->active(); ++iAgain)
        pChosen = aMenu[0].popup(Fl::event_x(), Fl::event_y(), nullptr, pChosen);
    USHORT usId = 0;
    if (pChosen && pChosen->active() && pChosen->text && !pChosen->submenu())
        usId = (USHORT)(std::uintptr_t)pChosen->user_data_;
    queue(fltkReport::eKind::menuEnded, NULLHANDLE, (LONG)ulToken, usId);
    return true;
}

// ---- focus ------------------------------------------------------------------------------------

bool fltkDisplay::hasWindowManager() {
    static Atom atomCheck = XInternAtom(fl_display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long cItems = 0, cbAfter = 0;
    unsigned char* pData = nullptr;
    bool bFound = false;
    if (XGetWindowProperty(fl_display, RootWindow(fl_display, fl_screen), atomCheck, 0, 1, False,
                           XA_WINDOW, &type, &format, &cItems, &cbAfter, &pData) == Success &&
        type == XA_WINDOW && cItems == 1 && pData)
        bFound = *reinterpret_cast<Window*>(pData) != None;
    if (pData)
        XFree(pData);
    return bFound;
}

void fltkDisplay::focusOnClick(Fl_Window* pWindow) {
    if (!pWindow->shown() || hasWindowManager())
        return;
    XSetInputFocus(fl_display, fl_xid(pWindow), RevertToParent, fl_event_time);
}

void askWindowManager(Window xid, Atom atomMessage, long l0, long l1) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = atomMessage;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Asks for the keyboard focus: from the window manager when there is one, otherwise directly
// (which X allows only for a viewable window).
void fltkDisplay::activate(Fl_Window* pWindow) {
    Window xid = fl_xid(pWindow);
    if (hasWindowManager()) {
        static Atom atomActive = XInternAtom(fl_display, "_NET_ACTIVE_WINDOW", False);
        askWindowManager(xid, atomActive, 1 /* from an application */, CurrentTime);
        return;
    }
    XWindowAttributes attr;
    if (XGetWindowAttributes(fl_display, xid, &attr) && attr.map_state == IsViewable)
        XSetInputFocus(fl_display, xid, RevertToParent, CurrentTime);
}

// Raw X events before FLTK sees them: the keyboard focus of our top-level windows becomes the
// core's focus change. Focus moves caused by grabs (an open pop-up menu) and the pointer-root
// focus of a bare server are not changes of the window that has the focus.
int fltkDisplay::systemEvent(void* pEvent, void* pData) {
    const auto* e = static_cast<const XEvent*>(pEvent);
    if (e->type == FocusIn || e->type == FocusOut)
        static_cast<fltkDisplay*>(pData)->focusEvent(e->xfocus);
    return 0;
}

void fltkDisplay::focusEvent(const XFocusChangeEvent& event) {
    if (event.mode == NotifyGrab || event.mode == NotifyUngrab)
        return;
    if (event.detail == NotifyPointer || event.detail == NotifyPointerRoot ||
        event.detail == NotifyDetailNone || event.detail == NotifyInferior)
        return;
    Fl_Window* pFl = fl_find(event.window);
    auto* pWindow = dynamic_cast<fltkWindowBase*>(pFl);
    if (!pWindow || find(pWindow->hwnd) != pWindow)
        return;
    HWND hwnd = pWindow->hwnd;
    using k = fltkReport::eKind;
    if (event.type == FocusIn) {
        if (hwndFocus == hwnd)
            return;
        if (hwndFocus != NULLHANDLE)
            queue(k::focusChanged, hwndFocus, 0);
        hwndFocus = hwnd;
        queue(k::focusChanged, hwnd, 1);
    } else if (hwndFocus == hwnd) {
        hwndFocus = NULLHANDLE;
        queue(k::focusChanged, hwnd, 0);
    }
}

// The module's entry points, which chooseDisplay finds by name when a process opens the X11
// display.
extern "C" __attribute__((visibility("default"))) displayDriver* tessraCreateX11Display() {
    return new fltkDisplay();
}

extern "C" __attribute__((visibility("default"))) void
tessraReleaseX11Display(displayDriver* pDriver) {
    delete pDriver;
}
