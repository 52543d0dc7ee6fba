// DosKillThread on threads that use pipes: a thread killed while it waits for a client, reads,
// writes or connects leaks no descriptor, holds no lock of the layer, and the pipes it used
// still work for everybody else.
#include "pipeTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <unistd.h>

using namespace pipeTest;

namespace {

class pipeKill : public runtimeFolder {};

struct blockedCall {
    HPIPE hPipe = 0;
    int iWhat = 0; // 0 connect, 1 read
    std::atomic<bool> bEntered{false};
};

void blockInPipe(void* p) {
    blockedCall& o = *static_cast<blockedCall*>(p);
    o.bEntered = true;
    if (o.iWhat == 0) {
        DosConnectNPipe(o.hPipe);
    } else {
        char ac[64];
        ULONG cb;
        DosRead(o.hPipe, ac, sizeof ac, &cb);
    }
}

void waitEntered(const std::atomic<bool>& b) {
    while (!b)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // now inside the blocking call
}

// A client that repeats what a viewer's client does until it is killed: connect, send, read the
// answer, close. Its handle is kept where the killer can close it.
struct clientLoop {
    HFILE hClient = 0;
    std::atomic<int> iRounds{0};
};

void runClient(void* p) {
    clientLoop& o = *static_cast<clientLoop*>(p);
    for (;;) {
        if (openClient("\\PIPE\\echo", &o.hClient) == NO_ERROR) {
            ULONG cb;
            char ac[4] = {'p', 'i', 'n', 'g'};
            if (DosWrite(o.hClient, ac, 4, &cb) == NO_ERROR)
                DosRead(o.hClient, ac, 4, &cb);
            HFILE h = o.hClient;
            o.hClient = 0;
            DosClose(h);
        }
        ++o.iRounds;
    }
}

// The echo server: answers each client's four bytes, until it is killed.
struct echoServer {
    HPIPE hPipe = 0;
};

void runEcho(void* p) {
    echoServer& o = *static_cast<echoServer*>(p);
    for (;;) {
        if (DosConnectNPipe(o.hPipe) != NO_ERROR)
            continue;
        char ac[4];
        ULONG cb = 0;
        if (DosRead(o.hPipe, ac, 4, &cb) == NO_ERROR && cb == 4)
            DosWrite(o.hPipe, ac, 4, &cb);
        DosDisConnectNPipe(o.hPipe);
    }
}

} // namespace

// Killed while waiting for a client or while reading: the instance and the handle stay usable.
TEST_F(pipeKill, killedInConnectOrReadLeavesThePipeUsable) {
    HPIPE hServer = 0;
    ASSERT_EQ(createServer("\\PIPE\\kill", &hServer), NO_ERROR);
    int iBaseline = openDescriptors();
    for (int iWhat : {0, 1}) {
        SCOPED_TRACE(iWhat == 0 ? "DosConnectNPipe" : "DosRead");
        HFILE hClient = 0;
        if (iWhat == 1) {
            ASSERT_EQ(openClient("\\PIPE\\kill", &hClient), NO_ERROR);
            ASSERT_EQ(DosConnectNPipe(hServer), NO_ERROR);
        }
        blockedCall o;
        o.hPipe = hServer;
        o.iWhat = iWhat;
        TID tid = 0;
        ASSERT_EQ(DosCreateThread(&tid, blockInPipe, &o, CREATE_READY, 65536), NO_ERROR);
        waitEntered(o.bEntered);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DosKillThread(tid), NO_ERROR);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        if (iWhat == 1) {
            // The connection is still the instance's: bytes pass in both directions.
            ULONG cb = 0;
            EXPECT_EQ(DosWrite(hClient, "abc", 3, &cb), NO_ERROR);
            char ac[3];
            EXPECT_EQ(DosRead(hServer, ac, 3, &cb), NO_ERROR);
            EXPECT_EQ(cb, 3u);
            EXPECT_EQ(DosDisConnectNPipe(hServer), NO_ERROR);
            EXPECT_EQ(DosClose(hClient), NO_ERROR);
        }
        // The killed wait left no "connecting" state behind: the instance connects again.
        ASSERT_EQ(openClient("\\PIPE\\kill", &hClient), NO_ERROR);
        EXPECT_EQ(DosConnectNPipe(hServer), NO_ERROR);
        EXPECT_EQ(DosDisConnectNPipe(hServer), NO_ERROR);
        EXPECT_EQ(DosClose(hClient), NO_ERROR);
        EXPECT_EQ(openDescriptors(), iBaseline);
    }
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
}

// Clients killed at random moments of their conversation with a server: no descriptor leaks
// (also not the connection DosWaitNPipe keeps for a thread), and the server keeps serving.
TEST_F(pipeKill, clientsKilledAtRandomMomentsLeakNothing) {
    echoServer oServer;
    ASSERT_EQ(createServer("\\PIPE\\echo", &oServer.hPipe), NO_ERROR);
    TID tidServer = 0;
    ASSERT_EQ(DosCreateThread(&tidServer, runEcho, &oServer, CREATE_READY, 65536), NO_ERROR);
    int iBaseline = openDescriptors();
    std::mt19937 oRandom(12345);
    std::uniform_int_distribution<int> oDelay(0, 400);
    int iRounds = 0;
    for (int i = 0; i < 300; ++i) {
        clientLoop o;
        TID tid = 0;
        ASSERT_EQ(DosCreateThread(&tid, runClient, &o, CREATE_READY, 65536), NO_ERROR);
        std::this_thread::sleep_for(std::chrono::microseconds(oDelay(oRandom)));
        ASSERT_EQ(DosKillThread(tid), NO_ERROR);
        if (o.hClient != 0)
            DosClose(o.hClient); // killed between open and close: the handle is still ours
        iRounds += o.iRounds;
    }
    EXPECT_GT(iRounds, 0) << "the clients got answers between the kills";
    // The server may still hold the connection of the last killed client until it has seen
    // that client's end.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (openDescriptors() != iBaseline && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(openDescriptors(), iBaseline);

    // The server still answers a client.
    HFILE hClient = 0;
    ASSERT_EQ(openClient("\\PIPE\\echo", &hClient), NO_ERROR);
    ULONG cb = 0;
    EXPECT_EQ(DosWrite(hClient, "abcd", 4, &cb), NO_ERROR);
    char ac[4] = {};
    EXPECT_EQ(DosRead(hClient, ac, 4, &cb), NO_ERROR);
    EXPECT_EQ(std::string(ac, 4), "abcd");
    EXPECT_EQ(DosClose(hClient), NO_ERROR);
    EXPECT_EQ(DosKillThread(tidServer), NO_ERROR);
    EXPECT_EQ(DosClose(oServer.hPipe), NO_ERROR);
}
