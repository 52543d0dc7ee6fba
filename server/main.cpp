// calcserver: answers the calculation pipe protocol with the fractal plug-ins of a list.
//
// One pipe name (or one listening socket handed over by the service manager), N instances of
// it, one thread per instance. Each thread waits for a client, serves its connection
// (connection.cpp) and waits for the next; clients beyond the free instances wait in the
// socket's backlog. An instance computes each line itself, in the plug-in's killable call.
//
// The primary thread waits for SIGINT, SIGTERM or SIGHUP and watches the instances meanwhile:
// every 2 ms while a line is computed, it looks whether that line's client is still there, and
// kills the instance thread in the plug-in call when it is not, logs the connection and starts
// a new thread for the instance, which then takes the next client. Ten times a second it ends
// the connections that overrun a time limit: a client may wait up to the idle time-out before
// its description or a request (only delivered lines count as work), must then send the whole
// of it within the request time-out, and must take each line within the idle time-out. On a
// stop signal it kills the instance threads (also in the middle of a line), closes the
// instances, which removes the socket, and unloads the plug-ins.
//
// Log lines go through a queue to a thread of their own, so that a standard error stream
// that blocks (a full pipe, a stopped terminal) never holds up serving or stopping: lines
// that do not fit in the queue are dropped and counted, and the count is reported at the end.
#include "common/listFile.hpp"
#include "loader/pluginLoader.hpp"
#include "platform/dos.hpp"
#include "server/connection.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::steady_clock;

const char* const pszUsage =
    "usage: calcserver [--instances N] [--idle-timeout SECONDS] [--request-timeout SECONDS]\n"
    "                  [--max-iterations N] [--deep-views N] PIPENAME PLUGINLIST\n";

const char* const pszHelp =
    "Answers the calculation requests of Tessra viewers on a named pipe.\n"
    "\n"
    "  PIPENAME     \\PIPE\\NAME: the socket NAME in the user's private pipe folder\n"
    "               ($XDG_RUNTIME_DIR/tessra/pipe/, else /tmp/tessra-UID/pipe/);\n"
    "               a name with '/' and no backslash is a socket path as it stands.\n"
    "               When the service manager hands over a listening socket (LISTEN_FDS),\n"
    "               the server answers on that one and PIPENAME only names it in the log.\n"
    "  PLUGINLIST   the plug-in list file, one module name a line, as the viewer's.\n"
    "\n"
    "  --instances N               serve up to N connections at once (1 to 1024; default:\n"
    "                              the number of online processors); further clients wait\n"
    "                              in turn.\n"
    "  --idle-timeout SECONDS      end a connection whose client asks for no line, or takes\n"
    "                              no line, for that long (default 600; 0: never).\n"
    "  --request-timeout SECONDS   end a connection whose client does not send the whole\n"
    "                              description or request within that time of its first\n"
    "                              byte (default 10; 0: never).\n"
    "  --max-iterations N          refuse requests for more than N iterations (default: no\n"
    "                              limit).\n"
    "  --deep-views N              hold at most N different deep views at once (0 to 64,\n"
    "                              default 2; 0: answer shallow lines only).\n"
    "  --help                      show this text.\n"
    "  --version                   show the program's version.\n"
    "\n"
    "A viewer computes on all instances when its pipe list names the pipe once per instance.\n"
    "A client that goes away while its line is computed ends that computation at once.\n"
    "The server refuses to start when a live server answers on the name, replaces a stale\n"
    "socket, and removes its socket on SIGINT, SIGTERM and SIGHUP. Each connection and each\n"
    "refused request is logged on the standard error stream; lines that would make the server\n"
    "wait for that stream are dropped and counted.\n";

// ---- Log ------------------------------------------------------------------------------------

// The log: lines are queued and written by a thread of their own with plain write calls.
class serverLog {
public:
    static constexpr std::size_t iQueueMax = 256;
    // Room kept for the few lines of the start and the stop, so that they are never dropped.
    static constexpr std::size_t iReserved = 8;

    void start() {
        try {
            std::thread(&serverLog::writeLines, this).detach();
            bStarted = true;
        } catch (...) {
            bStarted = false; // no thread: lines are written directly
        }
    }

