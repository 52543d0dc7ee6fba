// Several local calculation threads per window: the picture byte for byte the single
// thread's, every line computed once from the single thread's line starts, runs stopped again
// and again, the default thread count; zooms of turned views; the report of a run that reaches
// none of its pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <dirent.h>
#include <map>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <utility>

#include "viewerFixture.hpp"

namespace {

// Overwrites every line with the bitwise complement of vPicture, so that a line a run leaves
// out cannot pass for the picture.
void spoilBitmap(menuWindowTree* pW, const std::vector<BYTE>& vPicture) {
    std::vector<BYTE> vLine((size_t)pW->oEngine.iSizeX + 4);
    for (LONG j = 0; j < pW->oEngine.iSizeY; j++) {
        for (int k = 0; k < pW->oEngine.iSizeX; k++)
            vLine[(size_t)k] = (BYTE)~vPicture[(size_t)j * (size_t)pW->oEngine.iSizeX + (size_t)k];
        GpiSetBitmapBits(pW->hpsBitmap, j, 1, vLine.data(), (PBITMAPINFO2)&pW->oLineInfo);
    }
}

unsigned int machineThreads() {
    return calcProcessorCount();
}

// The recorder first (the fixture drives it), then the two real kernels.
class threadsTest : public viewerFixture {
protected:
    std::vector<std::string> plugins() override {
        return {PLUGIN_RECORDER, PLUGIN_PLANESET, PLUGIN_ORBITSET};
    }
    unsigned int threads() override { return 3; }

    void usePlugin(unsigned int iId) {
        pWindow->oEngine.oView.iIdSelected = iId;
        pWindow->oEngine.oView.pPlugin = &plugin(iId)->oEntries;
    }

