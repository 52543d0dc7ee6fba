// Line starts, the line bookkeeping and the local calculation threads' work.
#include "engine/calcEngine.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sched.h>
#include <string>

void lineSink::noPipeReached() {}

void lineSink::deliverRaw(unsigned int, const rawValue*) {}

unsigned int calcProcessorCount() {
    cpu_set_t oSet;
    CPU_ZERO(&oSet);
    if (sched_getaffinity(0, sizeof(oSet), &oSet) != 0)
        return 1;
    int n = CPU_COUNT(&oSet);
    return n > 0 ? (unsigned int)n : 1u;
}

calcEngine::calcEngine() {
    pSink = nullptr;
    oView = planeView{};
    iSizeX = 0;
    iSizeY = 0;
    iMaxColors = 0;
    iLinesPerCall = CALC_LINES_PER_CALL;
    pabCalculated = nullptr;
    iLine = 0;
    iLineFirst = 0;
    iLineEnd = 0;
    pdLineStarts = nullptr;
    iClients = 0;
    iClientsUnreached = 0;
    iMostInFlight.store(0);
    eDeep.store(0);
    bDeepStop.store(0);
    pDeepPrepared = nullptr;
    pDeepPlugin = nullptr;
    hevDeep = NULLHANDLE;
}

calcEngine::~calcEngine() {
    freeLines();
    releaseDeep();
    if (hevDeep != NULLHANDLE)
        DosCloseEventSem(hevDeep);
}

unsigned int calcEngine::allocateLines(unsigned int bStarts) {
    if (pabCalculated != nullptr)
        return 1;
    std::size_t iLines = iSizeY > 0 ? (std::size_t)iSizeY : 1;
    pabCalculated = (unsigned char*)std::calloc(iLines, 1);
    if (pabCalculated == nullptr)
        return 0;
    if (bStarts) {
        pdLineStarts = (double*)std::calloc(2 * iLines, sizeof(double));
        if (pdLineStarts == nullptr) {
            std::free(pabCalculated);
            pabCalculated = nullptr;
            return 0;
        }
    }
    return 1;
}

void calcEngine::freeLines() {
    std::free(pabCalculated);
    pabCalculated = nullptr;
    std::free(pdLineStarts);
    pdLineStarts = nullptr;
}

void calcEngine::beginRun(unsigned int iClientsNew) {
    iLine = 0;
    iLineFirst = 0;
    iLineEnd = (unsigned int)iSizeY;
    iClients = iClientsNew;
    iClientsUnreached = 0;
    iMostInFlight.store(0);
    oRunColouring = oColouring;
    bRunRaw = rawRun();
    resetDeep();
    if (pabCalculated != nullptr)
        std::memset(pabCalculated, 0, (std::size_t)iSizeY);
    if (pdLineStarts != nullptr) {
        // The same running sum as the single local thread's, so that the lines of a shared
        // run start at exactly the same points.
        double xl = oView.xa;
        double yl = oView.ya;
        for (unsigned int yi = 0; yi < (unsigned int)iSizeY; yi++) {
            pdLineStarts[2 * yi] = xl;
            pdLineStarts[2 * yi + 1] = yl;
            xl = xl - oView.ydx;
            yl = yl + oView.xdx;
        }
    }
}

