// The remote client's side of the calculation pipe: the conversation of one client with one
// server.
#include <cstring>
#include <memory>
#include <new>

#include "engine/calcEngine.hpp"

void calcEngine::fillRequest(unsigned int iLineNo, structRequest* pRequest) const {
    double dLine = (double)iLineNo;
    pRequest->iSizeX = (std::uint32_t)iSizeX;
    pRequest->iMaxIterations = iMaxIterations;
    pRequest->dLimit = dLimit;
    pRequest->dXa = xa - ydx * dLine;
    pRequest->dYa = ya + xdx * dLine;
    pRequest->dXdx = xdx;
    pRequest->dYdx = ydx;
    pRequest->iMaxColors = iMaxColors;
}

void calcEngine::computeRemoteLines(const char* pPipeName, const char* pDescription,
                                    HFILE* phPipe) {
    *phPipe = 0;
    if (DosWaitNPipe(pPipeName, NP_INDEFINITE_WAIT) != NO_ERROR) {
        clientUnreached();
        return;
    }
    ULONG ulAction = 0;
    // Opened straight into the caller's handle, so that a kill at any moment leaves the pipe
    // where the caller closes it.
    if (DosOpen(pPipeName, phPipe, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
        *phPipe = 0;
        clientUnreached();
        return;
    }
    HFILE hPipe = *phPipe;
    ULONG cbDescription = (ULONG)std::strlen(pDescription) + 1;
    ULONG cbDone = 0;
    if (DosWrite(hPipe, pDescription, cbDescription, &cbDone) != NO_ERROR ||
        cbDone != cbDescription)
        return;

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
        return;

    oMtx.getMutualExclusiveAccess();
    for (;;) {
        unsigned int iLineNo;
        if (iLine < iLineEnd) {
            iLineNo = iLine++;
        } else {
            iLineNo = iLineEnd;
            for (unsigned int i = iLineFirst; i < iLineEnd; i++)
                if (pabCalculated[i] == 0 && pGivenUp[i] == 0) {
                    iLineNo = i;
                    break;
                }
            if (iLineNo == iLineEnd) {
                oMtx.freeMutualExclusiveAccess();
                return;
            }
        }
        oMtx.freeMutualExclusiveAccess();

        structRequest oRequest;
        fillRequest(iLineNo, &oRequest);
        unsigned char abRequest[cbRequest];
        encodeRequest(oRequest, abRequest);
        if (DosWrite(hPipe, abRequest, (ULONG)cbRequest, &cbDone) != NO_ERROR ||
            cbDone != (ULONG)cbRequest)
            return;
        ULONG cbRead = 0;
        if (DosRead(hPipe, pLine.get(), (ULONG)iSize, &cbRead) != NO_ERROR ||
            cbRead != (ULONG)iSize)
            return;

        // Written and checked outside the lock: every client delivers a line of its own, or,
        // late in a run, the same bytes as another client, so the clients' deliveries need not
        // wait for each other; the sink keeps each line's write and read-back whole. While the
        // line is being written its flag is 2, so that no other client asks for it again
        // meanwhile (a line a client still waits for stays 0 and can be asked for).
        oMtx.getMutualExclusiveAccess();
        if (pabCalculated[iLineNo] == 0)
            pabCalculated[iLineNo] = 2;
        oMtx.freeMutualExclusiveAccess();
        bool bHeld = false;
        for (int iTry = 0; iTry < CALC_MAX_WRITE_TRIES && !bHeld; iTry++) {
            deliverLine(iLineNo, pLine.get());
            readLine(iLineNo, pCompare.get());
            bHeld = std::memcmp(pLine.get(), pCompare.get(), iSize) == 0;
        }
        oMtx.getMutualExclusiveAccess();
        if (bHeld) {
            pabCalculated[iLineNo] = 1;
        } else {
            pGivenUp[iLineNo] = 1;
            if (pabCalculated[iLineNo] == 2)
                pabCalculated[iLineNo] = 0;
        }
    }
}
