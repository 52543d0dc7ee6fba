// The colourings' costs and their smoothness:
// - the raw entry against the line entry on whole frames (768 lines of 1024 pixels) of the
//   default view, without and with the distance estimate, timed in alternating rounds with each
//   ratio taken within its round (the machine is shared);
// - recolouring a 1920 by 1080 picture from its kept values after a change of density or mode
//   (the colouring of every pixel and the copy of the rows, as a window writes its bitmap);
// - how smooth Smooth is: on the default view at 1000 iterations and density 16, of the pairs
//   of adjacent escaped pixels whose continuous values are less than half a slot apart, those
//   whose slots are more than one apart, against the band edges Bands has on the same pairs.
//
// Run: colouring_bench [--rounds=N]
#include "kernels/escapeTime.hpp"
#include "kernels/rawKernel.hpp"

#include "common/colouring.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace tessra::kernels;

struct frameView {
    std::uint32_t iSizeX, iSizeY, iMaxIterations;
    double dLimit, dXa, dYa, dStep;
};

// The viewer's first view at iSizeX by iSizeY (x from -2 to 1, the real axis in the middle).
frameView defaultView(std::uint32_t iSizeX, std::uint32_t iSizeY, std::uint32_t iIterations) {
    const double dStep = 3.0 / (iSizeX - 1);
    return {iSizeX, iSizeY, iIterations, 100.0, -2.0, -dStep * (iSizeY - 1) * 0.5, dStep};
}

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double lineFrame(const frameView& v, std::vector<std::uint8_t>& ab) {
    const auto t = std::chrono::steady_clock::now();
    for (std::uint32_t j = 0; j < v.iSizeY; j++) {
        planesetLine(v.iSizeX, 256, v.iMaxIterations, ab.data(), v.dLimit, v.dStep, 0.0, v.dXa,
                     v.dYa + j * v.dStep);
        benchmark::DoNotOptimize(ab.data());
        benchmark::ClobberMemory();
    }
    return seconds(t);
}

double rawFrame(const frameView& v, std::vector<rawPixel>& a, std::uint32_t fFlags,
                std::vector<rawValue>* pKeep = nullptr) {
    const auto t = std::chrono::steady_clock::now();
    for (std::uint32_t j = 0; j < v.iSizeY; j++) {
        rawLine(true, v.iSizeX, v.iMaxIterations, a.data(), v.dLimit, v.dStep, 0.0, v.dXa,
                v.dYa + j * v.dStep, fFlags);
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
        if (pKeep)
            rawValues(a.data(), v.iSizeX, v.dLimit, v.dStep,
                      pKeep->data() + (std::size_t)j * v.iSizeX);
    }
    return seconds(t);
}

struct spread {
    double dMedian, dLow, dHigh;
};

spread spreadOf(std::vector<double> ad) {
    std::sort(ad.begin(), ad.end());
    const std::size_t n = ad.size();
    return {n % 2 ? ad[n / 2] : 0.5 * (ad[n / 2 - 1] + ad[n / 2]), ad.front(), ad.back()};
}

void printSpread(const char* pszWhat, const spread& s, const char* pszUnit) {
    std::printf("%-58s %8.3f%s (%.3f-%.3f)\n", pszWhat, s.dMedian, pszUnit, s.dLow, s.dHigh);
}

void rawAgainstLine(int iRounds, std::uint32_t iIterations) {
    const frameView v = defaultView(1024, 768, iIterations);
    std::vector<std::uint8_t> ab(v.iSizeX);
    std::vector<rawPixel> a(v.iSizeX);
    std::vector<double> adLine, adRaw, adDistance;
    // One warm-up frame each, then the rounds in alternating order.
    lineFrame(v, ab);
    rawFrame(v, a, 0);
    rawFrame(v, a, TESSRA_RAW_DISTANCE);
    std::vector<double> adRatio, adRatioDistance;
    for (int r = 0; r < iRounds; r++) {
        double dLine, dRaw, dDistance;
        if (r % 2 == 0) {
            dLine = lineFrame(v, ab);
            dRaw = rawFrame(v, a, 0);
            dDistance = rawFrame(v, a, TESSRA_RAW_DISTANCE);
        } else {
            dDistance = rawFrame(v, a, TESSRA_RAW_DISTANCE);
            dRaw = rawFrame(v, a, 0);
            dLine = lineFrame(v, ab);
        }
        adLine.push_back(dLine * 1e3);
        adRatio.push_back(dRaw / dLine);
        adRatioDistance.push_back(dDistance / dLine);
    }
    char ac[120];
    std::snprintf(ac, sizeof ac, "line entry, default view, %u iterations, frame", iIterations);
    printSpread(ac, spreadOf(adLine), " ms");
    std::snprintf(ac, sizeof ac, "raw entry / line entry, %u iterations", iIterations);
    printSpread(ac, spreadOf(adRatio), "x");
    std::snprintf(ac, sizeof ac, "raw entry with distance / line entry, %u iterations",
                  iIterations);
    printSpread(ac, spreadOf(adRatioDistance), "x");
}

