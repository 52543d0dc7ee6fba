// tessra-render as a program: usage errors with their exit code and message, failures that
// leave no file, and Ctrl-C in the middle of a picture.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "common/calcRequest.hpp"
#include "renderTestSupport.hpp"

namespace {

const char acUsageLine[] = "usage: tessra-render [OPTIONS] OUTPUT.png";

struct badOption {
    std::vector<std::string> vArgs; // "OUT" stands for the output file in the test's folder
    int iStatus;
    const char* pMessage; // a part of the message on stderr
};

std::vector<std::string> withOutput(const std::vector<std::string>& v, const tempFolder& dir) {
    std::vector<std::string> vOut;
    for (const std::string& s : v)
        vOut.push_back(s == "OUT" ? dir.file("out.png") : s);
    return vOut;
}

TEST(renderCli, everyBadValueIsAUsageError) {
    const badOption aCases[] = {
        {{}, 2, "no output file given"},
        {{"OUT", "second.png"}, 2, "one output file only"},
        {{""}, 2, "the output file needs a name"},
        {{"/tmp/"}, 2, "the output file needs a name"},
        {{"--bogus", "OUT"}, 2, "unknown option --bogus"},
        {{"OUT", "--size"}, 2, "--size needs a value"},
        {{"--size", "0x10", "OUT"}, 2, "--size 0x10: give WIDTHxHEIGHT"},
        {{"--size", "10x0", "OUT"}, 2, "--size 10x0: give WIDTHxHEIGHT"},
        {{"--size", "65537x10", "OUT"}, 2, "--size 65537x10: give WIDTHxHEIGHT"},
        {{"--size=10x99999999999999999999", "OUT"}, 2, "give WIDTHxHEIGHT"},
        {{"--size", "-4x4", "OUT"}, 2, "--size -4x4"},
        {{"--size", "640", "OUT"}, 2, "--size 640"},
        {{"--size", "640x480x2", "OUT"}, 2, "--size 640x480x2"},
        {{"--size", " 64x48", "OUT"}, 2, "give WIDTHxHEIGHT"},
        {{"--line", "nan,0,1,0", "OUT"}, 2, "--line nan,0,1,0: give XA,YA,XE,YE"},
        {{"--line", "0,0,1,NaN", "OUT"}, 2, "four finite numbers"},
        {{"--line", "inf,0,1,0", "OUT"}, 2, "four finite numbers"},
        {{"--line", "1e999,0,1,0", "OUT"}, 2, "four finite numbers"},
        {{"--line", "0,0,1", "OUT"}, 2, "four finite numbers"},
        {{"--line", "0,0,1,0,5", "OUT"}, 2, "four finite numbers"},
        {{"--line", "0,,1,0", "OUT"}, 2, "four finite numbers"},
        {{"--line", "0.5,0.25,0.5,0.25", "OUT"}, 2, "the first and the last point are the same"},
        {{"--size", "2x2", "--line", "-1e308,0,1e308,0", "OUT"}, 2, "not a finite number"},
        {{"--iterations", "many", "OUT"}, 2, "--iterations many: give a whole number"},
        {{"--iterations", "12x", "OUT"}, 2, "--iterations 12x"},
        {{"--iterations", "-1", "OUT"}, 2, "--iterations -1"},
        {{"--iterations", "4294967296", "OUT"}, 2, "--iterations 4294967296"},
        {{"--iterations", "", "OUT"}, 2, "--iterations : give a whole number"},
        {{"--limit", "nan", "OUT"}, 2, "--limit nan: give a finite number"},
        {{"--limit", "2o", "OUT"}, 2, "--limit 2o"},
        {{"--colouring", "Smooth", "OUT"}, 2, "--colouring Smooth: give bands, smooth or distance"},
        {{"--colouring", "", "OUT"}, 2, "--colouring : give bands, smooth or distance"},
        {{"--density", "0", "OUT"}, 2, "--density 0: give a number from 0.0009765625 to 4096"},
        {{"--density", "4097", "OUT"}, 2, "--density 4097: give a number"},
        {{"--density", "nan", "OUT"}, 2, "--density nan: give a number"},
        {{"--offset", "1e7", "OUT"}, 2, "--offset 1e7: give a number from -1000000 to 1000000"},
        {{"--offset", "2x", "OUT"}, 2, "--offset 2x: give a number"},
        {{"--threads", "0", "OUT"}, 2, "--threads 0: give a whole number from 1 to 1024"},
        {{"--threads", "all", "OUT"}, 2, "--threads all"},
        {{"--palette", "no such colours", "OUT"}, 2, "--palette no such colours: no such palette"},
        {{"--supersample", "0", "OUT"}, 2, "--supersample 0: give a whole number from 1 to 8"},
        {{"--supersample", "9", "OUT"}, 2, "--supersample 9: give a whole number from 1 to 8"},
        {{"--supersample", "2x", "OUT"}, 2, "--supersample 2x"},
        {{"--plugin", "no such fractal", "OUT"}, 2, "--plugin no such fractal: no such plug-in"},
        {{"--plugin", "2", "OUT"}, 2, "--plugin 2: no such plug-in"},
        {{"--plugin", "", "OUT"}, 2, "--plugin needs a description or a position"},
        {{"--plugins", "/nonexistent/plugins.lst", "OUT"}, 1, "cannot read the plug-in list"},
        {{"--pipes", "", "OUT"}, 2, "--pipes needs a file name"},
        {{"--threads", "2", "--pipes", "pipes.lst", "OUT"}, 2, "--threads and --pipes exclude"},
        {{"--from", "", "OUT"}, 2, "--from needs a file name"},
        {{"--centre", "-0.5", "--width", "3", "OUT"}, 2, "--centre: give RE,IM"},
        {{"--centre", "-0.5,", "--width", "3", "OUT"}, 2, "--centre: give RE,IM"},
        {{"--centre", "x,0", "--width", "3", "OUT"}, 2, "--centre: give RE,IM"},
        {{"--centre", "nan,0", "--width", "3", "OUT"}, 2, "--centre: give RE,IM"},
        {{"--centre", "0,0,0", "--width", "3", "OUT"}, 2, "--centre: give RE,IM"},
        {{"--centre", std::string(100001, '1') + ",0", "--width", "3", "OUT"},
         2,
         "--centre: give RE,IM"},
        {{"--centre", "0,0", "--width", "0", "OUT"}, 2, "--width 0: give a finite number above 0"},
        {{"--centre", "0,0", "--width", "-1e-9", "OUT"}, 2, "--width -1e-9"},
        {{"--centre", "0,0", "--width", "@inf@", "OUT"}, 2, "--width @inf@"},
        {{"--centre", "0,0", "OUT"}, 2, "--centre and --width go together"},
        {{"--width", "1e-9", "OUT"}, 2, "--centre and --width go together"},
        {{"--rotation", "30", "OUT"}, 2, "--rotation needs --centre and --width"},
        {{"--centre", "0,0", "--width", "1", "--rotation", "inf", "OUT"},
         2,
         "--rotation inf: give a finite number of degrees"},
        {{"--centre", "0,0", "--width", "1", "--line", "0,0,1,0", "OUT"},
         2,
         "--line and --centre exclude each other"},
    };
    for (const badOption& c : aCases) {
        tempFolder dir;
        ASSERT_FALSE(dir.sPath.empty());
        std::string sShown;
        for (const std::string& s : c.vArgs)
            sShown += " '" + s + "'";
        childResult r = runRender(withOutput(c.vArgs, dir));
        EXPECT_EQ(r.iStatus, c.iStatus) << sShown << "\n" << r.sErr;
        EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << sShown << "\n" << r.sErr;
        if (c.iStatus == 2) {
            EXPECT_NE(r.sErr.find(acUsageLine), std::string::npos) << sShown;
        }
        EXPECT_EQ(r.sOut, "") << sShown;
        EXPECT_TRUE(dir.names().empty()) << sShown << ": a file was left";
    }
}

TEST(renderCli, helpGoesToStdout) {
    for (const char* p : {"-h", "--help"}) {
        tempFolder dir;
        childResult r = runRender({"--size", "0x0", p, dir.file("out.png")});
        EXPECT_EQ(r.iStatus, 0) << p;
        EXPECT_EQ(r.sOut.rfind(acUsageLine, 0), 0u) << r.sOut;
        for (const char* pOption :
             {"--plugins", "--plugin", "--size", "--line", "--iterations", "--limit", "--palette",
              "--threads", "--pipes", "--from", "--quiet", "--supersample", "--colouring",
              "--density", "--offset"})
            EXPECT_NE(r.sOut.find(pOption), std::string::npos) << pOption;
        EXPECT_EQ(r.sErr, "");
        EXPECT_TRUE(dir.names().empty());
    }
}

// Failures after the options were read: exit 1 with the reason, and nothing under the output's
// name nor a temporary file beside it.
TEST(renderCli, failuresLeaveNoFile) {
    tempFolder dir;
    {
        std::ofstream os(dir.file("broken.lst"));
        os << "planeset\n"
           << "no-such-plugin-module\n";
    }
    childResult r =
        runRender({"--plugins", dir.file("broken.lst"), "--size", "16x16", dir.file("out.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("cannot load the plug-in no-such-plugin-module"), std::string::npos)
        << r.sErr;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"broken.lst"});

    { std::ofstream os(dir.file("empty.lst")); }
    r = runRender({"--plugins", dir.file("empty.lst"), "--size", "16x16", dir.file("out.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("names no plug-in"), std::string::npos) << r.sErr;

    // A folder that does not exist, and an output name that is a folder.
    r = runRender({"--size", "16x16", dir.file("missing/out.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("cannot create a file beside"), std::string::npos) << r.sErr;
    ASSERT_EQ(mkdir(dir.file("taken.png").c_str(), 0700), 0);
    r = runRender({"--size", "16x16", dir.file("taken.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("cannot write"), std::string::npos) << r.sErr;
    std::vector<std::string> vLeft = dir.names();
    std::sort(vLeft.begin(), vLeft.end());
    EXPECT_EQ(vLeft, (std::vector<std::string>{"broken.lst", "empty.lst", "taken.png"}));
    rmdir(dir.file("taken.png").c_str());
}

// Ctrl-C while the picture is computed or written, and the other signals whose default would
// end the program mid-way with its temporary file left: the program ends by the signal at once
// and neither the output nor its temporary file remains.
TEST(renderCli, interruptLeavesNoFile) {
    tempFolder lists;
    std::string sList = lists.file("slow.lst");
    {
        std::ofstream os(sList);
        os << PLUGIN_SLOW_LINES << "\n";
    }
    const int aiSignals[] = {SIGINT,  SIGINT,  SIGINT,    SIGTERM, SIGUSR1,
                             SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};
    for (int iRound = 0; iRound < (int)(sizeof aiSignals / sizeof aiSignals[0]); iRound++) {
        const int iSignal = aiSignals[iRound];
        SCOPED_TRACE(strsignal(iSignal));
        tempFolder dir;
        renderChild c;
        // 4096 lines of about 10 ms each on two threads: about 20 s unless interrupted.
        ASSERT_TRUE(c.start({"--plugins", sList, "--size", "64x4096", "--threads", "2", "--quiet",
                             dir.file("out.png")}));
        // The temporary file shows that the computation is under way.
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dir.names().empty() && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(dir.names().empty()) << "no temporary file appeared";
        std::this_thread::sleep_for(std::chrono::milliseconds(iRound % 3 * 20));
        auto tSent = std::chrono::steady_clock::now();
        kill(c.pid, iSignal);
        childResult r = c.wait();
        auto dWait = std::chrono::steady_clock::now() - tSent;
        EXPECT_TRUE(r.bSignalled);
        EXPECT_EQ(r.iSignal, iSignal);
        EXPECT_LT(dWait, std::chrono::seconds(2)) << "the program did not stop at once";
        EXPECT_TRUE(dir.names().empty()) << dir.names()[0];
    }
}

// Threads that cannot all be made (an address space too small for 1024 stacks): a failure with
// its message and no file, not an abort that leaves the temporary file behind.
TEST(renderCli, threadsThatCannotBeMadeFailCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit";
#endif
    tempFolder dir;
    renderChild c;
    c.iAddressSpace = (rlim_t)1 << 30;
    ASSERT_TRUE(c.start({"--threads", "1024", "--size", "64x48", "--quiet", dir.file("out.png")}));
    childResult r = c.wait();
    EXPECT_EQ(r.iStatus, 1) << r.sErr;
    EXPECT_NE(r.sErr.find("tessra-render: cannot make 1024 calculation threads: "),
              std::string::npos)
        << r.sErr;
    EXPECT_TRUE(dir.names().empty()) << dir.names()[0];
    // With threads the system can make, the same limit is no obstacle.
    c.iAddressSpace = (rlim_t)1 << 30;
    ASSERT_TRUE(c.start({"--threads", "4", "--size", "64x48", "--quiet", dir.file("out.png")}));
    r = c.wait();
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});
}

// A file that cannot take the whole picture (the file size limit is reached after a few of its
// strips): a failure with the system's reason and no file, whether one thread or all of them
// compute and write the strips.
TEST(renderCli, aWriteThatFailsLeavesNoFile) {
    for (const char* pThreads : {"1", "3", "0"}) {
        SCOPED_TRACE(pThreads);
        tempFolder dir;
        renderChild c;
        c.iFileSize = 16 << 10;
        std::vector<std::string> vArgs = {"--size", "1500x1200", "--quiet", dir.file("out.png")};
        if (std::strcmp(pThreads, "0") != 0)
            vArgs.insert(vArgs.begin(), {"--threads", pThreads});
        ASSERT_TRUE(c.start(vArgs));
        childResult r = c.wait();
        EXPECT_EQ(r.iStatus, 1) << r.sErr;
        EXPECT_NE(r.sErr.find(std::strerror(EFBIG)), std::string::npos) << r.sErr;
        EXPECT_TRUE(dir.names().empty()) << dir.names()[0];
    }
}

// The progress bar: drawn on stderr when it is a terminal, never with --quiet, never into a
// pipe (the other tests' stderr is a pipe and holds only messages).
TEST(renderCli, progressBarOnlyOnATerminal) {
    for (bool bQuiet : {false, true}) {
        tempFolder dir;
        int fdMaster = -1;
        std::vector<std::string> vArgs = {"--size", "300x200", dir.file("out.png")};
        if (bQuiet)
            vArgs.insert(vArgs.begin(), "--quiet");
        std::vector<char*> vArgv;
        std::string sProgram = RENDER_BINARY;
        vArgv.push_back(sProgram.data());
        for (std::string& s : vArgs)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pid_t pid = forkpty(&fdMaster, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        std::string sOut;
        char ac[4096];
        for (;;) {
            ssize_t n = read(fdMaster, ac, sizeof ac);
            if (n <= 0)
                break; // EIO once the child has closed the terminal
            sOut.append(ac, (size_t)n);
        }
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        close(fdMaster);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << sOut;
        if (bQuiet) {
            EXPECT_EQ(sOut, "");
        } else {
            EXPECT_NE(sOut.find("100%"), std::string::npos) << sOut;
            EXPECT_NE(sOut.find("[####"), std::string::npos) << sOut;
        }
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});
    }
    tempFolder dir;
    childResult r = runRender({"--size", "300x200", dir.file("out.png")});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_EQ(r.sErr, "");
}

// A listening Unix socket of the test's own: every connection is served on a thread of its
// own by the derived class's serve. The derived class calls start at the end of its constructor
// and stop first in its destructor, so that no connection is served while it is not whole.
class socketServer {
public:
    bool bOk = false;
    std::atomic<int> iConnections{0};

protected:
    explicit socketServer(const std::string& sPath) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sPath.c_str());
        bOk = fd >= 0 && bind(fd, (sockaddr*)&addr, sizeof addr) == 0 && listen(fd, 16) == 0;
    }
    virtual ~socketServer() {
        stop();
        if (fd >= 0)
            close(fd);
    }
    void start() {
        if (bOk)
            thread = std::thread([this] { run(); });
    }
    void stop() {
        bStop = true;
        if (thread.joinable())
            thread.join();
        for (std::thread& t : vServing)
            t.join();
        vServing.clear();
    }
    // Serves connection c and closes it.
    virtual void serve(int c) = 0;
    // Reads exactly cb bytes; false when the client closed or went quiet for 5 s.
    bool readAll(int c, unsigned char* p, std::size_t cb) {
        while (cb > 0 && !bStop) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0)
                return false;
            ssize_t k = read(c, p, cb);
            if (k <= 0)
                return false;
            p += k;
            cb -= (std::size_t)k;
        }
        return cb == 0;
    }
    // Reads the fractal's description up to its zero byte; false when it never ends.
    bool readDescription(int c) {
        unsigned char b = 1;
        while (b != 0 && readAll(c, &b, 1)) {
        }
        return b == 0;
    }
    std::atomic<bool> bStop{false};

private:
    void run() {
        while (!bStop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            iConnections++;
            vServing.emplace_back([this, c] { serve(c); });
        }
    }
    int fd = -1;
    std::thread thread;
    std::vector<std::thread> vServing;
};

// A server that takes every connection and its first request, then answers half a line and
// hangs up: the renderer's clients fail, lines stay undelivered, and no file may remain.
class failingServer : public socketServer {
public:
    explicit failingServer(const std::string& sPath) : socketServer(sPath) { start(); }
    ~failingServer() override { stop(); }

private:
    void serve(int c) override {
        unsigned char ab[cbRequest];
        if (readDescription(c) && readAll(c, ab, cbRequest)) {
            char abHalf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            // The client may have hung up already: no SIGPIPE for this process.
            ssize_t w = send(c, abHalf, sizeof abHalf, MSG_NOSIGNAL);
            (void)w;
        }
        close(c);
    }
};

TEST(renderCli, aFailingServerLeavesNoFile) {
    tempFolder dir;
    failingServer oServer(dir.file("fake.sock"));
    ASSERT_TRUE(oServer.bOk);
    {
        std::ofstream os(dir.file("pipes.lst"));
        os << dir.file("fake.sock") << "\n" << dir.file("fake.sock") << "\n";
        std::ofstream osNone(dir.file("none.lst"));
        osNone << dir.file("nobody-listens.sock") << "\n";
        std::ofstream osEmpty(dir.file("empty.lst"));
    }
    struct remoteFailure {
        const char* pList;
        const char* pMessage;
    };
    const remoteFailure aCases[] = {
        {"pipes.lst", "the calculation servers left"},
        {"none.lst", "none of the calculation pipes could be reached"},
        {"empty.lst", "names no pipe"},
        {"missing.lst", "cannot read the pipe list"},
    };
    for (const remoteFailure& c : aCases) {
        childResult r = runRender(
            {"--quiet", "--size", "64x48", "--pipes", dir.file(c.pList), dir.file("out.png")});
        EXPECT_EQ(r.iStatus, 1) << c.pList;
        EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
        std::vector<std::string> vLeft = dir.names();
        std::sort(vLeft.begin(), vLeft.end());
        EXPECT_EQ(vLeft,
                  (std::vector<std::string>{"empty.lst", "fake.sock", "none.lst", "pipes.lst"}))
            << c.pList;
    }
    EXPECT_GE(oServer.iConnections.load(), 2);
}

// A server that answers every request of every connection with a line of slot 7 and counts
// the descriptions it was sent and the lines it answered.
class countingServer : public socketServer {
public:
    explicit countingServer(const std::string& sPath) : socketServer(sPath) { start(); }
    ~countingServer() override { stop(); }
    std::atomic<int> iDescriptions{0};
    std::atomic<int> iLines{0};

private:
    void serve(int c) override {
        bool bNamed = readDescription(c);
        iDescriptions += bNamed;
        unsigned char ab[cbRequest];
        while (bNamed && readAll(c, ab, cbRequest)) {
            std::uint32_t iSizeX = ab[0] | ab[1] << 8 | ab[2] << 16 | (std::uint32_t)ab[3] << 24;
            std::vector<unsigned char> v(iSizeX, 7);
            if (send(c, v.data(), v.size(), MSG_NOSIGNAL) != (ssize_t)v.size())
                break;
            iLines++;
        }
        close(c);
    }
};

// Each client keeps its connection from strip to strip: a picture of 16 strips through two
// listed pipes costs two connections and two descriptions, and every line arrives.
TEST(renderCli, ClientsKeepTheirConnectionsFromStripToStrip) {
    tempFolder dir;
    countingServer oServer(dir.file("count.sock"));
    ASSERT_TRUE(oServer.bOk);
    {
        std::ofstream os(dir.file("pipes.lst"));
        os << dir.file("count.sock") << "\n" << dir.file("count.sock") << "\n";
    }
    childResult r = runRender(
        {"--quiet", "--size", "64x48", "--pipes", dir.file("pipes.lst"), dir.file("out.png")});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    pngPicture oPic;
    ASSERT_TRUE(readPng(dir.file("out.png"), &oPic));
    ASSERT_EQ(oPic.vRows.size(), 48u);
    for (const std::vector<unsigned char>& vRow : oPic.vRows)
        ASSERT_EQ(std::count(vRow.begin(), vRow.end(), 7), 64);
    EXPECT_EQ(oServer.iConnections.load(), 2);
    EXPECT_EQ(oServer.iDescriptions.load(), 2);
    // Late in a strip a client may ask for the lines the other still waits for.
    EXPECT_GE(oServer.iLines.load(), 48);
}

// A server that takes every connection and its description and then says nothing, whatever it
// is sent, until the client goes away.
class silentServer : public socketServer {
public:
    explicit silentServer(const std::string& sPath) : socketServer(sPath) { start(); }
    ~silentServer() override { stop(); }

private:
    void serve(int c) override {
        readDescription(c);
        unsigned char ab[256];
        while (!bStop) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 20) > 0 && read(c, ab, sizeof ab) <= 0)
                break;
        }
        close(c);
    }
};

// A remote render always ends: with more listed clients than the server has instances (the
// extra one waits in the server's backlog), and with a server that accepts and never answers
// beside one that does, the picture is complete from the servers that answer; with only a
// silent server, the program ends with its message after the time-out. Each run is bounded.
TEST(renderCli, aRemoteRenderEndsWhateverTheServersDo) {
    tempFolder dir;
    {
        std::ofstream os(dir.file("plugins.lst"));
        os << PLANESET_MODULE << "\n";
    }
    calcserverChild oServer(dir.file("two.sock"), dir.file("plugins.lst"), 2);
    silentServer oSilent(dir.file("silent.sock"));
    countingServer oCounting(dir.file("count.sock"));
    ASSERT_TRUE(oSilent.bOk && oCounting.bOk);
    struct remoteCase {
        const char* pName;
        std::vector<std::string> vPipes;
        std::vector<std::string> vExtra;
        int iStatus;
        const char* pMessage; // on a failure
    };
    const remoteCase aCases[] = {
        {"three clients, two instances", {"two.sock", "two.sock", "two.sock"}, {}, 0, ""},
        {"a silent server beside one that answers", {"silent.sock", "count.sock"}, {}, 0, ""},
        {"a silent server alone", {"silent.sock"}, {"--pipe-timeout", "1"}, 1, "undelivered"},
    };
    for (const remoteCase& c : aCases) {
        SCOPED_TRACE(c.pName);
        {
            std::ofstream os(dir.file("pipes.lst"));
            for (const std::string& s : c.vPipes)
                os << dir.file(s.c_str()) << "\n";
        }
        std::vector<std::string> vArgs = {"--quiet", "--size", "256x192", "--pipes",
                                          dir.file("pipes.lst")};
        vArgs.insert(vArgs.end(), c.vExtra.begin(), c.vExtra.end());
        vArgs.push_back(dir.file("out.png"));
        renderChild oRender;
        ASSERT_TRUE(oRender.start(vArgs));
        childResult r = oRender.wait(30);
        EXPECT_FALSE(oRender.bKilledLate) << "still running after 30 s";
        EXPECT_EQ(r.iStatus, c.iStatus) << r.sErr;
        if (c.iStatus != 0) {
            EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
            continue;
        }
        pngPicture oPic;
        EXPECT_TRUE(readPng(dir.file("out.png"), &oPic));
        EXPECT_EQ(oPic.vRows.size(), 192u);
        unlink(dir.file("out.png").c_str());
    }
}

} // namespace
