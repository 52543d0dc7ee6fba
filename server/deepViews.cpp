// The deep views a server holds, shared between its connections.
#include "server/deepViews.hpp"

#include <chrono>
#include <pthread.h>
#include <utility>
#include <vector>

// Hands out deep views from a map keyed by their opening bytes. The first request for a key puts a
// preparing entry in the map and runs the preparation without the mutex; later requests for that
// key count themselves in and wait on cvPrepared. The mutex guards the map and the entries, while
// bStop is atomic because the unlocked preparation is handed its address. Each entry that acquire
// returns needs one release, since the entry is erased when its count reaches zero.
struct deepViewCache::entry {
    std::string sKey;
    enum class state { preparing, ready, failed } eState = state::preparing;
    void* pPrepared = nullptr;
    pFctReleaseDeep pfnRelease = nullptr;
    std::atomic<std::uint32_t> bStop{0};
    unsigned iUsers = 0;
    // The users whose clients are asked while the view is prepared.
    std::vector<std::pair<std::uint64_t, std::function<bool()>>> aGone;
};

deepViewCache::deepViewCache(std::size_t iMaxViewsNew) : iMaxViews(iMaxViewsNew) {}

deepViewCache::~deepViewCache() {
    for (auto& o : mapViews)
        if (o.second->pPrepared != nullptr)
            o.second->pfnRelease(o.second->pPrepared);
}

const void* deepViewCache::prepared(const entry* p) {
    return p->pPrepared;
}

void deepViewCache::dropGone(entry* p, std::uint64_t iUser) {
    for (auto it = p->aGone.begin(); it != p->aGone.end(); ++it)
        if (it->first == iUser) {
            p->aGone.erase(it);
            return;
        }
}

void deepViewCache::leave(std::unique_lock<std::mutex>& lock, entry* p) {
    if (--p->iUsers != 0 || p->eState == entry::state::preparing)
        return;
    // The last user: the view goes, released outside the lock (freeing big tables takes time).
    void* pPrepared = p->pPrepared;
    // Both values are copied first because the erase destroys the entry, and p dangles from then
    // on. Erasing before unlocking keeps a new request for this key from finding a view that is
    // being freed.
    pFctReleaseDeep pfnRelease = p->pfnRelease;
    mapViews.erase(p->sKey);
    lock.unlock();
    if (pPrepared != nullptr)
        pfnRelease(pPrepared);
    lock.lock();
}

deepViewCache::entry* deepViewCache::acquire(const std::string& sKey, pFctPrepareDeep pfnPrepare,
                                             pFctReleaseDeep pfnRelease, const deepView& oView,
                                             std::function<bool()> fnGone, deepStatus* pStatus,
                                             bool* pbGone, bool* pbShared) {
    *pbGone = false;
    *pbShared = false;
    std::unique_lock<std::mutex> lock(mtx);
    if (bStopping) {
        *pStatus = deepStatus::busy;
        return nullptr;
    }
    const std::uint64_t iUser = iNextUser++;
    auto it = mapViews.find(sKey);
    entry* p = nullptr;
    if (it == mapViews.end()) {
        // The limit counts keys, not users: with iMaxViews 2 and two views held, a third key gets
        // busy at once, while another user of a held key still joins.
        if (mapViews.size() >= iMaxViews) {
            *pStatus = deepStatus::busy;
            return nullptr;
        }
        auto pNew = std::make_unique<entry>();
        pNew->sKey = sKey;
        pNew->pfnRelease = pfnRelease;
        // The preparing thread counts as a user, so the entry outlives the unlocked preparation
        // even when a waiter comes and leaves (1, 2, 1).
        pNew->iUsers = 1;
        pNew->aGone.emplace_back(iUser, fnGone);
        p = pNew.get();
        mapViews.emplace(sKey, std::move(pNew));
        // The preparation runs outside the lock: other views are found and made meanwhile.
        lock.unlock();
        void* pPrepared = pfnPrepare(&oView, &p->bStop);
        lock.lock();
        p->pPrepared = pPrepared;
        p->eState = pPrepared != nullptr ? entry::state::ready : entry::state::failed;
        cvPrepared.notify_all();
        if (pPrepared == nullptr)
            *pbGone = fnGone();
    } else {
        p = it->second.get();
        *pbShared = true;
        // A failed entry can be found until its last user leaves; whoever joins it then skips the
        // wait and gets prepareFailed without a new attempt.
        p->iUsers++;
        p->aGone.emplace_back(iUser, fnGone);
        // Cancellation stays off while the lock may be held, so that a killed thread never
        // leaves it locked; a stop ends the wait within the interval.
        int iOldCancel;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOldCancel);
        while (p->eState == entry::state::preparing && !bStopping && !*pbGone) {
            cvPrepared.wait_for(lock, std::chrono::milliseconds(20));
            if (p->eState == entry::state::preparing)
                *pbGone = fnGone();
        }
        pthread_setcancelstate(iOldCancel, &iOldCancel);
    }
    // pollStops asks the callbacks under the same mutex, so once this one is removed no other
    // thread calls it after acquire returns.
    dropGone(p, iUser);
    if (p->eState == entry::state::ready) {
        *pbGone = false;
        *pStatus = deepStatus::ready;
        return p;
    }
    *pStatus = bStopping ? deepStatus::busy : deepStatus::prepareFailed;
    leave(lock, p);
    return nullptr;
}

void deepViewCache::release(entry* p) {
    std::unique_lock<std::mutex> lock(mtx);
    leave(lock, p);
}

void deepViewCache::pollStops() {
    std::lock_guard<std::mutex> lock(mtx);
    for (auto& o : mapViews) {
        entry& e = *o.second;
        if (e.eState != entry::state::preparing || e.bStop.load() != 0)
            continue;
        // Without users the loop below would leave the flag true, so an empty list starts as
        // false.
        bool bAllGone = !e.aGone.empty();
        for (auto& oUser : e.aGone)
            bAllGone = bAllGone && oUser.second();
        if (bAllGone)
            e.bStop.store(1);
    }
}

void deepViewCache::stopAll() {
    std::lock_guard<std::mutex> lock(mtx);
    // Set under the mutex, so a request either sees it and gets busy or already has its entry in
    // the map for the loop below to stop.
    bStopping = true;
    for (auto& o : mapViews)
        o.second->bStop.store(1);
    cvPrepared.notify_all();
}

std::size_t deepViewCache::views() {
    std::lock_guard<std::mutex> lock(mtx);
    return mapViews.size();
}
