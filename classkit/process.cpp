// Process and thread objects.
#include "classkit/process.hpp"

#include <cstdlib>
#include <new>

namespace {

// Lives on the creator's stack while createThread waits for the new thread.
struct startBlock {
    HEV hEventStarted;
    thread* pThread;
};

// Stack size of every started thread.
constexpr ULONG iThreadStackSize = 1048576;

} // namespace

// ---- process ------------------------------------------------------------------------------

process::process(int argcNew, char** argvNew)
    : chain(), pProcessThread(nullptr), pPIB(nullptr), argv(argvNew), argc(argcNew) {
    DosGetInfoBlocks(nullptr, &pPIB);
}

process::~process() {
    // The thread objects still in the chain are deleted while the process is whole: their
    // destructors look at pProcessThread.
    this->foreach (MSG_CHAIN_DELETE, nullptr);
}

unsigned int process::create() {
    thread* pThread = new thread(0u, this);
    if (pThread == nullptr) {
        return 0;
    }
    if (pThread->isSuccessfull()) {
        return 1;
    }
    // Its destructor clears pProcessThread.
    delete pThread;
    return 0;
}

void process::doSomething() {
    if (pProcessThread != nullptr) {
        pProcessThread->run();
    }
}

void process::destruct() {
    if (pProcessThread != nullptr) {
        delete pProcessThread;
    }
}

void* process::getChainMember(unsigned int iNumber) {
    if (iNumber == MEMBER_PROCESS) {
        return static_cast<process*>(this);
    }
    return chain::getChainMember(iNumber);
}

// ---- thread -------------------------------------------------------------------------------

thread::thread(process* p, chain* ch)
    : chainElement(ch), pTIB(nullptr), pProcess(p), hEventConstructed(0), bThreadStarted(0) {
    createThread();
}

thread::thread(unsigned int bStart, process* p)
    : chainElement(p), pTIB(nullptr), pProcess(p), hEventConstructed(0), bThreadStarted(0) {
    if (bStart) {
        createThread();
    } else {
        // Adopted: the object represents the constructing thread.
        if (p != nullptr) {
            p->pProcessThread = this;
        }
        DosGetInfoBlocks(&pTIB, nullptr);
    }
}

thread::~thread() {
    killThread();
    // A thread deleted before its release still has its start event.
    if (hEventConstructed != 0) {
        DosCloseEventSem(hEventConstructed);
        hEventConstructed = 0;
    }
    if (pProcess != nullptr && pProcess->pProcessThread == this) {
        pProcess->pProcessThread = nullptr;
    }
}

void* thread::getChainElementMember(unsigned int iNumber) {
    switch (iNumber) {
    case MEMBER_THREAD:
        return static_cast<thread*>(this);
    case MEMBER_THREAD_TIB:
        return pTIB;
    default:
        return chainElement::getChainElementMember(iNumber);
    }
}

int thread::toBeCalledForeachElement(unsigned int iMessage, void* pParameter) {
    if (iMessage == MSG_CHAIN_DELETE) {
        // The OS thread ends before any destructor takes away what it works with.
        killThread();
        delete this;
        return 0;
    }
    return chainElement::toBeCalledForeachElement(iMessage, pParameter);
}

void thread::createThread() {
    startBlock block = {0, this};
    if (DosCreateEventSem(nullptr, &hEventConstructed, 0, FALSE) != NO_ERROR) {
        hEventConstructed = 0;
        setNoSuccess();
        return;
    }
    if (DosCreateEventSem(nullptr, &block.hEventStarted, 0, FALSE) != NO_ERROR) {
        DosCloseEventSem(hEventConstructed);
        hEventConstructed = 0;
        setNoSuccess();
        return;
    }
    TID tid = 0;
    bThreadStarted = 1;
    if (DosCreateThread(&tid, threadProcedure, &block, CREATE_READY | STACK_SPARSE,
                        iThreadStackSize) != NO_ERROR) {
        // Nothing waits for the events: report failure rather than wait for a thread that
        // never runs.
        bThreadStarted = 0;
        DosCloseEventSem(block.hEventStarted);
        DosCloseEventSem(hEventConstructed);
        hEventConstructed = 0;
        setNoSuccess();
        return;
    }
    // Returns once the new thread has recorded pTIB.
    DosWaitEventSem(block.hEventStarted, SEM_INDEFINITE_WAIT);
    DosCloseEventSem(block.hEventStarted);
}

