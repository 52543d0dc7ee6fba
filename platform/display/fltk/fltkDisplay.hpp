// The X11 display through FLTK 1.3: internal declarations of the driver.
//
// Every FLTK call runs on the display thread. Input that FLTK hands to our widgets is queued as
// reports and delivered to the core's sink when waitForEvents() has finished waiting, so the
// core never runs inside an FLTK event handler (it may destroy the window that the handler
// belongs to). Only wake() is called from other threads: it writes to an eventfd that FLTK
// watches, coalesced by an atomic flag.
#pragma once

#include "fltkShm.hpp"
#include "platform/displayDriver.hpp"

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Window.H>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Fl_Widget;
class fltkDisplay;

// The key flags (KC_SHIFT, KC_CTRL, KC_ALT) of the modifiers held in the current FLTK event.
USHORT heldModifierFlags();

// Sends the window manager a client message about window xid (EWMH: to the root window).
void askWindowManager(Window xid, Atom atomMessage, long l0 = 0, long l1 = 0);

// One report for the core, queued while FLTK dispatches.
struct fltkReport {
    enum class eKind {
        pointerMoved,
        buttonPressed,
        buttonReleased,
        keyPressed,
        wheelTurned,
        focusChanged,
        closeAsked,
        exposed,
        geometryChanged,
        menuEnded,
        controlTextEdited,
        controlSelected,
        controlPressed
    };
    eKind kind;
    HWND hwnd;
    LONG a, b, c, d;
    std::string text;
};

// What every native window of the driver has in common.
class fltkWindowBase {
public:
    fltkWindowBase(fltkDisplay* pDisplay, HWND hwnd, const displayWindowDesc& desc);
    virtual ~fltkWindowBase() = default;
    virtual Fl_Window* window() = 0;

    fltkDisplay* pDisplay;
    HWND hwnd;
    displayWindowKind eKind;
    bool bSysMenu;
    HWND hwndOwner;
    // The geometry the core knows (content area, screen coordinates, top-left origin).
    LONG xKnown, yKnown, cxKnown, cyKnown;

    // FLTK calls shared by both window kinds.
    int handleCommon(int iEvent);
    void resized(int x, int y, int cx, int cy);
};

// A standard frame window: no widgets, its content is the core's surface.
class fltkFrame : public Fl_Window, public fltkWindowBase {
public:
    fltkFrame(fltkDisplay* pDisplay, HWND hwnd, const displayWindowDesc& desc);
    Fl_Window* window() override { return this; }
    void draw() override;
    int handle(int iEvent) override;
    void resize(int x, int y, int cx, int cy) override;
    // Copies a rectangle of the surface (bottom-left origin) to the screen.
    void presentRect(const displaySurface& surface, LONG xLeft, LONG yBottom, LONG xRight,
                     LONG yTop);

private:
    // The window's shared image, where the server offers one.
    shmImage oShm;
    bool presentShared(const displaySurface& surface, const std::uint32_t* aulRGB, LONG xLeft,
                       LONG yBottom, LONG xRight, LONG yTop);
};

// A dialog window: its controls are FLTK widgets.
class fltkDialog : public Fl_Double_Window, public fltkWindowBase {
public:
    fltkDialog(fltkDisplay* pDisplay, HWND hwnd, const displayWindowDesc& desc);
    ~fltkDialog() override;
    Fl_Window* window() override { return this; }
    int handle(int iEvent) override;
    void resize(int x, int y, int cx, int cy) override;

    bool addControl(const displayControlDesc& desc, const displayControlState& state);
    void updateControl(USHORT id, const displayControlState& state);
    // Gives the control the focus; an entry field also selects [ichStart, ichEnd).
    void focusControl(USHORT id, LONG ichStart, LONG ichEnd);

    struct control;
    std::vector<std::unique_ptr<control>> apControls;
    void updateControl(USHORT id, const displayControlState& state, control* pControl);
    // While the driver itself changes a widget, its callback reports nothing.
    bool bUpdating = false;
};

