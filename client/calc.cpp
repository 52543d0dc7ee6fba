// The calculation engine of a viewer window: starting and stopping a run, the local
// calculation thread, and the line bitmap description through which every line is written.
#include <cstring>
#include <memory>
#include <new>

#include "client/tessra.hpp"

void fillLineBitmapInfo(lineBitmapInfo* pInfo, int iSizeX) {
    pInfo->cbFix = 16;
    pInfo->cx = (ULONG)iSizeX;
    pInfo->cy = 1;
    pInfo->cPlanes = 1;
    pInfo->cBitCount = 8;
    // PC_EXPLICIT: entry i names palette slot i, so colour value v shows slot v.
    for (int i = 0; i < 256; i++) {
        pInfo->argbColor[i].bBlue = (BYTE)i;
        pInfo->argbColor[i].bGreen = 0;
        pInfo->argbColor[i].bRed = 0;
        pInfo->argbColor[i].fcOptions = PC_EXPLICIT;
    }
}

unsigned int menuWindowTree::startCalculation() {
    iLine = 0;
    if (pabCalculated != nullptr)
        std::memset(pabCalculated, 0, (std::size_t)iSizeY);
    chainThreads.getMutualExclusiveAccess();
    if (pProcess->chainPipes.iNumberOfElements > 0) {
        int iResult = pProcess->chainPipes.foreach (MSG_PIPE_START, this);
        chainThreads.freeMutualExclusiveAccess();
        return iResult == 0 ? 1 : 0;
    }
    calcThread* pThread = new calcThread(this);
    if (pThread == nullptr) {
        chainThreads.freeMutualExclusiveAccess();
        return 0;
    }
    if (!pThread->isSuccessfull()) {
        delete pThread;
        chainThreads.freeMutualExclusiveAccess();
        return 0;
    }
    pThread->startThread();
    chainThreads.freeMutualExclusiveAccess();
    return 1;
}

void menuWindowTree::stopCalculation() {
    chainThreads.getMutualExclusiveAccess();
    chainThreads.foreach (MSG_CHAIN_DELETE, nullptr);
    chainThreads.freeMutualExclusiveAccess();
}

void menuWindowTree::winInvalidate(unsigned int yi) {
    RECTL rcl = {0, (LONG)yi, iSizeX, (LONG)yi + 1};
    WinInvalidateRect(hwndClient, &rcl, FALSE);
}

// ---- calcThread ---------------------------------------------------------------------------

calcThread::calcThread(menuWindowTree* pWindowNew) : pmWindowThread(pWindowNew) {
    pWindow = pWindowNew;
    iClassF = PRTYC_IDLETIME;
    iValueF = 31;
    iClassB = PRTYC_IDLETIME;
    iValueB = 0;
}

// The thread reads the window through pWindow: end it before anything goes.
calcThread::~calcThread() {
    killThread();
}

namespace {

// One call of the plug-in's line entry, run with the thread killable at any instruction.
struct lineCall {
    pFctCalculateFractal pFct;
    std::uint32_t iSizeX;
    std::uint32_t iMaxColors;
    std::uint32_t iMaxIterations;
    std::uint8_t* pabLine;
    double dLimit;
    double dXdx;
    double dYdx;
    double dXa;
    double dYa;
};

void callLine(void* pArg) {
    lineCall* p = (lineCall*)pArg;
    p->pFct(p->iSizeX, p->iMaxColors, p->iMaxIterations, p->pabLine, p->dLimit, p->dXdx, p->dYdx,
            p->dXa, p->dYa);
}

} // namespace

void calcThread::doSomething() {
    menuWindowTree* pW = pWindow;
    double xl = pW->xa;
    double yl = pW->ya;
    // Owned by the frame, so that a kill, which unwinds it, frees them too.
    // Scan lines are padded to a multiple of 4 bytes.
    std::size_t iPadded = ((std::size_t)pW->iSizeX + 3) & ~(std::size_t)3;
    std::unique_ptr<std::uint8_t[]> pData(new (std::nothrow) std::uint8_t[iPadded]());
    std::unique_ptr<lineBitmapInfo> pInfo(new (std::nothrow) lineBitmapInfo);
    if (!pData || !pInfo)
        return;
    fillLineBitmapInfo(pInfo.get(), pW->iSizeX);
    for (unsigned int yi = 0; yi < (unsigned int)pW->iSizeY; yi++) {
        lineCall oCall = {pW->pFctCalculate,
                          (std::uint32_t)pW->iSizeX,
                          pW->iMaxColors,
                          pW->iMaxIterations,
                          pData.get(),
                          pW->dLimit,
                          pW->xdx,
                          pW->ydx,
                          xl,
                          yl};
        DosCallKillable(callLine, &oCall);
        xl = xl - pW->ydx;
        yl = yl + pW->xdx;
        GpiSetBitmapBits(pW->hpsBitmap, (LONG)yi, 1, (PBYTE)pData.get(), (PBITMAPINFO2)pInfo.get());
        pW->winInvalidate(yi);
    }
}
