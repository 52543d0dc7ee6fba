// The one place that chooses the display of a process.
#include "displayHost.hpp"

#include <cstdlib>
#include <cstring>

namespace {

void releaseX11Display(displayDriver* pDriver) {
    delete pDriver;
}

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
    choice.pDriver = createX11DisplayDriver();
    choice.pfnRelease = releaseX11Display;
    choice.bThreadBound = true;
#else
    (void)releaseX11Display;
#endif
    return choice;
}
