// tessra-render as a program: usage errors with their exit code and message, failures that
// leave no file, and Ctrl-C in the middle of a picture.
#include <chrono>
#include <fstream>
#include <thread>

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
        {{"--threads", "0", "OUT"}, 2, "--threads 0: give a whole number from 1 to 1024"},
        {{"--threads", "all", "OUT"}, 2, "--threads all"},
        {{"--palette", "no such colours", "OUT"}, 2, "--palette no such colours: no such palette"},
        {{"--plugin", "no such fractal", "OUT"}, 2, "--plugin no such fractal: no such plug-in"},
        {{"--plugin", "2", "OUT"}, 2, "--plugin 2: no such plug-in"},
        {{"--plugin", "", "OUT"}, 2, "--plugin needs a description or a position"},
        {{"--plugins", "/nonexistent/plugins.lst", "OUT"}, 1, "cannot read the plug-in list"},
        {{"--pipes", "", "OUT"}, 2, "--pipes needs a file name"},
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
              "--threads", "--pipes", "--from", "--quiet"})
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

// Ctrl-C while the picture is computed or written: the program ends by the signal at once and
// neither the output nor its temporary file remains.
TEST(renderCli, interruptLeavesNoFile) {
    tempFolder lists;
    std::string sList = lists.file("slow.lst");
    {
        std::ofstream os(sList);
        os << PLUGIN_SLOW_LINES << "\n";
    }
    for (int iRound = 0; iRound < 3; iRound++) {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(iRound * 20));
        auto tSent = std::chrono::steady_clock::now();
        kill(c.pid, SIGINT);
        childResult r = c.wait();
        auto dWait = std::chrono::steady_clock::now() - tSent;
        EXPECT_TRUE(r.bSignalled);
        EXPECT_EQ(r.iSignal, SIGINT);
        EXPECT_LT(dWait, std::chrono::seconds(2)) << "the program did not stop at once";
        EXPECT_TRUE(dir.names().empty()) << dir.names()[0];
    }
}

} // namespace
