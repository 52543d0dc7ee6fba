// Deep views through calculation servers: the real calcserver, a server that breaks off in the
// middle of the run, and servers that refuse the deep extension (one written as a server that
// knows only shallow lines, and calcserver with --deep-views 0). Whatever mix a run has, its
// picture is complete and equals the local one byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/deepRequest.hpp"
#include "engine/calcEngine.hpp"
#include "loader/pluginLoader.hpp"
#include "pipeServer.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class memorySink : public calcEngine, public lineSink {
public:
    std::vector<std::uint8_t> vPixels;
    std::mutex mtx;
    memorySink(int cx, int cy) : vPixels((std::size_t)cx * (std::size_t)cy, 0xA5) {
        pSink = this;
        iSizeX = cx;
        iSizeY = cy;
        iMaxColors = 256;
    }
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        std::lock_guard<std::mutex> lock(mtx);
        std::memcpy(&vPixels[(std::size_t)iLineNo * (std::size_t)iSizeX], pabLine,
                    (std::size_t)iSizeX);
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::lock_guard<std::mutex> lock(mtx);
        std::memcpy(pabLine, &vPixels[(std::size_t)iLineNo * (std::size_t)iSizeX],
                    (std::size_t)iSizeX);
    }
};

std::string fileText(const std::string& sPath) {
    std::ifstream oFile(sPath);
    std::stringstream ss;
    ss << oFile.rdbuf();
    return ss.str();
}

// Reads until the zero byte of the opening; false when the client closed first.
bool readOpening(HPIPE hPipe) {
    char c = 1;
    ULONG cb = 0;
    while (c != 0)
        if (DosRead(hPipe, &c, 1, &cb) != NO_ERROR || cb != 1)
            return false;
    return true;
}

// A server that knows only shallow lines and no fractal of this name: it reads the
// description and closes the connection, as calcserver did before the deep extension.
struct oldServer : pipeServer {
    std::atomic<unsigned int> iOpenings{0};
    void serve() override {
        while (DosConnectNPipe(hPipe) == NO_ERROR && !bStop) {
            if (readOpening(hPipe))
                iOpenings++;
            DosDisConnectNPipe(hPipe);
        }
    }
};

// A server that takes the deep view, answers iAnswers lines with the expected bytes and then
// breaks off, its next line not sent.
struct breakingServer : pipeServer {
    const std::vector<std::uint8_t>* pExpected = nullptr;
    unsigned int iSizeX = 0;
    unsigned int iAnswers = 0;
    std::atomic<unsigned int> iAnswered{0};
    void serve() override {
        while (DosConnectNPipe(hPipe) == NO_ERROR && !bStop) {
            talk();
            DosDisConnectNPipe(hPipe);
        }
    }
    void talk() {
        if (!readOpening(hPipe))
            return;
        unsigned char abHeader[cbDeepHeader];
        ULONG cb = 0;
        if (DosRead(hPipe, abHeader, sizeof abHeader, &cb) != NO_ERROR || cb != sizeof abHeader)
            return;
        deepHeader h = decodeDeepHeader(abHeader);
        std::string sRest(h.cbDescription + h.cbXa + h.cbYa, '\0');
        if (DosRead(hPipe, sRest.data(), (ULONG)sRest.size(), &cb) != NO_ERROR ||
            cb != sRest.size())
            return;
        unsigned char abStatus[4];
        encodeU32((std::uint32_t)deepStatus::ready, abStatus);
        DosWrite(hPipe, abStatus, 4, &cb);
        for (unsigned int k = 0; k <= iAnswers; k++) {
            unsigned char ab[4];
            if (DosRead(hPipe, ab, 4, &cb) != NO_ERROR || cb != 4 || k == iAnswers)
                return;
            std::uint32_t iLine = decodeU32(ab);
            DosWrite(hPipe, pExpected->data() + (std::size_t)iLine * iSizeX, iSizeX, &cb);
            iAnswered++;
        }
    }
};

// calcserver with the planeset plug-in on a pipe of the test's own.
class serverProcess {
public:
    ~serverProcess() { stop(); }
    bool start(const std::string& sFolder, const std::string& sPipe, const char* pszDeepViews) {
        sLog = sFolder + "/" + sPipe + ".log";
        std::string sList = sFolder + "/plugins.lst";
        std::ofstream(sList) << PLUGIN_PLANESET << "\n";
        std::vector<std::string> as = {CALCSERVER_PATH, "--instances",      "2",  "--deep-views",
                                       pszDeepViews,    "\\PIPE\\" + sPipe, sList};
        std::vector<char*> apsz;
        for (std::string& s : as)
            apsz.push_back(s.data());
        apsz.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        int rc = posix_spawn(&pid, as[0].c_str(), &actions, nullptr, apsz.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return false;
        for (auto tEnd = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < tEnd; std::this_thread::sleep_for(5ms))
            if (fileText(sLog).find(" answer for ") != std::string::npos)
                return true;
        return false;
    }
    // Stops the server; its log afterwards, each connection's line written.
    std::string stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int iStatus = 0;
            waitpid(pid, &iStatus, 0);
            pid = -1;
        }
        return sLog.empty() ? "" : fileText(sLog);
    }

private:
    pid_t pid = -1;
    std::string sLog;
};

