// What the control-program part offers the other parts of the platform layer: the cancellation
// scopes of its rule (cpInternal.hpp explains it), the layer's handle numbers, thread
// identifiers and clock. Not installed.
#pragma once

#include "platform/dos.hpp"

#include <cstdint>
#include <mutex>
#include <pthread.h>

namespace cp {

// Disables cancellation for its scope and restores the previous state at its end.
class noCancelScope {
public:
    noCancelScope() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOldState); }
    ~noCancelScope() {
        int iDummy;
        pthread_setcancelstate(iOldState, &iDummy);
    }
    noCancelScope(const noCancelScope&) = delete;
    noCancelScope& operator=(const noCancelScope&) = delete;
    // The state the caller had: PTHREAD_CANCEL_ENABLE or PTHREAD_CANCEL_DISABLE.
    int previousState() const noexcept { return iOldState; }

private:
    int iOldState;
};

// Inside a noCancelScope: gives the thread back the cancellation state its caller had, for one
// blocking call, and disables cancellation again at its end. A caller that runs with
// cancellation disabled (a destructor, for example) therefore never gets cancelled here.
class cancelPoint {
public:
    explicit cancelPoint(const noCancelScope& outer) noexcept {
        int iDummy;
        pthread_setcancelstate(outer.previousState(), &iDummy);
    }
    ~cancelPoint() {
        int iDummy;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iDummy);
    }
    cancelPoint(const cancelPoint&) = delete;
    cancelPoint& operator=(const cancelPoint&) = delete;
};

// Locks a mutex that its holders keep for well under a microsecond (a table look-up, a row of
// pixels) and that threads take in streams (the calculation threads writing their lines, the
// painter copying rows): it tries for a few microseconds before it sleeps. A sleeping waiter
// runs again only after the holder's unlock has woken it, many times the work it waited for;
// with 15 threads each writing a line every few microseconds, those sleeps cost much of a run
// (the figures: docs/measured.md, "Waking a sleeping thread").
inline void lockBriefly(std::mutex& mtx) {
    for (int i = 0; i < 128; ++i) {
        if (mtx.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    mtx.lock();
}

// Holds a mutex for its scope, taken by lockBriefly.
class briefLock {
public:
    explicit briefLock(std::mutex& mtxNew) : mtx(mtxNew) { lockBriefly(mtx); }
    ~briefLock() { mtx.unlock(); }
    briefLock(const briefLock&) = delete;
    briefLock& operator=(const briefLock&) = delete;

private:
    std::mutex& mtx;
};

// Numbers below this are never handles: 0 and the window services' special handles
// (HWND_DESKTOP, HWND_TOP and the like) live there.
constexpr ULONG iFirstHandleNumber = 0x10000;

// A new handle number, unique across every kind of handle of the layer (semaphores, modules,
// pipes, files, anchor blocks, queues, windows, device contexts, presentation spaces, bitmaps,
// palettes): the one allocator of the layer, so a handle of one kind given to an operation of
// another kind is refused. Numbers are not reused, so a closed handle stays invalid; they grow,
// so a later window has a higher number. Any thread, no lock.
ULONG newHandleNumber() noexcept;

// The layer's thread identifier of the calling thread (the primary thread is 1); 0 only when
// the thread's record could not be made for lack of memory.
TID currentTid() noexcept;

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNs() noexcept;

} // namespace cp
