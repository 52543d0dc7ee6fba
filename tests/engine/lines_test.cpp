// The engine with the plug-ins' lines entry: the loader finds it, local runs use it a few lines
// to a call where the plug-in has it and the line entry otherwise, and every picture is the one
// line by line gives, at 1, 2 and many threads; a thread killed during a call of several lines
// ends at once and leaves the engine as usable as before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/calcEngine.hpp"
#include "loader/pluginLoader.hpp"

namespace {

// A picture in memory as the engine's sink, with each line's deliveries counted.
class memorySink : public calcEngine, public lineSink {
public:
    std::vector<std::uint8_t> vPixels;
    std::vector<std::atomic<unsigned int>> vDeliveries;
    std::atomic<unsigned int> iDelivered{0};

    memorySink(int cx, int cy) : vPixels((size_t)cx * (size_t)cy), vDeliveries((size_t)cy) {
        pSink = this;
        iSizeX = cx;
        iSizeY = cy;
    }
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        std::memcpy(&vPixels[(size_t)iLineNo * (size_t)iSizeX], pabLine, (size_t)iSizeX);
        vDeliveries[iLineNo]++;
        iDelivered++;
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::memcpy(pabLine, &vPixels[(size_t)iLineNo * (size_t)iSizeX], (size_t)iSizeX);
    }
};

// The module's lines entry behind a counter of its own: the number of lines of the call under
// way (0 between calls) and of the largest call so far. It runs inside the killable stretch,
// so it is marked as such and holds nothing with a destructor.
pFctCalculateFractalLines pFctModuleLines = nullptr;
std::atomic<std::uint32_t> iLinesInCall{0};
std::atomic<std::uint32_t> iLargestCall{0};
std::atomic<unsigned int> iCalls{0};

DOS_KILLABLE_ENTRY void countedLines(std::uint32_t iLines, const fractalLine* pLines,
                                     std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                                     double dLimit, double dXdx, double dYdx) {
    iCalls.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t iLargest = iLargestCall.load(std::memory_order_relaxed);
    while (iLines > iLargest && !iLargestCall.compare_exchange_weak(iLargest, iLines))
        ;
    iLinesInCall.store(iLines, std::memory_order_release);
    pFctModuleLines(iLines, pLines, iMaxColors, iMaxIterations, dLimit, dXdx, dYdx);
    iLinesInCall.store(0, std::memory_order_release);
}

class engineLinesTest : public ::testing::Test {
protected:
    loadedPlugin oPlanes{};
    loadedPlugin oOrbits{};
    pluginEntries oCounted{};
    pluginEntries oLineOnly{};

    void SetUp() override {
        ASSERT_EQ(loadPlugin(PLUGIN_PLANESET, &oPlanes).eStep, pluginLoadStep::loaded);
        ASSERT_EQ(loadPlugin(PLUGIN_ORBITSET, &oOrbits).eStep, pluginLoadStep::loaded);
        iCalls = 0;
        iLargestCall = 0;
        iLinesInCall = 0;
    }
    void TearDown() override {
        freePlugin(&oPlanes);
        freePlugin(&oOrbits);
    }
    // The plug-in's entries with its lines entry counted (oCounted) and without it (oLineOnly).
    void usePlugin(const loadedPlugin& o) {
        ASSERT_NE(o.oEntries.pFctCalculateLines, nullptr) << "the loader missed the lines entry";
        pFctModuleLines = o.oEntries.pFctCalculateLines;
        oCounted = o.oEntries;
        oCounted.pFctCalculateLines = countedLines;
        oLineOnly = o.oEntries;
        oLineOnly.pFctCalculateLines = nullptr;
    }
    // A turned view (the step has both parts), iterations enough for cycle detection.
    static void setView(memorySink& o, const pluginEntries* pEntries, std::uint32_t iIterations) {
        o.oView.pPlugin = pEntries;
        o.oView.xa = -1.9;
        o.oView.ya = -0.8;
        o.oView.xdx = 2.9 / (o.iSizeX > 1 ? o.iSizeX : 1);
        o.oView.ydx = 0.3 / (o.iSizeX > 1 ? o.iSizeX : 1);
        o.oView.dLimit = 100.0;
        o.oView.iMaxIterations = iIterations;
        o.iMaxColors = 256;
    }
};

// How a run is made: its threads (1: computeAllLines) and lines a call, with the lines entry
// or without it.
struct runKind {
    unsigned int iThreads;
    unsigned int iPerCall;
    bool bLinesEntry;
};

void runWith(memorySink& o, const runKind& k) {
    o.iLinesPerCall = k.iPerCall;
    if (k.iThreads == 1) {
        o.computeAllLines();
        return;
    }
    ASSERT_TRUE(o.allocateLines(1));
    o.beginRun(0);
    std::vector<std::thread> v;
    for (unsigned int t = 0; t < k.iThreads; t++)
        v.emplace_back([&o] { o.computeSharedLines(); });
    for (std::thread& t : v)
        t.join();
}

