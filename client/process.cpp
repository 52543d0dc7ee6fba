// Start and end of the viewer: the application process, which registers the plug-ins and
// pipes named on the command line, and the application message thread, which opens the first
// viewer window and runs the message loop.
#include <cstdio>
#include <cstring>

#include "client/tessra.hpp"
#include "platform/paletteFile.hpp"
#include "platform/palettes.hpp"

namespace {

// Registers one plug-in list entry; the context is the process.
struct pluginListContext {
    menuPmProcess* pProcess;
    // The identifier for the next plug-in. It starts at 0 and rises by one per entry, so
    // identifiers follow the order of the list.
    unsigned int iId;
};

// Called by readListFile for an entry of the list; 1 when the plug-in is registered, 0 when it is
// not. The new element is given the process's chain, and one that failed is deleted here.
unsigned int registerPlugin(void* pContext, char* pEntry) {
    pluginListContext* pList = (pluginListContext*)pContext;
    dLLName* pDLL = new dLLName(pEntry, &pList->pProcess->chainDLLNames, pList->iId);
    pList->iId++;
    if (pDLL == nullptr || !pDLL->isSuccessfull()) {
        delete pDLL;
        std::fprintf(stderr, "Error loading DLL %s!\n", printableEntry(pEntry).c_str());
        return 0;
    }
    return 1;
}

// The counterpart of registerPlugin for the pipe list. Pipes get no identifier, so the context is
// the process itself.
unsigned int registerPipe(void* pContext, char* pEntry) {
    menuPmProcess* pProcess = (menuPmProcess*)pContext;
    pipeName* pPipe = new pipeName(pEntry, &pProcess->chainPipes);
    if (pPipe == nullptr || !pPipe->isSuccessfull()) {
        delete pPipe;
        std::fprintf(stderr, "Not enough memory!\n");
        return 0;
    }
    return 1;
}

// Goes to stdout ahead of the help and to stderr when the arguments are wrong.
const char acUsage[] = "usage: client [--threads N] [--defaults] PLUGIN-LIST [PIPE-LIST]\n";

// The range of --threads is plain text here, while parseThreadCount takes its limit from
// CALC_MAX_THREADS: change both together.
const char acHelp[] =
    "Shows an escape-time fractal (the Mandelbrot set or a Julia-type set) in a\n"
    "window as large as the screen, computed line by line, and zooms into it.\n"
    "\n"
    "  PLUGIN-LIST   a file with one plug-in module name per line (the shipped\n"
    "                list is share/tessra/plugins.lst)\n"
    "  PIPE-LIST     a file with one calculation pipe name per line (\\PIPE\\NAME\n"
    "                or a socket path): every picture is then computed by\n"
    "                calculation servers (calcserver), one client per listed pipe\n"
    "  --threads N   local calculation threads without a pipe list, 1 to 1024\n"
    "                (default: one per processor the program may run on)\n"
    "  --defaults    start with the default palette, not the one last chosen\n"
    "                (kept in $XDG_CONFIG_HOME/tessra/preferences, else in\n"
    "                ~/.config/tessra/preferences)\n"
    "  -h, --help    this text\n"
    "  --version     the program's version\n"
    "\n"
    "In the window the left button drags a zoom rectangle and the right button\n"
    "opens the menu: the zooms, Settings, Back, Palette, Cycle Colours, Save\n"
    "Picture, Open Picture and Colouring. Keys: Backspace Back, C Cycle Colours,\n"
    "Ctrl+S Save Picture, Ctrl+O Open Picture, M the next colouring (Bands,\n"
    "Smooth, Distance), * and / its density, , . < > its offset, Ctrl+K both.\n"
    "\n"
    "Exit status: 0 when the last window was closed, 1 when the start failed.\n";

// A whole number from 1 to CALC_MAX_THREADS in plain decimal digits, nothing else.
unsigned int parseThreadCount(const char* p, unsigned int* piThreads) {
    if (*p == '\0')
        return 0;
    unsigned int n = 0;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (unsigned int)(*p - '0');
        // Tested after every digit, so n is never above the limit when it is multiplied and cannot
        // overflow. With a limit of 1024, "99999" is refused at its fourth digit.
        if (n > CALC_MAX_THREADS)
            return 0;
    }
    // Refuses "0" and "000"; leading zeros are otherwise allowed, so "08" is 8. *piThreads is
    // written only on success.
    if (n == 0)
        return 0;
    *piThreads = n;
    return 1;
}

} // namespace

// ---- menuPmProcess ------------------------------------------------------------------------