void calcEngine::beginPart(unsigned int iFirst, unsigned int iEnd, unsigned int iClientsNew) {
    if (iEnd > (unsigned int)iSizeY)
        iEnd = (unsigned int)iSizeY;
    if (iFirst > iEnd)
        iFirst = iEnd;
    iLine = iFirst;
    iLineFirst = iFirst;
    iLineEnd = iEnd;
    iClients = iClientsNew;
    iClientsUnreached = 0;
    iMostInFlight.store(0);
    if (pabCalculated != nullptr)
        std::memset(pabCalculated + iFirst, 0, (std::size_t)(iEnd - iFirst));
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

DOS_KILLABLE_ENTRY void callLine(void* pArg) {
    lineCall* p = (lineCall*)pArg;
    p->pFct(p->iSizeX, p->iMaxColors, p->iMaxIterations, p->pabLine, p->dLimit, p->dXdx, p->dYdx,
            p->dXa, p->dYa);
}

// One call of the plug-in's lines entry, run the same way.
struct linesCall {
    pFctCalculateFractalLines pFct;
    std::uint32_t iLines;
    const fractalLine* pLines;
    std::uint32_t iMaxColors;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dXdx;
    double dYdx;
};

DOS_KILLABLE_ENTRY void callLines(void* pArg) {
    linesCall* p = (linesCall*)pArg;
    p->pFct(p->iLines, p->pLines, p->iMaxColors, p->iMaxIterations, p->dLimit, p->dXdx, p->dYdx);
}

// One call of a deep entry's line, run the same way.
struct deepLineCall {
    pFctCalculateDeepLine pFct;
    const void* pPrepared;
    std::uint32_t iLine;
    std::uint8_t* pabLine;
};

DOS_KILLABLE_ENTRY void callDeepLine(void* pArg) {
    deepLineCall* p = (deepLineCall*)pArg;
    p->pFct(p->pPrepared, p->iLine, p->pabLine);
}

// One call of the plug-in's raw entry, run the same way.
struct rawLineCall {
    pFctCalculateRawLine pFct;
    std::uint32_t iSizeX;
    std::uint32_t iMaxIterations;
    rawPixel* paLine;
    double dLimit;
    double dXdx;
    double dYdx;
    double dXa;
    double dYa;
    std::uint32_t fFlags;
};

DOS_KILLABLE_ENTRY void callRawLine(void* pArg) {
    rawLineCall* p = (rawLineCall*)pArg;
    p->pFct(p->iSizeX, p->iMaxIterations, p->paLine, p->dLimit, p->dXdx, p->dYdx, p->dXa, p->dYa,
            p->fFlags);
}

// A line buffer's size: iSizeX bytes padded to a multiple of 4, as the scan-line calls read them.
std::size_t paddedLine(int iSizeX) {
    return ((std::size_t)iSizeX + 3) & ~(std::size_t)3;
}

// Buffers for iLines lines, one after the other, each paddedLine(iSizeX) bytes.
std::uint8_t* newLineBuffer(int iSizeX, unsigned int iLines = 1) {
    return new (std::nothrow) std::uint8_t[paddedLine(iSizeX) * iLines]();
}

} // namespace

// Computes line iLineNo, which starts at plane point (dXa, dYa), into pabLine with the run's
// parameters, the thread killable meanwhile: with the deep entry for a deep run (which knows
// the line's start from its number), else with the line entry.
void calcEngine::computeLine(unsigned int iLineNo, double dXa, double dYa,
                             std::uint8_t* pabLine) const {
    if (pDeepPrepared != nullptr) {
        deepLineCall oCall = {oView.pPlugin->pFctDeepLine, pDeepPrepared, iLineNo, pabLine};
        DosCallKillable(callDeepLine, &oCall);
        return;
    }
    if (bRunRaw && computeRawLine(iLineNo, dXa, dYa, pabLine))
        return;
    lineCall oCall = {oView.pPlugin->pFctCalculate,
                      (std::uint32_t)iSizeX,
                      iMaxColors,
                      oView.iMaxIterations,
                      pabLine,
                      oView.dLimit,
                      oView.xdx,
                      oView.ydx,
                      dXa,
                      dYa};
    DosCallKillable(callLine, &oCall);
}

unsigned int calcEngine::linesPerCall() const {
    // A raw run computes line by line: the raw entry takes one line.
    if (pDeepPrepared != nullptr || oView.pPlugin == nullptr ||
        oView.pPlugin->pFctCalculateLines == nullptr || iLinesPerCall < 2 || bRunRaw)
        return 1;
    return iLinesPerCall < CALC_MAX_LINES_PER_CALL ? iLinesPerCall : CALC_MAX_LINES_PER_CALL;
}

void calcEngine::computeLines(unsigned int iLines, const fractalLine* apLines) const {
    linesCall oCall = {oView.pPlugin->pFctCalculateLines,
                       iLines,
                       apLines,
                       iMaxColors,
                       oView.iMaxIterations,
                       oView.dLimit,
                       oView.xdx,
                       oView.ydx};
    DosCallKillable(callLines, &oCall);
}

void calcLineCount::ended(unsigned int iLines) {
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    double dFit = CALC_CALL_MILLISECONDS * 1e-3 * iLines / (dSeconds > 0 ? dSeconds : 1e-9);
    unsigned int n = 2 * iLines;
    if (dFit < n)
        n = dFit < 1 ? 1 : (unsigned int)dFit;
    iNext = n < iMax ? n : iMax;
}

void calcEngine::computeLinesFromStart(unsigned int iFirst, unsigned int iCount,
                                       std::uint8_t* pabLines, std::size_t cbLine) const {
    if (iCount == 1 || linesPerCall() == 1) {
        for (unsigned int j = 0; j < iCount; j++)
            computeLineFromStart(iFirst + j, pabLines + j * cbLine);
        return;
    }
    fractalLine aLines[CALC_MAX_LINES_PER_CALL];
    for (unsigned int j0 = 0; j0 < iCount; j0 += CALC_MAX_LINES_PER_CALL) {
        unsigned int n =
            iCount - j0 < CALC_MAX_LINES_PER_CALL ? iCount - j0 : CALC_MAX_LINES_PER_CALL;
        for (unsigned int j = 0; j < n; j++) {
            unsigned int yi = iFirst + j0 + j;
            aLines[j] = {pabLines + (j0 + j) * cbLine, (std::uint32_t)iSizeX, pdLineStarts[2 * yi],
                         pdLineStarts[2 * yi + 1]};
        }
        computeLines(n, aLines);
    }
}