    // One whole run with iThreads threads; false when it does not end.
    bool runWith(unsigned int iThreads) {
        pWindow->stopCalculation();
        pProcess->iThreads = iThreads;
        if (!pWindow->startCalculation())
            return false;
        if (!pumpUntil([&] { return threadCount(pWindow) == 0; }))
            return false;
        settle();
        return true;
    }
};

// Both kernels, the default view, a turned view and a window narrower and lower than the
// picture: with 2, 3 and the machine's count of threads the bitmap and the window's pixels
// equal the single thread's byte for byte, and every line is marked delivered.
TEST_F(threadsTest, PictureEqualsTheSingleThreads) {
    finishRun(pWindow);
    struct viewRow {
        const char* pName;
        double xa, ya, xdx, ydx;
        LONG cxWindow, cyWindow;
    } aViews[] = {
        {"default view", -2.0, -(3.0 / 1023) * 767 * 0.5, 3.0 / 1023, 0.0, 1024, 768},
        {"turned view", -0.4, -1.6, 0.0021, 0.0013, 1024, 768},
        {"narrow window", -1.2, -0.3, 0.0007, -0.0002, 300, 200},
    };
    for (unsigned int iPlugin : {1u, 2u}) {
        for (const viewRow& row : aViews) {
            SCOPED_TRACE(std::string(row.pName) + ", plug-in " + std::to_string(iPlugin));
            pWindow->stopCalculation();
            usePlugin(iPlugin);
            pWindow->oEngine.oView.xa = row.xa;
            pWindow->oEngine.oView.ya = row.ya;
            pWindow->oEngine.oView.xdx = row.xdx;
            pWindow->oEngine.oView.ydx = row.ydx;
            pWindow->oEngine.oView.iMaxIterations = 400;
            pDisplay->resize(pWindow->hwndFrame, row.cxWindow, row.cyWindow);
            ASSERT_TRUE(runWith(1));
            std::vector<BYTE> vPicture = wholeBitmap(pWindow);
            std::vector<BYTE> vShown = pDisplay->windowPixels(pWindow->hwndFrame);
            ASSERT_EQ(vShown.size(), (size_t)(row.cxWindow * row.cyWindow));
            // A picture with some structure, so that misplaced lines would show.
            ASSERT_GT(std::set<BYTE>(vPicture.begin(), vPicture.end()).size(), 10u);
            for (unsigned int n : {2u, 3u, machineThreads()}) {
                SCOPED_TRACE(n);
                pWindow->stopCalculation();
                spoilBitmap(pWindow, vPicture);
                pDisplay->expose(pWindow->hwndFrame, RECTL{0, 0, row.cxWindow, row.cyWindow});
                settle();
                ASSERT_TRUE(runWith(n));
                ASSERT_TRUE(wholeBitmap(pWindow) == vPicture);
                ASSERT_TRUE(pDisplay->windowPixels(pWindow->hwndFrame) == vShown);
                for (int j = 0; j < pWindow->oEngine.iSizeY; j++)
                    ASSERT_EQ(pWindow->oEngine.pabCalculated[j], 1) << j;
                EXPECT_EQ(pWindow->oEngine.iLine, (unsigned int)pWindow->oEngine.iSizeY);
            }
        }
    }
}

// The instrumented plug-in sees one call per line start, and the starts are exactly the
// single thread's running sums, for a view whose lines move in both coordinates.
TEST_F(threadsTest, EveryLineComputedOnceFromTheRunningSum) {
    finishRun(pWindow);
    for (unsigned int n : {3u, machineThreads()}) {
        SCOPED_TRACE(n);
        pWindow->stopCalculation();
        pWindow->oEngine.oView.xa = -0.7;
        pWindow->oEngine.oView.ya = 0.1;
        pWindow->oEngine.oView.xdx = 0.0011;
        pWindow->oEngine.oView.ydx = -0.0017;
        std::map<std::pair<double, double>, unsigned int> mapLines;
        double xl = pWindow->oEngine.oView.xa, yl = pWindow->oEngine.oView.ya;
        for (unsigned int j = 0; j < 768; j++) {
            mapLines[{xl, yl}] = j;
            xl -= pWindow->oEngine.oView.ydx;
            yl += pWindow->oEngine.oView.xdx;
        }
        ASSERT_EQ(mapLines.size(), 768u);
        oRec.pReset(7, 0xFFFFFFFFu);
        ASSERT_TRUE(runWith(n));
        ASSERT_EQ(oRec.pCalls(), 768u);
        std::vector<unsigned int> vCalls(768);
        for (unsigned int i = 0; i < 768; i++) {
            const recorderCall* p = oRec.pCallAt(i);
            auto it = mapLines.find({p->dXa, p->dYa});
            ASSERT_NE(it, mapLines.end()) << "call " << i << " starts at no line's start";
            vCalls[it->second]++;
            EXPECT_EQ(p->dXdx, 0.0011);
            EXPECT_EQ(p->dYdx, -0.0017);
        }
        for (unsigned int j = 0; j < 768; j++)
            ASSERT_EQ(vCalls[j], 1u) << "line " << j;
        for (LONG j : {0L, 400L, 767L}) {
            std::vector<BYTE> v = bitmapLine(pWindow, j);
            for (unsigned int k = 0; k < 1024; k += 89)
                ASSERT_EQ(v[k], recorderPixel(7, k)) << j << " " << k;
        }
    }
}

// Runs stopped in the middle, again and again, as zooms and settings do: the instrumented
// plug-in holds the calls from a random line on, so that the stop meets threads inside the
// plug-in, waiting for the line lock and writing lines. Every stop ends every thread and
// leaves no lock held; the run after the storm computes every line once.
TEST_F(threadsTest, StopAgainAndAgain) {
    finishRun(pWindow);
    pProcess->iThreads = machineThreads() < 2 ? 2 : machineThreads();
    unsigned int iSeed = 12345;
    for (unsigned int iRound = 0; iRound < 40; iRound++) {
        SCOPED_TRACE(iRound);
        pWindow->stopCalculation();
        ASSERT_EQ(threadCount(pWindow), 0u);
        // Nobody holds the line lock once the threads are gone.
        ASSERT_EQ(DosRequestMutexSem(pWindow->oEngine.oMtx.hMtxAccess, SEM_IMMEDIATE_RETURN),
                  NO_ERROR);
        DosReleaseMutexSem(pWindow->oEngine.oMtx.hMtxAccess);
        iSeed = iSeed * 1103515245u + 12345u;
        unsigned int iHold = (iSeed >> 16) % 700;
        oRec.pReset(iRound % 200 + 1, iHold);
        ASSERT_TRUE(pWindow->startCalculation());
        // A thread has entered the held call.
        ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() > iHold; }));
    }
    pWindow->stopCalculation();
    oRec.pReset(77, 0xFFFFFFFFu);
    ASSERT_TRUE(runWith(pProcess->iThreads));
    ASSERT_EQ(oRec.pCalls(), 768u);
    std::vector<unsigned int> vCalls(768);
    for (unsigned int i = 0; i < 768; i++) {
        double dLine =
            (oRec.pCallAt(i)->dYa - pWindow->oEngine.oView.ya) / pWindow->oEngine.oView.xdx;
        unsigned int j = (unsigned int)std::lround(dLine);
        ASSERT_LT(j, 768u);
        vCalls[j]++;
    }
    for (unsigned int j = 0; j < 768; j++) {
        ASSERT_EQ(vCalls[j], 1u) << j;
        ASSERT_EQ(pWindow->oEngine.pabCalculated[j], 1) << j;
        std::vector<BYTE> v = bitmapLine(pWindow, (LONG)j);
        ASSERT_EQ(v[j % 1024], recorderPixel(77, j % 1024)) << j;
    }
}

