// The Location dialog on the headless display: the view by centre, width, rotation and
// iteration limit; bad fields refused with a message; untouched fields keep the exact view;
// deep views reached by zooming show their depth in the title.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>

#include "viewerFixture.hpp"

namespace {

class locationTest : public viewerFixture {
protected:
    // The Location dialog opened by its key, or NULLHANDLE.
    HWND openLocation(menuWindowTree* pW) {
        pDisplay->typeKey(pW->hwndFrame, 'l', 0, KC_CHAR | KC_CTRL);
        settle();
        for (chainElement* p = pW->pFirst; p; p = p->pSucc)
            if (locationDlg* pDlg = dynamic_cast<locationDlg*>(p))
                return pDlg->hwndClient;
        return NULLHANDLE;
    }
    std::string text(HWND hwndDlg, USHORT id) {
        std::string s;
        EXPECT_TRUE(pDisplay->controlText(hwndDlg, id, &s));
        return s;
    }
    std::string title(menuWindowTree* pW) {
        char ac[256] = "";
        WinQueryWindowText(pW->hwndFrame, sizeof ac, ac);
        return ac;
    }
};

// Each bad field: a message in the dialog naming what is wrong, the field selected with the
// focus, a beep, the dialog open, nothing computed or remembered.
TEST_F(locationTest, BadFieldsAreRefusedWithAMessage) {
    finishRun(pWindow);
    std::string sLong(100001, '7');
    struct badField {
        USHORT id;
        std::string sText;
        const char* pszMessage;
    };
    const badField aCases[] = {
        {IDD_LOC_RE, "", "The real part of the centre is empty."},
        {IDD_LOC_RE, "-0.5x", "The real part of the centre is not a finite number."},
        {IDD_LOC_IM, "nan", "The imaginary part of the centre is not a finite number."},
        {IDD_LOC_IM, sLong, "The imaginary part of the centre has more than 100000 characters."},
        {IDD_LOC_WIDTH, "0", "The width must be above 0."},
        {IDD_LOC_WIDTH, "-1e-20", "The width must be above 0."},
        {IDD_LOC_WIDTH, "NaN", "The width is not a finite number."},
        {IDD_LOC_WIDTH, "1e", "The width is not a finite number."},
        {IDD_LOC_ROTATION, "ninety", "The rotation is not a finite number of degrees."},
        {IDD_LOC_ROTATION, "inf", "The rotation is not a finite number of degrees."},
        {IDD_LOC_ITERATIONS, "0",
         "The iteration limit must be a whole number from 1 to 4294967295."},
        {IDD_LOC_ITERATIONS, "4294967296",
         "The iteration limit must be a whole number from 1 to 4294967295."},
        {IDD_LOC_ITERATIONS, "12.5",
         "The iteration limit must be a whole number from 1 to 4294967295."},
    };
    unsigned int cCalls = oRec.pCalls();
    for (const badField& b : aCases) {
        SCOPED_TRACE(b.sText.substr(0, 20));
        HWND hwndDlg = openLocation(pWindow);
        ASSERT_NE(hwndDlg, NULLHANDLE);
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, b.id, b.sText.c_str()));
        settle();
        EXPECT_EQ(okRefused(hwndDlg, b.id, IDD_LOC_MESSAGE,
                            (LONG)std::min<std::size_t>(b.sText.size(), 0xFFFF)),
                  b.pszMessage);
        EXPECT_EQ(pWindow->vHistory.size(), 0u) << "nothing was applied";
        ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_CANCEL));
        settle();
    }
    EXPECT_EQ(oRec.pCalls(), cCalls) << "nothing was computed";
}

