// The deep entry against the rule iterated directly in MPFR, against the shallow line entry,
// with and without BLA, at its edges, from many threads, and stopped while it prepares.
#include "deepTools.hpp"
#include "kernels/escapeTime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

using namespace tessra::test;
using tessra::deep::preparedView;

namespace {

// Centres with structure at every depth. planeset: c = i, a boundary point whose orbit lands on
// a repelling 2-cycle; orbitset: -1 + i, a point of the repelling 2-cycle on the Julia set. Each
// is moved off the exact point by a fraction of the width (a string added in the case).
constexpr double dPi = 3.14159265358979323846;

struct deepCase {
    const char* pszName;
    bool bPlane;
    const char* pszCx;
    const char* pszCy;
    int iWidthDigits;
    double dTurn;
    std::uint32_t iMaxIterations;
};

// Iteration limits: pixels near these points escape after about 2.7 (planeset) and 2.9
// (orbitset) iterations per decimal digit of depth; the limits let most of them escape.
const deepCase aDeepCases[] = {
    {"planeset 1e-20", true, "0", "1", 20, 0.0, 200},
    {"planeset 1e-20 turned", true, "0", "1", 20, 0.3, 200},
    {"planeset 1e-100", true, "0", "1", 100, 0.0, 500},
    {"planeset 1e-100 turned", true, "0", "1", 100, 2.0, 500},
    {"planeset 1e-320", true, "0", "1", 320, 0.0, 1200},
    {"planeset 1e-320 turned", true, "0", "1", 320, -0.7, 1200},
    {"planeset 1e-1000", true, "0", "1", 1000, 0.0, 3200},
    {"planeset 1e-1000 turned", true, "0", "1", 1000, dPi / 5, 3200},
    {"orbitset 1e-20", false, "-1", "1", 20, 0.0, 200},
    {"orbitset 1e-20 turned", false, "-1", "1", 20, 1.0, 200},
    {"orbitset 1e-100", false, "-1", "1", 100, 0.0, 500},
    {"orbitset 1e-100 turned", false, "-1", "1", 100, -2.5, 500},
    {"orbitset 1e-320", false, "-1", "1", 320, 0.0, 1200},
    {"orbitset 1e-320 turned", false, "-1", "1", 320, 0.5, 1200},
    {"orbitset 1e-1000", false, "-1", "1", 1000, 0.0, 3400},
    {"orbitset 1e-1000 turned", false, "-1", "1", 1000, 3.0, 3400},
};

constexpr std::uint32_t iSizeX = 240;
constexpr std::uint32_t iSizeY = 180;

// The case's view: the centre moved by (0.17, -0.11) widths, so that no pixel sits on the exact
// point and the reference is an ordinary point of the view.
builtView viewOf(const deepCase& c) {
    const mpfr_prec_t iBits = bitsFor(c.iWidthDigits);
    mpfrNumber x(iBits), y(iBits), t(iBits);
    mpfr_set_str(x, c.pszCx, 0, MPFR_RNDN);
    mpfr_set_str(y, c.pszCy, 0, MPFR_RNDN);
    mpfr_set_ui(t, 10, MPFR_RNDN);
    mpfr_pow_si(t, t, -c.iWidthDigits, MPFR_RNDN);
    mpfr_mul_d(t, t, 0.17, MPFR_RNDN);
    mpfr_add(x, x, t, MPFR_RNDN);
    mpfr_mul_d(t, t, -0.11 / 0.17, MPFR_RNDN);
    mpfr_add(y, y, t, MPFR_RNDN);
    const std::string sx = hexText(x);
    const std::string sy = hexText(y);
    return makeView({sx.c_str(), sy.c_str(), 1.0, c.iWidthDigits, c.dTurn, iSizeX, iSizeY,
                     c.iMaxIterations, 256, 4.0});
}

struct sampledPixel {
    std::uint32_t i;
    std::uint32_t j;
    std::uint8_t bDirect;
};

// A few hundred scattered pixels, then runs of neighbours along lines.
constexpr int iScattered = 300;
constexpr int iRuns = 4;
constexpr int iRunLength = 24;

std::vector<sampledPixel> samplePixels(std::uint32_t iSeed) {
    std::mt19937 rng(iSeed);
    std::vector<sampledPixel> a;
    for (int s = 0; s < iScattered; s++)
        a.push_back({std::uint32_t(rng() % iSizeX), std::uint32_t(rng() % iSizeY), 0});
    for (int r = 0; r < iRuns; r++) {
        const std::uint32_t j = rng() % iSizeY;
        const std::uint32_t i0 = rng() % (iSizeX - iRunLength);
        for (int k = 0; k < iRunLength; k++)
            a.push_back({i0 + k, j, 0});
    }
    return a;
}

// The direct bytes of the samples, on 8 threads (MPFR at thousands of bits is slow).
void computeDirect(bool bPlane, const deepView& v, int iWidthDigits, std::vector<sampledPixel>& a) {
    const mpfr_prec_t iBits = bitsFor(iWidthDigits) + 64;
    std::atomic<std::size_t> iNext{0};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < 8; t++)
        aThreads.emplace_back([&] {
            for (std::size_t k; (k = iNext.fetch_add(1)) < a.size();)
                a[k].bDirect = directPixel(bPlane, v, a[k].i, a[k].j, iBits);
            mpfr_free_cache();
        });
    for (std::thread& t : aThreads)
        t.join();
}

