// The start-up of the real `client` program: arguments, list files, plug-in registration,
// messages on the standard error stream and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts the built client as a child process and compares its exit code, standard output and
// standard error with exact expectations. Each test assembles the arguments, often with list files
// written into the fixture's temporary folder, and hands them to runClient, which collects both
// streams until they end or the time runs out. The fixture and runClient are tied together by the
// environment: SetUp changes this process's variables, and runClient copies environ at each call,
// so every client started later inherits the change.
extern char** environ;

namespace {

// The defaults also stand when the pipes or the process cannot be made: -1 with two empty strings,
// which no test here accepts, since they expect 0 or 1.
struct runResult {
    int iExitCode = -1; // -1: killed after the time limit or by a signal
    std::string sOut;
    std::string sErr;
};

// Runs the program with the arguments and extra environment entries, at most iSeconds long.
runResult runClient(const std::vector<std::string>& vArgs,
                    const std::vector<std::string>& vEnv = {}, int iSeconds = 20) {
    runResult r;
    int aiOut[2], aiErr[2];
    if (pipe(aiOut) != 0 || pipe(aiErr) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child in the order they are added: the write ends become its
    // descriptors 1 and 2, then the read ends, which only the parent uses, are closed.
    posix_spawn_file_actions_adddup2(&fa, aiOut[1], 1);
    posix_spawn_file_actions_adddup2(&fa, aiErr[1], 2);
    posix_spawn_file_actions_addclose(&fa, aiOut[0]);
    posix_spawn_file_actions_addclose(&fa, aiErr[0]);
    std::vector<std::string> vAll = {CLIENT_BINARY};
    vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
    // The pointers refer to the characters inside vAll's strings, so vAll must stay unchanged
    // until the spawn. The same holds for vEnvp and vEnvAll.
    std::vector<char*> vArgv;
    for (std::string& s : vAll)
        vArgv.push_back(s.data());
    vArgv.push_back(nullptr);
    std::vector<std::string> vEnvAll;
    for (char** p = environ; *p; p++)
        vEnvAll.push_back(*p);
    vEnvAll.push_back("TESSRA_DISPLAY=headless");
    vEnvAll.insert(vEnvAll.end(), vEnv.begin(), vEnv.end());
    std::vector<char*> vEnvp;
    for (std::string& s : vEnvAll)
        vEnvp.push_back(s.data());
    vEnvp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so rc is tested rather than errno.
    int rc = posix_spawn(&pid, CLIENT_BINARY, &fa, nullptr, vArgv.data(), vEnvp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its copies of the write ends. A pipe reports its end only once the
    // last write end is closed, so with these open the loop below would run into the time limit
    // each time.
    close(aiOut[1]);
    close(aiErr[1]);
    if (rc != 0) {
        close(aiOut[0]);
        close(aiErr[0]);
        return r;
    }
    // One deadline covers the whole run; output that arrives does not extend it.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    pollfd apfd[2] = {{aiOut[0], POLLIN, 0}, {aiErr[0], POLLIN, 0}};
    int iOpen = 2;
    bool bKilled = false;
    // The loop counts open streams and ends when both have reached their end. Reading both through
    // one poll keeps the client from blocking on a full pipe while the parent waits for the other
    // one.
    while (iOpen > 0) {
        int iLeft = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                        tEnd - std::chrono::steady_clock::now())
                        .count();
        // The duration is cut to whole milliseconds, so less than one millisecond left already
        // counts as expired. Output read so far stays in the result.
        if (iLeft <= 0) {
            kill(pid, SIGKILL);
            bKilled = true;
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline check above, which decides
        // whether to stop.
        if (poll(apfd, 2, iLeft) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP has to count as well: a drained pipe whose writers are gone can report it
            // without POLLIN, and only the read that then returns 0 closes the stream here. The -1
            // marks a finished stream, and poll ignores negative descriptors.
            if (apfd[i].fd < 0 || !(apfd[i].revents & (POLLIN | POLLHUP)))
                continue;
            char ac[4096];
            ssize_t n = read(apfd[i].fd, ac, sizeof ac);
            if (n <= 0) {
                close(apfd[i].fd);
                apfd[i].fd = -1;
                iOpen--;
            } else {
                (i == 0 ? r.sOut : r.sErr).append(ac, (size_t)n);
            }
        }
    }
    // Only after the time limit is a descriptor still open here.
    for (pollfd& p : apfd)
        if (p.fd >= 0)
            close(p.fd);
    int iStatus = 0;
    // Collects the child in the killed case too, so that no zombie stays behind.
    waitpid(pid, &iStatus, 0);
    if (!bKilled && WIFEXITED(iStatus))
        r.iExitCode = WEXITSTATUS(iStatus);
    return r;
}

// Gives each test a folder of its own, removed with everything in it afterwards.
class startupTest : public ::testing::Test {
protected:
    std::string sDir;

    void SetUp() override {
        // mkdtemp writes the final name over the six X in place, so this must be a writable array
        // and not a pointer to a literal.
        char acTemplate[] = "/tmp/tessra-client-startup-XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        sDir = acTemplate;
        // The clients started here keep their choices in the test's folder.
        setenv("XDG_CONFIG_HOME", (sDir + "/config").c_str(), 1);
    }
    void TearDown() override {
        std::string sCommand = "rm -rf '" + sDir + "'";
        (void)!std::system(sCommand.c_str());
    }
    // Binary mode keeps line ends such as CR LF exactly as given. The temporary stream is
    // destroyed at the end of its statement, so the content is written out before a client opens
    // the path. A repeated name replaces the earlier file.
    std::string writeList(const std::string& sName, const std::string& sContent) {
        std::string sPath = sDir + "/" + sName;
        std::ofstream(sPath, std::ios::binary) << sContent;
        return sPath;
    }
};

TEST_F(startupTest, UsageAndHelp) {
    runResult r = runClient({});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_EQ(r.sOut, "");
    // rfind with position 0 can match only at the start, so the result 0 means "begins with".
    EXPECT_EQ(r.sErr.rfind("usage: client [--threads N] [--defaults] PLUGIN-LIST [PIPE-LIST]", 0),
              0u)
        << r.sErr;
    EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1);
    for (const char* pOption : {"-h", "--help"}) {
        runResult h = runClient({pOption});
        EXPECT_EQ(h.iExitCode, 0) << pOption;
        EXPECT_EQ(h.sErr, "") << pOption;
        EXPECT_EQ(h.sOut.rfind(r.sErr, 0), 0u) << pOption << ": the help starts with the usage";
    }
}

// Every start-up that fails ends with its messages, in order, and exit code 1.
TEST_F(startupTest, FailingStartUps) {
    const std::string sNoName = PLUGIN_NONAME, sNoCalc = PLUGIN_NOCALC;
    const std::string sNullName = PLUGIN_NULLNAME, sRecorder = PLUGIN_RECORDER;
    std::string sUnreadable = sDir + "/missing.lst";
    // A 2000-character line: the first 1022 characters name a loadable plug-in (its path padded
    // with slashes), the remaining 978 a module that does not exist.
    std::string sFolder = sRecorder.substr(0, sRecorder.rfind('/'));
    std::string sFile = sRecorder.substr(sRecorder.rfind('/') + 1);
    // Repeated slashes inside a path count as one, so the padded path still names the plug-in.
    // With a folder of 40 characters and a file name of 15, 1022 - 40 - 15 = 967 slashes are
    // inserted. The two lengths together must not exceed 1022, as the subtraction is unsigned.
    std::string sFirst = sFolder + std::string(1022 - sFolder.size() - sFile.size(), '/') + sFile;
    std::string sSecond(978, 'x');
    ASSERT_EQ(sFirst.size(), 1022u);
    const std::string sReadError = "/proc/self/mem"; // opens, and its first read fails
    // A non-empty sListPath wins and sList is then ignored, hence the "-" in those rows. Otherwise
    // an empty sList selects the missing file, and "\x01" stands for a list file that exists but
    // has no content.
    struct caseRow {
        const char* pName;
        std::string sList; // the list's content; empty name: the list file is missing
        std::string sErr;
        std::string sListPath = ""; // given instead of a written list file
        std::string sPipeList = ""; // a pipe list given as well
    } aRows[] = {
        {"unreadable", "", "Cannot open " + sUnreadable + "!\n"},
        {"empty list", "\x01", ""},
        {"empty line", "\n", "Error returned from DosLoadModule() == 87\nError loading DLL !\n"},
        {"missing module", "nosuchplugin\n",
         "Error returned from DosLoadModule() == 126\nError loading DLL nosuchplugin!\n"},
        {"no _getName", sNoName + "\n",
         "Error returned from DosQueryProcAddr(getName) == 127\nError loading DLL " + sNoName +
             "!\n"},
        {"no _calculateFractal", sNoCalc + "\n",
         "Error returned from DosQueryProcAddr(calculateFractal) == 127\n[noCalc unloaded]\n"
         "Error loading DLL " +
             sNoCalc + "!\n"},
        {"null description", sNullName + "\n", "Error loading DLL " + sNullName + "!\n"},
        {"second plug-in fails", sRecorder + "\n" + sNoName,
         "Error returned from DosQueryProcAddr(getName) == 127\nError loading DLL " + sNoName +
             "!\n[recorder unloaded]\n"},
        {"2000-character line", sFirst + sSecond + "\n",
         "Error returned from DosLoadModule() == 126\nError loading DLL " + sSecond +
             "!\n[recorder unloaded]\n"},
        {"CR LF line ends", sRecorder + "\r\nnosuchplugin\r\n",
         "Error returned from DosLoadModule() == 126\nError loading DLL nosuchplugin!\n"
         "[recorder unloaded]\n"},
        {"control characters are shown escaped", "no\x1b[2Jsuch\n",
         "Error returned from DosLoadModule() == 126\nError loading DLL no\\x1b[2Jsuch!\n"},
        {"trailing blanks", sRecorder + "  \n",
         "Error returned from DosLoadModule() == 126\nError loading DLL " + sRecorder + "  !\n"},
        {"unreadable pipe list", sRecorder + "\n",
         "Cannot open " + sUnreadable + "!\n[recorder unloaded]\n", "", sUnreadable},
        {"plug-in list is a folder", "-", "Cannot open " + sDir + "!\n", sDir},
        {"plug-in list read error", "-", "Cannot open " + sReadError + "!\n", sReadError},
        {"plug-in list endless", "-", "Cannot open /dev/zero!\n", "/dev/zero"},
        {"pipe list is a folder", sRecorder + "\n",
         "Cannot open " + sDir + "!\n[recorder unloaded]\n", "", sDir},
        {"pipe list read error", sRecorder + "\n",
         "Cannot open " + sReadError + "!\n[recorder unloaded]\n", "", sReadError},
    };
    for (const caseRow& row : aRows) {
        SCOPED_TRACE(row.pName);
        std::vector<std::string> vArgs;
        if (!row.sListPath.empty())
            vArgs = {row.sListPath};
        else if (row.sList.empty())
            vArgs = {sUnreadable};
        else
            vArgs = {writeList("plugins.lst", row.sList == "\x01" ? "" : row.sList)};
        if (!row.sPipeList.empty())
            vArgs.push_back(row.sPipeList);
        runResult r = runClient(vArgs);
        EXPECT_EQ(r.iExitCode, 1);
        // Comparing the whole text checks the order too: noCalc reports its unloading before its
        // "Error loading DLL" line, whereas an already registered recorder reports it after the
        // last error message.
        EXPECT_EQ(r.sErr, row.sErr);
        EXPECT_EQ(r.sOut, "");
    }
}

// Bad thread counts end with the usage line alone and exit code 1, before any list is read.
TEST_F(startupTest, BadThreadCounts) {
    // The list names a plug-in that reports its unloading on stderr, so a client that loaded it
    // before refusing the count would not match the bare usage line.
    std::string sList = writeList("plugins.lst", std::string(PLUGIN_RECORDER) + "\n");
    std::string sUsage = runClient({}).sErr;
    // Guards the comparisons below: if this first run had failed to start, sUsage would be empty.
    ASSERT_EQ(sUsage.rfind("usage: client [--threads N]", 0), 0u) << sUsage;
    struct caseRow {
        const char* pName;
        std::vector<std::string> vArgs;
    } aRows[] = {
        {"zero", {"--threads", "0", sList}},
        {"negative", {"--threads", "-1", sList}},
        {"not a number", {"--threads", "many", sList}},
        {"trailing letters", {"--threads", "4x", sList}},
        {"leading blank", {"--threads", " 4", sList}},
        {"plus sign", {"--threads", "+4", sList}},
        {"empty", {"--threads", "", sList}},
        {"above 1024", {"--threads", "1025", sList}},
        {"far above", {"--threads", "99999999999999999999", sList}},
        {"no plug-in list", {"--threads", "4"}},
        {"no value", {"--threads"}},
    };
    for (const caseRow& row : aRows) {
        SCOPED_TRACE(row.pName);
        runResult r = runClient(row.vArgs);
        EXPECT_EQ(r.iExitCode, 1);
        EXPECT_EQ(r.sErr, sUsage);
        EXPECT_EQ(r.sOut, "");
    }
    // The option's bounds are valid: the plug-in list is read (here it cannot be opened).
    for (const char* pCount : {"1", "1024"}) {
        // Exit code 1 alone would not tell an accepted count from a refused one; the message about
        // the missing list does.
        runResult r = runClient({"--threads", pCount, sDir + "/missing.lst"});
        EXPECT_EQ(r.iExitCode, 1) << pCount;
        EXPECT_EQ(r.sErr, "Cannot open " + sDir + "/missing.lst!\n") << pCount;
    }
}

} // namespace
