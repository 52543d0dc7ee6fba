// Internal records of the control-program part: the thread registry's records, the semaphores'
// core and a handle table. Only for the sources of this folder.
#pragma once

#include "cpInternal.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <sys/types.h>
#include <unordered_map>
#include <utility>

namespace cp {

struct mutexSem;

// One thread known to the layer: made by DosCreateThread, or on first use for a thread that the
// layer did not create (the primary thread, threads of other libraries).
struct threadRecord {
    TID tid = 0;
    pthread_t hThread{};
    pid_t iLinuxTid = 0;       // 0 before the thread started and after it ended
    bool bLayerThread = false; // made by DosCreateThread: joinable, joined only by a killer
    bool bStarted = false;     // the thread has recorded its Linux id and information block
    bool bClaimed = false;     // a killer joins the thread and frees the record
    PFNTHREAD pFct = nullptr;
    void* pParam = nullptr;
    TIB tib{};
    TIB2 tib2{};
    // Mutex semaphores (and the critical section) this thread owns; touched only by the thread.
    mutexSem* pOwnedFirst = nullptr;
    // Killable calls (DosCallKillable): the thread is in one (set and cleared by the thread),
    // a killer wants the thread gone (set by DosKillThread), and the thread has the kill signal
    // unblocked (touched only by the thread).
    std::atomic<bool> bInKillable{false};
    std::atomic<bool> bKillRequested{false};
    bool bKillSignalReady = false;
};

// The calling thread's record, made on first use; null only when memory is exhausted.
threadRecord* currentThread() noexcept;

// Releases every mutex semaphore the thread still owns (at the thread's end, also a killed one).
void releaseOwnedSemaphores(threadRecord* pThread) noexcept;

// Handles of one kind: number -> shared object. The object stays alive while an operation that
// looked it up still uses it, even when another thread closes the handle meanwhile.
template <class T> class handleTable {
public:
    // Returns the new handle, or 0 when memory is exhausted.
    ULONG add(std::shared_ptr<T> p) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mtx);
            for (;;) { // after the numbers wrapped, skip those still in use
                ULONG h = newHandleNumber();
                if (map.emplace(h, p).second)
                    return h;
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    std::shared_ptr<T> find(ULONG h) noexcept {
        std::lock_guard<std::mutex> lock(mtx);
        auto it = map.find(h);
        return it == map.end() ? nullptr : it->second;
    }
    // Removes the handle when canRemove(object) returns NO_ERROR (called under the table's
    // lock, so no new look-up can happen meanwhile); returns that code, or ERROR_INVALID_HANDLE.
    // The object itself goes when its last user drops it.
    template <class F> APIRET remove(ULONG h, F canRemove) noexcept {
        std::shared_ptr<T> p;
        APIRET rc;
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = map.find(h);
            if (it == map.end())
                return ERROR_INVALID_HANDLE;
            rc = canRemove(*it->second);
            if (rc != NO_ERROR)
                return rc;
            p = std::move(it->second);
            map.erase(it);
        }
        return NO_ERROR; // p released here, outside the table's lock
    }

private:
    std::mutex mtx;
    std::unordered_map<ULONG, std::shared_ptr<T>> map;
};

// A table that lives until the process ends (never destroyed: other threads may still use it
// while static objects are destroyed at exit).
template <class T> handleTable<T>& processTable() {
    static handleTable<T>* pTable = new handleTable<T>;
    return *pTable;
}

} // namespace cp
