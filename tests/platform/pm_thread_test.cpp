// Window services across threads: posting and invalidating from other threads wake a blocked
// message loop, and worker threads write scan lines while the message thread paints.
#include "gpiTestSupport.hpp"
#include "platform/paint.hpp"
#include "pmTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace pmtest;

namespace {

class pmThreads : public pmFixture {};

TEST_F(pmThreads, InvalidatingFromAnotherThreadWakesTheBlockedLoop) {
    makeWindow();
    pump();
    std::atomic<bool> bInvalidated{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RECTL rcl{0, 5, 100, 6};
        bInvalidated = true;
        EXPECT_TRUE(WinInvalidateRect(hwndClient, &rcl, FALSE));
    });
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)); // blocks until the worker invalidates
    EXPECT_TRUE(bInvalidated);
    EXPECT_EQ(qmsg.msg, (ULONG)WM_PAINT);
    EXPECT_EQ(qmsg.hwnd, hwndClient);
    WinDispatchMsg(hab, &qmsg);
    worker.join();
}

TEST_F(pmThreads, PostingFromAnotherThreadWakesTheBlockedLoop) {
    makeWindow();
    pump();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(WinPostMsg(hwndClient, WM_USER, MPFROMSHORT(42), MPVOID));
    });
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.msg, (ULONG)WM_USER);
    EXPECT_EQ(SHORT1FROMMP(qmsg.mp1), 42);
    worker.join();
    // Sending from another thread is refused: only the owner calls the window procedure.
    std::thread sender([&] { EXPECT_EQ(WinSendMsg(hwndClient, WM_USER, MPVOID, MPVOID), MRVOID); });
    sender.join();
}

// A worker invalidating strip after strip as fast as it computes lines makes the loop's waits
// lazy (it is not woken for each strip); the last strips must still be painted when the stream
// stops, with nothing else arriving to wake the loop. Half a second after the end a message
// comes: by then nothing may be left to paint.
TEST_F(pmThreads, TheEndOfAStreamOfInvalidationsIsPaintedWithoutAnotherWakeUp) {
    makeWindow();
    pump();
    SWP swp;
    WinQueryWindowPos(hwndClient, &swp);
    const LONG cStrips = 5000;
    ULONG cPaints = 0;
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM, MPARAM, MRESULT* pmr) {
        if (msg != WM_PAINT)
            return false;
        RECTL rcl;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
        WinEndPaint(hps);
        ++cPaints;
        *pmr = (MRESULT)1;
        return true;
    };
    std::thread worker([&] {
        for (LONG i = 0; i < cStrips; ++i) {
            // A strip every 10 us or so, as a worker computing lines writes them.
            auto tNext = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
            while (std::chrono::steady_clock::now() < tNext) {
            }
            RECTL rcl{0, i % swp.cy, swp.cx, i % swp.cy + 1};
            WinInvalidateRect(hwndClient, &rcl, FALSE);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        WinPostMsg(hwndClient, WM_USER + 1, MPVOID, MPVOID);
    });
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0) && qmsg.msg != WM_USER + 1)
        WinDispatchMsg(hab, &qmsg);
    worker.join();
    EXPECT_EQ(qmsg.msg, (ULONG)(WM_USER + 1));
    RECTL rcl;
    EXPECT_FALSE(WinQueryUpdateRect(hwndClient, &rcl))
        << rcl.xLeft << "," << rcl.yBottom << " " << rcl.xRight << "," << rcl.yTop;
    EXPECT_GT(cPaints, 0u);
}

TEST_F(pmThreads, WorkersWriteLinesWhileTheMessageThreadPaints) {
    HWND hwndFrame = makeWindow();
    SWP swp;
    WinQueryWindowPos(hwndClient, &swp);
    const LONG cx = 1024, cy = 768;
    gpitest::memoryBitmap oBitmap(hab, cx, cy);
    HPS hpsMem = oBitmap.hps;
    recorder::get().hook = [&](HWND hwnd, ULONG msg, MPARAM, MPARAM, MRESULT* pmr) {
        if (msg != WM_PAINT)
            return false;
        paintWindowFromBitmap(hwnd, hpsMem);
        *pmr = (MRESULT)1;
        return true;
    };
    // Two workers, each its own half of the lines, each line written twice with different
    // values, the final one last; every write invalidates its strip.
    std::atomic<int> cDone{0};
    auto work = [&](LONG yFirst, LONG yStep) {
        gpitest::lineDescription desc((ULONG)cx);
        PBITMAPINFO2 p = desc.get();
        std::vector<BYTE> line(cx), back(cx);
        for (int pass = 0; pass < 2; ++pass)
            for (LONG y = yFirst; y < cy; y += yStep) {
                for (LONG x = 0; x < cx; ++x)
                    line[x] = pass ? (BYTE)(x ^ y) : (BYTE)255;
                GpiSetBitmapBits(hpsMem, y, 1, line.data(), p);
                GpiQueryBitmapBits(hpsMem, y, 1, back.data(), p);
                EXPECT_EQ(line, back);
                RECTL rcl{0, y, cx, y + 1};
                WinInvalidateRect(hwndClient, &rcl, FALSE);
            }
        ++cDone;
        WinPostMsg(hwndClient, WM_USER, MPVOID, MPVOID);
    };
    std::thread a(work, 0, 2), b(work, 1, 2);
    QMSG qmsg;
    while (cDone < 2 && WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    a.join();
    b.join();
    pump();
    std::vector<BYTE> pixels = display.windowPixels(hwndFrame);
    ASSERT_EQ(pixels.size(), (std::size_t)swp.cx * swp.cy);
    for (LONG y = 0; y < swp.cy; ++y)
        for (LONG x = 0; x < swp.cx; ++x)
            ASSERT_EQ(pixels[(std::size_t)y * swp.cx + x], (BYTE)(x ^ y)) << x << "," << y;
}

} // namespace