// OK with nothing edited changes nothing; a new iteration limit keeps the place to the bit; a
// typed centre and width give the view of that centre and width, which Back undoes.
TEST_F(locationTest, OkAppliesWhatWasTyped) {
    finishRun(pWindow);
    planeView v0 = pWindow->currentView();
    HWND hwndDlg = openLocation(pWindow);
    ASSERT_NE(hwndDlg, NULLHANDLE);
    EXPECT_EQ(text(hwndDlg, IDD_LOC_ITERATIONS), "255");
    EXPECT_EQ(text(hwndDlg, IDD_LOC_ROTATION), "0");
    EXPECT_EQ(std::stod(text(hwndDlg, IDD_LOC_RE)), -0.5);
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
    settle();
    EXPECT_FALSE(pDisplay->hasWindow(hwndDlg));
    EXPECT_EQ(pWindow->vHistory.size(), 0u);

    hwndDlg = openLocation(pWindow);
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_ITERATIONS, "4294967295"));
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
    settle();
    pWindow->stopCalculation();
    planeView v1 = pWindow->currentView();
    EXPECT_EQ(v1.iMaxIterations, 4294967295u);
    EXPECT_EQ(v1.xa, v0.xa);
    EXPECT_EQ(v1.ya, v0.ya);
    EXPECT_EQ(v1.xdx, v0.xdx);
    EXPECT_EQ(v1.ydx, v0.ydx);

    const char* pszRe = "-0.74364388703715870475219150611477416089";
    const char* pszIm = "0.131825904205311970493132056385139";
    hwndDlg = openLocation(pWindow);
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_RE, pszRe));
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_IM, pszIm));
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_WIDTH, "1e-30"));
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_ROTATION, "30"));
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_ITERATIONS, "300"));
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
    settle();
    pWindow->stopCalculation();
    planeView expected = v1;
    ASSERT_TRUE(viewFromCentre(pszRe, pszIm, "1e-30", 30.0, (unsigned)pWindow->oEngine.iSizeX,
                               (unsigned)pWindow->oEngine.iSizeY, &expected));
    expected.iMaxIterations = 300;
    EXPECT_TRUE(sameView(pWindow->currentView(), expected));
    EXPECT_TRUE(pWindow->currentView().isDeep());
    EXPECT_EQ(title(pWindow), "Tessra - 1.0e-30");
    EXPECT_EQ(pWindow->vHistory.size(), 2u);

    // The dialog shows the deep centre with all its digits: OK again keeps it to the bit.
    hwndDlg = openLocation(pWindow);
    EXPECT_EQ(text(hwndDlg, IDD_LOC_RE).substr(0, 20), "-7.43643887037158704");
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_LOC_ITERATIONS, "301"));
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
    settle();
    pWindow->stopCalculation();
    expected.iMaxIterations = 301;
    EXPECT_TRUE(sameView(pWindow->currentView(), expected));

    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    pWindow->stopCalculation();
    EXPECT_TRUE(sameView(pWindow->currentView(), v1));
    EXPECT_EQ(title(pWindow), "Tessra");
}

// Zooming in place by rectangles of a few pixels reaches a deep view; the window's view is the
// rule's at every step, Save and Open keep it to the last digit.
TEST_F(locationTest, RectangleZoomsReachDeepViewsAndSaveOpenKeepThem) {
    finishRun(pWindow);
    planeView v = pWindow->currentView();
    const int W = pWindow->oEngine.iSizeX, H = pWindow->oEngine.iSizeY;
    for (int i = 0; i < 12; i++) {
        // A rectangle 4 pixels long: 256 times smaller each time.
        pDisplay->pressButton(pWindow->hwndFrame, 1, 500, 300);
        pDisplay->movePointer(pWindow->hwndFrame, 502, 301);
        pDisplay->releaseButton(pWindow->hwndFrame, 1, 502, 301);
        settle();
        zoomSelection sel{pWindow->iZoomXA, pWindow->iZoomYA, pWindow->iZoomXE, pWindow->iZoomYE};
        ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
        pWindow->stopCalculation();
        planeView expected;
        ASSERT_TRUE(zoomedView(v, sel, W, H, &expected));
        EXPECT_TRUE(sameView(pWindow->currentView(), expected)) << "zoom " << i;
        v = pWindow->currentView();
    }
    ASSERT_TRUE(v.isDeep());
    EXPECT_NE(title(pWindow).find("Tessra - "), std::string::npos);

    char acDir[] = "/tmp/tessra-location-XXXXXX";
    ASSERT_NE(mkdtemp(acDir), nullptr);
    std::string sFile = std::string(acDir) + "/deep.png";
    pDisplay->answerFileDialog(sFile.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    pDisplay->answerFileDialog(sFile.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_OPEN));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pOpened = window(1);
    pOpened->stopCalculation();
    EXPECT_TRUE(sameView(pOpened->currentView(), v));
    EXPECT_TRUE(mpfr_equal_p(pOpened->currentView().pDeep->x, v.pDeep->x));
    unlink(sFile.c_str());
    rmdir(acDir);
}

