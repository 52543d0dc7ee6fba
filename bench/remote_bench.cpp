// The whole picture computed remotely against the local calculation thread.
//
// RemoteRun/view:V/clients:N: one whole run of the viewer on a 1024 by 768 headless screen, from
// startCalculation until the paint that put the last line on the screen, with the local thread and
// with N remote clients against the real calcserver, started as a child process with N instances
// and the window's pipe list naming its pipe N times. Every iteration makes one local run (untimed)
// and one remote run (timed), so that each ratio compares runs made under the same load. View 0 is
// the default view at 5000 iterations, which the targets are for: one client costs at most 1.25
// times the local run, eight are at least 5 times faster. View 1 is the same view at 50000
// iterations, where a line costs several times as much. With one client per processor but one,
// each iteration also measures the machine's ceiling for as many threads (ceiling.hpp).
// ServerOnly/view:V/connections:N: the same lines through N connections from plain threads
// that only send requests and read replies, with two requests on their way: what the server
// and the pipes cost without the viewer.
// DelayedRun/clients:N: the default view through N clients, each connection straight to the
// server and through a proxy of this program that delays every piece of data 0.5 ms each way
// (1 ms more on every round trip, as a network adds), the two alternating: the clients keep as
// many requests on their way as the round trip needs, so the delayed run keeps its speed.
// DeepRun/clients:N: a deep view (the embedded Julia set 1e-152 wide, 1,000,000 iterations)
// through N clients of the server against the window's local threads on every processor,
// alternating; every picture must equal the first local one byte for byte.
//
// Each run starts on a poisoned bitmap (every pixel differs from both expected pictures) and is
// checked afterwards: a remote picture must equal the lines computed from line starts by
// multiplication (dXa = xa - ydx * line, dYa = ya + xdx * line), a local picture the lines from
// line starts by addition, every remote line must be marked delivered, and the display must
// show the bitmap. A failed check ends the benchmark with an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ceiling.hpp"
#include "juliaPoint.hpp"
#include "viewerHarness.hpp"

namespace {

using clk = std::chrono::steady_clock;

const char* const pszPipe = "\\PIPE\\REMOTEBENCH";
const unsigned int iIterations = 5000;
const int iRepetitions = 5;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string readFile(const std::string& sFile) {
    std::ifstream o(sFile);
    std::stringstream ss;
    ss << o.rdbuf();
    return ss.str();
}

std::string loadAverage() {
    std::string s = readFile("/proc/loadavg");
    std::size_t i = s.find(' ');
    i = i == std::string::npos ? i : s.find(' ', i + 1);
    i = i == std::string::npos ? i : s.find(' ', i + 1);
    return s.substr(0, i);
}

// The real calcserver as a child process; its standard error goes to a log file.
class calcServer {
public:
    ~calcServer() { stop(nullptr); }

