// The escape-time kernels: the defined values at the edges, and every shipped code path byte for
// byte against the plain algorithm.
#include "lineTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

using namespace tessra::test;

namespace {

constexpr double dInf = std::numeric_limits<double>::infinity();
const double dNaN = std::nan("");

// The escape count, limit 100, of orbitset's map z -> z^2 + z on the real axis, computed on its
// own (on the real axis the imaginary part stays 0, so these are exactly the kernel's values).
std::uint32_t realOrbitCount(double x) {
    double z = x;
    for (std::uint32_t n = 0; n < 1000000; n++) {
        if (z * z > 100.0)
            return n;
        z = z * z + z;
    }
    return 1000000;
}

// A real starting point whose orbitset escape count is exactly n. The count falls by one step at a
// time as the start grows on (0, 1], so bisection finds a point of every count.
double realStartWithCount(std::uint32_t n) {
    double dLow = 1e-6; // count far above every n used here
    double dHigh = 1.0; // count 3
    for (int i = 0; i < 200; i++) {
        const double dMid = 0.5 * (dLow + dHigh);
        (realOrbitCount(dMid) > n ? dLow : dHigh) = dMid;
    }
    return dHigh;
}

struct edgeCase {
    std::string sWhat;
    bool bPlane;
    lineArguments a;
    std::vector<std::uint8_t> abExpected;
};

std::vector<edgeCase> edgeCases() {
    const double x14 = realStartWithCount(14);
    const double x15 = realStartWithCount(15);
    const double x300 = realStartWithCount(300);
    // Arguments: width, colours, iterations, limit, x step, y step, x, y.
    return {
        {"width 0 writes nothing", true, {0, 256, 100, 100, 0.1, 0, 2, 0}, {}},
        {"width 0 writes nothing (orbitset)", false, {0, 256, 100, 100, 0.1, 0, 2, 0}, {}},
        {"no iterations leave every pixel 0", true, {4, 256, 0, 100, 0.5, 0, 2, 0}, {0, 0, 0, 0}},
        {"no iterations (orbitset)", false, {4, 256, 0, -1, 0.5, 0, 2, 0}, {0, 0, 0, 0}},
        {"bulb pre-test at (-1, 0) comes before the escape test",
         true,
         {1, 256, 10, -1, 0, 0, -1, 0},
         {0}},
        {"cardioid pre-test at (0, 0) comes before the escape test",
         true,
         {1, 256, 10, -1, 0, 0, 0, 0},
         {0}},
        {"orbitset has no pre-tests", false, {2, 256, 10, -1, 1, 0, -1, 0}, {1, 1}},
        {"planeset (2, 0): moduli 4, 36, 1444 escape at n = 2",
         true,
         {1, 256, 100, 100, 0, 0, 2, 0},
         {3}},
        {"orbitset (1, 0): iterates 1, 2, 6, 42 escape at n = 3",
         false,
         {1, 256, 100, 100, 0, 0, 1, 0},
         {4}},
        {"orbitset (0, 0) stays", false, {1, 256, 5000, 100, 0, 0, 0, 0}, {0}},
        {"a line: bulb, cardioid, escape at n = 3",
         true,
         {3, 256, 100, 100, 1, 0, -1, 0},
         {0, 0, 4}},
        {"modulus equal to the limit does not escape", true, {1, 256, 100, 4, 0, 0, 2, 0}, {2}},
        {"modulus equal to the limit, later iterate", true, {1, 256, 100, 36, 0, 0, 2, 0}, {3}},
        {"modulus equal to the limit (orbitset)", false, {1, 256, 100, 36, 0, 0, 1, 0}, {4}},
        {"modulus equal to the limit at the start (orbitset)",
         false,
         {1, 256, 100, 1, 0, 0, 1, 0},
         {2}},
        {"N iterations make N tests: escape at n = 2 needs 3",
         true,
         {1, 256, 2, 100, 0, 0, 2, 0},
         {0}},
        {"N iterations make N tests: 3 suffice", true, {1, 256, 3, 100, 0, 0, 2, 0}, {3}},
        {"16 colours: n = 14 gives 15", false, {1, 16, 1000, 100, 0, 0, x14, 0}, {15}},
        {"16 colours: n = 15 gives 1", false, {1, 16, 1000, 100, 0, 0, x15, 0}, {1}},
        {"65536 colours: n = 300 gives 301 mod 256",
         false,
         {1, 65536, 1000, 100, 0, 0, x300, 0},
         {45}},
        {"256 colours: n = 300 gives 300 mod 255 + 1",
         false,
         {1, 256, 1000, 100, 0, 0, x300, 0},
         {46}},
        {"2 colours: every escape gives 1", false, {1, 2, 1000, 100, 0, 0, x300, 0}, {1}},
        {"n = 300 with 300 iterations stays 0", false, {1, 256, 300, 100, 0, 0, x300, 0}, {0}},
        {"n = 300 with 301 iterations escapes", false, {1, 256, 301, 100, 0, 0, x300, 0}, {46}},
        {"1 colour counts as 2", false, {2, 1, 1000, 100, 0, 0, x300, 0}, {1, 1}},
        {"0 colours count as 2", true, {3, 0, 100, 100, 1, 0, -1, 0}, {0, 0, 1}},
        {"zero step: every pixel alike",
         true,
         {40, 256, 100, 100, 0, 0, 2, 0},
         std::vector<std::uint8_t>(40, 3)},
        {"zero step: every pixel alike (orbitset)",
         false,
         {37, 256, 100, 100, 0, 0, 1, 0},
         std::vector<std::uint8_t>(37, 4)},
        {"zero step inside",
         true,
         {33, 256, 100, 100, 0, 0, -0.1, 0.1},
         std::vector<std::uint8_t>(33, 0)},
        {"start beyond the limit gets 1", true, {1, 256, 100, 24, 0, 0, 3, 4}, {1}},
        {"start beyond the limit gets 1 (orbitset)", false, {1, 256, 100, 24, 0, 0, 3, 4}, {1}},
        {"start beyond the limit, negative limit",
         true,
         {20, 256, 100, -1, 0.01, 0.02, 1, 1},
         std::vector<std::uint8_t>(20, 1)},
        {"NaN point: pre-tests hold", true, {1, 256, 100, 100, 0, 0, dNaN, 0}, {0}},
        {"NaN point never escapes (orbitset)", false, {1, 256, 100, 100, 0, 0, dNaN, 0}, {0}},
        {"(inf, 0): the cardioid test meets NaN and holds",
         true,
         {1, 256, 100, 100, 0, 0, dInf, 0},
         {0}},
        {"(-inf, 0): the cardioid test meets NaN and holds",
         true,
         {1, 256, 100, 100, 0, 0, -dInf, 0},
         {0}},
        {"(0, inf): both pre-tests fail, escapes at once",
         true,
         {1, 256, 100, 100, 0, 0, 0, dInf},
         {1}},
        {"(inf, 0) escapes at once (orbitset)", false, {1, 256, 100, 100, 0, 0, dInf, 0}, {1}},
        {"NaN limit: nothing escapes", false, {3, 256, 100, dNaN, 1, 0, 1, 0}, {0, 0, 0}},
        {"infinite limit: nothing escapes", false, {3, 256, 100, dInf, 1, 0, 1, 0}, {0, 0, 0}},
        {"NaN step: only pixel 0 is a number", false, {3, 256, 100, 100, dNaN, 0, 1, 0}, {4, 0, 0}},
    };
}

TEST(kernelEdges, everyImplementationGivesTheDefinedValues) {
    std::vector<implementation> aImpl = shippedImplementations();
    aImpl.insert(aImpl.begin(), referenceImplementation);
    ASSERT_EQ(realOrbitCount(realStartWithCount(14)), 14u);
    ASSERT_EQ(realOrbitCount(realStartWithCount(15)), 15u);
    ASSERT_EQ(realOrbitCount(realStartWithCount(300)), 300u);
    for (const edgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.sWhat);
        for (const implementation& impl : aImpl) {
            SCOPED_TRACE(impl.pszName);
            EXPECT_EQ(runLine(impl.of(c.bPlane), c.a), c.abExpected);
        }
    }
}

