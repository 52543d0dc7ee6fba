// tessra-render, the program: its messages, the plug-ins and palettes it names, and the view
// it renders. The options are read in renderOptions.cpp, the lines computed in
// renderPipeline.cpp, the file written in renderOutput.cpp.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/listFile.hpp"
#include "engine/calcEngine.hpp"
#include "loader/pluginLoader.hpp"
#include "platform/dos.hpp"
#include "platform/gpi.hpp"
#include "platform/paletteFile.hpp"
#include "platform/palettes.hpp"
#include "render/renderOptions.hpp"
#include "render/renderParts.hpp"
#include "render/supersample.hpp"
#include "renderInternal.hpp"

// ---- Messages -------------------------------------------------------------------------------

int usageError(const char* pMessage) {
    std::fprintf(stderr, "tessra-render: %s\nusage: %s\n", pMessage, acRenderUsage);
    return 2;
}

int failure(const char* pFormat, const char* pArg1, const char* pArg2) {
    // A failure ends the program: its temporary file goes first, so that a message that cannot
    // be written (stderr a closed pipe, say) leaves no file behind either.
    removeTemp();
    std::fputs("tessra-render: ", stderr);
    std::fprintf(stderr, pFormat, pArg1, pArg2);
    std::fputc('\n', stderr);
    return 1;
}