// The lines the deep connections of a log say they answered.
unsigned int linesIn(const std::string& sLog) {
    unsigned int n = 0;
    for (std::size_t i = sLog.find(" deep view"); i != std::string::npos;
         i = sLog.find(" deep view", i + 1)) {
        std::size_t iComma = sLog.find(", ", i);
        if (iComma != std::string::npos)
            n += (unsigned int)std::stoul(sLog.substr(iComma + 2));
    }
    return n;
}

class remoteDeep : public ::testing::Test {
protected:
    loadedPlugin oPlanes{};
    std::string sFolder;
    void SetUp() override {
        ASSERT_EQ(loadPlugin(PLUGIN_PLANESET, &oPlanes).eStep, pluginLoadStep::loaded);
        ASSERT_TRUE(oPlanes.oEntries.hasDeep());
        char acTemplate[] = "/tmp/tessra-remote-deep-XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        sFolder = acTemplate;
        setenv("XDG_RUNTIME_DIR", sFolder.c_str(), 1);
    }
    void TearDown() override {
        freePlugin(&oPlanes);
        std::error_code ec;
        std::filesystem::remove_all(sFolder, ec);
        unsetenv("XDG_RUNTIME_DIR");
    }
    // A view 1e-20 wide at the boundary point c = i, where the pixels escape after many
    // different counts.
    void setView(memorySink& o) {
        planeView v = firstView((unsigned)o.iSizeX, (unsigned)o.iSizeY);
        ASSERT_TRUE(viewFromCentre("3e-21", "1.0000000000000000000002", "1e-20", 20.0,
                                   (unsigned)o.iSizeX, (unsigned)o.iSizeY, &v));
        ASSERT_TRUE(v.isDeep());
        v.iMaxIterations = 3000;
        v.pPlugin = &oPlanes.oEntries;
        o.oView = v;
    }
    // The picture of one run through clients on the pipes, one thread each.
    std::vector<std::uint8_t> remotePicture(const std::vector<std::string>& asPipes,
                                            unsigned int* piMissing) {
        memorySink o(64, 40);
        setView(o);
        EXPECT_TRUE(o.allocateLines(0));
        o.beginRun((unsigned int)asPipes.size());
        std::vector<HFILE> vPipes(asPipes.size());
        std::vector<std::thread> v;
        for (std::size_t k = 0; k < asPipes.size(); k++)
            v.emplace_back([&, k] {
                o.computeRemoteLines(asPipes[k].c_str(), o.oView.pPlugin->pDescription, &vPipes[k]);
            });
        for (std::thread& t : v)
            t.join();
        for (HFILE h : vPipes)
            if (h != 0)
                DosClose(h);
        *piMissing = 0;
        for (int j = 0; j < 40; j++)
            *piMissing += o.pabCalculated[j] != 1;
        return o.vPixels;
    }
};

TEST_F(remoteDeep, ThePictureCompletesWithTheLocalBytesWhateverTheServersDo) {
    memorySink oLocal(64, 40);
    setView(oLocal);
    oLocal.beginRun(0);
    oLocal.computeAllLines();
    // Many different counts: the picture tells wrong lines apart.
    std::vector<bool> abSeen(256);
    for (std::uint8_t b : oLocal.vPixels)
        abSeen[b] = true;
    ASSERT_GT(std::count(abSeen.begin(), abSeen.end(), true), 20);

    serverProcess oReal, oRefusing;
    ASSERT_TRUE(oReal.start(sFolder, "real", "2"));
    ASSERT_TRUE(oRefusing.start(sFolder, "refusing", "0"));
    oldServer oOld;
    ASSERT_TRUE(oOld.start("\\PIPE\\old"));
    breakingServer oBreaking;
    oBreaking.pExpected = &oLocal.vPixels;
    oBreaking.iSizeX = 64;
    oBreaking.iAnswers = 3;
    ASSERT_TRUE(oBreaking.start("\\PIPE\\breaking"));

    struct mix {
        const char* pszWhat;
        std::vector<std::string> asPipes;
    };
    std::vector<mix> aMixes = {
        {"two clients of the real server", {"\\PIPE\\real", "\\PIPE\\real"}},
        {"every kind", {"\\PIPE\\real", "\\PIPE\\breaking", "\\PIPE\\old", "\\PIPE\\refusing"}},
        {"a server that breaks off alone", {"\\PIPE\\breaking"}},
        {"servers that refuse the extension only", {"\\PIPE\\old", "\\PIPE\\refusing"}},
    };
    for (const mix& m : aMixes) {
        SCOPED_TRACE(m.pszWhat);
        unsigned int iMissing = 1;
        std::vector<std::uint8_t> v = remotePicture(m.asPipes, &iMissing);
        EXPECT_EQ(iMissing, 0u);
        EXPECT_TRUE(v == oLocal.vPixels);
    }
    EXPECT_GE(oOld.iOpenings.load(), 2u);
    EXPECT_GE(oBreaking.iAnswered.load(), 3u);
    oOld.stop();
    oBreaking.stop();
    std::string sReal = oReal.stop();
    std::string sRefusing = oRefusing.stop();
    // The first run's lines all came from the real server; each connection shared one view.
    EXPECT_GE(linesIn(sReal), 40u) << sReal;
    EXPECT_NE(sRefusing.find("no plug-in is \"\\x1BTessra deep view 1\""), std::string::npos)
        << sRefusing;
}

} // namespace
