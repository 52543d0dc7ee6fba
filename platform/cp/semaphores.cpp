// Mutex and event semaphores and the critical section, on a pthread mutex plus condition
// variable each. The waits are the cancellation points of the layer: a thread killed while it
// waits leaves through a forced unwind whose destructors unlock the pthread mutex and undo the
// waiter count; a thread that ends (or is killed) while it owns mutex semaphores releases them
// in its exit guard (releaseOwnedSemaphores).
#include "threadInternal.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace cp {

namespace {

// Request count limit of one owner (each request needs its own release).
constexpr ULONG iMaxRequests = 0xFFFF;

// Holds a pthread mutex locked for its scope; the destructor also runs in a forced unwind.
class lockScope {
public:
    explicit lockScope(pthread_mutex_t& m) noexcept : mtx(m) { pthread_mutex_lock(&mtx); }
    ~lockScope() { pthread_mutex_unlock(&mtx); }
    lockScope(const lockScope&) = delete;
    lockScope& operator=(const lockScope&) = delete;

private:
    pthread_mutex_t& mtx;
};

// Counts one waiter for its scope (under the semaphore's pthread mutex).
class waiterScope {
public:
    explicit waiterScope(ULONG& i) noexcept : iWaiters(i) { ++iWaiters; }
    ~waiterScope() { --iWaiters; }
    waiterScope(const waiterScope&) = delete;
    waiterScope& operator=(const waiterScope&) = delete;

private:
    ULONG& iWaiters;
};

// The absolute CLOCK_MONOTONIC time ulTimeout milliseconds from now.
timespec deadlineIn(ULONG ulTimeout) noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ulTimeout / 1000;
    t.tv_nsec += static_cast<long>(ulTimeout % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// A condition variable that measures timeouts on the monotonic clock.
void initMonotonicCond(pthread_cond_t* pCond) noexcept {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(pCond, &attr);
    pthread_condattr_destroy(&attr);
}

// One wait on cond (mutex locked by the caller), cancellable as the caller was before
// noCancel. Returns 0 or ETIMEDOUT.
int waitOnce(pthread_cond_t* pCond, pthread_mutex_t* pMtx, bool bTimed, const timespec& tEnd,
             const noCancelScope& noCancel) {
    cancelPoint wait(noCancel);
    return bTimed ? pthread_cond_timedwait(pCond, pMtx, &tEnd) : pthread_cond_wait(pCond, pMtx);
}

} // namespace

struct mutexSem {
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    threadRecord* pOwner = nullptr; // null while nobody owns it
    ULONG iCount = 0;               // requests of the owner not yet released
    ULONG iWaiters = 0;
    ULONG iSpinning = 0; // requesters that poll bBusy before they wait
    bool bClosed = false;
    // pOwner != nullptr, for requesters that poll without the pthread mutex.
    std::atomic<bool> bBusy{false};
    // Links in the owner's list of owned semaphores.
    mutexSem* pOwnedNext = nullptr;
    mutexSem* pOwnedPrev = nullptr;

    mutexSem() noexcept {
        pthread_mutex_init(&mtx, nullptr);
        initMonotonicCond(&cond);
    }
    ~mutexSem() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mtx);
    }
    mutexSem(const mutexSem&) = delete;
    mutexSem& operator=(const mutexSem&) = delete;
};

struct eventSem {
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    bool bPosted = false;
    ULONG iPostCount = 0;  // posts since the last reset
    ULONG iGeneration = 0; // counts posts, so a post releases its waiters even if reset at once
    ULONG iWaiters = 0;
    bool bClosed = false;

    eventSem() noexcept {
        pthread_mutex_init(&mtx, nullptr);
        initMonotonicCond(&cond);
    }
    ~eventSem() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mtx);
    }
    eventSem(const eventSem&) = delete;
    eventSem& operator=(const eventSem&) = delete;
};