namespace {

// ---- Plug-ins -------------------------------------------------------------------------------

struct pluginSet {
    std::vector<loadedPlugin> v;
    ~pluginSet() {
        for (loadedPlugin& p : v)
            freePlugin(&p);
    }
};

// The folder of the running program ("" when it cannot be read).
std::string programFolder() {
    char ac[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", ac, sizeof ac - 1);
    if (n <= 0)
        return std::string();
    std::string s(ac, (std::size_t)n);
    std::size_t i = s.rfind('/');
    return i == std::string::npos ? std::string() : s.substr(0, i);
}

// The shipped plug-in list: beside the program's folder, as installed and in the build tree.
std::string shippedPluginList() {
    std::string s = programFolder() + "/../share/tessra/plugins.lst";
    if (access(s.c_str(), R_OK) == 0)
        return s;
    return std::string(TESSRA_SHIPPED_PLUGIN_LIST);
}

// Loads every entry of the list, as the viewer does: one that fails ends the program.
int loadPlugins(const char* pList, pluginSet* pSet) {
    std::vector<std::string> vEntries;
    int iErrno = 0;
    if (readListFile(pList, vEntries, &iErrno) != listFileEnd::read)
        return failure("cannot read the plug-in list %s: %s", pList,
                       iErrno != 0 ? std::strerror(iErrno) : "not a list file");
    if (vEntries.empty())
        return failure("the plug-in list %s names no plug-in", pList);
    for (const std::string& sEntry : vEntries) {
        loadedPlugin p;
        // Entries and the loader's reason (which names the file) are shown escaped.
        std::string sShown = printableEntry(sEntry.c_str());
        pluginLoadResult r = loadPlugin(sEntry.c_str(), &p);
        if (p.hModule != 0)
            pSet->v.push_back(p);
        if (r.eStep == pluginLoadStep::module)
            return failure("cannot load the plug-in %s: %s", sShown.c_str(),
                           r.acFail[0] ? printableEntry(r.acFail).c_str() : "not found");
        if (r.eStep != pluginLoadStep::loaded)
            return failure("%s is not a fractal plug-in%s", sShown.c_str());
    }
    return 0;
}

// The plug-in by position (all digits) or by description; -1 when there is none.
int findPlugin(const pluginSet& set, const char* pName) {
    if (pName == nullptr)
        return 0;
    const char* p = pName;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p == '\0' && p - pName < 10) {
        long i = std::strtol(pName, nullptr, 10);
        return i < (long)set.v.size() ? (int)i : -1;
    }
    for (std::size_t i = 0; i < set.v.size(); i++)
        if (std::strcmp(set.v[i].oEntries.pDescription, pName) == 0)
            return (int)i;
    return -1;
}

// ---- Palettes -------------------------------------------------------------------------------

// The palette's colours by name, from the graphics layer's built-in palettes; 0 when there is
// no such palette.
unsigned int findPalette(const char* pName, unsigned char abRGB[256][3]) {
    LONG iPalette = builtinPaletteByName(pName);
    if (iPalette < 0)
        return 0;
    return builtinPaletteColors((ULONG)iPalette, abRGB) ? 1 : 0;
}

// The names of the built-in palettes, the default first, separated by commas.
std::string paletteNames() {
    std::string s;
    for (ULONG i = 0; builtinPaletteName(i) != nullptr; i++) {
        if (i > 0)
            s += ", ";
        s += builtinPaletteName(i);
    }
    return s;
}

// Reads the pipe list of --pipes, if any, before anything is loaded, so that a bad list ends at
// once; 0, or 1 after its message.
int readPipes(const renderOptions& oOpt, std::vector<std::string>* pvPipes) {
    if (oOpt.pPipeList == nullptr)
        return 0;
    int iErrno = 0;
    if (readListFile(oOpt.pPipeList, *pvPipes, &iErrno) != listFileEnd::read)
        return failure("cannot read the pipe list %s: %s", oOpt.pPipeList,
                       iErrno != 0 ? std::strerror(iErrno) : "not a list file");
    if (pvPipes->empty())
        return failure("the pipe list %s names no pipe%s", oOpt.pPipeList);
    return 0;
}

// A picture given with --from, which supplies every value that no option gives.
struct fromPicture {
    pictureView o;
    int iSizeX = 0;
    int iSizeY = 0;
};

// Reads the picture of --from, if any; 0, or 1 after its message.
int readFrom(const renderOptions& oOpt, fromPicture* pFrom) {
    pFrom->o = pictureView{};
    if (oOpt.pFrom == nullptr)
        return 0;
    char acError[512];
    if (readPicture(oOpt.pFrom, &pFrom->o, nullptr, &pFrom->iSizeX, &pFrom->iSizeY, nullptr,
                    acError, sizeof acError) != pictureOk)
        return failure("--from: %s%s", acError);
    return 0;
}

// The plug-in that --plugin or the picture of --from names (position 0 by default) into
// *piPlugin; 0, or the exit code after its message.
int choosePlugin(const renderOptions& oOpt, const fromPicture& oFrom, const std::string& sList,
                 const pluginSet& oPlugins, int* piPlugin) {
    *piPlugin = 0;
    if (oOpt.pPlugin != nullptr) {
        *piPlugin = findPlugin(oPlugins, oOpt.pPlugin);
        if (*piPlugin < 0) {
            char acMessage[512];
            std::snprintf(acMessage, sizeof acMessage, "--plugin %s: no such plug-in in %s",
                          oOpt.pPlugin, sList.c_str());
            return usageError(acMessage);
        }
    } else if (oOpt.pFrom != nullptr) {
        *piPlugin = findPlugin(oPlugins, oFrom.o.acPlugin);
        // A description made of digits alone would be taken for a position.
        if (*piPlugin < 0 ||
            std::strcmp(oPlugins.v[*piPlugin].oEntries.pDescription, oFrom.o.acPlugin) != 0)
            return failure("--from %s: its plug-in \"%s\" is not in the plug-in list", oOpt.pFrom,
                           oFrom.o.acPlugin);
    }
    return 0;
}

// The palette that --palette or the picture of --from names (the default otherwise) into
// *psPalette, as the picture names it, and its colours; 0, or the exit code after its message.
// --palette takes a built-in palette's name first, else a palette file, which the picture
// names by its absolute path so that --from finds it from any folder.
int choosePalette(const renderOptions& oOpt, const fromPicture& oFrom, std::string* psPalette,
                  unsigned char abRGB[256][3]) {
    const char* pPalette = oOpt.pPalette != nullptr ? oOpt.pPalette
                           : oOpt.pFrom != nullptr  ? oFrom.o.acPalette
                                                    : builtinPaletteName(0);
    *psPalette = pPalette;
    char acError[1024];
    if (oOpt.pPalette == nullptr) {
        if (paletteColorsByName(pPalette, abRGB, acError, sizeof acError))
            return 0;
        if (paletteNameIsFile(pPalette))
            return failure("--from %s: %s", oOpt.pFrom, acError);
        return failure("--from %s: its palette \"%s\" is not known", oOpt.pFrom, pPalette);
    }
    if (findPalette(pPalette, abRGB))
        return 0;
    // Not a built-in name: a file, unless nothing of that name exists and it has no '/'.
    struct stat st {};
    if (std::strchr(pPalette, '/') == nullptr && stat(pPalette, &st) != 0 && errno == ENOENT) {
        std::string sNames = paletteNames();
        char acMessage[512];
        std::snprintf(acMessage, sizeof acMessage,
                      "--palette %s: no such palette (%s) and no such file", pPalette,
                      sNames.c_str());
        return usageError(acMessage);
    }
    if (!readPaletteFile(pPalette, abRGB, acError, sizeof acError))
        return failure("--palette: %s%s", acError);
    char acName[sizeof(pictureView{}.acPalette)];
    paletteFileName(pPalette, acName, sizeof acName);
    *psPalette = acName;
    return 0;
}

// The view to render, from the options and the picture of --from; 0, or the exit code after
// its message.
int viewOf(const renderOptions& oOpt, const fromPicture& oFrom, renderView* pView) {
    renderView& oView = *pView;
    oView = renderView{};
    oView.iSizeX = oOpt.iSizeX;
    oView.iSizeY = oOpt.iSizeY;
    oView.iMaxColors = 256; // the display's palette slots, as the viewer asks the device
    // The colouring: the options', else the picture's, else Bands.
    if (oOpt.pFrom != nullptr)
        oView.oColouring = oFrom.o.oColouring;
    if (oOpt.bColouring)
        oView.oColouring.eMode = (colouringMode)oOpt.eColouring;
    if (oOpt.bDensity)
        oView.oColouring.dDensity = oOpt.dDensity;
    if (oOpt.bOffset)
        oView.oColouring.dOffset = oOpt.dOffset;
    if (oOpt.pFrom != nullptr) {
        if (!oOpt.bSize) {
            oView.iSizeX = (unsigned int)oFrom.iSizeX;
            oView.iSizeY = (unsigned int)oFrom.iSizeY;
        }
        oView.bMultiplied = oFrom.o.bLinesMultiplied;
    }
    planeView& v = oView.oView;
    if (oOpt.pCentre != nullptr) {
        const char* pComma = std::strchr(oOpt.pCentre, ',');
        std::string sRe(oOpt.pCentre, (std::size_t)(pComma - oOpt.pCentre));
        v = firstView(oView.iSizeX, oView.iSizeY);
        if (!viewFromCentre(sRe.c_str(), pComma + 1, oOpt.pWidth, oOpt.dRotation, oView.iSizeX,
                            oView.iSizeY, &v))
            return failure("--centre %s: the view cannot be made%s", oOpt.pCentre);
    } else if (oOpt.bLine) {
        v = firstView(oView.iSizeX, oView.iSizeY);
        v.xa = oOpt.dXa;
        v.ya = oOpt.dYa;
        if (!lineStep(oView.iSizeX, oOpt.dXa, oOpt.dYa, oOpt.dXe, oOpt.dYe, &v.xdx, &v.ydx))
            return usageError("--line: the step between pixels is not a finite number");
    } else if (oOpt.pFrom != nullptr) {
        // Another width: the bottom line keeps its end points, the step is divided anew.
        if (!resizedView(oFrom.o.oView, (unsigned int)oFrom.iSizeX, oView.iSizeX, oView.iSizeY, &v))
            return failure("--from %s: its bottom line cannot be divided%s", oOpt.pFrom);
    } else {
        v = firstView(oView.iSizeX, oView.iSizeY);
    }
    v.dLimit = oOpt.bLimit || oOpt.pFrom == nullptr ? oOpt.dLimit : oFrom.o.oView.dLimit;
    v.iMaxIterations = oOpt.bIterations || oOpt.pFrom == nullptr ? oOpt.iMaxIterations
                                                                 : oFrom.o.oView.iMaxIterations;
    return 0;
}

// --part K/N, taken out of argv before the picture's options are read; 0, or 2 after the
// message.
int takePartOption(int* pArgc, char** argv, unsigned int* piPart, unsigned int* piParts) {
    const char* pValue = nullptr;
    *piParts = 0;
    int iTaken = takeOption(pArgc, argv, "--part", &pValue);
    if (iTaken < 0)
        return usageError("--part needs a value");
    if (iTaken > 0 && !readPartText(pValue, piPart, piParts)) {
        char acMessage[512];
        std::snprintf(acMessage, sizeof acMessage,
                      "--part %s: give K/N, whole numbers with 1 <= K <= N <= 65536", pValue);
        return usageError(acMessage);
    }
    return 0;
}

// The rows of the part into the view; 0, or 2 after the message.
int choosePart(const renderOptions& oOpt, unsigned int iPart, unsigned int iParts,
               renderView* pView) {
    if (iParts == 0)
        return 0;
    char acMessage[512];
    if (iParts > pView->iSizeY) {
        std::snprintf(acMessage, sizeof acMessage,
                      "--part %u/%u: more parts than the picture's %u rows", iPart, iParts,
                      pView->iSizeY);
        return usageError(acMessage);
    }
    if (std::strcmp(oOpt.pOutput, "-") == 0)
        return usageError("--part writes a part file, not standard output");
    // The parts are of image rows; a supersampled picture's engine computes sample rows.
    if (oOpt.iSupersample > 1)
        return usageError("--part does not go with --supersample");
    pView->iPart = iPart;
    pView->iParts = iParts;
    partRowsOf(pView->iSizeX, pView->iSizeY, iPart, iParts, &pView->iPartTop, &pView->iPartRows);
    return 0;
}

int renderProgram(int argc, char** argv) {
    // tessra-render --join OUTPUT.png PART-FILE...
    if (argc >= 2 && std::strcmp(argv[1], "--join") == 0) {
        if (argc < 3)
            return usageError("--join needs the output file and the part files");
        watchEndSignals();
        return joinParts(argv[2], argv + 3, argc - 3);
    }
    // The zoom video reads its own options (the help and the version are the program's).
    bool bVideo = false, bHelp = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        bVideo = bVideo || std::strcmp(argv[i], "--zoom-video") == 0;
        bHelp = bHelp || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0 ||
                std::strcmp(argv[i], "--version") == 0;
    }
    if (bVideo && !bHelp)
        return zoomVideoMain(argc, argv);
    unsigned int iPart = 0, iParts = 0;
    if (takePartOption(&argc, argv, &iPart, &iParts) != 0)
        return 2;
    renderOptions oOpt;
    char acMessage[512];
    int iParse = parseRenderOptions(argc, argv, &oOpt, acMessage, sizeof acMessage);
    if (iParse == RENDER_PARSE_HELP) {
        std::fputs(acRenderHelp, stdout);
        std::printf("\nPalettes: %s.\n", paletteNames().c_str());
        return 0;
    }
    if (iParse == RENDER_PARSE_VERSION) {
        std::puts("tessra-render (Tessra) " TESSRA_VERSION);
        return 0;
    }
    if (iParse != RENDER_PARSE_OK)
        return usageError(acMessage);
    watchEndSignals();

