// Fault injection for the platform calls CLASSKIT makes. The test program defines these
// platform functions itself, so CLASSKIT's calls reach them first; each forwards to the
// platform layer unless a failure is pending.
#pragma once

#include <atomic>

#include "platform/dos.hpp"

struct faultPoint {
    // Calls to fail, counted from the next call on: skip, then fail.
    std::atomic<int> iSkip{0};
    std::atomic<int> iFail{0};
    std::atomic<int> iCalls{0};

    void failAfter(int iSkipCalls, int iFailCalls = 1) {
        iSkip = iSkipCalls;
        iFail = iFailCalls;
    }
    void reset() {
        iSkip = 0;
        iFail = 0;
        iCalls = 0;
    }
    // Counts the call; true when it must fail.
    bool hit() {
        iCalls++;
        if (iFail.load() <= 0) {
            return false;
        }
        if (iSkip.fetch_sub(1) > 0) {
            return false;
        }
        return iFail.fetch_sub(1) > 0;
    }
};

extern faultPoint faultCreateMutexSem;
extern faultPoint faultCloseMutexSem; // counts only; failing it is not useful
extern faultPoint faultCreateEventSem;
extern faultPoint faultCreateThread;
