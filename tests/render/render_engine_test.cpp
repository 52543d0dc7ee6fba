// The calculation engine run part by part, as the renderer runs it strip by strip: every line
// of a part is delivered once, with exactly the bytes of a run over the whole picture, and the
// line flags outside the part are left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/calcEngine.hpp"
#include "kernels/escapeTime.hpp"

namespace {

class recordingEngine : public calcEngine, public lineSink {
public:
    pluginEntries oEntries{};
    recordingEngine() { pSink = this; }
    std::vector<std::vector<std::uint8_t>> vLines;
    std::vector<int> vDeliveries;
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        vLines[iLineNo].assign(pabLine, pabLine + iSizeX);
        vDeliveries[iLineNo]++;
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::memcpy(pabLine, vLines[iLineNo].data(), (std::size_t)iSizeX);
    }
    void setUp(int cx, int cy) {
        oEntries.pFctCalculate = tessra::kernels::planesetLine;
        oView.pPlugin = &oEntries;
        iSizeX = cx;
        iSizeY = cy;
        oView.xa = -0.8;
        oView.ya = 0.02;
        oView.xdx = 0.1 / (cx - 1);
        oView.ydx = 0.07 / (cx - 1);
        oView.dLimit = 4.0;
        oView.iMaxIterations = 500;
        iMaxColors = 256;
        vLines.assign((std::size_t)cy, {});
        vDeliveries.assign((std::size_t)cy, 0);
    }
};

void runShared(calcEngine* p, unsigned int iThreads) {
    std::vector<std::thread> v;
    for (unsigned int i = 0; i < iThreads; i++)
        v.emplace_back([p] { p->computeSharedLines(); });
    for (std::thread& t : v)
        t.join();
}

TEST(renderEngine, partsGiveTheLinesOfTheWholeRun) {
    const int cx = 97, cy = 61;
    recordingEngine oWhole;
    oWhole.setUp(cx, cy);
    ASSERT_TRUE(oWhole.allocateLines(1));
    oWhole.beginRun(0);
    runShared(&oWhole, 3);

    recordingEngine oParts;
    oParts.setUp(cx, cy);
    ASSERT_TRUE(oParts.allocateLines(1));
    oParts.beginRun(0);
    // Parts from the top down, of uneven sizes, the last one a single line.
    const unsigned int aiTops[] = {61, 50, 49, 20, 1};
    for (std::size_t k = 0; k + 1 < sizeof aiTops / sizeof aiTops[0]; k++) {
        unsigned int iEnd = aiTops[k], iFirst = aiTops[k + 1];
        oParts.beginPart(iFirst, iEnd, 0);
        runShared(&oParts, 4);
        for (unsigned int j = 0; j < (unsigned int)cy; j++) {
            bool bDone = j >= iFirst;
            EXPECT_EQ(oParts.vDeliveries[j], bDone ? 1 : 0) << "line " << j;
            // The part's flags are set; lines of earlier parts keep theirs.
            EXPECT_EQ(oParts.pabCalculated[j], bDone ? 1 : 0) << "line " << j;
        }
    }
    oParts.beginPart(0, 1, 0);
    runShared(&oParts, 2);
    for (unsigned int j = 0; j < (unsigned int)cy; j++) {
        EXPECT_EQ(oParts.vDeliveries[j], 1) << "line " << j;
        EXPECT_TRUE(oParts.vLines[j] == oWhole.vLines[j]) << "line " << j;
    }
    // A part past the picture's end is cut to it.
    oParts.beginPart(60, 1000, 0);
    EXPECT_EQ(oParts.iLineEnd, 61u);
    EXPECT_EQ(oParts.iLine, 60u);
}

} // namespace
