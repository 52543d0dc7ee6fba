// Several lines in one call against line by line: the engine's local runs of the default view
// (1024 by 768, 5000 iterations) with planeset.so, into memory.
//
// One thread (computeAllLines) and all threads (computeSharedLines, the processors of the
// affinity mask) are timed with 1 line a call (the line entry, as before the lines entry) and
// with 2, 4, 8 and 16 lines a call (the lines entry). The
// machine is shared, so the runs go in rounds, each round every setting once, in alternating
// order, and each ratio is taken within its round; the table gives the median ratio over the
// rounds with the lowest and highest. Every picture is checked against the line-by-line one
// byte for byte. The load average is printed before and after.
//
// Run: lines_bench [--rounds=N] [--plugin=orbitset]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/calcEngine.hpp"
#include "loader/pluginLoader.hpp"

namespace {

using clk = std::chrono::steady_clock;

class memoryEngine : public calcEngine, public lineSink {
public:
    memoryEngine() { pSink = this; }
    std::vector<std::uint8_t> vPixels;
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        std::memcpy(&vPixels[(size_t)iLineNo * (size_t)iSizeX], pabLine, (size_t)iSizeX);
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::memcpy(pabLine, &vPixels[(size_t)iLineNo * (size_t)iSizeX], (size_t)iSizeX);
    }
};

struct setting {
    unsigned int iThreads;
    unsigned int iPerCall;
};

// One run; its picture goes to *pv. Seconds.
double run(const pluginEntries* pEntries, const setting& s, std::vector<std::uint8_t>* pv) {
    memoryEngine o;
    o.iSizeX = 1024;
    o.iSizeY = 768;
    o.vPixels.assign((size_t)o.iSizeX * (size_t)o.iSizeY, 0);
    o.oView = firstView(1024, 768);
    o.oView.iMaxIterations = 5000;
    o.oView.pPlugin = pEntries;
    o.iMaxColors = 256;
    o.iLinesPerCall = s.iPerCall;
    auto t0 = clk::now();
    if (s.iThreads == 1) {
        o.computeAllLines();
    } else {
        o.allocateLines(1);
        o.beginRun(0);
        std::vector<std::thread> v;
        for (unsigned int k = 0; k < s.iThreads; k++)
            v.emplace_back([&] { o.computeSharedLines(); });
        for (std::thread& t : v)
            t.join();
    }
    double d = std::chrono::duration<double>(clk::now() - t0).count();
    *pv = std::move(o.vPixels);
    return d;
}

struct spread {
    double dMedian, dLow, dHigh;
};

spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return {n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.front(), v.back()};
}

std::string loadAverage() {
    std::FILE* p = std::fopen("/proc/loadavg", "r");
    char ac[128] = "";
    if (p != nullptr) {
        if (std::fgets(ac, sizeof ac, p) == nullptr)
            ac[0] = 0;
        std::fclose(p);
    }
    std::string s = ac;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

int main(int argc, char** argv) {
    int iRounds = 9;
    const char* pszModule = PLANESET_MODULE;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0)
            iRounds = std::atoi(argv[i] + 9);
        else if (std::strcmp(argv[i], "--plugin=orbitset") == 0)
            pszModule = ORBITSET_MODULE;
        else {
            std::fprintf(stderr, "usage: lines_bench [--rounds=N] [--plugin=orbitset]\n");
            return 2;
        }
    }
    loadedPlugin oPlugin;
    if (loadPlugin(pszModule, &oPlugin).eStep != pluginLoadStep::loaded ||
        oPlugin.oEntries.pFctCalculateLines == nullptr) {
        std::fprintf(stderr, "lines_bench: cannot load %s with its lines entry\n", pszModule);
        return 1;
    }
    const unsigned int iAll = calcProcessorCount();
    const unsigned int aiPerCall[] = {1, 2, 4, 8, 16};
    std::vector<setting> aSettings;
    for (unsigned int iThreads : {1u, iAll})
        for (unsigned int iPerCall : aiPerCall)
            aSettings.push_back({iThreads, iPerCall});
    const size_t nS = aSettings.size();
    std::printf("%s, default view 1024x768 at 5000 iterations, %d rounds, %u threads for all\n",
                pszModule, iRounds, iAll);
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::fflush(stdout);

    std::vector<std::uint8_t> vWant;
    run(&oPlugin.oEntries, {1, 1}, &vWant); // warm-up, and the line-by-line picture
    std::vector<std::vector<double>> aad(nS);
    bool bSame = true;
    for (int r = 0; r < iRounds; r++)
        for (size_t j = 0; j < nS; j++) {
            size_t k = r % 2 ? nS - 1 - j : j;
            std::vector<std::uint8_t> v;
            aad[k].push_back(run(&oPlugin.oEntries, aSettings[k], &v));
            if (v != vWant) {
                bSame = false;
                std::printf("threads %u, %u lines a call: picture differs\n", aSettings[k].iThreads,
                            aSettings[k].iPerCall);
            }
        }
    std::printf("\n%-8s %-15s %10s %26s\n", "threads", "lines a call", "median ms",
                "speed-up over 1 a call");
    for (size_t k = 0; k < nS; k++) {
        // Against line by line with the same threads, in the same round.
        size_t kBase = k - k % (sizeof aiPerCall / sizeof aiPerCall[0]);
        std::vector<double> vRatio;
        for (int r = 0; r < iRounds; r++)
            vRatio.push_back(aad[kBase][r] / aad[k][r]);
        spread t = spreadOf(aad[k]);
        spread q = spreadOf(vRatio);
        std::printf("%-8u %-15u %10.1f %12.2fx (%.2f-%.2f)\n", aSettings[k].iThreads,
                    aSettings[k].iPerCall, t.dMedian * 1e3, q.dMedian, q.dLow, q.dHigh);
    }
    std::printf("\nload average after: %s\n", loadAverage().c_str());
    std::printf("%s\n", bSame ? "every picture equals the line-by-line one"
                              : "A PICTURE DIFFERS FROM THE LINE-BY-LINE ONE");
    freePlugin(&oPlugin);
    return bSame ? 0 : 1;
}