    // Queues one line; never waits for the stream. Cancellation stays off meanwhile, so a
    // killed thread never leaves the queue locked. bReserved: a line of the start or the stop,
    // which may use the reserved room.
    void line(bool bReserved, const char* pszFormat, va_list args) {
        int iOld;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOld);
        char ac[1024];
        int n = std::snprintf(ac, sizeof ac, "calcserver: ");
        std::vsnprintf(ac + n, sizeof ac - n - 1, pszFormat, args);
        std::strcat(ac, "\n");
        if (!bStarted) {
            writeAll(ac, std::strlen(ac));
        } else {
            std::lock_guard<std::mutex> lock(mtx);
            if (aLines.size() >= iQueueMax + (bReserved ? iReserved : 0)) {
                ++iDropped;
            } else {
                try {
                    aLines.emplace_back(ac);
                    cvLines.notify_one();
                } catch (...) {
                    ++iDropped;
                }
            }
        }
        pthread_setcancelstate(iOld, &iOld);
    }

    unsigned long long dropped() {
        std::lock_guard<std::mutex> lock(mtx);
        return iDropped;
    }

    // Waits at most tMax for the queued lines to be written.
    void drain(std::chrono::milliseconds tMax) {
        std::unique_lock<std::mutex> lock(mtx);
        cvEmpty.wait_for(lock, tMax, [this] { return aLines.empty() && !bWriting; });
    }

private:
    // Only the log's thread waits here, also for a stream that another program made
    // non-blocking.
    static void writeAll(const char* pc, std::size_t cb) {
        while (cb > 0) {
            ssize_t n = ::write(2, pc, cb);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd oPoll{2, POLLOUT, 0};
                ::poll(&oPoll, 1, -1);
                continue;
            }
            if (n <= 0)
                return; // the stream is gone: the line is lost, as nobody can read it
            pc += n;
            cb -= static_cast<std::size_t>(n);
        }
    }

    void writeLines() {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            cvLines.wait(lock, [this] { return !aLines.empty(); });
            std::string s = std::move(aLines.front());
            aLines.pop_front();
            bWriting = true;
            lock.unlock();
            writeAll(s.data(), s.size());
            lock.lock();
            bWriting = false;
            if (aLines.empty())
                cvEmpty.notify_all();
        }
    }

    std::mutex mtx;
    std::condition_variable cvLines;
    std::condition_variable cvEmpty;
    std::deque<std::string> aLines;
    bool bWriting = false;
    bool bStarted = false;
    unsigned long long iDropped = 0;
};

serverLog& theLog() {
    static serverLog* p = new serverLog; // never destroyed: its thread may outlive main
    return *p;
}

void logLine(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    theLog().line(false, pszFormat, args);
    va_end(args);
}

// A line of the primary thread about the server's start or stop.
void logMain(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    theLog().line(true, pszFormat, args);
    va_end(args);
}

// ---- Options --------------------------------------------------------------------------------

struct serverOptions {
    unsigned iInstances = 1;
    unsigned iIdleSeconds = 600;
    unsigned iRequestSeconds = 10;
    unsigned iMaxIterations = 0; // 0: no limit
    unsigned iDeepViews = 2;     // 0: no deep extension
    const char* pszPipe = nullptr;
    const char* pszList = nullptr;
};

bool parseCount(const char* psz, unsigned long iMin, unsigned long iMax, unsigned* piValue) {
    if (psz == nullptr || *psz < '0' || *psz > '9')
        return false;
    char* pcEnd;
    errno = 0;
    unsigned long i = std::strtoul(psz, &pcEnd, 10);
    if (errno != 0 || *pcEnd != '\0' || i < iMin || i > iMax)
        return false;
    *piValue = static_cast<unsigned>(i);
    return true;
}

int usageError(const char* pszFormat, const char* pszArg) {
    std::fprintf(stderr, "calcserver: ");
    std::fprintf(stderr, pszFormat, pszArg);
    std::fprintf(stderr, "\n%s", pszUsage);
    return 2;
}

