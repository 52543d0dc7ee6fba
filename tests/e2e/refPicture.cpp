// The picture the viewer must show, computed independently of the viewer's own code, for the
// end-to-end tests of the real `client`.
//
//   refPicture [--remote] [--inverted] LIST WIDTH HEIGHT OUT.ppm [STEP...]
//
// It loads the plug-ins of the plug-in list LIST with the platform layer's module loader (the
// same modules the viewer loads), starts from the viewer's default parameters for a screen of
// WIDTH by HEIGHT pixels with plug-in 0, applies the STEPs in order, and writes the resulting
// picture through the display palette as a binary PPM (top line first). Steps:
//   zoom=AX,AY,EX,EY    a zoom rectangle dragged from (AX, AY) to (EX, EY), client coordinates
//                       with the origin at the bottom left, applied as "Zoom" applies it
//   dialog[:K=TEXT,...] the settings dialog opened and OK pressed, after the user typed TEXT
//                       into the field K (xa, xe, ya, ye, limit, iterations) or chose the
//                       plug-in K=plugin with TEXT its position in the list
// Lines are computed as the local calculation thread computes them (line starts by repeated
// addition), or with --remote as a remote calculation request describes them (line starts by
// multiplication with the line number). With --inverted every pixel shows the partner of its
// slot under the display's inversion, as under a drawn zoom outline. The final parameters go to
// the standard output.
#include "platform/dos.hpp"
#include "platform/gpi.hpp"
#include "tessra/plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct plugIn {
    std::string sName;
    pFctCalculateFractal pFct = nullptr;
};

struct parameters {
    unsigned int iIdSelected = 0;
    double xa = 0, ya = 0, xdx = 0, ydx = 0, dLimit = 0;
    unsigned int iMaxIterations = 0;
};

int iSizeX = 0, iSizeY = 0;

// Writes the message; false, for the steps that cannot be done.
bool complain(const char* pszFormat, const char* pszArg = "") {
    std::fprintf(stderr, "refPicture: ");
    std::fprintf(stderr, pszFormat, pszArg);
    std::fprintf(stderr, "\n");
    return false;
}

// Writes the message; the exit code of a failed run.
int fail(const char* pszFormat, const char* pszArg = "") {
    complain(pszFormat, pszArg);
    return 1;
}

bool loadList(const char* pszList, std::vector<plugIn>& vPlugIns) {
    FILE* f = std::fopen(pszList, "r");
    if (!f)
        return complain("cannot open %s", pszList);
    char acLine[1024];
    while (std::fgets(acLine, sizeof acLine, f)) {
        acLine[std::strcspn(acLine, "\n")] = '\0';
        plugIn p;
        p.sName = acLine;
        char acFail[1024] = "";
        HMODULE hmod = NULLHANDLE;
        PFN pfn = nullptr;
        if (DosLoadModule(acFail, sizeof acFail, p.sName.c_str(), &hmod) != NO_ERROR ||
            DosQueryProcAddr(hmod, 0, "_calculateFractal", &pfn) != NO_ERROR) {
            std::fclose(f);
            return complain("cannot load the plug-in %s", p.sName.c_str());
        }
        p.pFct = reinterpret_cast<pFctCalculateFractal>(pfn);
        vPlugIns.push_back(p);
    }
    std::fclose(f);
    if (vPlugIns.empty())
        return complain("no plug-in in %s", pszList);
    return true;
}

// The default view: x from -2 to 1 along the bottom line, the same scale upwards, centred on
// the real axis.
parameters defaults() {
    parameters p;
    p.xa = -2.0;
    p.xdx = 3.0 / (iSizeX - 1);
    p.ya = -p.xdx * (iSizeY - 1) * 0.5;
    p.ydx = 0.0;
    p.iMaxIterations = 255;
    p.dLimit = 100.0;
    return p;
}