unsigned int parseClientArguments(int argc, char** argv, unsigned int* piThreads, int* piPluginList,
                                  int* piPipeList, unsigned int* pbDefaults) {
    *piThreads = calcProcessorCount();
    // The default obeys the same upper limit as a number given with --threads.
    if (*piThreads > CALC_MAX_THREADS)
        *piThreads = CALC_MAX_THREADS;
    *piPluginList = 0;
    *piPipeList = 0;
    if (pbDefaults != nullptr)
        *pbDefaults = 0;
    int i = 1;
    bool bThreadsSeen = false, bDefaultsSeen = false;
    // The options may come in either order, each once; the first argument that is not one of them
    // is the plug-in list. For "--defaults --threads 4 a.lst b.lst" i ends at 4, so *piPluginList
    // is 4 and *piPipeList is 5. An index of 0 means no list, as argv[0] is the program.
    for (;;) {
        if (i < argc && !bThreadsSeen && std::strcmp(argv[i], "--threads") == 0) {
            if (i + 1 >= argc || !parseThreadCount(argv[i + 1], piThreads))
                return 0;
            i += 2;
            bThreadsSeen = true;
        } else if (i < argc && !bDefaultsSeen && std::strcmp(argv[i], "--defaults") == 0) {
            i += 1;
            bDefaultsSeen = true;
            if (pbDefaults != nullptr)
                *pbDefaults = 1;
        } else {
            break;
        }
    }
    if (i >= argc)
        return 0;
    *piPluginList = i;
    // Arguments after the pipe list are ignored, as they always were.
    if (i + 1 < argc)
        *piPipeList = i + 1;
    return 1;
}

// Parses the arguments again, this time into the members that create() uses. The exit code stays 1
// until menuPmThread::initPost sets it to 0, so any earlier end counts as a failed start.
menuPmProcess::menuPmProcess(int argcNew, char** argvNew) : pmProcess(argcNew, argvNew) {
    iExitCode = 1;
    bDefaults = 0;
    if (!parseClientArguments(argcNew, argvNew, &iThreads, &iPluginListArg, &iPipeListArg,
                              &bDefaults))
        setNoSuccess();
    // Built-in palette 0 is the start palette unless takePreferences puts a remembered one over
    // it.
    builtinPaletteEntries(0, aulStartPalette);
}

void menuPmProcess::keepPreferences() {
    std::string sProblem;
    // A file of a newer version is never overwritten, as its contents would be lost to the program
    // that wrote it.
    if (bPrefsNewer)
        return;
    // Each call tries to write, but a failure is told only once in the life of the process.
    if (!writePreferences(oPrefs, &sProblem) && !bPrefsWriteTold) {
        bPrefsWriteTold = true;
        std::fprintf(stderr, "client: %s\n", sProblem.c_str());
    }
}

namespace {

// The remembered choices, unless --defaults: a fault in them is one line on stderr, and the
// start goes on with the defaults.
void takePreferences(menuPmProcess* pProcess) {
    if (pProcess->bDefaults)
        return;
    std::string sProblem;
    clientPreferences prefs;
    // With no file sProblem is empty, so a first start says nothing.
    if (!readPreferences(&prefs, &sProblem, &pProcess->bPrefsNewer)) {
        if (!sProblem.empty())
            std::fprintf(stderr, "client: %s%s\n", sProblem.c_str(),
                         pProcess->bPrefsNewer ? " (it is left as it is)" : "");
        return;
    }
    if (!prefs.sPalette.empty()) {
        BYTE abRGB[256][3];
        char acWhy[1024];
        // Tried before anything in the process is changed. When the palette cannot be had, for
        // instance because its file is gone, the function returns here and the remembered
        // colouring is not taken either.
        if (!paletteColorsByName(prefs.sPalette.c_str(), abRGB, acWhy, sizeof acWhy)) {
            std::fprintf(stderr, "client: the remembered palette is not used: %s\n", acWhy);
            return;
        }
        LONG iBuiltin = builtinPaletteByName(prefs.sPalette.c_str());
        // The name is kept as a file only when it is not a built-in one. For a file the number is
        // 0 and the colours come from aulStartPalette, filled below.
        pProcess->iStartPalette = iBuiltin >= 0 ? (unsigned int)iBuiltin : 0;
        pProcess->sStartPaletteFile = iBuiltin >= 0 ? std::string() : prefs.sPalette;
        paletteEntriesOf(abRGB, pProcess->aulStartPalette);
    }
    if (prefs.bColouring)
        pProcess->oStartColouring = prefs.oColouring;
    // keepPreferences writes oPrefs as a whole, so it must hold what was read, or saving one
    // choice would drop the other.
    pProcess->oPrefs = prefs;
}

} // namespace

