// The calculation engine without a window: a picture in memory computed by several local
// threads equals the single thread's; a remote line whose read-back never matches is written
// a bounded number of times; a remote client keeps its next request on its way and does its
// caller's work while the server computes; a run whose clients reach no pipe says so once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/deepPoint.hpp"
#include "engine/calcEngine.hpp"
#include "pipeServer.hpp"

namespace {

// A picture in memory as the engine's sink. Lines in the spoiled set never read back what
// was written.
class memorySink : public calcEngine, public lineSink {
public:
    std::vector<std::uint8_t> vPixels;
    std::vector<std::atomic<unsigned int>> vDeliveries;
    std::vector<unsigned char> vSpoiled;
    std::atomic<unsigned int> iNoPipeReports{0};

    memorySink(int cx, int cy)
        : vPixels((size_t)cx * (size_t)cy), vDeliveries((size_t)cy), vSpoiled((size_t)cy) {
        pSink = this;
        iSizeX = cx;
        iSizeY = cy;
    }
    // Two clients may deliver the same line late in a run: each write and read is whole.
    std::mutex mtxPixels;

    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        std::lock_guard<std::mutex> lock(mtxPixels);
        std::memcpy(&vPixels[(size_t)iLineNo * (size_t)iSizeX], pabLine, (size_t)iSizeX);
        vDeliveries[iLineNo]++;
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::lock_guard<std::mutex> lock(mtxPixels);
        std::memcpy(pabLine, &vPixels[(size_t)iLineNo * (size_t)iSizeX], (size_t)iSizeX);
        if (vSpoiled[iLineNo])
            pabLine[0] ^= 1;
    }
    void noPipeReached() override { iNoPipeReports++; }
    // A raw run's kept values, when the test asks for them.
    std::vector<rawValue> vRaw;
    void deliverRaw(unsigned int iLineNo, const rawValue* paValues) override {
        if (!vRaw.empty())
            std::memcpy(&vRaw[(size_t)iLineNo * (size_t)iSizeX], paValues,
                        (size_t)iSizeX * sizeof(rawValue));
    }
};

class engineTest : public ::testing::Test {
protected:
    HMODULE hmod = 0;
    pFctCalculateFractal pFct = nullptr;
    pluginEntries oEntries{};

    void SetUp() override {
        char acFail[256];
        ASSERT_EQ(DosLoadModule(acFail, sizeof acFail, PLUGIN_PLANESET, &hmod), NO_ERROR);
        ASSERT_EQ(DosQueryProcAddr(hmod, 0, "_calculateFractal", (PFN*)&pFct), NO_ERROR);
        ASSERT_EQ(DosQueryProcAddr(hmod, 0, "_calculateRawLine", (PFN*)&pFctRaw), NO_ERROR);
    }
    pFctCalculateRawLine pFctRaw = nullptr;
    void TearDown() override {
        if (hmod)
            DosFreeModule(hmod);
    }
    void setView(memorySink& o) {
        oEntries.pFctCalculate = pFct;
        o.oView.pPlugin = &oEntries;
        o.oView.xa = -1.9;
        o.oView.ya = -0.8;
        o.oView.xdx = 0.0031;
        o.oView.ydx = 0.0009;
        o.oView.dLimit = 100.0;
        o.oView.iMaxIterations = 300;
        o.iMaxColors = 256;
    }
};

// Runs the engine's whole picture: with its line flags allocated, on n plain threads that share
// the lines; else as the single local thread does.
void runThreads(memorySink& o, unsigned int n) {
    o.beginRun(0);
    if (o.pabCalculated == nullptr) {
        o.computeAllLines();
        return;
    }
    std::vector<std::thread> vThreads;
    for (unsigned int k = 0; k < n; k++)
        vThreads.emplace_back([&] { o.computeSharedLines(); });
    for (std::thread& t : vThreads)
        t.join();
}

// A 333 by 201 picture (odd sizes, lines not a multiple of 4 long) by 1, 2, 5 and 16 plain
// threads: every line delivered once, the pixels the single thread's.
TEST_F(engineTest, SharedLinesEqualTheSingleThread) {
    memorySink oSingle(333, 201);
    setView(oSingle);
    oSingle.beginRun(0);
    oSingle.computeAllLines();
    for (unsigned int n : {1u, 2u, 5u, 16u}) {
        SCOPED_TRACE(n);
        memorySink oShared(333, 201);
        setView(oShared);
        ASSERT_TRUE(oShared.allocateLines(1));
        runThreads(oShared, n);
        for (int j = 0; j < 201; j++) {
            ASSERT_EQ(oShared.vDeliveries[(size_t)j].load(), 1u) << j;
            ASSERT_EQ(oShared.pabCalculated[j], 1) << j;
        }
        EXPECT_TRUE(oShared.vPixels == oSingle.vPixels);
    }
}