// At a deep view the Settings dialog keeps every coordinate the user did not edit exactly: a
// change of the iterations alone leaves the place as it was (its fields show seven digits).
// Zoom - New Window zooms a deep view in many bits too.
TEST_F(locationTest, SettingsAndNewWindowsKeepDeepViewsExact) {
    finishRun(pWindow);
    planeView v = pWindow->currentView();
    ASSERT_TRUE(viewFromCentre("-1.7685", "0.0022377865684425632583781903584419743345837659195",
                               "2e-35", 10.0, (unsigned)pWindow->oEngine.iSizeX,
                               (unsigned)pWindow->oEngine.iSizeY, &v));
    pWindow->stopCalculation();
    pWindow->setView(v);
    pWindow->startCalculation();
    finishRun(pWindow);
    ASSERT_TRUE(choose(pWindow, IDM_SETTINGS));
    std::vector<settingsDlg*> vDialogs = dialogs(pWindow);
    ASSERT_FALSE(vDialogs.empty());
    HWND hwndDlg = vDialogs.back()->hwndClient;
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_ITERATIONS, "777"));
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
    settle();
    pWindow->stopCalculation();
    planeView expected = v;
    expected.iMaxIterations = 777;
    EXPECT_TRUE(sameView(pWindow->currentView(), expected));

    pDisplay->pressButton(pWindow->hwndFrame, 1, 400, 300);
    pDisplay->movePointer(pWindow->hwndFrame, 420, 290);
    pDisplay->releaseButton(pWindow->hwndFrame, 1, 420, 290);
    settle();
    zoomSelection sel{pWindow->iZoomXA, pWindow->iZoomYA, pWindow->iZoomXE, pWindow->iZoomYE};
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pNew = window(1);
    pNew->stopCalculation();
    planeView zoomed;
    ASSERT_TRUE(
        zoomedView(expected, sel, pWindow->oEngine.iSizeX, pWindow->oEngine.iSizeY, &zoomed));
    EXPECT_TRUE(sameView(pNew->currentView(), zoomed));
    EXPECT_TRUE(pNew->currentView().isDeep());
}

// A window computing deep views of the probe plug-in on four threads.
class deepRunTest : public locationTest {
protected:
    std::vector<std::string> plugins() override { return {PLUGIN_RECORDER, PLUGIN_DEEPPROBE}; }
    unsigned int threads() override { return 4; }
};

// Stopping a deep run again and again, during its preparation (which waits for the stop) and
// during its lines: each stop returns promptly, every preparation made is released, and the
// picture of a run left to finish is whole.
TEST_F(deepRunTest, StopsDuringThePreparationAndTheLinesLeaveNothingBehind) {
    typedef void (*pFctReset)(std::uint32_t);
    typedef std::uint32_t (*pFctCount)();
    pFctReset pReset = nullptr, pWait = nullptr;
    pFctCount pMade = nullptr, pReleases = nullptr, pInPrepare = nullptr;
    HMODULE hmod = plugin(1)->hDLL;
    ASSERT_EQ(DosQueryProcAddr(hmod, 0, "probeReset", (PFN*)&pReset), NO_ERROR);
    ASSERT_EQ(DosQueryProcAddr(hmod, 0, "probeMade", (PFN*)&pMade), NO_ERROR);
    ASSERT_EQ(DosQueryProcAddr(hmod, 0, "probeWaitForStop", (PFN*)&pWait), NO_ERROR);
    ASSERT_EQ(DosQueryProcAddr(hmod, 0, "probeReleases", (PFN*)&pReleases), NO_ERROR);
    ASSERT_EQ(DosQueryProcAddr(hmod, 0, "probeInPrepare", (PFN*)&pInPrepare), NO_ERROR);
    finishRun(pWindow);
    planeView v = pWindow->currentView();
    ASSERT_TRUE(viewFromCentre("-1.25", "0.0625", "1e-50", 0.0, (unsigned)pWindow->oEngine.iSizeX,
                               (unsigned)pWindow->oEngine.iSizeY, &v));
    v.iIdSelected = 1;
    v.pPlugin = &plugin(1)->oEntries;
    pReset(0);
    for (int i = 0; i < 20; i++) {
        pWindow->stopCalculation();
        // Even rounds: the preparation waits for the stop.
        pWait(i % 2 == 0 ? 1 : 0);
        pWindow->setView(v);
        pWindow->startCalculation();
        if (i % 2 == 0) {
            ASSERT_TRUE(pumpUntil([&] { return pInPrepare() != 0; }));
        }
        auto t0 = std::chrono::steady_clock::now();
        pWindow->stopCalculation();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "round " << i;
        EXPECT_EQ(threadCount(pWindow), 0u);
    }
    pWait(0);
    pWindow->startCalculation();
    finishRun(pWindow);
    std::vector<BYTE> vLine = bitmapLine(pWindow, 10);
    EXPECT_NE(vLine[0], 0) << "the deep lines arrived";
    // A shallow run releases the last deep run's preparation: every one made is released.
    pWindow->stopCalculation();
    pWindow->setView(
        firstView((unsigned)pWindow->oEngine.iSizeX, (unsigned)pWindow->oEngine.iSizeY));
    pWindow->oEngine.oView.pPlugin = &plugin(0)->oEntries;
    pWindow->startCalculation();
    finishRun(pWindow);
    EXPECT_EQ(pReleases(), pMade());
}

} // namespace
