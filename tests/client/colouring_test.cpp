// The viewer's colourings, in process on the headless display with planeset (and the recorder,
// which has no raw entry): the Colouring submenu and its checks, a recolouring from the kept values
// after a change of mode, density or offset (no new run, the bytes of a fresh computation in that
// colouring), the keys and the dialog with its refusals, Save, Open and Back in Smooth, and a
// plug-in without the raw entry.
#include "viewerFixture.hpp"

#include "picture/picture.hpp"

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace {

class colouringTest : public viewerFixture {
protected:
    std::vector<std::string> plugins() override { return {PLUGIN_RECORDER, PLUGIN_PLANESET}; }
    unsigned int threads() override { return 3; }
    std::string sDir;

    void SetUp() override {
        viewerFixture::SetUp();
        char acDir[] = "/tmp/tessra-colouring-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        sDir = acDir;
        // planeset, plug-in 1, computes the window's picture.
        finishRun(pWindow);
        usePlugin(pWindow, 1);
        finishRun(pWindow);
    }
    void usePlugin(menuWindowTree* pW, unsigned int iId) {
        pW->stopCalculation();
        pW->oEngine.oView.iIdSelected = iId;
        pW->oEngine.oView.pPlugin = &plugin(iId)->oEntries;
        pW->startCalculation();
    }
    void TearDown() override {
        viewerFixture::TearDown();
        unlink((sDir + "/smooth.png").c_str());
        rmdir(sDir.c_str());
    }

    // The window's view computed afresh in colouring c, line by line from the running sum, with
    // the plug-in's own entries: the line entry for Bands, else the raw entry and the colouring.
    static std::vector<BYTE> fresh(menuWindowTree* pW, const colouringChoice& c) {
        const planeView& v = pW->currentView();
        const unsigned int cx = (unsigned int)pW->oEngine.iSizeX;
        std::vector<BYTE> ab;
        std::vector<BYTE> line(cx);
        std::vector<rawPixel> raw(cx);
        std::vector<rawValue> values(cx);
        double xl = v.xa, yl = v.ya;
        for (int j = 0; j < pW->oEngine.iSizeY; j++) {
            if (c.isBands()) {
                v.pPlugin->pFctCalculate(cx, 256, v.iMaxIterations, line.data(), v.dLimit, v.xdx,
                                         v.ydx, xl, yl);
            } else {
                v.pPlugin->pFctRawLine(cx, v.iMaxIterations, raw.data(), v.dLimit, v.xdx, v.ydx, xl,
                                       yl, TESSRA_RAW_DISTANCE);
                rawValues(raw.data(), cx, v.dLimit, std::hypot(v.xdx, v.ydx), values.data());
                colourValues(values.data(), cx, c, 256, line.data());
            }
            ab.insert(ab.end(), line.begin(), line.end());
            xl = xl - v.ydx;
            yl = yl + v.xdx;
        }
        return ab;
    }
    bool checked(menuWindowTree* pW, USHORT id) {
        MRESULT mr = WinSendMsg(pW->hwndMenu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE),
                                MPFROMSHORT(MIA_CHECKED));
        return (LONGFROMMR(mr) & MIA_CHECKED) != 0;
    }
    void typeChar(menuWindowTree* pW, char c) {
        pDisplay->typeKey(pW->hwndFrame, (USHORT)c, 0, KC_CHAR);
        settle();
    }
    colouringDlg* dialog(menuWindowTree* pW) {
        for (chainElement* p = pW->pFirst; p; p = p->pSucc)
            if (colouringDlg* pDlg = dynamic_cast<colouringDlg*>(p))
                return pDlg;
        return nullptr;
    }
};