// Every thread of a run follows the window's focus as the single thread does: the idle-time
// class, level 31 with the focus and 0 without, from the first focus change on.
TEST_F(threadsTest, EveryThreadFollowsTheFocus) {
    finishRun(pWindow);
    pWindow->stopCalculation();
    oRec.pReset(3, 0); // every call waits: the threads stay in the run
    pProcess->iThreads = 3;
    ASSERT_TRUE(pWindow->startCalculation());
    ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() == 3; }));
    auto priorities = [&] {
        std::vector<ULONG> v;
        pWindow->chainThreads.getMutualExclusiveAccess();
        for (chainElement* p = pWindow->chainThreads.pFirst; p; p = p->pSucc)
            v.push_back(dynamic_cast<calcThread*>(p)->pTIB->tib_ptib2->tib2_ulpri);
        pWindow->chainThreads.freeMutualExclusiveAccess();
        return v;
    };
    // Level 31 after level 0 is a raise, which Linux grants only with CAP_SYS_NICE.
    bool bCanRaise = false;
    std::thread([&] {
        sched_param o{};
        bCanRaise = sched_setscheduler(0, SCHED_IDLE, &o) == 0 &&
                    setpriority(PRIO_PROCESS, 0, 5) == 0 && setpriority(PRIO_PROCESS, 0, 0) == 0;
    }).join();
    std::vector<bool> vSteps = {false};
    if (bCanRaise)
        vSteps = {false, true, false};
    for (bool bFocus : vSteps) {
        SCOPED_TRACE(bFocus);
        if (bFocus)
            pDisplay->giveFocus(pWindow->hwndFrame);
        else
            pDisplay->takeFocus(pWindow->hwndFrame);
        ULONG iWanted = (PRTYC_IDLETIME << 8) | (bFocus ? 31u : 0u);
        EXPECT_TRUE(pumpUntil(
            [&] {
                std::vector<ULONG> v = priorities();
                return v.size() == 3 &&
                       std::all_of(v.begin(), v.end(), [&](ULONG i) { return i == iWanted; });
            },
            10));
    }
    oRec.pRelease();
    finishRun(pWindow);
    EXPECT_EQ(oRec.pCalls(), 768u);
}

// The OS threads of the process, from /proc.
unsigned int processTasks() {
    unsigned int n = 0;
    if (DIR* p = opendir("/proc/self/task")) {
        while (dirent* e = readdir(p))
            n += e->d_name[0] != '.';
        closedir(p);
    }
    return n;
}

