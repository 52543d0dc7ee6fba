// An instrumented test plug-in: records every call of its line entry, fills each line with a
// pattern the test chooses, can hold a call until the test lets it go, and reports its
// unloading on stderr. RECORDER_NAME is its description, so that two builds of this source
// are two distinct plug-ins.
//
// The line entry may be killed at any instruction, like a real kernel. It therefore stays pure
// computation: plain atomic instructions and no sanitizer bookkeeping (ThreadSanitizer's atomic
// operations take internal locks, which a kill in the middle would leave held).
#include <cstdint>
#include <unistd.h>

#include "recorder.hpp"

namespace {

recorderCall aoCalls[RECORDER_MAX_CALLS];
std::uint32_t iCalls = 0;    // calls begun (their records are complete once they finished)
std::uint32_t iFinished = 0; // calls finished
std::uint32_t iFill = 1;
std::uint32_t iHoldAt = 0xFFFFFFFFu;

} // namespace

extern "C" {

RECORDER_EXPORT const char* _getName(void) {
    return RECORDER_NAME;
}

// Pixel k gets (fill + k) mod 255 + 1; the fill 0 gives 0 everywhere.
RECORDER_EXPORT __attribute__((no_sanitize("thread"))) void
_calculateFractal(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                  std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                  double dYa) {
    std::uint32_t iIndex = __atomic_fetch_add(&iCalls, 1, __ATOMIC_ACQ_REL);
    if (iIndex < RECORDER_MAX_CALLS)
        aoCalls[iIndex] = {iSizeX, iMaxColors, iMaxIterations, dLimit, dXdx, dYdx, dXa, dYa};
    while (iIndex >= __atomic_load_n(&iHoldAt, __ATOMIC_ACQUIRE))
        __builtin_ia32_pause();
    std::uint32_t iBase = __atomic_load_n(&iFill, __ATOMIC_RELAXED);
    for (std::uint32_t k = 0; k < iSizeX; k++)
        pabLine[k] = (std::uint8_t)(iBase == 0 ? 0 : (iBase + k) % 255 + 1);
    __atomic_fetch_add(&iFinished, 1, __ATOMIC_RELEASE);
}

RECORDER_EXPORT void recorderReset(std::uint32_t iFillNew, std::uint32_t iHoldAtNew) {
    __atomic_store_n(&iCalls, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&iFinished, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&iFill, iFillNew, __ATOMIC_RELAXED);
    __atomic_store_n(&iHoldAt, iHoldAtNew, __ATOMIC_RELEASE);
}

RECORDER_EXPORT void recorderHoldAt(std::uint32_t iHoldAtNew) {
    __atomic_store_n(&iHoldAt, iHoldAtNew, __ATOMIC_RELEASE);
}

RECORDER_EXPORT void recorderRelease() {
    __atomic_store_n(&iHoldAt, 0xFFFFFFFFu, __ATOMIC_RELEASE);
}

RECORDER_EXPORT std::uint32_t recorderCalls() {
    return __atomic_load_n(&iCalls, __ATOMIC_ACQUIRE);
}

RECORDER_EXPORT std::uint32_t recorderFinished() {
    return __atomic_load_n(&iFinished, __ATOMIC_ACQUIRE);
}

RECORDER_EXPORT const recorderCall* recorderCallAt(std::uint32_t i) {
    return i < RECORDER_MAX_CALLS ? &aoCalls[i] : nullptr;
}
}

__attribute__((destructor)) static void reportUnload() {
    static const char ac[] = "[" RECORDER_NAME " unloaded]\n";
    (void)!write(2, ac, sizeof(ac) - 1);
}
