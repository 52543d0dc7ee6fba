// What the window-services core and the graphics part share about window surfaces and paints.
// The core owns the windows and their surfaces; the graphics part owns device contexts and
// presentation spaces. Not installed.
//
// Locking: the graphics part may call the pm functions below with its own lock held; the core
// calls the gpi functions without its mutex held.
#pragma once

#include "platform/gpi.hpp"
#include "platform/win.hpp"

namespace pm {

// A window's surface on the calling (owner) thread: pixels, size, stride; false if it has none.
struct surfaceRef {
    BYTE* pbPixels = nullptr;
    LONG cx = 0;
    LONG cy = 0;
    LONG cbStride = 0;
};
bool surfaceOf(HWND hwnd, surfaceRef* pRef);
// Shows a rectangle of a window's surface on the screen (message thread).
void presentWindow(HWND hwnd, const RECTL& rcl);
// True when the calling thread owns the window.
bool isOwnerThread(HWND hwnd);
// The client window of a frame; any other window itself; NULLHANDLE for no window.
HWND clientOfFrame(HWND hwnd);

} // namespace pm

namespace gpi {
// The cached presentation space of WinBeginPaint, clipped to rcl (window coordinates).
HPS createPaintPS(HWND hwnd, const RECTL& rcl);
// Clips an existing window presentation space for a paint (bSet) or removes the clip.
bool setPaintClip(HPS hps, HWND hwnd, const RECTL* prcl);
// Ends a paint: destroys a cached space, or removes the clip of a given one.
bool endPaint(HPS hps);
HDC openWindowDC(HWND hwnd);
// The window is gone: its device context and presentation spaces become invalid.
void windowDestroyed(HWND hwnd);
// The 256 entries of the palette the window realized, or null when it shows the default
// palette. Valid until that palette is changed or deleted (the message thread's own calls).
const ULONG* windowPalette(HWND hwnd);
} // namespace gpi
