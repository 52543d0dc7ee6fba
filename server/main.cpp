// calcserver: answers the calculation pipe protocol with the fractal plug-ins of a list.
//
// One pipe name, N instances of it, one thread per instance. Each thread waits for a client,
// serves its connection (connection.cpp) and waits for the next; clients beyond the free
// instances wait in the socket's backlog. The primary thread waits for SIGINT, SIGTERM or
// SIGHUP and, every half second, ends connections whose client has sent nothing for longer
// than the idle time-out. On a signal it kills the instance threads (also in the middle of a
// line), closes the instances, which removes the socket, and unloads the plug-ins.
#include "common/listFile.hpp"
#include "connection.hpp"
#include "platform/dos.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const pszUsage = "usage: calcserver [--instances N] [--idle-timeout SECONDS] PIPENAME "
                             "PLUGINLIST\n";

const char* const pszHelp =
    "Answers the calculation requests of Tessra viewers on a named pipe.\n"
    "\n"
    "  PIPENAME     \\PIPE\\NAME: the socket NAME in the user's private pipe folder\n"
    "               ($XDG_RUNTIME_DIR/tessra/pipe/, else /tmp/tessra-UID/pipe/);\n"
    "               a name with '/' and no backslash is a socket path as it stands.\n"
    "  PLUGINLIST   the plug-in list file, one module name a line, as the viewer's.\n"
    "\n"
    "  --instances N          serve up to N connections at once (1 to 1024; default: the\n"
    "                         number of online processors); further clients wait in turn.\n"
    "  --idle-timeout SECONDS end a connection whose client sends nothing for that long\n"
    "                         (default 600; 0: never).\n"
    "  --help                 show this text.\n"
    "\n"
    "A viewer computes on all instances when its pipe list names the pipe once per instance.\n"
    "The server refuses to start when a live server answers on the name, replaces a stale\n"
    "socket, and removes its socket on SIGINT, SIGTERM and SIGHUP. Each connection and each\n"
    "refused request is logged on the standard error stream.\n";

// Log lines are written whole, with cancellation off, so a killed thread never leaves the
// stream locked.
void logLine(const char* pszFormat, ...) {
    int iOld;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iOld);
    char ac[1024];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(ac, sizeof ac, pszFormat, args);
    va_end(args);
    std::fprintf(stderr, "calcserver: %s\n", ac);
    pthread_setcancelstate(iOld, &iOld);
}

struct plugInModule {
    HMODULE hModule = 0;
};

// One instance of the pipe and the thread that serves it.
struct serverInstance {
    HPIPE hPipe = 0;
    TID tid = 0;
    const std::vector<calcPlugin>* paPlugins = nullptr;
    std::atomic<unsigned long long>* piConnections = nullptr;
    unsigned iIdleSeconds = 0;

    // Guarded by mtx: the connection state the idle watch reads.
    std::mutex mtx;
    bool bConnected = false;
    bool bWaiting = false; // the thread waits for bytes from the client
    std::chrono::steady_clock::time_point tWaitStart;
    bool bTimedOut = false;
};

struct killableLine {
    pFctCalculateFractal pFct;
    const structRequest* pRequest;
    std::uint8_t* pabLine;
};

void calculateLine(void* p) {
    killableLine* pLine = static_cast<killableLine*>(p);
    const structRequest& r = *pLine->pRequest;
    pLine->pFct(r.iSizeX, r.iMaxColors, r.iMaxIterations, pLine->pabLine, r.dLimit, r.dXdx, r.dYdx,
                r.dXa, r.dYa);
}

// The connection's bytes through the platform's pipe operations.
class pipeIo : public connectionIo {
public:
    explicit pipeIo(serverInstance& oNew) : o(oNew) {}
    long readBytes(void* pBuffer, std::size_t cb) override {
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bWaiting = true;
            o.tWaitStart = std::chrono::steady_clock::now();
        }
        ULONG cbRead = 0;
        APIRET rc = DosRead(o.hPipe, pBuffer, static_cast<ULONG>(cb), &cbRead);
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bWaiting = false;
        }
        return rc == NO_ERROR ? static_cast<long>(cbRead) : -1;
    }
    bool writeBytes(const void* pBuffer, std::size_t cb) override {
        ULONG cbWritten = 0;
        return DosWrite(o.hPipe, pBuffer, static_cast<ULONG>(cb), &cbWritten) == NO_ERROR &&
               cbWritten == cb;
    }
    // The plug-in's line entry is pure computation: the thread may be killed in it at once.
    void calculate(pFctCalculateFractal pFct, const structRequest& oRequest,
                   std::uint8_t* pabLine) override {
        killableLine oLine{pFct, &oRequest, pabLine};
        DosCallKillable(calculateLine, &oLine);
    }

