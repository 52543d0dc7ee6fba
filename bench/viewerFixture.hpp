// A viewer in process for the benchmarks: the headless display, the application process with
// one plug-in and an optional pipe list, its message thread and first window, and a message
// pump that runs until a calculation run has ended and everything is painted.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/tessra.hpp"
#include "platform/headless.hpp"

class benchViewer {
public:
    std::unique_ptr<headlessDisplay> pDisplay;
    menuPmProcess* pProcess = nullptr;
    menuPmThread* pThread = nullptr;
    menuWindowTree* pWindow = nullptr;

    benchViewer() = default;
    benchViewer(const benchViewer&) = delete;
    benchViewer& operator=(const benchViewer&) = delete;

    // Starts the viewer on a cx by cy headless screen with the plug-in module pszModule and,
    // when vPipes is not empty, a pipe list of those names (the first window then computes
    // through them at once, so their servers must be up). The window gets the focus, as for a
    // user watching it: a calculation thread started from then on keeps the regular priority
    // its base gives it with the focus. False when anything fails.
    // iThreads is the --threads option (0: left out, one thread per processor).
    bool open(const char* pszModule, const std::vector<std::string>& vPipes = {}, LONG cx = 1024,
              LONG cy = 768, unsigned int iThreads = 1) {
        pDisplay = std::make_unique<headlessDisplay>(cx, cy);
        registerClientResources();
        if (!writeList(std::vector<std::string>{pszModule}, &sPluginList))
            return false;
        vArgs = {"client"};
        if (iThreads > 0) {
            vArgs.push_back("--threads");
            vArgs.push_back(std::to_string(iThreads));
        }
        vArgs.push_back(sPluginList);
        if (!vPipes.empty()) {
            if (!writeList(vPipes, &sPipeList))
                return false;
            vArgs.push_back(sPipeList);
        }
        for (std::string& s : vArgs)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pProcess = new menuPmProcess((int)vArgs.size(), vArgv.data());
        if (!pProcess || !pProcess->isSuccessfull() || !pProcess->init())
            return false;
        pThread = (menuPmThread*)pProcess->pProcessThread;
        if (!pThread->init())
            return false;
        pWindow = dynamic_cast<menuWindowTree*>(pThread->structTreeWindows.pFirst);
        if (pWindow == nullptr)
            return false;
        pDisplay->resize(pWindow->hwndFrame, cx, cy);
        pDisplay->giveFocus(pWindow->hwndFrame);
        return true;
    }

    ~benchViewer() {
        if (pProcess) {
            if (pThread && pProcess->pProcessThread == pThread)
                pThread->destructAll();
            pProcess->destructAll();
            delete pProcess;
        }
        pDisplay.reset();
        if (!sPluginList.empty())
            unlink(sPluginList.c_str());
        if (!sPipeList.empty())
            unlink(sPipeList.c_str());
    }

    // The number of calculation threads the window still has.
    unsigned int running() {
        pWindow->chainThreads.getMutualExclusiveAccess();
        unsigned int n = pWindow->chainThreads.iNumberOfElements;
        pWindow->chainThreads.freeMutualExclusiveAccess();
        return n;
    }

    // Runs the message loop as the program does, blocked in WinGetMsg, until the run has
    // ended (a watcher posts a mark when the window has no calculation thread left) and nothing
    // is left to paint. pfnSeen is called for every message before it is dispatched.
    template <class F> void pumpToEnd(F pfnSeen) {
        const ULONG msgRunEnded = WM_USER + 9;
        HWND hwnd = pWindow->hwndClient;
        std::thread watcher([this, hwnd] {
            while (running() > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            WinPostMsg(hwnd, msgRunEnded, nullptr, nullptr);
        });
        QMSG qmsg;
        while (WinGetMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.msg == msgRunEnded)
                break;
            pfnSeen(qmsg);
            WinDispatchMsg(pThread->hab, &qmsg);
        }
        watcher.join();
        // The last lines' paints.
        while (WinPeekMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
            pfnSeen(qmsg);
            WinDispatchMsg(pThread->hab, &qmsg);
        }
    }
    void pumpToEnd() {
        pumpToEnd([](const QMSG&) {});
    }

private:
    std::string sPluginList;
    std::string sPipeList;
    std::vector<std::string> vArgs;
    std::vector<char*> vArgv;

    static bool writeList(const std::vector<std::string>& vEntries, std::string* psFile) {
        char ac[] = "/tmp/tessra-bench-list-XXXXXX";
        int fd = mkstemp(ac);
        if (fd < 0)
            return false;
        close(fd);
        *psFile = ac;
        std::ofstream oList(*psFile);
        for (const std::string& s : vEntries)
            oList << s << "\n";
        return (bool)oList;
    }
};