bool calcEngine::computeRawLine(unsigned int iLineNo, double dXa, double dYa,
                                std::uint8_t* pabLine) const {
    // Owned by the frame, so that a kill, which unwinds it, frees them; without them the line
    // is computed as Bands.
    std::unique_ptr<rawPixel[]> pRaw(new (std::nothrow) rawPixel[(std::size_t)iSizeX]);
    std::unique_ptr<rawValue[]> pValues(new (std::nothrow) rawValue[(std::size_t)iSizeX]);
    if (!pRaw || !pValues)
        return false;
    rawLineCall oCall = {
        oView.pPlugin->pFctRawLine,
        (std::uint32_t)iSizeX,
        oView.iMaxIterations,
        pRaw.get(),
        oView.dLimit,
        oView.xdx,
        oView.ydx,
        dXa,
        dYa,
        bAllRawValues || oRunColouring.eMode == colouringMode::distance ? TESSRA_RAW_DISTANCE : 0u};
    DosCallKillable(callRawLine, &oCall);
    rawValues(pRaw.get(), (unsigned int)iSizeX, oView.dLimit, std::hypot(oView.xdx, oView.ydx),
              pValues.get());
    colourValues(pValues.get(), (std::size_t)iSizeX, oRunColouring, iMaxColors, pabLine);
    if (pSink != nullptr)
        pSink->deliverRaw(iLineNo, pValues.get());
    return true;
}

void calcEngine::computeAllLines() {
    if (!prepareDeep())
        return;
    const unsigned int iPerCall = linesPerCall();
    double xl = oView.xa;
    double yl = oView.ya;
    // Owned by the frame, so that a kill, which unwinds it, frees it too.
    std::unique_ptr<std::uint8_t[]> pData(newLineBuffer(iSizeX, iPerCall));
    if (!pData)
        return;
    if (iPerCall == 1) {
        for (unsigned int yi = 0; yi < (unsigned int)iSizeY; yi++) {
            computeLine(yi, xl, yl, pData.get());
            xl = xl - oView.ydx;
            yl = yl + oView.xdx;
            pSink->deliverLine(yi, pData.get());
        }
        return;
    }
    // The same running sum of line starts, a few lines to a call.
    fractalLine aLines[CALC_MAX_LINES_PER_CALL];
    calcLineCount oSize(iPerCall);
    for (unsigned int yi = 0; yi < (unsigned int)iSizeY;) {
        unsigned int iLeft = (unsigned int)iSizeY - yi;
        unsigned int n = iLeft < oSize.lines() ? iLeft : oSize.lines();
        for (unsigned int j = 0; j < n; j++) {
            aLines[j] = {pData.get() + j * paddedLine(iSizeX), (std::uint32_t)iSizeX, xl, yl};
            xl = xl - oView.ydx;
            yl = yl + oView.xdx;
        }
        oSize.start();
        computeLines(n, aLines);
        oSize.ended(n);
        for (unsigned int j = 0; j < n; j++)
            pSink->deliverLine(yi + j, aLines[j].pabLine);
        yi += n;
    }
}

void calcEngine::computeSharedLines() {
    if (pabCalculated == nullptr || pdLineStarts == nullptr || !prepareDeep())
        return;
    const unsigned int iPerCall = linesPerCall();
    std::unique_ptr<std::uint8_t[]> pData(newLineBuffer(iSizeX, iPerCall));
    if (!pData)
        return;
    if (iPerCall > 1) {
        computeSharedBatches(iPerCall, pData.get());
        return;
    }
    // Choosing and marking a line are single atomic steps, so the threads of a run never wait
    // for one another: a semaphore taken twice a line by every thread became a convoy that
    // cost more than the lines of a fast view.
    for (;;) {
        unsigned int yi = claimLine();
        if (yi == iLineEnd)
            return;
        computeLineFromStart(yi, pData.get());
        // Each thread writes lines of its own: the sink needs no lock of ours.
        pSink->deliverLine(yi, pData.get());
        lineFlag(yi).store(1, std::memory_order_release);
    }
}

void calcEngine::computeSharedBatches(unsigned int iPerCall, std::uint8_t* pabLines) {
    calcLineCount oSize(iPerCall);
    for (;;) {
        unsigned int n = 0;
        unsigned int yi = claimLines(oSize.lines(), &n);
        if (n == 0)
            return;
        oSize.start();
        computeLinesFromStart(yi, n, pabLines, paddedLine(iSizeX));
        oSize.ended(n);
        // The lines in order, each marked as soon as it is delivered.
        for (unsigned int j = 0; j < n; j++) {
            pSink->deliverLine(yi + j, pabLines + j * paddedLine(iSizeX));
            lineFlag(yi + j).store(1, std::memory_order_release);
        }
    }
}