private:
    serverInstance& o;
};

void serveInstance(void* pParam) {
    serverInstance& o = *static_cast<serverInstance*>(pParam);
    for (;;) {
        APIRET rc = DosConnectNPipe(o.hPipe);
        if (rc != NO_ERROR) {
            logLine("waiting for a client failed (error %u)", unsigned(rc));
            usleep(200 * 1000); // a lack of descriptors, for example, passes; try again
            continue;
        }
        unsigned long long iConnection = ++*o.piConnections;
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bConnected = true;
            o.bTimedOut = false;
        }
        pipeIo oIo(o);
        connectionResult oResult = serveConnection(oIo, *o.paPlugins);
        bool bTimedOut;
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.bConnected = false;
            bTimedOut = o.bTimedOut;
            DosDisConnectNPipe(o.hPipe);
        }
        if (bTimedOut) {
            logLine("connection %llu: %s; ended after %u seconds without a byte from the client",
                    iConnection, endText(oResult, *o.paPlugins).c_str(), o.iIdleSeconds);
            continue;
        }
        if (isRefusal(oResult.eEnd))
            logLine("connection %llu: %s", iConnection, refusalText(oResult).c_str());
        logLine("connection %llu: %s", iConnection, endText(oResult, *o.paPlugins).c_str());
    }
}

// Ends the connections whose client has kept the server waiting too long.
void watchIdle(std::vector<std::unique_ptr<serverInstance>>& aInstances, unsigned iSeconds) {
    if (iSeconds == 0)
        return;
    auto tNow = std::chrono::steady_clock::now();
    for (auto& p : aInstances) {
        std::lock_guard<std::mutex> lock(p->mtx);
        if (p->bConnected && p->bWaiting && !p->bTimedOut &&
            tNow - p->tWaitStart > std::chrono::seconds(iSeconds)) {
            p->bTimedOut = true;
            DosDisConnectNPipe(p->hPipe); // the serving thread's read ends as at end of file
        }
    }
}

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

// Loads every plug-in of the list; false (with a message) when one cannot be used.
bool loadPlugins(const char* pszList, std::vector<calcPlugin>& aPlugins,
                 std::vector<plugInModule>& aModules) {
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
        char acFail[1024] = "";
        HMODULE hModule = 0;
        APIRET rc = DosLoadModule(acFail, sizeof acFail, sEntry.c_str(), &hModule);
        if (rc != NO_ERROR) {
            logLine("cannot load the plug-in \"%s\" (DosLoadModule error %u: %s)",
                    printableText(sEntry).c_str(), unsigned(rc), acFail);
            return false;
        }
        aModules.push_back({hModule});
        PFN pfnName = nullptr;
        PFN pfnCalculate = nullptr;
        if ((rc = DosQueryProcAddr(hModule, 0, "_getName", &pfnName)) != NO_ERROR ||
            (rc = DosQueryProcAddr(hModule, 0, "_calculateFractal", &pfnCalculate)) != NO_ERROR) {
            logLine("the plug-in \"%s\" lacks an entry (DosQueryProcAddr error %u)",
                    printableText(sEntry).c_str(), unsigned(rc));
            return false;
        }
        const char* pszDescription = reinterpret_cast<pFctGetName>(pfnName)();
        if (pszDescription == nullptr) {
            logLine("the plug-in \"%s\" has no description", printableText(sEntry).c_str());
            return false;
        }
        std::string sDescription = pszDescription;
        if (sDescription.size() + 1 > cbDescriptionMax)
            logLine("the description of the plug-in \"%s\" is longer than %zu bytes; no client "
                    "can ask for it",
                    printableText(sEntry).c_str(), cbDescriptionMax - 1);
        for (const calcPlugin& o : aPlugins)
            if (o.sDescription == sDescription)
                logLine("the plug-in \"%s\" has the description of an earlier one; clients "
                        "get the earlier one",
                        printableText(sEntry).c_str());
        aPlugins.push_back({sDescription, reinterpret_cast<pFctCalculateFractal>(pfnCalculate)});
    }
    return true;
}

void freePlugins(std::vector<plugInModule>& aModules) {
    for (plugInModule& o : aModules)
        DosFreeModule(o.hModule);
}

} // namespace

