// The raw entry's kernels: the Bands count exactly the line entry's on every path, and the
// continuous count and the distance estimate against the plain iteration in long double.
#include "kernels/escapeTime.hpp"
#include "kernels/rawKernel.hpp"

#include "common/colouring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tessra::kernels;

struct rawCase {
    const char* pszName;
    bool bPlane;
    std::uint32_t iSizeX;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dXdx, dYdx, dXa, dYa;
};

const double dNan = std::numeric_limits<double>::quiet_NaN();
const double dInf = std::numeric_limits<double>::infinity();

// Lines where the count and the raw limit meet their edges: the default view, a limit above the
// raw one, a small limit (points that pass it without escaping), a negative limit, NaN and
// infinite points, iteration limits around the check points of cycle detection.
const rawCase aCases[] = {
    {"default view", true, 1024, 1000, 4.0, 3.0 / 1024, 0.0, -2.0, 0.3},
    {"default view at 5000", true, 1024, 5000, 4.0, 3.0 / 1024, 0.0, -2.0, -0.61},
    {"limit above the raw one", true, 700, 300, 1e12, 3.0 / 700, 0.0, -2.0, 0.1},
    {"small limit", true, 600, 500, 0.25, 3.0 / 600, 0.0, -2.0, 0.05},
    {"negative limit", true, 64, 100, -1.0, 0.1, 0.0, -2.0, 0.5},
    {"no iterations", true, 64, 0, 4.0, 0.1, 0.0, -2.0, 0.5},
    {"NaN and infinity", true, 40, 300, 4.0, dNan, 0.0, -2.0, 0.0},
    {"infinite step", true, 40, 300, 4.0, dInf, 0.0, -2.0, 0.0},
    {"turned line", true, 900, 257, 4.0, 2.0e-3, 1.0e-3, -1.0, -0.9},
    {"seahorse valley", true, 1000, 2000, 4.0, 1e-5, 0.0, -0.7499, 0.1},
    {"orbitset", false, 1024, 1000, 4.0, 4.0 / 1024, 0.0, -2.5, 0.4},
    {"orbitset at 256", false, 800, 256, 4.0, 4.0 / 800, 0.0, -2.5, -0.2},
    {"orbitset small limit", false, 500, 400, 0.3, 4.0 / 500, 0.0, -2.5, 0.0},
};

std::vector<rawPixel> raw(const rawCase& c, std::uint32_t fFlags) {
    // One guard entry after the line.
    std::vector<rawPixel> v(c.iSizeX + 1);
    v[c.iSizeX] = rawPixel{0x5A5A5A5Au, 0x5A5A5A5Au, 1.5, 2.5};
    rawLine(c.bPlane, c.iSizeX, c.iMaxIterations, v.data(), c.dLimit, c.dXdx, c.dYdx, c.dXa, c.dYa,
            fFlags);
    EXPECT_EQ(v[c.iSizeX].iIterations, 0x5A5A5A5Au) << "the entry after the line was written";
    EXPECT_EQ(v[c.iSizeX].dZ2, 1.5);
    v.resize(c.iSizeX);
    return v;
}

const char* const apszPaths[] = {"sse2", "avx2", "avx512"};

class rawPaths : public ::testing::Test {
protected:
    void TearDown() override { forceVectorPath(nullptr); }
};

// Bands from the raw entry is the line entry's line, byte for byte, on every path, with and
// without the distance estimate, for several colour counts.
TEST_F(rawPaths, bandsAreTheLineEntrysBytes) {
    for (const char* pszPath : apszPaths) {
        if (!forceVectorPath(pszPath))
            continue;
        for (const rawCase& c : aCases)
            for (std::uint32_t fFlags : {0u, (std::uint32_t)TESSRA_RAW_DISTANCE}) {
                std::vector<rawPixel> v = raw(c, fFlags);
                std::vector<rawValue> values(c.iSizeX);
                rawValues(v.data(), c.iSizeX, c.dLimit, 1.0, values.data());
                for (unsigned int iColours : {256u, 7u, 0u}) {
                    std::vector<std::uint8_t> abRef(c.iSizeX);
                    (c.bPlane ? planesetReference : orbitsetReference)(
                        c.iSizeX, iColours, c.iMaxIterations, abRef.data(), c.dLimit, c.dXdx,
                        c.dYdx, c.dXa, c.dYa);
                    std::vector<std::uint8_t> ab(c.iSizeX);
                    colourValues(values.data(), c.iSizeX, colouringChoice{}, iColours, ab.data());
                    ASSERT_EQ(ab, abRef) << c.pszName << ", " << pszPath << ", colours " << iColours
                                         << ", flags " << fFlags;
                }
            }
    }
}