// Compares every shipped code path with the reference on one line.
void expectSameAsReference(bool bPlane, const lineArguments& a, const std::string& sWhat) {
    const std::vector<std::uint8_t> abWant = runLine(referenceImplementation.of(bPlane), a);
    for (const implementation& impl : shippedImplementations()) {
        const std::vector<std::uint8_t> abGot = runLine(impl.of(bPlane), a);
        const long i = firstDifference(abWant, abGot);
        if (i >= 0) {
            ADD_FAILURE() << impl.pszName << " differs from the reference at pixel " << i << ": "
                          << int(abGot[i]) << " instead of " << int(abWant[i]) << "\n"
                          << sWhat;
            return;
        }
    }
}

std::string describe(bool bPlane, const lineArguments& a) {
    char ac[400];
    std::snprintf(ac, sizeof ac,
                  "%s width %u colours %u iterations %u limit %.17g step (%.17g, %.17g) "
                  "start (%.17g, %.17g)",
                  bPlane ? "planeset" : "orbitset", a.iSizeX, a.iMaxColors, a.iMaxIterations,
                  a.dLimit, a.dXdx, a.dYdx, a.dXa, a.dYa);
    return ac;
}

TEST(kernelExactness, randomLinesMatchTheReference) {
    std::mt19937_64 rng(20240611);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };
    auto pick = [&](std::uint32_t iCount) {
        return std::uint32_t(std::uniform_int_distribution<std::uint32_t>(0, iCount - 1)(rng));
    };
    const double adLimits[] = {0, 1e-300, 1e300, dInf, -dInf, dNaN, -1, 4, 100};
    const double adOdd[] = {dNaN, dInf, -dInf, 0.0, -0.0, 1e-310, 1e300};
    const std::uint32_t aiColours[] = {0, 1, 2, 15, 16, 255, 256, 257, 65535, 65536, 70000};

    for (int iLine = 0; iLine < 1500; iLine++) {
        lineArguments a{};
        const bool bPlane = pick(2) == 0;
        a.iSizeX = pick(4) == 0 ? 1 + pick(40) : 1 + pick(1100);
        switch (pick(4)) {
        case 0:
            a.iMaxIterations = pick(12);
            break;
        case 1:
            a.iMaxIterations = pick(5001);
            break;
        default:
            a.iMaxIterations = pick(600);
            break;
        }
        a.iMaxColors = pick(3) == 0 ? aiColours[pick(11)] : 2 + pick(69999);
        a.dLimit = pick(2) == 0 ? adLimits[pick(9)] : uniform(0, 1000);
        // A rotated step across a piece of the plane, sometimes tiny so that the running sum
        // rounds at every pixel.
        const double dAngle = uniform(0, 6.283185307179586);
        const double dWidth = pick(4) == 0 ? uniform(1e-13, 1e-9) : uniform(1e-6, 4.0);
        a.dXdx = dWidth / a.iSizeX * std::cos(dAngle);
        a.dYdx = dWidth / a.iSizeX * std::sin(dAngle);
        a.dXa = uniform(-2.5, 1.5);
        a.dYa = uniform(-1.5, 1.5);
        switch (pick(12)) {
        case 0:
            a.dXa = adOdd[pick(7)];
            break;
        case 1:
            a.dYa = adOdd[pick(7)];
            break;
        case 2:
            a.dXdx = adOdd[pick(7)];
            break;
        case 3:
            a.dYdx = adOdd[pick(7)];
            break;
        case 4:
            a.dXdx = a.dYdx = 0;
            break;
        default:
            break;
        }
        expectSameAsReference(bPlane, a, describe(bPlane, a));
        if (HasFailure())
            return;
    }
}

