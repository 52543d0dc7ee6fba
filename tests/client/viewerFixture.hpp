// A viewer started in process on the headless display: the process with its plug-in list,
// its message thread adopting the test's thread, and the first window in service. The test
// pumps the message queue itself instead of running the message loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/tessra.hpp"
#include "platform/headless.hpp"
#include "plugins/recorder.hpp"

// The entries of a recorder plug-in loaded by the viewer.
struct recorderEntries {
    pFctRecorderReset pReset = nullptr;
    pFctRecorderHoldAt pHoldAt = nullptr;
    pFctRecorderRelease pRelease = nullptr;
    pFctRecorderCalls pCalls = nullptr;
    pFctRecorderFinished pFinished = nullptr;
    pFctRecorderCallAt pCallAt = nullptr;

    bool bind(HMODULE hmod) {
        return DosQueryProcAddr(hmod, 0, "recorderReset", (PFN*)&pReset) == NO_ERROR &&
               DosQueryProcAddr(hmod, 0, "recorderHoldAt", (PFN*)&pHoldAt) == NO_ERROR &&
               DosQueryProcAddr(hmod, 0, "recorderRelease", (PFN*)&pRelease) == NO_ERROR &&
               DosQueryProcAddr(hmod, 0, "recorderCalls", (PFN*)&pCalls) == NO_ERROR &&
               DosQueryProcAddr(hmod, 0, "recorderFinished", (PFN*)&pFinished) == NO_ERROR &&
               DosQueryProcAddr(hmod, 0, "recorderCallAt", (PFN*)&pCallAt) == NO_ERROR;
    }
};

// Pixel k of a line computed by the recorder with the fill f.
inline BYTE recorderPixel(unsigned int iFill, unsigned int k) {
    return (BYTE)(iFill == 0 ? 0 : (iFill + k) % 255 + 1);
}

class viewerFixture : public ::testing::Test {
protected:
    std::unique_ptr<headlessDisplay> pDisplay;
    std::string sListFile;
    std::vector<std::string> vArgs;
    std::vector<char*> vArgv;
    menuPmProcess* pProcess = nullptr;
    menuPmThread* pThread = nullptr;
    menuWindowTree* pWindow = nullptr;
    recorderEntries oRec;  // plug-in 0
    recorderEntries oRec2; // plug-in 1, when listed
    unsigned int bQuit = 0;

    // The plug-ins to list; plug-in 0 starts with the fill and holds at the given call.
    virtual std::vector<std::string> plugins() { return {PLUGIN_RECORDER}; }
    virtual unsigned int firstFill() { return 1; }
    virtual unsigned int firstHoldAt() { return 0xFFFFFFFFu; }
    // The pipes to list (none: no pipe list file), and a hook that runs before the first
    // window is brought into service.
    virtual std::vector<std::string> pipes() { return {}; }
    // The local calculation threads (--threads); 0: the option is left out.
    virtual unsigned int threads() { return 1; }
    virtual void beforeWindows() {}
    std::string sPipeFile;

    // The texts of the message boxes shown so far (the headless display closes each with OK).
    std::vector<std::string> boxTexts() {
        std::vector<std::string> v;
        for (const headlessDisplay::messageBoxRecord& o : pDisplay->messageBoxes())
            v.push_back(o.text);
        return v;
    }

