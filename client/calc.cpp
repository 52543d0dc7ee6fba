// The calculation of a viewer window: starting and stopping a run, the local calculation
// threads, the window as the engine's line sink, and the line bitmap description through
// which every line is written.
#include <cstdio>
#include <cstring>
#include <string>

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
    unsigned int iPipes = pProcess->chainPipes.iNumberOfElements;
    iRun++;
    beginRun(iPipes);
    chainThreads.getMutualExclusiveAccess();
    if (iPipes > 0) {
        int iResult = pProcess->chainPipes.foreach (MSG_PIPE_START, this);
        chainThreads.freeMutualExclusiveAccess();
        return iResult == 0 ? 1 : 0;
    }
    unsigned int iThreads = pProcess->iThreads;
    if (iThreads <= 1 || pdLineStarts == nullptr) {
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
    // Each thread starts as soon as it is made, so the first ones compute while the others
    // are still being made (making one, with its start-up hand-shake, costs about as much as
    // a tenth of a whole fast picture). The threads share the run's lines, so when one cannot
    // be made those already running still compute every line; only a run with none fails.
    unsigned int iStarted = 0;
    for (unsigned int k = 0; k < iThreads; k++) {
        calcThread* pThread = new calcThread(this, 1);
        if (pThread == nullptr)
            break;
        if (!pThread->isSuccessfull()) {
            delete pThread;
            break;
        }
        pThread->startThread();
        iStarted++;
    }
    chainThreads.freeMutualExclusiveAccess();
    return iStarted > 0 ? 1 : 0;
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

void menuWindowTree::deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) {
    GpiSetBitmapBits(hpsBitmap, (LONG)iLineNo, 1, (PBYTE)pabLine, (PBITMAPINFO2)&oLineInfo);
    winInvalidate(iLineNo);
}

void menuWindowTree::readLine(unsigned int iLineNo, std::uint8_t* pabLine) {
    GpiQueryBitmapBits(hpsBitmap, (LONG)iLineNo, 1, (PBYTE)pabLine, (PBITMAPINFO2)&oLineInfo);
}

void menuWindowTree::noPipeReached() {
    WinPostMsg(hwndClient, WM_NOPIPEREACHED, MPFROMLONG(iRun), nullptr);
}

void menuWindowTree::reportNoPipeReached(unsigned int iRunPosted) {
    // A run stopped since then may have found its servers on the next try.
    if (iRunPosted != iRun)
        return;
    std::string sPipes;
    pProcess->chainPipes.getMutualExclusiveAccess();
    for (chainElement* p = pProcess->chainPipes.pFirst; p != nullptr; p = p->pSucc) {
        if (!sPipes.empty())
            sPipes += ", ";
        sPipes += "\"";
        sPipes += static_cast<pipeName*>(p)->pString;
        sPipes += "\"";
    }
    pProcess->chainPipes.freeMutualExclusiveAccess();
    std::string sText =
        "No calculation server could be reached at the listed pipes (" + sPipes +
        "): the picture is not computed. Start the servers, then zoom or change a setting.";
    std::fprintf(stderr, "%s\n", sText.c_str());
    std::fflush(stderr);
    WinMessageBox(HWND_DESKTOP, hwndClient, sText.c_str(), "Tessra", 0,
                  MB_OK | MB_ERROR | MB_MOVEABLE);
}

// ---- calcThread ---------------------------------------------------------------------------

calcThread::calcThread(menuWindowTree* pWindowNew, unsigned int bSharedNew)
    : pmWindowThread(pWindowNew) {
    pWindow = pWindowNew;
    bShared = bSharedNew;
    iClassF = PRTYC_IDLETIME;
    iValueF = 31;
    iClassB = PRTYC_IDLETIME;
    iValueB = 0;
}

// The thread reads the window through pWindow: end it before anything goes.
calcThread::~calcThread() {
    killThread();
}

void calcThread::doSomething() {
    if (bShared)
        pWindow->computeSharedLines();
    else
        pWindow->computeAllLines();
}