// A raw run keeps every pixel's values; colouring them again under any choice gives the bytes
// a fresh run with that choice gives (Bands: the line entry's own run), for one thread and for
// five. A deep view, and a plug-in without the raw entry, are computed as Bands.
TEST_F(engineTest, RecolouringGivesTheFreshRunsBytes) {
    const colouringChoice aChoices[] = {{colouringMode::bands, 4.0, 0.0},
                                        {colouringMode::smooth, 16.0, 3.0},
                                        {colouringMode::smooth, 0.5, -40.25},
                                        {colouringMode::distance, 8.0, 0.0},
                                        {colouringMode::distance, 2.0, 100.0}};
    for (unsigned int n : {1u, 5u}) {
        SCOPED_TRACE(n);
        memorySink oKept(333, 201);
        setView(oKept);
        oEntries.pFctRawLine = pFctRaw;
        oKept.oColouring = colouringChoice{colouringMode::smooth, 4.0, 0.0};
        oKept.bAllRawValues = true;
        ASSERT_TRUE(oKept.rawRun());
        oKept.vRaw.assign((size_t)333 * 201, rawValue{7u, -1.0f, -1.0f});
        if (n > 1) {
            ASSERT_TRUE(oKept.allocateLines(1));
        }
        runThreads(oKept, n);
        for (const colouringChoice& c : aChoices) {
            SCOPED_TRACE(colouringModeName(c.eMode));
            memorySink oFresh(333, 201);
            setView(oFresh);
            oFresh.oColouring = c;
            ASSERT_EQ(oFresh.rawRun(), !c.isBands());
            if (n > 1) {
                ASSERT_TRUE(oFresh.allocateLines(1));
            }
            runThreads(oFresh, n);
            std::vector<std::uint8_t> ab(oKept.vRaw.size());
            colourValues(oKept.vRaw.data(), ab.size(), c, 256, ab.data());
            ASSERT_TRUE(ab == oFresh.vPixels);
        }
    }
    // No raw run where the view or the plug-in cannot have one.
    memorySink o(40, 3);
    setView(o);
    o.oColouring.eMode = colouringMode::smooth;
    oEntries.pFctRawLine = nullptr;
    EXPECT_FALSE(o.rawRun());
    oEntries.pFctRawLine = pFctRaw;
    EXPECT_TRUE(o.rawRun());
    o.oView.pDeep = deepPoint::parse("-1.5", "0.25", 200);
    ASSERT_TRUE(o.oView.isDeep());
    EXPECT_FALSE(o.rawRun());
}

// Reads the client's description up to its zero byte.
void readDescription(HPIPE hPipe) {
    ULONG cb = 0;
    char c = 1;
    while (c != 0 && DosRead(hPipe, &c, 1, &cb) == NO_ERROR && cb == 1) {
    }
}

// A server on a pipe of our own that answers every request with its line number in every
// byte. It serves one connection at a time: a second instance would wait unanswered.
struct lineServer : pipeServer {
    void serve() override {
        for (;;) {
            if (DosConnectNPipe(hPipe) != NO_ERROR || bStop)
                return;
            readDescription(hPipe);
            ULONG cb = 0;
            unsigned char ab[cbRequest];
            while (DosRead(hPipe, ab, (ULONG)cbRequest, &cb) == NO_ERROR && cb == cbRequest) {
                structRequest o = decodeRequest(ab);
                beforeAnswer();
                // Line j of the test's view starts at ya + j xdx with xdx 1.
                unsigned int j = (unsigned int)o.dYa;
                std::vector<unsigned char> v(o.iSizeX, (unsigned char)j);
                if (DosWrite(hPipe, v.data(), o.iSizeX, &cb) != NO_ERROR)
                    break;
                iAnswered++;
            }
            DosDisConnectNPipe(hPipe);
        }
    }
    // Runs between a request and its answer.
    virtual void beforeAnswer() {}
    std::atomic<unsigned int> iAnswered{0};
};