    void SetUp() override {
        pDisplay = std::make_unique<headlessDisplay>(1024, 768);
        registerClientResources();
        char acName[] = "/tmp/tessra-client-viewer-XXXXXX";
        int fd = mkstemp(acName);
        ASSERT_GE(fd, 0);
        close(fd);
        sListFile = acName;
        {
            std::ofstream os(sListFile);
            for (const std::string& s : plugins())
                os << s << "\n";
        }
        vArgs = {"client"};
        if (threads() > 0) {
            vArgs.push_back("--threads");
            vArgs.push_back(std::to_string(threads()));
        }
        vArgs.push_back(sListFile);
        if (!pipes().empty()) {
            char acPipes[] = "/tmp/tessra-client-pipes-XXXXXX";
            int fdPipes = mkstemp(acPipes);
            ASSERT_GE(fdPipes, 0);
            close(fdPipes);
            sPipeFile = acPipes;
            std::ofstream os(sPipeFile);
            for (const std::string& s : pipes())
                os << s << "\n";
            vArgs.push_back(sPipeFile);
        }
        for (std::string& s : vArgs)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pProcess = new menuPmProcess((int)vArgs.size(), vArgv.data());
        ASSERT_NE(pProcess, nullptr);
        ASSERT_TRUE(pProcess->isSuccessfull());
        ASSERT_TRUE(pProcess->init());
        pThread = (menuPmThread*)pProcess->pProcessThread;
        ASSERT_NE(pThread, nullptr);
        ASSERT_TRUE(oRec.bind(plugin(0)->hDLL));
        // Plug-in 1 is a second recorder or a real kernel.
        if (plugins().size() > 1 && !oRec2.bind(plugin(1)->hDLL))
            oRec2 = recorderEntries();
        oRec.pReset(firstFill(), firstHoldAt());
        if (oRec2.pReset)
            oRec2.pReset(99, 0xFFFFFFFFu);
        beforeWindows();
        ASSERT_TRUE(pThread->init());
        pWindow = window(0);
        ASSERT_NE(pWindow, nullptr);
    }

    void TearDown() override {
        if (oRec.pRelease)
            oRec.pRelease();
        if (oRec2.pRelease)
            oRec2.pRelease();
        if (pProcess != nullptr) {
            if (pThread != nullptr && pProcess->pProcessThread == pThread)
                pThread->destructAll();
            pProcess->destructAll();
            delete pProcess;
        }
        pDisplay.reset();
        if (!sListFile.empty())
            unlink(sListFile.c_str());
        if (!sPipeFile.empty())
            unlink(sPipeFile.c_str());
    }

    dLLName* plugin(unsigned int iId) {
        void* pCell = (void*)(std::uintptr_t)iId;
        if (pProcess->chainDLLNames.foreach (3, &pCell) == 0)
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

    // Dispatches every message there is, then waits a little for more, until the queue stays
    // empty (pending input and WM_PAINT included).
    void settle(int iQuietRounds = 3) {
        QMSG qmsg;
        int iQuiet = 0;
        while (iQuiet < iQuietRounds) {
            bool bAny = false;
            while (WinPeekMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
                bAny = true;
                if (qmsg.msg == WM_QUIT)
                    bQuit = 1;
                else
                    WinDispatchMsg(pThread->hab, &qmsg);
            }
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
            bool bAny = false;
            while (WinPeekMsg(pThread->hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
                bAny = true;
                if (qmsg.msg == WM_QUIT)
                    bQuit = 1;
                else
                    WinDispatchMsg(pThread->hab, &qmsg);
            }
            if (!bAny)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    static unsigned int threadCount(menuWindowTree* pW) {
        pW->chainThreads.getMutualExclusiveAccess();
        unsigned int n = pW->chainThreads.iNumberOfElements;
        pW->chainThreads.freeMutualExclusiveAccess();
        return n;
    }

    // Waits until the window's run has ended and every line is painted.
    void finishRun(menuWindowTree* pW) {
        ASSERT_TRUE(pumpUntil([&] { return threadCount(pW) == 0; }));
        settle();
    }

    // One scan line of the window's bitmap.
    static std::vector<BYTE> bitmapLine(menuWindowTree* pW, LONG iLine) {
        std::vector<BYTE> v((size_t)pW->iSizeX);
        lineBitmapInfo oInfo;
        fillLineBitmapInfo(&oInfo, pW->iSizeX);
        GpiQueryBitmapBits(pW->hpsBitmap, iLine, 1, v.data(), (PBITMAPINFO2)&oInfo);
        return v;
    }

    // Gives the window's content the screen's size, so that the whole picture is shown.
    void fullSize(menuWindowTree* pW) {
        pDisplay->resize(pW->hwndFrame, pW->iSizeX, pW->iSizeY);
        settle();
    }

    static bool itemDisabled(menuWindowTree* pW, USHORT id) {
        MRESULT mr = WinSendMsg(pW->hwndMenu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE),
                                MPFROMSHORT(MIA_DISABLED));
        return (LONGFROMMR(mr) & MIA_DISABLED) != 0;
    }
};