void calcEngine::computeLineFromStart(unsigned int iLineNo, std::uint8_t* pabLine) const {
    computeLine(iLineNo, pdLineStarts[2 * iLineNo], pdLineStarts[2 * iLineNo + 1], pabLine);
}

unsigned int calcEngine::claimLine() {
    std::atomic_ref<unsigned int> oNext(iLine);
    // iLine never passes iLineEnd, so that it stays the lowest line not handed out.
    unsigned int yi = oNext.load(std::memory_order_relaxed);
    do {
        if (yi >= iLineEnd)
            return iLineEnd;
    } while (!oNext.compare_exchange_weak(yi, yi + 1, std::memory_order_relaxed));
    return yi;
}

unsigned int calcEngine::claimLines(unsigned int iCount, unsigned int* piClaimed) {
    std::atomic_ref<unsigned int> oNext(iLine);
    unsigned int yi = oNext.load(std::memory_order_relaxed);
    unsigned int n;
    do {
        if (yi >= iLineEnd) {
            *piClaimed = 0;
            return iLineEnd;
        }
        n = iLineEnd - yi < iCount ? iLineEnd - yi : iCount;
    } while (!oNext.compare_exchange_weak(yi, yi + n, std::memory_order_relaxed));
    *piClaimed = n;
    return yi;
}

void calcEngine::clientUnreached() {
    oMtx.getMutualExclusiveAccess();
    iClientsUnreached++;
    bool bAll = iClients > 0 && iClientsUnreached == iClients;
    oMtx.freeMutualExclusiveAccess();
    if (bAll)
        pSink->noPipeReached();
}

// ---- Deep runs --------------------------------------------------------------------------------

bool calcEngine::prepareDeep() {
    if (!deepRun())
        return true;
    if (hevDeep == NULLHANDLE)
        return false;
    unsigned int eNone = 0;
    if (eDeep.compare_exchange_strong(eNone, 1)) {
        std::string sXa, sYa;
        deepView oDeep{};
        void* p = nullptr;
        if (deepViewOf(&oDeep, sXa, sYa) && bDeepStop.load() == 0)
            p = oView.pPlugin->pFctPrepare(&oDeep, &bDeepStop);
        pDeepPrepared = p;
        pDeepPlugin = oView.pPlugin;
        eDeep.store(p != nullptr ? 2 : 3);
        DosPostEventSem(hevDeep);
        return p != nullptr;
    }
    // Another thread prepares: wait for it (a wait the kill can end).
    while (eDeep.load() == 1)
        DosWaitEventSem(hevDeep, SEM_INDEFINITE_WAIT);
    return eDeep.load() == 2;
}

bool calcEngine::deepViewOf(deepView* pDeep, std::string& sXa, std::string& sYa) const {
    // The deep entry takes the start point as exact hexadecimal texts; the servers get the
    // same texts, so that their lines are these bytes.
    sXa = mpfrText(oView.pDeep->x, true);
    sYa = mpfrText(oView.pDeep->y, true);
    *pDeep = deepView{};
    pDeep->cbSize = sizeof *pDeep;
    pDeep->iSizeX = (std::uint32_t)iSizeX;
    pDeep->iSizeY = (std::uint32_t)iSizeY;
    pDeep->iMaxColors = iMaxColors;
    pDeep->iMaxIterations = oView.iMaxIterations;
    pDeep->dLimit = oView.dLimit;
    pDeep->pszXa = sXa.c_str();
    pDeep->pszYa = sYa.c_str();
    pDeep->iPrecision = (std::uint32_t)oView.pDeep->bits();
    pDeep->dXdxMant = oView.xdx;
    pDeep->dYdxMant = oView.ydx;
    pDeep->iStepExp = oView.iStepExp;
    return !sXa.empty() && !sYa.empty();
}

void calcEngine::releaseDeep() {
    if (pDeepPrepared != nullptr)
        pDeepPlugin->pFctRelease(pDeepPrepared);
    pDeepPrepared = nullptr;
    pDeepPlugin = nullptr;
    eDeep.store(0);
    bDeepStop.store(0);
}

void calcEngine::resetDeep() {
    releaseDeep();
    if (!deepRun())
        return;
    if (hevDeep == NULLHANDLE && DosCreateEventSem(nullptr, &hevDeep, 0, FALSE) != NO_ERROR)
        hevDeep = NULLHANDLE;
    if (hevDeep != NULLHANDLE) {
        ULONG cPosts = 0;
        DosResetEventSem(hevDeep, &cPosts);
    }
}
