// Mutex and event semaphores and the critical section.
#include "platform/dos.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// A semaphore of each kind, closed at the end unless the test closed it.
class semaphoreTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(DosCreateMutexSem(nullptr, &hMtx, 0, FALSE), NO_ERROR);
        ASSERT_EQ(DosCreateEventSem(nullptr, &hEv, 0, FALSE), NO_ERROR);
        ASSERT_NE(hMtx, NULLHANDLE);
        ASSERT_NE(hEv, NULLHANDLE);
        // Handles of the two kinds must differ in value, or a call could not tell that it was
        // given one of the other kind.
        ASSERT_NE(hMtx, hEv);
    }
    // Closing is refused while a semaphore is owned or waited for, so these checks also show that
    // the test left nothing held. A handle that is still 0, because SetUp stopped early, is passed
    // over.
    void TearDown() override {
        if (hMtx) {
            EXPECT_EQ(DosCloseMutexSem(hMtx), NO_ERROR);
        }
        if (hEv) {
            EXPECT_EQ(DosCloseEventSem(hEv), NO_ERROR);
        }
    }
    // The result of one request by another thread.
    APIRET requestElsewhere(ULONG ulTimeout) {
        APIRET rc = 0;
        // Needs a thread of its own, because the calling thread may own the semaphore and would
        // then get it again without waiting. A granted request is released at once, so the helper
        // leaves the semaphore as it found it.
        std::thread t([&] {
            rc = DosRequestMutexSem(hMtx, ulTimeout);
            if (rc == NO_ERROR)
                DosReleaseMutexSem(hMtx);
        });
        // The join must come before rc is read, as the other thread writes it.
        t.join();
        return rc;
    }
    HMTX hMtx = 0;
    HEV hEv = 0;
};

// Follows the request count from 2 through 1 to 0; another thread gets the semaphore only at 0.
TEST_F(semaphoreTest, MutexIsReentrantAndEachRequestNeedsItsRelease) {
    ASSERT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hMtx, SEM_IMMEDIATE_RETURN), NO_ERROR); // owner: no wait
    EXPECT_EQ(requestElsewhere(SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);

    std::atomic<bool> bGot{false};
    std::thread waiter([&] {
        EXPECT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        bGot = true;
        EXPECT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    });
    ASSERT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    // Gives the waiter time to get in wrongly. That it is still waiting can only be seen by
    // letting some time pass.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(bGot) << "one release of two requests freed the semaphore";
    ASSERT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    waiter.join();
    EXPECT_TRUE(bGot);
    // The waiter has released it too, so nobody owns it now.
    EXPECT_EQ(DosReleaseMutexSem(hMtx), ERROR_NOT_OWNER);
}

// The last argument, TRUE, makes the calling thread the owner with one request already counted, so
// one release frees it.
TEST_F(semaphoreTest, MutexCreatedOwnedBelongsToItsCreator) {
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, TRUE), NO_ERROR);
    APIRET rcOther = 0;
    std::thread([&] { rcOther = DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN); }).join();
    EXPECT_EQ(rcOther, ERROR_TIMEOUT);
    // Even the owner cannot close it. The refused close does no damage: the same handle is
    // released and closed below.
    EXPECT_EQ(DosCloseMutexSem(h), ERROR_SEM_BUSY);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST_F(semaphoreTest, MutexTimeoutWaitsAtLeastItsTime) {
    ASSERT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    for (ULONG ulMs : {1u, 30u, 120u}) {
        // Taken before the helper thread starts, so the measured span contains the whole wait.
        // Only the lower bound is checked, since a busy machine can make any wait longer.
        auto t0 = steadyClock::now();
        EXPECT_EQ(requestElsewhere(ulMs), ERROR_TIMEOUT);
        EXPECT_GE(steadyClock::now() - t0, std::chrono::milliseconds(ulMs));
    }
    ASSERT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    // The time-outs before must leave nothing behind that keeps a later request from succeeding.
    EXPECT_EQ(requestElsewhere(30), NO_ERROR);
}

TEST_F(semaphoreTest, TimedRequestGetsTheMutexWhenReleasedInTime) {
    ASSERT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    // Starts as an error value, so NO_ERROR must come from the request.
    APIRET rc = 1;
    std::thread t([&] {
        rc = DosRequestMutexSem(hMtx, 10000);
        DosReleaseMutexSem(hMtx);
    });
    // Usually puts the request into its wait before the release. The 10000 ms it allows are far
    // more than these 30 ms, so a time-out would mean that the release did not wake it.
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    t.join();
    EXPECT_EQ(rc, NO_ERROR);
}