void recolouring(int iRounds) {
    const frameView v = defaultView(1920, 1080, 1000);
    std::vector<rawPixel> a(v.iSizeX);
    std::vector<rawValue> vKeep((std::size_t)v.iSizeX * v.iSizeY);
    rawFrame(v, a, TESSRA_RAW_DISTANCE, &vKeep);
    const std::size_t cbRow = (v.iSizeX + 3) & ~3u;
    std::vector<std::uint8_t> abRows(cbRow * v.iSizeY), abBitmap(cbRow * v.iSizeY);
    const colouringChoice aChoices[] = {{colouringMode::smooth, 16.0, 0.0},
                                        {colouringMode::smooth, 8.0, 0.0},
                                        {colouringMode::distance, 8.0, 0.0},
                                        {colouringMode::bands, 8.0, 0.0}};
    const char* const apszWhat[] = {
        "recolour 1920x1080: Smooth, density 16", "recolour 1920x1080: density 16 -> 8",
        "recolour 1920x1080: Smooth -> Distance", "recolour 1920x1080: Distance -> Bands"};
    std::vector<double> aad[4];
    for (int r = 0; r < iRounds * 4; r++)
        for (int c = 0; c < 4; c++) {
            const auto t = std::chrono::steady_clock::now();
            for (std::uint32_t y = 0; y < v.iSizeY; y++)
                colourValues(vKeep.data() + (std::size_t)y * v.iSizeX, v.iSizeX, aChoices[c], 256,
                             abRows.data() + y * cbRow);
            std::memcpy(abBitmap.data(), abRows.data(), abRows.size());
            benchmark::DoNotOptimize(abBitmap.data());
            benchmark::ClobberMemory();
            aad[c].push_back(seconds(t) * 1e3);
        }
    for (int c = 0; c < 4; c++)
        printSpread(apszWhat[c], spreadOf(aad[c]), " ms");
}

void smoothness() {
    const frameView v = defaultView(1024, 768, 1000);
    std::vector<rawPixel> a(v.iSizeX);
    std::vector<rawValue> vKeep((std::size_t)v.iSizeX * v.iSizeY);
    rawFrame(v, a, 0, &vKeep);
    const colouringChoice smooth{colouringMode::smooth, 16.0, 0.0};
    const colouringChoice bands{};
    long long iPairs = 0, iJumps = 0, iJumpsPlain = 0, iEdges = 0;
    auto pair = [&](const rawValue& p, const rawValue& q) {
        if (p.iIterations == TESSRA_RAW_INSIDE || q.iIterations == TESSRA_RAW_INSIDE)
            return;
        const double dP = ((double)p.iIterations + p.fFraction) * smooth.dDensity;
        const double dQ = ((double)q.iIterations + q.fFraction) * smooth.dDensity;
        if (!(std::fabs(dP - dQ) < 0.5))
            return;
        iPairs++;
        const int iApart =
            std::abs((int)colourSlot(p, smooth, 256) - (int)colourSlot(q, smooth, 256));
        // The palette joins slot 255 to slot 1 without a seam: that step is one slot too.
        if (std::min(iApart, 255 - iApart) > 1)
            iJumps++;
        if (iApart > 1)
            iJumpsPlain++;
        if (colourSlot(p, bands, 256) != colourSlot(q, bands, 256))
            iEdges++;
    };
    for (std::uint32_t y = 0; y < v.iSizeY; y++)
        for (std::uint32_t x = 0; x < v.iSizeX; x++) {
            const rawValue& p = vKeep[(std::size_t)y * v.iSizeX + x];
            if (x + 1 < v.iSizeX)
                pair(p, vKeep[(std::size_t)y * v.iSizeX + x + 1]);
            if (y + 1 < v.iSizeY)
                pair(p, vKeep[(std::size_t)(y + 1) * v.iSizeX + x]);
        }
    std::printf("Smooth at density 16, default view, 1000 iterations: %lld pairs less than half a "
                "slot apart;\n  slots more than 1 apart: %lld (%lld counting the wrap from 255 "
                "to 1 as 254);\n  Bands' edges on the same pairs: %lld; ratio %.4f%% (%.4f%%)\n",
                iPairs, iJumps, iJumpsPlain, iEdges, iEdges ? 100.0 * iJumps / iEdges : 0.0,
                iEdges ? 100.0 * iJumpsPlain / iEdges : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    int iRounds = 9;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0) {
            iRounds = std::atoi(argv[i] + 9);
        } else {
            std::fprintf(stderr, "usage: colouring_bench [--rounds=N]\n");
            return 2;
        }
    }
    std::printf("vector path: %s; %d rounds\n", chosenVectorPath(), iRounds);
    rawAgainstLine(iRounds, 5000);
    rawAgainstLine(iRounds, 1000);
    rawAgainstLine(iRounds, 255);
    recolouring(iRounds);
    smoothness();
    return 0;
}
