// The calculation of a viewer window: starting and stopping a run, the local calculation
// threads, the threads made ahead for the next run and their maker, the window as the engine's
// line sink, and the line bitmap description through which every line is written.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Makes a window's spare calculation threads on a thread of its own, so that neither the
// message thread (which paints the run's last lines) nor a run pays for their making. Woken
// when a run has ended whose threads were made ahead (several local threads, or the remote
// clients); makes spares of that run's kind until there are as many as it had, or until it
// is told to quit.
class spareThreadMaker {
public:
    explicit spareThreadMaker(menuWindowTree* pWindowNew) : pWindow(pWindowNew) {
        oThread = std::thread([this] { loop(); });
    }
    // Returns when the maker is gone; a spare being made is finished first.
    ~spareThreadMaker() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            bQuit = true;
        }
        cv.notify_one();
        oThread.join();
    }
    // Have iCount spares made, remote clients with bRemote (from any thread).
    void wanted(unsigned int iCount, bool bRemote) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            bWanted = true;
            iWanted = iCount;
            bWantedRemote = bRemote;
        }
        cv.notify_one();
    }

private:
    menuWindowTree* pWindow;
    std::mutex mtx;
    std::condition_variable cv;
    bool bWanted = false;
    bool bQuit = false;
    unsigned int iWanted = 0;
    bool bWantedRemote = false;
    std::thread oThread;

    bool quitting() {
        std::lock_guard<std::mutex> lock(mtx);
        return bQuit;
    }
    void loop() {
        for (;;) {
            unsigned int iCount;
            bool bRemote;
            {
                std::unique_lock<std::mutex> lock(mtx);
                cv.wait(lock, [this] { return bWanted || bQuit; });
                if (bQuit)
                    return;
                bWanted = false;
                iCount = iWanted;
                bRemote = bWantedRemote;
            }
            makeSpares(iCount, bRemote);
        }
    }
    void makeSpares(unsigned int iCount, bool bRemote) {
        chain& oSpares = pWindow->chainSpareThreads;
        while (!quitting()) {
            oSpares.getMutualExclusiveAccess();
            unsigned int iHave = oSpares.iNumberOfElements;
            oSpares.freeMutualExclusiveAccess();
            if (iHave >= iCount)
                return;
            // Made whole before it joins the spares, so that the message thread only ever
            // takes finished objects.
            pmWindowThread* pThread = pWindow->newSpareThread(iHave, bRemote);
            if (pThread == nullptr)
                return;
            if (!pThread->isSuccessfull()) {
                delete pThread;
                return;
            }
            pThread->move(&oSpares);
        }
    }
};

pmWindowThread* menuWindowTree::newSpareThread(unsigned int iIndex, bool bRemote) {
    if (!bRemote)
        return new calcThread(this, nullptr);
    std::string sPipe;
    pProcess->chainPipes.getMutualExclusiveAccess();
    chainElement* p = pProcess->chainPipes.pFirst;
    for (unsigned int k = 0; k < iIndex && p != nullptr; k++)
        p = p->pSucc;
    if (p != nullptr)
        sPipe = static_cast<pipeName*>(p)->pString;
    pProcess->chainPipes.freeMutualExclusiveAccess();
    if (p == nullptr)
        return nullptr;
    return new clientThread(this, sPipe.c_str(), nullptr);
}

// Whether spare pSpare can be the run's thread for pipe pPipe: a local thread when pPipe is
// null (a local run), else the client of that pipe.
static bool spareFits(chainElement* pSpare, chainElement* pPipe) {
    if (pPipe == nullptr)
        return dynamic_cast<calcThread*>(pSpare) != nullptr;
    clientThread* pClient = dynamic_cast<clientThread*>(pSpare);
    return pClient != nullptr &&
           std::strcmp(pClient->pPipeName, static_cast<pipeName*>(pPipe)->pString) == 0;
}

void menuWindowTree::startSpareMaker() {
    if (pSpareMaker != nullptr)
        return;
    try {
        pSpareMaker = new spareThreadMaker(this);
    } catch (const std::exception&) {
        pSpareMaker = nullptr; // each run then makes its own threads
    }
}

void menuWindowTree::endSpares() {
    delete pSpareMaker;
    pSpareMaker = nullptr;
    chainSpareThreads.getMutualExclusiveAccess();
    chainSpareThreads.foreach (MSG_CHAIN_DELETE, nullptr);
    chainSpareThreads.freeMutualExclusiveAccess();
}