// A run of several threads that has ended leaves the next run's threads made: that run takes
// them (no thread is made while it starts), computes every line once and gives the picture of
// a run of fresh threads. Taking the spares away ends their OS threads and the maker's, and
// runs then make their threads as they start.
TEST_F(threadsTest, TheNextRunTakesTheThreadsMadeAhead) {
    finishRun(pWindow);
    ASSERT_NE(pWindow->pSpareMaker, nullptr);
    auto spares = [&] { return threadsOf(pWindow->chainSpareThreads); };
    auto running = [&] { return threadsOf(pWindow->chainThreads); };
    oRec.pReset(5, 0xFFFFFFFFu);
    ASSERT_TRUE(runWith(3));
    std::vector<BYTE> vFresh = wholeBitmap(pWindow);
    ASSERT_TRUE(pumpUntil([&] { return spares().size() == 3; }, 10));
    for (unsigned int iRound = 0; iRound < 3; iRound++) {
        SCOPED_TRACE(iRound);
        std::set<TID> oMade = spares();
        ASSERT_EQ(oMade.size(), 3u);
        pWindow->stopCalculation();
        spoilBitmap(pWindow, vFresh);
        oRec.pReset(5, 0); // every call waits, so the run's threads stay in it
        ASSERT_TRUE(pWindow->startCalculation());
        EXPECT_EQ(running(), oMade);
        EXPECT_TRUE(spares().empty());
        ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() == 3; }));
        oRec.pRelease();
        ASSERT_TRUE(pumpUntil([&] { return threadCount(pWindow) == 0; }));
        settle();
        ASSERT_EQ(oRec.pCalls(), 768u);
        ASSERT_TRUE(wholeBitmap(pWindow) == vFresh);
        ASSERT_TRUE(pumpUntil([&] { return spares().size() == 3; }, 10));
    }
    // The maker and the three spares go; the process has four threads fewer at least (a
    // thread of the last run may still be on its way out when the count is taken).
    unsigned int iBefore = processTasks();
    pWindow->endSpares();
    EXPECT_TRUE(spares().empty());
    EXPECT_TRUE(pumpUntil([&] { return processTasks() <= iBefore - 4; }, 10))
        << processTasks() << " of " << iBefore;
    oRec.pReset(5, 0xFFFFFFFFu);
    spoilBitmap(pWindow, vFresh);
    ASSERT_TRUE(runWith(3));
    EXPECT_EQ(oRec.pCalls(), 768u);
    EXPECT_TRUE(wholeBitmap(pWindow) == vFresh);
    EXPECT_TRUE(spares().empty());
}

// More threads than processors: no more threads are made ahead than there are processors,
// and the next run makes the rest as it starts.
TEST_F(threadsTest, NoMoreThreadsMadeAheadThanProcessors) {
    finishRun(pWindow);
    ASSERT_NE(pWindow->pSpareMaker, nullptr);
    const unsigned int iProcessors = calcProcessorCount();
    auto spares = [&] { return threadsOf(pWindow->chainSpareThreads).size(); };
    oRec.pReset(5, 0xFFFFFFFFu);
    ASSERT_TRUE(runWith(iProcessors + 4));
    ASSERT_TRUE(pumpUntil([&] { return spares() >= iProcessors; }, 10));
    EXPECT_FALSE(pumpUntil([&] { return spares() > iProcessors; }, 1)) << spares();
    oRec.pReset(5, 0xFFFFFFFFu);
    ASSERT_TRUE(runWith(iProcessors + 4));
    EXPECT_EQ(oRec.pCalls(), 768u);
    pWindow->endSpares();
}

// Without the option the process has one thread per processor it may run on.
TEST(threadCountTest, DefaultIsTheAffinityMask) {
    char acClient[] = "client", acList[] = "plugins.lst";
    char* apArgs[] = {acClient, acList, nullptr};
    unsigned int iThreads = 0;
    int iPlugins = 0, iPipes = 0;
    ASSERT_TRUE(parseClientArguments(2, apArgs, &iThreads, &iPlugins, &iPipes));
    cpu_set_t oAll;
    ASSERT_EQ(sched_getaffinity(0, sizeof(oAll), &oAll), 0);
    EXPECT_EQ(iThreads, (unsigned int)CPU_COUNT(&oAll));
    EXPECT_EQ(iPlugins, 1);
    EXPECT_EQ(iPipes, 0);
    // Restricted to one processor, the count follows the mask.
    cpu_set_t oOne;
    CPU_ZERO(&oOne);
    int iFirst = 0;
    while (!CPU_ISSET(iFirst, &oAll))
        iFirst++;
    CPU_SET(iFirst, &oOne);
    ASSERT_EQ(sched_setaffinity(0, sizeof(oOne), &oOne), 0);
    unsigned int iRestricted = calcProcessorCount();
    sched_setaffinity(0, sizeof(oAll), &oAll);
    EXPECT_EQ(iRestricted, 1u);
    char acOption[] = "--threads", acCount[] = "7", acPipes[] = "pipes.lst";
    char* apOption[] = {acClient, acOption, acCount, acList, acPipes, nullptr};
    ASSERT_TRUE(parseClientArguments(5, apOption, &iThreads, &iPlugins, &iPipes));
    EXPECT_EQ(iThreads, 7u);
    EXPECT_EQ(iPlugins, 3);
    EXPECT_EQ(iPipes, 4);
}

