// What the display drivers and the window-services core know of each other beyond the driver
// interface (displayDriver.hpp): how a test's display reaches the core, and the one place that
// chooses the display of a process (display/chooseDisplay.cpp). Not installed.
#pragma once

#include "platform/displayDriver.hpp"

namespace pm {

// Installs a display driver that a test owns, for the next first WinInitialize; null removes.
void installDisplay(displayDriver* pDriver);
// The driver is going away: the core stops using it.
void displayGone(displayDriver* pDriver);

} // namespace pm

// The display a process gets when no test installed one.
struct displayChoice {
    // Null when no display can be made; the core then reports that it cannot open one.
    displayDriver* pDriver = nullptr;
    // Deletes pDriver once the core has stopped using it.
    void (*pfnRelease)(displayDriver* pDriver) = nullptr;
    // The driver may be closed on the display thread only (a toolkit bound to its thread).
    bool bThreadBound = false;
};

// The headless display when the environment variable TESSRA_DISPLAY is "headless" (of the size
// in TESSRA_HEADLESS_SIZE, "WIDTHxHEIGHT"), otherwise the X11 display when it is built.
displayChoice chooseDisplay();

// The drivers' factories, called by chooseDisplay only.
// A headless display of cx by cy pixels that the core owns, reachable through
// headlessDisplay::current(); released with releaseOwnHeadlessDisplay.
displayDriver* makeOwnHeadlessDisplay(LONG cx, LONG cy);
void releaseOwnHeadlessDisplay(displayDriver* pDriver);
// The X11 display (display/fltk) is a module of its own, loaded by chooseDisplay only when a
// process opens a display, so that the programs without one (the renderer, the calculation
// server) do not load the toolkit and its libraries. Its entry points, with C linkage:
// tessraCreateX11Display() makes the driver, tessraReleaseX11Display(pDriver) deletes it.
using pfnCreateDisplay = displayDriver* (*)();
using pfnReleaseDisplay = void (*)(displayDriver* pDriver);
