// Preloaded into the viewer by startup_bench: the first GpiSetBitmapBits of the process (the
// first computed line reaching the window's bitmap) writes the monotonic time in nanoseconds
// to the descriptor named by TESSRA_FIRSTLINE_FD, and the process ends at once.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <unistd.h>

#include "platform/gpi.hpp"

LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, PBITMAPINFO2 pbmi) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (const char* pszFd = std::getenv("TESSRA_FIRSTLINE_FD")) {
        char sz[32];
        int n =
            std::snprintf(sz, sizeof sz, "%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
        _exit(write(std::atoi(pszFd), sz, (size_t)n) == n ? 0 : 3);
    }
    using pfnSetBits = LONG (*)(HPS, LONG, LONG, PBYTE, PBITMAPINFO2);
    auto pfn =
        reinterpret_cast<pfnSetBits>(dlsym(RTLD_NEXT, "_Z16GpiSetBitmapBitsjiiPhP11BITMAPINFO2"));
    return pfn ? pfn(hps, lScanStart, lScans, pbBuffer, pbmi) : 0;
}
