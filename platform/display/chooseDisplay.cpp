// The one place that chooses the display of a process.
#include "displayHost.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

#if TESSRA_HAVE_X11_DISPLAY
// The X11 display module, beside this library (the build's lib folder or the installed one),
// else wherever the dynamic linker finds it. Loaded once and never unloaded: the toolkit keeps
// state for the life of the process.
void* openX11Module() {
    std::string sPath = TESSRA_X11_MODULE;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&chooseDisplay), &info) != 0 && info.dli_fname) {
        std::string sLibrary = info.dli_fname;
        const std::size_t iSlash = sLibrary.rfind('/');
        if (iSlash != std::string::npos)
            sPath = sLibrary.substr(0, iSlash + 1) + TESSRA_X11_MODULE;
    }
    void* pModule = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!pModule)
        pModule = dlopen(TESSRA_X11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!pModule)
        std::fprintf(stderr, "tessra: the X11 display module cannot be loaded: %s\n", dlerror());
    return pModule;
}
#endif

} // namespace

displayChoice chooseDisplay() {
    displayChoice choice;
    const char* pszDisplay = std::getenv("TESSRA_DISPLAY");
    if (pszDisplay && std::strcmp(pszDisplay, "headless") == 0) {
        LONG cx = 1024, cy = 768;
        if (const char* pszSize = std::getenv("TESSRA_HEADLESS_SIZE")) {
            char* pEnd = nullptr;
            long lx = std::strtol(pszSize, &pEnd, 10);
            long ly = 0;
            if (pEnd && (*pEnd == 'x' || *pEnd == 'X'))
                ly = std::strtol(pEnd + 1, nullptr, 10);
            if (lx > 0 && ly > 0 && lx <= 16384 && ly <= 16384) {
                cx = lx;
                cy = ly;
            }
        }
        choice.pDriver = makeOwnHeadlessDisplay(cx, cy);
        choice.pfnRelease = releaseOwnHeadlessDisplay;
        return choice;
    }
#if TESSRA_HAVE_X11_DISPLAY
    static void* const pModule = openX11Module();
    if (!pModule)
        return choice;
    auto pfnCreate = reinterpret_cast<pfnCreateDisplay>(dlsym(pModule, "tessraCreateX11Display"));
    auto pfnRelease =
        reinterpret_cast<pfnReleaseDisplay>(dlsym(pModule, "tessraReleaseX11Display"));
    if (!pfnCreate || !pfnRelease) {
        std::fprintf(stderr, "tessra: the X11 display module has no entry points\n");
        return choice;
    }
    choice.pDriver = pfnCreate();
    choice.pfnRelease = pfnRelease;
    choice.bThreadBound = true;
#endif
    return choice;
}
