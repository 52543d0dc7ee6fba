// Named pipes and files: name mapping, the private folder, server instances, reading and
// writing, errors.
#include "pipeTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pipeTest;

namespace {

bool isSocket(const std::string& sPath) {
    // lstat looks at the entry itself, so a symbolic link to a socket does not count, and a
    // missing path gives false rather than an error.
    struct stat st;
    return lstat(sPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket bound at sPath without our layer: listening (a live foreign server) or closed
// again at once (a stale socket left by a server that died).
int foreignSocket(const std::string& sPath, bool bListen) {
    int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and addr was zeroed above, so sun_path stays
    // terminated even for a path that is too long.
    std::strncpy(addr.sun_path, sPath.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sPath;
    if (bListen) {
        EXPECT_EQ(listen(iFd, 4), 0);
        return iFd;
    }
    // Closing the descriptor does not unlink the name bind created. The socket file stays behind
    // with nobody listening, which is the stale state the tests need.
    close(iFd);
    return -1;
}

// Returns the count DosWrite reported, so the caller can check for a short write. The expectation
// in here is not fatal: after a failed call the test goes on.
ULONG writeText(HFILE h, const std::string& s) {
    ULONG cb = 0;
    EXPECT_EQ(DosWrite(h, s.data(), static_cast<ULONG>(s.size()), &cb), NO_ERROR);
    return cb;
}

// Blocks until cb bytes have come or the data ends, so a caller asks for exactly what was sent or
// makes sure the peer closes. An empty result for a nonzero cb means end of data, and several
// tests use readText(h, 1) == "" to see a disconnect.
std::string readText(HFILE h, ULONG cb) {
    std::string s(cb, '\0');
    ULONG cbRead = 0;
    EXPECT_EQ(DosRead(h, s.data(), cb, &cbRead), NO_ERROR);
    s.resize(cbRead);
    return s;
}

// The three classes add nothing to the fixture. They exist because TEST_F takes the suite name
// from the class, and every test still gets its own runtime folder.
class pipeNames : public runtimeFolder {};
class pipeServer : public runtimeFolder {};
class pipeIo : public runtimeFolder {};

} // namespace

// Which socket each pipe name denotes; a bad name is refused on both sides.
TEST_F(pipeNames, mapOntoThePrivateFolder) {
    struct {
        const char* pszName;
        const char* pszSocket; // below the pipe folder; null: the name is refused
    } aCases[] = {
        {"\\PIPE\\calc", "calc"},
        {"\\pipe\\Calc", "Calc"}, // any case of the prefix; the name keeps its case
        {"\\Pipe\\calc\\1", "calc/1"},
        {"\\PIPE\\calc/2", "calc/2"},
        {"\\PIPE\\a\\b\\c", "a/b/c"},
        {"\\PIPE\\x y", "x y"},
        {"\\PIPE\\", nullptr},
        {"\\PIPE\\..", nullptr},
        {"\\PIPE\\..\\up", nullptr},
        {"\\PIPE\\a\\..\\b", nullptr},
        {"\\PIPE\\a\\\\b", nullptr},
        {"\\PIPE\\a\\", nullptr},
        {"\\PIPE\\.", nullptr},
        {"\\PIPE", nullptr},
        {"calc", nullptr},
        {"", nullptr},
        {"C:\\calc", nullptr},
        {"\\PIPE\\a/../b", nullptr},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        HPIPE hServer = 0;
        APIRET rc = createServer(c.pszName, &hServer);
        if (c.pszSocket == nullptr) {
            EXPECT_EQ(rc, ERROR_INVALID_NAME);
            // The client side must refuse the name too, and with the same code:
            // ERROR_FILE_NOT_FOUND here would mean that the bad name had been mapped to a path and
            // looked up.
            EXPECT_EQ(DosWaitNPipe(c.pszName, NP_INDEFINITE_WAIT), ERROR_INVALID_NAME);
            continue;
        }
        ASSERT_EQ(rc, NO_ERROR);
        std::string sSocket = pipeFolder() + "/" + c.pszSocket;
        EXPECT_TRUE(isSocket(sSocket));
        HFILE hClient = 0;
        // No DosConnectNPipe is needed for this: the server's socket already listens, so the
        // client's connection completes in the backlog and is dropped there.
        EXPECT_EQ(openClient(c.pszName, &hClient), NO_ERROR);
        EXPECT_EQ(DosClose(hClient), NO_ERROR);
        EXPECT_EQ(DosClose(hServer), NO_ERROR);
        EXPECT_FALSE(isSocket(sSocket)) << "the last instance removes its socket";
    }
    // The name is legal in itself but too long as a path: 28 characters of runtime folder, 13 of
    // "/tessra/pipe/" and 200 of name make 241, while sun_path holds 108 bytes on Linux.
    std::string sLong = "\\PIPE\\" + std::string(200, 'n');
    HPIPE h = 0;
    EXPECT_EQ(createServer(sLong.c_str(), &h), ERROR_INVALID_NAME);
}

TEST_F(pipeNames, createsPrivateFoldersOnTheServerSide) {
    HFILE h = 0;
    // The client has to come before any server here, since createServer below makes the folder
    // whose absence is checked next.
    EXPECT_EQ(openClient("\\PIPE\\calc", &h), ERROR_FILE_NOT_FOUND) << "the client creates nothing";
    EXPECT_FALSE(std::filesystem::exists(sRuntime + "/tessra"));
    HPIPE hServer = 0;
    ASSERT_EQ(createServer("\\PIPE\\sub\\calc", &hServer), NO_ERROR);
    for (std::string s : {sRuntime + "/tessra", pipeFolder(), pipeFolder() + "/sub"}) {
        struct stat st;
        // lstat again, so that a symbolic link in place of a folder would fail the S_ISDIR check
        // instead of passing as its target.
        ASSERT_EQ(lstat(s.c_str(), &st), 0) << s;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << s;
        // The mask cuts off the file type bits and leaves the permissions. 0700 is wanted on all
        // three levels, the subfolder from the pipe name included.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << s;
        EXPECT_EQ(st.st_uid, geteuid()) << s;
    }
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
}

TEST_F(pipeNames, pathWithSlashIsUsedAsItStands) {
    std::string sPath = sRuntime + "/direct.sock";
    HPIPE hServer = 0;
    ASSERT_EQ(createServer(sPath.c_str(), &hServer), NO_ERROR);
    EXPECT_TRUE(isSocket(sPath));
    // A name given as a path must not touch the private folder: neither the server nor the mapping
    // of the name may create it.
    EXPECT_FALSE(std::filesystem::exists(sRuntime + "/tessra"));
    HFILE hClient = 0;
    EXPECT_EQ(openClient(sPath.c_str(), &hClient), NO_ERROR);
    EXPECT_EQ(DosClose(hClient), NO_ERROR);
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
    EXPECT_FALSE(isSocket(sPath));
}

TEST_F(pipeNames, withoutRuntimeFolderTheTmpFolderOfTheUserIsUsed) {
    unsetenv("XDG_RUNTIME_DIR");
    // The folder used without XDG_RUNTIME_DIR belongs to the user, not to this test, and other
    // runs may use it at the same time. The process id in the name keeps their sockets apart.
    std::string sName = "tessra-pipe-test-" + std::to_string(getpid());
    std::string sPipe = "\\PIPE\\" + sName;
    HPIPE hServer = 0;
    ASSERT_EQ(createServer(sPipe.c_str(), &hServer), NO_ERROR);
    std::string sFolder = "/tmp/tessra-" + std::to_string(geteuid());
    EXPECT_TRUE(isSocket(sFolder + "/pipe/" + sName));
    struct stat st;
    ASSERT_EQ(lstat(sFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
    EXPECT_FALSE(isSocket(sFolder + "/pipe/" + sName));
}

// A folder that others could write to, or that is not ours, is never used.
TEST_F(pipeNames, refusesFoldersOpenToOthersOrOwnedByOthers) {
    std::string sTessra = sRuntime + "/tessra";
    struct {
        const char* pszWhat;
        // Plain function pointers work because the lambdas capture nothing; that is why both paths
        // are handed in as arguments.
        void (*pfnPrepare)(const std::string& sTessra, const std::string& sPipe);
        bool bNeedsRoot;
    } aCases[] = {
        {"pipe folder open to the group",
         [](const std::string& t, const std::string& p) {
             mkdir(t.c_str(), 0700);
             mkdir(p.c_str(), 0700);
             // The mode is set by chmod because mkdir's mode is reduced by the umask: with a umask
             // of 077, asking mkdir for 0750 would give 0700 and the folder would be acceptable.
             chmod(p.c_str(), 0750);
         },
         false},
        {"tessra folder open to everybody",
         [](const std::string& t, const std::string&) {
             mkdir(t.c_str(), 0700);
             chmod(t.c_str(), 0777);
         },
         false},
        {"tessra folder is a symbolic link",
         [](const std::string& t, const std::string&) {
             // The target is itself a private folder of the right owner, so the link is the one
             // thing left that can cause the refusal.
             std::string sElsewhere = t + "-elsewhere";
             mkdir(sElsewhere.c_str(), 0700);
             symlink(sElsewhere.c_str(), t.c_str());
         },
         false},
        {"pipe folder owned by another user",
         [](const std::string& t, const std::string& p) {
             mkdir(t.c_str(), 0700);
             mkdir(p.c_str(), 0700);
             [[maybe_unused]] int i = chown(p.c_str(), 65534, 65534);
         },
         true},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        std::error_code ec;
        // The preparing functions do not check mkdir, so a folder left by the case before would
        // keep its old mode and spoil this one. remove_all deletes a link but not its target,
        // hence the second call.
        std::filesystem::remove_all(sTessra, ec);
        std::filesystem::remove_all(sTessra + "-elsewhere", ec);
        if (c.bNeedsRoot && geteuid() != 0)
            continue; // only root can give a folder to another user
        c.pfnPrepare(sTessra, pipeFolder());
        HPIPE h = 0;
        EXPECT_EQ(createServer("\\PIPE\\calc", &h), ERROR_ACCESS_DENIED);
        EXPECT_EQ(DosWaitNPipe("\\PIPE\\calc", NP_INDEFINITE_WAIT), ERROR_ACCESS_DENIED);
        HFILE hf = 0;
        ULONG ulAction;
        // DosOpen is tried directly, without the DosWaitNPipe that openClient puts in front, to
        // show that it checks the folder itself.
        EXPECT_EQ(DosOpen("\\PIPE\\calc", &hf, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READWRITE, nullptr),
                  ERROR_ACCESS_DENIED);
        // lstat leaves just the last component unresolved, so in the symbolic link case this would
        // also find a socket created behind the link.
        EXPECT_FALSE(isSocket(pipeFolder() + "/calc"));
    }
}

TEST_F(pipeServer, waitWithoutServerFailsAtOnce) {
    std::string sPath = sRuntime + "/stale.sock";
    foreignSocket(sPath, false);
    ASSERT_TRUE(isSocket(sPath));
    HPIPE hServer = 0;
    ASSERT_EQ(createServer("\\PIPE\\other", &hServer), NO_ERROR); // makes the pipe folder
    std::string sStalePipe = pipeFolder() + "/stale";
    // This has to follow createServer, because bind fails while the folder for the socket does not
    // exist.
    foreignSocket(sStalePipe, false);
    // Two kinds of name, each once with nothing there and once with a stale socket. The system
    // reports these differently (no such file, connection refused), but the caller must get the
    // same ERROR_FILE_NOT_FOUND.
    for (std::string sName : {std::string("\\PIPE\\none"), std::string("\\PIPE\\stale"), sPath,
                              sRuntime + "/missing.sock"}) {
        SCOPED_TRACE(sName);
        auto t0 = std::chrono::steady_clock::now();
        // The indefinite wait makes the point: waiting is for a busy server, and where no server
        // listens the call has to return at once. The two seconds below catch a call that retries.
        EXPECT_EQ(DosWaitNPipe(sName.c_str(), NP_INDEFINITE_WAIT), ERROR_FILE_NOT_FOUND);
        HFILE h = 0;
        ULONG ulAction;
        EXPECT_EQ(DosOpen(sName.c_str(), &h, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READWRITE, nullptr),
                  ERROR_FILE_NOT_FOUND);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
}

TEST_F(pipeServer, replacesStaleSocketAndRefusesLiveServer) {
    std::string sPath = sRuntime + "/srv.sock";
    foreignSocket(sPath, false);
    HPIPE h = 0;
    ASSERT_EQ(createServer(sPath.c_str(), &h), NO_ERROR) << "a stale socket is replaced";
    HFILE hClient = 0;
    ASSERT_EQ(openClient(sPath.c_str(), &hClient), NO_ERROR);
    // Returns without blocking, since the client opened just above is already in the backlog.
    ASSERT_EQ(DosConnectNPipe(h), NO_ERROR);
    EXPECT_EQ(writeText(hClient, "ok"), 2u);
    EXPECT_EQ(readText(h, 2), "ok");
    EXPECT_EQ(DosClose(hClient), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);

    std::string sLive = sRuntime + "/live.sock";
    // This descriptor is kept open across the createServer call; a socket that still accepts
    // connections is what tells a live server from a stale file.
    int iLive = foreignSocket(sLive, true);
    EXPECT_EQ(createServer(sLive.c_str(), &h), ERROR_PIPE_NAME_IN_USE);
    EXPECT_TRUE(isSocket(sLive)) << "a live server's socket stays";
    close(iLive);

    std::string sFile = sRuntime + "/plain.txt";
    close(open(sFile.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(createServer(sFile.c_str(), &h), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::is_regular_file(sFile)) << "a file in the way is never removed";
}

// Instances share the name; each serves one client at a time; the others wait in the backlog.
TEST_F(pipeServer, instancesShareTheNameAndClientsWaitInTheBacklog) {
    HPIPE ah[2] = {0, 0};
    ASSERT_EQ(createServer("\\PIPE\\calc", &ah[0]), NO_ERROR);
    ASSERT_EQ(createServer("\\PIPE\\calc", &ah[1]), NO_ERROR) << "second instance, same process";
    // A new instance has its name but no client yet, so disconnecting, reading and writing all
    // report that instead of blocking.
    EXPECT_EQ(DosDisConnectNPipe(ah[0]), ERROR_PIPE_NOT_CONNECTED);
    ULONG cb = 0;
    char c;
    EXPECT_EQ(DosRead(ah[0], &c, 1, &cb), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(DosWrite(ah[0], "x", 1, &cb), ERROR_PIPE_NOT_CONNECTED);

    // Three clients connect at once; each sends its number.
    HFILE ahClient[3];
    // Nobody has called DosConnectNPipe yet. The connections wait in the backlog and the digits in
    // the socket buffers, so one thread can play all three clients and then the server.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(openClient("\\PIPE\\calc", &ahClient[i]), NO_ERROR) << i;
        EXPECT_EQ(writeText(ahClient[i], std::to_string(i)), 1u);
    }
    std::vector<std::string> asSeen;
    for (int i = 0; i < 3; ++i) {
        // The instances take turns: ah[0] serves client 0, ah[1] client 1, then ah[0] client 2.
        // That third round works because the first one ended with DosDisConnectNPipe.
        HPIPE h = ah[i % 2];
        ASSERT_EQ(DosConnectNPipe(h), NO_ERROR);
        EXPECT_EQ(DosConnectNPipe(h), ERROR_BAD_PIPE) << "already connected";
        asSeen.push_back(readText(h, 1)); // one connection per client: no empty probe first
        EXPECT_EQ(writeText(h, "r" + asSeen.back()), 2u);
        EXPECT_EQ(DosDisConnectNPipe(h), NO_ERROR);
    }
    // Clients are accepted in the order they connected, whichever instance takes them.
    EXPECT_EQ(asSeen, (std::vector<std::string>{"0", "1", "2"}));
    for (int i = 0; i < 3; ++i) {
        // The server has already disconnected, yet its reply can still be read: bytes sent before
        // the disconnect are delivered first, then the end of data.
        EXPECT_EQ(readText(ahClient[i], 2), "r" + std::to_string(i));
        EXPECT_EQ(readText(ahClient[i], 1), "") << "the server disconnected";
        EXPECT_EQ(DosClose(ahClient[i]), NO_ERROR);
    }
    EXPECT_EQ(DosClose(ah[0]), NO_ERROR);
    EXPECT_TRUE(isSocket(pipeFolder() + "/calc")) << "one instance is still open";
    EXPECT_EQ(DosClose(ah[1]), NO_ERROR);
    EXPECT_FALSE(isSocket(pipeFolder() + "/calc"));
}

TEST_F(pipeServer, instanceLimitOfThePipeMode) {
    // The fourth argument, 2, carries the instance limit in the pipe mode. Two creations fill it
    // and the third is busy; closing ah[0] brings the count down to one, so the same call then
    // succeeds.
    HPIPE ah[3] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(DosCreateNPipe("\\PIPE\\two", &ah[i], NP_ACCESS_DUPLEX, 2, 0, 0, 0), NO_ERROR);
    EXPECT_EQ(DosCreateNPipe("\\PIPE\\two", &ah[2], NP_ACCESS_DUPLEX, 2, 0, 0, 0), ERROR_PIPE_BUSY);
    EXPECT_EQ(DosClose(ah[0]), NO_ERROR);
    EXPECT_EQ(DosCreateNPipe("\\PIPE\\two", &ah[2], NP_ACCESS_DUPLEX, 2, 0, 0, 0), NO_ERROR);
    EXPECT_EQ(DosClose(ah[1]), NO_ERROR);
    EXPECT_EQ(DosClose(ah[2]), NO_ERROR);
}

// Another thread ends a wait for a client: by disconnecting the instance, or by closing it.
TEST_F(pipeServer, connectWaitEndsOnDisconnectOrClose) {
    for (bool bClose : {false, true}) {
        SCOPED_TRACE(bClose ? "DosClose" : "DosDisConnectNPipe");
        HPIPE h = 0;
        ASSERT_EQ(createServer("\\PIPE\\wait", &h), NO_ERROR);
        // 9999 stands until DosConnectNPipe has returned, so finding it after the pause means that
        // the thread is still waiting.
        std::atomic<APIRET> rcConnect{9999};
        std::thread t([&] { rcConnect = DosConnectNPipe(h); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(rcConnect.load(), 9999u) << "waits for a client";
        EXPECT_EQ(bClose ? DosClose(h) : DosDisConnectNPipe(h), NO_ERROR);
        // The thread uses h and rcConnect by reference, so it must be joined before they go out of
        // scope, and before the result is read.
        t.join();
        EXPECT_EQ(rcConnect.load(), ERROR_INTERRUPT);
        if (!bClose) {
            // The instance connects again afterwards.
            HFILE hClient = 0;
            ASSERT_EQ(openClient("\\PIPE\\wait", &hClient), NO_ERROR);
            EXPECT_EQ(DosConnectNPipe(h), NO_ERROR);
            EXPECT_EQ(DosClose(hClient), NO_ERROR);
            EXPECT_EQ(DosClose(h), NO_ERROR);
        }
    }
}

// DosPeekNPipe tells the instance's state and what waits, without taking it: a client that
// closed shows as closing even while its last bytes wait; one that only stopped sending still
// reads, so it counts as connected.
TEST_F(pipeServer, peekTellsTheStateAndTheWaitingBytes) {
    HPIPE h = 0;
    ASSERT_EQ(createServer("\\PIPE\\peek", &h), NO_ERROR);
    // The nonzero start value makes sure that the 0 expected below was written by the call.
    ULONG cb = 99;
    ULONG ulState = 0;
    AVAILDATA oAvail{};
    char ac[8] = {};
    // Each call overwrites ac, cb, oAvail and ulState of the test. After a successful waitState
    // they hold the peek that matched, and the checks of cb and ac rely on that.
    auto peek = [&] { return DosPeekNPipe(h, ac, sizeof ac, &cb, &oAvail, &ulState); };
    // Polls (bounded) until the state is the one asked for.
    auto waitState = [&](ULONG ulWanted, USHORT cbWanted) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((peek() != NO_ERROR || ulState != ulWanted || oAvail.cbpipe != cbWanted) &&
               std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Judges the values of the last peek without peeking again, so a timeout yields false and
        // a match on the final try still counts.
        return ulState == ulWanted && oAvail.cbpipe == cbWanted;
    };
    ASSERT_EQ(peek(), NO_ERROR);
    EXPECT_EQ(ulState, ULONG(NP_STATE_DISCONNECTED));
    EXPECT_EQ(cb, 0u);
    std::atomic<APIRET> rcConnect{9999};
    std::thread t([&] { rcConnect = DosConnectNPipe(h); });
    // The instance listens only while a thread is inside DosConnectNPipe, and that thread starts
    // at its own pace. The client may be opened only after this, or the state could pass unseen.
    EXPECT_TRUE(waitState(NP_STATE_LISTENING, 0));
    HFILE hClient = 0;
    ASSERT_EQ(openClient("\\PIPE\\peek", &hClient), NO_ERROR);
    t.join();
    ASSERT_EQ(rcConnect.load(), NO_ERROR);
    EXPECT_TRUE(waitState(NP_STATE_CONNECTED, 0));
    EXPECT_EQ(writeText(hClient, "abc"), 3u);
    EXPECT_TRUE(waitState(NP_STATE_CONNECTED, 3));
    EXPECT_EQ(cb, 3u);
    EXPECT_EQ(std::string(ac, 3), "abc");
    // Of "abc" two bytes are taken and "c" stays. With the "z" written next, two bytes wait when
    // the client closes, and the later read of five returns "cz".
    EXPECT_EQ(readText(h, 2), "ab") << "peeking took nothing";
    EXPECT_EQ(writeText(hClient, "z"), 1u);
    EXPECT_EQ(DosClose(hClient), NO_ERROR);
    EXPECT_TRUE(waitState(NP_STATE_CLOSING, 2)) << "closed, two bytes still waiting";
    EXPECT_EQ(readText(h, 5), "cz");
    EXPECT_EQ(DosDisConnectNPipe(h), NO_ERROR);

    // A client that shuts down only its sending side.
    std::thread t2([&] { rcConnect = DosConnectNPipe(h); });
    // A raw socket, because shutdown needs the descriptor itself. It connects to the file that the
    // pipe name maps to.
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (pipeFolder() + "/peek").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    t2.join();
    ASSERT_EQ(rcConnect.load(), NO_ERROR);
    ASSERT_EQ(shutdown(iFd, SHUT_WR), 0);
    EXPECT_EQ(readText(h, 1), "") << "end of its data";
    // The read just returned nothing, but that alone must not turn the state into closing: the
    // peer can still receive. Only its full close further down does that.
    EXPECT_TRUE(waitState(NP_STATE_CONNECTED, 0));
    EXPECT_EQ(writeText(h, "ok"), 2u) << "it still reads";
    close(iFd);
    EXPECT_TRUE(waitState(NP_STATE_CLOSING, 0));

    EXPECT_EQ(DosPeekNPipe(h, ac, sizeof ac, &cb, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    // The lambda uses the same h, now closed, so a stale handle is refused by peeking as well.
    EXPECT_EQ(peek(), ERROR_INVALID_HANDLE);
}

// Instances on a listening socket the process was handed: they share it, serve as instances
// on a name do, and the last close closes the descriptor but leaves the socket file alone.
TEST_F(pipeServer, instancesOnAHandedOverSocket) {
    const std::string sPath = sRuntime + "/handed.sock";
    int iListen = foreignSocket(sPath, true);
    HPIPE ah[2] = {};
    // From here on the instances own iListen, and the test must not close it. It only keeps the
    // number to ask whether the descriptor is still open.
    ASSERT_EQ(DosCreateNPipeOnSocket(iListen, &ah[0], NP_UNLIMITED_INSTANCES), NO_ERROR);
    ASSERT_EQ(DosCreateNPipeOnSocket(iListen, &ah[1], NP_UNLIMITED_INSTANCES), NO_ERROR);
    HFILE ahClient[2] = {};
    for (int i = 0; i < 2; ++i) {
        // One client at a time is opened and accepted, so client i surely lands on instance i
        // although both share one backlog.
        ASSERT_EQ(openClient(sPath.c_str(), &ahClient[i]), NO_ERROR);
        ASSERT_EQ(DosConnectNPipe(ah[i]), NO_ERROR);
        EXPECT_EQ(writeText(ahClient[i], std::to_string(i)), 1u);
        EXPECT_EQ(readText(ah[i], 1), std::to_string(i));
        EXPECT_EQ(DosClose(ahClient[i]), NO_ERROR);
    }
    EXPECT_EQ(DosClose(ah[0]), NO_ERROR);
    EXPECT_NE(fcntl(iListen, F_GETFD), -1) << "one instance still uses it";
    EXPECT_EQ(DosClose(ah[1]), NO_ERROR);
    // F_GETFD fails once the number is no longer open. This holds as long as nothing opens a
    // descriptor between the close and the check, which could get the same number.
    EXPECT_EQ(fcntl(iListen, F_GETFD), -1) << "the last close closes the descriptor";
    EXPECT_TRUE(isSocket(sPath)) << "the socket file is not the layer's";

    // What is no listening stream socket is refused.
    int iUnbound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Three different reasons for refusal: a stream socket that does not listen, a socket of
    // another type, and no socket at all.
    int iDatagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int iFile = open("/dev/null", O_RDONLY | O_CLOEXEC);
    HPIPE h = 0;
    for (int iFd : {iUnbound, iDatagram, iFile})
        EXPECT_EQ(DosCreateNPipeOnSocket(iFd, &h, NP_UNLIMITED_INSTANCES), ERROR_INVALID_HANDLE)
            << iFd;
    // A negative number can never be a descriptor, so it counts as a bad parameter rather than a
    // bad handle.
    EXPECT_EQ(DosCreateNPipeOnSocket(-1, &h, NP_UNLIMITED_INSTANCES), ERROR_INVALID_PARAMETER);
    // A refused descriptor stays with the caller, so the test closes these itself.
    for (int iFd : {iUnbound, iDatagram, iFile})
        close(iFd);
}

TEST_F(pipeIo, readReturnsWhenAllBytesArrivedOrThePeerClosed) {
    HPIPE hServer = 0;
    ASSERT_EQ(createServer("\\PIPE\\io", &hServer), NO_ERROR);
    HFILE hClient = 0;
    ASSERT_EQ(openClient("\\PIPE\\io", &hClient), NO_ERROR);
    ASSERT_EQ(DosConnectNPipe(hServer), NO_ERROR);

    // Ten bytes in three pieces with pauses: one read of ten gets them all.
    std::thread t([&] {
        // The pauses make the pieces arrive apart (3 + 4 + 3 bytes), so a single receive would
        // return early. DosRead has to go on until it has all ten.
        for (const char* psz : {"abc", "defg", "hij"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            writeText(hServer, psz);
        }
    });
    EXPECT_EQ(readText(hClient, 10), "abcdefghij");
    t.join();

    // Fewer bytes than asked, then the peer closes: the read returns what came, then 0.
    EXPECT_EQ(writeText(hClient, "xyz"), 3u);
    EXPECT_EQ(DosDisConnectNPipe(hServer), NO_ERROR);
    // The three bytes travelled towards the server, which dropped the connection without reading
    // them. Nothing was sent to the client, so its read ends empty and without an error.
    EXPECT_EQ(readText(hClient, 10), "");
    EXPECT_EQ(DosClose(hClient), NO_ERROR);

    ASSERT_EQ(openClient("\\PIPE\\io", &hClient), NO_ERROR);
    ASSERT_EQ(DosConnectNPipe(hServer), NO_ERROR);
    EXPECT_EQ(writeText(hClient, "xyz"), 3u);
    EXPECT_EQ(DosClose(hClient), NO_ERROR);
    EXPECT_EQ(readText(hServer, 52), "xyz");
    EXPECT_EQ(readText(hServer, 52), "");
    ULONG cb = 99;
    // A null buffer is accepted when no bytes are asked for, and the count is still set. With a
    // nonzero length it is refused, as badHandlesAndArgumentsAreRefused shows.
    EXPECT_EQ(DosRead(hServer, nullptr, 0, &cb), NO_ERROR);
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
}

namespace {
std::atomic<int> iSigPipes{0};
void countSigPipe(int) {
    ++iSigPipes;
}
} // namespace

TEST_F(pipeIo, writeToClosedPeerIsBrokenPipeWithoutSignal) {
    struct sigaction saOld;
    struct sigaction sa {};
    sa.sa_handler = countSigPipe;
    // A counting handler replaces the default action, which would end the whole test process. A
    // SIGPIPE then shows up as a failed check, and the old action is put back at the end.
    sigaction(SIGPIPE, &sa, &saOld);
    HPIPE hServer = 0;
    ASSERT_EQ(createServer("\\PIPE\\broken", &hServer), NO_ERROR);
    for (bool bServerWrites : {true, false}) {
        HFILE hClient = 0;
        ASSERT_EQ(openClient("\\PIPE\\broken", &hClient), NO_ERROR);
        ASSERT_EQ(DosConnectNPipe(hServer), NO_ERROR);
        if (bServerWrites)
            EXPECT_EQ(DosClose(hClient), NO_ERROR);
        else
            EXPECT_EQ(DosDisConnectNPipe(hServer), NO_ERROR);
        std::vector<char> ab(100000, 'x');
        ULONG cb = 0;
        EXPECT_EQ(DosWrite(bServerWrites ? hServer : hClient, ab.data(),
                           static_cast<ULONG>(ab.size()), &cb),
                  ERROR_BROKEN_PIPE);
        EXPECT_EQ(cb, 0u);
        // The side that wrote is still open and is ended here. For the server this is required,
        // since it must be disconnected before it can take the next round's client.
        if (bServerWrites)
            EXPECT_EQ(DosDisConnectNPipe(hServer), NO_ERROR);
        else
            EXPECT_EQ(DosClose(hClient), NO_ERROR);
    }
    EXPECT_EQ(iSigPipes.load(), 0);
    EXPECT_EQ(DosClose(hServer), NO_ERROR);
    sigaction(SIGPIPE, &saOld, nullptr);
}

// Closing a handle wakes a thread blocked reading it, and the descriptor is not reused while
// that thread still reads.
TEST_F(pipeIo, closeWakesABlockedReader) {
    HPIPE hServer = 0;
    ASSERT_EQ(createServer("\\PIPE\\wake", &hServer), NO_ERROR);
    // The server's round has to come last: it closes hServer itself, so no later round could use
    // the instance and there is no DosClose of it after the loop.
    for (bool bServerReads : {false, true}) {
        SCOPED_TRACE(bServerReads ? "server instance" : "client");
        HFILE hClient = 0;
        ASSERT_EQ(openClient("\\PIPE\\wake", &hClient), NO_ERROR);
        ASSERT_EQ(DosConnectNPipe(hServer), NO_ERROR);
        HFILE hRead = bServerReads ? hServer : hClient;
        std::atomic<APIRET> rc{9999};
        // Not atomic, so it may be looked at only after the join.
        ULONG cb = 99;
        std::thread t([&] {
            char ac[8];
            rc = DosRead(hRead, ac, sizeof ac, &cb);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(rc.load(), 9999u) << "the reader waits";
        EXPECT_EQ(DosClose(hRead), NO_ERROR);
        t.join();
        // A read ended by closing its own handle looks like the end of data: no error and 0 bytes.
        EXPECT_EQ(rc.load(), NO_ERROR);
        EXPECT_EQ(cb, 0u);
        if (bServerReads)
            EXPECT_EQ(DosClose(hClient), NO_ERROR);
        else
            EXPECT_EQ(DosDisConnectNPipe(hServer), NO_ERROR);
    }
}

TEST(pipeHandles, badHandlesAndArgumentsAreRefused) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE), NO_ERROR);
    char acTemplate[] = "/tmp/tessra-pipe-file-XXXXXX";
    // mkstemp creates the file and opens it. Only the existing file is wanted, so the descriptor
    // is closed and the layer opens the path itself.
    int iFd = mkstemp(acTemplate);
    ASSERT_GE(iFd, 0);
    close(iFd);
    HFILE hClosed = 0;
    ULONG ulAction;
    ASSERT_EQ(DosOpen(acTemplate, &hClosed, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    ASSERT_EQ(DosClose(hClosed), NO_ERROR);
    // Zero, a number never handed out here, a handle already closed, and a live handle of another
    // kind. The last one must be refused without harm to the semaphore, which is closed normally
    // afterwards.
    for (ULONG h : {ULONG(0), ULONG(0xFFFFFFF0), hClosed, ULONG(hev)}) {
        SCOPED_TRACE(h);
        char ac[4];
        ULONG cb = 0;
        EXPECT_EQ(DosRead(h, ac, sizeof ac, &cb), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosWrite(h, ac, sizeof ac, &cb), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosConnectNPipe(h), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosDisConnectNPipe(h), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DosClose(h), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR) << "the semaphore was not touched";

    // A file handle is no server pipe; null pointers are refused.
    HFILE hFile = 0;
    ASSERT_EQ(DosOpen(acTemplate, &hFile, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    EXPECT_EQ(ulAction, ULONG(FILE_EXISTED));
    // The handle is valid but of the wrong kind, hence a different code from the
    // ERROR_INVALID_HANDLE of the loop above.
    EXPECT_EQ(DosConnectNPipe(hFile), ERROR_BAD_PIPE);
    EXPECT_EQ(DosDisConnectNPipe(hFile), ERROR_BAD_PIPE);
    ULONG cb = 0;
    EXPECT_EQ(DosRead(hFile, nullptr, 4, &cb), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWrite(hFile, "abc", 3, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpen(acTemplate, nullptr, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateNPipe("\\PIPE\\x", nullptr, 0, 0, 0, 0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWaitNPipe(nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(hFile), NO_ERROR);
    unlink(acTemplate);
}

TEST(pipeFiles, openReadAndWriteExistingFilesOnly) {
    char acTemplate[] = "/tmp/tessra-pipe-file-XXXXXX";
    int iFd = mkstemp(acTemplate);
    ASSERT_GE(iFd, 0);
    close(iFd);
    HFILE h = 0;
    ULONG ulAction = 0;
    ASSERT_EQ(DosOpen(acTemplate, &h, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_WRITEONLY, nullptr),
              NO_ERROR);
    EXPECT_EQ(writeText(h, "line one\n"), 9u);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    ASSERT_EQ(DosOpen(acTemplate, &h, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    // A hundred bytes are asked for and nine exist. The read returns those nine without an error,
    // as it does on a pipe whose peer has closed.
    EXPECT_EQ(readText(h, 100), "line one\n") << "a file read ends at its end";
    EXPECT_EQ(DosClose(h), NO_ERROR);
    unlink(acTemplate);

    // The name has just been unlinked, so it is free: first to show that opening does not create a
    // file, then to put a FIFO in its place.
    EXPECT_EQ(DosOpen(acTemplate, &h, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              ERROR_FILE_NOT_FOUND)
        << "nothing is created";
    ASSERT_EQ(mkfifo(acTemplate, 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // The time limit below catches a DosOpen that waits before it refuses.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DosOpen(acTemplate, &h, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              ERROR_ACCESS_DENIED)
        << "a FIFO is refused and never waited for";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    unlink(acTemplate);
}
