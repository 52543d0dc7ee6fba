// A test plug-in with a deep entry whose work is known: its preparation counts itself, keeps a
// copy of the view, may wait for the stop flag (to stand for a long reference orbit), and
// allocates memory that its release frees; its deep line is a pattern of the line number and
// the view, so that any thread computing any line gives the same bytes.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tessra/plugin.hpp"

#define PROBE_EXPORT __attribute__((visibility("default")))

namespace {

std::atomic<std::uint32_t> iPrepares{0};
std::atomic<std::uint32_t> iReleases{0};
std::atomic<std::uint32_t> iMade{0}; // preparations that returned a view
std::atomic<std::uint32_t> iDeepLines{0};
std::atomic<std::uint32_t> bWaitForStop{0};
std::atomic<std::uint32_t> bInPrepare{0};

struct prepared {
    std::uint32_t iSizeX;
    std::uint32_t iMaxIterations;
    std::uint32_t iHash;     // of the start texts
    unsigned char* pabBlock; // a block the release must free (leak checkers see it)
};

std::uint32_t hashOf(const char* psz) {
    std::uint32_t h = 2166136261u;
    for (; *psz; ++psz)
        h = (h ^ (unsigned char)*psz) * 16777619u;
    return h;
}

} // namespace

extern "C" {

PROBE_EXPORT const char* _getName(void) {
    return "deep probe";
}

PROBE_EXPORT void _calculateFractal(std::uint32_t iSizeX, std::uint32_t, std::uint32_t,
                                    std::uint8_t* pabLine, double, double, double, double, double) {
    for (std::uint32_t i = 0; i < iSizeX; i++)
        pabLine[i] = 7;
}

PROBE_EXPORT void* _prepareDeep(const deepView* pView, const std::atomic<std::uint32_t>* pbStop) {
    iPrepares++;
    bInPrepare = 1;
    while (bWaitForStop.load() && pbStop->load() == 0) {
    }
    bInPrepare = 0;
    if (pbStop->load() != 0)
        return nullptr;
    prepared* p = new (std::nothrow) prepared{};
    if (p == nullptr)
        return nullptr;
    p->iSizeX = pView->iSizeX;
    p->iMaxIterations = pView->iMaxIterations;
    p->iHash = hashOf(pView->pszXa) ^ (hashOf(pView->pszYa) * 31u) ^ (std::uint32_t)pView->iStepExp;
    p->pabBlock = (unsigned char*)std::malloc(4096);
    iMade++;
    return p;
}

PROBE_EXPORT void _calculateDeepLine(const void* pPrepared, std::uint32_t iLine,
                                     std::uint8_t* pabLine) {
    const prepared* p = (const prepared*)pPrepared;
    iDeepLines.fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < p->iSizeX; i++)
        pabLine[i] =
            (std::uint8_t)((p->iHash + iLine * 131u + i * 7u + p->iMaxIterations) % 255u + 1u);
}

PROBE_EXPORT void _releaseDeep(void* pPrepared) {
    prepared* p = (prepared*)pPrepared;
    std::free(p->pabBlock);
    delete p;
    iReleases++;
}

// The test's view of the probe.
PROBE_EXPORT void probeReset(std::uint32_t bWait) {
    iPrepares = 0;
    iReleases = 0;
    iMade = 0;
    iDeepLines = 0;
    bWaitForStop = bWait;
}
// Whether the next preparations wait for the stop; the counts go on.
PROBE_EXPORT void probeWaitForStop(std::uint32_t bWait) {
    bWaitForStop = bWait;
}
PROBE_EXPORT std::uint32_t probePrepares() {
    return iPrepares.load();
}
PROBE_EXPORT std::uint32_t probeMade() {
    return iMade.load();
}
PROBE_EXPORT std::uint32_t probeReleases() {
    return iReleases.load();
}
PROBE_EXPORT std::uint32_t probeDeepLines() {
    return iDeepLines.load();
}
PROBE_EXPORT std::uint32_t probeInPrepare() {
    return bInPrepare.load();
}
}
