// The engine's deep runs with a probe plug-in whose deep entry is known: one preparation a run
// shared by every thread, the same bytes from one thread and from several, a stop that ends a
// preparation under way, every preparation released, and the line entry for shallow views and
// for plug-ins without the deep entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/calcEngine.hpp"
#include "loader/pluginLoader.hpp"

namespace {

typedef void (*pFctProbeReset)(std::uint32_t);
typedef std::uint32_t (*pFctProbeCount)();

class memorySink : public calcEngine, public lineSink {
public:
    std::vector<std::uint8_t> vPixels;
    std::atomic<unsigned int> iDelivered{0};
    memorySink(int cx, int cy) : vPixels((std::size_t)cx * (std::size_t)cy) {
        pSink = this;
        iSizeX = cx;
        iSizeY = cy;
        iMaxColors = 256;
    }
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        std::memcpy(&vPixels[(std::size_t)iLineNo * (std::size_t)iSizeX], pabLine,
                    (std::size_t)iSizeX);
        iDelivered++;
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::memcpy(pabLine, &vPixels[(std::size_t)iLineNo * (std::size_t)iSizeX],
                    (std::size_t)iSizeX);
    }
};

class engineDeep : public ::testing::Test {
protected:
    loadedPlugin oProbe{};
    pFctProbeReset pReset = nullptr;
    pFctProbeCount pPrepares = nullptr, pReleases = nullptr, pDeepLines = nullptr,
                   pInPrepare = nullptr;

    void SetUp() override {
        ASSERT_EQ(loadPlugin(PLUGIN_DEEPPROBE, &oProbe).eStep, pluginLoadStep::loaded);
        ASSERT_TRUE(oProbe.oEntries.hasDeep());
        ASSERT_EQ(DosQueryProcAddr(oProbe.hModule, 0, "probeReset", (PFN*)&pReset), NO_ERROR);
        ASSERT_EQ(DosQueryProcAddr(oProbe.hModule, 0, "probePrepares", (PFN*)&pPrepares), NO_ERROR);
        ASSERT_EQ(DosQueryProcAddr(oProbe.hModule, 0, "probeReleases", (PFN*)&pReleases), NO_ERROR);
        ASSERT_EQ(DosQueryProcAddr(oProbe.hModule, 0, "probeDeepLines", (PFN*)&pDeepLines),
                  NO_ERROR);
        ASSERT_EQ(DosQueryProcAddr(oProbe.hModule, 0, "probeInPrepare", (PFN*)&pInPrepare),
                  NO_ERROR);
        pReset(0);
    }
    void TearDown() override { freePlugin(&oProbe); }

    // A deep view of the probe for a picture cx by cy.
    planeView deepView(int cx, int cy, const pluginEntries* pEntries) {
        planeView v = firstView((unsigned)cx, (unsigned)cy);
        EXPECT_TRUE(viewFromCentre("-0.7436438870371587047521915061147741", "0.13182590420531197",
                                   "1e-60", 20.0, (unsigned)cx, (unsigned)cy, &v));
        EXPECT_TRUE(v.isDeep());
        v.pPlugin = pEntries;
        return v;
    }
    static void runShared(memorySink& o, unsigned int iThreads) {
        std::vector<std::thread> v;
        for (unsigned int i = 0; i < iThreads; i++)
            v.emplace_back([&o] { o.computeSharedLines(); });
        for (std::thread& t : v)
            t.join();
    }
};

// One thread and several give the same bytes, each run prepares once, every preparation is
// released (by the next run or the engine's end).
TEST_F(engineDeep, OnePreparationARunAndTheSameBytesForAnyThreadCount) {
    std::vector<std::uint8_t> vSingle;
    {
        memorySink o(97, 61);
        o.oView = deepView(97, 61, &oProbe.oEntries);
        o.beginRun(0);
        o.computeAllLines();
        EXPECT_EQ(pPrepares(), 1u);
        EXPECT_EQ(pDeepLines(), 61u);
        vSingle = o.vPixels;
    }
    EXPECT_EQ(pReleases(), 1u) << "the engine's end releases its preparation";
    for (unsigned int iThreads : {2u, 5u, 16u}) {
        pReset(0);
        memorySink o(97, 61);
        o.oView = deepView(97, 61, &oProbe.oEntries);
        ASSERT_TRUE(o.allocateLines(1));
        for (int iRun = 0; iRun < 3; iRun++) {
            o.beginRun(0);
            runShared(o, iThreads);
            EXPECT_EQ(o.vPixels, vSingle) << iThreads << " threads, run " << iRun;
        }
        EXPECT_EQ(pPrepares(), 3u) << "one preparation a run, shared by its threads";
        EXPECT_EQ(pReleases(), 2u) << "each new run releases the last run's";
        EXPECT_EQ(pDeepLines(), 3u * 61u) << "every line once a run";
    }
}

// A stop while the preparation runs ends it: every thread returns at once, no line is
// delivered, and the next run prepares again.
TEST_F(engineDeep, AStopEndsAPreparationUnderWay) {
    memorySink o(64, 40);
    o.oView = deepView(64, 40, &oProbe.oEntries);
    ASSERT_TRUE(o.allocateLines(1));
    pReset(1); // the preparation waits for the stop
    o.beginRun(0);
    std::vector<std::thread> v;
    for (int i = 0; i < 4; i++)
        v.emplace_back([&o] { o.computeSharedLines(); });
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pInPrepare() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::yield();
    ASSERT_TRUE(pInPrepare());
    o.requestStop();
    for (std::thread& t : v)
        t.join();
    EXPECT_EQ(o.iDelivered.load(), 0u);
    EXPECT_EQ(pPrepares(), 1u);

    pReset(0);
    o.beginRun(0);
    runShared(o, 3);
    EXPECT_EQ(o.iDelivered.load(), 40u);
    EXPECT_EQ(pPrepares(), 1u);
}

// Shallow views, and deep views of a plug-in without the deep entry, use the line entry.
TEST_F(engineDeep, TheLineEntryForShallowViewsAndPluginsWithoutTheDeepEntry) {
    pluginEntries oLineOnly = oProbe.oEntries;
    oLineOnly.pFctPrepare = nullptr;
    oLineOnly.pFctDeepLine = nullptr;
    oLineOnly.pFctRelease = nullptr;
    planeView vShallow = firstView(50, 30);
    vShallow.pPlugin = &oProbe.oEntries;
    for (const planeView& v : {vShallow, deepView(50, 30, &oLineOnly)}) {
        memorySink o(50, 30);
        o.oView = v;
        ASSERT_TRUE(o.allocateLines(1));
        o.beginRun(0);
        runShared(o, 4);
        EXPECT_EQ(o.vPixels, std::vector<std::uint8_t>(50 * 30, 7));
    }
    EXPECT_EQ(pPrepares(), 0u);
}

} // namespace