// The second step of every path gives the same entries as the SSE2 one: the same operations
// in the same order, whatever the lane.
TEST_F(rawPaths, everyPathGivesTheSameValues) {
    for (const rawCase& c : aCases) {
        ASSERT_TRUE(forceVectorPath("sse2"));
        std::vector<rawPixel> vSse2 = raw(c, TESSRA_RAW_DISTANCE);
        for (const char* pszPath : apszPaths) {
            if (!forceVectorPath(pszPath))
                continue;
            std::vector<rawPixel> v = raw(c, TESSRA_RAW_DISTANCE);
            for (std::uint32_t k = 0; k < c.iSizeX; k++) {
                ASSERT_EQ(v[k].iIterations, vSse2[k].iIterations) << c.pszName << " " << k;
                ASSERT_EQ(v[k].iExtra, vSse2[k].iExtra) << c.pszName << " " << k;
                if (!std::isnan(vSse2[k].dZ2)) {
                    ASSERT_EQ(v[k].dZ2, vSse2[k].dZ2) << c.pszName << " " << k;
                }
                if (!std::isnan(vSse2[k].dDz2)) {
                    ASSERT_EQ(v[k].dDz2, vSse2[k].dDz2) << c.pszName << " " << k;
                }
            }
        }
    }
}

// The plain reference in long double: the continuous count and log2 of the distance in pixels
// of one point, iterated to |z| = 2^40; false for a point that does not escape or whose orbit
// magnifies rounding errors by more than 1e7 (there doubles and long doubles part ways).
bool referenceValues(bool bPlane, long double x, long double y, std::uint32_t iMaxIterations,
                     long double dLimit, long double dPixel, long double* pSmooth,
                     long double* pDistance) {
    long double zr = x, zi = y, dr = 1, di = 0;
    const long double dBig = 1e24L; // |z|^2 = 2^80-ish: the potential is exact far beyond need
    std::uint32_t n = 0;
    bool bEscaped = false;
    for (std::uint32_t k = 0;; k++) {
        const long double s = zr * zr + zi * zi;
        if (!bEscaped && s > dLimit) {
            if (k >= iMaxIterations)
                return false;
            bEscaped = true;
            n = k;
        }
        if (!bEscaped && k >= iMaxIterations)
            return false;
        // The kernel gives no continuous value to a point that passes dLimit and then does
        // not reach the raw limit within TESSRA_RAW_MAX_EXTRA steps.
        if (bEscaped && s <= TESSRA_RAW_LIMIT && k - n >= TESSRA_RAW_MAX_EXTRA)
            return false;
        if (s > dBig) {
            // Rounding errors grow with |dz/dc| / |z|: beyond 1e7 the two iterations part.
            if (dr * dr + di * di > 1e14L * s)
                return false;
            // The potential's count at this depth: N + 1 - log2(ln|z|^2 / ln R^2) with the raw
            // limit's R, which the far iterate gives without its error.
            const long double dLnRaw = std::log((long double)TESSRA_RAW_LIMIT);
            *pSmooth = (long double)k + 1 - std::log2(std::log(s) / dLnRaw);
            *pDistance = 0.5L * (std::log2(s) - std::log2(dr * dr + di * di)) +
                         std::log2(0.5L * std::log(s)) - std::log2(dPixel);
            return true;
        }
        long double drNext, diNext;
        if (bPlane) {
            drNext = 2 * (zr * dr - zi * di) + 1;
            diNext = 2 * (zr * di + zi * dr);
        } else {
            drNext = (2 * zr + 1) * dr - 2 * zi * di;
            diNext = (2 * zr + 1) * di + 2 * zi * dr;
        }
        dr = drNext;
        di = diNext;
        const long double zrNext = zr * zr - zi * zi + (bPlane ? x : zr);
        zi = 2 * zr * zi + (bPlane ? y : zi);
        zr = zrNext;
        if (k > iMaxIterations + 200u)
            return false;
    }
}

// The slot of a continuous value under a density and an offset, in long double; and how far
// the value lies from the nearest slot edge, in slots.
int referenceSlot(long double v, double dDensity, double dOffset, long double* pEdge) {
    long double t = v * dDensity + dOffset;
    long double f = std::floor(t);
    *pEdge = std::min(t - f, f + 1 - t);
    long long i = (long long)f % 255;
    return 1 + (int)(i < 0 ? i + 255 : i);
}