// ---- Zooms of turned views ----------------------------------------------------------------

// The plane point of pixel (i, j) of a view, in complex numbers: a + (i + j sqrt(-1)) d.
std::complex<double> planePoint(double xa, double ya, double xdx, double ydx, double i, double j) {
    return std::complex<double>(xa, ya) +
           std::complex<double>(i, j) * std::complex<double>(xdx, ydx);
}

// "Zoom - Old Window" on a turned view, for selections at the picture's bottom-left and
// top-right corners and a turned one, with both kernels: the new view starts at the plane
// point of the selection's first corner and steps towards its second, and the picture is the
// kernel's for that view.
TEST_F(threadsTest, ZoomOfATurnedView) {
    finishRun(pWindow);
    struct zoomRow {
        const char* pName;
        int iXA, iYA, iXE, iYE;
        // The selection's first and second corner in pixels (centre A, edge middle E, the
        // half height H (E - A) / (W - 1) / 2 truncated, on a 1024 by 768 picture).
        double dP0x, dP0y, dP1x, dP1y;
    } aRows[] = {
        {"bottom-left", 60, 40, 110, 40, 10, 3, 110, 3},
        {"top-right", 950, 720, 1000, 720, 900, 683, 1000, 683},
        {"turned selection", 300, 300, 400, 350, 237, 175, 437, 275},
    };
    for (unsigned int iPlugin : {1u, 2u}) {
        for (const zoomRow& row : aRows) {
            SCOPED_TRACE(std::string(row.pName) + ", plug-in " + std::to_string(iPlugin));
            pWindow->stopCalculation();
            usePlugin(iPlugin);
            const double xa = -0.9, ya = -1.2, xdx = 0.0019, ydx = 0.0011;
            pWindow->oEngine.oView.xa = xa;
            pWindow->oEngine.oView.ya = ya;
            pWindow->oEngine.oView.xdx = xdx;
            pWindow->oEngine.oView.ydx = ydx;
            pWindow->oEngine.oView.iMaxIterations = 200;
            pWindow->iZoomXA = row.iXA;
            pWindow->iZoomYA = row.iYA;
            pWindow->iZoomXE = row.iXE;
            pWindow->iZoomYE = row.iYE;
            pWindow->eZoomState = 3;
            WinSendMsg(pWindow->hwndClient, WM_COMMAND, MPFROMSHORT(IDM_ZOOM_OLD),
                       MPFROM2SHORT(CMDSRC_MENU, FALSE));
            finishRun(pWindow);
            std::complex<double> a0 = planePoint(xa, ya, xdx, ydx, row.dP0x, row.dP0y);
            std::complex<double> a1 = planePoint(xa, ya, xdx, ydx, row.dP1x, row.dP1y);
            std::complex<double> d = (a1 - a0) / 1023.0;
            EXPECT_NEAR(pWindow->oEngine.oView.xa, a0.real(), 1e-12);
            EXPECT_NEAR(pWindow->oEngine.oView.ya, a0.imag(), 1e-12);
            EXPECT_NEAR(pWindow->oEngine.oView.xdx, d.real(), 1e-14);
            EXPECT_NEAR(pWindow->oEngine.oView.ydx, d.imag(), 1e-14);
            // The kernel on the expected view, line by line as the single thread goes, differs
            // from the window's picture in a few boundary pixels at most.
            std::vector<std::uint8_t> vLine(1024);
            unsigned int iDiffer = 0;
            double xl = a0.real(), yl = a0.imag();
            for (LONG j = 0; j < 768; j++) {
                pWindow->oEngine.oView.pPlugin->pFctCalculate(
                    1024, pWindow->oEngine.iMaxColors, 200, vLine.data(),
                    pWindow->oEngine.oView.dLimit, d.real(), d.imag(), xl, yl);
                xl -= d.imag();
                yl += d.real();
                std::vector<BYTE> v = bitmapLine(pWindow, j);
                for (int k = 0; k < 1024; k++)
                    iDiffer += v[(size_t)k] != vLine[(size_t)k];
            }
            EXPECT_LT(iDiffer, 200u);
        }
    }
}