// Covers both kinds of non-owner: a caller when nobody owns the semaphore, and another thread
// while this one does.
TEST_F(semaphoreTest, ReleaseByNonOwnerIsRefusedAndChangesNothing) {
    EXPECT_EQ(DosReleaseMutexSem(hMtx), ERROR_NOT_OWNER); // nobody owns it
    ASSERT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    APIRET rc = 0;
    std::thread([&] { rc = DosReleaseMutexSem(hMtx); }).join();
    EXPECT_EQ(rc, ERROR_NOT_OWNER);
    EXPECT_EQ(requestElsewhere(SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT); // still ours
    EXPECT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
}

TEST_F(semaphoreTest, RequestCountIsBounded) {
    ULONG i = 0;
    APIRET rc;
    // Counts the granted requests only, as the refused one ends the loop before ++i. The limit of
    // 1000000 stops the loop if no bound exists; rc is then NO_ERROR and the next check fails.
    while ((rc = DosRequestMutexSem(hMtx, SEM_IMMEDIATE_RETURN)) == NO_ERROR && i < 1000000)
        ++i;
    EXPECT_EQ(rc, ERROR_TOO_MANY_SEM_REQUESTS);
    EXPECT_GE(i, 1000u);
    // Exactly as many releases as grants. The release after the loop must fail, which shows that
    // the refused request was not counted.
    for (ULONG k = 0; k < i; ++k)
        ASSERT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hMtx), ERROR_NOT_OWNER);
}

// The mutex is refused while owned and the event while waited for. Both threads must be joined
// before TearDown, which expects its closes to succeed.
TEST_F(semaphoreTest, CloseIsRefusedWhileOwnedOrWaitedFor) {
    ASSERT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hMtx), ERROR_SEM_BUSY);
    std::thread waiter([&] {
        EXPECT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        EXPECT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    });
    std::thread eventWaiter(
        [&] { EXPECT_EQ(DosWaitEventSem(hEv, SEM_INDEFINITE_WAIT), NO_ERROR); });
    // Lets both threads reach their waits. Without it the close of the event below could come
    // before its waiter and succeed.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hEv), ERROR_SEM_BUSY);
    // The refused close left the event working, so the post still reaches its waiter.
    EXPECT_EQ(DosPostEventSem(hEv), NO_ERROR);
    waiter.join();
    eventWaiter.join();
}

// Every operation refuses a handle that is 0, unknown, closed or of the other kind.
TEST(semaphoreHandles, BadHandlesAreRefused) {
    HMTX hClosedMtx;
    HEV hClosedEv;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hClosedMtx, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &hClosedEv, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCloseMutexSem(hClosedMtx), NO_ERROR);
    ASSERT_EQ(DosCloseEventSem(hClosedEv), NO_ERROR);
    // Created after the others were closed, so a closed handle's value handed out again at once
    // would show up as a call that succeeds below.
    HMTX hLiveMtx;
    HEV hLiveEv;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hLiveMtx, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &hLiveEv, 0, FALSE), NO_ERROR);

    struct {
        const char* pszWhat;
        // Passed to the mutex calls, and hEventSide to the event calls. The last case crosses the
        // two, giving each call a live handle of the wrong kind.
        ULONG hMutexSide;
        ULONG hEventSide;
    } cases[] = {
        {"null handle", 0, 0},
        {"unknown handle", 0xFFFFFFF0u, 0xFFFFFFF0u},
        {"closed handle", hClosedMtx, hClosedEv},
        {"handle of the other kind", hLiveEv, hLiveMtx},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(DosRequestMutexSem(c.hMutexSide, SEM_IMMEDIATE_RETURN), ERROR_INVALID_HANDLE);
        // Asked with a time-out as well, since a bad handle must be refused in a timed request too
        // and not end as ERROR_TIMEOUT.
        EXPECT_EQ(DosRequestMutexSem(c.hMutexSide, 10), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosReleaseMutexSem(c.hMutexSide), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosCloseMutexSem(c.hMutexSide), ERROR_INVALID_HANDLE);
        ULONG ulCount = 77;
        EXPECT_EQ(DosPostEventSem(c.hEventSide), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosWaitEventSem(c.hEventSide, 10), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosResetEventSem(c.hEventSide, &ulCount), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosCloseEventSem(c.hEventSide), ERROR_INVALID_HANDLE);
    }
    // There is nowhere to store a new handle, so nothing can be created.
    EXPECT_EQ(DosCreateMutexSem(nullptr, nullptr, 0, FALSE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, FALSE), ERROR_INVALID_PARAMETER);
    // The live ones were not disturbed.
    EXPECT_EQ(DosRequestMutexSem(hLiveMtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hLiveMtx), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hLiveMtx), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hLiveEv), NO_ERROR);
}

