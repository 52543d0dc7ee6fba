// Times whole frames (768 lines of 1024 pixels) of the plain reference and of each shipped kernel
// code path, view by view, and reports every kernel as a speed-up over the reference.
//
// The machine is shared, so the kernels are timed in rounds: each round times one frame (or a
// few, for fast views) of every kernel on a view back to back, in alternating order, and each
// ratio is taken within its round. The table gives the median ratio over the rounds with the
// lowest and highest in brackets. A first round, not counted, warms up and checks that every
// kernel draws the reference's frame.
//
// Run: kernel_bench [--rounds=N] [--views=NAME,NAME...] [--kernels=NAME,NAME...]
#include "kernels/escapeTime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tessra::kernels::lineFunction;

constexpr std::uint32_t iWidth = 1024;
constexpr std::uint32_t iLines = 768;

struct view {
    const char* pszName;
    const char* pszWhat;
    bool bPlane;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dCx; // centre of the frame
    double dCy;
    double dWidth; // plane width of a line; the pixel step is the same along and across lines
};

const view aViews[] = {
    {"default255", "default view, 255 iterations", true, 255, 100, -0.5, 0.0, 3.0},
    {"default5000", "default view, 5000 iterations", true, 5000, 100, -0.5, 0.0, 3.0},
    // Inside the period-3 bulb, where no pre-test helps: every pixel is on a cycle.
    {"interior1000", "all-interior (period-3 bulb), 1000", true, 1000, 100, -0.1225, 0.7449, 0.05},
    // Filaments off the real axis near -1.25: every pixel escapes, after 551 iterations on
    // average, so no cycle ever closes and the checks for them are pure cost.
    {"boundary5000", "boundary, no cycle closes, 5000", true, 5000, 100, -1.25066, 0.02012, 3e-5},
    // Every pixel escapes at its first test: the cost of everything but iterating.
    {"overhead", "overhead (limit -1, all escape at once)", true, 255, -1, -0.5, 0.0, 3.0},
    {"orbitset255", "orbitset, default view, 255", false, 255, 100, -0.5, 0.0, 3.0},
    // orbitset's interior creeps towards the fixed point 0 and never repeats exactly, so this
    // view measures iteration throughput alone.
    {"orbitset5000", "orbitset, default view, 5000", false, 5000, 100, -0.5, 0.0, 3.0},
};

struct kernel {
    std::string sName;
    lineFunction pFctPlaneset;
    lineFunction pFctOrbitset;
};

std::vector<kernel> allKernels() {
    std::vector<kernel> a{
        {"reference", tessra::kernels::planesetReference, tessra::kernels::orbitsetReference}};
    unsigned iCount = 0;
    const tessra::kernels::kernelVariant* p = tessra::kernels::shippedVariants(&iCount);
    for (unsigned i = 0; i < iCount; i++)
        a.push_back({p[i].pszName, p[i].pFctPlaneset, p[i].pFctOrbitset});
    return a;
}

// Draws one frame; with bChecksum returns a checksum of it, else 0. The timed frames leave the
// checksum out: hashing byte by byte takes a sizeable part of a fast kernel's frame.
std::uint64_t frame(lineFunction pFct, const view& v, std::vector<std::uint8_t>& abLine,
                    bool bChecksum) {
    const double dStep = v.dWidth / iWidth;
    const double dXa = v.dCx - 0.5 * v.dWidth;
    const double dYa = v.dCy - (iLines / 2.0) * dStep;
    std::uint64_t iSum = bChecksum ? 1469598103934665603ull : 0;
    for (std::uint32_t j = 0; j < iLines; j++) {
        pFct(iWidth, 256, v.iMaxIterations, abLine.data(), v.dLimit, dStep, 0.0, dXa,
             dYa + j * dStep);
        benchmark::DoNotOptimize(abLine.data());
        benchmark::ClobberMemory();
        if (bChecksum)
            for (std::uint8_t b : abLine)
                iSum = (iSum ^ b) * 1099511628211ull;
    }
    return iSum;
}

// Seconds per frame over iFrames frames.
double timeFrames(lineFunction pFct, const view& v, int iFrames, std::vector<std::uint8_t>& ab) {
    const auto tStart = std::chrono::steady_clock::now();
    for (int f = 0; f < iFrames; f++)
        frame(pFct, v, ab, false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count() /
           iFrames;
}

struct spread {
    double dMedian;
    double dLow;
    double dHigh;
};

spread spreadOf(std::vector<double> ad) {
    std::sort(ad.begin(), ad.end());
    const std::size_t n = ad.size();
    const double dMedian = n % 2 ? ad[n / 2] : 0.5 * (ad[n / 2 - 1] + ad[n / 2]);
    return {dMedian, ad.front(), ad.back()};
}

std::vector<std::string> splitList(const char* psz) {
    std::vector<std::string> as;
    std::string s;
    for (; *psz; psz++) {
        if (*psz == ',') {
            as.push_back(s);
            s.clear();
        } else {
            s += *psz;
        }
    }
    as.push_back(s);
    return as;
}

bool listed(const std::vector<std::string>& as, const std::string& s) {
    return as.empty() || std::find(as.begin(), as.end(), s) != as.end();
}

} // namespace

