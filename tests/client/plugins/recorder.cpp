// An instrumented test plug-in: records every call of its line entry, fills each line with a
// pattern the test chooses, can hold a call until the test lets it go, and reports its
// unloading on stderr. The description comes from the module's file name's macro, so that two
// copies of the source give two distinct plug-ins.
#include <atomic>
#include <cstdint>
#include <unistd.h>

#include "recorder.hpp"

namespace {

recorderCall aoCalls[RECORDER_MAX_CALLS];
std::atomic<std::uint32_t> iCalls{0};     // calls begun (their records are complete once they finished)
std::atomic<std::uint32_t> iFinished{0};  // calls finished
std::atomic<std::uint32_t> iFill{1};
std::atomic<std::uint32_t> iHoldAt{0xFFFFFFFFu};

} // namespace

extern "C" {

RECORDER_EXPORT const char* _getName(void) { return RECORDER_NAME; }

// Pixel k gets (fill + k) mod 256, except value 0, which stays for the fill 0.
RECORDER_EXPORT void _calculateFractal(std::uint32_t iSizeX, std::uint32_t iMaxColors,
                                       std::uint32_t iMaxIterations, std::uint8_t* pabLine,
                                       double dLimit, double dXdx, double dYdx, double dXa,
                                       double dYa) {
    std::uint32_t iIndex = iCalls.fetch_add(1, std::memory_order_acq_rel);
    if (iIndex < RECORDER_MAX_CALLS)
        aoCalls[iIndex] = {iSizeX, iMaxColors, iMaxIterations, dLimit, dXdx, dYdx, dXa, dYa};
    // Held calls spin: the entry must stay pure computation so that a kill can end it anywhere.
    while (iIndex >= iHoldAt.load(std::memory_order_acquire))
        __builtin_ia32_pause();
    std::uint32_t iBase = iFill.load(std::memory_order_relaxed);
    for (std::uint32_t k = 0; k < iSizeX; k++)
        pabLine[k] = (std::uint8_t)(iBase == 0 ? 0 : (iBase + k) % 255 + 1);
    iFinished.fetch_add(1, std::memory_order_release);
}

RECORDER_EXPORT void recorderReset(std::uint32_t iFillNew, std::uint32_t iHoldAtNew) {
    iCalls.store(0, std::memory_order_relaxed);
    iFinished.store(0, std::memory_order_relaxed);
    iFill.store(iFillNew, std::memory_order_relaxed);
    iHoldAt.store(iHoldAtNew, std::memory_order_release);
}

RECORDER_EXPORT void recorderHoldAt(std::uint32_t iHoldAtNew) {
    iHoldAt.store(iHoldAtNew, std::memory_order_release);
}

RECORDER_EXPORT void recorderRelease() { iHoldAt.store(0xFFFFFFFFu, std::memory_order_release); }

RECORDER_EXPORT std::uint32_t recorderCalls() { return iCalls.load(std::memory_order_acquire); }

RECORDER_EXPORT std::uint32_t recorderFinished() {
    return iFinished.load(std::memory_order_acquire);
}

RECORDER_EXPORT const recorderCall* recorderCallAt(std::uint32_t i) {
    return i < RECORDER_MAX_CALLS ? &aoCalls[i] : nullptr;
}
}

__attribute__((destructor)) static void reportUnload() {
    static const char ac[] = "[" RECORDER_NAME " unloaded]\n";
    (void)!write(2, ac, sizeof(ac) - 1);
}
