// The escape-time kernels: the defined values at the edges, and every shipped code path byte for
// byte against the plain algorithm, with and without cycle detection, and the plug-ins' own
// choice forced onto each vector path in turn.
#include "lineTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

using namespace tessra::test;
using tessra::kernels::lineFunction;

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

// A line of one point repeated (zero step) escapes at the same count in every pixel, so all lanes
// of a vector kernel take their pixels and finish them in lock-step, many times over. At counts
// one below a multiple of a power of two, the saved iterate a lane holds when its pixel escapes
// is one the next pixel passes through exactly at a check point: a lane that kept it would take
// the next pixel for a cycle. Every pixel must get its escape value.
TEST(kernelEdges, eachPixelStartsItsCycleSearchAfresh) {
    std::vector<implementation> aImpl = shippedImplementations();
    for (std::uint32_t iPower = 4; iPower <= 256; iPower <<= 1)
        for (std::uint32_t n : {iPower - 1, 3 * iPower - 1}) {
            const double x = realStartWithCount(n);
            ASSERT_EQ(realOrbitCount(x), n);
            const lineArguments a{150, 256, 2000, 100, 0, 0, x, 0};
            const std::vector<std::uint8_t> abWant(150, std::uint8_t(n % 255 + 1));
            for (const implementation& impl : aImpl)
                EXPECT_EQ(runLine(impl.pFctOrbitset, a), abWant) << impl.pszName << " n = " << n;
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

// A view: lines of iWidth pixels across a rectangle of the plane of the given width around a
// centre, turned by dAngle, with iLines lines spread over the height dHeight.
struct viewCase {
    std::string sWhat;
    bool bPlane;
    double dCx;
    double dCy;
    double dWidth;
    double dHeight;
    double dAngle;
    std::uint32_t iWidth;
    int iLines;
    std::uint32_t iMaxIterations;
};

lineArguments lineOf(const viewCase& c, int iLine) {
    const double dCos = std::cos(c.dAngle);
    const double dSin = std::sin(c.dAngle);
    const double dStep = c.dWidth / c.iWidth;
    const double dOffset = c.iLines > 1 ? c.dHeight * (double(iLine) / (c.iLines - 1) - 0.5) : 0;
    return {c.iWidth,
            256,
            c.iMaxIterations,
            100,
            dStep * dCos,
            dStep * dSin,
            c.dCx - 0.5 * c.dWidth * dCos - dOffset * dSin,
            c.dCy - 0.5 * c.dWidth * dSin + dOffset * dCos};
}

// A point on the boundary of the main cardioid, at angle t, and on the period-2 bulb's circle.
double cardioidX(double t) {
    return 0.5 * std::cos(t) - 0.25 * std::cos(2 * t);
}
double cardioidY(double t) {
    return 0.5 * std::sin(t) - 0.25 * std::sin(2 * t);
}

// Views full of periodic points: pixels whose orbits close an exact cycle early or late, points
// just outside whose orbits stay close to a cycle for a long time before they escape, and
// orbitset's basin, where orbits creep towards the fixed point 0 without ever repeating exactly.
std::vector<viewCase> periodicViews() {
    std::vector<viewCase> a;
    // Across the cardioid's edge at several places (a thin band outside it is left to iterate
    // by the cardioid pre-test), lines nearly along the edge and across it.
    for (double t : {0.3, 1.1, 1.9, 2.6, 3.0}) {
        a.push_back({"cardioid edge at t = " + std::to_string(t), true, cardioidX(t), cardioidY(t),
                     2e-3, 2e-3, t, 301, 6, 3000});
        a.push_back({"cardioid edge, fine, at t = " + std::to_string(t), true, cardioidX(t),
                     cardioidY(t), 1e-7, 1e-7, t + 1.2, 157, 3, 5000});
    }
    // The period-2 bulb's edge (inside it the bulb pre-test settles everything, so the lines run
    // just outside and across the circle of radius 0.25 around -1).
    for (double t : {0.7, 1.6, 2.5}) {
        a.push_back({"period-2 bulb edge at t = " + std::to_string(t), true,
                     -1.0 + 0.25 * std::cos(t), 0.25 * std::sin(t), 4e-3, 4e-3, t + 1.5708, 263, 5,
                     2500});
    }
    // The period-3 bulb: all inside, then across its edge, then its small satellite bulbs.
    a.push_back({"inside the period-3 bulb", true, -0.1225, 0.7449, 0.05, 0.05, 0.2, 307, 5, 1000});
    a.push_back({"across the period-3 bulb", true, -0.1225, 0.7449, 0.3, 0.3, 0.0, 411, 7, 2000});
    a.push_back({"period-4 and period-5 bulbs", true, -0.3, 0.63, 0.2, 0.1, 0.1, 389, 5, 1500});
    a.push_back({"the real axis to the tip", true, -1.2, 0.0, 1.6, 0.0, 0.0, 517, 1, 4000});
    a.push_back({"Feigenbaum point", true, -1.401155, 0.0, 1e-4, 1e-5, 0.0, 233, 3, 5000});
    // Near-periodic orbits that escape: just outside the cusp at 0.25 the orbit creeps past
    // the parabolic fixed point in steps about as small as the distance to the cusp (so that
    // iterates dozens of steps apart differ by less than 1e-7 on the long passage), and just
    // outside the tip at -2 it lands a few units in the last place beside the repelling fixed
    // point 2 and leaves it by a factor of 4 a step.
    a.push_back({"outside the cusp", true, 0.25 + 5.2e-6, 0.0, 1e-5, 0.0, 0.0, 200, 1, 5000});
    a.push_back(
        {"outside the cusp, turned", true, 0.25 + 2e-6, 1e-7, 2e-6, 0.0, 1.5, 101, 1, 5000});
    a.push_back({"outside the cusp, long passage", true, 0.25 + 4e-10, 0.0, 3e-10, 0.0, 0.0, 24, 1,
                 200000});
    a.push_back(
        {"outside the tip", true, -2.0 - 32 * 0x1p-51, 0.0, 64 * 0x1p-51, 0.0, 0.0, 64, 1, 1000});
    // orbitset: the basin of the fixed point 0, its real axis and the line through -1, whose
    // orbit reaches 0 exactly.
    a.push_back({"orbitset basin", false, -0.5, 0.0, 1.2, 1.0, 0.3, 409, 7, 2000});
    a.push_back({"orbitset real axis", false, -0.5, 0.0, 1.0, 0.0, 0.0, 211, 1, 5000});
    a.push_back({"orbitset through -1", false, -1.0, 0.0, 1e-12, 0.0, 0.0, 101, 1, 1000});
    a.push_back({"orbitset edge", false, 0.0, 0.55, 0.02, 0.02, 0.4, 203, 3, 5000});
    return a;
}

TEST(kernelExactness, periodicViewsMatchTheReference) {
    for (const viewCase& c : periodicViews()) {
        SCOPED_TRACE(c.sWhat);
        for (int iLine = 0; iLine < c.iLines; iLine++) {
            const lineArguments a = lineOf(c, iLine);
            expectSameAsReference(c.bPlane, a, describe(c.bPlane, a));
            if (HasFailure())
                return;
        }
    }
}

// The planeset pixels of a line that close an exact cycle (found with the plain scalar check
// used by the scalar kernel): the periodic views above must really be full of them.
TEST(kernelExactness, periodicViewsHoldCyclesAndNearCycles) {
    std::size_t iCycles = 0;
    std::size_t iLateEscapes = 0;
    for (const viewCase& c : periodicViews()) {
        const lineArguments a = lineOf(c, 0);
        const std::vector<std::uint8_t> ab = runLine(referenceImplementation.of(c.bPlane), a);
        double x = a.dXa;
        double y = a.dYa;
        for (std::uint32_t k = 0; k < a.iSizeX; k++) {
            double zr = x;
            double zi = y;
            double sr = x;
            double si = y;
            std::uint64_t iSaveAt = 1;
            std::uint32_t n = 0;
            for (; n < a.iMaxIterations && zr * zr + zi * zi <= a.dLimit; n++) {
                const double ziNext = (2.0 * zr) * zi + (c.bPlane ? y : zi);
                zr = (zr * zr - zi * zi) + (c.bPlane ? x : zr);
                zi = ziNext;
                if (zr == sr && zi == si) {
                    iCycles++;
                    EXPECT_EQ(ab[k], 0) << c.sWhat << " pixel " << k;
                    break;
                }
                if (n + 1 == iSaveAt) {
                    sr = zr;
                    si = zi;
                    iSaveAt *= 2;
                }
            }
            if (ab[k] != 0 && n > 500)
                iLateEscapes++;
            x = x + a.dXdx;
            y = y + a.dYdx;
        }
    }
    EXPECT_GT(iCycles, 1000u);
    EXPECT_GT(iLateEscapes, 100u);
}

// Iteration limits just below, at and just above the powers of two (where the scalar kernel
// saves the iterate it compares with) and the multiples of the vector kernels' check period, on
// views where cycles close within those limits.
TEST(kernelExactness, iterationLimitsAroundTheSavePointsMatchTheReference) {
    const viewCase aViews[] = {
        {"inside the period-3 bulb", true, -0.1225, 0.7449, 0.05, 0.05, 0.2, 203, 2, 0},
        {"cardioid edge", true, cardioidX(1.1), cardioidY(1.1), 2e-3, 2e-3, 1.1, 211, 2, 0},
        {"period-2 bulb edge", true, -1.0, 0.25, 2e-2, 2e-2, 0.0, 199, 2, 0},
        {"orbitset", false, -0.5, 0.2, 1.0, 0.5, 0.3, 197, 2, 0},
    };
    for (viewCase c : aViews) {
        for (std::uint32_t iPower = 1u << 5; iPower <= 1u << 12; iPower <<= 1) {
            for (std::uint32_t iLimit : {iPower - 1, iPower, iPower + 1, iPower + 7, iPower + 8,
                                         iPower + 9, iPower + 31, iPower + 32, iPower + 33}) {
                c.iMaxIterations = iLimit;
                for (int iLine = 0; iLine < c.iLines; iLine++) {
                    const lineArguments a = lineOf(c, iLine);
                    expectSameAsReference(c.bPlane, a, describe(c.bPlane, a));
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// Every pixel of a vector kernel first iterates in a block of lanes for a fixed number of
// iterations (a probe) and only then, if it still iterates, waits for a lane of the main loop.
// Lines of every length around the blocks of the vector paths (2, 4 and 8 lanes, blocks of up
// to 48), limits and escapes just around the probe's end, and lines with more pixels left after
// the probe than wait for lanes at once.
TEST(kernelExactness, probeEdgesMatchTheReference) {
    const double xLate = realStartWithCount(70);
    const double xEarly = realStartWithCount(56);
    const viewCase aViews[] = {
        // orbitset's real axis, where the escape counts run from 70 down to 56.
        {"orbitset, escapes 56 to 70", false, 0.5 * (xLate + xEarly), 0.0, xEarly - xLate, 0.0, 0.0,
         0, 1, 0},
        {"cardioid edge", true, cardioidX(1.1), cardioidY(1.1), 2e-3, 2e-3, 1.1, 0, 3, 0},
        // Every pixel still iterates after the probe.
        {"inside the period-3 bulb", true, -0.1225, 0.7449, 0.05, 0.05, 0.2, 0, 2, 0},
    };
    std::uint32_t aiValueSeen[256] = {};
    for (viewCase c : aViews) {
        for (std::uint32_t iWidth : {1u,  2u,  3u,  7u,  8u,  9u,  15u, 16u, 17u,  31u,
                                     32u, 33u, 47u, 48u, 49u, 95u, 96u, 97u, 257u, 700u}) {
            for (std::uint32_t iLimit : {1u, 2u, 63u, 64u, 65u, 66u, 100u, 300u}) {
                c.iWidth = iWidth;
                c.iMaxIterations = iLimit;
                for (int iLine = 0; iLine < c.iLines; iLine++) {
                    const lineArguments a = lineOf(c, iLine);
                    expectSameAsReference(c.bPlane, a, c.sWhat + ": " + describe(c.bPlane, a));
                    if (HasFailure())
                        return;
                    if (!c.bPlane && iLimit == 300)
                        for (std::uint8_t b : runLine(referenceImplementation.of(false), a))
                            aiValueSeen[b]++;
                }
            }
        }
    }
    // The orbitset line escapes at the probe's last iterations and the main loop's first ones
    // (value n + 1 for an escape at n).
    for (std::uint32_t n = 60; n <= 68; n++)
        EXPECT_GT(aiValueSeen[n + 1], 0u) << "no escape at n = " << n;
}

// Lines that bring NaN and infinities into the iteration, with limits long enough for
// detection: NaN never equals a saved value, an infinite iterate can.
TEST(kernelExactness, nanAndInfiniteInputsWithDetectionMatchTheReference) {
    const double adOdd[] = {dNaN, dInf, -dInf, 1e300, -1e300, 1e-310, 0.0, -0.0};
    const double adLimits[] = {100, dInf, dNaN, 1e300, 0.0};
    for (bool bPlane : {true, false})
        for (double dOdd : adOdd)
            for (double dLimit : adLimits)
                for (int iWhere = 0; iWhere < 4; iWhere++) {
                    // A line of the period-3 bulb with one of its values made odd.
                    lineArguments a{97, 256, 700, dLimit, 0.05 / 97, 0.0, -0.145, 0.7449};
                    double* apd[4] = {&a.dXa, &a.dYa, &a.dXdx, &a.dYdx};
                    *apd[iWhere] = dOdd;
                    expectSameAsReference(bPlane, a, describe(bPlane, a));
                    if (HasFailure())
                        return;
                }
}

// The plug-ins' own choice forced onto each vector path in turn, so that a machine that would
// pick another path still runs every path the processor has through the plug-in entries.
TEST(kernelDispatch, eachForcedVectorPathMatchesTheReference) {
    EXPECT_FALSE(tessra::kernels::forceVectorPath("no such path"));
    const std::string sOwn = tessra::kernels::chosenVectorPath();
    const bool abUsable[] = {true, tessra::kernels::avx2Usable(), tessra::kernels::avx512Usable()};
    const char* const apszPaths[] = {"sse2", "avx2", "avx512"};
    // The processor's own choice is the widest path it runs.
    EXPECT_EQ(sOwn, !abUsable[1] ? "sse2" : !abUsable[2] ? "avx2" : "avx512");
    std::vector<lineArguments> aLines;
    for (const viewCase& c : periodicViews())
        aLines.push_back(lineOf(c, 0));
    // Short lines and few iterations, where the scalar loop takes over.
    aLines.push_back({7, 256, 1000, 100, 0.01, 0.0, -0.15, 0.74});
    aLines.push_back({300, 256, 15, 100, 0.01, 0.001, -2.0, 0.1});
    aLines.push_back({300, 256, 47, 100, 0.01, 0.001, -2.0, 0.1});
    aLines.push_back({300, 256, 300, -1, 0.01, 0.001, -2.0, 0.1});
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE(apszPaths[p]);
        ASSERT_EQ(tessra::kernels::forceVectorPath(apszPaths[p]), abUsable[p]);
        if (!abUsable[p]) {
            EXPECT_EQ(tessra::kernels::chosenVectorPath(), sOwn) << "a refused path changed it";
            continue;
        }
        EXPECT_STREQ(tessra::kernels::chosenVectorPath(), apszPaths[p]);
        for (bool bPlane : {true, false})
            for (const lineArguments& a : aLines) {
                const std::vector<std::uint8_t> abWant =
                    runLine(referenceImplementation.of(bPlane), a);
                const lineFunction pFct =
                    bPlane ? tessra::kernels::planesetLine : tessra::kernels::orbitsetLine;
                EXPECT_EQ(firstDifference(abWant, runLine(pFct, a)), -1) << describe(bPlane, a);
            }
    }
    EXPECT_TRUE(tessra::kernels::forceVectorPath(nullptr));
    EXPECT_EQ(tessra::kernels::chosenVectorPath(), sOwn);
}

} // namespace
