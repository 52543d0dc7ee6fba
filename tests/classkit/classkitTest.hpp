// Helpers shared by the CLASSKIT tests: chain invariants, lock probes and waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classkit/chain.hpp"

// Walks ch forwards and backwards and compares it with the expected elements: pFirst, pLast,
// the count, every pParent, pPrev mirroring pSucc. Reports the first difference.
inline ::testing::AssertionResult chainIs(chain& ch, const std::vector<chainElement*>& expected) {
    std::size_t n = expected.size();
    if (ch.iNumberOfElements != n) {
        return ::testing::AssertionFailure()
               << "count " << ch.iNumberOfElements << ", expected " << n;
    }
    if ((ch.pFirst == nullptr) != (n == 0) || (ch.pLast == nullptr) != (n == 0)) {
        return ::testing::AssertionFailure() << "pFirst/pLast do not match an empty chain";
    }
    chainElement* pPrev = nullptr;
    chainElement* e = ch.pFirst;
    for (std::size_t i = 0; i < n; i++) {
        if (e != expected[i]) {
            return ::testing::AssertionFailure() << "forward position " << i << " differs";
        }
        if (e->pParent != &ch) {
            return ::testing::AssertionFailure() << "pParent of position " << i << " is wrong";
        }
        if (e->pPrev != pPrev) {
            return ::testing::AssertionFailure() << "pPrev of position " << i << " is wrong";
        }
        pPrev = e;
        e = e->pSucc;
    }
    if (e != nullptr) {
        return ::testing::AssertionFailure() << "chain goes on after the last expected element";
    }
    if (ch.pLast != pPrev) {
        return ::testing::AssertionFailure() << "pLast is not the last element";
    }
    // Backwards from pLast.
    e = ch.pLast;
    for (std::size_t i = n; i > 0; i--) {
        if (e != expected[i - 1]) {
            return ::testing::AssertionFailure() << "backward position " << i - 1 << " differs";
        }
        e = e->pPrev;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult isFree(chainElement& e) {
    if (e.pParent != nullptr || e.pPrev != nullptr || e.pSucc != nullptr) {
        return ::testing::AssertionFailure() << "element still has links";
    }
    return ::testing::AssertionSuccess();
}

// Nonzero when another thread can take the mutex of o at once (nobody else holds it).
inline bool isFreeElsewhere(mtxObject& o) {
    APIRET rc = 1;
    std::thread t([&] {
        rc = DosRequestMutexSem(o.hMtxAccess, SEM_IMMEDIATE_RETURN);
        if (rc == NO_ERROR) {
            DosReleaseMutexSem(o.hMtxAccess);
        }
    });
    t.join();
    return rc == NO_ERROR;
}

// Waits up to 10 s for the condition; true when it became true.
inline bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