// The options with a value, their ranges and what a bad value gets.
struct valueOption {
    const char* pszName;
    unsigned long iMin;
    unsigned long iMax;
    unsigned serverOptions::*piValue;
    const char* pszError;
};
const valueOption aValueOptions[] = {
    {"--instances", 1, 1024, &serverOptions::iInstances,
     "--instances needs a count from 1 to 1024"},
    {"--idle-timeout", 0, 1000000, &serverOptions::iIdleSeconds,
     "--idle-timeout needs a number of seconds"},
    {"--request-timeout", 0, 1000000, &serverOptions::iRequestSeconds,
     "--request-timeout needs a number of seconds"},
    {"--max-iterations", 1, 0xFFFFFFFFul, &serverOptions::iMaxIterations,
     "--max-iterations needs a count from 1 to 4294967295"},
    {"--deep-views", 0, 64, &serverOptions::iDeepViews, "--deep-views needs a count from 0 to 64"},
};

// Reads the command line into o; answers -1 to go on, else the exit code.
int parseArguments(int argc, char** argv, serverOptions& o) {
    long iOnline = sysconf(_SC_NPROCESSORS_ONLN);
    o.iInstances = iOnline > 0 ? static_cast<unsigned>(iOnline > 1024 ? 1024 : iOnline) : 1;
    std::vector<const char*> apszArgs;
    bool bOptions = true;
    for (int i = 1; i < argc; ++i) {
        const char* psz = argv[i];
        if (bOptions && std::strcmp(psz, "--") == 0) {
            bOptions = false;
            continue;
        }
        if (bOptions && (std::strcmp(psz, "--help") == 0 || std::strcmp(psz, "-h") == 0)) {
            std::printf("%s\n%s", pszUsage, pszHelp);
            return 0;
        }
        if (bOptions && std::strcmp(psz, "--version") == 0) {
            std::puts("calcserver (Tessra) " TESSRA_VERSION);
            return 0;
        }
        if (!bOptions || psz[0] != '-' || psz[1] == '\0') {
            apszArgs.push_back(psz);
            continue;
        }
        const valueOption* pOption = nullptr;
        const char* pszValue = nullptr;
        for (const valueOption& v : aValueOptions) {
            std::size_t cbName = std::strlen(v.pszName);
            if (std::strncmp(psz, v.pszName, cbName) != 0)
                continue;
            if (psz[cbName] == '=') {
                pszValue = psz + cbName + 1;
            } else if (psz[cbName] == '\0') {
                pszValue = i + 1 < argc ? argv[++i] : nullptr;
            } else {
                continue;
            }
            pOption = &v;
            break;
        }
        if (pOption == nullptr)
            return usageError("unknown option %s", psz);
        if (!parseCount(pszValue, pOption->iMin, pOption->iMax, &(o.*pOption->piValue)))
            return usageError("%s", pOption->pszError);
    }
    if (apszArgs.size() != 2)
        return usageError("%s", apszArgs.size() < 2 ? "a pipe name and a plug-in list are needed"
                                                    : "too many arguments");
    o.pszPipe = apszArgs[0];
    o.pszList = apszArgs[1];
    return -1;
}

// ---- Plug-ins -------------------------------------------------------------------------------

// Loads every plug-in of the list; false (with a message) when one cannot be used.
bool loadPlugins(const char* pszList, std::vector<calcPlugin>& aPlugins,
                 std::vector<loadedPlugin>& aModules) {
    std::vector<std::string> asEntries;
    int iErrno = 0;
    if (readListFile(pszList, asEntries, &iErrno) != listFileEnd::read) {
        logLine("cannot read the plug-in list %s: %s", pszList, std::strerror(iErrno));
        return false;
    }
    if (asEntries.empty()) {
        logLine("the plug-in list %s names no plug-in", pszList);
        return false;
    }
    for (const std::string& sEntry : asEntries) {
        loadedPlugin oLoaded;
        pluginLoadResult r = loadPlugin(sEntry.c_str(), &oLoaded);
        if (oLoaded.hModule != 0)
            aModules.push_back(oLoaded);
        switch (r.eStep) {
        case pluginLoadStep::loaded:
            break;
        case pluginLoadStep::module:
            logLine("cannot load the plug-in \"%s\" (DosLoadModule error %u: %s)",
                    printableText(sEntry).c_str(), unsigned(r.rc), r.acFail);
            return false;
        case pluginLoadStep::getName:
        case pluginLoadStep::calculate:
            logLine("the plug-in \"%s\" lacks an entry (DosQueryProcAddr error %u)",
                    printableText(sEntry).c_str(), unsigned(r.rc));
            return false;
        case pluginLoadStep::description:
            logLine("the plug-in \"%s\" has no description", printableText(sEntry).c_str());
            return false;
        }
        std::string sDescription = oLoaded.oEntries.pDescription;
        if (sDescription.size() + 1 > cbDescriptionMax)
            logLine("the description of the plug-in \"%s\" is longer than %zu bytes; no client "
                    "can ask for it",
                    printableText(sEntry).c_str(), cbDescriptionMax - 1);
        for (const calcPlugin& o : aPlugins)
            if (o.sDescription == sDescription)
                logLine("the plug-in \"%s\" has the description of an earlier one; clients "
                        "get the earlier one",
                        printableText(sEntry).c_str());
        aPlugins.push_back({sDescription, oLoaded.oEntries.pFctCalculate,
                            oLoaded.oEntries.pFctPrepare, oLoaded.oEntries.pFctDeepLine,
                            oLoaded.oEntries.pFctRelease});
    }
    return true;
}