// Bands is the default; Smooth computes once (a raw run), and from then on every change of mode,
// density or offset, by the menu, the keys or the dialog, recolours without a run and gives the
// bytes of a fresh computation in the new colouring, Bands byte for byte the line entry's.
TEST_F(colouringTest, changesRecolourTheKeptValuesAsAFreshComputationWould) {
    fullSize(pWindow);
    EXPECT_TRUE(pWindow->oEngine.oColouring.isBands());
    EXPECT_TRUE(checked(pWindow, IDM_COLOUR_BANDS));
    EXPECT_EQ(wholeBitmap(pWindow), fresh(pWindow, colouringChoice{}));

    ASSERT_TRUE(choose(pWindow, IDM_COLOUR_SMOOTH));
    finishRun(pWindow);
    colouringChoice c{colouringMode::smooth, 4.0, 0.0};
    ASSERT_TRUE(pWindow->oEngine.oColouring == c);
    EXPECT_TRUE(checked(pWindow, IDM_COLOUR_SMOOTH));
    EXPECT_FALSE(checked(pWindow, IDM_COLOUR_BANDS));
    ASSERT_TRUE(pWindow->rawComplete());
    EXPECT_EQ(wholeBitmap(pWindow), fresh(pWindow, c));

    // Each step: what it does, then no run started and the fresh bytes.
    struct step {
        const char* pszWhat;
        USHORT idMenu; // 0: the key
        char cKey;
        colouringChoice want;
    };
    const step aSteps[] = {
        {"density doubled", 0, '*', {colouringMode::smooth, 8.0, 0.0}},
        {"offset up a slot", 0, '.', {colouringMode::smooth, 8.0, 1.0}},
        {"offset up 16", 0, '>', {colouringMode::smooth, 8.0, 17.0}},
        {"Distance", IDM_COLOUR_DISTANCE, 0, {colouringMode::distance, 8.0, 17.0}},
        {"density halved", 0, '/', {colouringMode::distance, 4.0, 17.0}},
        {"Bands", IDM_COLOUR_BANDS, 0, {colouringMode::bands, 4.0, 17.0}},
        {"M: the next mode", 0, 'm', {colouringMode::smooth, 4.0, 17.0}},
        {"offset down a slot", 0, ',', {colouringMode::smooth, 4.0, 16.0}},
    };
    for (const step& s : aSteps) {
        SCOPED_TRACE(s.pszWhat);
        unsigned int iRun = pWindow->iRun;
        if (s.idMenu != 0)
            ASSERT_TRUE(choose(pWindow, s.idMenu));
        else
            typeChar(pWindow, s.cKey);
        EXPECT_EQ(pWindow->iRun, iRun) << "no run started";
        EXPECT_EQ(threadCount(pWindow), 0u);
        ASSERT_TRUE(pWindow->oEngine.oColouring == s.want);
        EXPECT_TRUE(checked(pWindow, (USHORT)(IDM_COLOUR_BANDS + (int)s.want.eMode)));
        EXPECT_EQ(wholeBitmap(pWindow), fresh(pWindow, s.want));
    }

    // The dialog (Ctrl+K): fields it cannot take are refused as in the other dialogs.
    struct badField {
        USHORT id;
        const char* pszText;
        const char* pszSays;
    };
    const badField aBad[] = {{IDD_COL_DENSITY, "abc", "density must be a number"},
                             {IDD_COL_DENSITY, "0", "density must be a number"},
                             {IDD_COL_DENSITY, "5000", "density must be a number"},
                             {IDD_COL_OFFSET, "nan", "offset must be a number"},
                             {IDD_COL_OFFSET, "2e6", "offset must be a number"}};
    for (const badField& b : aBad) {
        SCOPED_TRACE(b.pszText);
        pDisplay->typeKey(pWindow->hwndFrame, 0x0B, 0, KC_CHAR | KC_CTRL);
        settle();
        colouringDlg* pDlg = dialog(pWindow);
        ASSERT_NE(pDlg, nullptr);
        HWND hwndDlg = pDlg->hwndClient;
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, b.id, b.pszText));
        std::string sSays = okRefused(hwndDlg, b.id, IDD_COL_MESSAGE, (LONG)std::strlen(b.pszText));
        EXPECT_NE(sSays.find(b.pszSays), std::string::npos) << sSays;
        EXPECT_EQ(pWindow->oEngine.oColouring.dDensity, 4.0) << "nothing was applied";
        ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_CANCEL));
        settle();
    }
    ASSERT_TRUE(choose(pWindow, IDM_COLOUR_DIALOG));
    colouringDlg* pDlg = dialog(pWindow);
    ASSERT_NE(pDlg, nullptr);
    std::string sShown;
    ASSERT_TRUE(pDisplay->controlText(pDlg->hwndClient, IDD_COL_DENSITY, &sShown));
    EXPECT_EQ(sShown, "4");
    ASSERT_TRUE(pDisplay->typeText(pDlg->hwndClient, IDD_COL_DENSITY, "2.5"));
    ASSERT_TRUE(pDisplay->typeText(pDlg->hwndClient, IDD_COL_OFFSET, "-7.5"));
    unsigned int iRun = pWindow->iRun;
    ASSERT_TRUE(pDisplay->pressButton(pDlg->hwndClient, DID_OK));
    settle();
    EXPECT_EQ(dialog(pWindow), nullptr);
    EXPECT_EQ(pWindow->iRun, iRun);
    colouringChoice want{colouringMode::smooth, 2.5, -7.5};
    ASSERT_TRUE(pWindow->oEngine.oColouring == want);
    EXPECT_EQ(wholeBitmap(pWindow), fresh(pWindow, want));
}