int main(int argc, char** argv) {
    int iRounds = 5;
    std::vector<std::string> asViews;
    std::vector<std::string> asKernels;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0) {
            iRounds = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--views=", 8) == 0) {
            asViews = splitList(argv[i] + 8);
        } else if (std::strncmp(argv[i], "--kernels=", 10) == 0) {
            asKernels = splitList(argv[i] + 10);
        } else {
            std::fprintf(stderr, "usage: kernel_bench [--rounds=N] [--views=NAME,...] "
                                 "[--kernels=NAME,...]\n");
            return 2;
        }
    }
    std::vector<kernel> aKernels;
    for (const kernel& k : allKernels())
        if (k.sName == "reference" || listed(asKernels, k.sName))
            aKernels.push_back(k);
    const std::size_t nK = aKernels.size();
    std::printf("vector path of the plug-ins: %s; %d rounds\n", tessra::kernels::chosenVectorPath(),
                iRounds);

    std::vector<std::uint8_t> abLine(iWidth);
    bool bMismatch = false;
    std::vector<std::string> asRows;
    std::string sAgainstAvx2;
    for (const view& v : aViews) {
        if (!listed(asViews, v.pszName))
            continue;
        // Warm-up round: checksums, and enough frames per timing for about 0.1 s.
        std::vector<int> aiFrames(nK);
        std::vector<bool> abSame(nK);
        std::uint64_t iWant = 0;
        for (std::size_t k = 0; k < nK; k++) {
            const lineFunction pFct =
                v.bPlane ? aKernels[k].pFctPlaneset : aKernels[k].pFctOrbitset;
            const auto tStart = std::chrono::steady_clock::now();
            const std::uint64_t iSum = frame(pFct, v, abLine, true);
            const double d =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
            if (k == 0)
                iWant = iSum;
            abSame[k] = iSum == iWant;
            bMismatch = bMismatch || !abSame[k];
            aiFrames[k] = std::max(1, int(0.1 / std::max(d, 1e-6)));
        }
        // The timed rounds, in alternating order.
        std::vector<std::vector<double>> aadSeconds(nK);
        for (int r = 0; r < iRounds; r++)
            for (std::size_t j = 0; j < nK; j++) {
                const std::size_t k = r % 2 ? nK - 1 - j : j;
                const lineFunction pFct =
                    v.bPlane ? aKernels[k].pFctPlaneset : aKernels[k].pFctOrbitset;
                aadSeconds[k].push_back(timeFrames(pFct, v, aiFrames[k], abLine));
            }
        char ac[96];
        const spread ref = spreadOf(aadSeconds[0]);
        std::snprintf(ac, sizeof ac, "%-40s %7.1f ms", v.pszWhat, ref.dMedian * 1e3);
        std::string sRow = ac;
        std::size_t kAvx2 = nK;
        std::size_t kDispatch = nK;
        for (std::size_t k = 1; k < nK; k++) {
            std::vector<double> adRatio;
            for (int r = 0; r < iRounds; r++)
                adRatio.push_back(aadSeconds[0][r] / aadSeconds[k][r]);
            const spread s = spreadOf(adRatio);
            std::snprintf(ac, sizeof ac, " %6.2fx (%5.2f-%5.2f)%s", s.dMedian, s.dLow, s.dHigh,
                          abSame[k] ? "" : " WRONG");
            sRow += ac;
            if (aKernels[k].sName == "avx2")
                kAvx2 = k;
            if (aKernels[k].sName == "dispatch")
                kDispatch = k;
        }
        std::printf("%s\n", sRow.c_str());
        std::fflush(stdout);
        asRows.push_back(sRow);
        if (kAvx2 < nK && kDispatch < nK) {
            std::vector<double> adRatio;
            for (int r = 0; r < iRounds; r++)
                adRatio.push_back(aadSeconds[kAvx2][r] / aadSeconds[kDispatch][r]);
            const spread s = spreadOf(adRatio);
            std::snprintf(ac, sizeof ac, "%-40s %6.2fx (%5.2f-%5.2f)\n", v.pszWhat, s.dMedian,
                          s.dLow, s.dHigh);
            sAgainstAvx2 += ac;
        }
    }

    std::printf("\n%-40s %10s", "view", "reference");
    for (std::size_t k = 1; k < nK; k++)
        std::printf(" %21s", aKernels[k].sName.c_str());
    std::printf("\n");
    for (const std::string& s : asRows)
        std::printf("%s\n", s.c_str());
    std::printf("(reference: median milliseconds per frame; others: median speed-up over it in "
                "the same round, lowest and highest)\n");
    if (!sAgainstAvx2.empty())
        std::printf("\ndispatch against the AVX2 variant, same rounds:\n%s", sAgainstAvx2.c_str());
    if (bMismatch)
        std::printf("A kernel drew a frame different from the reference's.\n");
    return bMismatch ? 1 : 0;
}
