// The deep views a server holds: each view prepared once for every connection that asks for
// it, shared while any of them uses it and released when the last one leaves.
#pragma once

#include "common/deepRequest.hpp"
#include "tessra/plugin.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class deepViewCache {
public:
    // One prepared (or preparing) view.
    struct entry;

    // At most iMaxViews different views at once, so that clients cannot make the server hold
    // more than that many references and tables.
    explicit deepViewCache(std::size_t iMaxViews);
    // Releases what is left; every user must have left.
    ~deepViewCache();
    deepViewCache(const deepViewCache&) = delete;
    deepViewCache& operator=(const deepViewCache&) = delete;

    // The view whose opening bytes are sKey: found, waited for while another connection
    // prepares it, or prepared here with pfnPrepare (and later released with pfnRelease).
    // fnGone tells whether this user's client went away; it is asked while the view is
    // prepared, from other threads too. Null when the view cannot be had: *pStatus says why,
    // *pbGone is true when the client went away meanwhile. *pbShared: whether the view was
    // another connection's.
    entry* acquire(const std::string& sKey, pFctPrepareDeep pfnPrepare, pFctReleaseDeep pfnRelease,
                   const deepView& oView, std::function<bool()> fnGone, deepStatus* pStatus,
                   bool* pbGone, bool* pbShared);
    // What the entry's preparation made (never null for an entry acquire gave out).
    static const void* prepared(const entry* p);
    // The user leaves the view; the last one releases it.
    void release(entry* p);

    // Stops each preparation whose users' clients have all gone away. Called now and then by a
    // thread that watches the connections.
    void pollStops();
    // Stops every preparation and every wait: the server stops.
    void stopAll();
    // The views held (prepared or preparing).
    std::size_t views();

private:
    std::size_t iMaxViews;
    std::mutex mtx;
    std::condition_variable cvPrepared;
    std::map<std::string, std::unique_ptr<entry>> mapViews;
    std::uint64_t iNextUser = 1;
    bool bStopping = false;

    // The user no longer asked about its client.
    static void dropGone(entry* p, std::uint64_t iUser);
    // One user fewer; the last one's leaving releases the view (the lock is let go meanwhile).
    void leave(std::unique_lock<std::mutex>& lock, entry* p);
};
