// A small module for the control-program tests: cpSpin (pure computation that DosCallKillable
// may end at any instruction: no allocation, no lock, no library call) and cpWhere, which tells
// from which folder the module was loaded (CP_WHERE is set by the build).
#include "cpTestModule.hpp"

#define CP_EXPORT extern "C" __attribute__((visibility("default")))

CP_EXPORT void cpSpin(void* pv) {
    cpSpinArgs* p = static_cast<cpSpinArgs*>(pv);
    double d = 1.0;
    for (std::uint64_t i = 0; p->iRounds == 0 || i < p->iRounds; ++i) {
        for (int k = 0; k < 1000; ++k)
            d = d * 1.0000001 + 1e-9;
        __atomic_store_n(&p->iProgress, i + 1, __ATOMIC_RELAXED);
    }
    p->dResult = d;
}

CP_EXPORT const char* cpWhere() {
    return CP_WHERE;
}

#ifdef CP_UNRESOLVED
// A module whose loading fails: it needs a function that nothing defines.
extern "C" void cpNoSuchFunctionAnywhere();
CP_EXPORT void cpCallsNothing() {
    cpNoSuchFunctionAnywhere();
}
#endif