void freePlugins(std::vector<loadedPlugin>& aModules) {
    for (loadedPlugin& o : aModules)
        freePlugin(&o);
    aModules.clear();
}

// ---- Instances ------------------------------------------------------------------------------

// What all instances share; read-only while they run, but for the counters.
struct serverContext {
    serverOptions oOptions;
    std::vector<calcPlugin> aPlugins;
    connectionLimits oLimits;
    // The deep views the instances share; null with --deep-views 0.
    std::unique_ptr<deepViewCache> pDeepViews;
    std::atomic<unsigned long long> iConnections{0};
    // False when the primary thread last saw no line being computed and waits long; an
    // instance that begins a line then wakes it (SIGUSR1), so that a client that goes away is
    // noticed within the short interval from the first line on.
    std::atomic<bool> bWatching{false};
};

// The line being computed: a shallow one (pFct) or a deep one (pFctDeep).
struct computeJob {
    pFctCalculateFractal pFct = nullptr;
    const structRequest* pRequest = nullptr;
    std::uint8_t* pabLine = nullptr;
    pFctCalculateDeepLine pFctDeep = nullptr;
    const void* pPrepared = nullptr;
    std::uint32_t iLine = 0;
};

// One instance of the pipe and the thread that serves it.
struct serverInstance {
    HPIPE hPipe = 0;
    TID tid = 0;
    serverContext* pContext = nullptr;
    HEV hevNever = 0; // never posted: a thread that is to be killed waits on it

    // The connection so far, filled as it is served; read by the primary thread once it has
    // killed the thread.
    unsigned long long iConnection = 0;
    connectionResult oResult;

    // Guarded by mtx: the connection's state that the primary thread's watch reads.
    std::mutex mtx;
    bool bConnected = false;
    bool bReading = false;
    bool bWriting = false;
    bool bComputing = false;
    bool bKilling = false; // the primary thread is about to kill the thread in its line
    bool bTimedOut = false;
    timedOutIn eTimedOutIn = timedOutIn::waitingForDescription; // the limit that ended it
    readPhase ePhase = readPhase::descriptionStart;
    steady_clock::time_point tConnected;  // the idle time before the description counts from here
    steady_clock::time_point tLastWork;   // the last delivered line (or the connection's start)
    steady_clock::time_point tPhaseStart; // the first byte of the description or request
    steady_clock::time_point tWriteStart;
};

DOS_KILLABLE_ENTRY void calculateLine(void* p) {
    computeJob& o = *static_cast<computeJob*>(p);
    if (o.pFctDeep != nullptr) {
        o.pFctDeep(o.pPrepared, o.iLine, o.pabLine);
        return;
    }
    const structRequest& r = *o.pRequest;
    o.pFct(r.iSizeX, r.iMaxColors, r.iMaxIterations, o.pabLine, r.dLimit, r.dXdx, r.dYdx, r.dXa,
           r.dYa);
}

// How often the primary thread looks at the connections whose lines are computed, and how
// long it waits otherwise.
constexpr long iWatchNs = 2 * 1000 * 1000;
constexpr long iIdleWatchNs = 100 * 1000 * 1000;

// The connection's bytes through the platform's pipe operations.
class pipeIo : public connectionIo {
public:
    explicit pipeIo(serverInstance& oNew) : o(oNew) {}