// The rectangle with centre A and right-hand edge middle E: its bottom corners P0 and P1, with
// the zooming form of the half height (H, not H - 1), in truncating integer arithmetic.
void zoom(parameters& p, int iAx, int iAy, int iEx, int iEy) {
    int W = iSizeX, H = iSizeY;
    int iXa = 2 * iAx - iEx, iYa = 2 * iAy - iEy;
    int iXdx = iEx - iXa, iYdx = iEy - iYa;
    int iYdy = (iXdx * H / (W - 1)) / 2;
    int iXdy = ((-iYdx) * H / (W - 1)) / 2;
    double dP0x = iXa - iXdy, dP0y = iYa - iYdy;
    double dP1x = iEx - iXdy, dP1y = iEy - iYdy;
    double dX0 = p.xa + dP0x * p.xdx - dP0y * p.ydx;
    double dY0 = p.ya + dP0x * p.ydx + dP0y * p.xdx;
    double dX1 = p.xa + dP1x * p.xdx - dP1y * p.ydx;
    double dY1 = p.ya + dP1x * p.ydx + dP1y * p.xdx;
    p.xa = dX0;
    p.ya = dY0;
    p.xdx = (dX1 - dX0) / (W - 1);
    p.ydx = (dY1 - dY0) / (W - 1);
}

std::string eText(double d) {
    char ac[64];
    std::snprintf(ac, sizeof ac, "%e", d);
    return ac;
}

bool wholeDouble(const std::string& s, double& d) {
    char* pEnd = nullptr;
    d = std::strtod(s.c_str(), &pEnd);
    return !s.empty() && pEnd != s.c_str() && *pEnd == '\0';
}