class deepAgainstDirect : public testing::TestWithParam<deepCase> {};

TEST_P(deepAgainstDirect, matchesDirectIteration) {
    const deepCase& c = GetParam();
    const builtView b = viewOf(c);
    preparedPtr p = prepare(c.bPlane, b.view);
    ASSERT_NE(p, nullptr);
    std::vector<sampledPixel> a = samplePixels(c.iWidthDigits * 7 + (c.bPlane ? 1 : 2));
    computeDirect(c.bPlane, b.view, c.iWidthDigits, a);
    int iWrong = 0;
    int iRun = 0;
    int iLongestRun = 0;
    int iEscaped = 0;
    std::vector<std::uint8_t> ab;
    std::uint32_t iLine = ~0u;
    for (std::size_t k = 0; k < a.size(); k++) {
        if (a[k].j != iLine)
            ab = deepLineOf(p.get(), iSizeX, iLine = a[k].j);
        const bool bWrong = ab[a[k].i] != a[k].bDirect;
        iWrong += bWrong;
        iEscaped += a[k].bDirect != 0;
        const bool bNeighbour = k > 0 && a[k - 1].j == a[k].j && a[k - 1].i + 1 == a[k].i;
        iRun = bWrong ? (bNeighbour ? iRun + 1 : 1) : 0;
        iLongestRun = std::max(iLongestRun, iRun);
    }
    // The view must have structure: escapes at many different counts, and some that do not.
    EXPECT_GT(iEscaped, int(a.size()) / 4);
    EXPECT_LE(iWrong * 100, int(a.size())) << iWrong << " of " << a.size() << " pixels differ";
    EXPECT_LT(iLongestRun, 8) << "a run of neighbouring pixels differs";
    std::printf("[ %-26s ] %d of %zu differ, %d escaped\n", c.pszName, iWrong, a.size(), iEscaped);
}