    long readBytes(void* pBuffer, std::size_t cb, readPhase ePhase) override {
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            // The rest of a description or request: its time runs from the first byte.
            if ((ePhase == readPhase::description || ePhase == readPhase::request) &&
                o.ePhase != ePhase)
                o.tPhaseStart = steady_clock::now();
            o.ePhase = ePhase;
            o.bReading = true;
        }
        ULONG cbRead = 0;
        APIRET rc = DosRead(o.hPipe, pBuffer, static_cast<ULONG>(cb), &cbRead);
        std::lock_guard<std::mutex> lock(o.mtx);
        o.bReading = false;
        return rc == NO_ERROR ? static_cast<long>(cbRead) : -1;
    }

    bool writeBytes(const void* pBuffer, std::size_t cb) override {
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bWriting = true;
            o.tWriteStart = steady_clock::now();
        }
        ULONG cbWritten = 0;
        APIRET rc = DosWrite(o.hPipe, pBuffer, static_cast<ULONG>(cb), &cbWritten);
        std::lock_guard<std::mutex> lock(o.mtx);
        o.bWriting = false;
        return rc == NO_ERROR && cbWritten == cb;
    }

    // The plug-in's line entry is pure computation: the primary thread may kill this thread in
    // it at once when the client goes away meanwhile.
    bool calculate(pFctCalculateFractal pFct, const structRequest& oRequest,
                   std::uint8_t* pabLine) override {
        computeJob oJob{pFct, &oRequest, pabLine};
        return runJob(oJob);
    }

    bool calculateDeep(pFctCalculateDeepLine pFct, const void* pPrepared, std::uint32_t iLine,
                       std::uint8_t* pabLine) override {
        computeJob oJob;
        oJob.pFctDeep = pFct;
        oJob.pPrepared = pPrepared;
        oJob.iLine = iLine;
        oJob.pabLine = pabLine;
        return runJob(oJob);
    }

    bool clientGone() override {
        ULONG cbPeek = 0;
        ULONG ulState = 0;
        return DosPeekNPipe(o.hPipe, nullptr, 0, &cbPeek, nullptr, &ulState) != NO_ERROR ||
               ulState == NP_STATE_CLOSING;
    }

    void lineDelivered() override {
        std::lock_guard<std::mutex> lock(o.mtx);
        o.tLastWork = steady_clock::now();
    }

    bool timedOut() const override {
        std::lock_guard<std::mutex> lock(o.mtx);
        return o.bTimedOut;
    }

private:
    serverInstance& o;

    bool runJob(computeJob& oJob) {
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bComputing = true;
        }
        std::atomic<bool>& bWatching = o.pContext->bWatching;
        if (!bWatching.load() && !bWatching.exchange(true))
            kill(getpid(), SIGUSR1); // the primary thread waits long: it is to watch now
        DosCallKillable(calculateLine, &oJob);
        bool bKilling;
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bComputing = false;
            bKilling = o.bKilling;
        }
        // The client went away just as the line was done: the kill is on its way.
        while (bKilling)
            DosWaitEventSem(o.hevNever, SEM_INDEFINITE_WAIT);
        return true;
    }
};

void logConnection(unsigned long long iConnection, const connectionResult& oResult,
                   const serverContext& oContext) {
    const std::string sEnd = endText(oResult, oContext.aPlugins);
    if (oResult.eEnd == connectionEnd::timedOut) {
        logLine(
            "connection %llu: %s; %s", iConnection, sEnd.c_str(),
            timeOutText(oResult, oContext.oOptions.iIdleSeconds, oContext.oOptions.iRequestSeconds)
                .c_str());
        return;
    }
    if (isRefusal(oResult.eEnd))
        logLine("connection %llu: %s", iConnection, refusalText(oResult).c_str());
    logLine("connection %llu: %s", iConnection, sEnd.c_str());
}

void serveInstance(void* pParam) {
    serverInstance& o = *static_cast<serverInstance*>(pParam);
    serverContext& oContext = *o.pContext;
    for (;;) {
        APIRET rc = DosConnectNPipe(o.hPipe);
        if (rc != NO_ERROR) {
            logLine("waiting for a client failed (error %u)", unsigned(rc));
            usleep(200 * 1000); // a lack of descriptors, for example, passes; try again
            continue;
        }
        o.iConnection = ++oContext.iConnections;
        o.oResult = connectionResult();
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bConnected = true;
            o.bTimedOut = false;
            o.ePhase = readPhase::descriptionStart;
            o.tConnected = o.tLastWork = steady_clock::now();
        }
        pipeIo oIo(o);
        serveConnection(oIo, oContext.aPlugins, oContext.oLimits, o.oResult);
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bConnected = false;
            DosDisConnectNPipe(o.hPipe);
            // The limit that the watch found overrun; the serving thread may have gone on a
            // step meanwhile (the first byte of a request read when the idle time ran out).
            if (o.oResult.eEnd == connectionEnd::timedOut)
                o.oResult.eTimedOutIn = o.eTimedOutIn;
        }
        logConnection(o.iConnection, o.oResult, oContext);
    }
}

