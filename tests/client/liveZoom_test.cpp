// The frames of a continuous zoom against their own rule: every shown pixel is the plug-in's
// value at the point its column and row stand for, and that point lies within one step of the
// frame's grid point (within half a step each way when the deadline leaves time), for a table
// of zoom factors in and out, about points inside and outside the picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "client/liveZoom.hpp"
#include "viewerFixture.hpp"

namespace {

class liveZoomTest : public viewerFixture {
protected:
    std::vector<std::string> plugins() override { return {PLUGIN_RECORDER, PLUGIN_PLANESET}; }
};

// Reuse of nearest lines: the plan of one axis.
TEST(planAxisTest, NearestWithinHalfAStepIsReused) {
    std::vector<double> vOld = {0, 1, 2, 3, std::nan(""), 5};
    axisPlan p;
    planAxis(vOld, 0.0, 1.0, 6, &p); // the same grid: all reused but the unknown line
    EXPECT_EQ(p.veUse, (std::vector<unsigned char>{0, 0, 0, 0, axisPlan::must, 0}));
    EXPECT_NE(p.viSource[4], 4) << "the unknown line is never a source";
    planAxis(vOld, 0.3, 1.0, 6, &p); // off by 0.3 steps
    EXPECT_EQ(p.veUse[0], axisPlan::reused);
    EXPECT_DOUBLE_EQ(p.vPos[0], 0.0);
    planAxis(vOld, 0.6, 1.0, 6, &p); // off by 0.4 towards the next
    EXPECT_EQ(p.viSource[0], 1);
    planAxis(vOld, 0.0, 1.5, 3, &p); // 0, 0.667, 1.333: 0.333 old = 0.5 new steps off
    EXPECT_EQ(p.veUse[1], axisPlan::reused);
    planAxis(vOld, 0.0, 1.6, 3, &p); // 0.375 old = 0.6 new steps: may be computed
    EXPECT_EQ(p.veUse[1], axisPlan::optional);
    planAxis(vOld, 7.0, 1.0, 2, &p); // beyond the old lines
    EXPECT_EQ(p.veUse[0], axisPlan::must);
}

TEST_F(liveZoomTest, EveryShownPixelIsWithinOneStepOfItsGridPoint) {
    const int W = 160, H = 120;
    const std::size_t cbRow = 160;
    planeView v = firstView(W, H);
    v.iIdSelected = 1;
    v.pPlugin = &plugin(1)->oEntries;
    const unsigned int iColors = 256;
    auto pixelAt = [&](double x, double y) {
        std::uint8_t b = 0;
        v.pPlugin->pFctCalculate(1, iColors, v.iMaxIterations, &b, v.dLimit, v.xdx, v.ydx,
                                 v.xa + x * v.xdx - y * v.ydx, v.ya + x * v.ydx + y * v.xdx);
        return b;
    };
    std::vector<unsigned char> vStart(cbRow * H);
    for (int j = 0; j < H; j++)
        for (int i = 0; i < W; i++)
            vStart[(std::size_t)j * cbRow + (std::size_t)i] = pixelAt(i, j);
    struct {
        double dFactor; // per frame
        int cFrames;
        double px, py; // the fixed point
        bool bLate;    // the deadline has passed: lines that may wait fall back
    } aCases[] = {
        {1.0116, 40, 80, 60, false}, {1.0116, 40, 80, 60, true}, {1.05, 20, 10, 110, true},
        {1.3, 8, 159, 0, true},      {2.0, 4, 40, 30, true},     {1.0 / 1.0116, 40, 80, 60, true},
        {0.8, 8, 0, 0, false},       {0.5, 3, 150, 100, true},   {1.7, 6, -40, 200, false},
    };
    for (const auto& c : aCases) {
        liveZoomFrames o;
        std::vector<unsigned char> abKnown((std::size_t)H, 1);
        abKnown[7] = 0; // a line the run had not reached
        ASSERT_TRUE(o.start(v, W, H, iColors, vStart.data(), cbRow, abKnown, 3));
        zoomGrid g;
        for (int n = 0; n < c.cFrames; n++) {
            zoomGrid g1;
            g1.dScale = g.dScale * c.dFactor;
            g1.x0 = g.x0 + c.px * (1.0 / g.dScale - 1.0 / g1.dScale);
            g1.y0 = g.y0 + c.py * (1.0 / g.dScale - 1.0 / g1.dScale);
            auto tDeadline = std::chrono::steady_clock::now() +
                             (c.bLate ? std::chrono::hours(-1) : std::chrono::hours(1));
            o.frame(g1, tDeadline);
            g = g1;
            double dWorst = 0.0;
            for (int i = 0; i < W; i++)
                for (int j = 0; j < H; j++) {
                    double ex = (o.columns()[(std::size_t)i] - (g.x0 + i / g.dScale)) * g.dScale;
                    double ey = (o.rows()[(std::size_t)j] - (g.y0 + j / g.dScale)) * g.dScale;
                    dWorst = std::max(dWorst, std::hypot(ex, ey));
                }
            EXPECT_LE(dWorst, c.bLate ? 1.0 + 1e-9 : std::hypot(0.5, 0.5) + 1e-9)
                << c.dFactor << " frame " << n;
            EXPECT_NEAR(o.largestError(), dWorst, 1e-9);
            // Evenly spaced pixels are computed as one line, whose running sums may put a
            // point a hair (far below a thousandth of a step) off: a pixel on a border may
            // then show its neighbour's value.
            int cWrong = 0;
            double dHair = 1e-5 / g.dScale;
            for (int j = 0; j < H; j += 3)
                for (int i = 0; i < W; i += 3) {
                    double x = o.columns()[(std::size_t)i], y = o.rows()[(std::size_t)j];
                    std::uint8_t b = o.pixels()[(std::size_t)j * cbRow + (std::size_t)i];
                    cWrong += b != pixelAt(x, y) && b != pixelAt(x + dHair, y) &&
                              b != pixelAt(x - dHair, y) && b != pixelAt(x, y + dHair) &&
                              b != pixelAt(x, y - dHair);
                }
            EXPECT_EQ(cWrong, 0) << c.dFactor << " frame " << n;
        }
        if (c.dFactor > 1.0 && c.dFactor < 1.1) {
            EXPECT_LT(o.computedLines(), (unsigned)(W + H) / 4) << "most lines are reused";
        }
    }
}

} // namespace
