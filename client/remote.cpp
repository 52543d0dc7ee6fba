// The remote calculation client: one thread per calculation pipe, which has the window's lines
// computed by the server at that pipe and writes them into the window's bitmap.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client/tessra.hpp"

namespace {

// How often a line is written again when its read-back differs; a value the bitmap cannot hold
// would differ every time, so after that many tries the line stays undelivered.
const int iMaxWriteTries = 8;

} // namespace

void fillRequest(const menuWindowTree* pWindow, unsigned int iLineNo, structRequest* pRequest) {
    double dLine = (double)iLineNo;
    pRequest->iSizeX = (std::uint32_t)pWindow->iSizeX;
    pRequest->iMaxIterations = pWindow->iMaxIterations;
    pRequest->dLimit = pWindow->dLimit;
    pRequest->dXa = pWindow->xa - pWindow->ydx * dLine;
    pRequest->dYa = pWindow->ya + pWindow->xdx * dLine;
    pRequest->dXdx = pWindow->xdx;
    pRequest->dYdx = pWindow->ydx;
    pRequest->iMaxColors = pWindow->iMaxColors;
}

clientThread::clientThread(menuWindowTree* pWindowNew, const char* pPipeNameNew)
    : pmWindowThread(pWindowNew) {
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
    if (DosWaitNPipe(pPipeName, NP_INDEFINITE_WAIT) != NO_ERROR) {
        hPipe = 0;
        return;
    }
    ULONG ulAction = 0;
    if (DosOpen(pPipeName, &hPipe, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
        hPipe = 0;
        return;
    }
    void* pCell = (void*)(std::uintptr_t)pW->iIdSelected;
    if (pW->pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0)
        return;
    const char* pDescription = ((dLLName*)pCell)->pDescription;
    ULONG cbDescription = (ULONG)std::strlen(pDescription) + 1;
    ULONG cbDone = 0;
    if (DosWrite(hPipe, pDescription, cbDescription, &cbDone) != NO_ERROR ||
        cbDone != cbDescription)
        return;

    // Owned by the frame, so that a kill, which unwinds it, frees them too.
    // Scan lines are padded to a multiple of 4 bytes.
    std::size_t iSize = (std::size_t)pW->iSizeX;
    std::size_t iPadded = (iSize + 3) & ~(std::size_t)3;
    std::unique_ptr<unsigned char[]> pLine(new (std::nothrow) unsigned char[iPadded]());
    std::unique_ptr<unsigned char[]> pCompare(new (std::nothrow) unsigned char[iPadded]());
    std::unique_ptr<lineBitmapInfo> pInfo(new (std::nothrow) lineBitmapInfo);
    // The lines whose read-back never matched: left undelivered for the other clients, and not
    // chosen again by this one, so that it goes on with the rest and ends.
    std::unique_ptr<unsigned char[]> pGivenUp(new (std::nothrow)
                                                  unsigned char[(std::size_t)pW->iSizeY]());
    if (!pLine || !pCompare || !pInfo || !pGivenUp)
        return;
    fillLineBitmapInfo(pInfo.get(), pW->iSizeX);

    pW->oMtx.getMutualExclusiveAccess();
    for (;;) {
        unsigned int iLineNo;
        if (pW->iLine < (unsigned int)pW->iSizeY) {
            iLineNo = pW->iLine++;
        } else {
            iLineNo = (unsigned int)pW->iSizeY;
            for (unsigned int i = 0; i < (unsigned int)pW->iSizeY; i++)
                if (pW->pabCalculated[i] == 0 && pGivenUp[i] == 0) {
                    iLineNo = i;
                    break;
                }
            if (iLineNo == (unsigned int)pW->iSizeY) {
                pW->oMtx.freeMutualExclusiveAccess();
                return;
            }
        }
        pW->oMtx.freeMutualExclusiveAccess();

        structRequest oRequest;
        fillRequest(pW, iLineNo, &oRequest);
        unsigned char abRequest[REQUEST_BYTES];
        encodeRequest(oRequest, abRequest);
        if (DosWrite(hPipe, abRequest, REQUEST_BYTES, &cbDone) != NO_ERROR ||
            cbDone != REQUEST_BYTES)
            return;
        ULONG cbRead = 0;
        if (DosRead(hPipe, pLine.get(), (ULONG)iSize, &cbRead) != NO_ERROR ||
            cbRead != (ULONG)iSize)
            return;

        pW->oMtx.getMutualExclusiveAccess();
        bool bHeld = false;
        for (int iTry = 0; iTry < iMaxWriteTries && !bHeld; iTry++) {
            GpiSetBitmapBits(pW->hpsBitmap, (LONG)iLineNo, 1, (PBYTE)pLine.get(),
                             (PBITMAPINFO2)pInfo.get());
            GpiQueryBitmapBits(pW->hpsBitmap, (LONG)iLineNo, 1, (PBYTE)pCompare.get(),
                               (PBITMAPINFO2)pInfo.get());
            bHeld = std::memcmp(pLine.get(), pCompare.get(), iSize) == 0;
        }
        pW->winInvalidate(iLineNo);
        if (bHeld)
            pW->pabCalculated[iLineNo] = 1;
        else
            pGivenUp[iLineNo] = 1;
    }
}