// The time limit that applies to the instance's connection now, if any, and what it bounds.
bool deadlineOf(const serverInstance& o, const serverOptions& oOptions,
                steady_clock::time_point& tDeadline, timedOutIn& eIn) {
    auto seconds = [](unsigned i) { return std::chrono::seconds(i); };
    if (o.bWriting) {
        tDeadline = o.tWriteStart + seconds(oOptions.iIdleSeconds);
        eIn = timedOutIn::write;
        return oOptions.iIdleSeconds != 0;
    }
    if (!o.bReading)
        return false; // computing, or between two steps
    switch (o.ePhase) {
    case readPhase::descriptionStart:
        tDeadline = o.tConnected + seconds(oOptions.iIdleSeconds);
        eIn = timedOutIn::waitingForDescription;
        return oOptions.iIdleSeconds != 0;
    case readPhase::requestStart:
        tDeadline = o.tLastWork + seconds(oOptions.iIdleSeconds);
        eIn = timedOutIn::waitingForRequest;
        return oOptions.iIdleSeconds != 0;
    case readPhase::description:
        tDeadline = o.tPhaseStart + seconds(oOptions.iRequestSeconds);
        eIn = timedOutIn::description;
        return oOptions.iRequestSeconds != 0;
    case readPhase::request:
        tDeadline = o.tPhaseStart + seconds(oOptions.iRequestSeconds);
        eIn = timedOutIn::request;
        return oOptions.iRequestSeconds != 0;
    }
    return false;
}

// Ends the connections that overran their time limit.
void watchTimes(std::vector<std::unique_ptr<serverInstance>>& aInstances,
                const serverOptions& oOptions) {
    auto tNow = steady_clock::now();
    for (auto& p : aInstances) {
        std::lock_guard<std::mutex> lock(p->mtx);
        steady_clock::time_point tDeadline;
        timedOutIn eIn;
        if (p->bConnected && !p->bTimedOut && deadlineOf(*p, oOptions, tDeadline, eIn) &&
            tNow > tDeadline) {
            p->bTimedOut = true;
            p->eTimedOutIn = eIn;
            DosDisConnectNPipe(p->hPipe); // the serving thread's read or write ends at once
        }
    }
}

// Kills the threads of the instances whose client went away while their line is computed,
// logs those connections and starts a new thread for each instance. Answers whether a line is
// being computed anywhere.
bool watchAbandonedLines(std::vector<std::unique_ptr<serverInstance>>& aInstances,
                         std::atomic<bool>& bWatching) {
    // Cleared first: an instance that begins a line after its look below sees it cleared and
    // wakes this thread.
    bWatching.store(false);
    bool bAnyComputing = false;
    std::vector<serverInstance*> apAbandoned;
    for (auto& p : aInstances) {
        std::lock_guard<std::mutex> lock(p->mtx);
        if (!p->bComputing || p->bKilling)
            continue;
        ULONG cbPeek = 0;
        ULONG ulState = 0;
        if (DosPeekNPipe(p->hPipe, nullptr, 0, &cbPeek, nullptr, &ulState) == NO_ERROR &&
            ulState == NP_STATE_CLOSING) {
            p->bKilling = true;
            apAbandoned.push_back(p.get());
        } else {
            bAnyComputing = true;
        }
    }
    if (bAnyComputing)
        bWatching.store(true);
    for (serverInstance* p : apAbandoned) {
        DosKillThread(p->tid); // the thread's frames are unwound: its line buffer is freed
        p->tid = 0;
        {
            std::lock_guard<std::mutex> lock(p->mtx);
            p->bConnected = p->bReading = p->bWriting = p->bComputing = p->bKilling = false;
            DosDisConnectNPipe(p->hPipe);
        }
        p->oResult.eEnd = connectionEnd::goneWhileComputed;
        logConnection(p->iConnection, p->oResult, *p->pContext);
        if (DosCreateThread(&p->tid, serveInstance, p, CREATE_READY, 1 << 20) != NO_ERROR) {
            p->tid = 0;
            logLine("cannot start the thread of an instance again; one instance fewer serves");
        }
    }
    return bAnyComputing;
}

