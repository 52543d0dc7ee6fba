// The presentation-manager process and threads.
#include "classkit/pmProcess.hpp"

#include <cstdint>

namespace {

// Texts whose addresses the window fields keep; they live as long as the program.
char acEmptyTitle[] = "";

// A handle handed out through a member number travels in the pointer's value.
void* handleAsPointer(ULONG h) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h));
}

// The process of a window's message thread as pmProcess; any other process ends the program.
pmProcess* processOfWindow(windowTree* w) {
    return static_cast<pmProcess*>(w->pMsgThread->pProcess->getChainMember(MEMBER_PMPROCESS));
}

} // namespace

// ---- pmProcess ------------------------------------------------------------------------------

pmProcess::pmProcess(int argcNew, char** argvNew) : process(argcNew, argvNew) {}

pmProcess::~pmProcess() {}

unsigned int pmProcess::create() {
    // The adopted constructor has already made the new object the primary thread.
    pmMsgThread* pThread = new pmMsgThread(this);
    pProcessThread = pThread;
    if (pThread == nullptr) {
        return 0;
    }
    if (pThread->isSuccessfull()) {
        return 1;
    }
    delete pThread;
    pProcessThread = nullptr;
    return 0;
}

void* pmProcess::getChainMember(unsigned int iNumber) {
    if (iNumber == MEMBER_PMPROCESS) {
        return static_cast<pmProcess*>(this);
    }
    return process::getChainMember(iNumber);
}

// ---- pmThread -------------------------------------------------------------------------------

pmThread::pmThread(pmProcess* p) : thread(0u, p), hab(0) {
    hab = WinInitialize(0);
}

pmThread::pmThread(pmProcess* p, chain* ch) : thread(p, ch), hab(0) {
    // The anchor block is obtained on the constructing thread; the layer's anchor blocks are
    // not tied to a thread and may be released from any thread.
    hab = WinInitialize(0);
}

pmThread::~pmThread() {
    // A started thread that is deleted from another thread ends before its anchor block goes.
    killThread();
    if (hab != 0) {
        WinTerminate(hab);
        hab = 0;
    }
}

void* pmThread::getChainElementMember(unsigned int iNumber) {
    switch (iNumber) {
    case MEMBER_PMTHREAD:
        return static_cast<pmThread*>(this);
    case MEMBER_PMTHREAD_HAB:
        return handleAsPointer(hab);
    default:
        return thread::getChainElementMember(iNumber);
    }
}

// ---- pmMsgThread ----------------------------------------------------------------------------

pmMsgThread::pmMsgThread(pmProcess* p) : pmThread(p), hmq(0), structTreeWindows(nullptr) {
    hmq = WinCreateMsgQueue(hab, 0);
}

pmMsgThread::~pmMsgThread() {
    // The window objects still in the tree go while the queue that their windows live on
    // exists, so each unbinds a live window; destroying the queue then removes those windows.
    structTreeWindows.foreach (MSG_CHAIN_DELETE, nullptr);
    if (hmq != 0) {
        WinDestroyMsgQueue(hmq);
        hmq = 0;
    }
}

unsigned int pmMsgThread::create() {
    processWindow* pWindow = new processWindow(this, 0, acEmptyTitle);
    if (pWindow == nullptr) {
        return 0;
    }
    if (!pWindow->isSuccessfull()) {
        delete pWindow;
        return 0;
    }
    return 1;
}

unsigned int pmMsgThread::initPost() {
    if (structTreeWindows.foreach (MSG_WINDOW_INIT, nullptr) != 0) {
        // A window failed and has deleted itself: take the others out of service again; the
        // rollback of init then destroys their PM windows.
        structTreeWindows.foreach (MSG_WINDOW_DESTRUCT, nullptr);
        return 0;
    }
    return 1;
}

void pmMsgThread::doSomething() {
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
        WinDispatchMsg(hab, &qmsg);
    }
}

void pmMsgThread::destructPre() {
    structTreeWindows.foreach (MSG_WINDOW_DESTRUCT, nullptr);
}

void pmMsgThread::destruct() {
    structTreeWindows.foreach (MSG_WINDOW_DESTROY, nullptr);
}

void* pmMsgThread::getChainElementMember(unsigned int iNumber) {
    switch (iNumber) {
    case MEMBER_PMMSGTHREAD:
        return static_cast<pmMsgThread*>(this);
    case MEMBER_PMMSGTHREAD_HMQ:
        return handleAsPointer(hmq);
    default:
        return pmThread::getChainElementMember(iNumber);
    }
}

// ---- pmWindowThread -------------------------------------------------------------------------

pmWindowThread::pmWindowThread(windowTree* w)
    : pmThread(processOfWindow(w), &w->chainThreads), pWindow(w), iClassF(PRTYC_REGULAR),
      iValueF(0), iClassB(PRTYC_IDLETIME), iValueB(0) {
    // The OS thread waits for startThread; it starts at the priority the focus selects.
    toBeCalledForeachElement(w->bFocus ? MSG_THREAD_FOCUS : MSG_THREAD_BACKGROUND, nullptr);
}

pmWindowThread::pmWindowThread(windowTree* w, std::nullptr_t)
    : pmThread(processOfWindow(w), nullptr), pWindow(w), iClassF(PRTYC_REGULAR), iValueF(0),
      iClassB(PRTYC_IDLETIME), iValueB(0) {}

pmWindowThread::~pmWindowThread() {
    killThread();
}

int pmWindowThread::toBeCalledForeachElement(unsigned int iMessage, void* pParameter) {
    if (iMessage == MSG_THREAD_BACKGROUND || iMessage == MSG_THREAD_FOCUS) {
        // No information block when the OS thread never started.
        if (pTIB != nullptr && pTIB->tib_ptib2 != nullptr) {
            ULONG iClass = iMessage == MSG_THREAD_FOCUS ? iClassF : iClassB;
            ULONG iLevel = iMessage == MSG_THREAD_FOCUS ? iValueF : iValueB;
            // The delta is relative to the level in effect: the low byte of tib2_ulpri.
            ULONG iPri = __atomic_load_n(&pTIB->tib_ptib2->tib2_ulpri, __ATOMIC_RELAXED);
            LONG iDelta = static_cast<LONG>(iLevel) - static_cast<LONG>(iPri & 0xFF);
            DosSetPriority(PRTYS_THREAD, iClass, iDelta, pTIB->tib_ptib2->tib2_ultid);
        }
        return 0;
    }
    return thread::toBeCalledForeachElement(iMessage, pParameter);
}