// Follows the post count: 0 at first, 2 after two posts although the second reports
// ERROR_ALREADY_POSTED, and cleared by the reset that returns it.
TEST_F(semaphoreTest, EventPostResetAndCounts) {
    EXPECT_EQ(DosWaitEventSem(hEv, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    // Not 0, so the check below shows that the count is stored even when the reset reports
    // ERROR_ALREADY_RESET.
    ULONG ulCount = 99;
    EXPECT_EQ(DosResetEventSem(hEv, &ulCount), ERROR_ALREADY_RESET);
    EXPECT_EQ(ulCount, 0u);
    EXPECT_EQ(DosPostEventSem(hEv), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(hEv), ERROR_ALREADY_POSTED);
    EXPECT_EQ(DosWaitEventSem(hEv, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hEv, SEM_INDEFINITE_WAIT), NO_ERROR); // stays posted
    EXPECT_EQ(DosResetEventSem(hEv, &ulCount), NO_ERROR);
    EXPECT_EQ(ulCount, 2u);
    EXPECT_EQ(DosWaitEventSem(hEv, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    // The count may be left out by passing null; the result code is the same.
    EXPECT_EQ(DosResetEventSem(hEv, nullptr), ERROR_ALREADY_RESET);

    HEV hPosted;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hPosted, 0, TRUE), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hPosted, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hPosted), NO_ERROR);
}

TEST_F(semaphoreTest, EventWaitTimesOutAfterItsTime) {
    // The event is never posted here, so each wait can end only by its time-out.
    for (ULONG ulMs : {1u, 40u, 120u}) {
        auto t0 = steadyClock::now();
        EXPECT_EQ(DosWaitEventSem(hEv, ulMs), ERROR_TIMEOUT);
        EXPECT_GE(steadyClock::now() - t0, std::chrono::milliseconds(ulMs));
    }
}

// A post releases every thread that waits at that moment, even when a reset follows at once.
TEST_F(semaphoreTest, PostReleasesEveryWaiterEvenWhenResetAtOnce) {
    constexpr int iWaiters = 6;
    std::atomic<int> iReleased{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < iWaiters; ++i)
        waiters.emplace_back([&] {
            // A finite time, so a waiter that missed the post fails with ERROR_TIMEOUT and the
            // test does not hang.
            EXPECT_EQ(DosWaitEventSem(hEv, 20000), NO_ERROR);
            ++iReleased;
        });
    // All six must be waiting before the post; a thread that came after the reset would find the
    // event unposted and time out.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(iReleased, 0);
    ASSERT_EQ(DosPostEventSem(hEv), NO_ERROR);
    // A waiter may run again only after this reset, so its release must not depend on still
    // finding the event posted.
    ASSERT_EQ(DosResetEventSem(hEv, nullptr), NO_ERROR);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(iReleased, iWaiters);
}

TEST(criticalSection, IsOneReentrantProcessWideLock) {
    // Nobody is inside yet, so there is nothing to leave.
    EXPECT_EQ(DosExitCritSec(), ERROR_NOT_OWNER);
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    std::atomic<bool> bInside{false};
    std::thread other([&] {
        EXPECT_EQ(DosEnterCritSec(), NO_ERROR);
        bInside = true;
        EXPECT_EQ(DosExitCritSec(), NO_ERROR);
    });
    // Two entries need two exits: after this one the count is 1 and the other thread must stay
    // outside.
    ASSERT_EQ(DosExitCritSec(), NO_ERROR);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(bInside);
    ASSERT_EQ(DosExitCritSec(), NO_ERROR);
    other.join();
    EXPECT_TRUE(bInside);
}

// A thread that ends while it owns semaphores (one of them twice) and the critical section
// releases them all.
TEST_F(semaphoreTest, ThreadThatEndsOwningReleasesEverything) {
    // Ends with two requests on hMtx and one entry to the critical section outstanding, and
    // releases none of them.
    std::thread([&] {
        EXPECT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        EXPECT_EQ(DosRequestMutexSem(hMtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        EXPECT_EQ(DosEnterCritSec(), NO_ERROR);
    }).join();
    // Asked without waiting, so the release must be complete by the time the join returns.
    // TearDown's close then also shows that no request of the ended thread is still counted.
    EXPECT_EQ(DosRequestMutexSem(hMtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hMtx), NO_ERROR);
    EXPECT_EQ(DosEnterCritSec(), NO_ERROR);
    EXPECT_EQ(DosExitCritSec(), NO_ERROR);
}

} // namespace