INSTANTIATE_TEST_SUITE_P(views, deepAgainstDirect, testing::ValuesIn(aDeepCases),
                         [](const testing::TestParamInfo<deepCase>& i) {
                             std::string s = i.param.pszName;
                             for (char& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

// A whole frame, lines claimed by iThreads threads in the order given.
std::vector<std::uint8_t> frameOf(const preparedView* p, std::uint32_t iX, std::uint32_t iY,
                                  int iThreads, const std::vector<std::uint32_t>& aiOrder) {
    std::vector<std::uint8_t> ab(std::size_t(iX) * iY + 1, 0xA5);
    std::atomic<std::size_t> iNext{0};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < iThreads; t++)
        aThreads.emplace_back([&] {
            for (std::size_t k; (k = iNext.fetch_add(1)) < aiOrder.size();)
                tessra::deep::calculateDeepLine(p, aiOrder[k], ab.data() + aiOrder[k] * iX);
        });
    for (std::thread& t : aThreads)
        t.join();
    EXPECT_EQ(ab.back(), 0xA5) << "a byte after the frame was written";
    ab.pop_back();
    return ab;
}

std::vector<std::uint32_t> linesInOrder(std::uint32_t iY) {
    std::vector<std::uint32_t> a(iY);
    for (std::uint32_t j = 0; j < iY; j++)
        a[j] = j;
    return a;
}

std::vector<std::uint8_t> frameOf(const preparedView* p, std::uint32_t iX, std::uint32_t iY,
                                  int iThreads = 8) {
    return frameOf(p, iX, iY, iThreads, linesInOrder(iY));
}

std::size_t differences(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < a.size(); k++)
        i += a[k] != b[k];
    return i;
}

// A view shallow enough for doubles, computed by the deep entry and by the line entry from each
// line's start point (xa - j dy, ya + j dx) rounded to doubles. The line entry steps by a
// running sum of doubles, so a few pixels may differ.
TEST(deepEntry, agreesWithTheLineEntryOnAShallowView) {
    for (bool bPlane : {true, false}) {
        SCOPED_TRACE(bPlane ? "planeset" : "orbitset");
        const std::uint32_t iX = 320, iY = 240;
        const builtView b =
            makeView({bPlane ? "-0.743643887037151" : "-0.6", bPlane ? "0.131825904205330" : "0.43",
                      bPlane ? 1.0 : 10.0, bPlane ? 6 : 7, 0.6, iX, iY, 600, 256, 4.0});
        preparedPtr p = prepare(bPlane, b.view);
        ASSERT_NE(p, nullptr);
        const std::vector<std::uint8_t> abDeep = frameOf(p.get(), iX, iY);
        const double dx = std::ldexp(b.view.dXdxMant, int(b.view.iStepExp));
        const double dy = std::ldexp(b.view.dYdxMant, int(b.view.iStepExp));
        const double xa = std::strtod(b.sXa.c_str(), nullptr);
        const double ya = std::strtod(b.sYa.c_str(), nullptr);
        std::vector<std::uint8_t> abLine(std::size_t(iX) * iY);
        for (std::uint32_t j = 0; j < iY; j++)
            (bPlane ? tessra::kernels::planesetLine : tessra::kernels::orbitsetLine)(
                iX, 256, 600, abLine.data() + j * iX, 4.0, dx, dy, xa - j * dy, ya + j * dx);
        const std::size_t iDiffer = differences(abDeep, abLine);
        // Where they differ, the deep entry has the exact byte (the doubles' running sum and
        // rounding lose the pixel).
        for (std::size_t q = 0, iChecked = 0; q < abDeep.size() && iChecked < 50; q++)
            if (abDeep[q] != abLine[q]) {
                iChecked++;
                EXPECT_EQ(abDeep[q], directPixel(bPlane, b.view, q % iX, q / iX, 300))
                    << "pixel " << q % iX << ", " << q / iX;
            }
        std::printf("%zu of %zu pixels differ\n", iDiffer, abDeep.size());
        EXPECT_LE(iDiffer * 1000, abDeep.size());
        EXPECT_GT(std::count(abLine.begin(), abLine.end(), 0), 0);
    }
}

// BLA skips steps only where it leaves the bytes as single steps give them.
TEST(deepEntry, blaChangesNoByte) {
    const deepCase aCases[] = {aDeepCases[3], aDeepCases[6], aDeepCases[10], aDeepCases[14]};
    for (const deepCase& c : aCases) {
        SCOPED_TRACE(c.pszName);
        const builtView b = viewOf(c);
        preparedPtr pOn = prepare(c.bPlane, b.view, true);
        preparedPtr pOff = prepare(c.bPlane, b.view, false);
        ASSERT_NE(pOn, nullptr);
        ASSERT_NE(pOff, nullptr);
        EXPECT_EQ(
            differences(frameOf(pOn.get(), iSizeX, iSizeY), frameOf(pOff.get(), iSizeX, iSizeY)),
            0u);
    }
}

// A crop of the benchmark's embedded Julia set (deep_bench.cpp), 1e-152 wide at 1280 pixels,
// 1,000,000 iterations: its pixels escape after about 192,000 iterations, of which BLA steps in
// the double phase skip tens of thousands. With BLA and without, the bytes must agree but for
// scattered pixels whose count depends on digits beyond the double's (docs/deep.md).
TEST(deepEntry, blaInDoublesKeepsAnEmbeddedJuliaSet) {
    const char* const pszX =
        "-0xb."
        "e5f721ec5b5682e2c9c9788f5f36c4140a0f940fd27c6f29fd6681d0a51f188a01a571908b3f4257f7c91eb6"
        "c9f1298de73a1c38a36935b3228d096d53e18d9ac45591e8244c8p-4";
    const char* const pszY =
        "0x2."
        "1bf57ab50e49cd538a99a1bea648ef154b58e8ec9ef174f59820c9bb747c256c9a2b523bd9c1fea64baca493"
        "14b330d557500f6acb89181bcb1a26c0c5f898be19a64f2074d78p-4";
    const std::uint32_t iX = 96, iY = 72;
    const builtView b =
        makeView({pszX, pszY, 1.0 * iX / 1280, 152, 0.0, iX, iY, 1000000, 256, 4.0});
    preparedPtr pOn = prepare(true, b.view, true);
    preparedPtr pOff = prepare(true, b.view, false);
    ASSERT_NE(pOn, nullptr);
    ASSERT_NE(pOff, nullptr);
    EXPECT_TRUE(pOn->main.bBlaInDoubles);
    const std::vector<std::uint8_t> abOn = frameOf(pOn.get(), iX, iY);
    const std::vector<std::uint8_t> abOff = frameOf(pOff.get(), iX, iY);
    std::size_t iDiffer = 0;
    int iRun = 0, iLongestRun = 0;
    for (std::size_t q = 0; q < abOn.size(); q++) {
        const bool bDiffer = abOn[q] != abOff[q];
        iDiffer += bDiffer;
        iRun = bDiffer && q % iX != 0 ? iRun + 1 : bDiffer ? 1 : 0;
        iLongestRun = std::max(iLongestRun, iRun);
    }
    std::printf("%zu of %zu pixels differ with BLA and without\n", iDiffer, abOn.size());
    EXPECT_LE(iDiffer * 100, abOn.size() * 3);
    EXPECT_LT(iLongestRun, 8);
    std::vector<bool> abSeen(256);
    for (std::uint8_t bValue : abOn)
        abSeen[bValue] = true;
    EXPECT_GT(std::count(abSeen.begin(), abSeen.end(), true), 20) << "the crop has no structure";
}

// The line's code paths that this processor runs: four pixels side by side in scalar code, and
// the vector paths forced in turn (a path the processor lacks is left out, and said so).
struct pathCase {
    const char* pszName;
    int iLanes;
    tessra::deep::deepPath path;
};

std::vector<pathCase> usablePaths() {
    std::vector<pathCase> a = {
        {"4 side by side", tessra::deep::iMaxLanes, tessra::deep::deepPath::scalar}};
    for (const pathCase& c : {pathCase{"AVX2", 0, tessra::deep::deepPath::avx2},
                              pathCase{"AVX-512F", 0, tessra::deep::deepPath::avx512}})
        if (tessra::deep::deepPathUsable(c.path))
            a.push_back(c);
        else
            std::printf("this processor has no %s: that path is not tested here\n", c.pszName);
    return a;
}

// Every path takes for each pixel the steps it takes alone: whole frames against one pixel at a
// time, BLA on and off, on deep and shallow views, a reference that ends early (rebasing again
// and again), and lines narrower than the lanes or not a multiple of them.
TEST(deepEntry, everyPathGivesTheBytesOfOnePixelAtATime) {
    std::vector<std::pair<bool, builtView>> aViews;
    for (const deepCase& c : aDeepCases)
        aViews.push_back({c.bPlane, viewOf(c)});
    for (bool bPlane : {true, false}) {
        aViews.push_back({bPlane, makeView({bPlane ? "-0.743643887037151" : "-1",
                                            bPlane ? "0.131825904205330" : "1", 1.0, 6, 0.3, iSizeX,
                                            iSizeY, 600, 256, 4.0})});
        aViews.push_back({bPlane, makeView({bPlane ? "0.3" : "0.05", "0", bPlane ? 6.0 : 1.2,
                                            bPlane ? 2 : 1, 0.2, 48, 36, 2000, 256, 4.0})});
        for (std::uint32_t iX : {1u, 3u, 5u, 13u, 17u, 33u})
            aViews.push_back({bPlane, makeView({bPlane ? "0" : "-1", "1", 1.0, 30, 0.4, iX, 12, 300,
                                                256, 4.0})});
    }
    // Interior that closes cycles (the period-3 bulb), so that detection ends pixels in lanes.
    aViews.push_back({true, makeView({"-0.1226", "0.7449", 2.0, 1, 0.3, 96, 72, 3000, 256, 4.0})});
    // A minibrot on a repeating reference: its interior closes cycles in extended range.
    aViews.push_back(
        {true, makeView({pszMinibrotX, pszMinibrotY, 0.5, 433, 0.4, 48, 36, 20000, 256, 4.0})});
    const std::vector<pathCase> aPaths = usablePaths();
    std::size_t iInside = 0;
    for (const auto& [bPlane, b] : aViews)
        for (bool bBla : {true, false}) {
            SCOPED_TRACE(std::string(bPlane ? "planeset " : "orbitset ") + b.sXa + " " +
                         std::to_string(b.view.iSizeX) + (bBla ? " BLA" : " no BLA"));
            tessra::deep::prepareOptions o;
            o.bBla = bBla;
            o.iLanes = 1;
            o.path = tessra::deep::deepPath::scalar;
            preparedPtr pOne = prepare(bPlane, b.view, o);
            ASSERT_NE(pOne, nullptr);
            const std::vector<std::uint8_t> abOne =
                frameOf(pOne.get(), b.view.iSizeX, b.view.iSizeY);
            EXPECT_LT(std::count(abOne.begin(), abOne.end(), 0), std::ptrdiff_t(abOne.size()))
                << "no pixel escapes";
            iInside += std::count(abOne.begin(), abOne.end(), 0);
            for (const pathCase& c : aPaths) {
                SCOPED_TRACE(c.pszName);
                o.iLanes = c.iLanes;
                o.path = c.path;
                preparedPtr pPath = prepare(bPlane, b.view, o);
                ASSERT_NE(pPath, nullptr);
                EXPECT_EQ(pPath->pFctLine == nullptr, c.path == tessra::deep::deepPath::scalar);
                EXPECT_EQ(differences(abOne, frameOf(pPath.get(), b.view.iSizeX, b.view.iSizeY)),
                          0u);
            }
        }
    EXPECT_GT(iInside, 1000u) << "too few pixels run to the limit";
}

// Interior detection ends pixels caught in a cycle early and changes no byte: views full of
// interior (a bulb, a minibrot, the neighbourhood of a nucleus 1e-20 wide, interior between the
// seahorse valley's spirals, a minibrot 1e-433 across on a repeating reference) and orbitset, whose
// interior closes no cycle, on the plug-ins' own path, with detection on and off. Where it is on, a
// good part of the interior must end before the limit (counted one pixel at a time); where it is
// off, none.
TEST(deepEntry, interiorDetectionChangesNoByte) {
    struct interiorCase {
        bool bPlane;
        viewShape shape;
        double dMinEarly; // the least share of the zero pixels that must end early
    };
    const interiorCase aCases[] = {
        {true, {"-0.1226", "0.7449", 2.0, 1, 0.3, 96, 72, 3000, 256, 4.0}, 0.25},
        {true, {"-1.7549", "0.0001", 4.0, 2, 0.3, 96, 72, 3000, 256, 4.0}, 0.25},
        {true,
         {"-1.7548776662466927600495088963585286918946", "1e-22", 1.0, 20, 0.3, 96, 72, 3000, 256,
          4.0},
         0.25},
        {true,
         {"-0.743643887037151", "0.131825904205330", 1.0, 6, 0.3, 96, 72, 12000, 256, 4.0},
         0.1},
        {false, {"0.05", "0", 1.2, 1, 0.2, 48, 36, 2000, 256, 4.0}, 0.0},
        // The real axis just right of the cusp at 1/4, one line: pixels creep past the
        // parabolic point for 4,000 to 10,000 iterations, rebasing at the reference's end
        // (5,700) on the way, and escape.
        {true, {"0.2500003", "0", 4.0, 7, 0.0, 64, 1, 30000, 256, 4.0}, 0.0},
        // The benchmark's minibrot (period 577, about 1e-433 across) on a repeating reference:
        // its whole view, and a tenth of it turned, where the minibrot's cardioid and bulbs meet
        // the pixels that escape after tens of thousands of iterations.
        {true, {pszMinibrotX, pszMinibrotY, 5.0, 433, 0.0, 64, 48, 200000, 256, 4.0}, 0.25},
        {true, {pszMinibrotX, pszMinibrotY, 0.5, 433, 0.4, 64, 48, 100000, 256, 4.0}, 0.25},
    };
    for (const interiorCase& c : aCases) {
        const builtView b = makeView(c.shape);
        SCOPED_TRACE(std::string(c.bPlane ? "planeset " : "orbitset ") + b.sXa);
        tessra::deep::prepareOptions o;
        preparedPtr pOn = prepare(c.bPlane, b.view, o);
        o.bDetect = false;
        preparedPtr pOff = prepare(c.bPlane, b.view, o);
        ASSERT_NE(pOn, nullptr);
        ASSERT_NE(pOff, nullptr);
        const std::vector<std::uint8_t> abOn = frameOf(pOn.get(), b.view.iSizeX, b.view.iSizeY);
        EXPECT_EQ(differences(abOn, frameOf(pOff.get(), b.view.iSizeX, b.view.iSizeY)), 0u);
        std::size_t iZero = 0, iEarly = 0, iEarlyOff = 0;
        for (std::uint32_t j = 0; j < b.view.iSizeY; j++)
            for (std::uint32_t i = 0; i < b.view.iSizeX; i++) {
                if (abOn[j * b.view.iSizeX + i] != 0)
                    continue;
                iZero++;
                const auto early = [&](const preparedView* p) {
                    const std::uint64_t n = tessra::deep::deepPixelIterations(p, i, j);
                    return n > 0 && n < b.view.iMaxIterations;
                };
                iEarly += early(pOn.get());
                iEarlyOff += early(pOff.get());
            }
        std::printf("%zu of %zu interior pixels end early\n", iEarly, iZero);
        if (c.dMinEarly > 0.0) {
            EXPECT_GT(iZero * 4, abOn.size() / 10) << "too little interior";
        }
        EXPECT_GE(double(iEarly), c.dMinEarly * double(iZero));
        EXPECT_EQ(iEarlyOff, 0u);
    }
}

// Near c = i the set repeats itself: a pixel at i + d escapes 2 iterations before the pixel at
// i + d / L, L = 4 (1 + i) the multiplier of the cycle (-1 + i, -i). So a view about 1e-10000
// wide, scaled from the 1e-1000 view by L^-k, must show that view's bytes k cycles later.
TEST(deepEntry, aViewAt1e10000RepeatsTheViewAt1e1000) {
    const deepCase& c = aDeepCases[7];
    const builtView a = viewOf(c);
    const long k = 11940;
    const mpfr_prec_t iBits = bitsFor(10000);
    mpfrNumber lr(iBits), li(iBits), t(iBits), u(iBits), ar(iBits), ai(iBits);
    // 1 / L^k = (1 / (4 (1 + i)))^k = ((1 - i) / 8)^k, by repeated squaring.
    mpfrNumber br(iBits), bi(iBits);
    mpfr_set_d(br, 0.125, MPFR_RNDN);
    mpfr_set_d(bi, -0.125, MPFR_RNDN);
    mpfr_set_ui(lr, 1, MPFR_RNDN);
    mpfr_set_ui(li, 0, MPFR_RNDN);
    auto times = [&](mpfr_ptr xr, mpfr_ptr xi, mpfr_ptr yr, mpfr_ptr yi) {
        mpfr_mul(t, xr, yr, MPFR_RNDN);
        mpfr_mul(u, xi, yi, MPFR_RNDN);
        mpfr_sub(t, t, u, MPFR_RNDN);
        mpfr_mul(u, xr, yi, MPFR_RNDN);
        mpfr_fma(xi, xi, yr, u, MPFR_RNDN);
        mpfr_set(xr, t, MPFR_RNDN);
    };
    for (long e = k; e > 0; e >>= 1) {
        if (e & 1)
            times(lr, li, br, bi);
        mpfr_set(ar, br, MPFR_RNDN);
        mpfr_set(ai, bi, MPFR_RNDN);
        times(br, bi, ar, ai);
    }
    // The corner: i + (corner - i) / L^k; the step: step / L^k.
    mpfr_set_str(ar, a.sXa.c_str(), 0, MPFR_RNDN);
    mpfr_set_str(ai, a.sYa.c_str(), 0, MPFR_RNDN);
    mpfr_sub_ui(ai, ai, 1, MPFR_RNDN);
    times(ar, ai, lr, li);
    mpfr_add_ui(ai, ai, 1, MPFR_RNDN);
    builtView b = a;
    b.sXa = hexText(ar);
    b.sYa = hexText(ai);
    b.fix();
    mpfr_set_d(ar, a.view.dXdxMant, MPFR_RNDN);
    mpfr_set_d(ai, a.view.dYdxMant, MPFR_RNDN);
    times(ar, ai, lr, li);
    const long iExp = mpfr_get_exp(ar);
    mpfr_mul_2si(t, ar, -iExp, MPFR_RNDN);
    b.view.dXdxMant = mpfr_get_d(t, MPFR_RNDN);
    mpfr_mul_2si(t, ai, -iExp, MPFR_RNDN);
    b.view.dYdxMant = mpfr_get_d(t, MPFR_RNDN);
    b.view.iStepExp = a.view.iStepExp + iExp;
    b.view.iPrecision = std::uint32_t(iBits);
    b.view.iMaxIterations = a.view.iMaxIterations + 2 * k;
    EXPECT_LT(b.view.iStepExp, -33000);
    preparedPtr pA = prepare(true, a.view);
    preparedPtr pB = prepare(true, b.view);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    const std::vector<std::uint8_t> abA = frameOf(pA.get(), iSizeX, iSizeY);
    const std::vector<std::uint8_t> abB = frameOf(pB.get(), iSizeX, iSizeY);
    std::size_t iDiffer = 0;
    for (std::size_t q = 0; q < abA.size(); q++) {
        const int iExpected = abA[q] == 0 ? 0 : int((abA[q] - 1 + 2 * k) % 255) + 1;
        iDiffer += abB[q] != iExpected;
    }
    std::printf("%zu of %zu pixels differ\n", iDiffer, abA.size());
    EXPECT_LE(iDiffer * 100, abA.size());
    std::vector<bool> abSeen(256);
    for (std::uint8_t bValue : abA)
        abSeen[bValue] = true;
    EXPECT_GT(std::count(abSeen.begin(), abSeen.end(), true), 20) << "the view has no structure";
}

// Every pixel of a small view against direct iteration.
void expectDirectFrame(bool bPlane, const deepView& v, int iWidthDigits) {
    preparedPtr p = prepare(bPlane, v);
    ASSERT_NE(p, nullptr);
    const std::vector<std::uint8_t> ab = frameOf(p.get(), v.iSizeX, v.iSizeY);
    std::size_t iDiffer = 0;
    for (std::uint32_t j = 0; j < v.iSizeY; j++)
        for (std::uint32_t i = 0; i < v.iSizeX; i++)
            iDiffer +=
                ab[j * v.iSizeX + i] != directPixel(bPlane, v, i, j, bitsFor(iWidthDigits) + 64);
    EXPECT_EQ(iDiffer, 0u);
}

struct edgeCase {
    const char* pszName;
    std::uint32_t iSizeX;
    std::uint32_t iMaxIterations;
    std::uint32_t iMaxColors;
    double dLimit;
};

// Limits, sizes and colour counts at their edges, on a 1e-30 view near c = i (planeset) or
// -1 + i (orbitset), whole frames against direct iteration.
const edgeCase aEdgeCases[] = {
    {"no iterations", 16, 0, 256, 4.0},     {"one iteration", 16, 1, 256, 4.0},
    {"one pixel a line", 1, 300, 256, 4.0}, {"two colours", 16, 300, 2, 4.0},
    {"65536 colours", 16, 300, 65536, 4.0}, {"one colour", 16, 300, 1, 4.0},
    {"negative limit", 16, 300, 256, -1.0}, {"limit 0", 16, 300, 256, 0.0},
    {"large limit", 16, 300, 256, 1e100},
};

TEST(deepEntry, edgesMatchDirectIteration) {
    for (bool bPlane : {true, false})
        for (const edgeCase& e : aEdgeCases) {
            SCOPED_TRACE(std::string(bPlane ? "planeset, " : "orbitset, ") + e.pszName);
            const builtView b = makeView({bPlane ? "0" : "-1", "1", 1.0, 30, 0.4, e.iSizeX, 12,
                                          e.iMaxIterations, e.iMaxColors, e.dLimit});
            expectDirectFrame(bPlane, b.view, 30);
        }
}

// The reference escapes early while much of the view stays inside: it runs out, and pixels
// rebase onto the start of the orbit again and again.
TEST(deepEntry, aReferenceThatEscapesEarly) {
    // planeset on the thin outside needle right of the cusp at 1/4 (the reference escapes
    // after 14 iterations, the cardioid around it runs to the limit); orbitset right of the
    // parabolic point 0 (the left part converges to it).
    const builtView aViews[] = {
        makeView({"0.3", "0", 6.0, 2, 0.2, 48, 36, 2000, 256, 4.0}),
        makeView({"0.05", "0", 1.2, 1, 0.2, 48, 36, 2000, 256, 4.0}),
    };
    for (bool bPlane : {true, false}) {
        const deepView& v = aViews[bPlane ? 0 : 1].view;
        preparedPtr p = prepare(bPlane, v);
        ASSERT_NE(p, nullptr);
        EXPECT_LT(p->main.iLast, 1000u) << "the reference should escape early";
        expectDirectFrame(bPlane, v, 3);
    }
}

// A minibrot of period 135 near c = i, about 1e-100 across (its nucleus, from deep_bench
// --nucleus), framed at its nucleus, beside it and turned, and small in a wider view.
const char* const pszNucleusX =
    "-0x1.cb354e446019869805cb79158207edcf07b88d7c700972d6695871e08c3061c08cc100e78ba6744108p-168";
const char* const pszNucleusY = "0x1."
                                "000000000000000000000000000000000000000000e523b097f500d86efe4a016e"
                                "206c1b99c256ecae30d7d72046d20000008p+0";

struct repeatingCase {
    const char* pszName;
    double dDx; // the centre's offset from the nucleus, in widths
    double dDy;
    double dWidthMant; // width dWidthMant 10^-100
    double dTurn;
    std::uint32_t iMaxIterations;
};

const repeatingCase aRepeatingCases[] = {
    {"at the nucleus", 0.0, 0.0, 4.0, 0.0, 20000},
    {"beside it, turned", 0.3, -0.2, 3.0, 0.7, 5000},
    {"small in the view", -0.1, 0.15, 20.0, 0.0, 3000},
};

// The repeating reference (the nucleus's orbit to its period) against the plain one (the centre
// pixel's orbit to the limit): whole frames; where they differ, the repeating one's byte must be
// the direct one on all but 1% of the frame, and never on 8 neighbours in a row.
TEST(deepEntry, aRepeatingReferenceGivesThePlainReferencesBytes) {
    constexpr std::uint32_t iX = 160;
    constexpr std::uint32_t iY = 120;
    for (const repeatingCase& c : aRepeatingCases) {
        SCOPED_TRACE(c.pszName);
        const mpfr_prec_t iBits = bitsFor(110);
        mpfrNumber x(iBits), y(iBits), t(iBits);
        mpfr_set_str(x, pszNucleusX, 0, MPFR_RNDN);
        mpfr_set_str(y, pszNucleusY, 0, MPFR_RNDN);
        mpfr_set_str(t, "1e-100", 10, MPFR_RNDN);
        mpfr_mul_d(t, t, c.dWidthMant * c.dDx, MPFR_RNDN);
        mpfr_add(x, x, t, MPFR_RNDN);
        mpfr_set_str(t, "1e-100", 10, MPFR_RNDN);
        mpfr_mul_d(t, t, c.dWidthMant * c.dDy, MPFR_RNDN);
        mpfr_add(y, y, t, MPFR_RNDN);
        const std::string sx = hexText(x), sy = hexText(y);
        const builtView b = makeView({sx.c_str(), sy.c_str(), c.dWidthMant, 100, c.dTurn, iX, iY,
                                      c.iMaxIterations, 256, 4.0});
        preparedPtr pRepeating = prepare(true, b.view);
        preparedPtr pPlain = prepare(true, b.view, true, nullptr, 0, false);
        ASSERT_NE(pRepeating, nullptr);
        ASSERT_NE(pPlain, nullptr);
        EXPECT_EQ(pRepeating->iPeriod, 135u) << "no repeating reference";
        EXPECT_EQ(pRepeating->main.iLast, 135u);
        EXPECT_EQ(pPlain->iPeriod, 0u);
        const std::vector<std::uint8_t> abRepeating = frameOf(pRepeating.get(), iX, iY);
        const std::vector<std::uint8_t> abPlain = frameOf(pPlain.get(), iX, iY);
        std::size_t iDiffer = 0, iWrong = 0, iInside = 0;
        int iRun = 0, iLongestRun = 0;
        for (std::uint32_t j = 0; j < iY; j++)
            for (std::uint32_t i = 0; i < iX; i++) {
                const std::size_t q = std::size_t(j) * iX + i;
                iInside += abPlain[q] == 0;
                bool bWrong = false;
                if (abRepeating[q] != abPlain[q]) {
                    iDiffer++;
                    bWrong = abRepeating[q] != directPixel(true, b.view, i, j, iBits + 64);
                }
                iWrong += bWrong;
                iRun = bWrong ? (i > 0 ? iRun + 1 : 1) : 0;
                iLongestRun = std::max(iLongestRun, iRun);
            }
        std::printf("[ %-18s ] %zu of %zu differ from the plain reference, %zu of them from "
                    "direct iteration; %zu inside\n",
                    c.pszName, iDiffer, abPlain.size(), iWrong, iInside);
        EXPECT_LE(iWrong * 100, abPlain.size());
        EXPECT_LT(iLongestRun, 8) << "a run of neighbouring pixels differs";
        EXPECT_GT(iInside, 0u) << "the minibrot is not in the view";
        EXPECT_LT(iInside, abPlain.size() / 2);
    }
}

TEST(deepEntry, refusesUnusableViews) {
    const builtView good = makeView({"0", "1", 1.0, 30, 0.0, 16, 16, 100, 256, 4.0});
    EXPECT_EQ(prepare(true, good.view) == nullptr, false);
    builtView b = good;
    b.view.cbSize = sizeof(deepView) - 8;
    EXPECT_EQ(prepare(true, b.view), nullptr);
    b = good;
    b.sXa = "one";
    b.fix();
    EXPECT_EQ(prepare(true, b.view), nullptr);
    b = good;
    b.view.pszYa = nullptr;
    EXPECT_EQ(prepare(false, b.view), nullptr);
    b = good;
    b.view.dXdxMant = NAN;
    EXPECT_EQ(prepare(true, b.view), nullptr);
    EXPECT_EQ(tessra::deep::prepareDeep(true, nullptr, nullptr), nullptr);
    tessra::deep::releaseDeep(nullptr);
}

TEST(deepEntry, writesOnlyItsLine) {
    const builtView b = makeView({"0", "1", 1.0, 30, 0.0, 16, 4, 100, 256, 4.0});
    preparedPtr p = prepare(true, b.view);
    ASSERT_NE(p, nullptr);
    std::vector<std::uint8_t> ab(32, 0xA5);
    tessra::deep::calculateDeepLine(p.get(), 4, ab.data());
    EXPECT_EQ(std::count(ab.begin(), ab.end(), 0xA5), 32) << "a line past the view was written";
    tessra::deep::calculateDeepLine(p.get(), 3, ab.data());
    EXPECT_EQ(std::count(ab.begin() + 16, ab.end(), 0xA5), 16);
    builtView e = b;
    e.view.iSizeX = 0;
    preparedPtr pEmpty = prepare(true, e.view);
    ASSERT_NE(pEmpty, nullptr);
    tessra::deep::calculateDeepLine(pEmpty.get(), 0, ab.data());
    EXPECT_EQ(std::count(ab.begin() + 16, ab.end(), 0xA5), 16);
}

// One thread in line order and eight in scattered orders give the same frame.
TEST(deepThreads, framesDoNotDependOnThreadsOrOrder) {
    for (const deepCase& c : {aDeepCases[2], aDeepCases[11]}) {
        SCOPED_TRACE(c.pszName);
        const builtView b = viewOf(c);
        preparedPtr p = prepare(c.bPlane, b.view);
        ASSERT_NE(p, nullptr);
        const std::vector<std::uint8_t> abOne = frameOf(p.get(), iSizeX, iSizeY, 1);
        std::vector<std::uint32_t> aiOrder = linesInOrder(iSizeY);
        std::reverse(aiOrder.begin(), aiOrder.end());
        EXPECT_EQ(differences(abOne, frameOf(p.get(), iSizeX, iSizeY, 8, aiOrder)), 0u);
        std::shuffle(aiOrder.begin(), aiOrder.end(), std::mt19937(7));
        EXPECT_EQ(differences(abOne, frameOf(p.get(), iSizeX, iSizeY, 8, aiOrder)), 0u);
    }
}

TEST(deepThreads, aStopAlreadySetPreparesNothing) {
    const builtView b = makeView({"0", "1", 1.0, 30, 0.0, 16, 16, 100, 256, 4.0});
    const std::atomic<std::uint32_t> bStop{1};
    EXPECT_EQ(prepare(true, b.view, true, &bStop), nullptr);
    EXPECT_EQ(prepare(false, b.view, true, &bStop), nullptr);
}

// A stop while a long reference runs (a point inside the set, 50,000,000 iterations) ends
// prepare with null; what it had built is freed (the sanitizer builds check for leaks).
TEST(deepThreads, aStopDuringPrepareEndsIt) {
    for (bool bPlane : {true, false}) {
        SCOPED_TRACE(bPlane ? "planeset" : "orbitset");
        const builtView b =
            makeView({bPlane ? "-0.1" : "-0.3", "0.1", 1.0, 100, 0.0, 64, 64, 50000000, 256, 4.0});
        std::atomic<std::uint32_t> bStop{0};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            bStop.store(1);
        });
        const auto start = std::chrono::steady_clock::now();
        preparedPtr p = prepare(bPlane, b.view, true, &bStop);
        stopper.join();
        EXPECT_EQ(p, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

} // namespace
