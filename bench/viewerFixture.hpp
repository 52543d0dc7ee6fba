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
    bool open(const char* pszModule, const std::vector<std::string>& vPipes = {}, LONG cx = 1024,
              LONG cy = 768) {
        pDisplay = std::make_unique<headlessDisplay>(cx, cy);
        registerClientResources();
        if (!writeList(std::vector<std::string>{pszModule}, &sPluginList))
            return false;
        vArgs = {"client", sPluginList};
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

    // Dispatches messages on the calling (message) thread until the run has ended and nothing
    // is left to paint: no thread in the window's chain and two quiet rounds in a row.
    // pfnSeen is called for every message before it is dispatched.
    template <class F> void pumpToEnd(F pfnSeen) {
        QMSG qmsg;
        int iQuiet = 0;
        while (iQuiet < 2) {
            bool bAny = false;
            while (WinPeekMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
                bAny = true;
                pfnSeen(qmsg);
                WinDispatchMsg(pThread->hab, &qmsg);
            }
            if (bAny || running() > 0)
                iQuiet = 0;
            else
                iQuiet++;
            if (!bAny)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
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
