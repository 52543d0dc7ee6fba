// Internal helpers of the control-program part, private to its sources (semaphores, threads,
// modules, pipes). What the other parts of the layer may use is in cpShared.hpp.
//
// Cancellation rule of the layer. Threads run with deferred cancellation, so DosKillThread ends a
// thread only at a cancellation point (or, by its kill signal, inside DosCallKillable's call:
// see threads.cpp and docs/kill.md; the layer never uses asynchronous cancellation). The layer's
// deliberate cancellation points are its blocking waits: the semaphore waits and the blocking
// socket calls of the pipes (read, write, recv, send, accept, connect, poll are cancellation points
// of glibc). Everything else, the bookkeeping, runs with cancellation disabled:
//
//     APIRET DosSomething(...) {
//         cp::noCancelScope noCancel;        // bookkeeping: handle look-up, state checks
//         ...                                // no internal lock may be held across the wait
//         ssize_t n;
//         {
//             cp::cancelPoint wait(noCancel); // cancellable again, if the caller was
//             n = ::read(fd, p, cb);          // the one blocking call
//         }
//         ...                                // bookkeeping again, not cancellable
//     }
//
// When the thread is killed inside the blocking call, glibc unwinds its stack with a forced
// unwind: the destructors of the unwound frames run (RAII frees buffers and unlocks), and the
// noCancelScope restores the caller's state. Therefore:
// - at the blocking call the object's state must be consistent, and no internal pthread or std
//   mutex may be held unless an RAII guard in an unwound frame releases it;
// - no cancellation point may run inside a noexcept function (every destructor is one): the
//   forced unwind would end in std::terminate. Destructors that do I/O open a noCancelScope;
// - every `catch (...)` rethrows (the forced unwind must go on); catch std::bad_alloc by name.
#pragma once

#include "cpShared.hpp"

#include "platform/dos.hpp"

#include <cstdint>
#include <pthread.h>

namespace cp {

// Permission to busy-wait for a short time before a blocking wait (see briefBusyWait.cpp). With
// bWant it asks for it; maySpin() tells whether it was given (the machine has a processor to spare
// now); end() or the destructor gives it back. Takes no lock and holds no cancellation point,
// so it may live across a cancellable call: a forced unwind runs the destructor.
class spinnerScope {
public:
    explicit spinnerScope(bool bWant) noexcept;
    ~spinnerScope() { end(); }
    spinnerScope(const spinnerScope&) = delete;
    spinnerScope& operator=(const spinnerScope&) = delete;
    bool maySpin() const noexcept { return bSpin; }
    void end() noexcept;
    // A short pause between two polls; iRound counts the polls of this wait.
    static void relax(unsigned int iRound) noexcept;

private:
    bool bSpin = false;
};

} // namespace cp