int main(int argc, char** argv) {
    long iOnline = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned iInstances = iOnline > 0 ? static_cast<unsigned>(iOnline > 1024 ? 1024 : iOnline) : 1;
    unsigned iIdleSeconds = 600;
    std::vector<const char*> apszArgs;
    bool bOptions = true;
    for (int i = 1; i < argc; ++i) {
        const char* psz = argv[i];
        if (bOptions && std::strcmp(psz, "--") == 0) {
            bOptions = false;
        } else if (bOptions && (std::strcmp(psz, "--help") == 0 || std::strcmp(psz, "-h") == 0)) {
            std::printf("%s\n%s", pszUsage, pszHelp);
            return 0;
        } else if (bOptions && (std::strncmp(psz, "--instances", 11) == 0 ||
                                std::strncmp(psz, "--idle-timeout", 14) == 0)) {
            bool bInstances = psz[2] == 'i' && psz[3] == 'n';
            std::size_t cbName = bInstances ? 11 : 14;
            const char* pszValue = nullptr;
            if (psz[cbName] == '=')
                pszValue = psz + cbName + 1;
            else if (psz[cbName] == '\0' && i + 1 < argc)
                pszValue = argv[++i];
            else if (psz[cbName] != '\0')
                return usageError("unknown option %s", psz);
            bool bOk = bInstances ? parseCount(pszValue, 1, 1024, &iInstances)
                                  : parseCount(pszValue, 0, 1000000, &iIdleSeconds);
            if (!bOk)
                return usageError("%s", bInstances ? "--instances needs a count from 1 to 1024"
                                                   : "--idle-timeout needs a number of seconds");
        } else if (bOptions && psz[0] == '-' && psz[1] != '\0') {
            return usageError("unknown option %s", psz);
        } else {
            apszArgs.push_back(psz);
        }
    }
    if (apszArgs.size() != 2)
        return usageError("%s", apszArgs.size() < 2 ? "a pipe name and a plug-in list are needed"
                                                    : "too many arguments");
    const char* pszPipe = apszArgs[0];

    std::vector<calcPlugin> aPlugins;
    std::vector<plugInModule> aModules;
    if (!loadPlugins(apszArgs[1], aPlugins, aModules)) {
        freePlugins(aModules);
        return 1;
    }

    // Every thread started from here on inherits the blocked signals; only sigtimedwait below
    // takes them.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t setStop;
    sigemptyset(&setStop);
    sigaddset(&setStop, SIGINT);
    sigaddset(&setStop, SIGTERM);
    sigaddset(&setStop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &setStop, nullptr);

    std::atomic<unsigned long long> iConnections{0};
    std::vector<std::unique_ptr<serverInstance>> aInstances;
    int iExit = 0;
    for (unsigned i = 0; i < iInstances; ++i) {
        auto p = std::make_unique<serverInstance>();
        APIRET rc = DosCreateNPipe(pszPipe, &p->hPipe, NP_ACCESS_DUPLEX,
                                   NP_TYPE_BYTE | NP_READMODE_BYTE | NP_UNLIMITED_INSTANCES, 65536,
                                   4096, 0);
        if (rc == ERROR_PIPE_NAME_IN_USE) {
            logLine("a server already answers on %s", pszPipe);
            iExit = 1;
            break;
        }
        if (rc != NO_ERROR) {
            logLine("cannot create the pipe %s (error %u%s)", pszPipe, unsigned(rc),
                    rc == ERROR_INVALID_NAME     ? ": not a usable pipe name"
                    : rc == ERROR_ACCESS_DENIED  ? ": access denied"
                    : rc == ERROR_PATH_NOT_FOUND ? ": no such folder"
                                                 : "");
            iExit = 1;
            break;
        }
        p->paPlugins = &aPlugins;
        p->piConnections = &iConnections;
        p->iIdleSeconds = iIdleSeconds;
        aInstances.push_back(std::move(p));
    }
    if (iExit == 0) {
        for (auto& p : aInstances) {
            if (DosCreateThread(&p->tid, serveInstance, p.get(), CREATE_READY, 1 << 20) !=
                NO_ERROR) {
                logLine("cannot start the thread of an instance");
                iExit = 1;
                break;
            }
        }
    }
    if (iExit == 0) {
        std::string sPlugins;
        for (const calcPlugin& o : aPlugins)
            sPlugins += (sPlugins.empty() ? "\"" : ", \"") + printableText(o.sDescription) + "\"";
        logLine("%u instances of %s answer for %s", iInstances, pszPipe, sPlugins.c_str());
        for (;;) {
            timespec tsWait{0, 500 * 1000 * 1000};
            siginfo_t info;
            int iSignal = sigtimedwait(&setStop, &info, &tsWait);
            if (iSignal > 0) {
                const char* pszName = sigabbrev_np(iSignal);
                logLine("stopping on SIG%s", pszName != nullptr ? pszName : "NAL");
                break;
            }
            watchIdle(aInstances, iIdleSeconds);
        }
    }
    for (auto& p : aInstances)
        if (p->tid != 0)
            DosKillThread(p->tid);
    for (auto& p : aInstances)
        DosClose(p->hPipe); // the last one removes the socket
    aInstances.clear();
    freePlugins(aModules);
    return iExit;
}
