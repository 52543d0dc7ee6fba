// Internals of the window-services core, private to its sources. What the graphics part and the
// display drivers may use is in surfaceShared.hpp and displayHost.hpp (platform/internal).
//
// Locking. One core mutex guards the handle tables (windows, queues, anchor blocks), the posted
// messages, the invalid areas and the window geometry that other threads read. Window
// procedures, the display driver and the graphics part are never called with it held. The
// graphics part has a lock of its own; its lock may be held while it calls surfaceOf() (which
// takes the core mutex), never the other way round. Operations that other threads call run
// with cancellation disabled (cp::noCancelScope), so a killed worker never leaves a lock held.
#pragma once

#include "displayHost.hpp"
#include "surfaceShared.hpp"

#include "platform/displayDriver.hpp"
#include "platform/gpi.hpp"
#include "platform/win.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pm {

enum class windowKind {
    program,
    frame,
    dialog,
    entryField,
    comboBox,
    pushButton,
    staticText,
    menu
};

struct msgQueue {
    HMQ hmq = 0;
    std::thread::id idThread;
    std::deque<QMSG> posted;          // guarded by the core mutex
    std::condition_variable cvPosted; // wakes a queue that is not the display's
    bool bDisplay = false;
    // The owner found nothing to do and waits, or is about to (guarded by the core mutex).
    // Only a change that finds it set wakes the owner, and clears it: the other posts and
    // invalidations of a burst cost no wake-up, and a busy owner is never woken.
    bool bSleeping = false;
    // Invalidations from other threads come in a stream (the owner's recent waits ended with
    // one soon): the owner's waits are lazy, guarded by the core mutex.
    bool bStreaming = false;
    // The owner waits lazily: only a post wakes it, invalid areas wait until the wait's time
    // limit, so that a worker writing a line every few microseconds pays no wake-up per line
    // and the lines of a stream are painted together.
    bool bLazy = false;
    // Invalidations from other threads so far (guarded by the core mutex).
    unsigned long cInvalidations = 0;
    // Waits in a row that an invalidation ended soon (owner thread only).
    unsigned int cSoonWaits = 0;
    // The display driver limits the length of a wait (owner thread only).
    bool bDriverLimitsWaits = true;
};

struct menuItem {
    USHORT afStyle = 0;
    USHORT afAttribute = 0;
    USHORT id = 0;
    std::string text;
};

// A client window's surface: cx by cy palette slots, bottom row first.
struct surfacePart {
    bool bPresent = false;
    std::vector<BYTE> pixels;
    LONG cx = 0, cy = 0;
};

// A control's state, which the display only shows.
struct controlPart {
    std::vector<std::string> items;
    LONG iSelected = LIT_NONE;
    ULONG cchLimit = 1023;
    LONG ichSelStart = 0, ichSelEnd = 0; // an entry field's selection
};

// How a dialog ended (WinDismissDlg).
struct dialogPart {
    bool bDismissed = false;
    ULONG ulResult = 0;
};

// One window of the core: what every window has, then its parts by concern.
struct window {
    HWND hwnd = 0;
    windowKind eKind = windowKind::program;
    std::string className;
    PFNWP pfnwp = nullptr;
    ULONG flClassStyle = 0;
    ULONG flStyle = 0; // WS_VISIBLE written under the core mutex
    ULONG flFrame = 0; // FCF_* of a frame or dialog
    ULONG id = 0;
    HWND hwndParent = 0; // HWND_DESKTOP for top-level windows
    HWND hwndOwner = 0;
    HWND hwndClient = 0; // a frame's client
    std::vector<HWND> children;
    msgQueue* pQueue = nullptr;
    std::vector<std::uintptr_t> words; // window words, one per 4-byte step
    std::string text;

    // Geometry, relative to the parent (the screen for top-level windows), bottom-left origin.
    // Written under the core mutex.
    LONG x = 0, y = 0, cx = 0, cy = 0;

    // Shown by the display as a native top-level window.
    bool bNative = false;

    // Invalid area (guarded by the core mutex).
    bool bInvalid = false;
    RECTL rcInvalid{0, 0, 0, 0};

    // Enabled for input (WinEnableWindow); a disabled push button ignores BM_CLICK.
    bool bEnabled = true;

    // The pixels of a client window of a native frame. Message thread only.
    surfacePart surface;
    // The state of a control (entry field, combination box, push button, static text).
    controlPart ctl;
    // The items of a menu window.
    std::vector<menuItem> menu;
    // The end of a dialog.
    dialogPart dialog;

    // Destruction.
    bool bDestroying = false;
    bool bDestroySent = false;
};

} // namespace pm