// Pictures of odd sizes (a last call of fewer lines at the top edge), 1 and 7 pixels wide, of
// both plug-ins: every kind of run gives the single thread's picture line by line, every line
// delivered once; the lines entry is called with several lines where it is used, never where
// it is not.
TEST_F(engineLinesTest, everyKindOfRunGivesThePictureOfLineByLine) {
    const unsigned int iMany = 13;
    const runKind aKinds[] = {
        {1, CALC_LINES_PER_CALL, true},
        {1, 3, true},
        {1, 16, true},
        {1, CALC_LINES_PER_CALL, false},
        {2, CALC_LINES_PER_CALL, true},
        {2, 1, true},
        {iMany, CALC_LINES_PER_CALL, true},
        {iMany, 2, true},
        {iMany, CALC_LINES_PER_CALL, false},
    };
    struct sizeCase {
        int cx, cy;
    };
    for (const loadedPlugin* p : {&oPlanes, &oOrbits})
        for (sizeCase s :
             {sizeCase{333, 201}, sizeCase{1, 37}, sizeCase{7, 29}, sizeCase{512, 3}}) {
            usePlugin(*p);
            SCOPED_TRACE(std::string(p->oEntries.pDescription) + " " + std::to_string(s.cx) + "x" +
                         std::to_string(s.cy));
            memorySink oWant(s.cx, s.cy);
            setView(oWant, &oLineOnly, 2000);
            oWant.iLinesPerCall = 1;
            oWant.computeAllLines();
            for (const runKind& k : aKinds) {
                SCOPED_TRACE("threads " + std::to_string(k.iThreads) + ", " +
                             std::to_string(k.iPerCall) + " lines a call" +
                             (k.bLinesEntry ? "" : ", no lines entry"));
                iCalls = 0;
                iLargestCall = 0;
                memorySink o(s.cx, s.cy);
                setView(o, k.bLinesEntry ? &oCounted : &oLineOnly, 2000);
                runWith(o, k);
                for (int j = 0; j < s.cy; j++)
                    ASSERT_EQ(o.vDeliveries[(size_t)j].load(), 1u) << "line " << j;
                EXPECT_TRUE(o.vPixels == oWant.vPixels);
                if (!k.bLinesEntry || k.iPerCall == 1) {
                    EXPECT_EQ(iCalls.load(), 0u) << "the lines entry was called";
                } else if (s.cy > 8) {
                    EXPECT_GE(iLargestCall.load(), 2u) << "no call had several lines";
                }
            }
        }
}

// The threads of a run killed while a call of several lines is under way end at once: the
// lines delivered before are whole and right, none twice (for the single thread, the lowest
// ones in order; for shared runs, exactly the marked ones), and the next run on the same engine
// gives the whole picture. orbitset's interior runs to the limit, so every call is long enough
// to be met.
TEST_F(engineLinesTest, killDuringACallOfSeveralLines) {
    usePlugin(oOrbits);
    memorySink oWant(256, 64);
    setView(oWant, &oLineOnly, 100000);
    oWant.iLinesPerCall = 1;
    oWant.computeAllLines();

    for (unsigned int iThreads : {1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(iThreads));
        iLinesInCall = 0;
        memorySink o(256, 64);
        setView(o, &oCounted, 100000);
        o.iLinesPerCall = CALC_LINES_PER_CALL;
        if (iThreads > 1) {
            ASSERT_TRUE(o.allocateLines(1));
            o.beginRun(0);
        }
        struct context {
            memorySink* p;
            bool bShared;
            std::atomic<unsigned int> iReturned{0};
        } c{&o, iThreads > 1};
        TID aTids[3] = {};
        for (unsigned int t = 0; t < iThreads; t++)
            ASSERT_EQ(DosCreateThread(
                          &aTids[t],
                          [](void* pv) {
                              context* pc = (context*)pv;
                              if (pc->bShared)
                                  pc->p->computeSharedLines();
                              else
                                  pc->p->computeAllLines();
                              pc->iReturned++;
                          },
                          &c, CREATE_READY | STACK_SPARSE, 1 << 20),
                      NO_ERROR);
        // Waits (with a bound) for a call of several lines while many lines are still to come,
        // so that no thread can have run out of lines before the kill, then kills the threads.
        auto bFarFromTheEnd = [&] {
            unsigned int iTaken =
                iThreads == 1 ? o.iDelivered.load() : std::atomic_ref<unsigned int>(o.iLine).load();
            return iTaken + 16 <= 64;
        };
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(iLinesInCall.load(std::memory_order_acquire) >= 2 && bFarFromTheEnd()) &&
               c.iReturned == 0 && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::yield();
        ASSERT_GE(iLinesInCall.load(), 2u) << "no call of several lines was met";
        const auto tKill = std::chrono::steady_clock::now();
        EXPECT_EQ(DosKillThreads(iThreads, aTids), NO_ERROR);
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tKill)
                .count();
        EXPECT_EQ(c.iReturned.load(), 0u) << "the run ended before the kill";
        // The limit of a stop in docs/kill.md is 5 ms; the sanitizers and a shared machine get
        // room.
        EXPECT_LT(dMs, 250.0);
        const unsigned int iDelivered = o.iDelivered;
        EXPECT_LT(iDelivered, 64u);
        for (unsigned int j = 0; j < 64; j++) {
            const unsigned int n = o.vDeliveries[j].load();
            if (iThreads == 1)
                ASSERT_EQ(n, j < iDelivered ? 1u : 0u) << "line " << j;
            else
                ASSERT_EQ(n, (unsigned int)o.pabCalculated[j]) << "line " << j;
            if (n == 1) {
                ASSERT_EQ(std::memcmp(&o.vPixels[j * 256], &oWant.vPixels[j * 256], 256), 0)
                    << "line " << j;
            }
        }
        // The engine runs again as before; a smaller limit keeps it short.
        memorySink oShort(256, 64);
        setView(oShort, &oLineOnly, 300);
        oShort.computeAllLines();
        setView(o, &oCounted, 300);
        runWith(o, {iThreads, CALC_LINES_PER_CALL, true});
        EXPECT_TRUE(o.vPixels == oShort.vPixels);
    }
}

} // namespace
