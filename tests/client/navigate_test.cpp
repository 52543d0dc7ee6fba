// Navigation on the headless display: zooms by powers of two about a point that stays put,
// moves by whole pixels, a burst of notches as one Back step, Home, Escape and Ctrl+W; the
// picture after a move equals a fresh run's.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "viewerFixture.hpp"

namespace {

class navigateTest : public viewerFixture {
protected:
    std::vector<std::string> plugins() override { return {PLUGIN_RECORDER, PLUGIN_PLANESET}; }
    unsigned int threads() override { return 3; }

    void key(menuWindowTree* pW, USHORT usChar, USHORT usVKey, USHORT fs = 0) {
        pDisplay->typeKey(pW->hwndFrame, usChar, usVKey, fs | (usVKey ? KC_VIRTUALKEY : KC_CHAR));
        settle();
    }
    // A key while a continuous zoom may go on, whose frames keep the queue busy: pumps until
    // the window has taken it and shown a frame, or (a key let go) the zoom has stopped.
    void zoomKey(menuWindowTree* pW, USHORT usChar, USHORT fs = 0) {
        unsigned int cFrames = pW->cLiveFrames;
        pDisplay->typeKey(pW->hwndFrame, usChar, 0, fs | KC_CHAR);
        if (fs & KC_KEYUP)
            EXPECT_TRUE(pumpUntil([&] { return pW->iLiveSign == 0; }));
        else
            EXPECT_TRUE(pumpUntil([&] { return pW->iLiveSign != 0 && pW->cLiveFrames > cFrames; }));
    }
    // The plane point of pixel (x2 / 2, y2 / 2), in many bits.
    static void pointOf(const planeView& v, long x2, long y2, mpfr_t px, mpfr_t py) {
        mpfrValue sx(400), sy(400), t(400);
        viewStart(v, 400, px, py);
        viewStep(v, 400, sx.v, sy.v);
        mpfr_mul_d(t.v, sx.v, 0.5 * x2, MPFR_RNDN);
        mpfr_add(px, px, t.v, MPFR_RNDN);
        mpfr_mul_d(t.v, sy.v, 0.5 * y2, MPFR_RNDN);
        mpfr_sub(px, px, t.v, MPFR_RNDN);
        mpfr_mul_d(t.v, sy.v, 0.5 * x2, MPFR_RNDN);
        mpfr_add(py, py, t.v, MPFR_RNDN);
        mpfr_mul_d(t.v, sx.v, 0.5 * y2, MPFR_RNDN);
        mpfr_add(py, py, t.v, MPFR_RNDN);
    }
    // How far apart two plane points are, in steps of the view v.
    static double stepsApart(const planeView& v, const mpfr_t ax, const mpfr_t ay, const mpfr_t bx,
                             const mpfr_t by) {
        mpfrValue dx(400), dy(400), s(400), sx(400), sy(400);
        mpfr_sub(dx.v, ax, bx, MPFR_RNDN);
        mpfr_sub(dy.v, ay, by, MPFR_RNDN);
        mpfr_hypot(dx.v, dx.v, dy.v, MPFR_RNDN);
        viewStep(v, 400, sx.v, sy.v);
        mpfr_hypot(s.v, sx.v, sy.v, MPFR_RNDN);
        mpfr_div(dx.v, dx.v, s.v, MPFR_RNDN);
        return mpfr_get_d(dx.v, MPFR_RNDN);
    }
    // The first view with planeset, computed.
    void usePlaneset() {
        pWindow->stopCalculation();
        planeView v = pWindow->currentView();
        v.iIdSelected = 1;
        v.pPlugin = &plugin(1)->oEntries;
        pWindow->setView(v);
        pWindow->startCalculation();
        finishRun(pWindow);
    }
    // A zoom rectangle dragged in the first window, then "Zoom - New Window": two windows.
    bool selectAndOpenZoomed() {
        selectRectangle();
        return choose(pWindow, IDM_ZOOM_NEW) && windows().size() == 2u;
    }
    // From (500, 300) to (600, 300) of a 1024x768 window, in proportion in others.
    void selectRectangle() {
        const LONG x0 = windowWidth() * 500 / 1024, x1 = windowWidth() * 600 / 1024;
        const LONG y = windowHeight() * 300 / 768;
        pDisplay->pressButton(pWindow->hwndFrame, 1, x0, y);
        pDisplay->movePointer(pWindow->hwndFrame, x1, y);
        pDisplay->releaseButton(pWindow->hwndFrame, 1, x1, y);
        settle();
    }
    // How much wider view a is than view b (deep views too: a slow machine zooms deep).
    double widthRatio(const planeView& a, const planeView& b) {
        mpfrValue wa(400), wb(400);
        viewWidth(a, (unsigned)pWindow->oEngine.iSizeX, wa.v);
        viewWidth(b, (unsigned)pWindow->oEngine.iSizeX, wb.v);
        mpfr_div(wa.v, wa.v, wb.v, MPFR_RNDN);
        return mpfr_get_d(wa.v, MPFR_RNDN);
    }
    // Once the window's run has ended its picture is the one a fresh run of its view computes.
    void expectFreshRun(const char* pszWhat) {
        finishRun(pWindow);
        std::vector<BYTE> vShown = wholeBitmap(pWindow);
        pWindow->stopCalculation();
        pWindow->startCalculation();
        finishRun(pWindow);
        EXPECT_EQ(wholeBitmap(pWindow), vShown) << pszWhat;
    }
};

// A zoom about several points, of shallow and deep, turned and unturned views: the point under
// the pixel stays there to a hundredth of a step, the step is halved or doubled.
TEST_F(navigateTest, AZoomKeepsThePointUnderItsPixel) {
    const unsigned W = 1024, H = 768;
    planeView aViews[3];
    aViews[0] = firstView(W, H);
    ASSERT_TRUE(viewFromCentre("-0.75", "0.1", "0.01", 33.0, W, H, &aViews[1]));
    ASSERT_TRUE(viewFromCentre("-1.7497", "0.00001234", "1e-60", -70.0, W, H, &aViews[2]));
    struct {
        long x2, y2;
        int iLog2;
    } aCases[] = {{0, 0, 1}, {2046, 1534, 1}, {1023, 767, -1}, {300, 1200, 3}, {1999, 7, -2}};
    for (const planeView& v : aViews)
        for (const auto& c : aCases) {
            planeView z;
            ASSERT_TRUE(scaledView(v, c.x2, c.y2, c.iLog2, W, H, &z));
            mpfrValue ax(400), ay(400), bx(400), by(400);
            pointOf(v, c.x2, c.y2, ax.v, ay.v);
            pointOf(z, c.x2, c.y2, bx.v, by.v);
            EXPECT_LT(stepsApart(z, ax.v, ay.v, bx.v, by.v), 0.01)
                << v.xa << " about " << c.x2 << "," << c.y2 << " by 2^" << c.iLog2;
            mpfrValue s0(400), s1(400), t(400);
            viewStep(v, 400, s0.v, t.v);
            viewStep(z, 400, s1.v, t.v);
            mpfr_mul_2si(s1.v, s1.v, c.iLog2, MPFR_RNDN);
            EXPECT_TRUE(mpfr_equal_p(s0.v, s1.v)) << "the step scales by 2^" << c.iLog2;
        }
}

// Page Up three times and Page Down three times: one Back step for the burst, and the first
// view again exactly; + and - too.
TEST_F(navigateTest, ABurstOfNotchesIsOneStepAndReturnsExactly) {
    finishRun(pWindow);
    // However slow the machine, these notches are one burst.
    pWindow->tBurstGap = std::chrono::hours(1);
    planeView v0 = pWindow->currentView();
    const long x2 = pWindow->oEngine.iSizeX - 1, y2 = pWindow->oEngine.iSizeY - 1;
    key(pWindow, 0, VK_PAGEUP);
    planeView v1;
    ASSERT_TRUE(scaledView(v0, x2, y2, 1, (unsigned)pWindow->oEngine.iSizeX,
                           (unsigned)pWindow->oEngine.iSizeY, &v1));
    EXPECT_TRUE(sameView(pWindow->currentView(), v1));
    key(pWindow, '+', 0);
    key(pWindow, 0, VK_PAGEUP);
    EXPECT_EQ(pWindow->vHistory.size(), 1u) << "a burst is one Back step";
    key(pWindow, 0, VK_PAGEDOWN);
    key(pWindow, '-', 0);
    key(pWindow, 0, VK_PAGEDOWN);
    EXPECT_TRUE(sameView(pWindow->currentView(), v0)) << "in and out again is the view before";
    EXPECT_EQ(pWindow->vHistory.size(), 1u);
    key(pWindow, 0, VK_PAGEUP);
    key(pWindow, 0, VK_PAGEUP);
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    pWindow->stopCalculation();
    EXPECT_TRUE(sameView(pWindow->currentView(), v0));

    // Out no further than a plane a million wide.
    for (int i = 0; i < 30; i++)
        key(pWindow, 0, VK_PAGEDOWN);
    pWindow->stopCalculation();
    double dWidth = std::hypot(pWindow->currentView().xdx, pWindow->currentView().ydx) *
                    (double)pWindow->oEngine.iSizeX;
    EXPECT_LE(dWidth, 1e6);
    EXPECT_GT(dWidth, 1e6 / 2);
    pWindow->startCalculation();

    // Notches further apart than the gap are a zoom each.
    pWindow->tBurstGap = std::chrono::milliseconds(0);
    std::size_t cBefore = pWindow->vHistory.size();
    key(pWindow, 0, VK_PAGEUP);
    key(pWindow, 0, VK_PAGEUP);
    EXPECT_EQ(pWindow->vHistory.size(), cBefore + 2);
}

// The wheel zooms about the pointer: several places, a burst in and out again returns to the
// view before exactly, and the burst is one Back step.
TEST_F(navigateTest, TheWheelZoomsAboutThePointer) {
    finishRun(pWindow);
    pWindow->tBurstGap = std::chrono::hours(1);
    const unsigned W = (unsigned)pWindow->oEngine.iSizeX, H = (unsigned)pWindow->oEngine.iSizeY;
    for (POINTL ptl : {POINTL{0, 0}, POINTL{1023, 767}, POINTL{300, 500}, POINTL{700, 10}}) {
        planeView v0 = pWindow->currentView();
        std::size_t cHistory = pWindow->vHistory.size();
        pDisplay->turnWheel(pWindow->hwndFrame, ptl.x, ptl.y, 1);
        settle();
        pDisplay->turnWheel(pWindow->hwndFrame, ptl.x, ptl.y, 2);
        settle();
        // The pointer's window coordinates are the picture's column and line.
        long x2 = 2L * ptl.x, y2 = 2L * ptl.y;
        planeView expected;
        ASSERT_TRUE(scaledView(v0, x2, y2, 3, W, H, &expected));
        EXPECT_TRUE(sameView(pWindow->currentView(), expected)) << ptl.x << "," << ptl.y;
        pDisplay->turnWheel(pWindow->hwndFrame, ptl.x, ptl.y, -3);
        settle();
        EXPECT_TRUE(sameView(pWindow->currentView(), v0)) << ptl.x << "," << ptl.y;
        EXPECT_EQ(pWindow->vHistory.size(), cHistory + 1) << "a burst is one Back step";
        // The next place starts a burst of its own from a zoomed view, turned by the drags.
        pDisplay->turnWheel(pWindow->hwndFrame, ptl.x, ptl.y, 1);
        settle();
    }
}

// Z held zooms on towards the pointer until it is let go (its repeats change nothing), X
// zooms out; each zoom is one Back step, the pointer's plane point stays under it, and the
// picture after the stop is byte for byte a fresh run's.
// Continuous zooms compute frame after frame for as long as they go on: a smaller window keeps
// them quick under the sanitizers.
class liveNavigateTest : public navigateTest {
protected:
    LONG windowWidth() override { return 512; }
    LONG windowHeight() override { return 384; }
};

TEST_F(liveNavigateTest, ZAndXZoomOnUntilLetGoAndTheStopIsAFreshRun) {
    usePlaneset();
    const std::size_t cHistory = pWindow->vHistory.size();
    pDisplay->movePointer(pWindow->hwndFrame, 300, 200);
    settle();
    struct {
        USHORT usChar;
        int iSign;
    } aKeys[] = {{'z', 1}, {'X', -1}, {'Z', 1}};
    for (const auto& k : aKeys) {
        planeView v0 = pWindow->currentView();
        zoomKey(pWindow, k.usChar);
        ASSERT_TRUE(pumpUntil([&] { return pWindow->cLiveFrames >= 2; }));
        zoomKey(pWindow, k.usChar); // the key repeats while it is held
        zoomKey(pWindow, k.usChar);
        EXPECT_EQ(pWindow->iLiveSign, k.iSign);
        zoomKey(pWindow, k.usChar, KC_KEYUP);
        EXPECT_EQ(pWindow->iLiveSign, 0) << "letting go ends the zoom";
        double dRatio = widthRatio(pWindow->currentView(), v0);
        EXPECT_TRUE(k.iSign > 0 ? dRatio < 1.0 : dRatio > 1.0) << (char)k.usChar << dRatio;
        mpfrValue ax(400), ay(400), bx(400), by(400);
        pointOf(v0, 600, 400, ax.v, ay.v);
        pointOf(pWindow->currentView(), 600, 400, bx.v, by.v);
        EXPECT_LT(stepsApart(pWindow->currentView(), ax.v, ay.v, bx.v, by.v), 0.01);
        expectFreshRun("the stop's run is a fresh run of the view");
    }
    EXPECT_EQ(pWindow->vHistory.size(), cHistory + 3) << "each zoom is one Back step";

    // ] and [ double and halve the rate: a second of zoom at rate r is 2^(r / 2). From the
    // first view, which a slow machine's zooms above may have left far behind.
    key(pWindow, 0, VK_HOME);
    finishRun(pWindow);
    key(pWindow, ']', 0);
    EXPECT_EQ(pWindow->iZoomRate, 4);
    zoomKey(pWindow, 'z');
    double dScale0 = pWindow->oLiveGrid.dScale;
    pWindow->tLiveLast -= std::chrono::seconds(1);
    pWindow->zoomTick();
    EXPECT_GE(pWindow->oLiveGrid.dScale / dScale0, 4.0 * 0.999);
    EXPECT_LT(pWindow->oLiveGrid.dScale / dScale0, 4.0 * 2.0);
    zoomKey(pWindow, 'z', KC_KEYUP);
    key(pWindow, '[', 0);
    EXPECT_EQ(pWindow->iZoomRate, 2);
}

// A deep view zooms on by ordinary runs of the deep path, one after the other, and its stop
// leaves the picture of a fresh run.
TEST_F(liveNavigateTest, ADeepViewZoomsOnByRuns) {
    usePlaneset();
    planeView v = pWindow->currentView();
    const unsigned W = (unsigned)pWindow->oEngine.iSizeX, H = (unsigned)pWindow->oEngine.iSizeY;
    ASSERT_TRUE(viewFromCentre("-1.7497", "0.00001234", "1e-20", 20.0, W, H, &v));
    ASSERT_TRUE(v.isDeep());
    pWindow->stopCalculation();
    pWindow->setView(v);
    pWindow->startCalculation();
    finishRun(pWindow);
    zoomKey(pWindow, 'z');
    EXPECT_TRUE(pWindow->bLiveDeep);
    ASSERT_TRUE(pumpUntil([&] { return pWindow->cLiveFrames >= 3; }));
    zoomKey(pWindow, 'z', KC_KEYUP);
    ASSERT_TRUE(pWindow->currentView().isDeep());
    mpfrValue w0(400), w1(400);
    viewWidth(v, W, w0.v);
    viewWidth(pWindow->currentView(), W, w1.v);
    EXPECT_LT(mpfr_cmp(w1.v, w0.v), 0) << "zoomed in";
    expectFreshRun("the stop's run is a fresh run of the deep view");
}

// The middle button held still zooms in towards the pointer (with Ctrl out) until it is let go;
// moving while it zooms steers it. One Back step, no drag.
TEST_F(liveNavigateTest, TheMiddleButtonHeldStillZooms) {
    usePlaneset();
    for (USHORT fs : {USHORT(0), USHORT(KC_CTRL)}) {
        planeView v0 = pWindow->currentView();
        std::size_t cHistory = pWindow->vHistory.size();
        pDisplay->pressButton(pWindow->hwndFrame, 3, 400, 300, fs);
        ASSERT_TRUE(pumpUntil([&] { return pWindow->iLiveSign != 0; }, 10));
        EXPECT_EQ(pWindow->iLiveSign, fs ? -1 : 1);
        EXPECT_EQ(pWindow->iPanButton, 0) << "a hold is no drag";
        unsigned int cFrames = pWindow->cLiveFrames;
        pDisplay->movePointer(pWindow->hwndFrame, 500, 320);
        ASSERT_TRUE(pumpUntil([&] { return pWindow->cLiveFrames >= cFrames + 1; }));
        pDisplay->releaseButton(pWindow->hwndFrame, 3, 500, 320);
        settle();
        EXPECT_EQ(pWindow->iLiveSign, 0);
        double dRatio = widthRatio(pWindow->currentView(), v0);
        EXPECT_TRUE(fs ? dRatio > 1.0 : dRatio < 1.0) << dRatio;
        EXPECT_EQ(pWindow->vHistory.size(), cHistory + 1);
        finishRun(pWindow);
    }
}

// Zooms started and stopped at once many times, by key and by button, and a window closed
// while it zooms: no thread or lock is left, and the next run completes.
TEST_F(liveNavigateTest, ContinuousZoomsStartedStoppedAndClosedMidway) {
    usePlaneset();
    for (int i = 0; i < 30; i++) {
        USHORT usChar = i % 2 ? 'x' : 'z';
        if (i % 3 == 0) {
            zoomKey(pWindow, usChar);
        } else {
            // Let go before the first frame.
            pDisplay->typeKey(pWindow->hwndFrame, usChar, 0, KC_CHAR);
            settle(1);
        }
        zoomKey(pWindow, usChar, KC_KEYUP);
        EXPECT_EQ(pWindow->iLiveSign, 0);
        if (i % 5 == 0)
            key(pWindow, 0, VK_PAGEUP); // another zoom in between
    }
    EXPECT_FALSE(pWindow->oZoomTicker.running());
    finishRun(pWindow);

    ASSERT_TRUE(selectAndOpenZoomed());
    menuWindowTree* pSecond = window(1);
    pDisplay->movePointer(pSecond->hwndFrame, 100, 100);
    zoomKey(pSecond, 'z');
    ASSERT_TRUE(pumpUntil([&] { return pSecond->cLiveFrames >= 2; }));
    pDisplay->askClose(pSecond->hwndFrame);
    settle();
    EXPECT_EQ(windows().size(), 1u) << "closed while it zoomed";
    finishRun(pWindow);
    // The last window goes with the fixture while it zooms.
    zoomKey(pWindow, 'z');
}

// The middle button, and the left one with Shift, drag the picture: one Back step a drag, the
// view moved by the drag's pixels, no zoom rectangle; a click without a move changes nothing.
TEST_F(navigateTest, DraggingMovesTheView) {
    finishRun(pWindow);
    struct drag {
        int iButton;
        USHORT fs;
        LONG x0, y0, x1, y1;
    } aDrags[] = {
        {3, 0, 100, 100, 130, 80}, {1, KC_SHIFT, 500, 400, 420, 460}, {3, 0, 50, 50, 50, 50}};
    for (const drag& d : aDrags) {
        planeView v0 = pWindow->currentView();
        std::size_t cHistory = pWindow->vHistory.size();
        pDisplay->pressButton(pWindow->hwndFrame, d.iButton, d.x0, d.y0, d.fs);
        pDisplay->movePointer(pWindow->hwndFrame, (d.x0 + d.x1) / 2, (d.y0 + d.y1) / 2);
        pDisplay->movePointer(pWindow->hwndFrame, d.x1, d.y1);
        pDisplay->releaseButton(pWindow->hwndFrame, d.iButton, d.x1, d.y1);
        settle();
        EXPECT_EQ(pWindow->eZoomState, 0u) << "a drag that moves the picture selects nothing";
        EXPECT_EQ(pWindow->iPanDx, d.x1 - d.x0);
        EXPECT_EQ(pWindow->iPanDy, d.y1 - d.y0);
        if (d.x0 == d.x1 && d.y0 == d.y1) {
            EXPECT_TRUE(sameView(pWindow->currentView(), v0));
            EXPECT_EQ(pWindow->vHistory.size(), cHistory);
            continue;
        }
        planeView expected;
        ASSERT_TRUE(movedView(v0, pWindow->iPanDx, pWindow->iPanDy,
                              (unsigned)pWindow->oEngine.iSizeX, (unsigned)pWindow->oEngine.iSizeY,
                              &expected));
        EXPECT_TRUE(sameView(pWindow->currentView(), expected));
        EXPECT_EQ(pWindow->vHistory.size(), cHistory + 1);
        finishRun(pWindow);
    }
}

// An arrow moves the view by an eighth of the window; after the run the picture is the one a
// fresh run of that view computes.
TEST_F(navigateTest, ArrowsMoveByWholePixelsAndThePictureIsAFreshRuns) {
    usePlaneset();
    planeView v0 = pWindow->currentView();
    const long W = pWindow->oEngine.iSizeX, H = pWindow->oEngine.iSizeY;
    struct {
        USHORT usVKey;
        long dx, dy;
    } aKeys[] = {
        {VK_RIGHT, -(W / 8), 0}, {VK_UP, 0, -(H / 8)}, {VK_LEFT, W / 8, 0}, {VK_DOWN, 0, H / 8}};
    planeView v = v0;
    for (const auto& k : aKeys) {
        key(pWindow, 0, k.usVKey);
        planeView expected;
        ASSERT_TRUE(movedView(v, k.dx, k.dy, (unsigned)W, (unsigned)H, &expected));
        EXPECT_TRUE(sameView(pWindow->currentView(), expected)) << k.usVKey;
        EXPECT_EQ(pWindow->currentView().xa, v.xa - (double)k.dx * v.xdx + (double)k.dy * v.ydx);
        v = pWindow->currentView();
        expectFreshRun("a fresh run of the moved view");
    }
    EXPECT_EQ(pWindow->vHistory.size(), 4u) << "each move is one Back step";
}

// Home shows the first view with the window's plug-in and limits; Escape drops a shown zoom
// rectangle; Ctrl+W closes the window.
TEST_F(navigateTest, HomeEscapeAndCtrlW) {
    finishRun(pWindow);
    planeView v0 = pWindow->currentView();
    key(pWindow, 0, VK_PAGEUP);
    key(pWindow, 0, VK_LEFT);
    ASSERT_FALSE(sameView(pWindow->currentView(), v0));
    key(pWindow, 0, VK_HOME);
    pWindow->stopCalculation();
    EXPECT_TRUE(sameView(pWindow->currentView(), v0));
    pWindow->startCalculation();

    selectRectangle();
    ASSERT_EQ(pWindow->eZoomState, 3u);
    EXPECT_FALSE(itemDisabled(pWindow, IDM_ZOOM_OLD));
    key(pWindow, 0, VK_ESC);
    EXPECT_EQ(pWindow->eZoomState, 0u);
    EXPECT_TRUE(itemDisabled(pWindow, IDM_ZOOM_OLD));
    EXPECT_TRUE(itemDisabled(pWindow, IDM_ZOOM_NEW));

    ASSERT_TRUE(selectAndOpenZoomed());
    key(window(1), 'w', 0, KC_CTRL);
    EXPECT_EQ(windows().size(), 1u) << "Ctrl+W closes the window it is typed in";
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    ASSERT_EQ(windows().size(), 2u);
    ASSERT_TRUE(choose(window(1), IDM_CLOSE));
    EXPECT_EQ(windows().size(), 1u) << "so does Close Window";
}

} // namespace
