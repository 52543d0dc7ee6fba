// The calcserver program against a protocol client written here: the real binary, the real
// plug-ins, a real socket in a pipe folder of the test's own.
#include "common/deepRequest.hpp"
#include "server/connection.hpp"
#include "tessra/plugin.hpp"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* const pszMandelbrot = "simple Mandelbrot";
const char* const pszJulia = "simple Julia set";

std::string fileText(const std::string& sPath) {
    std::ifstream oFile(sPath);
    std::stringstream ss;
    ss << oFile.rdbuf();
    return ss.str();
}

// One calcserver process with its standard error stream in a file.
class serverProcess {
public:
    ~serverProcess() { stop(SIGKILL); }

    // iStderrFd: the server's standard error stream instead of the log file. iListenFd: a
    // listening socket handed over as the service manager does (descriptor 3, LISTEN_FDS=1 and
    // LISTEN_PID set by a shell that then becomes the server).
    void start(const std::vector<std::string>& asArgs, const std::string& sLog, int iStderrFd = -1,
               int iListenFd = -1) {
        sLogPath = sLog;
        std::vector<std::string> asAll;
        std::string sProgram = CALCSERVER_PATH;
        if (iListenFd >= 0) {
            sProgram = "/bin/sh";
            asAll = {"sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"", CALCSERVER_PATH};
        } else {
            asAll = {sProgram};
        }
        asAll.insert(asAll.end(), asArgs.begin(), asArgs.end());
        std::vector<char*> apsz;
        for (std::string& s : asAll)
            apsz.push_back(s.data());
        apsz.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (iStderrFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, iStderrFd, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, sLog.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (iListenFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, iListenFd, 3);
        ASSERT_EQ(posix_spawn(&pid, sProgram.c_str(), &actions, nullptr, apsz.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The processor time the server has used so far, in seconds (user and system).
    double cpuSeconds() const {
        std::string s = fileText("/proc/" + std::to_string(pid) + "/stat");
        std::size_t i = s.rfind(')');
        if (i == std::string::npos)
            return -1;
        std::istringstream ss(s.substr(i + 2));
        std::string sField;
        unsigned long long iUser = 0, iSystem = 0;
        for (int k = 3; k <= 15 && ss >> sField; ++k) {
            if (k == 14)
                iUser = std::stoull(sField);
            if (k == 15)
                iSystem = std::stoull(sField);
        }
        return static_cast<double>(iUser + iSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Waits until the server logs that it answers (or ends).
    bool waitReady() {
        auto tEnd = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < tEnd) {
            if (log().find(" answer for ") != std::string::npos)
                return true;
            if (!running())
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    bool running() {
        if (pid <= 0)
            return false;
        int iStatus;
        pid_t r = waitpid(pid, &iStatus, WNOHANG);
        if (r == pid) {
            pid = -1;
            iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
            return false;
        }
        return true;
    }

    // Sends the signal and waits up to 20 seconds for the end; returns the exit code (128 +
    // signal number for a killed process), -1 when the process did not end.
    int stop(int iSignal) {
        if (pid > 0)
            kill(pid, iSignal);
        return waitExit();
    }

    int waitExit() {
        auto tEnd = std::chrono::steady_clock::now() + 20s;
        while (running()) {
            if (std::chrono::steady_clock::now() > tEnd)
                return -1;
            std::this_thread::sleep_for(5ms);
        }
        return iExit;
    }

    std::string log() const { return fileText(sLogPath); }

    // Waits until the log holds the text.
    bool waitLog(const std::string& s) {
        auto tEnd = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < tEnd) {
            if (log().find(s) != std::string::npos)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    pid_t pid = -1;
    int iExit = -1;
    std::string sLogPath;
};

// The client side of the protocol on a plain socket, with time limits so that no test hangs.
class protocolClient {
public:
    ~protocolClient() { close(); }
    bool connect(const std::string& sPath) {
        iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sPath.c_str(), sizeof addr.sun_path - 1);
        return ::connect(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool send(const std::string& s) {
        return ::send(iFd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    bool sendRequest(const structRequest& o) {
        unsigned char ab[cbRequest];
        encodeRequest(o, ab);
        return send(std::string(reinterpret_cast<char*>(ab), cbRequest));
    }
    void shutdownWrite() { ::shutdown(iFd, SHUT_WR); }
    // Reads up to cb bytes, until the peer closes or the time is up.
    std::string receive(std::size_t cb, std::chrono::milliseconds tLimit = 20000ms) {
        std::string s;
        auto tEnd = std::chrono::steady_clock::now() + tLimit;
        while (s.size() < cb) {
            auto tLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                tEnd - std::chrono::steady_clock::now());
            pollfd p{iFd, POLLIN, 0};
            if (tLeft.count() <= 0 || poll(&p, 1, static_cast<int>(tLeft.count())) <= 0) {
                bTimedOut = true;
                break;
            }
            char ac[65536];
            ssize_t n = ::recv(iFd, ac, std::min(sizeof ac, cb - s.size()), 0);
            if (n <= 0)
                break;
            s.append(ac, static_cast<std::size_t>(n));
        }
        return s;
    }
    // True when the server closed the connection (end of file within the time limit).
    bool closedByServer(std::chrono::milliseconds tLimit = 20000ms) {
        bTimedOut = false;
        std::string s = receive(1, tLimit);
        return s.empty() && !bTimedOut;
    }
    void close() {
        if (iFd >= 0)
            ::close(iFd);
        iFd = -1;
    }
    bool bTimedOut = false;

private:
    int iFd = -1;
};

// The two plug-ins, loaded here to compute the expected lines directly.
class plugIns {
public:
    plugIns() {
        for (const char* pszName : {"planeset", "orbitset"}) {
            std::string sPath = std::string(PLUGIN_DIR) + "/" + pszName + ".so";
            void* h = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
            EXPECT_NE(h, nullptr) << dlerror();
            ahModules.push_back(h);
            auto pfnName = reinterpret_cast<pFctGetName>(h ? dlsym(h, "_getName") : nullptr);
            auto pfnLine =
                reinterpret_cast<pFctCalculateFractal>(h ? dlsym(h, "_calculateFractal") : nullptr);
            aPlugins.push_back(
                {pfnName ? pfnName() : "", pfnLine,
                 reinterpret_cast<pFctPrepareDeep>(h ? dlsym(h, "_prepareDeep") : nullptr),
                 reinterpret_cast<pFctCalculateDeepLine>(h ? dlsym(h, "_calculateDeepLine")
                                                           : nullptr),
                 reinterpret_cast<pFctReleaseDeep>(h ? dlsym(h, "_releaseDeep") : nullptr)});
        }
    }
    ~plugIns() {
        for (void* h : ahModules)
            if (h)
                dlclose(h);
    }
    std::string line(const std::string& sDescription, const structRequest& o) const {
        for (const calcPlugin& p : aPlugins) {
            if (p.sDescription == sDescription && p.pFctCalculate) {
                std::string s(o.iSizeX, '\0');
                p.pFctCalculate(o.iSizeX, o.iMaxColors, o.iMaxIterations,
                                reinterpret_cast<std::uint8_t*>(s.data()), o.dLimit, o.dXdx, o.dYdx,
                                o.dXa, o.dYa);
                return s;
            }
        }
        ADD_FAILURE() << "no plug-in " << sDescription;
        return "";
    }
    // The lines of a deep view, computed here with the plug-in's deep entry.
    std::vector<std::string> deepLines(const std::string& sDescription, const deepView& v) const {
        std::vector<std::string> as;
        for (const calcPlugin& p : aPlugins) {
            if (p.sDescription != sDescription || !p.pFctPrepare)
                continue;
            std::atomic<std::uint32_t> bStop{0};
            void* pPrepared = p.pFctPrepare(&v, &bStop);
            EXPECT_NE(pPrepared, nullptr);
            for (std::uint32_t j = 0; pPrepared && j < v.iSizeY; ++j) {
                std::string s(v.iSizeX, '\0');
                p.pFctDeepLine(pPrepared, j, reinterpret_cast<std::uint8_t*>(s.data()));
                as.push_back(s);
            }
            p.pFctRelease(pPrepared);
        }
        return as;
    }
    std::vector<calcPlugin> aPlugins;

private:
    std::vector<void*> ahModules;
};

structRequest lineRequest(std::uint32_t iSizeX, double dLine, std::uint32_t iMaxColors = 256) {
    // The viewer's start picture: x from -2 to 1 over iSizeX pixels, line dLine from the bottom.
    structRequest o{};
    double dXdx = 3.0 / (iSizeX > 1 ? iSizeX - 1 : 1);
    o.iSizeX = iSizeX;
    o.iMaxIterations = 255;
    o.dLimit = 100;
    o.dXa = -2;
    o.dYa = -1.1246334310850439 + dXdx * dLine;
    o.dXdx = dXdx;
    o.dYdx = 0;
    o.iMaxColors = iMaxColors;
    return o;
}

std::string withZero(const char* psz) {
    return std::string(psz, std::strlen(psz) + 1);
}

std::string wire(const structRequest& o) {
    unsigned char ab[cbRequest];
    encodeRequest(o, ab);
    return std::string(reinterpret_cast<char*>(ab), cbRequest);
}

// A line of the Mandelbrot set that takes hours: every pixel at c = -1.9, whose orbit stays
// bounded without settling into a cycle that the kernels would detect, runs all its
// iterations.
structRequest endlessLine() {
    structRequest r = lineRequest(iSizeXMax, 0);
    r.dXa = -1.9;
    r.dYa = 0;
    r.dXdx = 0;
    r.iMaxIterations = 4000000000u;
    return r;
}

// A deep view about 1e-20 wide beside c = i (planeset) or -1 + i (orbitset), 48 by 20 pixels;
// or another iteration limit, step exponent and start point.
struct deepShape {
    std::string sXa, sYa;
    deepView v{};
    explicit deepShape(bool bPlane, std::uint32_t iMaxIterations = 300, int iStepExp = -72,
                       const char* pszXa = nullptr, const char* pszYa = nullptr) {
        sXa = pszXa ? pszXa : bPlane ? "0x1p-67" : "-0x1p0";
        sYa = pszYa ? pszYa : "0x0.ffffffffffffffffffcp0";
        v.cbSize = sizeof v;
        v.iSizeX = 48;
        v.iSizeY = 20;
        v.iMaxColors = 256;
        v.iMaxIterations = iMaxIterations;
        v.dLimit = 100;
        v.pszXa = sXa.c_str();
        v.pszYa = sYa.c_str();
        v.iPrecision = 192;
        v.dXdxMant = 0.75;
        v.dYdxMant = 0.25;
        v.iStepExp = iStepExp;
    }
    deepShape(const deepShape&) = delete;
};

std::string lineNumber(std::uint32_t i) {
    unsigned char ab[4];
    encodeU32(i, ab);
    return std::string(reinterpret_cast<char*>(ab), 4);
}

std::size_t countOf(const std::string& s, const std::string& sWhat) {
    std::size_t n = 0;
    for (std::size_t i = s.find(sWhat); i != std::string::npos; i = s.find(sWhat, i + 1))
        ++n;
    return n;
}

class calcServer : public ::testing::Test {
protected:
    void SetUp() override {
        char acTemplate[] = "/tmp/tessra-server-test-XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        sRuntime = acTemplate;
        setenv("XDG_RUNTIME_DIR", sRuntime.c_str(), 1);
        sList = sRuntime + "/plugins.lst";
        std::ofstream(sList) << "planeset\norbitset\n";
        sSocket = sRuntime + "/tessra/pipe/calc";
    }
    void TearDown() override {
        oServer.stop(SIGKILL);
        std::error_code ec;
        std::filesystem::remove_all(sRuntime, ec);
        unsetenv("XDG_RUNTIME_DIR");
    }
    void startServer(std::vector<std::string> asOptions) {
        asOptions.push_back("\\PIPE\\calc");
        asOptions.push_back(sList);
        oServer.start(asOptions, sRuntime + "/server.log");
        ASSERT_TRUE(oServer.waitReady()) << oServer.log();
    }
    // A client that has told the server its fractal.
    void connectFor(protocolClient& o, const char* pszDescription) {
        ASSERT_TRUE(o.connect(sSocket));
        ASSERT_TRUE(o.send(withZero(pszDescription)));
    }
    // The server still answers a good client correctly.
    void expectServing() {
        protocolClient o;
        connectFor(o, pszMandelbrot);
        structRequest r = lineRequest(640, 300);
        ASSERT_TRUE(o.sendRequest(r));
        EXPECT_EQ(o.receive(r.iSizeX), oPlugIns.line(pszMandelbrot, r));
    }

    std::string sRuntime;
    std::string sList;
    std::string sSocket;
    serverProcess oServer;
    plugIns oPlugIns;
};

TEST_F(calcServer, answersWithThePlugInsLines) {
    ASSERT_EQ(oPlugIns.aPlugins.size(), 2u);
    startServer({"--instances", "2"});
    struct stat st;
    ASSERT_EQ(lstat(sSocket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    std::vector<structRequest> aRequests = {lineRequest(1024, 10),     lineRequest(1024, 383),
                                            lineRequest(1, 0),         lineRequest(iSizeXMax, 500),
                                            lineRequest(777, 100, 16), lineRequest(50, 7, 65536)};
    structRequest oTurned = lineRequest(512, 0);
    oTurned.dXdx = 0.004;
    oTurned.dYdx = 0.003; // a turned picture: the step points up and right
    oTurned.dXa = -1.5;
    oTurned.dYa = -1;
    aRequests.push_back(oTurned);
    for (const char* pszDescription : {pszMandelbrot, pszJulia}) {
        SCOPED_TRACE(pszDescription);
        protocolClient o;
        ASSERT_TRUE(o.connect(sSocket));
        // The description and the first request in one piece: the server must not read past
        // the description's zero byte.
        unsigned char ab[cbRequest];
        encodeRequest(aRequests[0], ab);
        ASSERT_TRUE(
            o.send(withZero(pszDescription) + std::string(reinterpret_cast<char*>(ab), cbRequest)));
        for (std::size_t i = 0; i < aRequests.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(o.sendRequest(aRequests[i]));
            }
            std::string sLine = o.receive(aRequests[i].iSizeX);
            std::string sExpected = oPlugIns.line(pszDescription, aRequests[i]);
            ASSERT_EQ(sLine.size(), sExpected.size()) << i;
            EXPECT_TRUE(sLine == sExpected) << "request " << i;
            for (unsigned char c : sLine)
                ASSERT_LT(c, aRequests[i].iMaxColors);
        }
        o.close();
    }
    // Each connection's instance logs its end on its own: wait for both, in any order.
    EXPECT_TRUE(oServer.waitLog("\"simple Julia set\", 7 lines, closed by the client"))
        << oServer.log();
    EXPECT_TRUE(oServer.waitLog("\"simple Mandelbrot\", 7 lines, closed by the client"))
        << oServer.log();
}

// More clients than instances: N are served at once, the others in turn, all correctly.
TEST_F(calcServer, servesMoreConnectionsThanInstancesInTurn) {
    startServer({"--instances", "2"});
    const int iClients = 6;
    std::vector<protocolClient> aClients(iClients);
    std::vector<structRequest> aRequests;
    for (int i = 0; i < iClients; ++i) {
        aRequests.push_back(lineRequest(900, 40.0 * i));
        connectFor(aClients[i], i % 2 ? pszJulia : pszMandelbrot);
        ASSERT_TRUE(aClients[i].sendRequest(aRequests[i]));
    }
    // Two instances answer at once; the third client waits until one of them is free.
    std::string aLines[iClients];
    aLines[0] = aClients[0].receive(900);
    aLines[1] = aClients[1].receive(900);
    EXPECT_EQ(aClients[2].receive(900, 300ms), "") << "only two connections are served at once";
    for (int i = 0; i < iClients; ++i) {
        if (i >= 2)
            aLines[i] = aClients[i].receive(900);
        EXPECT_EQ(aLines[i], oPlugIns.line(i % 2 ? pszJulia : pszMandelbrot, aRequests[i])) << i;
        aClients[i].close(); // frees the instance for a waiting client
    }
}

// Each bad input ends its own connection, with a log line, and harms nobody else.
TEST_F(calcServer, badInputClosesOnlyThatConnection) {
    startServer({"--instances", "2"});
    // A good client stays connected on one instance throughout.
    protocolClient oGood;
    connectFor(oGood, pszJulia);

    unsigned char abGood[cbRequest];
    encodeRequest(lineRequest(64, 1), abGood);
    std::string sRequest(reinterpret_cast<char*>(abGood), cbRequest);
    structRequest rWide = lineRequest(iSizeXMax + 1, 1);
    structRequest rNoColours = lineRequest(64, 1, 1);
    unsigned char abWide[cbRequest], abNoColours[cbRequest];
    encodeRequest(rWide, abWide);
    encodeRequest(rNoColours, abNoColours);
    struct {
        const char* pszWhat;
        std::string sBytes;
        bool bHalfClose;     // the client stops sending and waits
        std::size_t cbReply; // reply bytes before the server closes
        const char* pszLog;
    } aCases[] = {
        {"description of 1025 bytes", std::string(1025, 'a'), false, 0,
         "description refused: no zero byte within 1024 bytes"},
        {"description without zero byte", "simple Mandel", true, 0,
         "description refused: the client closed after 13 bytes without the zero byte"},
        {"unknown description", withZero("simple Mandelbrot!") + sRequest, false, 0,
         "description refused: no plug-in is \"simple Mandelbrot!\""},
        {"short request", withZero(pszMandelbrot) + sRequest + sRequest.substr(0, 20), true, 64,
         "request 2 refused: the client closed after 20 of 52 bytes"},
        {"line too long",
         withZero(pszMandelbrot) + std::string(reinterpret_cast<char*>(abWide), cbRequest), false,
         0, "request 1 refused: iSizeX 65537 is above 65536"},
        {"too few colours",
         withZero(pszJulia) + sRequest +
             std::string(reinterpret_cast<char*>(abNoColours), cbRequest),
         false, 64, "request 2 refused: iMaxColors 1 is below 2"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        protocolClient o;
        ASSERT_TRUE(o.connect(sSocket));
        ASSERT_TRUE(o.send(c.sBytes));
        if (c.bHalfClose)
            o.shutdownWrite();
        EXPECT_EQ(o.receive(c.cbReply).size(), c.cbReply);
        EXPECT_TRUE(o.closedByServer()) << "the server ends the connection";
        EXPECT_TRUE(oServer.waitLog(c.pszLog)) << oServer.log();
    }
    // The good client, connected all along, is still served.
    structRequest r = lineRequest(64, 1);
    ASSERT_TRUE(oGood.sendRequest(r));
    EXPECT_EQ(oGood.receive(64), oPlugIns.line(pszJulia, r));
    expectServing();
    EXPECT_TRUE(oServer.running());
}

// A client that goes away while its line is computed, and one that stops inside a request.
TEST_F(calcServer, clientVanishingMidLineOrMidRequest) {
    startServer({"--instances", "1"});
    {
        protocolClient o;
        connectFor(o, pszMandelbrot);
        ASSERT_TRUE(o.sendRequest(endlessLine()));
    } // closed long before the line is ready
    EXPECT_TRUE(oServer.waitLog(
        "\"simple Mandelbrot\", 0 lines, the client went away while its line was computed"))
        << oServer.log();
    {
        protocolClient o;
        connectFor(o, pszMandelbrot);
        ASSERT_TRUE(o.send(std::string(17, '\x01')));
    }
    EXPECT_TRUE(oServer.waitLog("request 1 refused: the client closed after 17 of 52 bytes"))
        << oServer.log();
    expectServing(); // the single instance serves again
}

// A silent client holds only its own instance, and the idle time-out ends it.
TEST_F(calcServer, silentClientBlocksOnlyItsInstanceUntilTheTimeOut) {
    startServer({"--instances", "2", "--idle-timeout", "1"});
    protocolClient oSilent;
    ASSERT_TRUE(oSilent.connect(sSocket));
    expectServing();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(oSilent.closedByServer(10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_TRUE(oServer.waitLog("ended after 1 seconds without a byte from the client"))
        << oServer.log();
    expectServing();
}

TEST_F(calcServer, signalsRemoveTheSocketEvenInTheMiddleOfALine) {
    for (int iSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(iSignal));
        startServer({"--instances", "2"});
        // One instance computes a line that would take hours: at -0.5 the orbit creeps towards
        // the fixed point 0 and never repeats exactly, so no cycle check ends it early.
        protocolClient oBusy;
        connectFor(oBusy, pszJulia);
        structRequest r = lineRequest(iSizeXMax, 0);
        r.dXa = -0.5;
        r.dYa = 0;
        r.dXdx = 0;
        r.iMaxIterations = 4000000000u;
        ASSERT_TRUE(oBusy.sendRequest(r));
        protocolClient oWaiting;
        connectFor(oWaiting, pszMandelbrot); // the other waits for a request
        std::this_thread::sleep_for(100ms);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(oServer.stop(iSignal), 0) << oServer.log();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_FALSE(std::filesystem::exists(sSocket));
        EXPECT_NE(oServer.log().find("stopping on SIG"), std::string::npos);
        EXPECT_TRUE(oBusy.closedByServer());
        EXPECT_TRUE(oWaiting.closedByServer());
    }
}

// A client that goes away while its line is computed ends that computation at once: the
// single instance serves the next client, and the server computes nothing meanwhile.
TEST_F(calcServer, clientClosingMidLineEndsItsComputation) {
    startServer({"--instances", "1"});
    {
        protocolClient o;
        connectFor(o, pszMandelbrot);
        ASSERT_TRUE(o.sendRequest(endlessLine()));
        // Closed once the line is surely being computed: the server's processor time grows.
        double d0 = oServer.cpuSeconds();
        auto tEnd = std::chrono::steady_clock::now() + 20s;
        while (oServer.cpuSeconds() < d0 + 0.05 && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(oServer.cpuSeconds(), d0 + 0.05) << "the line is computed";
    }
    // Ten more that close at once, before or after the instance took them.
    for (int i = 0; i < 10; ++i) {
        protocolClient o;
        connectFor(o, pszMandelbrot);
        ASSERT_TRUE(o.sendRequest(endlessLine()));
    }
    expectServing();
    const std::string sGone = "the client went away while its line was computed";
    auto tEnd = std::chrono::steady_clock::now() + 20s;
    while (countOf(oServer.log(), sGone) < 11 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(countOf(oServer.log(), sGone), 11u) << oServer.log();
    // Nothing is computed any more.
    double d1 = oServer.cpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(oServer.cpuSeconds() - d1, 0.2);
}

// A client that sends requests and never reads the lines holds its instance only until the
// write time-out.
TEST_F(calcServer, clientThatNeverReadsIsEndedByTheWriteTimeOut) {
    startServer({"--instances", "1", "--idle-timeout", "1"});
    protocolClient o;
    connectFor(o, pszMandelbrot);
    structRequest r = lineRequest(iSizeXMax, 0);
    r.iMaxIterations = 8;
    for (int i = 0; i < 64; ++i) // far more lines than the socket buffers hold
        ASSERT_TRUE(o.sendRequest(r));
    EXPECT_TRUE(oServer.waitLog("the client did not take the line of request ")) << oServer.log();
    EXPECT_NE(oServer.log().find("within 1 seconds"), std::string::npos) << oServer.log();
    expectServing();
}

// The time for a whole description and a whole request is bounded, and only delivered lines
// count as work: a byte at a time or empty requests hold an instance no longer than the
// limits, while a client that asks for lines now and then stays served.
TEST_F(calcServer, slowSendersAreEndedWhileWorkingClientsStay) {
    startServer({"--instances", "4", "--idle-timeout", "2", "--request-timeout", "1"});
    protocolClient oSlowDescription, oSlowRequest, oEmptyRequests, oWorking;
    ASSERT_TRUE(oSlowDescription.connect(sSocket));
    connectFor(oSlowRequest, pszMandelbrot);
    connectFor(oEmptyRequests, pszMandelbrot);
    connectFor(oWorking, pszJulia);
    const std::string sDescription = withZero(pszMandelbrot);
    const std::string sRequest = wire(lineRequest(64, 3));
    const structRequest rEmpty = lineRequest(0, 0);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t iStep = 0; std::chrono::steady_clock::now() - t0 < 4s; ++iStep) {
        // Every 100 ms one more byte of a description and of a request, and an empty request;
        // every 600 ms a whole line for the working client. Sends to an ended connection fail.
        if (iStep < sDescription.size())
            oSlowDescription.send(sDescription.substr(iStep, 1));
        if (iStep < sRequest.size())
            oSlowRequest.send(sRequest.substr(iStep, 1));
        oEmptyRequests.sendRequest(rEmpty);
        if (iStep % 6 == 0) {
            structRequest r = lineRequest(64, static_cast<double>(iStep));
            ASSERT_TRUE(oWorking.sendRequest(r));
            EXPECT_EQ(oWorking.receive(64), oPlugIns.line(pszJulia, r)) << iStep;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(oSlowDescription.closedByServer(1000ms));
    EXPECT_TRUE(oSlowRequest.closedByServer(1000ms));
    EXPECT_TRUE(oEmptyRequests.closedByServer(1000ms));
    std::string sLog = oServer.log();
    EXPECT_NE(sLog.find("no plug-in, 0 lines, ended by the server's time limit; the description "
                        "was not complete within 1 seconds ("),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("\"simple Mandelbrot\", 0 lines, ended by the server's time limit; "
                        "request 1 was not complete within 1 seconds ("),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("ended after 2 seconds in which the client asked for no line"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(countOf(sLog, "time limit"), 3u) << "the working client stays" << sLog;
    structRequest r = lineRequest(64, 100);
    ASSERT_TRUE(oWorking.sendRequest(r));
    EXPECT_EQ(oWorking.receive(64), oPlugIns.line(pszJulia, r));
}

// The deadline of a half-sent description or request is the request time-out, not the idle
// one: with an idle time-out far longer, the cut comes within a few seconds of the first byte.
TEST_F(calcServer, aHalfSentRequestIsCutByTheRequestTimeOut) {
    startServer({"--instances", "2", "--idle-timeout", "60", "--request-timeout", "1"});
    protocolClient oHalfDescription, oHalfRequest;
    ASSERT_TRUE(oHalfDescription.connect(sSocket));
    connectFor(oHalfRequest, pszMandelbrot);
    ASSERT_TRUE(oHalfDescription.send(std::string(pszMandelbrot).substr(0, 5)));
    ASSERT_TRUE(oHalfRequest.send(wire(lineRequest(64, 3)).substr(0, cbRequest / 2)));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(oHalfDescription.closedByServer(20000ms));
    EXPECT_TRUE(oHalfRequest.closedByServer(20000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s)
        << "cut by the idle time-out (60 s), not the request time-out (1 s)";
}

// A standard error stream that nobody reads never holds up serving or stopping: lines that
// would wait are dropped and counted, and the count is reported when the stream drains.
TEST_F(calcServer, blockedLogNeverHoldsUpServingOrStopping) {
    for (bool bDrainBeforeStop : {false, true}) {
        SCOPED_TRACE(bDrainBeforeStop ? "drained before the stop" : "blocked throughout");
        int aiPipe[2];
        ASSERT_EQ(pipe2(aiPipe, O_CLOEXEC), 0);
        // Filled through a descriptor of its own, so that the server's end stays blocking.
        int iFill = open(("/proc/self/fd/" + std::to_string(aiPipe[1])).c_str(),
                         O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(iFill, 0);
        char acZero[4096] = {};
        while (write(iFill, acZero, sizeof acZero) > 0) {
        }
        while (write(iFill, acZero, 1) > 0) {
        }
        close(iFill);
        oServer.start({"--instances", "2", "\\PIPE\\calc", sList}, "", aiPipe[1]);
        close(aiPipe[1]);
        auto tEnd = std::chrono::steady_clock::now() + 20s;
        bool bReady = false;
        while (!bReady && std::chrono::steady_clock::now() < tEnd) {
            protocolClient o;
            bReady = o.connect(sSocket);
            if (!bReady)
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(bReady);
        // Far more log lines than the log keeps: two for each refused description.
        for (int i = 0; i < 200; ++i) {
            protocolClient o;
            ASSERT_TRUE(o.connect(sSocket));
            ASSERT_TRUE(o.send(withZero("no such plug-in")));
            ASSERT_TRUE(o.closedByServer());
        }
        expectServing();
        std::string sRead;
        std::thread oReader;
        if (bDrainBeforeStop)
            oReader = std::thread([&] {
                char ac[4096];
                ssize_t n;
                while ((n = read(aiPipe[0], ac, sizeof ac)) > 0)
                    sRead.append(ac, static_cast<std::size_t>(n));
            });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(oServer.stop(SIGTERM), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_FALSE(std::filesystem::exists(sSocket));
        if (bDrainBeforeStop) {
            oReader.join();
            EXPECT_NE(sRead.find("calcserver: stopping on SIGTERM"), std::string::npos) << sRead;
            EXPECT_NE(sRead.find(" log lines were dropped because the standard error stream was "
                                 "not read"),
                      std::string::npos)
                << sRead;
        }
        close(aiPipe[0]);
    }
}

// One instance is named in the singular.
TEST_F(calcServer, oneInstanceInTheStartLine) {
    startServer({"--instances", "1"});
    EXPECT_NE(oServer.log().find(": 1 instance of \\PIPE\\calc ready to answer for "),
              std::string::npos)
        << oServer.log();
}

// Without options: one instance per online processor, the idle time-out of 600 seconds, the
// request time-out of 10 seconds and no iteration limit, as the start line says.
TEST_F(calcServer, documentedDefaults) {
    startServer({});
    long iOnline = sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t iProcessors = static_cast<std::size_t>(iOnline > 1024 ? 1024 : iOnline);
    EXPECT_NE(oServer.log().find(std::to_string(iProcessors) +
                                 " instances of \\PIPE\\calc ready to answer"),
              std::string::npos)
        << oServer.log();
    EXPECT_NE(
        oServer.log().find("; idle time-out 600 s, request time-out 10 s, iteration limit none"),
        std::string::npos)
        << oServer.log();
    // As many clients as processors are served at once, all connected; one more waits.
    std::vector<protocolClient> aClients(iProcessors + 1);
    const structRequest r = lineRequest(64, 9);
    const std::string sExpected = oPlugIns.line(pszMandelbrot, r);
    for (std::size_t i = 0; i <= iProcessors; ++i) {
        connectFor(aClients[i], pszMandelbrot);
        ASSERT_TRUE(aClients[i].sendRequest(r));
    }
    for (std::size_t i = 0; i < iProcessors; ++i)
        EXPECT_EQ(aClients[i].receive(64), sExpected) << i;
    EXPECT_EQ(aClients[iProcessors].receive(64, 300ms), "") << "one instance per processor";
    aClients[0].close();
    EXPECT_EQ(aClients[iProcessors].receive(64), sExpected);
}

// --max-iterations refuses what lies above it, as other bad input: logged, that connection
// ended, the server serving on.
TEST_F(calcServer, requestsAboveTheIterationLimitAreRefused) {
    startServer({"--instances", "1", "--max-iterations", "1000"});
    EXPECT_NE(oServer.log().find("iteration limit 1000"), std::string::npos) << oServer.log();
    protocolClient o;
    connectFor(o, pszMandelbrot);
    structRequest r = lineRequest(64, 5);
    r.iMaxIterations = 1000;
    ASSERT_TRUE(o.sendRequest(r));
    EXPECT_EQ(o.receive(64), oPlugIns.line(pszMandelbrot, r));
    r.iMaxIterations = 1001;
    ASSERT_TRUE(o.sendRequest(r));
    EXPECT_TRUE(o.closedByServer());
    EXPECT_TRUE(oServer.waitLog("request 2 refused: iMaxIterations 1001 is above the limit 1000"))
        << oServer.log();
    expectServing();
}

// A listening socket handed over as the service manager does it: the server answers there,
// binds no name of its own, and leaves the socket file to its owner.
TEST_F(calcServer, answersOnASocketHandedOverByTheServiceManager) {
    const std::string sPath = sRuntime + "/handed.sock";
    int iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iListen, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(iListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(iListen, 16), 0);
    oServer.start({"--instances", "2", "\\PIPE\\calc", sList}, sRuntime + "/server.log", -1,
                  iListen);
    close(iListen); // the server holds the only copy now
    ASSERT_TRUE(oServer.waitReady()) << oServer.log();
    EXPECT_NE(oServer.log().find("2 instances of \\PIPE\\calc (socket of the service manager)"),
              std::string::npos)
        << oServer.log();
    for (const char* pszDescription : {pszMandelbrot, pszJulia}) {
        protocolClient o;
        ASSERT_TRUE(o.connect(sPath));
        structRequest r = lineRequest(300, 20);
        ASSERT_TRUE(o.send(withZero(pszDescription) + wire(r)));
        EXPECT_EQ(o.receive(300), oPlugIns.line(pszDescription, r));
    }
    EXPECT_FALSE(std::filesystem::exists(sSocket)) << "no name of its own";
    EXPECT_EQ(oServer.stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::exists(sPath)) << "the socket file is not the server's";

    // Something else on descriptor 3 is refused.
    int iFile = open(sList.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(iFile, 0);
    serverProcess oBad;
    oBad.start({"\\PIPE\\calc", sList}, sRuntime + "/bad.log", -1, iFile);
    close(iFile);
    EXPECT_EQ(oBad.waitExit(), 1);
    EXPECT_NE(oBad.log().find("no listening Unix-domain stream socket"), std::string::npos)
        << oBad.log();
}

TEST_F(calcServer, secondServerIsRefusedAndStaleSocketReplaced) {
    startServer({"--instances", "1"});
    serverProcess oSecond;
    oSecond.start({"\\PIPE\\calc", sList}, sRuntime + "/second.log");
    EXPECT_EQ(oSecond.waitExit(), 1);
    EXPECT_NE(oSecond.log().find("a server already answers on \\PIPE\\calc"), std::string::npos)
        << oSecond.log();
    expectServing();

    // A server that died without removing its socket leaves it stale; a new one replaces it.
    EXPECT_EQ(oServer.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(sSocket));
    startServer({"--instances", "1"});
    expectServing();
}

// Deep views: lines equal to the deep entry's here, in any order; a second connection with the
// same view shares the first one's preparation, one with another view is prepared of its own
// up to --deep-views, beyond which the server says it is busy; shallow connections meanwhile
// are served as ever.
TEST_F(calcServer, deepViewsAreAnsweredSharedAndBounded) {
    startServer({"--instances", "4", "--deep-views", "2"});
    deepShape oPlane(true), oOrbit(false), oOther(true, 301);
    const std::vector<std::string> asPlane = oPlugIns.deepLines(pszMandelbrot, oPlane.v);
    const std::vector<std::string> asOrbit = oPlugIns.deepLines(pszJulia, oOrbit.v);
    ASSERT_EQ(asPlane.size(), 20u);
    ASSERT_EQ(asOrbit.size(), 20u);
    EXPECT_GE(std::set<std::string>(asPlane.begin(), asPlane.end()).size(), 5u)
        << "the lines tell each other apart";
    protocolClient aClients[3];
    const deepView* apViews[3] = {&oPlane.v, &oPlane.v, &oOrbit.v};
    const char* apszDescriptions[3] = {pszMandelbrot, pszMandelbrot, pszJulia};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(aClients[k].connect(sSocket));
        ASSERT_TRUE(aClients[k].send(deepOpeningBytes(*apViews[k], apszDescriptions[k])));
        EXPECT_EQ(aClients[k].receive(4), lineNumber(0)) << k;
    }
    // Beyond two views: busy, and the connection ends.
    protocolClient oBusy;
    ASSERT_TRUE(oBusy.connect(sSocket));
    ASSERT_TRUE(oBusy.send(deepOpeningBytes(oOther.v, pszMandelbrot)));
    EXPECT_EQ(oBusy.receive(4), lineNumber(4));
    EXPECT_TRUE(oBusy.closedByServer());
    expectServing();
    for (std::uint32_t j : {19u, 0u, 7u, 8u, 7u}) {
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(aClients[k].send(lineNumber(j)));
            EXPECT_TRUE(aClients[k].receive(48) == (k < 2 ? asPlane : asOrbit)[j]) << k << " " << j;
        }
    }
    for (protocolClient& o : aClients)
        o.close();
    EXPECT_TRUE(oServer.waitLog("\"simple Mandelbrot\" deep view (shared), 5 lines, closed by the "
                                "client"))
        << oServer.log();
    // Each connection logs its end on its own: both, in any order, one of them shared.
    EXPECT_TRUE(oServer.waitLog("\"simple Mandelbrot\" deep view, 5 lines")) << oServer.log();
    EXPECT_EQ(countOf(oServer.log(), "\"simple Mandelbrot\" deep view, 5 lines"), 1u);
    EXPECT_TRUE(oServer.waitLog("\"simple Julia set\" deep view, 5 lines")) << oServer.log();
    EXPECT_TRUE(oServer.waitLog("deep view refused (status 4): the server holds as many deep "
                                "views as it may"))
        << oServer.log();
    // The views were released with their last connection: two new ones fit.
    for (const deepView* p : {&oOther.v, &oOrbit.v}) {
        protocolClient o;
        ASSERT_TRUE(o.connect(sSocket));
        ASSERT_TRUE(o.send(deepOpeningBytes(*p, p == &oOrbit.v ? pszJulia : pszMandelbrot)));
        EXPECT_EQ(o.receive(4), lineNumber(0));
    }
}

// With --deep-views 0 the server answers the deep opening as a server without the extension
// does: it closes the connection at once, before any status.
TEST_F(calcServer, deepViewsOffRefusesTheOpeningAsAnUnknownDescription) {
    startServer({"--instances", "1", "--deep-views", "0"});
    deepShape oPlane(true);
    protocolClient o;
    ASSERT_TRUE(o.connect(sSocket));
    ASSERT_TRUE(o.send(deepOpeningBytes(oPlane.v, pszMandelbrot)));
    EXPECT_TRUE(o.closedByServer());
    EXPECT_TRUE(oServer.waitLog("description refused: no plug-in is \"\\x1BTessra deep view 1\""))
        << oServer.log();
    expectServing();
}

// A preparation that takes long (an interior reference point run to 50,000,000 iterations)
// stops when its only client goes away, and a stop signal ends a server in the middle of
// one at once.
TEST_F(calcServer, aLongPreparationStopsWhenNobodyWaitsForIt) {
    startServer({"--instances", "2"});
    auto computing = [&](double d0) {
        auto tEnd = std::chrono::steady_clock::now() + 20s;
        while (oServer.cpuSeconds() < d0 + 0.05 && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(5ms);
        return oServer.cpuSeconds() >= d0 + 0.05;
    };
    deepShape oLong(true, 50000000, -110, "-0x1p-3", "0x1p-100");
    {
        protocolClient o;
        ASSERT_TRUE(o.connect(sSocket));
        ASSERT_TRUE(o.send(deepOpeningBytes(oLong.v, pszMandelbrot)));
        ASSERT_TRUE(computing(oServer.cpuSeconds())) << "the view is being prepared";
    }
    EXPECT_TRUE(oServer.waitLog("deep view, 0 lines, the client went away")) << oServer.log();
    double d1 = oServer.cpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(oServer.cpuSeconds() - d1, 0.2) << "nothing is computed any more";
    expectServing();

    protocolClient o;
    ASSERT_TRUE(o.connect(sSocket));
    ASSERT_TRUE(o.send(deepOpeningBytes(oLong.v, pszMandelbrot)));
    ASSERT_TRUE(computing(oServer.cpuSeconds()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(oServer.stop(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(std::filesystem::exists(sSocket));
}

TEST_F(calcServer, usageAndStartUpErrors) {
    std::string sEmpty = sRuntime + "/empty.lst";
    std::ofstream(sEmpty).flush();
    std::string sBad = sRuntime + "/bad.lst";
    std::ofstream(sBad) << "planeset\nno-such-plugin\n";
    struct {
        std::vector<std::string> asArgs;
        int iExit;
        const char* pszLog;
    } aCases[] = {
        {{}, 2, "usage: calcserver"},
        {{"\\PIPE\\calc"}, 2, "usage: calcserver"},
        {{"--instances", "0", "\\PIPE\\calc", sList}, 2, "--instances needs a count"},
        {{"--instances=x", "\\PIPE\\calc", sList}, 2, "--instances needs a count"},
        {{"--idle-timeout", "-1", "\\PIPE\\calc", sList}, 2, "--idle-timeout needs"},
        {{"--request-timeout", "x", "\\PIPE\\calc", sList}, 2, "--request-timeout needs"},
        {{"--max-iterations", "0", "\\PIPE\\calc", sList}, 2, "--max-iterations needs"},
        {{"--max-iterations=4294967296", "\\PIPE\\calc", sList}, 2, "--max-iterations needs"},
        {{"--max-iterations"}, 2, "--max-iterations needs"},
        {{"--frobnicate", "\\PIPE\\calc", sList}, 2, "unknown option --frobnicate"},
        {{"\\PIPE\\calc", sList, "extra"}, 2, "too many arguments"},
        {{"\\PIPE\\calc", sRuntime + "/missing.lst"}, 1, "cannot read the plug-in list"},
        {{"\\PIPE\\calc", sRuntime}, 1, "cannot read the plug-in list"},
        {{"\\PIPE\\calc", sEmpty}, 1, "names no plug-in"},
        {{"\\PIPE\\calc", sBad}, 1, "cannot load the plug-in \"no-such-plugin\""},
        {{"\\PIPE\\..\\calc", sList}, 1, "not a usable pipe name"},
    };
    for (const auto& c : aCases) {
        serverProcess o;
        o.start(c.asArgs, sRuntime + "/usage.log");
        EXPECT_EQ(o.waitExit(), c.iExit);
        EXPECT_NE(o.log().find(c.pszLog), std::string::npos) << o.log();
    }
    EXPECT_FALSE(std::filesystem::exists(sSocket));

    serverProcess oHelp;
    std::string sOut = sRuntime + "/help.txt";
    oHelp.start({"--help"}, sOut);
    EXPECT_EQ(oHelp.waitExit(), 0);
}

} // namespace