// Smooth and Distance slots of sampled pixels of several views equal the long double
// reference's, or differ by one where the reference lies within a thousandth of a slot of an
// edge (the float kept of a value rounds there).
TEST(rawValues, smoothAndDistanceMatchTheLongDoubleReference) {
    struct view {
        const char* pszName;
        bool bPlane;
        double dXa, dYa, dStep;
        std::uint32_t iIterations;
        double dLimit;
    };
    const view aViews[] = {
        {"default view", true, -2.0, -1.125, 3.0 / 1024, 1000, 4.0},
        {"near the boundary", true, -0.7520, 0.0290, 3e-6, 2000, 4.0},
        {"small limit", true, -2.0, -1.125, 3.0 / 1024, 500, 1.0},
        {"orbitset", false, -2.5, -1.5, 4.0 / 1024, 1000, 4.0},
    };
    const struct {
        colouringMode eMode;
        double dDensity, dOffset;
    } aChoices[] = {{colouringMode::smooth, 16.0, 0.0},
                    {colouringMode::smooth, 1.0, 100.5},
                    {colouringMode::distance, 16.0, 7.0},
                    {colouringMode::distance, 3.0, -20.0}};
    std::mt19937 rng(1234);
    for (const view& w : aViews) {
        std::uniform_int_distribution<int> dist(0, 767);
        unsigned int iCompared = 0, iSampled = 0;
        for (int iLine = 0; iLine < 40; iLine++) {
            const int j = dist(rng);
            const double dYa = w.dYa + j * w.dStep;
            rawCase c{w.pszName, w.bPlane, 1024, w.iIterations, w.dLimit, w.dStep, 0.0, w.dXa, dYa};
            std::vector<rawPixel> v = raw(c, TESSRA_RAW_DISTANCE);
            std::vector<rawValue> values(c.iSizeX);
            rawValues(v.data(), c.iSizeX, c.dLimit, w.dStep, values.data());
            double x = w.dXa;
            for (std::uint32_t k = 0; k < c.iSizeX; k++, x = x + w.dStep) {
                if (k % 8 != 3 || values[k].iIterations == TESSRA_RAW_INSIDE)
                    continue;
                iSampled++;
                long double dSmooth, dDistance;
                if (!referenceValues(w.bPlane, x, dYa, w.iIterations, w.dLimit, w.dStep, &dSmooth,
                                     &dDistance))
                    continue;
                iCompared++;
                for (const auto& ch : aChoices) {
                    colouringChoice choice{ch.eMode, ch.dDensity, ch.dOffset};
                    long double dEdge;
                    int iRef =
                        referenceSlot(ch.eMode == colouringMode::smooth ? dSmooth : dDistance,
                                      ch.dDensity, ch.dOffset, &dEdge);
                    int iSlot = colourSlot(values[k], choice, 256);
                    int iApart = std::abs(iSlot - iRef);
                    iApart = std::min(iApart, 255 - iApart);
                    ASSERT_TRUE(iApart == 0 || (iApart == 1 && dEdge < 1e-3))
                        << w.pszName << ", line " << j << ", pixel " << k << ", mode "
                        << colouringModeName(ch.eMode) << " density " << ch.dDensity << ": slot "
                        << iSlot << ", reference " << iRef << " (edge " << (double)dEdge << ")";
                }
            }
        }
        // Most sampled pixels are compared, so the test cannot pass by skipping them.
        EXPECT_GT(iCompared, iSampled / 2) << w.pszName;
        EXPECT_GT(iSampled, 100u) << w.pszName;
    }
}

// The choice's texts and checks: what the picture files and the renderer read.
TEST(colouringChoice, textsReadBackAndBadOnesAreRefused) {
    colouringChoice c{colouringMode::distance, 0.1, -3.25};
    colouringChoice d;
    ASSERT_TRUE(readColouringText(colouringText(c).c_str(), &d));
    EXPECT_TRUE(c == d);
    EXPECT_EQ(colouringText(colouringChoice{colouringMode::smooth, 16, 0}), "smooth,16,0");
    const char* const apszBad[] = {"",
                                   "smooth",
                                   "smooth,16",
                                   "smooth,16,0,1",
                                   "bandz,1,0",
                                   "smooth,0,0",
                                   "smooth,-1,0",
                                   "smooth,nan,0",
                                   "smooth,1,inf",
                                   "smooth,5000,0",
                                   "smooth,1,2e6",
                                   "smooth,1x,0",
                                   "SMOOTH,1,0",
                                   "smooth, 1,0x"};
    for (const char* psz : apszBad) {
        colouringChoice e{colouringMode::smooth, 2.0, 1.0};
        EXPECT_FALSE(readColouringText(psz, &e)) << psz;
        EXPECT_EQ(e.dDensity, 2.0) << psz;
    }
    colouringMode e = colouringMode::smooth;
    EXPECT_FALSE(colouringModeFromName("Smooth", &e));
    EXPECT_TRUE(colouringModeFromName("distance", &e));
    EXPECT_EQ(e, colouringMode::distance);
}

} // namespace
