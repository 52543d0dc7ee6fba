// Uses the installed headers and libraries: consumer PLUGIN-MODULE. Prints one line and exits
// 0 when all went as the libraries promise, else names what failed and exits 1.
#include "classkit/object.hpp"
#include "platform/dos.hpp"
#include "tessra/plugin.hpp"

#include <cstdint>
#include <cstdio>

namespace {

// A field its constructor leaves alone: CLASSKIT's allocator gives it zero.
class counter : public mtxObject {
public:
    unsigned int iCount;
    counter() {}
};

int fail(const char* pszWhat) {
    std::printf("consumer: %s\n", pszWhat);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return fail("usage: consumer PLUGIN-MODULE");
    counter* pCounter = new counter;
    if (!pCounter || !pCounter->isSuccessfull() || pCounter->hMtxAccess == 0)
        return fail("the object was not made");
    if (pCounter->iCount != 0)
        return fail("the object was not zero-filled");
    pCounter->getMutualExclusiveAccess();
    pCounter->iCount++;
    pCounter->freeMutualExclusiveAccess();
    delete pCounter;

    char acFail[256] = "";
    HMODULE hmod = NULLHANDLE;
    if (DosLoadModule(acFail, sizeof acFail, argv[1], &hmod) != NO_ERROR)
        return fail("the plug-in did not load");
    PFN pfnName = nullptr, pfnLine = nullptr;
    if (DosQueryProcAddr(hmod, 0, "_getName", &pfnName) != NO_ERROR ||
        DosQueryProcAddr(hmod, 0, "_calculateFractal", &pfnLine) != NO_ERROR)
        return fail("the plug-in lacks an entry");
    const char* pszName = reinterpret_cast<pFctGetName>(pfnName)();
    // Four points on the real axis: -1 and 0 stay, 1 and 2 escape.
    std::uint8_t abLine[4] = {9, 9, 9, 9};
    reinterpret_cast<pFctCalculateFractal>(pfnLine)(4, 256, 100, abLine, 4.0, 1.0, 0.0, -1.0, 0.0);
    // The name lives in the module: printed before the module goes.
    std::printf("consumer: %s, line %u %u %u %u\n", pszName, abLine[0], abLine[1], abLine[2],
                abLine[3]);
    DosFreeModule(hmod);
    if (abLine[0] != 0 || abLine[1] != 0 || abLine[2] == 0 || abLine[3] == 0)
        return fail("the plug-in computed the wrong line");
    return 0;
}
