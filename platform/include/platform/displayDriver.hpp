// The interface between the window-services core (platform/pm, platform/gpi) and a display.
//
// The core owns all behaviour: messages, send versus post, invalidation and WM_PAINT, control
// state, menu attributes, what a button press sends. A display driver only
// - reports input through the core's displaySink: pointer moved, button pressed or released,
//   key, focus gained or lost, close asked, area exposed, size or position changed, a pop-up
//   menu's choice, a dialog control's edit, selection or press;
// - presents: creates, shows, moves, retitles, raises and destroys a native top-level window
//   for each top-level frame; copies a rectangle of a window's surface to the screen; shows a
//   dialog's controls as widgets; runs a pop-up menu at a point.
// It never calls a window procedure.
//
// Threads. Every member of displayDriver except wake() is called on the display thread (the
// thread of the first message queue), and the driver calls the sink only on that thread, from
// inside waitForEvents() or popupMenu(). wake() may be called from any thread at any time,
// also before waitForEvents() starts: a wake() since the last return of waitForEvents() makes
// the next call return promptly. The core never holds its own locks while it calls the driver.
//
// Coordinates. Everything the driver sees is in the native convention: pixels, origin at the
// top-left of the screen or of a window's content area, y growing downwards. A top-level
// window's position and size are those of its content area (the window manager adds its
// decorations outside). Surfaces are the exception: their rows are stored bottom line first,
// as the platform's bitmaps are, and present() names the rectangle in surface coordinates
// (bottom-left origin); the driver flips when it copies to the screen.
//
// Colour. Surfaces hold palette slots, one byte per pixel; the driver turns them into colours
// when it presents, through the surface's palette (the window's own, realized with
// WinRealizePalette) or, when it has none, the default palette (GpiQueryDisplayPalette).
//
// Choosing the driver. At the first WinInitialize the core takes the headless display a test
// installed (headless.hpp), otherwise the choice of display/chooseDisplay.cpp: a headless
// display of its own when the environment variable TESSRA_DISPLAY is "headless", else the X11
// display. When open() fails (no X server, say) the core writes "tessra: cannot open display"
// with the driver's reason to the standard error stream and WinInitialize returns NULLHANDLE.
// A driver that the core chose is deleted when the last anchor block is released.
#pragma once

#include "platform/win.hpp"

#include <cstddef>

// A window's pixels as the driver reads them: cx by cy slots, row 0 the bottom row, row y at
// pbPixels + y * cbStride. Valid until the core's next change of that window (on the display
// thread, so during any one driver call).
struct displaySurface {
    const BYTE* pbPixels;
    LONG cx;
    LONG cy;
    LONG cbStride;
    // The window's own palette (256 entries 0x00RRGGBB), or null for the default palette.
    const ULONG* pulPalette = nullptr;
};

// What a native top-level window is.
enum class displayWindowKind {
    standard, // a standard frame window: title bar, sizeable if flSizeable
    dialog    // a dialog: fixed size, its controls shown as widgets
};

struct displayWindowDesc {
    displayWindowKind eKind;
    const char* pszTitle;
    LONG x; // content area on the screen, top-left origin
    LONG y;
    LONG cx;
    LONG cy;
    bool bSizeable; // FCF_SIZEBORDER
    bool bSysMenu;  // FCF_SYSMENU: the window manager's close button may ask to close
    bool bMinMax;   // FCF_MINBUTTON / FCF_MAXBUTTON
    bool bTaskList; // FCF_TASKLIST
    HWND hwndOwner; // the native top-level window of the owner, or NULLHANDLE
};

enum class displayControlKind { entryField, dropDownList, pushButton, staticText, groupBox };

// A dialog control. The rectangle is in the dialog's content area, top-left origin; for a
// drop-down list it includes the list, so the closed widget belongs at the rectangle's top.
struct displayControlDesc {
    displayControlKind eKind;
    USHORT id;
    LONG x;
    LONG y;
    LONG cx;
    LONG cy;
    bool bDefault;   // push button: the default button (BS_DEFAULT)
    bool bHelp;      // push button: a help button (BS_HELP)
    bool bTabStop;   // WS_TABSTOP
    bool bWordBreak; // static text: DT_WORDBREAK
    ULONG cchLimit;  // entry field: most characters the user may type
};

// The state of a control the driver shows. Items and texts are valid during the call only.
struct displayControlState {
    const char* pszText;          // entry field, button, static, group box: its text
    const char* const* apszItems; // drop-down list: its items
    ULONG cItems;
    LONG iSelected; // drop-down list: the selected item, or -1
    bool bEnabled;
    bool bVisible;
    ULONG cchLimit; // entry field: most characters the user may type (EM_SETTEXTLIMIT)
};

// A menu is a flat list: an item with bSubmenu opens a submenu of the items after it, up to
// the item with bEndSubmenu that closes it (an end marker, not shown). Only plain items
// (neither separator, submenu nor end marker) can be chosen.
struct displayMenuItem {
    USHORT id;
    const char* pszText;
    bool bDisabled;
    bool bChecked;
    bool bSeparator;
    bool bSubmenu = false;
    bool bEndSubmenu = false;
};