    std::vector<std::string> vPipes;
    fromPicture oFrom;
    if (readPipes(oOpt, &vPipes) != 0 || readFrom(oOpt, &oFrom) != 0)
        return 1;
    std::string sList = oOpt.pPluginList != nullptr ? oOpt.pPluginList : shippedPluginList();
    pluginSet oPlugins;
    if (loadPlugins(sList.c_str(), &oPlugins) != 0)
        return 1;
    int iPlugin = 0;
    std::string sPalette;
    unsigned char abRGB[256][3];
    renderView oView;
    int iResult = choosePlugin(oOpt, oFrom, sList, oPlugins, &iPlugin);
    if (iResult == 0)
        iResult = choosePalette(oOpt, oFrom, &sPalette, abRGB);
    if (iResult == 0)
        iResult = viewOf(oOpt, oFrom, &oView);
    if (iResult == 0)
        iResult = choosePart(oOpt, iPart, iParts, &oView);
    if (iResult != 0)
        return iResult;
    oView.oView.iIdSelected = (unsigned int)iPlugin;
    oView.oView.pPlugin = &oPlugins.v[iPlugin].oEntries;
    // Smooth and Distance need the raw entry on a shallow view; otherwise the picture is Bands.
    if (!oView.oColouring.isBands() && (oView.oView.isDeep() || !oView.oView.pPlugin->hasRaw())) {
        if (!oOpt.bQuiet)
            std::fprintf(stderr, "tessra-render: %s is coloured as bands\n",
                         oView.oView.isDeep() ? "a deep view" : "a plug-in without the raw entry");
        oView.oColouring.eMode = colouringMode::bands;
    }
    // The servers answer with colour bytes only: Smooth and Distance are computed here.
    if (!vPipes.empty() && !oView.oColouring.isBands()) {
        if (!oOpt.bQuiet)
            std::fprintf(stderr,
                         "tessra-render: the %s colouring is computed on this machine, "
                         "not by the calculation servers\n",
                         colouringModeName(oView.oColouring.eMode));
        vPipes.clear();
    }
    // A server takes lines of at most RENDER_MAX_SIDE pixels: wider samples are computed here.
    if (!vPipes.empty() && (std::uint64_t)oView.iSizeX * oOpt.iSupersample > RENDER_MAX_SIDE) {
        if (!oOpt.bQuiet)
            std::fprintf(stderr,
                         "tessra-render: lines of more than %u samples are computed on "
                         "this machine, not by the calculation servers\n",
                         RENDER_MAX_SIDE);
        vPipes.clear();
    }
    // Through the servers the line starts are the remote rule's, whatever a picture said; a
    // deep view's lines are computed from their numbers either way.
    const bool bDeep = oView.oView.isDeep() && oView.oView.pPlugin->hasDeep();
    if (!vPipes.empty() && !bDeep)
        oView.bMultiplied = 1;
    std::vector<const char*> vPipeNames;
    for (const std::string& sPipe : vPipes)
        vPipeNames.push_back(sPipe.c_str());
    renderCalculation oCalc;
    oCalc.pDescription = oPlugins.v[iPlugin].oEntries.pDescription;
    oCalc.iThreads = oOpt.iThreads != 0 ? oOpt.iThreads : calcProcessorCount();
    oCalc.apPipes = vPipeNames.data();
    oCalc.iPipes = (unsigned int)vPipeNames.size();
    oCalc.iPipeTimeout = oOpt.iPipeTimeout;

    pictureView oPicture = pictureViewOf(oView, oCalc.pDescription, sPalette.c_str());
    bool bProgress = !oOpt.bQuiet && isatty(STDERR_FILENO);
    if (oOpt.iSupersample > 1) {
        // The picture keeps the view of its pixels; the samples' view is computed.
        renderView oSamples;
        if (!supersampleView(oView, oOpt.iSupersample, &oSamples))
            return failure("not enough memory for the samples' view%s%s", "");
        oSamples.iSupersample = oOpt.iSupersample;
        oSamples.pabRGB = abRGB;
        return writePictureFile(oOpt.pOutput, oCalc, oSamples, oPicture, abRGB, bProgress);
    }
    return writePictureFile(oOpt.pOutput, oCalc, oView, oPicture, abRGB, bProgress);
}

} // namespace

int renderMain(int argc, char** argv) {
    try {
        return renderProgram(argc, argv);
    } catch (const std::exception& e) {
        // Whatever ran out (memory, threads), the program ends with its message and no file.
        removeTemp();
        return failure("%s%s", e.what());
    }
}