namespace {

// Owner list of a thread; changed only by the owning thread (under the semaphore's mutex).
void linkOwned(threadRecord* pThread, mutexSem* pSem) noexcept {
    pSem->pOwnedPrev = nullptr;
    pSem->pOwnedNext = pThread->pOwnedFirst;
    if (pThread->pOwnedFirst)
        pThread->pOwnedFirst->pOwnedPrev = pSem;
    pThread->pOwnedFirst = pSem;
}

void unlinkOwned(threadRecord* pThread, mutexSem* pSem) noexcept {
    if (pSem->pOwnedPrev)
        pSem->pOwnedPrev->pOwnedNext = pSem->pOwnedNext;
    else
        pThread->pOwnedFirst = pSem->pOwnedNext;
    if (pSem->pOwnedNext)
        pSem->pOwnedNext->pOwnedPrev = pSem->pOwnedPrev;
    pSem->pOwnedNext = pSem->pOwnedPrev = nullptr;
}

void takeMutex(mutexSem& sem, threadRecord* pSelf) noexcept {
    sem.pOwner = pSelf;
    sem.bBusy.store(true, std::memory_order_relaxed);
    sem.iCount = 1;
    linkOwned(pSelf, &sem);
}

// Gives the semaphore up (under its pthread mutex) and wakes one waiter. One is enough: the
// woken waiter takes the semaphore, or finds that another thread took it first, whose release
// wakes the next; a waiter that leaves without it passes the wake-up on (mutexWaiterScope).
void freeMutexLocked(mutexSem& sem) noexcept {
    sem.pOwner = nullptr;
    sem.bBusy.store(false, std::memory_order_release);
    sem.iCount = 0;
    if (sem.iWaiters > 0)
        pthread_cond_signal(&sem.cond);
}

// Counts one waiter of a mutex semaphore for its scope (under its pthread mutex). A waiter that
// leaves while the semaphore is free without taking it (it was killed in the wait) may have
// been the one a release woke: it wakes the next waiter, so that none sleeps on a free
// semaphore. The destructor also runs in the forced unwind of a kill, before the lock goes.
class mutexWaiterScope {
public:
    explicit mutexWaiterScope(mutexSem& semNew) noexcept : sem(semNew) { ++sem.iWaiters; }
    ~mutexWaiterScope() {
        --sem.iWaiters;
        if (sem.pOwner == nullptr && sem.iWaiters > 0 && !sem.bClosed)
            pthread_cond_signal(&sem.cond);
    }
    mutexWaiterScope(const mutexWaiterScope&) = delete;
    mutexWaiterScope& operator=(const mutexWaiterScope&) = delete;

private:
    mutexSem& sem;
};

// How long a requester polls a busy mutex semaphore before it sleeps. Most owners hold one for
// a few microseconds, less than the wake-up of a sleeping thread costs (docs/measured.md,
// "Waking a sleeping thread"); a convoy of sleepers, each woken only to find it taken again,
// serialises every thread that uses it.
constexpr std::int64_t iMutexPollNs = 50'000;

// With the pthread mutex held on entry and on return: polls (with the pthread mutex released,
// at no cancellation point) for a short time while the machine has a processor to spare.
// True when the semaphore is free at the end and the caller is to take it.
bool pollWhileBusy(mutexSem& sem) noexcept {
    spinnerScope oSpin(true);
    if (!oSpin.maySpin())
        return false;
    ++sem.iSpinning;
    pthread_mutex_unlock(&sem.mtx);
    const std::int64_t tStart = monotonicNs();
    for (unsigned int iRound = 0; sem.bBusy.load(std::memory_order_acquire); ++iRound) {
        if (monotonicNs() - tStart >= iMutexPollNs)
            break;
        spinnerScope::relax(iRound);
    }
    oSpin.end();
    pthread_mutex_lock(&sem.mtx);
    --sem.iSpinning;
    return sem.pOwner == nullptr && !sem.bClosed;
}

APIRET requestMutex(mutexSem& sem, threadRecord* pSelf, ULONG ulTimeout,
                    const noCancelScope& noCancel) {
    lockScope lock(sem.mtx);
    if (sem.bClosed)
        return ERROR_INVALID_HANDLE;
    if (sem.pOwner == pSelf) {
        if (sem.iCount >= iMaxRequests)
            return ERROR_TOO_MANY_SEM_REQUESTS;
        ++sem.iCount;
        return NO_ERROR;
    }
    if (sem.pOwner == nullptr) {
        takeMutex(sem, pSelf);
        return NO_ERROR;
    }
    if (ulTimeout == SEM_IMMEDIATE_RETURN)
        return ERROR_TIMEOUT;
    bool bTimed = ulTimeout != SEM_INDEFINITE_WAIT;
    timespec tEnd{};
    if (bTimed)
        tEnd = deadlineIn(ulTimeout);
    if (pollWhileBusy(sem)) {
        takeMutex(sem, pSelf);
        return NO_ERROR;
    }
    if (sem.bClosed)
        return ERROR_INVALID_HANDLE;
    mutexWaiterScope waiter(sem);
    while (sem.pOwner && !sem.bClosed) {
        // A waiter that times out takes the semaphore anyway when it became free.
        if (waitOnce(&sem.cond, &sem.mtx, bTimed, tEnd, noCancel) == ETIMEDOUT && sem.pOwner)
            return ERROR_TIMEOUT;
    }
    if (sem.bClosed)
        return ERROR_INVALID_HANDLE;
    takeMutex(sem, pSelf);
    return NO_ERROR;
}

APIRET releaseMutex(mutexSem& sem, threadRecord* pSelf) noexcept {
    lockScope lock(sem.mtx);
    if (sem.bClosed)
        return ERROR_INVALID_HANDLE;
    if (sem.pOwner != pSelf || pSelf == nullptr)
        return ERROR_NOT_OWNER;
    if (--sem.iCount == 0) {
        unlinkOwned(pSelf, &sem);
        freeMutexLocked(sem);
    }
    return NO_ERROR;
}

// The process-wide critical section: a mutex semaphore outside the handle table, so a thread
// that ends inside it releases it like any other.
mutexSem& critSec() {
    static mutexSem* pSem = new mutexSem;
    return *pSem;
}

} // namespace

