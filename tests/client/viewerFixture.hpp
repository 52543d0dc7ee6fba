// The viewer tests' fixture: the viewer of viewerHarness.hpp (the same one the benchmarks
// use) with the instrumented plug-in first in its list.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "plugins/recorder.hpp"
#include "viewerHarness.hpp"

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

class viewerFixture : public ::testing::Test, public viewerHarness {
protected:
    recorderEntries oRec;  // plug-in 0
    recorderEntries oRec2; // plug-in 1, when listed

    // The plug-ins to list; plug-in 0 starts with the fill and holds at the given call.
    virtual std::vector<std::string> plugins() { return {PLUGIN_RECORDER}; }
    virtual unsigned int firstFill() { return 1; }
    virtual unsigned int firstHoldAt() { return 0xFFFFFFFFu; }
    // The pipes to list (none: no pipe list file), and a hook that runs before the first
    // window is brought into service.
    virtual std::vector<std::string> pipes() { return {}; }
    // The local calculation threads (--threads); 0: the option is left out.
    virtual unsigned int threads() { return 1; }
    // The first window's size.
    virtual LONG windowWidth() { return 1024; }
    virtual LONG windowHeight() { return 768; }
    virtual void beforeWindows() {}

    // Presses OK in a dialog whose field idField holds a text of cchText characters that the
    // dialog cannot take, and checks the refusal every dialog gives: the dialog stays open,
    // beeps once and gives the field the focus with its whole text selected. Answers what the
    // dialog's message line idMessage then says.
    std::string okRefused(HWND hwndDlg, USHORT idField, ULONG idMessage, LONG cchText) {
        ULONG cAlarms = pDisplay->alarmCount();
        EXPECT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
        settle();
        EXPECT_TRUE(pDisplay->hasWindow(hwndDlg)) << "the dialog stays open";
        EXPECT_EQ(pDisplay->alarmCount(), cAlarms + 1);
        USHORT id = 0;
        LONG ichStart = -1, ichEnd = -1;
        EXPECT_TRUE(pDisplay->focusedControl(hwndDlg, &id, &ichStart, &ichEnd));
        EXPECT_EQ(id, idField);
        EXPECT_EQ(ichStart, 0);
        EXPECT_EQ(ichEnd, cchText);
        std::string sSays;
        EXPECT_TRUE(pDisplay->controlText(hwndDlg, idMessage, &sSays));
        return sSays;
    }

    // The texts of the message boxes shown so far (the headless display closes each with OK).
    std::vector<std::string> boxTexts() {
        std::vector<std::string> v;
        for (const headlessDisplay::messageBoxRecord& o : pDisplay->messageBoxes())
            v.push_back(o.text);
        return v;
    }

    void SetUp() override {
        ASSERT_TRUE(openProcess(plugins(), pipes(), windowWidth(), windowHeight(), threads()));
        ASSERT_TRUE(oRec.bind(plugin(0)->hDLL));
        // Plug-in 1 is a second recorder or a real kernel.
        if (plugins().size() > 1 && !oRec2.bind(plugin(1)->hDLL))
            oRec2 = recorderEntries();
        oRec.pReset(firstFill(), firstHoldAt());
        if (oRec2.pReset)
            oRec2.pReset(99, 0xFFFFFFFFu);
        beforeWindows();
        ASSERT_TRUE(openWindows());
    }

    void TearDown() override {
        if (oRec.pRelease)
            oRec.pRelease();
        if (oRec2.pRelease)
            oRec2.pRelease();
        close();
    }

    // Waits until the window's run has ended and every line is painted.
    void finishRun(menuWindowTree* pW) {
        ASSERT_TRUE(pumpUntil([&] { return threadCount(pW) == 0; }));
        settle();
    }

    // Gives the window's content the screen's size, so that the whole picture is shown.
    void fullSize(menuWindowTree* pW) {
        pDisplay->resize(pW->hwndFrame, pW->oEngine.iSizeX, pW->oEngine.iSizeY);
        settle();
    }

    // Opens the pop-up menu and chooses an item; false when the item cannot be chosen.
    bool choose(menuWindowTree* pW, USHORT id) {
        pDisplay->click(pW->hwndFrame, 2, 50, 50);
        settle();
        if (!pDisplay->menuIsOpen())
            return false;
        bool bPicked = pDisplay->pickMenuItem(id);
        if (!bPicked)
            pDisplay->dismissMenu();
        settle();
        return bPicked;
    }

    // The settings dialogs open below the window, in order of opening.
    static std::vector<settingsDlg*> dialogs(menuWindowTree* pW) {
        std::vector<settingsDlg*> v;
        for (chainElement* p = pW->pFirst; p; p = p->pSucc)
            if (settingsDlg* pDlg = dynamic_cast<settingsDlg*>(p))
                v.push_back(pDlg);
        return v;
    }

    static bool itemDisabled(menuWindowTree* pW, USHORT id) {
        MRESULT mr = WinSendMsg(pW->hwndMenu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE),
                                MPFROMSHORT(MIA_DISABLED));
        return (LONGFROMMR(mr) & MIA_DISABLED) != 0;
    }
};