std::string pipeFor(const char* pWhat) {
    return std::string("\\PIPE\\tessra-engine-test-") + std::to_string(getpid()) + "-" + pWhat;
}

void setRemoteView(memorySink& o) {
    o.oView.xa = 0.0;
    o.oView.ya = 0.0;
    o.oView.xdx = 1.0;
    o.oView.ydx = 0.0;
    o.oView.dLimit = 4.0;
    o.oView.iMaxIterations = 10;
    o.iMaxColors = 256;
}

// A line that never reads back what was written is written CALC_MAX_WRITE_TRIES times by each
// client and stays undelivered; every other line is written once and delivered.
TEST_F(engineTest, ALineIsWrittenABoundedNumberOfTimes) {
    for (unsigned int iClients : {1u, 2u}) {
        SCOPED_TRACE(iClients);
        // One server per client, as each listed pipe has its own.
        lineServer aServers[2];
        for (unsigned int k = 0; k < iClients; k++) {
            ASSERT_TRUE(aServers[k].start(pipeFor("rewrite") + std::to_string(k), 1));
        }
        memorySink o(64, 40);
        setRemoteView(o);
        ASSERT_TRUE(o.allocateLines(0));
        o.vSpoiled[17] = 1;
        o.beginRun(iClients);
        std::vector<HFILE> vPipes(iClients);
        std::vector<std::thread> vThreads;
        for (unsigned int k = 0; k < iClients; k++)
            vThreads.emplace_back(
                [&, k] { o.computeRemoteLines(aServers[k].sName.c_str(), "test", &vPipes[k]); });
        for (std::thread& t : vThreads)
            t.join();
        for (HFILE h : vPipes)
            if (h)
                DosClose(h);
        for (lineServer& oServer : aServers)
            oServer.stop();
        // Eight tries per client, as the documentation says.
        EXPECT_EQ(o.vDeliveries[17].load(), iClients * 8u);
        EXPECT_EQ(CALC_MAX_WRITE_TRIES, 8);
        EXPECT_EQ(o.pabCalculated[17], 0);
        for (unsigned int j = 0; j < 40; j++) {
            if (j == 17)
                continue;
            EXPECT_EQ(o.pabCalculated[j], 1) << j;
            // Two clients may both deliver the last lines; never more often.
            EXPECT_GE(o.vDeliveries[j].load(), 1u) << j;
            EXPECT_LE(o.vDeliveries[j].load(), iClients) << j;
            EXPECT_EQ(o.vPixels[(size_t)j * 64 + 5], (std::uint8_t)j) << j;
        }
        EXPECT_EQ(o.iNoPipeReports.load(), 0u);
    }
}

// A line server that, before it answers a request, waits a little for the client's next
// request and notes for each answer whether a request was there before it went out.
struct peekingServer : lineServer {
    std::vector<bool> abNextWaiting;
    void beforeAnswer() override {
        bool bWaiting = false;
        for (int i = 0; i < 200 && !bWaiting; i++) {
            AVAILDATA oAvail{};
            ULONG cbPeek = 0, ulState = 0;
            bWaiting = DosPeekNPipe(hPipe, nullptr, 0, &cbPeek, &oAvail, &ulState) == NO_ERROR &&
                       oAvail.cbpipe >= cbRequest;
            if (!bWaiting)
                usleep(1000);
        }
        abNextWaiting.push_back(bWaiting);
    }
};