// Save writes the colouring into the picture (and its bytes); Open gives a window in that
// colouring with the same picture; a zoom and Back compute in the window's colouring.
TEST_F(colouringTest, saveOpenAndBackKeepTheColouring) {
    colouringChoice c{colouringMode::distance, 6.0, 3.0};
    pWindow->setColouring(c);
    finishRun(pWindow);
    std::vector<BYTE> vShown = wholeBitmap(pWindow);
    EXPECT_EQ(vShown, fresh(pWindow, c));
    std::string p = sDir + "/smooth.png";
    pDisplay->answerFileDialog(p.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    pictureView view{};
    std::vector<unsigned char> pixels;
    ASSERT_EQ(readPicture(p.c_str(), &view, &pixels, nullptr, nullptr, nullptr, nullptr, 0),
              pictureOk);
    EXPECT_TRUE(view.oColouring == c);
    EXPECT_EQ(pixels, vShown);

    pDisplay->answerFileDialog(p.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_OPEN));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pOpened = window(1);
    finishRun(pOpened);
    EXPECT_TRUE(pOpened->oEngine.oColouring == c);
    EXPECT_TRUE(checked(pOpened, IDM_COLOUR_DISTANCE));
    EXPECT_EQ(wholeBitmap(pOpened), vShown);

    // Zoom in place by a notch of the wheel, then Back: both computed in Distance.
    pWindow->zoomAbout(600, 500, 8);
    finishRun(pWindow);
    EXPECT_TRUE(pWindow->rawComplete());
    EXPECT_EQ(wholeBitmap(pWindow), fresh(pWindow, c));
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    finishRun(pWindow);
    EXPECT_EQ(wholeBitmap(pWindow), vShown);
}

// Runs in Smooth stopped while their threads are inside the raw entry (a kill there unwinds the
// line's buffers) and a change of colouring during a run (which stops it and computes again):
// the next complete run is a fresh computation's picture.
TEST_F(colouringTest, stopsDuringRawRunsLeaveTheNextRunComplete) {
    pWindow->stopCalculation();
    pWindow->oEngine.oView.iMaxIterations = 20000;
    pWindow->oEngine.oColouring = colouringChoice{colouringMode::smooth, 4.0, 0.0};
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(pWindow->startCalculation());
        const unsigned int iWant = (unsigned int)(i % 5) * 40;
        ASSERT_TRUE(pumpUntil([&] { return pWindow->iRawLines.load() >= iWant; }));
        pWindow->stopCalculation();
        EXPECT_EQ(threadCount(pWindow), 0u);
    }
    ASSERT_TRUE(pWindow->startCalculation());
    ASSERT_TRUE(pumpUntil([&] { return pWindow->iRawLines.load() >= 10; }));
    colouringChoice c{colouringMode::distance, 4.0, 0.0};
    pWindow->setColouring(c);
    finishRun(pWindow);
    ASSERT_TRUE(pWindow->rawComplete());
    EXPECT_EQ(wholeBitmap(pWindow), fresh(pWindow, c));
}

// A plug-in without the raw entry keeps its Bands picture whatever is chosen, and nothing is
// computed again; the choice is kept for when the window shows a plug-in that has one.
TEST_F(colouringTest, aPluginWithoutTheRawEntryStaysBands) {
    usePlugin(pWindow, 0);
    ASSERT_FALSE(pWindow->currentView().pPlugin->hasRaw());
    finishRun(pWindow);
    std::vector<BYTE> vBands = wholeBitmap(pWindow);
    unsigned int iRun = pWindow->iRun;
    ASSERT_TRUE(choose(pWindow, IDM_COLOUR_SMOOTH));
    EXPECT_EQ(pWindow->iRun, iRun);
    EXPECT_EQ(pWindow->oEngine.oColouring.eMode, colouringMode::smooth);
    EXPECT_EQ(wholeBitmap(pWindow), vBands);
}

} // namespace