// The listening socket handed over by the service manager: 0 when there is none, 1 when
// there is one (in *piFd), -1 after an error (logged).
int handedOverSocket(int* piFd) {
    int n = sd_listen_fds(1);
    if (n < 0) {
        logLine("cannot take the sockets of the service manager: %s", std::strerror(-n));
        return -1;
    }
    if (n == 0)
        return 0;
    if (n > 1) {
        logLine("the service manager handed over %d sockets; calcserver answers on one", n);
        return -1;
    }
    if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        logLine("the socket of the service manager is no listening Unix-domain stream socket");
        return -1;
    }
    *piFd = SD_LISTEN_FDS_START;
    return 1;
}

// Makes the instances, on the handed-over socket or on the pipe name; false after a message.
bool openInstances(serverContext& oContext, std::vector<std::unique_ptr<serverInstance>>& aInst,
                   bool* pbHandedOver) {
    const char* pszPipe = oContext.oOptions.pszPipe;
    int iFd = -1;
    int iHanded = handedOverSocket(&iFd);
    if (iHanded < 0)
        return false;
    *pbHandedOver = iHanded == 1;
    for (unsigned i = 0; i < oContext.oOptions.iInstances; ++i) {
        auto p = std::make_unique<serverInstance>();
        p->pContext = &oContext;
        APIRET rc = iHanded == 1
                        ? DosCreateNPipeOnSocket(iFd, &p->hPipe, NP_UNLIMITED_INSTANCES)
                        : DosCreateNPipe(pszPipe, &p->hPipe, NP_ACCESS_DUPLEX,
                                         NP_TYPE_BYTE | NP_READMODE_BYTE | NP_UNLIMITED_INSTANCES,
                                         65536, 4096, 0);
        if (rc == ERROR_PIPE_NAME_IN_USE) {
            logLine("a server already answers on %s", pszPipe);
            return false;
        }
        if (rc != NO_ERROR) {
            logLine("cannot create the pipe %s (error %u%s)", pszPipe, unsigned(rc),
                    rc == ERROR_INVALID_NAME     ? ": not a usable pipe name"
                    : rc == ERROR_ACCESS_DENIED  ? ": access denied"
                    : rc == ERROR_PATH_NOT_FOUND ? ": no such folder"
                                                 : "");
            return false;
        }
        aInst.push_back(std::move(p));
        serverInstance& o = *aInst.back();
        if (DosCreateEventSem(nullptr, &o.hevNever, 0, FALSE) != NO_ERROR) {
            o.hevNever = 0;
            logLine("cannot create the semaphore of an instance");
            return false;
        }
    }
    return true;
}

bool startInstances(std::vector<std::unique_ptr<serverInstance>>& aInstances) {
    for (auto& p : aInstances) {
        if (DosCreateThread(&p->tid, serveInstance, p.get(), CREATE_READY, 1 << 20) != NO_ERROR) {
            p->tid = 0;
            logLine("cannot start the thread of an instance");
            return false;
        }
    }
    return true;
}

std::string startLine(const serverContext& oContext, bool bHandedOver) {
    const serverOptions& o = oContext.oOptions;
    std::string sPlugins;
    for (const calcPlugin& p : oContext.aPlugins)
        sPlugins += (sPlugins.empty() ? "\"" : ", \"") + printableText(p.sDescription) + "\"";
    auto seconds = [](unsigned i) {
        return i == 0 ? std::string("none") : std::to_string(i) + " s";
    };
    char ac[1024];
    std::snprintf(ac, sizeof ac,
                  "%u instance%s of %s%s ready to answer for %s; idle time-out %s, request "
                  "time-out %s, "
                  "iteration limit %s, deep views %u",
                  o.iInstances, o.iInstances == 1 ? "" : "s", o.pszPipe,
                  bHandedOver ? " (socket of the service manager)" : "", sPlugins.c_str(),
                  seconds(o.iIdleSeconds).c_str(), seconds(o.iRequestSeconds).c_str(),
                  o.iMaxIterations == 0 ? "none" : std::to_string(o.iMaxIterations).c_str(),
                  o.iDeepViews);
    return ac;
}