// A deep view at the edge of the set, where the last bit of a pixel's point decides many
// escape counts.
TEST(kernelExactness, deepViewMatchesTheReference) {
    const double dCx = -0.7436447860;
    const double dCy = 0.1318252536;
    const double dWidth = 1e-4;
    const std::uint32_t iWidth = 400;
    std::size_t iDifferFromProducts = 0;
    for (int iLine = 0; iLine < 24; iLine++) {
        // Turned by a third of a radian, so both coordinates change along the line.
        const double dStep = dWidth / iWidth;
        const double dCos = std::cos(0.33);
        const double dSin = std::sin(0.33);
        const double dOffset = (iLine - 12) * dStep * 12;
        lineArguments a{iWidth,
                        256,
                        5000,
                        100,
                        dStep * dCos,
                        dStep * dSin,
                        dCx - 0.5 * dWidth * dCos - dOffset * dSin,
                        dCy - 0.5 * dWidth * dSin + dOffset * dCos};
        expectSameAsReference(true, a, describe(true, a));

        // The same pixels at the points dXa + k * dXdx: if they differ from the summed points
        // somewhere, this view does test that lanes get the running sum.
        const std::vector<std::uint8_t> abSummed = runLine(tessra::kernels::planesetReference, a);
        for (std::uint32_t k = 0; k < iWidth; k++) {
            lineArguments p = a;
            p.iSizeX = 1;
            p.dXa = a.dXa + k * a.dXdx;
            p.dYa = a.dYa + k * a.dYdx;
            if (runLine(tessra::kernels::planesetReference, p)[0] != abSummed[k])
                iDifferFromProducts++;
        }
    }
    EXPECT_GT(iDifferFromProducts, 0u);
}

} // namespace