// The members go in reverse order: chainDLLNames first (every element unloads its module),
// then chainPipes, then the process base.
menuPmProcess::~menuPmProcess() {}

// The order matters: the preferences, plug-ins and pipes must be in place before the thread is
// made, since that thread opens the first window. A failure at any list ends the start with 0.
unsigned int menuPmProcess::create() {
    takePreferences(this);
    if (iPluginListArg > 0) {
        const char* pList = argv[iPluginListArg];
        pluginListContext oList = {this, 0};
        listFileEnd eEnd = readListFile(pList, registerPlugin, &oList);
        // Only a list that cannot be read is told here; for a bad entry registerPlugin or
        // registerPipe has already printed its line.
        if (eEnd != listFileEnd::read) {
            if (eEnd == listFileEnd::unreadable)
                std::fprintf(stderr, "Cannot open %s!\n", pList);
            return 0;
        }
    }
    if (iPipeListArg > 0) {
        const char* pList = argv[iPipeListArg];
        listFileEnd eEnd = readListFile(pList, registerPipe, this);
        if (eEnd != listFileEnd::read) {
            if (eEnd == listFileEnd::unreadable)
                std::fprintf(stderr, "Cannot open %s!\n", pList);
            return 0;
        }
    }
    menuPmThread* pThread = new menuPmThread(this);
    if (pThread == nullptr)
        return 0;
    // Success is judged by pProcessThread. On failure that pointer is cleared after the delete, so
    // that it cannot lead to a deleted thread.
    if (pProcessThread != nullptr && pProcessThread->isSuccessfull())
        return 1;
    delete pThread;
    pProcessThread = nullptr;
    return 0;
}

// ---- menuPmThread -------------------------------------------------------------------------

menuPmThread::menuPmThread(menuPmProcess* pProcessNew) : pmMsgThread(pProcessNew) {
    pProcess = pProcessNew;
}

menuPmThread::~menuPmThread() {}

// Makes the first viewer window. One that fails is deleted here and the 0 makes the thread's start
// fail too.
unsigned int menuPmThread::create() {
    menuWindowTree* pWindow = new menuWindowTree(this, 0, (char*)"Tessra");
    if (pWindow == nullptr)
        return 0;
    if (pWindow->isSuccessfull())
        return 1;
    delete pWindow;
    return 0;
}

// The base class goes first; if it fails, the exit code keeps its 1 and clientMain returns that.
unsigned int menuPmThread::initPost() {
    if (!pmMsgThread::initPost())
        return 0;
    // Every window is in service: from here on the program ends normally.
    pProcess->iExitCode = 0;
    return 1;
}

// Answers for its own member number and passes others to the base class. The pointer loses its
// type here, so a caller must cast it back to exactly menuPmThread.
void* menuPmThread::getChainElementMember(unsigned int n) {
    if (n == MEMBER_MENUPMTHREAD)
        return this;
    return pmMsgThread::getChainElementMember(n);
}

// ---- Program entry --------------------------------------------------------------------------

int clientMain(int argc, char** argv) {
    // Help and version win wherever they stand, as in the other programs.
    for (int i = 1; i < argc; i++) {
        // This scan runs before any parsing, so "client --threads --help" prints the help instead
        // of failing on the thread count.
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(acUsage, stdout);
            std::fputs(acHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("client (Tessra) " TESSRA_VERSION);
            return 0;
        }
    }
    unsigned int iThreads = 0, bDefaults = 0;
    int iPluginList = 0, iPipeList = 0;
    // Only checks the arguments, so that wrong ones give the usage text before a process object
    // exists. The values are not used further; the constructor parses them again for itself.
    if (!parseClientArguments(argc, argv, &iThreads, &iPluginList, &iPipeList, &bDefaults)) {
        std::fputs(acUsage, stderr);
        return 1;
    }
    registerClientResources();
    int iExitCode = 1;
    menuPmProcess* pProcess = new menuPmProcess(argc, argv);
    if (pProcess != nullptr) {
        if (pProcess->isSuccessfull()) {
            pProcess->run();
            // Copied before the delete below, as the code is a member of the process. If the
            // constructor failed, the 1 from above stands.
            iExitCode = (int)pProcess->iExitCode;
        }
        delete pProcess;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return iExitCode;
}
