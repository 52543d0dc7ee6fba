// The remote client's side of the calculation pipe: the conversation of one client with one
// server.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/deepRequest.hpp"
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
// where the caller closes it, and sends the opening: the fractal's description with its zero
// byte, or the whole opening of a deep view (cbOpening bytes).
connection connectClient(const char* pPipeName, const char* pDescription, ULONG cbOpening,
                         HFILE* phPipe) {
    if (DosWaitNPipe(pPipeName, NP_INDEFINITE_WAIT) != NO_ERROR)
        return connection::unreached;
    ULONG ulAction = 0;
    if (DosOpen(pPipeName, phPipe, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
        *phPipe = 0;
        return connection::unreached;
    }
    ULONG cbDone = 0;
    if (DosWrite(*phPipe, pDescription, cbOpening, &cbDone) != NO_ERROR || cbDone != cbOpening)
        return connection::failed;
    return connection::open;
}

// Reads the server's status of a deep view: true when it is ready. A server without the
// extension closes the connection instead, which is a refusal too.
bool deepAccepted(HFILE hPipe) {
    unsigned char ab[cbDeepStatus];
    ULONG cbRead = 0;
    return DosRead(hPipe, ab, (ULONG)sizeof ab, &cbRead) == NO_ERROR && cbRead == sizeof ab &&
           decodeU32(ab) == (std::uint32_t)deepStatus::ready;
}

// Closes a pipe of no further use; the handle is cleared first, so that a kill between the two
// steps cannot have the caller close a number that another open took meanwhile.
void dropPipe(HFILE* phPipe) {
    HFILE h = *phPipe;
    *phPipe = 0;
    if (h != 0)
        DosClose(h);
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The lines a client has asked for and not received yet, oldest first, with the times they
// were asked for. The server finds the next request waiting when it has sent a line, and
// computes it while this client writes and checks the line before (with one request at a time,
// the server waited for the client's wake-up and bookkeeping after every line, which cost more
// than a fast line). The bytes on the pipe are the same requests and replies in the same order;
// the server answers them one after the other.
//
// How many are kept on their way is measured on the connection. The server never waits when
// each request reaches it before it has sent the reply ahead of it, which is sure when the
// request left at least a round trip before that reply came back; the shortest time from a
// request to its reply (the first one's at least, which found the server idle) bounds the
// round trip from above. Each reply whose request did not surely wait at the server, and for
// which this client had to wait (half that shortest time or more: a reply already there says
// the client, not the server, sets the pace), so adds one request on the way, from
// CALC_LINES_IN_FLIGHT up to the most; more are never needed once they all wait. The test spans the
// n - 1 replies between a request and the reply ahead of it, so replies read in bursts average out.
// The most is CALC_LINES_IN_FLIGHT_MAX, and no more than half the share of one client in the lines
// of the run, so that a client that came first cannot take lines that the others would wait for.
class requestsInFlight {
public:
    explicit requestsInFlight(unsigned int iMostNew) : iMost(iMostNew) {}
    unsigned int count() const { return c; }
    unsigned int depth() const { return iDepth; }
    bool holds(unsigned int iLineNo) const {
        for (unsigned int k = 0; k < c; k++)
            if (ai[(iFirst + k) % CALC_LINES_IN_FLIGHT_MAX] == iLineNo)
                return true;
        return false;
    }
    void add(unsigned int iLineNo) {
        unsigned int k = (iFirst + c++) % CALC_LINES_IN_FLIGHT_MAX;
        ai[k] = iLineNo;
        atSent[k] = nowNs();
    }
    unsigned int oldest() const { return ai[iFirst]; }
    // The oldest request's reply has arrived (at tNow; the client began to read it at tRead).
    void removeOldest(std::int64_t tRead, std::int64_t tNow) {
        std::int64_t tSent = atSent[iFirst];
        std::int64_t tLatency = tNow - tSent;
        if (tLatencyMin < 0 || tLatency < tLatencyMin)
            tLatencyMin = tLatency;
        bool bWaited = tLastReply >= 0 && tSent + tLatencyMin <= tLastReply;
        bool bWaitedHere = 2 * (tNow - tRead) >= tLatencyMin;
        if (!bWaited && bWaitedHere && iDepth < iMost)
            iDepth++;
        tLastReply = tNow;
        iFirst = (iFirst + 1) % CALC_LINES_IN_FLIGHT_MAX;
        c--;
    }
    // Lines on their way are of no further use: the connection failed.
    void clear() { c = 0; }

private:
    unsigned int ai[CALC_LINES_IN_FLIGHT_MAX];
    std::int64_t atSent[CALC_LINES_IN_FLIGHT_MAX];
    unsigned int iFirst = 0; // index of the oldest request in ai
    unsigned int c = 0;
    unsigned int iMost;
    unsigned int iDepth = CALC_LINES_IN_FLIGHT;
    std::int64_t tLatencyMin = -1; // below 0: not measured yet
    std::int64_t tLastReply = -1;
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
    // A deep view goes to the server through the deep extension; when the server refuses it
    // or the conversation fails, this client computes the rest of the view itself.
    const bool bDeep = deepRun();
    bool bHere = false;
    if (*phPipe == 0) {
        std::string sOpening;
        if (bDeep) {
            std::string sXa, sYa;
            deepView oDeep{};
            if (deepViewOf(&oDeep, sXa, sYa))
                sOpening = deepOpeningBytes(oDeep, pDescription);
            if (sOpening.empty())
                return false;
        } else {
            sOpening.assign(pDescription, std::strlen(pDescription) + 1);
        }
        connection eConnection =
            connectClient(pPipeName, sOpening.data(), (ULONG)sOpening.size(), phPipe);
        if (eConnection == connection::unreached)
            clientUnreached();
        if (eConnection == connection::failed && bDeep) {
            bHere = true;
        } else if (eConnection != connection::open) {
            return false;
        } else if (bDeep && !deepAccepted(*phPipe)) {
            bHere = true;
        }
        if (bHere)
            dropPipe(phPipe);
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

    unsigned int iShare = (iLineEnd - iLineFirst) / (2 * (iClients > 0 ? iClients : 1));
    requestsInFlight oInFlight(iShare < CALC_LINES_IN_FLIGHT       ? CALC_LINES_IN_FLIGHT
                               : iShare > CALC_LINES_IN_FLIGHT_MAX ? CALC_LINES_IN_FLIGHT_MAX
                                                                   : iShare);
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
        unsigned char abRequest[cbRequest];
        ULONG cbWire = (ULONG)cbRequest;
        if (bDeep) {
            encodeU32(iLineNo, abRequest);
            cbWire = (ULONG)cbDeepLineRequest;
        } else {
            structRequest oRequest;
            fillRequest(iLineNo, &oRequest);
            encodeRequest(oRequest, abRequest);
        }
        ULONG cbDone = 0;
        if (DosWrite(hPipe, abRequest, cbWire, &cbDone) != NO_ERROR || cbDone != cbWire)
            return false;
        oInFlight.add(iLineNo);
        return true;
    };

    // A request that cannot be written ends the asking, not the reading: the replies to the
    // requests already on their way may have arrived before the server closed.
    bool bWriteFailed = false;
    while (!bHere) {
        while (!bWriteFailed && oInFlight.count() < oInFlight.depth()) {
            unsigned int iLineNo = chooseLine();
            if (iLineNo == iLineEnd)
                break;
            if (!ask(iLineNo))
                bWriteFailed = true;
        }
        if (oInFlight.count() == 0) {
            bHere = bWriteFailed;
            break;
        }
        noteInFlight(oInFlight.count());
        if (pfnWhileWaiting != nullptr) {
            pfnWhileWaiting(pContext);
            pfnWhileWaiting = nullptr;
        }
        unsigned int iLineNo = oInFlight.oldest();
        ULONG cbRead = 0;
        std::int64_t tRead = nowNs();
        if (DosRead(hPipe, pLine.get(), (ULONG)iSize, &cbRead) != NO_ERROR ||
            cbRead != (ULONG)iSize) {
            bHere = true;
            break;
        }
        oInFlight.removeOldest(tRead, nowNs());
        deliverChecked(*pSink, pabCalculated, iLineNo, pLine.get(), pCompare.get(), iSize,
                       pGivenUp.get());
    }
    if (!bHere)
        return true;
    if (!bDeep)
        return false;
    // The rest of the deep view here, with the run's own preparation: the lines this client
    // had on their way are undelivered and so chosen again.
    dropPipe(phPipe);
    oInFlight.clear();
    if (!prepareDeep())
        return true;
    for (;;) {
        unsigned int iLineNo = chooseLine();
        if (iLineNo == iLineEnd)
            return true;
        computeLine(iLineNo, 0.0, 0.0, pLine.get());
        deliverChecked(*pSink, pabCalculated, iLineNo, pLine.get(), pCompare.get(), iSize,
                       pGivenUp.get());
    }
}