// The settings dialog: its fields start with the texts it writes; the user's changes replace
// some of them; OK applies everything from the texts unless nothing changed.
bool dialog(parameters& p, const std::string& sChanges, std::size_t iPlugIns) {
    double dSteps = iSizeX - 1;
    std::string asText[5] = {eText(p.xa), eText(p.xa + dSteps * p.xdx), eText(p.ya),
                             eText(p.ya + dSteps * p.ydx), eText(p.dLimit)};
    const std::string asRemembered[5] = {asText[0], asText[1], asText[2], asText[3], asText[4]};
    const char* apszKey[5] = {"xa", "xe", "ya", "ye", "limit"};
    std::string sIterations = std::to_string(p.iMaxIterations & 0xFFFF);
    unsigned int iChosen = p.iIdSelected;
    std::size_t iPos = 0;
    while (iPos < sChanges.size()) {
        std::size_t iEnd = sChanges.find(',', iPos);
        if (iEnd == std::string::npos)
            iEnd = sChanges.size();
        std::string sItem = sChanges.substr(iPos, iEnd - iPos);
        iPos = iEnd + 1;
        std::size_t iEq = sItem.find('=');
        if (iEq == std::string::npos)
            return complain("a dialog change needs KEY=TEXT: %s", sItem.c_str());
        std::string sKey = sItem.substr(0, iEq), sValue = sItem.substr(iEq + 1);
        bool bKnown = false;
        for (int i = 0; i < 5; i++)
            if (sKey == apszKey[i]) {
                asText[i] = sValue;
                bKnown = true;
            }
        if (sKey == "iterations") {
            sIterations = sValue;
            bKnown = true;
        }
        if (sKey == "plugin") {
            iChosen = (unsigned int)std::strtoul(sValue.c_str(), nullptr, 10);
            if (iChosen >= iPlugIns)
                return complain("no plug-in at position %s", sValue.c_str());
            bKnown = true;
        }
        if (!bKnown)
            return complain("unknown dialog field %s", sKey.c_str());
    }
    double adRead[5];
    for (int i = 0; i < 5; i++)
        if (!wholeDouble(asText[i], adRead[i]))
            return complain("the dialog would stay open: %s is not a number", asText[i].c_str());
    char* pEnd = nullptr;
    unsigned long iIterations = std::strtoul(sIterations.c_str(), &pEnd, 10);
    if (sIterations.empty() || *pEnd != '\0' || iIterations > 0xFFFF)
        return complain("the dialog would stay open: iterations %s", sIterations.c_str());
    double adCurrent[5] = {p.xa, p.xa + dSteps * p.xdx, p.ya, p.ya + dSteps * p.ydx, p.dLimit};
    bool bChanged = iChosen != p.iIdSelected || iIterations != p.iMaxIterations;
    for (int i = 0; i < 5; i++)
        if (adRead[i] != adCurrent[i] && asText[i] != asRemembered[i])
            bChanged = true;
    if (!bChanged)
        return true;
    p.iIdSelected = iChosen;
    p.xa = adRead[0];
    p.ya = adRead[2];
    p.xdx = (adRead[1] - adRead[0]) / dSteps;
    p.ydx = (adRead[3] - adRead[2]) / dSteps;
    p.dLimit = adRead[4];
    p.iMaxIterations = (unsigned int)iIterations;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int iArg = 1;
    bool bRemote = false, bInverted = false;
    for (; iArg < argc && argv[iArg][0] == '-' && argv[iArg][1] == '-'; iArg++) {
        if (std::strcmp(argv[iArg], "--remote") == 0)
            bRemote = true;
        else if (std::strcmp(argv[iArg], "--inverted") == 0)
            bInverted = true;
        else
            return fail("unknown option %s", argv[iArg]);
    }
    if (argc - iArg < 4) {
        std::fprintf(stderr,
                     "usage: %s [--remote] [--inverted] LIST WIDTH HEIGHT OUT.ppm [STEP...]\n",
                     argv[0]);
        return 2;
    }
    const char* pszList = argv[iArg++];
    iSizeX = std::atoi(argv[iArg++]);
    iSizeY = std::atoi(argv[iArg++]);
    const char* pszOut = argv[iArg++];
    if (iSizeX < 2 || iSizeY < 1 || iSizeX > 65536 || iSizeY > 65536)
        return fail("bad screen size");
    std::vector<plugIn> vPlugIns;
    if (!loadList(pszList, vPlugIns))
        return 1;

    parameters p = defaults();
    for (; iArg < argc; iArg++) {
        std::string sStep = argv[iArg];
        int iAx, iAy, iEx, iEy;
        char cEnd;
        if (sStep.rfind("zoom=", 0) == 0) {
            if (std::sscanf(sStep.c_str() + 5, "%d,%d,%d,%d%c", &iAx, &iAy, &iEx, &iEy, &cEnd) != 4)
                return fail("bad zoom step %s", sStep.c_str());
            zoom(p, iAx, iAy, iEx, iEy);
        } else if (sStep == "dialog" || sStep.rfind("dialog:", 0) == 0) {
            if (!dialog(p, sStep.size() > 7 ? sStep.substr(7) : "", vPlugIns.size()))
                return 1;
        } else {
            return fail("unknown step %s", sStep.c_str());
        }
    }

    // The display's colour count, as the viewer reads it.
    HDC hdc = DevOpenDC(NULLHANDLE, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    LONG lColors = 0;
    if (hdc == DEV_ERROR || !DevQueryCaps(hdc, CAPS_COLORS, 1, &lColors) || lColors < 2)
        return fail("cannot read the display's colour count");
    DevCloseDC(hdc);
    BYTE abRGB[256][3];
    GpiQueryDisplayPalette(abRGB);

    std::printf("plugin %u %s xa %.17g ya %.17g xdx %.17g ydx %.17g limit %.17g iterations %u "
                "colors %ld %s\n",
                p.iIdSelected, vPlugIns[p.iIdSelected].sName.c_str(), p.xa, p.ya, p.xdx, p.ydx,
                p.dLimit, p.iMaxIterations, (long)lColors, bRemote ? "remote" : "local");

    std::vector<std::uint8_t> abPicture((std::size_t)iSizeX * iSizeY);
    pFctCalculateFractal pFct = vPlugIns[p.iIdSelected].pFct;
    double xl = p.xa, yl = p.ya;
    for (int j = 0; j < iSizeY; j++) {
        double dXa = xl, dYa = yl;
        if (bRemote) {
            dXa = p.xa - p.ydx * (double)(unsigned int)j;
            dYa = p.ya + p.xdx * (double)(unsigned int)j;
        }
        pFct((std::uint32_t)iSizeX, (std::uint32_t)lColors, p.iMaxIterations,
             &abPicture[(std::size_t)j * iSizeX], p.dLimit, p.xdx, p.ydx, dXa, dYa);
        xl = xl - p.ydx;
        yl = yl + p.xdx;
    }

    FILE* f = std::fopen(pszOut, "wb");
    if (!f)
        return fail("cannot write %s", pszOut);
    std::fprintf(f, "P6\n%d %d\n255\n", iSizeX, iSizeY);
    std::vector<BYTE> abRow((std::size_t)iSizeX * 3);
    for (int j = iSizeY - 1; j >= 0; j--) {
        for (int i = 0; i < iSizeX; i++) {
            BYTE bSlot = abPicture[(std::size_t)j * iSizeX + i];
            if (bInverted)
                bSlot = GpiInvertSlot(bSlot);
            std::memcpy(&abRow[(std::size_t)i * 3], abRGB[bSlot], 3);
        }
        std::fwrite(abRow.data(), 1, abRow.size(), f);
    }
    if (std::fclose(f) != 0)
        return fail("cannot write %s", pszOut);
    return 0;
}