    bool start(const std::string& sExe, unsigned int iInstances, const std::string& sPlugins,
               const std::string& sLogFile, std::string* psError) {
        sLog = sLogFile;
        std::string sInstances = std::to_string(iInstances);
        std::vector<std::string> vArgs = {sExe, "--instances", sInstances, pszPipe, sPlugins};
        std::vector<char*> vArgv;
        for (std::string& s : vArgs)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pid = fork();
        if (pid < 0) {
            *psError = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            int fdLog = open(sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fdNull = open("/dev/null", O_RDWR);
            if (fdLog >= 0)
                dup2(fdLog, 2);
            if (fdNull >= 0) {
                dup2(fdNull, 0);
                dup2(fdNull, 1);
            }
            sigset_t set;
            sigemptyset(&set);
            sigprocmask(SIG_SETMASK, &set, nullptr);
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        // Ready when it has logged that its instances answer.
        auto tEnd = clk::now() + std::chrono::seconds(10);
        while (clk::now() < tEnd) {
            int iStatus;
            if (waitpid(pid, &iStatus, WNOHANG) == pid) {
                pid = -1;
                *psError = "calcserver ended at start: " + readFile(sLog);
                return false;
            }
            if (readFile(sLog).find("answer for") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *psError = "calcserver did not get ready within 10 s: " + readFile(sLog);
        stop(nullptr);
        return false;
    }

    // The number of lines the server computed, summed over the connections it has logged, and
    // the number of those connections.
    void served(unsigned long* piLines, unsigned long* piConnections) const {
        std::string s = readFile(sLog);
        static const std::regex reEnd(
            "connection [0-9]+: \".*\"(?: deep view(?: \\(shared\\))?)?, ([0-9]+) lines,");
        *piLines = 0;
        *piConnections = 0;
        for (auto it = std::sregex_iterator(s.begin(), s.end(), reEnd);
             it != std::sregex_iterator(); ++it) {
            *piLines += std::stoul((*it)[1].str());
            ++*piConnections;
        }
    }

    // SIGTERM, then waits for the end; false (with the reason) unless it exited with 0.
    bool stop(std::string* psError) {
        if (pid <= 0)
            return true;
        kill(pid, SIGTERM);
        int iStatus = 0;
        auto tEnd = clk::now() + std::chrono::seconds(10);
        pid_t r = 0;
        while ((r = waitpid(pid, &iStatus, WNOHANG)) == 0 && clk::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (r == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &iStatus, 0);
        }
        pid = -1;
        bool bOk = r != 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
        if (!bOk && psError)
            *psError = "calcserver did not stop cleanly on SIGTERM: " + readFile(sLog);
        return bOk;
    }

private:
    pid_t pid = -1;
    std::string sLog;
};

// Everything the benchmarks share.
struct benchSetup {
    std::string sDir;       // the private XDG_RUNTIME_DIR, also holding the lists and logs
    std::string sServerExe; // calcserver next to this program
    std::string sPlugins;   // the server's plug-in list
    viewerHarness oViewer;
    calcServer oServer;
    unsigned int iServerInstances = 0;
    unsigned long iLogsSeen = 0; // server logs started so far, for unique names
    // The expected pictures, line 0 first: line starts by multiplication and by addition.
    std::vector<BYTE> vByProduct, vBySum, vPoison;
    lineBitmapInfo oInfo;
    std::string sLocalPolicy = "not seen";
    int iView = -1;                  // the view the window and the expected pictures are set to
    double xa = 0, ya = 0, xdx = 0;  // the window's default view
    std::size_t iLinesDiffering = 0; // lines where the two expected pictures differ
};

benchSetup* pSetup = nullptr;

// ---- A proxy that delays ------------------------------------------------------------------

// Listens on a socket path and joins each connection to the server's socket, with every piece
// of data held tDelay before it is passed on, in each direction; the pieces keep their order.
class delayProxy {
public:
    ~delayProxy() { stop(); }

    bool start(const std::string& sListen, const std::string& sTargetNew,
               std::chrono::nanoseconds tDelayNew) {
        sTarget = sTargetNew;
        tDelay = tDelayNew;
        iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(sListen);
        unlink(sListen.c_str());
        if (iListen < 0 || bind(iListen, (sockaddr*)&addr, sizeof addr) != 0 ||
            listen(iListen, 64) != 0 || pipe(aiWake) != 0)
            return false;
        oAccept = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop() {
        if (!oAccept.joinable())
            return;
        bStop = true;
        char c = 0;
        if (write(aiWake[1], &c, 1) < 0) {
        }
        oAccept.join();
        std::lock_guard<std::mutex> lock(mtx);
        for (auto& p : lConnections)
            p->end();
        lConnections.clear();
        close(iListen);
        close(aiWake[0]);
        close(aiWake[1]);
    }

private:
    using clk = std::chrono::steady_clock;

    static sockaddr_un address(const std::string& s) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, s.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }

    // One direction of a connection: a reader that stamps each piece, a writer that passes it
    // on when its time has come.
    struct direction {
        int iFrom = -1, iTo = -1;
        std::chrono::nanoseconds tDelay{};
        std::mutex mtx;
        std::condition_variable cv;
        std::deque<std::pair<clk::time_point, std::string>> aPieces;
        bool bEnd = false;
        std::thread oReader, oWriter;

        void run() {
            oReader = std::thread([this] {
                char ac[65536];
                for (;;) {
                    ssize_t n = recv(iFrom, ac, sizeof ac, 0);
                    std::lock_guard<std::mutex> lock(mtx);
                    if (n <= 0) {
                        bEnd = true;
                        cv.notify_one();
                        return;
                    }
                    aPieces.emplace_back(clk::now() + tDelay, std::string(ac, (std::size_t)n));
                    cv.notify_one();
                }
            });
            oWriter = std::thread([this] {
                std::unique_lock<std::mutex> lock(mtx);
                for (;;) {
                    cv.wait(lock, [this] { return bEnd || !aPieces.empty(); });
                    if (aPieces.empty()) {
                        shutdown(iTo, SHUT_WR);
                        return;
                    }
                    auto oPiece = std::move(aPieces.front());
                    aPieces.pop_front();
                    lock.unlock();
                    std::this_thread::sleep_until(oPiece.first);
                    const char* pc = oPiece.second.data();
                    std::size_t cb = oPiece.second.size();
                    while (cb > 0) {
                        ssize_t n = send(iTo, pc, cb, MSG_NOSIGNAL);
                        if (n <= 0)
                            break;
                        pc += n;
                        cb -= (std::size_t)n;
                    }
                    lock.lock();
                    if (cb > 0) {
                        shutdown(iFrom, SHUT_RD); // the other side is gone: stop reading too
                        bEnd = true;
                        aPieces.clear();
                    }
                }
            });
        }
    };

    struct connection {
        int iClient = -1, iServer = -1;
        direction oUp, oDown;
        std::atomic<int> iEnded{0};
        // Both directions ended: the sockets close.
        void end() {
            shutdown(iClient, SHUT_RDWR);
            shutdown(iServer, SHUT_RDWR);
            for (direction* p : {&oUp, &oDown}) {
                if (p->oReader.joinable())
                    p->oReader.join();
                if (p->oWriter.joinable())
                    p->oWriter.join();
            }
            close(iClient);
            close(iServer);
        }
    };

    void acceptLoop() {
        for (;;) {
            pollfd a[2] = {{iListen, POLLIN, 0}, {aiWake[0], POLLIN, 0}};
            if (poll(a, 2, -1) < 0 && errno != EINTR)
                return;
            if (bStop)
                return;
            if (!(a[0].revents & POLLIN))
                continue;
            int iClient = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iClient < 0)
                continue;
            int iServer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = address(sTarget);
            if (iServer < 0 || connect(iServer, (sockaddr*)&addr, sizeof addr) != 0) {
                close(iClient);
                if (iServer >= 0)
                    close(iServer);
                continue;
            }
            auto p = std::make_unique<connection>();
            p->iClient = iClient;
            p->iServer = iServer;
            p->oUp.iFrom = p->oDown.iTo = iClient;
            p->oUp.iTo = p->oDown.iFrom = iServer;
            p->oUp.tDelay = p->oDown.tDelay = tDelay;
            p->oUp.run();
            p->oDown.run();
            std::lock_guard<std::mutex> lock(mtx);
            // Connections whose both directions ended are done with.
            for (auto it = lConnections.begin(); it != lConnections.end();) {
                bool bDone = true;
                for (direction* d : {&(*it)->oUp, &(*it)->oDown}) {
                    std::lock_guard<std::mutex> lockD(d->mtx);
                    bDone = bDone && d->bEnd && d->aPieces.empty();
                }
                if (bDone) {
                    (*it)->end();
                    it = lConnections.erase(it);
                } else {
                    ++it;
                }
            }
            lConnections.push_back(std::move(p));
        }
    }

    std::string sTarget;
    std::chrono::nanoseconds tDelay{};
    int iListen = -1;
    int aiWake[2] = {-1, -1};
    std::atomic<bool> bStop{false};
    std::thread oAccept;
    std::mutex mtx;
    std::list<std::unique_ptr<connection>> lConnections;
};

// The pipe the window's remote runs name: the server's, or the proxy's socket path.
std::string sRunPipe = pszPipe;

bool startServer(unsigned int iInstances, std::string* psError) {
    if (!pSetup->oServer.stop(psError))
        return false;
    std::string sLog = pSetup->sDir + "/calcserver-" + std::to_string(++pSetup->iLogsSeen) + ".log";
    if (!pSetup->oServer.start(pSetup->sServerExe, iInstances, pSetup->sPlugins, sLog, psError))
        return false;
    pSetup->iServerInstances = iInstances;
    return true;
}

// Registers the pipe iClients times in the process's pipe chain; 0 makes the window's next run
// a local one. Only between runs.
bool setClients(unsigned int iClients) {
    chain& oPipes = pSetup->oViewer.pProcess->chainPipes;
    oPipes.getMutualExclusiveAccess();
    oPipes.foreach (MSG_CHAIN_DELETE, nullptr);
    bool bOk = true;
    for (unsigned int i = 0; i < iClients && bOk; i++) {
        pipeName* p = new pipeName(sRunPipe.c_str(), &oPipes);
        if (p == nullptr || !p->isSuccessfull()) {
            delete p;
            bOk = false;
        }
    }
    bOk = bOk && oPipes.iNumberOfElements == iClients;
    oPipes.freeMutualExclusiveAccess();
    return bOk;
}

// The lines of the window's current view, each computed on its own from the given line start
// (as the plug-in is called for one line).
std::vector<BYTE> referencePicture(bool bByProduct) {
    menuWindowTree* pW = pSetup->oViewer.pWindow;
    std::size_t cx = (std::size_t)pW->oEngine.iSizeX;
    std::vector<BYTE> v(cx * (std::size_t)pW->oEngine.iSizeY);
    double xl = pW->oEngine.oView.xa, yl = pW->oEngine.oView.ya;
    for (int j = 0; j < pW->oEngine.iSizeY; j++) {
        double dXa =
            bByProduct ? pW->oEngine.oView.xa - pW->oEngine.oView.ydx * (double)(unsigned)j : xl;
        double dYa =
            bByProduct ? pW->oEngine.oView.ya + pW->oEngine.oView.xdx * (double)(unsigned)j : yl;
        pW->oEngine.oView.pPlugin->pFctCalculate(
            (std::uint32_t)cx, pW->oEngine.iMaxColors, pW->oEngine.oView.iMaxIterations, &v[j * cx],
            pW->oEngine.oView.dLimit, pW->oEngine.oView.xdx, pW->oEngine.oView.ydx, dXa, dYa);
        xl = xl - pW->oEngine.oView.ydx;
        yl = yl + pW->oEngine.oView.xdx;
    }
    return v;
}

// The views: the window's default view at the benchmark's iteration limit, which the targets
// are for, and the same view at a higher limit, where each line costs more and the fixed cost
// per line weighs less; for the delayed runs also a view at the seahorse valley's edge, whose
// picture takes long enough beside a round trip of a network (its centre, width and turn).
struct viewDesc {
    const char* pszName;
    unsigned int iMaxIterations;
    const char* pszRe = nullptr; // null: the window's default view
    const char* pszIm = nullptr;
    const char* pszWidth = nullptr;
};
const viewDesc aViews[] = {{"default", iIterations},
                           {"heavy", 50000},
                           {"boundary", 20000, "-0.7436438870371587", "0.1318259042053", "3e-6"}};

// Sets the window's parameters to view iView and computes its expected pictures and the poison
// (untimed). Only between runs.
void selectView(int iView) {
    if (pSetup->iView == iView)
        return;
    menuWindowTree* pW = pSetup->oViewer.pWindow;
    pW->stopCalculation();
    const viewDesc& o = aViews[iView];
    pW->oEngine.oView.xa = pSetup->xa;
    pW->oEngine.oView.ya = pSetup->ya;
    pW->oEngine.oView.xdx = pSetup->xdx;
    pW->oEngine.oView.ydx = 0.0;
    pW->oEngine.oView.iMaxIterations = o.iMaxIterations;
    planeView oAt = pW->oEngine.oView;
    if (o.pszRe != nullptr &&
        viewFromCentre(o.pszRe, o.pszIm, o.pszWidth, 0.0, (unsigned)pW->oEngine.iSizeX,
                       (unsigned)pW->oEngine.iSizeY, &oAt) &&
        !oAt.isDeep()) {
        pW->oEngine.oView.xa = oAt.xa;
        pW->oEngine.oView.ya = oAt.ya;
        pW->oEngine.oView.xdx = oAt.xdx;
        pW->oEngine.oView.ydx = oAt.ydx;
    }
    pSetup->vByProduct = referencePicture(true);
    pSetup->vBySum = referencePicture(false);
    std::vector<BYTE>& vPoison = pSetup->vPoison;
    vPoison.resize(pSetup->vByProduct.size());
    for (std::size_t i = 0; i < vPoison.size(); i++) {
        BYTE b = 0;
        while (b == pSetup->vByProduct[i] || b == pSetup->vBySum[i])
            b++;
        vPoison[i] = b;
    }
    std::size_t cx = (std::size_t)pW->oEngine.iSizeX;
    pSetup->iLinesDiffering = 0;
    for (std::size_t y = 0; y < (std::size_t)pW->oEngine.iSizeY; y++)
        pSetup->iLinesDiffering +=
            !std::equal(&pSetup->vByProduct[y * cx], &pSetup->vByProduct[(y + 1) * cx],
                        &pSetup->vBySum[y * cx]);
    pSetup->iView = iView;
}

// Policy names of the process's threads that compute: those in SCHED_IDLE and the others.
std::string threadPolicies() {
    unsigned int iIdle = 0, iOther = 0;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr)
        return "unknown";
    while (dirent* p = readdir(pDir)) {
        if (p->d_name[0] == '.')
            continue;
        pid_t tid = (pid_t)std::atoi(p->d_name);
        // Field 3 of stat is the state: R for a thread on or waiting for a processor.
        std::string s = readFile("/proc/self/task/" + std::string(p->d_name) + "/stat");
        std::size_t i = s.rfind(')');
        if (i == std::string::npos || i + 2 >= s.size() || s[i + 2] != 'R')
            continue;
        int iPolicy = sched_getscheduler(tid);
        if (iPolicy == SCHED_IDLE)
            iIdle++;
        else if (iPolicy >= 0)
            iOther++;
    }
    closedir(pDir);
    return std::to_string(iIdle) + " running in SCHED_IDLE, " + std::to_string(iOther) +
           " in other classes (the message thread included)";
}

// One whole run of the window's current view: poisons the bitmap, starts the run, pumps until
// everything is painted, then checks the picture. Answers the seconds from start to end, or a
// negative value with the reason in *psError.
double timedRun(unsigned int iClients, std::string* psError, bool bSamplePolicy = false) {
    viewerHarness& v = pSetup->oViewer;
    menuWindowTree* pW = v.pWindow;
    LONG cy = pW->oEngine.iSizeY;
    std::size_t cx = (std::size_t)pW->oEngine.iSizeX;
    pW->stopCalculation();
    if (!setClients(iClients)) {
        *psError = "cannot register the pipes";
        return -1;
    }
    for (LONG y = 0; y < cy; y++)
        GpiSetBitmapBits(pW->hpsBitmap, y, 1, &pSetup->vPoison[(std::size_t)y * cx],
                         (PBITMAPINFO2)&pSetup->oInfo);

    auto t0 = clk::now();
    if (!pW->startCalculation()) {
        *psError = "startCalculation failed";
        return -1;
    }
    if (bSamplePolicy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pSetup->sLocalPolicy = threadPolicies();
    }
    double d = std::chrono::duration<double>(v.pumpToEnd() - t0).count();
    // The window makes the next remote run's clients once a remote run has ended; the next
    // measured run starts after that, so that neither kind of run pays for it.
    if (iClients > 0)
        viewerHarness::waitForSpares(pW, iClients);

    const std::vector<BYTE>& vExpected = iClients > 0 ? pSetup->vByProduct : pSetup->vBySum;
    std::vector<BYTE> vShown = v.pDisplay->windowPixels(pW->hwndFrame);
    std::vector<BYTE> vLine(cx);
    long lWrong = 0, lNotShown = 0, lUndelivered = 0;
    for (LONG y = 0; y < cy; y++) {
        GpiQueryBitmapBits(pW->hpsBitmap, y, 1, vLine.data(), (PBITMAPINFO2)&pSetup->oInfo);
        for (std::size_t x = 0; x < cx; x++) {
            lWrong += vLine[x] != vExpected[(std::size_t)y * cx + x];
            lNotShown += vShown.size() != cx * (std::size_t)cy ||
                         vShown[(std::size_t)y * cx + x] != vLine[x];
        }
        if (iClients > 0)
            lUndelivered += pW->oEngine.pabCalculated[y] != 1;
    }
    if (lWrong || lNotShown || lUndelivered) {
        char ac[256];
        std::snprintf(ac, sizeof ac,
                      "%s run with %u clients: %ld pixels differ from the expected picture, %ld "
                      "pixels not shown, %ld lines not delivered",
                      iClients ? "remote" : "local", iClients, lWrong, lNotShown, lUndelivered);
        *psError = ac;
        return -1;
    }
    return d;
}

bool bFailed = false; // a benchmark ended with an error: the program exits with 1

void fail(benchmark::State& state, const char* pszError) {
    bFailed = true;
    state.SkipWithError(pszError);
}

// A benchmark's start: view iView (-1: as it is) and a server with iInstances; false after
// the error was given.
bool beginBenchmark(benchmark::State& state, int iView, unsigned int iInstances,
                    std::string* psError) {
    if (iView >= 0)
        selectView(iView);
    if (startServer(iInstances, psError))
        return true;
    fail(state, psError->c_str());
    return false;
}

struct configResult {
    int iView;
    unsigned int iClients;
    std::vector<double> vRemote, vLocal, vRatio;
    std::vector<double> vCeiling; // the machine's ceiling for iClients threads, most clients only
    std::vector<double> vClaimed; // the same with the lines claimed to the end
    double dLinesPerRun = 0;
    double dServerOnly = 0;
};
std::vector<configResult> vResults;

// One instance per processor but one (the viewer's).
unsigned int mostClients() {
    return calcProcessorCount() > 1 ? calcProcessorCount() - 1 : 1;
}

void RemoteRun(benchmark::State& state) {
    int iView = (int)state.range(0);
    unsigned int iClients = (unsigned int)state.range(1);
    std::string sError;
    if (!beginBenchmark(state, iView, iClients, &sError))
        return;
    configResult oResult;
    oResult.iView = iView;
    oResult.iClients = iClients;
    // One untimed run of each kind first: connections, pages and caches warm.
    if (timedRun(iClients, &sError) < 0 || timedRun(0, &sError) < 0) {
        fail(state, sError.c_str());
        pSetup->oServer.stop(nullptr);
        return;
    }
    for (auto _ : state) {
        double dLocal = timedRun(0, &sError);
        double dRemote = dLocal < 0 ? -1 : timedRun(iClients, &sError);
        if (dRemote < 0) {
            fail(state, sError.c_str());
            break;
        }
        oResult.vLocal.push_back(dLocal);
        oResult.vRemote.push_back(dRemote);
        oResult.vRatio.push_back(dRemote / dLocal);
        state.SetIterationTime(dRemote);
        // What as many threads computing the view's lines with nothing else reach against one
        // thread: the servers' instances cannot pass it.
        if (iClients == mostClients()) {
            menuWindowTree* pW = pSetup->oViewer.pWindow;
            const ceilingView oView = ceilingOfWindow(pW);
            oResult.vCeiling.push_back(ceilingFromIdle(oView, iClients));
            oResult.vClaimed.push_back(ceilingClaimed(oView, iClients));
        }
    }
    // Every client's connection ends with one log line; wait for all before stopping.
    unsigned long iRuns = oResult.vRemote.size() + 1;
    unsigned long iLines = 0, iConnections = 0;
    auto tEnd = clk::now() + std::chrono::seconds(2);
    do {
        pSetup->oServer.served(&iLines, &iConnections);
        if (iConnections >= iRuns * iClients)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (clk::now() < tEnd);
    if (!pSetup->oServer.stop(&sError)) {
        fail(state, sError.c_str());
        return;
    }
    if (oResult.vRemote.empty())
        return;
    oResult.dLinesPerRun = (double)iLines / (double)iRuns;
    state.counters["local_ms"] = median(oResult.vLocal) * 1e3;
    state.counters["remote_per_local"] = median(oResult.vRatio);
    state.counters["lines_served_per_run"] = oResult.dLinesPerRun;
    vResults.push_back(oResult);
}

// The instance counts of both views: 1, 2, 4, 8 and one instance per processor but one (the
// viewer's), so that more instances can be checked never to be slower than fewer.
void remoteArgs(benchmark::internal::Benchmark* b) {
    unsigned int iMost = mostClients();
    for (int iView : {0, 1})
        for (unsigned int n : {1u, 2u, 4u, 8u, iMost})
            if (n <= iMost && (n == iMost || n != 8u || iMost > 8u))
                b->Args({iView, (long)n});
}

BENCHMARK(RemoteRun)
    ->ArgNames({"view", "clients"})
    ->Apply(remoteArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(iRepetitions);

// The server and the pipes alone: iConnections threads of this process, each on its own
// connection, take the lines of the view from a shared counter and keep CALC_LINES_IN_FLIGHT
// requests on their way, as the viewer's clients do; they only check each reply, nothing
// else. Answers the seconds from the first connection to the last reply.
double serverOnlyRun(unsigned int iConnections, std::string* psError) {
    menuWindowTree* pW = pSetup->oViewer.pWindow;
    std::atomic<unsigned int> iNext{0};
    std::atomic<unsigned int> iFailed{0};
    const char* pszDescription = "simple Mandelbrot";
    auto t0 = clk::now();
    std::vector<std::thread> vThreads;
    for (unsigned int k = 0; k < iConnections; k++)
        vThreads.emplace_back([&] {
            HFILE hPipe = 0;
            ULONG ulAction = 0, cb = 0;
            if (DosWaitNPipe(pszPipe, NP_INDEFINITE_WAIT) != NO_ERROR ||
                DosOpen(pszPipe, &hPipe, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
                iFailed++;
                return;
            }
            std::vector<BYTE> vLine((std::size_t)pW->oEngine.iSizeX);
            if (DosWrite(hPipe, pszDescription, (ULONG)std::strlen(pszDescription) + 1, &cb) !=
                NO_ERROR)
                iFailed++;
            unsigned int aiAsked[CALC_LINES_IN_FLIGHT];
            unsigned int iFirst = 0, cAsked = 0;
            for (;;) {
                unsigned int j;
                while (!iFailed && cAsked < CALC_LINES_IN_FLIGHT &&
                       (j = iNext++) < (unsigned int)pW->oEngine.iSizeY) {
                    structRequest oRequest;
                    fillRequest(&pW->oEngine, j, &oRequest);
                    unsigned char ab[cbRequest];
                    encodeRequest(oRequest, ab);
                    if (DosWrite(hPipe, ab, cbRequest, &cb) != NO_ERROR)
                        iFailed++;
                    aiAsked[(iFirst + cAsked++) % CALC_LINES_IN_FLIGHT] = j;
                }
                if (iFailed || cAsked == 0)
                    break;
                j = aiAsked[iFirst];
                iFirst = (iFirst + 1) % CALC_LINES_IN_FLIGHT;
                cAsked--;
                if (DosRead(hPipe, vLine.data(), (ULONG)vLine.size(), &cb) != NO_ERROR ||
                    cb != vLine.size() ||
                    !std::equal(vLine.begin(), vLine.end(),
                                &pSetup->vByProduct[(std::size_t)j * vLine.size()]))
                    iFailed++;
            }
            DosClose(hPipe);
        });
    for (std::thread& t : vThreads)
        t.join();
    double d = std::chrono::duration<double>(clk::now() - t0).count();
    if (iFailed) {
        *psError = "a connection of the server-only run failed or got a wrong line";
        return -1;
    }
    return d;
}

void ServerOnly(benchmark::State& state) {
    int iView = (int)state.range(0);
    unsigned int iConnections = (unsigned int)state.range(1);
    std::string sError;
    if (!beginBenchmark(state, iView, iConnections, &sError))
        return;
    std::vector<double> v;
    for (auto _ : state) {
        double d = serverOnlyRun(iConnections, &sError);
        if (d < 0) {
            fail(state, sError.c_str());
            break;
        }
        v.push_back(d);
        state.SetIterationTime(d);
    }
    if (!pSetup->oServer.stop(&sError))
        fail(state, sError.c_str());
    for (configResult& o : vResults)
        if (o.iView == iView && o.iClients == iConnections)
            o.dServerOnly = median(v);
}

BENCHMARK(ServerOnly)
    ->ArgNames({"view", "connections"})
    ->Apply(remoteArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(iRepetitions);

// ---- Round trips of a network ---------------------------------------------------------------

struct pairResult {
    std::vector<double> vA, vB, vRatio;
    std::vector<double> vPlain, vPlainRatio; // delayed runs: through the proxy without the delay
    unsigned int iClients = 0;
    std::string sNote;
};
pairResult aDelayed[3], oDeepResult;

std::string spreadText(const std::vector<double>& v) {
    char ac[64];
    std::snprintf(ac, sizeof ac, "%.3f (%.3f-%.3f)", median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return ac;
}

void DelayedRun(benchmark::State& state) {
    int iView = (int)state.range(0);
    unsigned int iClients = (unsigned int)state.range(1);
    std::string sError;
    if (!beginBenchmark(state, iView, iClients, &sError))
        return;
    // The delaying proxy, and the same proxy without the delay: what passing the data through
    // another process's threads costs by itself.
    delayProxy oProxy, oPlain;
    std::string sProxy = pSetup->sDir + "/delay.sock", sPlain = pSetup->sDir + "/plain.sock";
    std::string sTarget = pSetup->sDir + "/tessra/pipe/REMOTEBENCH";
    if (!oProxy.start(sProxy, sTarget, std::chrono::microseconds(500)) ||
        !oPlain.start(sPlain, sTarget, std::chrono::nanoseconds(0))) {
        fail(state, "cannot start the proxies");
        return;
    }
    unsigned int aiMost[3] = {0, 0, 0};
    auto run = [&](int iWay) {
        const std::string asPipes[3] = {pszPipe, sPlain, sProxy};
        sRunPipe = asPipes[iWay];
        double d = timedRun(iClients, &sError);
        sRunPipe = pszPipe;
        aiMost[iWay] = std::max(aiMost[iWay], pSetup->oViewer.pWindow->oEngine.mostInFlight());
        return d;
    };
    pairResult& oDelayed = aDelayed[iView];
    oDelayed = pairResult{};
    oDelayed.iClients = iClients;
    if (run(0) < 0 || run(1) < 0 || run(2) < 0) {
        fail(state, sError.c_str());
        return;
    }
    for (auto _ : state) {
        double dDirect = run(0);
        double dPlain = dDirect < 0 ? -1 : run(1);
        double dDelayed = dPlain < 0 ? -1 : run(2);
        if (dDelayed < 0) {
            fail(state, sError.c_str());
            break;
        }
        oDelayed.vA.push_back(dDirect);
        oDelayed.vB.push_back(dDelayed);
        oDelayed.vRatio.push_back(dDirect / dDelayed);
        oDelayed.vPlain.push_back(dPlain);
        oDelayed.vPlainRatio.push_back(dPlain / dDelayed);
        state.SetIterationTime(dDelayed);
    }
    oProxy.stop();
    oPlain.stop();
    if (!pSetup->oServer.stop(&sError))
        fail(state, sError.c_str());
    oDelayed.sNote = "most requests on their way: " + std::to_string(aiMost[0]) + " direct, " +
                     std::to_string(aiMost[1]) + " through the plain proxy, " +
                     std::to_string(aiMost[2]) + " delayed";
    if (!oDelayed.vRatio.empty())
        state.counters["speed_delayed_per_direct"] = median(oDelayed.vRatio);
}

BENCHMARK(DelayedRun)
    ->ArgNames({"view", "clients"})
    ->Args({0, 14})
    ->Args({2, 14})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// ---- A deep view ----------------------------------------------------------------------------

// One run of the window's deep view from a bitmap poisoned with bPoison: the seconds, and the
// picture into *pv; negative with the reason after an error.
double deepRun(unsigned int iClients, BYTE bPoison, std::vector<BYTE>* pv, std::string* psError) {
    viewerHarness& v = pSetup->oViewer;
    menuWindowTree* pW = v.pWindow;
    LONG cy = pW->oEngine.iSizeY;
    std::size_t cx = (std::size_t)pW->oEngine.iSizeX;
    pW->stopCalculation();
    if (!setClients(iClients)) {
        *psError = "cannot register the pipes";
        return -1;
    }
    std::vector<BYTE> vPoison(cx, bPoison);
    for (LONG y = 0; y < cy; y++)
        GpiSetBitmapBits(pW->hpsBitmap, y, 1, vPoison.data(), (PBITMAPINFO2)&pSetup->oInfo);
    auto t0 = clk::now();
    if (!pW->startCalculation()) {
        *psError = "startCalculation failed";
        return -1;
    }
    double d = std::chrono::duration<double>(v.pumpToEnd() - t0).count();
    if (iClients > 0)
        viewerHarness::waitForSpares(pW, iClients);
    pv->resize(cx * (std::size_t)cy);
    for (LONG y = 0; y < cy; y++)
        GpiQueryBitmapBits(pW->hpsBitmap, y, 1, pv->data() + (std::size_t)y * cx,
                           (PBITMAPINFO2)&pSetup->oInfo);
    return d;
}

void DeepRun(benchmark::State& state) {
    unsigned int iClients = (unsigned int)state.range(0);
    std::string sError;
    menuWindowTree* pW = pSetup->oViewer.pWindow;
    pW->stopCalculation();
    planeView oSaved = pW->oEngine.oView;
    unsigned int iThreadsSaved = pSetup->oViewer.pProcess->iThreads;
    planeView oDeep = oSaved;
    oDeep.iMaxIterations = 1000000;
    oDeep.dLimit = 4;
    if (!viewFromCentre(pszJuliaX, pszJuliaY, "1e-152", 0.0, (unsigned)pW->oEngine.iSizeX,
                        (unsigned)pW->oEngine.iSizeY, &oDeep) ||
        !oDeep.isDeep()) {
        fail(state, "cannot make the deep view");
        return;
    }
    pW->oEngine.oView = oDeep;
    pSetup->iView = -1; // the shallow views are set again afterwards
    pSetup->oViewer.pProcess->iThreads = calcProcessorCount();
    oDeepResult = pairResult{};
    oDeepResult.iClients = iClients;
    auto restore = [&] {
        pW->stopCalculation();
        pW->oEngine.oView = oSaved;
        pSetup->oViewer.pProcess->iThreads = iThreadsSaved;
    };
    if (!beginBenchmark(state, -1, iClients, &sError)) {
        restore();
        return;
    }
    // Two local runs from two poisons: equal pictures leave no pixel unwritten.
    std::vector<BYTE> vLocal, vOther;
    if (deepRun(0, 0x11, &vLocal, &sError) < 0 || deepRun(0, 0x22, &vOther, &sError) < 0 ||
        vLocal != vOther) {
        restore();
        fail(state, sError.empty() ? "two local deep runs differ" : sError.c_str());
        return;
    }
    for (auto _ : state) {
        double dLocal = deepRun(0, 0x33, &vOther, &sError);
        bool bSame = vOther == vLocal;
        double dRemote = dLocal < 0 || !bSame ? -1 : deepRun(iClients, 0x44, &vOther, &sError);
        if (dRemote < 0 || vOther != vLocal) {
            fail(state,
                 sError.empty() ? "a deep picture differs from the local one" : sError.c_str());
            break;
        }
        oDeepResult.vA.push_back(dLocal);
        oDeepResult.vB.push_back(dRemote);
        oDeepResult.vRatio.push_back(dLocal / dRemote);
        state.SetIterationTime(dRemote);
    }
    unsigned long iLines = 0, iConnections = 0;
    pSetup->oServer.served(&iLines, &iConnections);
    restore();
    if (!pSetup->oServer.stop(&sError))
        fail(state, sError.c_str());
    oDeepResult.sNote = "pictures equal to the local one byte for byte; the server's connections "
                        "logged so far answered " +
                        std::to_string(iLines) + " lines";
}

BENCHMARK(DeepRun)
    ->ArgNames({"clients"})
    ->Arg(14)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void printPairs() {
    for (int iView : {0, 2}) {
        const pairResult& oDelayed = aDelayed[iView];
        if (!oDelayed.vRatio.empty())
            std::printf("\n%s view through %u clients, direct against 1 ms more on each round "
                        "trip (a delaying proxy), %zu rounds alternating:\n  direct s %s, "
                        "through the proxy without delay s %s, delayed s %s\n  speed "
                        "delayed/direct %s, delayed/proxy without delay %s; %s\n",
                        aViews[iView].pszName, oDelayed.iClients, oDelayed.vRatio.size(),
                        spreadText(oDelayed.vA).c_str(), spreadText(oDelayed.vPlain).c_str(),
                        spreadText(oDelayed.vB).c_str(), spreadText(oDelayed.vRatio).c_str(),
                        spreadText(oDelayed.vPlainRatio).c_str(), oDelayed.sNote.c_str());
    }
    if (!oDeepResult.vRatio.empty())
        std::printf("\nDeep view (embedded Julia set 1e-152, 1,000,000 iterations), %u local "
                    "threads against %u clients, %zu pairs alternating:\n  local s %s, remote s "
                    "%s, speed remote/local %s; %s\n",
                    calcProcessorCount(), oDeepResult.iClients, oDeepResult.vRatio.size(),
                    spreadText(oDeepResult.vA).c_str(), spreadText(oDeepResult.vB).c_str(),
                    spreadText(oDeepResult.vRatio).c_str(), oDeepResult.sNote.c_str());
}

std::string programFolder() {
    char ac[4096];
    ssize_t n = readlink("/proc/self/exe", ac, sizeof ac - 1);
    if (n <= 0)
        return ".";
    ac[n] = '\0';
    return std::filesystem::path(ac).parent_path().string();
}

void printSummary() {
    if (vResults.empty())
        return;
    menuWindowTree* pW = pSetup->oViewer.pWindow;
    std::printf("\nWhole picture, %dx%d, default view at %u iterations (heavy: at %u); median of "
                "%d runs each, local and remote runs alternating\n",
                pW->oEngine.iSizeX, pW->oEngine.iSizeY, aViews[0].iMaxIterations,
                aViews[1].iMaxIterations, iRepetitions);
    std::printf("%-9s %7s %9s %8s %12s %8s %9s %9s %9s  %s\n", "view", "clients", "remote ms",
                "local ms", "remote/local", "speed-up", "us/line", "lines/run", "server ms",
                "target");
    for (const configResult& o : vResults) {
        double dRatio = median(o.vRatio);
        std::string sTarget;
        unsigned int iMost = mostClients();
        char acTarget[224] = "";
        if (o.iView == 0 && o.iClients == 1)
            sTarget = dRatio <= 1.25 ? "remote/local <= 1.25: met" : "remote/local <= 1.25: MISSED";
        else if (o.iView == 0 && o.iClients == 8 && iMost != 8)
            sTarget = 1 / dRatio >= 5 ? "speed-up >= 5: met" : "speed-up >= 5: MISSED";
        if (o.iClients == iMost) {
            double dWanted = o.iView == 1 ? 0.8 * iMost : 6.0;
            // More instances never slower than fewer.
            bool bMonotone = true;
            for (const configResult& p : vResults)
                if (p.iView == o.iView && p.iClients < o.iClients &&
                    median(p.vRemote) < median(o.vRemote))
                    bMonotone = false;
            double dViewer = o.dServerOnly > 0 ? median(o.vRemote) / o.dServerOnly : 0;
            std::snprintf(acTarget, sizeof acTarget,
                          "speed-up >= %.1f: %s; %s fewer; viewer/bare %.2f (<= 1.3: %s); "
                          "machine's ceiling for %u threads %.2f (speeds summed), %.2f (lines "
                          "claimed to the end)",
                          dWanted, 1 / dRatio >= dWanted ? "met" : "MISSED",
                          bMonotone ? "not slower than" : "SLOWER than", dViewer,
                          dViewer > 0 && dViewer <= 1.3 ? "met" : "MISSED", o.iClients,
                          median(o.vCeiling), median(o.vClaimed));
            sTarget = acTarget;
        }
        char acSpread[48];
        std::snprintf(acSpread, sizeof acSpread, " [pairs %.2f-%.2f]",
                      1 / *std::max_element(o.vRatio.begin(), o.vRatio.end()),
                      1 / *std::min_element(o.vRatio.begin(), o.vRatio.end()));
        sTarget += acSpread;
        // What the remote run costs per line beyond the local run, as one client sees it.
        double dExtra =
            (median(o.vRemote) * o.iClients - median(o.vLocal)) / pW->oEngine.iSizeY * 1e6;
        char acServer[32] = "";
        if (o.dServerOnly > 0)
            std::snprintf(acServer, sizeof acServer, "%.1f", o.dServerOnly * 1e3);
        std::printf("%-9s %7u %9.1f %8.1f %12.3f %8.2f %9.1f %9.1f %9s  %s\n",
                    aViews[o.iView].pszName, o.iClients, median(o.vRemote) * 1e3,
                    median(o.vLocal) * 1e3, dRatio, 1 / dRatio, dExtra, o.dLinesPerRun, acServer,
                    sTarget.c_str());
    }
    std::printf("us/line: (remote time x clients - local time) / lines, the cost a client adds "
                "to each line\n"
                "server ms: the same lines through as many connections from plain threads, no "
                "viewer (ServerOnly)\n");
    std::printf("local calculation thread: %s\n", pSetup->sLocalPolicy.c_str());
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("load average at start: %s (%u processors online)\n", loadAverage().c_str(),
                (unsigned)sysconf(_SC_NPROCESSORS_ONLN));

    benchSetup oSetup;
    pSetup = &oSetup;
    int iExit = 1;
    std::string sError;
    char acDir[] = "/tmp/tessra-remote-bench-XXXXXX";
    if (mkdtemp(acDir) == nullptr) {
        std::fprintf(stderr, "cannot make a private folder: %s\n", std::strerror(errno));
        return 1;
    }
    oSetup.sDir = acDir;
    // Both the server and this process find the pipe folder below it.
    setenv("XDG_RUNTIME_DIR", acDir, 1);
    oSetup.sServerExe = programFolder() + "/calcserver";
    oSetup.sPlugins = oSetup.sDir + "/plugins.lst";
    std::ofstream(oSetup.sPlugins) << PLANESET_MODULE << "\n";

    if (access(oSetup.sServerExe.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no calcserver at %s\n", oSetup.sServerExe.c_str());
    } else if (!startServer(1, &sError)) {
        std::fprintf(stderr, "%s\n", sError.c_str());
    } else if (!oSetup.oViewer.open(PLANESET_MODULE, {pszPipe})) {
        std::fprintf(stderr, "cannot start the viewer\n");
    } else {
        // The first window's own run (255 iterations) through the one pipe, then the view of
        // the benchmark and its two expected pictures.
        oSetup.oViewer.pumpToEnd();
        menuWindowTree* pW = oSetup.oViewer.pWindow;
        pW->stopCalculation();
        oSetup.xa = pW->oEngine.oView.xa;
        oSetup.ya = pW->oEngine.oView.ya;
        oSetup.xdx = pW->oEngine.oView.xdx;
        fillLineBitmapInfo(&oSetup.oInfo, pW->oEngine.iSizeX);
        selectView(0);
        std::printf("default view: lines whose start by addition gives other pixels than by "
                    "multiplication: %zu of %d\n",
                    oSetup.iLinesDiffering, pW->oEngine.iSizeY);
        // Which class the local thread computes in, seen once while it runs.
        if (timedRun(0, &sError, true) < 0) {
            std::fprintf(stderr, "%s\n", sError.c_str());
        } else {
            benchmark::RunSpecifiedBenchmarks();
            printSummary();
            printPairs();
            iExit = bFailed ? 1 : 0;
        }
    }
    if (!oSetup.oServer.stop(&sError)) {
        std::fprintf(stderr, "%s\n", sError.c_str());
        iExit = 1;
    }
    std::printf("load average at end: %s\n", loadAverage().c_str());
    benchmark::Shutdown();
    pSetup = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(oSetup.sDir, ec);
    return iExit;
}