// A client keeps its next request on its way while the server computes a line: the server
// finds it waiting before each answer but the last ones (those the client asked for when it
// had no more lines to ask for), and the picture is complete.
TEST_F(engineTest, TheNextRequestWaitsAtTheServer) {
    peekingServer oServer;
    ASSERT_TRUE(oServer.start(pipeFor("peeking"), 1));
    memorySink o(32, 40);
    setRemoteView(o);
    ASSERT_TRUE(o.allocateLines(0));
    o.beginRun(1);
    HFILE hPipe = 0;
    o.computeRemoteLines(oServer.sName.c_str(), "test", &hPipe);
    if (hPipe)
        DosClose(hPipe);
    oServer.stop();
    EXPECT_EQ(oServer.iAnswered.load(), 40u);
    ASSERT_EQ(oServer.abNextWaiting.size(), 40u);
    auto itFirstAlone =
        std::find(oServer.abNextWaiting.begin(), oServer.abNextWaiting.end(), false);
    EXPECT_TRUE(std::find(itFirstAlone, oServer.abNextWaiting.end(), true) ==
                oServer.abNextWaiting.end())
        << "only the last answers have no request behind them";
    unsigned int iAlone = (unsigned int)(oServer.abNextWaiting.end() - itFirstAlone);
    EXPECT_GE(iAlone, 1u);
    EXPECT_LE(iAlone, o.mostInFlight() - 1);
    EXPECT_GE(o.mostInFlight(), (unsigned int)CALC_LINES_IN_FLIGHT);
    for (unsigned int j = 0; j < 40; j++) {
        EXPECT_EQ(o.pabCalculated[j], 1) << j;
        EXPECT_EQ(o.vDeliveries[j].load(), 1u) << j;
        EXPECT_EQ(o.vPixels[(size_t)j * 32 + 7], (std::uint8_t)j) << j;
    }
}

// A server at the end of a slow wire: each request reaches it iDelayMs after it was sent (the
// answers come at once), as a network's round trip adds. With a fixed two requests on their
// way the server would wait for most of each round trip; the client measures the round trip
// and keeps enough on their way that the server always has the next one.
struct distantServer : pipeServer {
    int iDelayMs = 4;
    std::atomic<unsigned int> iMostWaiting{0};
    std::atomic<unsigned int> iAnswered{0};
    void serve() override {
        for (;;) {
            if (DosConnectNPipe(hPipe) != NO_ERROR || bStop)
                return;
            readDescription(hPipe);
            talk();
            DosDisConnectNPipe(hPipe);
        }
    }
    void talk() {
        std::mutex mtx;
        std::vector<std::pair<std::chrono::steady_clock::time_point, structRequest>> aQueue;
        std::atomic<bool> bEnd{false};
        std::thread oReader([&] {
            unsigned char ab[cbRequest];
            ULONG cb = 0;
            while (DosRead(hPipe, ab, (ULONG)cbRequest, &cb) == NO_ERROR && cb == cbRequest) {
                std::lock_guard<std::mutex> lock(mtx);
                aQueue.emplace_back(std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(iDelayMs),
                                    decodeRequest(ab));
                if (aQueue.size() > iMostWaiting)
                    iMostWaiting = (unsigned int)aQueue.size();
            }
            bEnd = true;
        });
        for (;;) {
            std::unique_lock<std::mutex> lock(mtx);
            if (aQueue.empty()) {
                lock.unlock();
                if (bEnd)
                    break;
                usleep(100);
                continue;
            }
            auto oNext = aQueue.front();
            lock.unlock();
            std::this_thread::sleep_until(oNext.first);
            std::vector<unsigned char> v(oNext.second.iSizeX, (unsigned char)oNext.second.dYa);
            ULONG cb = 0;
            if (DosWrite(hPipe, v.data(), oNext.second.iSizeX, &cb) != NO_ERROR)
                break;
            iAnswered++;
            lock.lock();
            aQueue.erase(aQueue.begin());
        }
        oReader.join();
    }
};

TEST_F(engineTest, RequestsOnTheirWayFollowTheRoundTrip) {
    distantServer oServer;
    ASSERT_TRUE(oServer.start(pipeFor("distant"), 1));
    memorySink o(32, 200);
    setRemoteView(o);
    ASSERT_TRUE(o.allocateLines(0));
    o.beginRun(1);
    HFILE hPipe = 0;
    EXPECT_TRUE(o.computeRemoteLines(oServer.sName.c_str(), "test", &hPipe));
    // Ends the server's reader.
    if (hPipe)
        DosClose(hPipe);
    oServer.stop();
    EXPECT_EQ(oServer.iAnswered.load(), 200u);
    for (unsigned int j = 0; j < 200; j++) {
        EXPECT_EQ(o.vDeliveries[j].load(), 1u) << j;
        EXPECT_EQ(o.vPixels[(size_t)j * 32 + 3], (std::uint8_t)j) << j;
    }
    // A fixed two would never have more than two waiting at the server.
    EXPECT_GE(oServer.iMostWaiting.load(), 8u);
    EXPECT_LE(o.mostInFlight(), (unsigned int)CALC_LINES_IN_FLIGHT_MAX);
}

