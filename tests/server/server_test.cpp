// The calcserver program against a protocol client written here: the real binary, the real
// plug-ins, a real socket in a pipe folder of the test's own.
#include "connection.hpp"
#include "plugin.hpp"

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

    void start(const std::vector<std::string>& asArgs, const std::string& sLog) {
        sLogPath = sLog;
        std::vector<char*> apsz;
        std::string sProgram = CALCSERVER_PATH;
        apsz.push_back(sProgram.data());
        std::vector<std::string> asCopy = asArgs;
        for (std::string& s : asCopy)
            apsz.push_back(s.data());
        apsz.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid, sProgram.c_str(), &actions, nullptr, apsz.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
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
            aPlugins.push_back({pfnName ? pfnName() : "", pfnLine});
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
    EXPECT_TRUE(oServer.waitLog("\"simple Julia set\", 7 lines, closed by the client"))
        << oServer.log();
    EXPECT_NE(oServer.log().find("\"simple Mandelbrot\", 7 lines, closed by the client"),
              std::string::npos);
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
        connectFor(o, pszJulia);
        structRequest r = lineRequest(iSizeXMax, 0);
        r.dXa = 0; // z -> z*z + z stays at 0: every pixel runs all its iterations
        r.dYa = 0;
        r.dXdx = 0;
        r.iMaxIterations = 3000;
        ASSERT_TRUE(o.sendRequest(r));
    } // closed before the line is ready
    EXPECT_TRUE(oServer.waitLog("\"simple Julia set\", 0 lines, the client went away"))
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
        {{"--frobnicate", "\\PIPE\\calc", sList}, 2, "unknown option --frobnicate"},
        {{"\\PIPE\\calc", sList, "extra"}, 2, "too many arguments"},
        {{"\\PIPE\\calc", sRuntime + "/missing.lst"}, 1, "cannot read the plug-in list"},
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
