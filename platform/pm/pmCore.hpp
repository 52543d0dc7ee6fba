// The state of the window-services core and the helpers its sources share. Not installed.
#pragma once

#include "pmInternal.hpp"

#include <map>

namespace pm {

struct menuResource {
    std::vector<menuItem> items;
};

struct dlgItem {
    std::string className;
    std::string text;
    ULONG flStyle = 0;
    ULONG flCreateFlags = 0;
    USHORT id = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
};

struct classRec {
    PFNWP pfnwp = nullptr;
    ULONG flStyle = 0;
    ULONG cbWindowData = 0;
};

struct popupRec {
    ULONG ulToken = 0;
    HWND hwndMenu = 0;
    HWND hwndOwner = 0;
};

// The display of the process and the screen: set when the display opens and closes.
struct displayRec {
    displayDriver* pDriver = nullptr;
    displayDriver* pInstalled = nullptr; // a test's headless display, taken at the next open
    // Releases a driver the core chose (null for a test's); a thread-bound driver is closed on
    // the display thread only.
    void (*pfnReleaseDriver)(displayDriver*) = nullptr;
    bool bDriverThreadBound = false;
    LONG cxScreen = 1024, cyScreen = 768;
    msgQueue* pDisplayQueue = nullptr;
};

// Input state of the display thread: focus, capture, the pointer, the open pop-up menu, and the
// shell's next position for a new frame.
struct inputRec {
    HWND hwndFocus = 0;
    HWND hwndCapture = 0;
    POINTL ptlPointer{0, 0};
    popupRec popup;
    ULONG ulNextToken = 1;
    ULONG cShellPositions = 0;
};

// The resources registered by the programs, by (module, id).
struct resourceRec {
    std::map<std::pair<HMODULE, ULONG>, menuResource> menus;
    std::map<std::pair<HMODULE, ULONG>, std::vector<dlgItem>> dialogs;
};

// The state of the core, by concern, under one mutex.
struct core {
    std::mutex mtx;

    // The handle tables: anchor blocks, queues, windows, and the registered window classes.
    std::unordered_map<HAB, std::thread::id> habs;
    std::unordered_map<HMQ, std::unique_ptr<msgQueue>> queues;
    std::unordered_map<HWND, std::shared_ptr<window>> windows;
    std::map<std::string, classRec> classes;

    displayRec display;
    inputRec input;
    resourceRec resources;
};

core& theCore();

// Handles: unique, never reused.
ULONG newHandle(); // the layer's one allocator (cp::newHandleNumber)

// The window of a handle, or null. findLocked needs the core mutex held.
std::shared_ptr<window> findLocked(HWND hwnd);
std::shared_ptr<window> find(HWND hwnd);
// The window if the calling thread owns it, else null.
std::shared_ptr<window> findOwn(HWND hwnd);

msgQueue* currentQueue();

// Calls a window procedure as a sent message (WinInSendMsg is TRUE inside).
MRESULT sendMsg(const std::shared_ptr<window>& w, ULONG msg, MPARAM mp1, MPARAM mp2);
// Queues a message; the caller must not hold the core mutex. Wakes the queue's thread.
bool postToQueue(msgQueue* q, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, bool bCoalesce);
void wakeQueue(msgQueue* q); // with the core mutex not held
// With the core mutex held, after a change the queue's owner must see: wakes a queue that is
// not the display's at once; answers the driver to wake (after unlocking) or null. An
// invalidation (bInvalidation) leaves an owner that waits lazily asleep.
displayDriver* wakeLocked(msgQueue* q, bool bInvalidation = false);

// Geometry helpers (core mutex not needed on the owner thread for reads).
POINTL screenOrigin(const window& w); // bottom-left of w on the screen
std::shared_ptr<window> topLevelOf(const std::shared_ptr<window>& w);
bool isVisibleLocked(const window& w);

// Window creation used by frames, dialogs, controls and menus.
std::shared_ptr<window> createWindowInternal(HWND hwndParent, windowKind eKind,
                                             const std::string& className, PFNWP pfnwp,
                                             ULONG flClassStyle, ULONG cbWords, PCSZ pszText,
                                             ULONG flStyle, LONG x, LONG y, LONG cx, LONG cy,
                                             HWND hwndOwner, ULONG id);
// Sets geometry (and surface size) of a window; posts nothing.
void setGeometry(const std::shared_ptr<window>& w, LONG x, LONG y, LONG cx, LONG cy);
// Shows or hides; tells the display; invalidates when shown.
void setVisible(const std::shared_ptr<window>& w, bool bShow);
void invalidateWhole(const std::shared_ptr<window>& w);

// Native descriptions for the display.
displayControlState controlState(const window& w, std::vector<const char*>* pItems);
void updateNativeControl(const std::shared_ptr<window>& w);

// Built-in procedures.
MRESULT frameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// The procedure of a control class: entry field, push button, combination box, static text.
PFNWP controlProcOf(windowKind eKind);
MRESULT menuProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// A dialog control that holds the focus is shown with it (an entry field with its selection).
void showControlFocus(const std::shared_ptr<window>& w);

// The core's receiver of what the display reports (inputSink.cpp), given to the driver when
// the display opens.
displaySink& inputSink();

// The driver, if the calling thread is the display thread; else null.
displayDriver* driverHere();

ULONG msTime();

} // namespace pm