// A server that holds its first answer until the test lets it go (or, should that never
// happen, for 5 s), counting the requests it has read.
struct holdingServer : lineServer {
    std::atomic<unsigned int> iRequests{0};
    std::atomic<bool> bLetGo{false};
    void beforeAnswer() override {
        if (iRequests++ != 0)
            return;
        for (int i = 0; i < 5000 && !bLetGo; i++)
            usleep(1000);
    }
};

// The caller's work while it waits: called once, when the first requests are at the server
// and no reply has been read (the server holds its first answer until the work lets it go);
// not called for a part without lines, nor when the pipe cannot be reached.
TEST_F(engineTest, TheCallersWorkRunsOnceWhileTheServerHasTheFirstRequests) {
    holdingServer oServer;
    ASSERT_TRUE(oServer.start(pipeFor("holding"), 1));
    memorySink o(16, 30);
    setRemoteView(o);
    ASSERT_TRUE(o.allocateLines(0));
    struct work {
        holdingServer* pServer;
        memorySink* pSink;
        unsigned int iCalls = 0;
        bool bRequestThere = false;
        unsigned int iDelivered = 0;
    } oWork{&oServer, &o};
    auto doWork = [](void* pv) {
        work& w = *static_cast<work*>(pv);
        w.iCalls++;
        for (int i = 0; i < 5000 && w.pServer->iRequests.load() == 0; i++)
            usleep(1000);
        w.bRequestThere = w.pServer->iRequests.load() != 0;
        for (auto& n : w.pSink->vDeliveries)
            w.iDelivered += n.load();
        w.pServer->bLetGo = true;
    };
    o.beginRun(1);
    HFILE hPipe = 0;
    EXPECT_TRUE(o.computeRemoteLines(oServer.sName.c_str(), "test", &hPipe, doWork, &oWork));
    EXPECT_EQ(oWork.iCalls, 1u);
    EXPECT_TRUE(oWork.bRequestThere);
    EXPECT_EQ(oWork.iDelivered, 0u);
    for (unsigned int j = 0; j < 30; j++)
        EXPECT_EQ(o.vDeliveries[j].load(), 1u) << j;

    // A part with no line for this client, on the open pipe; then a pipe nobody serves.
    oWork.iCalls = 0;
    o.beginPart(10, 10, 1);
    EXPECT_TRUE(o.computeRemoteLines(oServer.sName.c_str(), "test", &hPipe, doWork, &oWork));
    EXPECT_EQ(oWork.iCalls, 0u);
    if (hPipe)
        DosClose(hPipe);
    oServer.stop();
    HFILE hNone = 0;
    o.beginRun(1);
    EXPECT_FALSE(
        o.computeRemoteLines((pipeFor("nobody") + "y").c_str(), "test", &hNone, doWork, &oWork));
    EXPECT_EQ(oWork.iCalls, 0u);
}

// Clients that reach no pipe: the run says so once, from the last client that fails; one
// client that reaches its server is enough to say nothing.
TEST_F(engineTest, NoPipeReachedIsSaidOnce) {
    memorySink o(16, 8);
    setRemoteView(o);
    ASSERT_TRUE(o.allocateLines(0));
    o.beginRun(3);
    std::vector<std::thread> vThreads;
    std::vector<HFILE> vPipes(3);
    for (unsigned int k = 0; k < 3; k++)
        vThreads.emplace_back([&, k] {
            std::string s = pipeFor("nobody") + std::to_string(k);
            o.computeRemoteLines(s.c_str(), "test", &vPipes[k]);
        });
    for (std::thread& t : vThreads)
        t.join();
    EXPECT_EQ(o.iNoPipeReports.load(), 1u);
    for (HFILE h : vPipes)
        EXPECT_EQ(h, 0u);

    lineServer oServer;
    ASSERT_TRUE(oServer.start(pipeFor("somebody"), 1));
    o.beginRun(2);
    HFILE h1 = 0, h2 = 0;
    std::thread t1([&] { o.computeRemoteLines((pipeFor("nobody") + "x").c_str(), "test", &h1); });
    std::thread t2([&] { o.computeRemoteLines(oServer.sName.c_str(), "test", &h2); });
    t1.join();
    t2.join();
    if (h2)
        DosClose(h2);
    oServer.stop();
    EXPECT_EQ(o.iNoPipeReports.load(), 1u);
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(o.pabCalculated[j], 1) << j;
}

} // namespace