unsigned int menuWindowTree::startCalculation() {
    // A raw run is computed here: the servers answer with colour bytes only.
    bRawRun = oEngine.rawRun();
    iRawLines.store(0, std::memory_order_relaxed);
    // A Bands run keeps no values: their memory goes until a raw run needs it again.
    if (!bRawRun) {
        vRaw.clear();
        vRaw.shrink_to_fit();
    }
    if (bRawRun && vRaw.size() != (std::size_t)oEngine.iSizeX * (std::size_t)oEngine.iSizeY) {
        try {
            vRaw.assign((std::size_t)oEngine.iSizeX * (std::size_t)oEngine.iSizeY, rawValue{});
        } catch (const std::bad_alloc&) {
            // Without room for the values the picture is still computed; a later change of
            // the colouring then computes it again.
            vRaw.clear();
        }
    }
    unsigned int iPipes = bRawRun ? 0 : pProcess->chainPipes.iNumberOfElements;
    iRun++;
    updateTitle();
    std::fill(vLineKnown.begin(), vLineKnown.end(), 0);
    cLinesDelivered = 0;
    oEngine.beginRun(iPipes);
    chainThreads.getMutualExclusiveAccess();
    if (iPipes > 0) {
        unsigned int bStarted = startRunThreads(iPipes, true);
        chainThreads.freeMutualExclusiveAccess();
        return bStarted;
    }
    unsigned int iThreads = pProcess->iThreads;
    if (iThreads <= 1 || oEngine.pdLineStarts == nullptr) {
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
    unsigned int bStarted = startRunThreads(iThreads, false);
    chainThreads.freeMutualExclusiveAccess();
    return bStarted;
}

unsigned int menuWindowTree::startRunThreads(unsigned int iThreads, bool bRemote) {
    // The run's own count: no thread's end can look like the run's end while threads start.
    iRunComputing.store(1, std::memory_order_relaxed);
    iRunThreads = iThreads;
    bRunRemote = bRemote;
    ULONG iFocusMessage = bFocus ? MSG_THREAD_FOCUS : MSG_THREAD_BACKGROUND;
    unsigned int iStarted = 0;
    // A remote run's clients follow the pipe list, which stays as it is while they start.
    if (bRemote)
        pProcess->chainPipes.getMutualExclusiveAccess();
    chainElement* pPipe = bRemote ? pProcess->chainPipes.pFirst : nullptr;
    chainSpareThreads.getMutualExclusiveAccess();
    while (iStarted < iThreads && chainSpareThreads.pFirst != nullptr) {
        pmWindowThread* pThread = static_cast<pmWindowThread*>(chainSpareThreads.pFirst);
        if (!spareFits(pThread, pPipe)) {
            // Made for another kind of run (a caller changed the pipes): none of them fits.
            chainSpareThreads.foreach (MSG_CHAIN_DELETE, nullptr);
            break;
        }
        pThread->move(&chainThreads);
        pThread->toBeCalledForeachElement(iFocusMessage, nullptr);
        iRunComputing.fetch_add(1, std::memory_order_relaxed);
        pThread->startThread();
        iStarted++;
        if (pPipe != nullptr)
            pPipe = pPipe->pSucc;
    }
    chainSpareThreads.freeMutualExclusiveAccess();
    unsigned int bStarted = 1;
    if (bRemote) {
        // A client for each pipe the spares lack, in the pipe list's order; the first that
        // cannot be made fails the run, as a run that makes all its clients here does.
        for (; pPipe != nullptr; pPipe = pPipe->pSucc) {
            iRunComputing.fetch_add(1, std::memory_order_relaxed);
            if (pPipe->toBeCalledForeachElement(MSG_PIPE_START, this) != 0) {
                iRunComputing.fetch_sub(1, std::memory_order_relaxed);
                bStarted = 0;
                break;
            }
        }
    } else {
        // Those the spares lack are made here, each started as soon as it is made, so the
        // first compute while the others are made. The threads share the run's lines, so when
        // one cannot be made those already running still compute every line; only a run with
        // none fails.
        while (iStarted < iThreads) {
            calcThread* pThread = new calcThread(this, 1);
            if (pThread == nullptr)
                break;
            if (!pThread->isSuccessfull()) {
                delete pThread;
                break;
            }
            iRunComputing.fetch_add(1, std::memory_order_relaxed);
            pThread->startThread();
            iStarted++;
        }
        bStarted = iStarted > 0 ? 1 : 0;
    }
    if (bRemote)
        pProcess->chainPipes.freeMutualExclusiveAccess();
    runThreadDone();
    return bStarted;
}

void menuWindowTree::runThreadDone() {
    if (iRunComputing.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The run's last lines are written. While lines come as a stream the message loop paints
    // them together after a wait of its own (it is not woken for each line); a posted message
    // ends that wait, so the picture is complete on the screen now, not up to a millisecond
    // later.
    WinPostMsg(hwndClient, WM_NULL, nullptr, nullptr);
    // At most one thread made ahead per processor (a run makes the rest as it starts): with
    // --threads 1024 each window kept 1024 threads waiting.
    if (pSpareMaker != nullptr)
        pSpareMaker->wanted(std::min(iRunThreads, calcProcessorCount()), bRunRemote);
}

void menuWindowTree::stopCalculation() {
    // A thread that prepares a deep view ends its preparation first, so the kill is prompt.
    oEngine.requestStop();
    chainThreads.getMutualExclusiveAccess();
    // All of the run's threads end at once, so that they unwind at the same time rather than
    // one after the other (a thread that has to wait for a processor held up every one after
    // it); then the objects go.
    thread::killThreadsOf(&chainThreads);
    chainThreads.foreach (MSG_CHAIN_DELETE, nullptr);
    chainThreads.freeMutualExclusiveAccess();
}

void menuWindowTree::winInvalidate(unsigned int yi) {
    RECTL rcl = {0, (LONG)yi, oEngine.iSizeX, (LONG)yi + 1};
    WinInvalidateRect(hwndClient, &rcl, FALSE);
}

void menuWindowTree::deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) {
    GpiSetBitmapBits(hpsBitmap, (LONG)iLineNo, 1, (PBYTE)pabLine, (PBITMAPINFO2)&oLineInfo);
    // Read once the run's threads have ended (a continuous zoom reuses these rows).
    if (iLineNo < vLineKnown.size())
        std::atomic_ref<unsigned char>(vLineKnown[iLineNo]).store(1, std::memory_order_relaxed);
    cLinesDelivered.fetch_add(1, std::memory_order_relaxed);
    winInvalidate(iLineNo);
    // The line is whole once its bytes are in the bitmap: a recolouring waits for every line.
    if (bRawRun)
        iRawLines.fetch_add(1, std::memory_order_acq_rel);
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
    // A pipe list names a pipe once per instance of its server: each pipe is named once, with
    // its count, and a long list only by its first few pipes.
    std::vector<std::pair<std::string, unsigned int>> vPipes;
    pProcess->chainPipes.getMutualExclusiveAccess();
    for (chainElement* p = pProcess->chainPipes.pFirst; p != nullptr; p = p->pSucc) {
        std::string sName = static_cast<pipeName*>(p)->pString;
        auto it = std::find_if(vPipes.begin(), vPipes.end(),
                               [&](const auto& o) { return o.first == sName; });
        if (it == vPipes.end())
            vPipes.emplace_back(sName, 1);
        else
            it->second++;
    }
    pProcess->chainPipes.freeMutualExclusiveAccess();
    const std::size_t cNamed = 4;
    std::string sPipes;
    for (std::size_t i = 0; i < vPipes.size() && i < cNamed; i++) {
        if (!sPipes.empty())
            sPipes += ", ";
        sPipes += "\"" + vPipes[i].first + "\"";
        if (vPipes[i].second > 1)
            sPipes += " (" + std::to_string(vPipes[i].second) + " times)";
    }
    if (vPipes.size() > cNamed)
        sPipes += " and " + std::to_string(vPipes.size() - cNamed) + " more";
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

calcThread::calcThread(menuWindowTree* pWindowNew, std::nullptr_t)
    : pmWindowThread(pWindowNew, nullptr) {
    pWindow = pWindowNew;
    bShared = 1;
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
    if (bShared) {
        pWindow->oEngine.computeSharedLines();
        pWindow->runThreadDone();
    } else
        pWindow->oEngine.computeAllLines();
}