// ---- A run that reaches no pipe -----------------------------------------------------------

class noPipeTest : public viewerFixture {
protected:
    std::vector<std::string> pipes() override {
        std::string s = "\\PIPE\\tessra-client-test-" + std::to_string(getpid());
        return {s + "-nobody", s + "-nobody-either"};
    }
};

// Said once per run, on stderr and in a message box that names the pipes; no local
// calculation instead.
TEST_F(noPipeTest, SaidOncePerRun) {
    testing::internal::CaptureStderr();
    finishRun(pWindow);
    ASSERT_TRUE(pumpUntil([&] { return boxTexts().size() == 1; }, 10));
    pWindow->stopCalculation();
    ASSERT_TRUE(pWindow->startCalculation());
    finishRun(pWindow);
    ASSERT_TRUE(pumpUntil([&] { return boxTexts().size() == 2; }, 10));
    settle();
    std::string sErr = testing::internal::GetCapturedStderr();
    std::vector<std::string> vBoxes = boxTexts();
    EXPECT_EQ(vBoxes.size(), 2u);
    for (const headlessDisplay::messageBoxRecord& o : pDisplay->messageBoxes()) {
        EXPECT_EQ(o.hwndOwner, pWindow->hwndFrame);
        EXPECT_EQ(o.title, "Tessra");
        EXPECT_TRUE(o.bError);
    }
    for (const std::string& sPipe : pipes()) {
        EXPECT_NE(vBoxes[0].find("\"" + sPipe + "\""), std::string::npos) << vBoxes[0];
        EXPECT_NE(sErr.find("\"" + sPipe + "\""), std::string::npos) << sErr;
    }
    EXPECT_EQ(std::count(sErr.begin(), sErr.end(), '\n'), 2) << sErr;
    EXPECT_EQ(oRec.pCalls(), 0u);
}

// A list that names its pipes once per instance, as for a farm of servers: the message names
// each pipe once with its count, and of many pipes only the first few.
class manyPipesTest : public viewerFixture {
protected:
    std::string sBase = "\\PIPE\\tessra-client-test-" + std::to_string(getpid());
    std::vector<std::string> pipes() override {
        std::vector<std::string> v(16, sBase + "-a");
        v.insert(v.end(), 8, sBase + "-b");
        for (int i = 0; i < 6; i++)
            v.push_back(sBase + "-c" + std::to_string(i));
        return v;
    }
};

TEST_F(manyPipesTest, TheMessageNamesEachPipeOnceWithItsCount) {
    testing::internal::CaptureStderr();
    finishRun(pWindow);
    ASSERT_TRUE(pumpUntil([&] { return boxTexts().size() == 1; }, 10));
    std::string sErr = testing::internal::GetCapturedStderr();
    std::string sBox = boxTexts()[0];
    for (const std::string& s : {sBox, sErr}) {
        EXPECT_NE(s.find("\"" + sBase + "-a\" (16 times), \"" + sBase + "-b\" (8 times), \"" +
                         sBase + "-c0\", \"" + sBase + "-c1\" and 4 more"),
                  std::string::npos)
            << s;
        EXPECT_EQ(s.find(sBase + "-c2"), std::string::npos) << s;
    }
    EXPECT_LT(sBox.size(), 400u) << sBox;
}

} // namespace
