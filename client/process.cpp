// Start and end of the viewer: the application process, which registers the plug-ins and
// pipes named on the command line, and the application message thread, which opens the first
// viewer window and runs the message loop.
#include <cstdio>
#include <cstring>

#include "client/tessra.hpp"

namespace {

// Registers one plug-in list entry; the context is the process.
struct pluginListContext {
    menuPmProcess* pProcess;
    unsigned int iId;
};

unsigned int registerPlugin(void* pContext, char* pEntry) {
    pluginListContext* pList = (pluginListContext*)pContext;
    dLLName* pDLL = new dLLName(pEntry, &pList->pProcess->chainDLLNames, pList->iId);
    pList->iId++;
    if (pDLL == nullptr || !pDLL->isSuccessfull()) {
        delete pDLL;
        std::fprintf(stderr, "Error loading DLL %s!\n", pEntry);
        return 0;
    }
    return 1;
}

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

const char acUsage[] = "usage: client PLUGIN-LIST [PIPE-LIST]  (PLUGIN-LIST: a file with one "
                       "plug-in module name per line; PIPE-LIST: a file with one calculation "
                       "pipe name per line)\n";

} // namespace

// ---- menuPmProcess ------------------------------------------------------------------------

menuPmProcess::menuPmProcess(int argcNew, char** argvNew) : pmProcess(argcNew, argvNew) {
    iExitCode = 1;
}

// The members go in reverse order: chainDLLNames first (every element unloads its module),
// then chainPipes, then the process base.
menuPmProcess::~menuPmProcess() {}

unsigned int menuPmProcess::create() {
    if (argc > 1) {
        pluginListContext oList = {this, 0};
        listFileEnd eEnd = readListFile(argv[1], registerPlugin, &oList);
        if (eEnd != listFileEnd::read) {
            if (eEnd == listFileEnd::unreadable)
                std::fprintf(stderr, "Cannot open %s!\n", argv[1]);
            return 0;
        }
    }
    if (argc > 2) {
        listFileEnd eEnd = readListFile(argv[2], registerPipe, this);
        if (eEnd != listFileEnd::read) {
            if (eEnd == listFileEnd::unreadable)
                std::fprintf(stderr, "Cannot open %s!\n", argv[2]);
            return 0;
        }
    }
    menuPmThread* pThread = new menuPmThread(this);
    if (pThread == nullptr)
        return 0;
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

unsigned int menuPmThread::create() {
    menuWindowTree* pWindow = new menuWindowTree(this, 0, (char*)"Tessra");
    if (pWindow == nullptr)
        return 0;
    if (pWindow->isSuccessfull())
        return 1;
    delete pWindow;
    return 0;
}

unsigned int menuPmThread::initPost() {
    if (!pmMsgThread::initPost())
        return 0;
    // Every window is in service: from here on the program ends normally.
    pProcess->iExitCode = 0;
    return 1;
}

void* menuPmThread::getChainElementMember(unsigned int n) {
    if (n == MEMBER_MENUPMTHREAD)
        return this;
    return pmMsgThread::getChainElementMember(n);
}

// ---- Program entry --------------------------------------------------------------------------

int clientMain(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(acUsage, stdout);
        return 0;
    }
    if (argc < 2) {
        std::fputs(acUsage, stderr);
        return 1;
    }
    registerClientResources();
    int iExitCode = 1;
    menuPmProcess* pProcess = new menuPmProcess(argc, argv);
    if (pProcess != nullptr) {
        if (pProcess->isSuccessfull()) {
            pProcess->run();
            iExitCode = (int)pProcess->iExitCode;
        }
        delete pProcess;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return iExitCode;
}
