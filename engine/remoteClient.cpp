// The remote client's side of the calculation pipe: the conversation of one client with one
// server.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "engine/calcEngine.hpp"

void calcEngine::fillRequest(unsigned int iLineNo, structRequest* pRequest) const {
    double dLine = (double)iLineNo;
    pRequest->iSizeX = (std::uint32_t)iSizeX;
    pRequest->iMaxIterations = oView.iMaxIterations;
    pRequest->dLimit = oView.dLimit;
    pRequest->dXa = oView.xa - oView.ydx * dLine;
    pRequest->dYa = oView.ya + oView.xdx * dLine;
    pRequest->dXdx = oView.xdx;
    pRequest->dYdx = oView.ydx;
    pRequest->iMaxColors = iMaxColors;
}

namespace {

// How a client's connection came about.
enum class connection { open, unreached, failed };

// Connects to pPipeName straight into *phPipe, so that a kill at any moment leaves the pipe
// where the caller closes it, and names the fractal.
connection connectClient(const char* pPipeName, const char* pDescription, HFILE* phPipe) {
    if (DosWaitNPipe(pPipeName, NP_INDEFINITE_WAIT) != NO_ERROR)
        return connection::unreached;
    ULONG ulAction = 0;
    if (DosOpen(pPipeName, phPipe, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
        *phPipe = 0;
        return connection::unreached;
    }
    ULONG cbDone = 0;
    ULONG cbDescription = (ULONG)std::strlen(pDescription) + 1;
    if (DosWrite(*phPipe, pDescription, cbDescription, &cbDone) != NO_ERROR ||
        cbDone != cbDescription)
        return connection::failed;
    return connection::open;
}

// The lines a client has asked for and not received yet, oldest first. Up to
// CALC_LINES_IN_FLIGHT requests are on their way at once: the server finds the next request
// waiting when it has sent a line, and computes it while this client writes and checks the
// line before (with one request at a time, the server waited for the client's wake-up and
// bookkeeping after every line, which cost more than a fast line). The bytes on the pipe are
// the same requests and replies in the same order; the server answers them one after the other.
class requestsInFlight {
public:
    unsigned int count() const { return c; }
    bool holds(unsigned int iLineNo) const {
        for (unsigned int k = 0; k < c; k++)
            if (ai[(iFirst + k) % CALC_LINES_IN_FLIGHT] == iLineNo)
                return true;
        return false;
    }
    void add(unsigned int iLineNo) { ai[(iFirst + c++) % CALC_LINES_IN_FLIGHT] = iLineNo; }
    unsigned int oldest() const { return ai[iFirst]; }
    void removeOldest() {
        iFirst = (iFirst + 1) % CALC_LINES_IN_FLIGHT;
        c--;
    }

private:
    unsigned int ai[CALC_LINES_IN_FLIGHT];
    unsigned int iFirst = 0; // index of the oldest request in ai
    unsigned int c = 0;
};

// Writes and checks a line a server sent, with no lock of the engine's: every client delivers a
// line of its own, or, late in a run, the same bytes as another client, so the clients'
// deliveries need not wait for each other; the sink keeps each line's write and read-back
// whole. While the line is being written its flag is 2, so that no other client asks for it
// again meanwhile (a line a client still waits for stays 0 and can be asked for). A line whose
// read-back never matched is marked in pGivenUp and left undelivered.
void deliverChecked(lineSink& oSink, unsigned char* pabCalculated, unsigned int iLineNo,
                    const unsigned char* pLine, unsigned char* pCompare, std::size_t iSize,
                    unsigned char* pGivenUp) {
    std::atomic_ref<unsigned char> oFlag(pabCalculated[iLineNo]);
    unsigned char cUndelivered = 0;
    oFlag.compare_exchange_strong(cUndelivered, 2, std::memory_order_acq_rel);
    bool bHeld = false;
    for (int iTry = 0; iTry < CALC_MAX_WRITE_TRIES && !bHeld; iTry++) {
        oSink.deliverLine(iLineNo, pLine);
        oSink.readLine(iLineNo, pCompare);
        bHeld = std::memcmp(pLine, pCompare, iSize) == 0;
    }
    if (bHeld) {
        oFlag.store(1, std::memory_order_release);
    } else {
        pGivenUp[iLineNo] = 1;
        unsigned char cWriting = 2;
        oFlag.compare_exchange_strong(cWriting, 0, std::memory_order_acq_rel);
    }
}

} // namespace

bool calcEngine::computeRemoteLines(const char* pPipeName, const char* pDescription, HFILE* phPipe,
                                    void (*pfnWhileWaiting)(void*), void* pContext) {
    if (*phPipe == 0) {
        connection eConnection = connectClient(pPipeName, pDescription, phPipe);
        if (eConnection == connection::unreached)
            clientUnreached();
        if (eConnection != connection::open)
            return false;
    }
    HFILE hPipe = *phPipe;

    // Owned by the frame, so that a kill, which unwinds it, frees them too.
    // Scan lines are padded to a multiple of 4 bytes.
    std::size_t iSize = (std::size_t)iSizeX;
    std::size_t iPadded = (iSize + 3) & ~(std::size_t)3;
    std::unique_ptr<unsigned char[]> pLine(new (std::nothrow) unsigned char[iPadded]());
    std::unique_ptr<unsigned char[]> pCompare(new (std::nothrow) unsigned char[iPadded]());
    // The lines whose read-back never matched: left undelivered for the other clients, and not
    // chosen again by this one, so that it goes on with the rest and ends.
    std::unique_ptr<unsigned char[]> pGivenUp(
        new (std::nothrow) unsigned char[(std::size_t)iSizeY]());
    if (!pLine || !pCompare || !pGivenUp || pabCalculated == nullptr)
        return false;

    requestsInFlight oInFlight;
    // The next line to ask for: the lowest not handed out, else (late in a run) one not
    // delivered yet that this client neither gave up nor waits for; iLineEnd if none. The
    // clients choose and mark lines with atomic steps, as the local threads do: under a lock
    // taken three times a line, 14 clients spent most of a run waiting for one another.
    auto chooseLine = [&]() {
        unsigned int i = claimLine();
        if (i != iLineEnd)
            return i;
        for (i = iLineFirst; i < iLineEnd; i++)
            if (lineFlag(i).load(std::memory_order_acquire) == 0 && pGivenUp[i] == 0 &&
                !oInFlight.holds(i))
                return i;
        return iLineEnd;
    };
    // Sends the request for iLineNo and notes it; false when the pipe failed.
    auto ask = [&](unsigned int iLineNo) {
        structRequest oRequest;
        fillRequest(iLineNo, &oRequest);
        unsigned char abRequest[cbRequest];
        encodeRequest(oRequest, abRequest);
        ULONG cbDone = 0;
        if (DosWrite(hPipe, abRequest, (ULONG)cbRequest, &cbDone) != NO_ERROR ||
            cbDone != (ULONG)cbRequest)
            return false;
        oInFlight.add(iLineNo);
        return true;
    };

    for (;;) {
        while (oInFlight.count() < CALC_LINES_IN_FLIGHT) {
            unsigned int iLineNo = chooseLine();
            if (iLineNo == iLineEnd)
                break;
            if (!ask(iLineNo))
                return false;
        }
        if (oInFlight.count() == 0)
            return true;
        if (pfnWhileWaiting != nullptr) {
            pfnWhileWaiting(pContext);
            pfnWhileWaiting = nullptr;
        }
        unsigned int iLineNo = oInFlight.oldest();
        ULONG cbRead = 0;
        if (DosRead(hPipe, pLine.get(), (ULONG)iSize, &cbRead) != NO_ERROR ||
            cbRead != (ULONG)iSize)
            return false;
        oInFlight.removeOldest();
        deliverChecked(*pSink, pabCalculated, iLineNo, pLine.get(), pCompare.get(), iSize,
                       pGivenUp.get());
    }
}
