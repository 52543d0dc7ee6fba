// The remote calculation client: one thread per calculation pipe, which has the window's lines
// computed by the server at that pipe through the window's calculation engine.
#include <cstdlib>
#include <cstring>

#include "client/tessra.hpp"

clientThread::clientThread(menuWindowTree* pWindowNew, const char* pPipeNameNew)
    : pmWindowThread(pWindowNew) {
    keepPipeName(pWindowNew, pPipeNameNew);
}

clientThread::clientThread(menuWindowTree* pWindowNew, const char* pPipeNameNew, std::nullptr_t)
    : pmWindowThread(pWindowNew, nullptr) {
    keepPipeName(pWindowNew, pPipeNameNew);
}

void clientThread::keepPipeName(menuWindowTree* pWindowNew, const char* pPipeNameNew) {
    pWindow = pWindowNew;
    std::size_t iLen = std::strlen(pPipeNameNew);
    pPipeName = (char*)std::malloc(iLen + 1);
    if (pPipeName == nullptr)
        setNoSuccess();
    else
        std::memcpy(pPipeName, pPipeNameNew, iLen + 1);
}

clientThread::~clientThread() {
    // The thread uses the pipe and the name: end it first.
    killThread();
    if (hPipe != 0)
        DosClose(hPipe);
    hPipe = 0;
    std::free(pPipeName);
    pPipeName = nullptr;
}

void clientThread::doSomething() {
    menuWindowTree* pW = pWindow;
    const pluginEntries* pPlugin = pW->oEngine.oView.pPlugin;
    if (pPlugin == nullptr)
        return;
    pW->oEngine.computeRemoteLines(pPipeName, pPlugin->pDescription, &hPipe);
    pW->runThreadDone();
}