void releaseOwnedSemaphores(threadRecord* pThread) noexcept {
    while (mutexSem* pSem = pThread->pOwnedFirst) {
        lockScope lock(pSem->mtx);
        unlinkOwned(pThread, pSem);
        freeMutexLocked(*pSem);
    }
}

} // namespace cp

using namespace cp;

// ---- Mutex semaphores -----------------------------------------------------------------------

// The name and DC_SEM_SHARED are accepted and ignored: every semaphore is private to the
// process. fState TRUE makes the caller the owner (one request).
APIRET DosCreateMutexSem(PCSZ, PHMTX phmtx, ULONG, BOOL32 fState) {
    if (!phmtx)
        return ERROR_INVALID_PARAMETER;
    noCancelScope noCancel;
    *phmtx = NULLHANDLE;
    threadRecord* pSelf = nullptr;
    if (fState && !(pSelf = currentThread()))
        return ERROR_NOT_ENOUGH_MEMORY;
    std::shared_ptr<mutexSem> pSem;
    try {
        pSem = std::make_shared<mutexSem>();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (fState) {
        pSem->pOwner = pSelf;
        pSem->bBusy.store(true, std::memory_order_relaxed);
        pSem->iCount = 1;
        linkOwned(pSelf, pSem.get());
    }
    mutexSem* pRaw = pSem.get();
    HMTX h = processTable<mutexSem>().add(std::move(pSem));
    if (!h) {
        if (fState)
            unlinkOwned(pSelf, pRaw);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *phmtx = h;
    return NO_ERROR;
}

// Waits (a cancellation point) until the semaphore is free or the caller owns it already.
// ulTimeout in milliseconds; SEM_IMMEDIATE_RETURN does not wait; ERROR_TIMEOUT when it expires.
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout) {
    noCancelScope noCancel;
    std::shared_ptr<mutexSem> pSem = processTable<mutexSem>().find(hmtx);
    if (!pSem)
        return ERROR_INVALID_HANDLE;
    threadRecord* pSelf = currentThread();
    if (!pSelf)
        return ERROR_NOT_ENOUGH_MEMORY;
    return requestMutex(*pSem, pSelf, ulTimeout, noCancel);
}

// ERROR_NOT_OWNER when the caller does not own the semaphore.
APIRET DosReleaseMutexSem(HMTX hmtx) {
    noCancelScope noCancel;
    std::shared_ptr<mutexSem> pSem = processTable<mutexSem>().find(hmtx);
    if (!pSem)
        return ERROR_INVALID_HANDLE;
    return releaseMutex(*pSem, currentThread());
}

// ERROR_SEM_BUSY while some thread owns the semaphore or waits for it.
APIRET DosCloseMutexSem(HMTX hmtx) {
    noCancelScope noCancel;
    return processTable<mutexSem>().remove(hmtx, [](mutexSem& sem) {
        lockScope lock(sem.mtx);
        if (sem.pOwner || sem.iWaiters || sem.iSpinning)
            return APIRET(ERROR_SEM_BUSY);
        sem.bClosed = true;
        return APIRET(NO_ERROR);
    });
}

// ---- Event semaphores -----------------------------------------------------------------------

// The name and the flags are accepted and ignored; fState TRUE creates it posted.
APIRET DosCreateEventSem(PCSZ, PHEV phev, ULONG, BOOL32 fState) {
    if (!phev)
        return ERROR_INVALID_PARAMETER;
    noCancelScope noCancel;
    *phev = NULLHANDLE;
    std::shared_ptr<eventSem> pSem;
    try {
        pSem = std::make_shared<eventSem>();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (fState) {
        pSem->bPosted = true;
        pSem->iPostCount = 1;
    }
    HEV h = processTable<eventSem>().add(std::move(pSem));
    if (!h)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phev = h;
    return NO_ERROR;
}

// Releases every waiter. A post on a posted semaphore counts and returns ERROR_ALREADY_POSTED.
APIRET DosPostEventSem(HEV hev) {
    noCancelScope noCancel;
    std::shared_ptr<eventSem> pSem = processTable<eventSem>().find(hev);
    if (!pSem)
        return ERROR_INVALID_HANDLE;
    lockScope lock(pSem->mtx);
    if (pSem->bClosed)
        return ERROR_INVALID_HANDLE;
    if (pSem->iPostCount < 0xFFFF)
        ++pSem->iPostCount;
    if (pSem->bPosted)
        return ERROR_ALREADY_POSTED;
    pSem->bPosted = true;
    ++pSem->iGeneration;
    pthread_cond_broadcast(&pSem->cond);
    return NO_ERROR;
}

// Waits (a cancellation point) until the semaphore is posted; returns at once when it is.
// ERROR_TIMEOUT when ulTimeout milliseconds pass first.
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
    noCancelScope noCancel;
    std::shared_ptr<eventSem> pSem = processTable<eventSem>().find(hev);
    if (!pSem)
        return ERROR_INVALID_HANDLE;
    eventSem& sem = *pSem;
    lockScope lock(sem.mtx);
    if (sem.bClosed)
        return ERROR_INVALID_HANDLE;
    if (sem.bPosted)
        return NO_ERROR;
    if (ulTimeout == SEM_IMMEDIATE_RETURN)
        return ERROR_TIMEOUT;
    bool bTimed = ulTimeout != SEM_INDEFINITE_WAIT;
    timespec tEnd{};
    if (bTimed)
        tEnd = deadlineIn(ulTimeout);
    ULONG iGeneration = sem.iGeneration;
    waiterScope waiter(sem.iWaiters);
    while (!sem.bPosted && sem.iGeneration == iGeneration && !sem.bClosed) {
        if (waitOnce(&sem.cond, &sem.mtx, bTimed, tEnd, noCancel) == ETIMEDOUT && !sem.bPosted &&
            sem.iGeneration == iGeneration)
            return ERROR_TIMEOUT;
    }
    return sem.bClosed ? ERROR_INVALID_HANDLE : NO_ERROR;
}

// Stores the post count since the last reset into *pulPostCt (if given) and resets it;
// ERROR_ALREADY_RESET when it was not posted.
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt) {
    noCancelScope noCancel;
    std::shared_ptr<eventSem> pSem = processTable<eventSem>().find(hev);
    if (!pSem)
        return ERROR_INVALID_HANDLE;
    lockScope lock(pSem->mtx);
    if (pSem->bClosed)
        return ERROR_INVALID_HANDLE;
    if (pulPostCt)
        *pulPostCt = pSem->iPostCount;
    if (!pSem->bPosted)
        return ERROR_ALREADY_RESET;
    pSem->bPosted = false;
    pSem->iPostCount = 0;
    return NO_ERROR;
}

// ERROR_SEM_BUSY while a thread waits on it.
APIRET DosCloseEventSem(HEV hev) {
    noCancelScope noCancel;
    return processTable<eventSem>().remove(hev, [](eventSem& sem) {
        lockScope lock(sem.mtx);
        if (sem.iWaiters)
            return APIRET(ERROR_SEM_BUSY);
        sem.bClosed = true;
        return APIRET(NO_ERROR);
    });
}

// ---- Critical section -----------------------------------------------------------------------

// One process-wide re-entrant lock (Linux cannot stop the other threads; the few places that
// use it take this lock). Waiting for it is a cancellation point like any semaphore wait.
APIRET DosEnterCritSec() {
    noCancelScope noCancel;
    threadRecord* pSelf = currentThread();
    if (!pSelf)
        return ERROR_NOT_ENOUGH_MEMORY;
    return requestMutex(critSec(), pSelf, SEM_INDEFINITE_WAIT, noCancel);
}

// ERROR_NOT_OWNER when the caller is not inside the critical section.
APIRET DosExitCritSec() {
    noCancelScope noCancel;
    return releaseMutex(critSec(), currentThread());
}
