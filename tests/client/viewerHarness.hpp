// A viewer started in process on the headless display, for the tests and the benchmarks: the
// display, the plug-in and pipe lists, the application process with its plug-ins loaded, its
// message thread adopting the caller's thread and the first window in service. The caller pumps
// the message queue itself instead of running the message loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/tessra.hpp"
#include "platform/headless.hpp"

class viewerHarness {
public:
    std::unique_ptr<headlessDisplay> pDisplay;
    menuPmProcess* pProcess = nullptr;
    menuPmThread* pThread = nullptr;
    menuWindowTree* pWindow = nullptr;
    // Set when a pump met WM_QUIT.
    unsigned int bQuit = 0;
    // Set before openProcess: no headless display, the core opens the X11 one ($DISPLAY).
    bool bX11 = false;

    viewerHarness() = default;
    viewerHarness(const viewerHarness&) = delete;
    viewerHarness& operator=(const viewerHarness&) = delete;
    ~viewerHarness() { close(); }

    // The first step: a cx by cy headless screen, the lists, and the process in service with
    // its plug-ins loaded. iThreads is the --threads option (0: left out, one thread per
    // processor). False when anything fails.
    bool openProcess(const std::vector<std::string>& vPlugins,
                     const std::vector<std::string>& vPipes, LONG cx, LONG cy,
                     unsigned int iThreads, const std::vector<std::string>& vOptions = {}) {
        // The remembered choices of a folder of this viewer's own, empty unless the test put
        // a file there (configHome()): never the user's.
        if (sConfigHome.empty()) {
            char acDir[] = "/tmp/tessra-config.XXXXXX";
            if (mkdtemp(acDir) == nullptr)
                return false;
            sConfigHome = acDir;
        }
        setenv("XDG_CONFIG_HOME", sConfigHome.c_str(), 1);
        if (!bX11)
            pDisplay = std::make_unique<headlessDisplay>(cx, cy);
        registerClientResources();
        if (!writeList(vPlugins, &sPluginList))
            return false;
        vArgs = {"client"};
        if (iThreads > 0) {
            vArgs.push_back("--threads");
            vArgs.push_back(std::to_string(iThreads));
        }
        vArgs.insert(vArgs.end(), vOptions.begin(), vOptions.end());
        vArgs.push_back(sPluginList);
        if (!vPipes.empty()) {
            if (!writeList(vPipes, &sPipeList))
                return false;
            vArgs.push_back(sPipeList);
        }
        vArgv.clear(); // a harness opened again
        for (std::string& s : vArgs)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pProcess = new menuPmProcess((int)vArgs.size(), vArgv.data());
        if (!pProcess || !pProcess->isSuccessfull() || !pProcess->init())
            return false;
        pThread = (menuPmThread*)pProcess->pProcessThread;
        return pThread != nullptr;
    }

    // The second step: the message thread and its first window in service.
    bool openWindows() {
        if (!pThread->init())
            return false;
        pWindow = window(0);
        return pWindow != nullptr;
    }

    // Both steps for one plug-in module, with the window at the screen's size and with the
    // focus, as for a user watching it: a calculation thread started from then on keeps the
    // regular priority its base gives it with the focus.
    bool open(const char* pszModule, const std::vector<std::string>& vPipes = {}, LONG cx = 1024,
              LONG cy = 768, unsigned int iThreads = 1) {
        if (!openProcess({pszModule}, vPipes, cx, cy, iThreads) || !openWindows())
            return false;
        if (pDisplay) {
            pDisplay->resize(pWindow->hwndFrame, cx, cy);
            pDisplay->giveFocus(pWindow->hwndFrame);
        }
        return true;
    }

    // Takes everything down again; a second call does nothing.
    void close() {
        if (pProcess) {
            if (pThread && pProcess->pProcessThread == pThread)
                pThread->destructAll();
            pProcess->destructAll();
            delete pProcess;
            pProcess = nullptr;
        }
        pThread = nullptr;
        pWindow = nullptr;
        pDisplay.reset();
        for (std::string* ps : {&sPluginList, &sPipeList})
            if (!ps->empty()) {
                unlink(ps->c_str());
                ps->clear();
            }
        if (!sConfigHome.empty() && !bKeepConfigHome) {
            std::error_code ec;
            std::filesystem::remove_all(sConfigHome, ec);
            sConfigHome.clear();
        }
    }

    // The folder that stands for $XDG_CONFIG_HOME (made now when there is none yet), which
    // stays from one open to the next while bKeepConfigHome is set.
    const std::string& configHome() {
        if (sConfigHome.empty()) {
            char acDir[] = "/tmp/tessra-config.XXXXXX";
            if (mkdtemp(acDir) != nullptr)
                sConfigHome = acDir;
        }
        return sConfigHome;
    }
    bool bKeepConfigHome = false;