class fltkDisplay : public displayDriver {
public:
    fltkDisplay();
    ~fltkDisplay() override;

    bool open(displaySink* pSink, char* pszError, std::size_t cbError) override;
    void screenSize(LONG* pcx, LONG* pcy) override;
    void wake() override;
    void waitForEvents(bool bBlock) override;
    bool waitForEventsFor(long iTimeoutUs) override;
    bool createWindow(HWND hwnd, const displayWindowDesc& desc) override;
    void destroyWindow(HWND hwnd) override;
    void showWindow(HWND hwnd, bool bShow) override;
    void setWindowGeometry(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) override;
    void setWindowTitle(HWND hwnd, const char* pszTitle) override;
    void raiseWindow(HWND hwnd, bool bActivate) override;
    void present(HWND hwnd, const displaySurface& surface, const RECTL& rcl) override;
    bool createControl(HWND hwndDialog, const displayControlDesc& desc,
                       const displayControlState& state) override;
    void updateControl(HWND hwndDialog, USHORT id, const displayControlState& state) override;
    bool popupMenu(ULONG ulToken, HWND hwnd, LONG x, LONG y, const displayMenuItem* aItems,
                   ULONG cItems) override;
    void workArea(LONG* px, LONG* py, LONG* pcx, LONG* pcy) override;
    void focusControl(HWND hwndDialog, USHORT id, LONG ichStart, LONG ichEnd) override;
    bool fileDialog(HWND hwndOwner, bool bSave, const char* pszTitle, const char* pszFile,
                    char* pszResult, std::size_t cbResult) override;
    void messageBox(HWND hwndOwner, const char* pszTitle, const char* pszText,
                    bool bError) override;
    void alarm() override;

    // ---- used by the windows ------------------------------------------------------------------
    void queue(fltkReport::eKind kind, HWND hwnd, LONG a = 0, LONG b = 0, LONG c = 0, LONG d = 0,
               std::string text = std::string());
    displaySink* sink() const { return pSink; }
    // The palette as 32-bit words (red in the low byte), for the presenting conversion.
    const std::uint32_t* palette() const { return aulPalette; }
    // Without a window manager nobody gives the keyboard focus: we take it on a click.
    void focusOnClick(Fl_Window* pWindow);
    // True when a window manager announces itself on the root window.
    bool hasWindowManager();
    fltkWindowBase* find(HWND hwnd);
    // Asks for the keyboard focus for a window of the shell's own (a file chooser, a message
    // box) once it is on the screen.
    void activateWhenViewable(Fl_Window* pWindow);
    // Centres a window of the shell's own on its owner (on the work area without one), inside
    // the work area.
    void placeOnOwner(Fl_Window* pWindow, HWND hwndOwner);
    // Raises the shown windows owned by a window (its dialogs, theirs, in that order) above it.
    void raiseOwnedAbove(HWND hwndOwner);

private:
    void deliver();
    static void wakeReady(int fd, void* pData);
    static int systemEvent(void* pEvent, void* pData);
    void focusEvent(const XFocusChangeEvent& event);
    void activate(Fl_Window* pWindow);
    // The decorations of the window manager (left, right, top, bottom), 0 without one.
    void frameExtents(long* pal);

    displaySink* pSink = nullptr;
    Display* pXDisplay = nullptr;
    int fdWake = -1;
    std::atomic<bool> bWakePending{false};
    // Set on the display thread when the wake descriptor fired; the next wait does not block.
    bool bWoken = false;
    bool bOpen = false;
    std::uint32_t aulPalette[256];
    // The windows by the core's HWND; FLTK deletes them (Fl::delete_widget), we only name them.
    std::map<HWND, fltkWindowBase*> mapWindows;
    std::deque<fltkReport> queueReports;
    HWND hwndFocus = NULLHANDLE;
    bool bFrameExtentsKnown = false;
    long alFrameExtents[4] = {0, 0, 0, 0};
};