// Serves until a stop signal arrives, watching the instances meanwhile. SIGUSR1 only wakes
// this thread to watch more often.
void serveUntilStopped(const sigset_t& setWait,
                       std::vector<std::unique_ptr<serverInstance>>& aInstances,
                       serverContext& oContext) {
    auto tNextTimes = steady_clock::now();
    bool bComputing = false;
    for (;;) {
        timespec tsWait{0, bComputing ? iWatchNs : iIdleWatchNs};
        siginfo_t info;
        int iSignal = sigtimedwait(&setWait, &info, &tsWait);
        if (iSignal > 0 && iSignal != SIGUSR1) {
            const char* pszName = sigabbrev_np(iSignal);
            logMain("stopping on SIG%s", pszName != nullptr ? pszName : "NAL");
            return;
        }
        bComputing = watchAbandonedLines(aInstances, oContext.bWatching);
        if (steady_clock::now() >= tNextTimes) {
            watchTimes(aInstances, oContext.oOptions);
            if (oContext.pDeepViews)
                oContext.pDeepViews->pollStops();
            tNextTimes = steady_clock::now() + std::chrono::nanoseconds(iIdleWatchNs);
        }
    }
}

// Ends every instance thread, then closes the instances; the last close removes the socket.
// Deep preparations and waits are stopped first: a thread in a preparation cannot be killed.
void stopInstances(std::vector<std::unique_ptr<serverInstance>>& aInstances,
                   serverContext& oContext) {
    if (oContext.pDeepViews)
        oContext.pDeepViews->stopAll();
    for (auto& p : aInstances)
        if (p->tid != 0)
            DosKillThread(p->tid);
    for (auto& p : aInstances) {
        DosClose(p->hPipe);
        if (p->hevNever != 0)
            DosCloseEventSem(p->hevNever);
    }
    aInstances.clear();
}

// The end of the log: the count of dropped lines, then a bounded wait for the queue.
void finishLog() {
    unsigned long long iDropped = theLog().dropped();
    if (iDropped != 0)
        logMain("%llu log lines were dropped because the standard error stream was not read",
                iDropped);
    theLog().drain(std::chrono::milliseconds(1000));
}

} // namespace

int main(int argc, char** argv) {
    auto pContext = std::make_unique<serverContext>();
    int iExit = parseArguments(argc, argv, pContext->oOptions);
    if (iExit >= 0)
        return iExit;
    pContext->oLimits.iMaxIterations = pContext->oOptions.iMaxIterations;
    if (pContext->oOptions.iDeepViews != 0) {
        pContext->pDeepViews = std::make_unique<deepViewCache>(pContext->oOptions.iDeepViews);
        pContext->oLimits.pDeepViews = pContext->pDeepViews.get();
    }

    // Every thread started from here on inherits the blocked signals; only sigtimedwait below
    // takes them.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t setStop;
    sigemptyset(&setStop);
    sigaddset(&setStop, SIGINT);
    sigaddset(&setStop, SIGTERM);
    sigaddset(&setStop, SIGHUP);
    sigaddset(&setStop, SIGUSR1); // an instance wakes the primary thread with it
    pthread_sigmask(SIG_BLOCK, &setStop, nullptr);
    theLog().start();

    std::vector<loadedPlugin> aModules;
    if (!loadPlugins(pContext->oOptions.pszList, pContext->aPlugins, aModules)) {
        freePlugins(aModules);
        finishLog();
        return 1;
    }
    std::vector<std::unique_ptr<serverInstance>> aInstances;
    bool bHandedOver = false;
    iExit = 1;
    if (openInstances(*pContext, aInstances, &bHandedOver) && startInstances(aInstances)) {
        logMain("%s", startLine(*pContext, bHandedOver).c_str());
        serveUntilStopped(setStop, aInstances, *pContext);
        iExit = 0;
    }
    stopInstances(aInstances, *pContext);
    // Every user has left its deep views: what is left goes before the plug-ins are unloaded.
    pContext->oLimits.pDeepViews = nullptr;
    pContext->pDeepViews.reset();
    freePlugins(aModules);
    finishLog();
    return iExit;
}
