// The kernels of several lines in one call: every code path, and the plug-ins' own choice forced
// onto each vector path in turn, gives each line exactly the bytes of the line entry (and of the
// plain algorithm) for that line alone, whatever the lines' lengths, starts and number.
#include "lineTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

using namespace tessra::test;

namespace {

// iLines lines of a view as the engine forms them: the line starts by one running sum across
// the lines (x - ydx, y + xdx), the pixels along (xdx, ydx). A step turned by dAngle turns the
// view. aiWidths gives the lines' widths in turn (repeated when shorter than iLines).
linesArguments viewLines(std::uint32_t iMaxIterations, double dXa, double dYa, double dStep,
                         double dAngle, std::uint32_t iLines,
                         const std::vector<std::uint32_t>& aiWidths, double dLimit = 100) {
    linesArguments a{
        256, iMaxIterations, dLimit, dStep * std::cos(dAngle), dStep * std::sin(dAngle), {}};
    double x = dXa;
    double y = dYa;
    for (std::uint32_t j = 0; j < iLines; j++) {
        a.aLines.push_back({aiWidths[j % aiWidths.size()], x, y});
        x = x - a.dYdx;
        y = y + a.dXdx;
    }
    return a;
}

struct linesCase {
    const char* pszWhat;
    linesArguments a;
};

std::vector<linesCase> linesCases() {
    const double dNaN = std::nan("");
    const double dInf = std::numeric_limits<double>::infinity();
    // The default view's middle lines: long pixels near the set's edge, cycles inside.
    const double dStep = 3.0 / 1024;
    std::vector<linesCase> a = {
        {"8 lines of the default view, 5000 iterations",
         viewLines(5000, -2.0, -4 * dStep, dStep, 0, 8, {1024})},
        {"3 lines (a call at the picture's top edge), 1000 iterations",
         viewLines(1000, -2.0, 0.3, dStep, 0, 3, {1024})},
        {"one line", viewLines(5000, -2.0, 0.01, dStep, 0, 1, {1024})},
        {"lines 1 pixel wide", viewLines(5000, -0.75, 0.1, 0.001, 0, 9, {1})},
        {"lines 7 pixels wide", viewLines(2000, -0.76, 0.05, 0.003, 0, 6, {7})},
        {"odd widths", viewLines(3000, -1.8, -0.2, 0.0031, 0, 5, {333, 517})},
        {"lines of different lengths, empty ones among them",
         viewLines(3000, -1.6, -0.1, 0.002, 0, 9, {1, 0, 7, 300, 64, 513, 2, 0, 129})},
        {"turned view (30 degrees)", viewLines(2000, -1.2, -0.6, 0.0023, 0.5236, 6, {640})},
        {"turned view (200 degrees), odd width", viewLines(1500, 0.4, 0.6, 0.0019, 3.49, 5, {511})},
        // The period-3 bulb inside and its edge: cycles closing in every lane.
        {"period-3 bulb, cycles", viewLines(1000, -0.148, 0.72, 0.00005, 0, 6, {800})},
        // Many short lines: the pixel queue wraps, lanes carry over many lines.
        {"40 lines of 100", viewLines(4000, -0.8, 0.05, 0.004, 0.2, 40, {100})},
        // Iteration limits where the kernels change their course: below the vector paths'
        // break-even points, at and around the probe's 64, at the start of cycle detection.
        {"15 iterations", viewLines(15, -2.0, 0.2, dStep, 0, 4, {1024})},
        {"47 iterations", viewLines(47, -2.0, 0.2, dStep, 0, 4, {1024})},
        {"64 iterations", viewLines(64, -2.0, 0.2, dStep, 0, 4, {1024})},
        {"65 iterations", viewLines(65, -2.0, 0.2, dStep, 0, 4, {1024})},
        {"255 iterations", viewLines(255, -2.0, 0.2, dStep, 0, 4, {1024})},
        {"256 iterations", viewLines(256, -2.0, 0.2, dStep, 0, 4, {1024})},
        {"no iterations", viewLines(0, -2.0, 0.2, dStep, 0, 3, {100, 5})},
        {"negative limit: every point escapes at once",
         viewLines(300, -2.0, 0.2, dStep, 0, 3, {300}, -1)},
        {"no lines", viewLines(5000, -2.0, 0.2, dStep, 0, 0, {100})},
        // orbitset's and planeset's points 0: each pixel of the line is the same point.
        {"lines of one repeated point", viewLines(3000, -0.1, 0.0, 0.0, 0, 4, {50})},
    };
    // Lines whose starts are NaN or infinite, among ordinary ones.
    linesArguments o = viewLines(500, -2.0, 0.2, dStep, 0, 4, {200});
    o.aLines[1].dXa = dNaN;
    o.aLines[2].dYa = dInf;
    a.push_back({"NaN and infinite starts", o});
    return a;
}

std::string describe(const linesCase& c, bool bPlane) {
    std::ostringstream s;
    s << (bPlane ? "planeset: " : "orbitset: ") << c.pszWhat;
    return s.str();
}

// The first line and byte where two sets of lines differ, or "" when they are equal.
std::string firstLineDifference(const std::vector<std::vector<std::uint8_t>>& aabWant,
                                const std::vector<std::vector<std::uint8_t>>& aabGot) {
    if (aabWant.size() != aabGot.size())
        return "a different number of lines";
    for (std::size_t j = 0; j < aabWant.size(); j++) {
        long i = firstDifference(aabWant[j], aabGot[j]);
        if (i >= 0)
            return "line " + std::to_string(j) + " differs at byte " + std::to_string(i);
    }
    return "";
}

// Each path's lines function against the same path's line function, line by line, and against
// the plain algorithm.
TEST(kernelLines, eachPathGivesTheBytesOfItsLineEntry) {
    unsigned iCount = 0;
    const tessra::kernels::kernelVariant* pVariants = tessra::kernels::shippedVariants(&iCount);
    for (const linesCase& c : linesCases())
        for (bool bPlane : {true, false}) {
            SCOPED_TRACE(describe(c, bPlane));
            const auto aabWant = runLineByLine(referenceImplementation.of(bPlane), c.a);
            for (unsigned v = 0; v < iCount; v++) {
                SCOPED_TRACE(pVariants[v].pszName);
                const auto pFctLine =
                    bPlane ? pVariants[v].pFctPlaneset : pVariants[v].pFctOrbitset;
                const auto pFctLines =
                    bPlane ? pVariants[v].pFctPlanesetLines : pVariants[v].pFctOrbitsetLines;
                ASSERT_NE(pFctLines, nullptr);
                EXPECT_EQ(
                    firstLineDifference(runLineByLine(pFctLine, c.a), runLines(pFctLines, c.a)),
                    "");
                EXPECT_EQ(firstLineDifference(aabWant, runLines(pFctLines, c.a)), "");
            }
        }
}

// The plug-ins' lines function with each vector path forced in turn, so that a machine that
// would pick another path still runs every path it has through the lines entry.
TEST(kernelLines, eachForcedVectorPathGivesTheBytesOfTheLineEntry) {
    const std::string sOwn = tessra::kernels::chosenVectorPath();
    const bool abUsable[] = {true, tessra::kernels::avx2Usable(), tessra::kernels::avx512Usable()};
    const char* const apszPaths[] = {"sse2", "avx2", "avx512"};
    const std::vector<linesCase> aCases = linesCases();
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE(apszPaths[p]);
        ASSERT_EQ(tessra::kernels::forceVectorPath(apszPaths[p]), abUsable[p]);
        if (!abUsable[p])
            continue;
        for (const linesCase& c : aCases)
            for (bool bPlane : {true, false}) {
                SCOPED_TRACE(describe(c, bPlane));
                const auto aabWant = runLineByLine(
                    bPlane ? tessra::kernels::planesetLine : tessra::kernels::orbitsetLine, c.a);
                EXPECT_EQ(firstLineDifference(
                              runLineByLine(referenceImplementation.of(bPlane), c.a), aabWant),
                          "");
                EXPECT_EQ(
                    firstLineDifference(aabWant, runLines(bPlane ? tessra::kernels::planesetLines
                                                                 : tessra::kernels::orbitsetLines,
                                                          c.a)),
                    "");
            }
    }
    EXPECT_TRUE(tessra::kernels::forceVectorPath(nullptr));
    EXPECT_EQ(tessra::kernels::chosenVectorPath(), sOwn);
}

} // namespace
