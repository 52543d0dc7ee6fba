// The headless display: an in-memory screen for tests, with input injection. It implements the
// same display-driver interface as the X11 display (displayDriver.hpp), so a test drives the
// core exactly as a user at a real screen would.
//
// Use: construct a headlessDisplay before the first WinInitialize (it installs itself as the
// display the core takes then) and destroy it after the last WinTerminate. A program run with
// TESSRA_DISPLAY=headless gets one made by the core, reachable through current().
//
// Input is queued and delivered when the display thread next asks for events (inside
// WinGetMsg or WinPeekMsg), in the order it was given; the injecting calls may come from any
// thread. Windows are named by their frame (or dialog) HWND; coordinates are the platform's:
// pixels relative to the window's content area, origin at the bottom-left. The queries read
// what the display shows, that is, what the core presented to it.
#pragma once

#include "platform/displayDriver.hpp"

#include <memory>
#include <string>
#include <vector>

class headlessDisplay {
public:
    // A screen of cx by cy pixels, all slot 0.
    explicit headlessDisplay(LONG cx = 1024, LONG cy = 768);
    ~headlessDisplay();
    headlessDisplay(const headlessDisplay&) = delete;
    headlessDisplay& operator=(const headlessDisplay&) = delete;

    // The headless display in use (installed by a test or made by the core), or null.
    static headlessDisplay* current();
    // The display-driver side of this display.
    displayDriver* driver();

    // ---- input ------------------------------------------------------------------------------
    void movePointer(HWND hwnd, LONG x, LONG y);
    // iButton 1 (left), 2 (right), 3 (middle).
    void pressButton(HWND hwnd, int iButton, LONG x, LONG y, USHORT fsFlags = 0);
    void releaseButton(HWND hwnd, int iButton, LONG x, LONG y);
    // The wheel turned by iNotches (above 0: away from the user) at (x, y).
    void turnWheel(HWND hwnd, LONG x, LONG y, int iNotches, USHORT fsFlags = 0);
    // Press and release at one point.
    void click(HWND hwnd, int iButton, LONG x, LONG y);
    void typeKey(HWND hwnd, USHORT usChar, USHORT usVirtualKey = 0, USHORT fsFlags = 0);
    // The window manager gives the focus to a window (the window that had it loses it first)
    // or takes it away.
    void giveFocus(HWND hwnd);
    void takeFocus(HWND hwnd);
    // The window manager's close button.
    void askClose(HWND hwnd);
    // The window manager uncovers a rectangle (platform coordinates) or resizes the window.
    void expose(HWND hwnd, const RECTL& rcl);
    void resize(HWND hwnd, LONG cx, LONG cy);

    // The open pop-up menu: false when none is open.
    bool menuIsOpen() const;
    // The items of the open menu as the display shows them.
    std::vector<displayMenuItem> menuItems() const;
    std::vector<std::string> menuItemTexts() const;
    // Where the open menu was opened, platform coordinates of its window.
    POINTL menuPosition() const;
    HWND menuWindow() const;
    // Chooses an item of the open menu; false (and the menu stays open) when there is no such
    // item or it is disabled.
    bool pickMenuItem(USHORT id);
    // Closes the open menu without a choice.
    bool dismissMenu();

    // Dialog controls by their dialog's HWND and id. typeText replaces the field's text as a
    // user would by selecting all and typing; false when the dialog has no such entry field.
    bool typeText(HWND hwndDialog, USHORT id, const char* pszText);
    bool selectItem(HWND hwndDialog, USHORT id, LONG iItem);
    bool pressButton(HWND hwndDialog, USHORT id);
    // The control as the display shows it; false when there is none.
    bool controlText(HWND hwndDialog, USHORT id, std::string* pText) const;
    bool controlItems(HWND hwndDialog, USHORT id, std::vector<std::string>* pItems,
                      LONG* piSelected) const;
    bool controlDesc(HWND hwndDialog, USHORT id, displayControlDesc* pDesc) const;
    std::vector<USHORT> controlIds(HWND hwndDialog) const;

    // ---- the shell's dialogs -------------------------------------------------------------------
    // The answer to the next file dialog: the chosen file, or null for Cancel. Answers are
    // used in the order given; a file dialog without an answer is cancelled.
    void answerFileDialog(const char* pszPath);
    struct fileDialogRequest {
        HWND hwndOwner;
        bool bSave;
        std::string title;
        std::string file; // where the dialog started
    };
    std::vector<fileDialogRequest> fileDialogRequests() const;
    // Message boxes shown (each is closed with OK at once), in order.
    struct messageBoxRecord {
        HWND hwndOwner;
        std::string title;
        std::string text;
        bool bError;
    };
    std::vector<messageBoxRecord> messageBoxes() const;
    ULONG alarmCount() const;
    // The control of the dialog that last got the focus from the core, with the selected
    // characters of an entry field; false when none of this dialog did.
    bool focusedControl(HWND hwndDialog, USHORT* pid, LONG* pichStart, LONG* pichEnd) const;
    // The part of the screen free for windows (platform coordinates); the default: all of it.
    void setWorkArea(const RECTL& rcl);

    // ---- output -----------------------------------------------------------------------------
    LONG cx() const;
    LONG cy() const;
    // The windows the display shows or holds hidden, in creation order.
    std::vector<HWND> windows() const;
    bool hasWindow(HWND hwnd) const;
    bool isVisible(HWND hwnd) const;
    std::string title(HWND hwnd) const;
    displayWindowKind kind(HWND hwnd) const;
    // Position and size on the screen in platform coordinates (bottom-left origin).
    RECTL windowRect(HWND hwnd) const;
    // The top-level window that last asked for the focus with raiseWindow(.., true).
    HWND lastActivated() const;
    // A pixel of a window as last presented (platform coordinates of its content area); slot 0
    // outside it or where nothing was presented.
    BYTE windowPixel(HWND hwnd, LONG x, LONG y) const;
    // The window's presented pixels, rows bottom first.
    std::vector<BYTE> windowPixels(HWND hwnd) const;
    // The 256 colours (0x00RRGGBB) the window was last presented in: its own palette or the
    // default one.
    std::vector<ULONG> windowPalette(HWND hwnd) const;
    // A pixel of the screen (bottom-left origin): the topmost visible window's, else slot 0.
    BYTE screenPixel(LONG x, LONG y) const;
    // The whole screen, rows bottom first.
    std::vector<BYTE> screenPixels() const;
    // How often present() was called, and the rectangle of the last call.
    ULONG presentCount() const;
    RECTL lastPresented() const;

    struct state;

private:
    std::unique_ptr<state> pState;
};
