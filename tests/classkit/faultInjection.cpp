/*
 * Puts the test program's own versions of four platform calls in front of the real ones, counting
 * calls and failing them on demand. Each wrapper looks up the next definition once, on its first
 * call, and forwards to it unless its fault point reports a hit.
 */
#include "faultInjection.hpp"

#include <cstdlib>
#include <dlfcn.h>

faultPoint faultCreateMutexSem;
faultPoint faultCloseMutexSem;
faultPoint faultCreateEventSem;
faultPoint faultCreateThread;

namespace {

// The platform layer's own definition of a function of the same signature.
template <typename T> T nextDefinition(T, const char* pszMangledName) {
    // RTLD_NEXT skips the wrapper itself, which would otherwise call itself without end. The
    // mangled name encodes the parameter types, so a changed signature needs a changed string.
    void* p = dlsym(RTLD_NEXT, pszMangledName);
    if (p == nullptr) {
        std::abort();
    }
    return reinterpret_cast<T>(p);
}

} // namespace

APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL32 fState) {
    static auto pFct = nextDefinition(&DosCreateMutexSem, "_Z17DosCreateMutexSemPKcPjjj");
    if (faultCreateMutexSem.hit()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return pFct(pszName, phmtx, flAttr, fState);
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    static auto pFct = nextDefinition(&DosCloseMutexSem, "_Z16DosCloseMutexSemj");
    faultCloseMutexSem.iCalls++;
    return pFct(hmtx);
}

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState) {
    static auto pFct = nextDefinition(&DosCreateEventSem, "_Z17DosCreateEventSemPKcPjjj");
    if (faultCreateEventSem.hit()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return pFct(pszName, phev, flAttr, fState);
}

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, void* pParam, ULONG flag, ULONG cbStack) {
    static auto pFct = nextDefinition(&DosCreateThread, "_Z15DosCreateThreadPjPFvPvES0_jj");
    if (faultCreateThread.hit()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return pFct(ptid, pfn, pParam, flag, cbStack);
}
