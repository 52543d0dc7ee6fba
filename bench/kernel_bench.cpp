// Times whole frames (768 lines of 1024 pixels) of the plain reference and of each shipped kernel
// code path, view by view, and reports every kernel as a speed-up over the reference of the
// same run: the counter "speedup" while running and a table of medians at the end.
//
// Run: kernel_bench --benchmark_repetitions=5
#include "kernels/escapeTime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tessra::kernels::lineFunction;

constexpr std::uint32_t iWidth = 1024;
constexpr std::uint32_t iLines = 768;

struct view {
    const char* pszName;
    bool bPlane;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dXa;   // left end of the bottom line
    double dYa;   // y of the bottom line
    double dStep; // pixel step along a line and from line to line
};

constexpr double dDefaultStep = 3.0 / iWidth;
constexpr double dInteriorStep = 0.05 / iWidth;

const view aViews[] = {
    // x from -2 to 1, centred on the real axis.
    {"default255", true, 255, 100, -2.0, -(iLines / 2.0) * dDefaultStep, dDefaultStep},
    {"default5000", true, 5000, 100, -2.0, -(iLines / 2.0) * dDefaultStep, dDefaultStep},
    // Inside the period-3 bulb, where no pre-test helps: every pixel runs all iterations.
    {"interior1000", true, 1000, 100, -0.1225 - (iWidth / 2.0) * dInteriorStep,
     0.7449 - (iLines / 2.0) * dInteriorStep, dInteriorStep},
    {"orbitset255", false, 255, 100, -2.0, -(iLines / 2.0) * dDefaultStep, dDefaultStep},
    // Every pixel escapes at its first test: the cost of everything but iterating.
    {"overhead", true, 255, -1, -2.0, -(iLines / 2.0) * dDefaultStep, dDefaultStep},
};

struct kernel {
    std::string sName;
    lineFunction pFctPlaneset;
    lineFunction pFctOrbitset;
};

std::vector<kernel> kernels() {
    std::vector<kernel> a{
        {"reference", tessra::kernels::planesetReference, tessra::kernels::orbitsetReference}};
    unsigned iCount = 0;
    const tessra::kernels::kernelVariant* p = tessra::kernels::shippedVariants(&iCount);
    for (unsigned i = 0; i < iCount; i++)
        a.push_back({p[i].pszName, p[i].pFctPlaneset, p[i].pFctOrbitset});
    return a;
}

// Frame checksums by view and kernel: every kernel must draw the reference's frame.
std::map<std::string, std::map<std::string, std::uint64_t>> mapChecksums;
// Seconds per frame of the reference so far, by view, for the running counter.
std::map<std::string, std::vector<double>> mapReferenceSeconds;

// Draws one frame; with bSum, returns a checksum of it.
std::uint64_t frame(lineFunction pFct, const view& v, std::vector<std::uint8_t>& abLine,
                    bool bSum) {
    std::uint64_t iSum = 1469598103934665603ull;
    for (std::uint32_t j = 0; j < iLines; j++) {
        pFct(iWidth, 256, v.iMaxIterations, abLine.data(), v.dLimit, v.dStep, 0.0, v.dXa,
             v.dYa + j * v.dStep);
        benchmark::DoNotOptimize(abLine.data());
        benchmark::ClobberMemory();
        if (bSum)
            for (std::uint8_t b : abLine)
                iSum = (iSum ^ b) * 1099511628211ull;
    }
    return iSum;
}

void runFrame(benchmark::State& state, const view& v, const kernel& k) {
    const lineFunction pFct = v.bPlane ? k.pFctPlaneset : k.pFctOrbitset;
    std::vector<std::uint8_t> abLine(iWidth);
    const auto tStart = std::chrono::steady_clock::now();
    for (auto _ : state)
        frame(pFct, v, abLine, false);
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count() /
        double(state.iterations());
    // Once more, untimed, for the checksum.
    mapChecksums[v.pszName][k.sName] = frame(pFct, v, abLine, true);
    state.counters["Mpixel/s"] = benchmark::Counter(double(iWidth) * iLines / dSeconds / 1e6);
    std::vector<double>& adRef = mapReferenceSeconds[v.pszName];
    if (k.sName == "reference") {
        adRef.push_back(dSeconds);
    } else if (!adRef.empty()) {
        std::vector<double> ad = adRef;
        std::sort(ad.begin(), ad.end());
        state.counters["speedup"] = benchmark::Counter(ad[ad.size() / 2] / dSeconds);
    }
}

// Collects the real time of every repetition for the summary.
class summaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> mapSeconds;

    // Colours only on a terminal.
    summaryReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& aRuns) override {
        for (const Run& r : aRuns)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                mapSeconds[r.run_name.function_name].push_back(r.real_accumulated_time /
                                                               double(r.iterations));
        ConsoleReporter::ReportRuns(aRuns);
    }
};

double median(std::vector<double> ad) {
    std::sort(ad.begin(), ad.end());
    const std::size_t n = ad.size();
    return n % 2 ? ad[n / 2] : 0.5 * (ad[n / 2 - 1] + ad[n / 2]);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<kernel> aKernels = kernels();
    for (const view& v : aViews)
        for (const kernel& k : aKernels)
            benchmark::RegisterBenchmark(
                (std::string(v.pszName) + "/" + k.sName).c_str(),
                [&v, &k](benchmark::State& state) { runFrame(state, v, k); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Medians over the repetitions, each kernel against the reference of this run.
    std::printf("\n%-14s", "view");
    for (const kernel& k : aKernels)
        std::printf(" %14s", k.sName.c_str());
    std::printf("\n");
    bool bMismatch = false;
    for (const view& v : aViews) {
        const auto it = reporter.mapSeconds.find(std::string(v.pszName) + "/reference");
        if (it == reporter.mapSeconds.end())
            continue;
        const double dRef = median(it->second);
        std::printf("%-14s", v.pszName);
        for (const kernel& k : aKernels) {
            const auto itK = reporter.mapSeconds.find(std::string(v.pszName) + "/" + k.sName);
            if (itK == reporter.mapSeconds.end()) {
                std::printf(" %14s", "-");
                continue;
            }
            const double dMedian = median(itK->second);
            const auto& mapSums = mapChecksums[v.pszName];
            const bool bSame = mapSums.at(k.sName) == mapSums.at("reference");
            bMismatch = bMismatch || !bSame;
            char ac[32];
            if (k.sName == "reference")
                std::snprintf(ac, sizeof ac, "%.1f ms", dMedian * 1e3);
            else
                std::snprintf(ac, sizeof ac, "%.2fx%s", dRef / dMedian, bSame ? "" : " WRONG");
            std::printf(" %14s", ac);
        }
        std::printf("\n");
    }
    std::printf("(reference: median milliseconds per frame; others: speed-up over it)\n");
    if (bMismatch)
        std::printf("A kernel drew a frame different from the reference's.\n");
    return bMismatch ? 1 : 0;
}