    dLLName* plugin(unsigned int iId) {
        void* pCell = (void*)(std::uintptr_t)iId;
        if (pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell) == 0)
            return nullptr;
        return (dLLName*)pCell;
    }

    // The top-level viewer windows in order of creation.
    std::vector<menuWindowTree*> windows() {
        std::vector<menuWindowTree*> v;
        for (chainElement* p = pThread->structTreeWindows.pFirst; p; p = p->pSucc)
            v.push_back(dynamic_cast<menuWindowTree*>(p));
        return v;
    }
    menuWindowTree* window(size_t i) {
        std::vector<menuWindowTree*> v = windows();
        return i < v.size() ? v[i] : nullptr;
    }

    // The number of calculation threads a window still has.
    static unsigned int threadCount(menuWindowTree* pW) {
        pW->chainThreads.getMutualExclusiveAccess();
        unsigned int n = pW->chainThreads.iNumberOfElements;
        pW->chainThreads.freeMutualExclusiveAccess();
        return n;
    }
    unsigned int running() { return threadCount(pWindow); }
    // Waits (at most 2 s) until window pW has made at least n threads for its next run.
    static void waitForSpares(menuWindowTree* pW, unsigned int n) {
        if (pW->pSpareMaker == nullptr)
            return;
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < tEnd) {
            pW->chainSpareThreads.getMutualExclusiveAccess();
            unsigned int iHave = pW->chainSpareThreads.iNumberOfElements;
            pW->chainSpareThreads.freeMutualExclusiveAccess();
            if (iHave >= n)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The OS threads of a chain of thread objects, under its lock (identifiers are not used
    // again, the addresses of deleted objects may be).
    static std::set<TID> threadsOf(chain& o) {
        std::set<TID> oSet;
        o.getMutualExclusiveAccess();
        for (chainElement* p = o.pFirst; p; p = p->pSucc)
            oSet.insert(dynamic_cast<thread*>(p)->pTIB->tib_ptib2->tib2_ultid);
        o.freeMutualExclusiveAccess();
        return oSet;
    }

    // Dispatches every message there is, then waits a little for more, until the queue stays
    // empty (pending input and WM_PAINT included).
    void settle(int iQuietRounds = 3) {
        QMSG qmsg;
        int iQuiet = 0;
        while (iQuiet < iQuietRounds) {
            bool bAny = dispatchAll(&qmsg);
            iQuiet = bAny ? 0 : iQuiet + 1;
            if (!bAny)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Pumps messages until pred holds; false after iSeconds.
    template <class P> bool pumpUntil(P pred, int iSeconds = 30) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
        QMSG qmsg;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > tEnd)
                return false;
            if (!dispatchAll(&qmsg))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Runs the message loop as the program does, blocked in WinGetMsg, until the run has
    // ended (a watcher posts a mark when the window has no calculation thread left) and nothing
    // is left to paint. pfnSeen is called for every message before it is dispatched. Answers
    // when the last paint was done: the moment every line of the run was on the screen.
    template <class F> std::chrono::steady_clock::time_point pumpToEnd(F pfnSeen) {
        const ULONG msgRunEnded = WM_USER + 9;
        HWND hwnd = pWindow->hwndClient;
        std::thread watcher([this, hwnd] {
            while (running() > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            WinPostMsg(hwnd, msgRunEnded, nullptr, nullptr);
        });
        auto tPainted = std::chrono::steady_clock::now();
        auto dispatch = [&](QMSG& qmsg) {
            pfnSeen(qmsg);
            WinDispatchMsg(pThread->hab, &qmsg);
            if (qmsg.msg == WM_PAINT)
                tPainted = std::chrono::steady_clock::now();
        };
        QMSG qmsg;
        while (WinGetMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.msg == msgRunEnded)
                break;
            dispatch(qmsg);
        }
        watcher.join();
        // The last lines' paints.
        while (WinPeekMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE))
            dispatch(qmsg);
        return tPainted;
    }
    std::chrono::steady_clock::time_point pumpToEnd() {
        return pumpToEnd([](const QMSG&) {});
    }

    // One scan line of a window's bitmap.
    static std::vector<BYTE> bitmapLine(menuWindowTree* pW, LONG iLine) {
        std::vector<BYTE> v((size_t)pW->oEngine.iSizeX);
        lineBitmapInfo oInfo;
        fillLineBitmapInfo(&oInfo, pW->oEngine.iSizeX);
        GpiQueryBitmapBits(pW->hpsBitmap, iLine, 1, v.data(), (PBITMAPINFO2)&oInfo);
        return v;
    }
    // The whole bitmap of a window, bottom line first.
    static std::vector<BYTE> wholeBitmap(menuWindowTree* pW) {
        std::vector<BYTE> v((size_t)pW->oEngine.iSizeX * (size_t)pW->oEngine.iSizeY);
        std::vector<BYTE> vLine((size_t)pW->oEngine.iSizeX + 4);
        for (LONG j = 0; j < pW->oEngine.iSizeY; j++) {
            GpiQueryBitmapBits(pW->hpsBitmap, j, 1, vLine.data(), (PBITMAPINFO2)&pW->oLineInfo);
            std::copy(vLine.begin(), vLine.begin() + pW->oEngine.iSizeX,
                      v.begin() + (std::ptrdiff_t)j * pW->oEngine.iSizeX);
        }
        return v;
    }

private:
    std::string sPluginList;
    std::string sPipeList;
    std::string sConfigHome; // this viewer's $XDG_CONFIG_HOME
    std::vector<std::string> vArgs;
    std::vector<char*> vArgv;

    bool dispatchAll(QMSG* pqmsg) {
        bool bAny = false;
        while (WinPeekMsg(pThread->hab, pqmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
            bAny = true;
            if (pqmsg->msg == WM_QUIT)
                bQuit = 1;
            else
                WinDispatchMsg(pThread->hab, pqmsg);
        }
        return bAny;
    }

    static bool writeList(const std::vector<std::string>& vEntries, std::string* psFile) {
        char ac[] = "/tmp/tessra-viewer-list-XXXXXX";
        int fd = mkstemp(ac);
        if (fd < 0)
            return false;
        ::close(fd);
        *psFile = ac;
        std::ofstream oList(*psFile);
        for (const std::string& s : vEntries)
            oList << s << "\n";
        return (bool)oList;
    }
};