void thread::startThread() {
    if (hEventConstructed != 0) {
        DosPostEventSem(hEventConstructed);
    }
}

void thread::killThread() {
    if (!bThreadStarted || pTIB == nullptr) {
        return;
    }
    PTIB pCallerTIB = nullptr;
    DosGetInfoBlocks(&pCallerTIB, nullptr);
    TID tid = pTIB->tib_ptib2->tib2_ultid;
    if (pCallerTIB != nullptr && pCallerTIB->tib_ptib2->tib2_ultid == tid) {
        return;
    }
    // Returns when the thread is gone; its information block goes with it.
    DosKillThread(tid);
    bThreadStarted = 0;
    pTIB = nullptr;
}

void thread::killThreadsOf(chain* ch) {
    ch->getMutualExclusiveAccess();
    unsigned int iCount = 0;
    for (chainElement* p = ch->pFirst; p != nullptr; p = p->pSucc)
        iCount++;
    TID* aTids = new (std::nothrow) TID[iCount > 0 ? iCount : 1];
    thread** apThreads = new (std::nothrow) thread*[iCount > 0 ? iCount : 1];
    if (aTids != nullptr && apThreads != nullptr) {
        ULONG cTids = 0;
        for (chainElement* p = ch->pFirst; p != nullptr; p = p->pSucc) {
            thread* pThread = dynamic_cast<thread*>(p);
            if (pThread == nullptr || !pThread->bThreadStarted || pThread->pTIB == nullptr)
                continue;
            aTids[cTids] = pThread->pTIB->tib_ptib2->tib2_ultid;
            apThreads[cTids++] = pThread;
        }
        // Refused only when one of them is the calling thread: then each is ended (or left) by
        // its own killThread as before.
        if (cTids > 0 && DosKillThreads(cTids, aTids) != ERROR_INVALID_FUNCTION)
            for (ULONG i = 0; i < cTids; i++) {
                // The information block went with the OS thread.
                apThreads[i]->bThreadStarted = 0;
                apThreads[i]->pTIB = nullptr;
            }
    }
    delete[] aTids;
    delete[] apThreads;
    ch->freeMutualExclusiveAccess();
}

void thread::threadProcedure(void* pParameter) {
    startBlock* pBlock = static_cast<startBlock*>(pParameter);
    thread* pThread = pBlock->pThread;
    DosGetInfoBlocks(&pThread->pTIB, nullptr);
    // The creator's frame with the start block goes away after this post.
    DosPostEventSem(pBlock->hEventStarted);

    // By the time of the release every constructor has finished, so the virtual calls below
    // reach the final overrides.
    DosWaitEventSem(pThread->hEventConstructed, SEM_INDEFINITE_WAIT);
    HEV hEvent = pThread->hEventConstructed;
    pThread->hEventConstructed = 0;
    DosCloseEventSem(hEvent);

    pThread->run();

    // Delete the object under the lock of the chain it stands in, so a traversal of that chain
    // on another thread sees it whole or not at all.
    for (;;) {
        chain* pChain = pThread->pParent;
        if (pChain == nullptr) {
            delete pThread;
            return;
        }
        pChain->getMutualExclusiveAccess();
        if (pThread->pParent == pChain) {
            delete pThread;
            pChain->freeMutualExclusiveAccess();
            return;
        }
        // Moved to another chain meanwhile: take that one's lock instead.
        pChain->freeMutualExclusiveAccess();
    }
}