// The core's side: the driver reports here, on the display thread only. hwnd is the top-level
// window the event belongs to (the frame or dialog HWND given to createWindow); x, y are
// relative to its content area, top-left origin, and may lie outside it while a button is held.
class displaySink {
public:
    virtual void pointerMoved(HWND hwnd, LONG x, LONG y) = 0;
    // iButton 1 (left), 2 (right), 3 (middle); fsFlags the KC_* flags of the modifiers held
    // (the button message's mp2 high half).
    virtual void buttonPressed(HWND hwnd, int iButton, LONG x, LONG y, USHORT fsFlags) = 0;
    virtual void buttonReleased(HWND hwnd, int iButton, LONG x, LONG y) = 0;
    // usChar: the character (0 if none); usVirtualKey: VK_* (0 if none); fsFlags: KC_*.
    virtual void keyPressed(HWND hwnd, USHORT usChar, USHORT usVirtualKey, USHORT fsFlags) = 0;
    // The wheel turned by iNotches (above 0: away from the user) with the pointer at (x, y);
    // fsFlags the KC_* flags of the modifiers held.
    virtual void wheelTurned(HWND hwnd, LONG x, LONG y, int iNotches, USHORT fsFlags) = 0;
    virtual void focusChanged(HWND hwnd, bool bGained) = 0;
    // The window manager's close button (never Escape).
    virtual void closeAsked(HWND hwnd) = 0;
    // Part of the window needs drawing again; the core invalidates it.
    virtual void exposed(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) = 0;
    // The user or the window manager moved or sized the window (content area, screen coords).
    virtual void geometryChanged(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) = 0;
    // The pop-up menu of popupMenu(ulToken, ...) ended; usId the chosen item, 0 if dismissed.
    virtual void menuEnded(ULONG ulToken, USHORT usId) = 0;
    // A dialog's control, by the dialog's HWND and the control's id.
    virtual void controlTextEdited(HWND hwndDialog, USHORT id, const char* pszText) = 0;
    virtual void controlSelected(HWND hwndDialog, USHORT id, LONG iItem) = 0;
    virtual void controlPressed(HWND hwndDialog, USHORT id) = 0;
    // The surface of a top-level window, for drivers that redraw by themselves; false if the
    // window has none.
    virtual bool querySurface(HWND hwnd, displaySurface* pSurface) = 0;

protected:
    ~displaySink() = default;
};

class displayDriver {
public:
    virtual ~displayDriver() = default;

    // Connects to the display. false with a short reason in pszError (cbError bytes).
    virtual bool open(displaySink* pSink, char* pszError, std::size_t cbError) = 0;
    // The screen's size in pixels.
    virtual void screenSize(LONG* pcx, LONG* pcy) = 0;

    // Any thread: makes the display thread's waitForEvents() return.
    virtual void wake() = 0;
    // Delivers the pending input through the sink. With bBlock and nothing pending, waits until
    // input arrives or wake() is called; it may also return early without cause.
    virtual void waitForEvents(bool bBlock) = 0;
    // As waitForEvents(true), but returns after about iTimeoutUs microseconds at the latest.
    // A driver that cannot limit its waits answers false at once, without waiting; the core
    // then waits without a limit.
    virtual bool waitForEventsFor(long iTimeoutUs) {
        (void)iTimeoutUs;
        return false;
    }

    // Native top-level windows, named by the core's HWND; made hidden.
    virtual bool createWindow(HWND hwnd, const displayWindowDesc& desc) = 0;
    virtual void destroyWindow(HWND hwnd) = 0;
    virtual void showWindow(HWND hwnd, bool bShow) = 0;
    virtual void setWindowGeometry(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) = 0;
    virtual void setWindowTitle(HWND hwnd, const char* pszTitle) = 0;
    // Puts the window on top; with bActivate also asks for the keyboard focus.
    virtual void raiseWindow(HWND hwnd, bool bActivate) = 0;

    // Copies rectangle [xLeft, xRight) x [yBottom, yTop) of the surface (bottom-left origin)
    // to the window on the screen.
    virtual void present(HWND hwnd, const displaySurface& surface, const RECTL& rcl) = 0;

    // Dialog controls of a dialog window made with createWindow.
    virtual bool createControl(HWND hwndDialog, const displayControlDesc& desc,
                               const displayControlState& state) = 0;
    virtual void updateControl(HWND hwndDialog, USHORT id, const displayControlState& state) = 0;

    // Opens a pop-up menu at (x, y) of the window's content area, kept on the screen. May
    // return before the user chooses (the headless display does) or after (a modal menu);
    // either way the end is reported once through displaySink::menuEnded(ulToken, ...).
    // A menu still open when another opens is dismissed first.
    virtual bool popupMenu(ULONG ulToken, HWND hwnd, LONG x, LONG y, const displayMenuItem* aItems,
                           ULONG cItems) = 0;

    // The part of the screen free for windows (without panels), native coordinates. The
    // default: the whole screen.
    virtual void workArea(LONG* px, LONG* py, LONG* pcx, LONG* pcy) {
        *px = *py = 0;
        screenSize(pcx, pcy);
    }
    // Gives a dialog's control the keyboard focus and selects characters [ichStart, ichEnd)
    // of an entry field's text.
    virtual void focusControl(HWND hwndDialog, USHORT id, LONG ichStart, LONG ichEnd) {
        (void)hwndDialog, (void)id, (void)ichStart, (void)ichEnd;
    }
    // Asks for a file: a file chooser for opening (bSave false) or saving, titled pszTitle,
    // starting at pszFile (a folder or a file, may be empty). Modal: returns when the user
    // chose (true, the full path in pszResult, cbResult bytes) or cancelled (false).
    virtual bool fileDialog(HWND hwndOwner, bool bSave, const char* pszTitle, const char* pszFile,
                            char* pszResult, std::size_t cbResult) {
        (void)hwndOwner, (void)bSave, (void)pszTitle, (void)pszFile, (void)pszResult,
            (void)cbResult;
        return false;
    }
    // Shows a message with an OK button (modal) and returns when it is closed. bError marks a
    // failure (an error icon).
    virtual void messageBox(HWND hwndOwner, const char* pszTitle, const char* pszText,
                            bool bError) {
        (void)hwndOwner, (void)pszTitle, (void)pszText, (void)bError;
    }
    // A short warning sound.
    virtual void alarm() {}
};
