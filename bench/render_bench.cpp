// tessra-render's figures, each a ratio of runs made one after the other in the same process
// (alternating, so that both sides of a ratio see the same load), reported as the median of
// the pairs with the smallest and largest pair beside it:
// - all local threads against one thread, computing only (4096x3072, default view, 5000
//   iterations): the target is at least 0.8 x N for N processors;
// - the whole run, PNG file included, against computing only, both with all threads: the
//   target is at most 1.5; once as the program's run in a child process (with its start, the
//   plug-in's loading and the file's sync, milliseconds whatever the size), once in this process
//   (computing, compressing and writing the strips, what encoding costs);
// - the peak resident memory of the program for a 16384x16384 picture (and, with --huge, for
//   65536x65536, where the target is 256 MiB);
// - computing through calcserver with N - 1 instances (one client each) against one local
//   thread (4096x3072, default view, 50000 iterations): the target is at least 0.7 x (N - 1);
// - beside both speed-ups, the machine's ceilings for as many threads (ceiling.hpp: threads
//   woken from idle with nothing around them, each computing every N-th line, their speeds
//   summed; and the same threads claiming the lines one by one, timed to the last line),
//   measured in each pair.
//
// Run: render_bench [--pairs N] [--huge]; render_bench --supersample [--pairs N] for the figures
// of supersampling alone (supersampleFigures).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ceiling.hpp"
#include "platform/dos.hpp"
#include "render/render.hpp"
#include "render/renderOptions.hpp"

namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct figure {
    double dMedian, dMin, dMax;
};

figure summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    double dMedian = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    return {dMedian, v.front(), v.back()};
}

// The line of the machine's two ceilings for iThreads threads, measured in each pair.
void printCeilings(unsigned int iThreads, const std::vector<double>& vSummed,
                   const std::vector<double>& vClaimed) {
    figure fSummed = summary(vSummed), fClaimed = summary(vClaimed);
    std::printf("  the machine's ceiling for %u threads: %.2f (%.2f .. %.2f) summing the threads' "
                "speeds, %.2f (%.2f .. %.2f) for the lines claimed to the end\n",
                iThreads, fSummed.dMedian, fSummed.dMin, fSummed.dMax, fClaimed.dMedian,
                fClaimed.dMin, fClaimed.dMax);
}

double computeOnly(pFctCalculateFractal pFct, const renderView& view, unsigned int iThreads,
                   const std::vector<const char*>& vPipes = {}) {
    auto t0 = std::chrono::steady_clock::now();
    (void)pFct; // the view's plug-in
    renderCalculation oCalc = {"simple Mandelbrot", iThreads, vPipes.data(),
                               (unsigned int)vPipes.size()};
    if (renderStrips(&oCalc, &view, nullptr, false) != 0) {
        std::fprintf(stderr, "render_bench: computing failed\n");
        std::exit(1);
    }
    return seconds(std::chrono::steady_clock::now() - t0);
}

// Computing and encoding in this process: the strips go through the picture stream into a
// file (made anew each time), as the program writes them.
double computeAndEncode(pFctCalculateFractal pFct, const renderView& view, unsigned int iThreads,
                        const std::string& sFile) {
    auto t0 = std::chrono::steady_clock::now();
    (void)pFct; // the view's plug-in
    renderCalculation oCalc = {"simple Mandelbrot", iThreads, nullptr, 0};
    std::FILE* pFile = std::fopen(sFile.c_str(), "wb");
    pictureView oPicture = pictureViewOf(view, "simple Mandelbrot", "Tessra");
    unsigned char abRGB[256][3];
    for (int i = 0; i < 256; i++)
        abRGB[i][0] = abRGB[i][1] = abRGB[i][2] = (unsigned char)i;
    bool bOk = pFile != nullptr;
    if (bOk) {
        pictureStream oStream;
        bOk = oStream.begin(pFile, oPicture, (int)view.iSizeX, (int)view.iSizeY, abRGB) ==
                  pictureOk &&
              renderStrips(&oCalc, &view, &oStream, false) == 0 && oStream.end() == pictureOk;
        bOk = std::fclose(pFile) == 0 && bOk;
    }
    if (!bOk) {
        std::fprintf(stderr, "render_bench: writing %s failed\n", sFile.c_str());
        std::exit(1);
    }
    return seconds(std::chrono::steady_clock::now() - t0);
}

// The program's whole run in a child (so that its signal handlers and exit stay its own).
// Started with posix_spawn, as a small shell starts it: a fork of this process would copy the
// page tables of everything the benchmark holds, which took milliseconds and was counted as the
// program's.
double wholeRun(const std::vector<std::string>& vArgs, long* pMaxRssKiB) {
    std::vector<std::string> vCopy = vArgs;
    std::string sProgram = RENDER_BINARY;
    std::vector<char*> v;
    v.push_back(sProgram.data());
    for (std::string& s : vCopy)
        v.push_back(s.data());
    v.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, v[0], nullptr, nullptr, v.data(), environ) != 0) {
        std::fprintf(stderr, "render_bench: cannot start %s\n", v[0]);
        std::exit(1);
    }
    int iStatus = 0;
    struct rusage ru;
    std::memset(&ru, 0, sizeof ru);
    wait4(pid, &iStatus, 0, &ru);
    double d = seconds(std::chrono::steady_clock::now() - t0);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        std::fprintf(stderr, "render_bench: tessra-render failed\n");
        std::exit(1);
    }
    if (pMaxRssKiB != nullptr)
        *pMaxRssKiB = ru.ru_maxrss;
    return d;
}

// --supersample: the program's whole run with --supersample 4 at 3840x2160 against the
// picture of all its samples, 15360x8640 with one sample a pixel (alternating pairs, with the
// list of the shipped plug-ins, default view and colours), and the peak resident memory of the
// supersampled run. Targets: at most 1.1 times the time, at most 256 MiB.
void supersampleFigures(int iPairs, const std::string& sDir) {
    std::vector<double> vRatio, vSuper, vPlain;
    long iPeakKiB = 0;
    for (int i = 0; i < iPairs; i++) {
        long iKiB = 0;
        bool bSuperFirst = i % 2 == 0;
        double dSuper = 0, dPlain = 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == bSuperFirst)
                dSuper = wholeRun({"--plugins", PLUGIN_LIST, "--quiet", "--size", "3840x2160",
                                   "--supersample", "4", sDir + "/super.png"},
                                  &iKiB);
            else
                dPlain = wholeRun({"--plugins", PLUGIN_LIST, "--quiet", "--size", "15360x8640",
                                   sDir + "/plain.png"},
                                  nullptr);
        }
        iPeakKiB = std::max(iPeakKiB, iKiB);
        vRatio.push_back(dSuper / dPlain);
        vSuper.push_back(dSuper);
        vPlain.push_back(dPlain);
    }
    figure fRatio = summary(vRatio), fSuper = summary(vSuper), fPlain = summary(vPlain);
    std::printf("--supersample 4 at 3840x2160: %.3f s (%.3f .. %.3f); 15360x8640: %.3f s "
                "(%.3f .. %.3f)\n",
                fSuper.dMedian, fSuper.dMin, fSuper.dMax, fPlain.dMedian, fPlain.dMin, fPlain.dMax);
    std::printf("  supersampled over the picture of its samples: %.3f (%.3f .. %.3f), target "
                "<= 1.1\n",
                fRatio.dMedian, fRatio.dMin, fRatio.dMax);
    std::printf("  peak resident of the supersampled run: %.1f MiB, target <= 256 MiB\n",
                (double)iPeakKiB / 1024.0);
    unlink((sDir + "/super.png").c_str());
    unlink((sDir + "/plain.png").c_str());
}

} // namespace

int main(int argc, char** argv) {
    int iPairs = 7;
    bool bHuge = false, bSupersample = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
            iPairs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--huge") == 0)
            bHuge = true;
        else if (std::strcmp(argv[i], "--supersample") == 0)
            bSupersample = true;
    }
    HMODULE hmod = 0;
    char acFail[256] = "";
    PFN pfn = nullptr;
    if (DosLoadModule(acFail, sizeof acFail, PLANESET_MODULE, &hmod) != NO_ERROR ||
        DosQueryProcAddr(hmod, 0, "_calculateFractal", &pfn) != NO_ERROR) {
        std::fprintf(stderr, "render_bench: cannot load %s\n", PLANESET_MODULE);
        return 1;
    }
    pFctCalculateFractal pFct = (pFctCalculateFractal)pfn;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned int iAll = n > 0 ? (unsigned int)n : 1;

    renderView view{};
    view.iSizeX = 4096;
    view.iSizeY = 3072;
    view.oView = firstView(view.iSizeX, view.iSizeY);
    view.oView.iMaxIterations = 5000;
    view.iMaxColors = 256;
    pluginEntries oEntries{};
    oEntries.pFctCalculate = pFct;
    view.oView.pPlugin = &oEntries;

    char acOut[] = "/tmp/tessra-render-bench-XXXXXX";
    if (mkdtemp(acOut) == nullptr)
        return 1;
    std::string sFile = std::string(acOut) + "/bench.png";
    if (bSupersample) {
        supersampleFigures(iPairs, acOut);
        rmdir(acOut);
        return 0;
    }

    auto ceilingOf = [pFct](const renderView& o) {
        return ceilingView{pFct, o.iSizeX, o.iSizeY, o.oView, o.iMaxColors};
    };
    std::vector<double> vScaling, vWhole, vOne, vAllThreads, vRun, vEncode, vEncodeRatio, vCeiling,
        vClaimed;
    computeOnly(pFct, view, iAll); // warm-up: the module, the caches, the page tables
    for (int i = 0; i < iPairs; i++) {
        double dOne = computeOnly(pFct, view, 1);
        double dAll = computeOnly(pFct, view, iAll);
        double dRun =
            wholeRun({"--quiet", "--size", "4096x3072", "--iterations", "5000", sFile}, nullptr);
        double dAll2 = computeOnly(pFct, view, iAll);
        double dEncode = computeAndEncode(pFct, view, iAll, sFile);
        double dAll3 = computeOnly(pFct, view, iAll);
        vEncode.push_back(dEncode);
        vEncodeRatio.push_back(dEncode / (0.5 * (dAll2 + dAll3)));
        vOne.push_back(dOne);
        vAllThreads.push_back(dAll);
        vRun.push_back(dRun);
        vScaling.push_back(dOne / dAll);
        vCeiling.push_back(ceilingFromIdle(ceilingOf(view), iAll));
        vClaimed.push_back(ceilingClaimed(ceilingOf(view), iAll));
        // The whole run against the computing runs on either side of it.
        vWhole.push_back(dRun / (0.5 * (dAll + dAll2)));
    }
    figure fScaling = summary(vScaling), fWhole = summary(vWhole);
    figure fOne = summary(vOne), fAll = summary(vAllThreads), fRun = summary(vRun);
    std::printf("4096x3072, default view, 5000 iterations, %d pairs, N = %u processors\n", iPairs,
                iAll);
    std::printf("  one thread, computing:      %.3f s (%.3f .. %.3f)\n", fOne.dMedian, fOne.dMin,
                fOne.dMax);
    std::printf("  %u threads, computing:      %.3f s (%.3f .. %.3f)\n", iAll, fAll.dMedian,
                fAll.dMin, fAll.dMax);
    std::printf("  %u threads, whole run, PNG: %.3f s (%.3f .. %.3f)\n", iAll, fRun.dMedian,
                fRun.dMin, fRun.dMax);
    std::printf("  speed-up all/one:  %.2f (%.2f .. %.2f), target >= %.1f\n", fScaling.dMedian,
                fScaling.dMin, fScaling.dMax, 0.8 * iAll);
    printCeilings(iAll, vCeiling, vClaimed);
    std::printf("  whole run/compute: %.2f (%.2f .. %.2f), target <= 1.5\n", fWhole.dMedian,
                fWhole.dMin, fWhole.dMax);
    figure fEncode = summary(vEncode), fEncodeRatio = summary(vEncodeRatio);
    std::printf("  %u threads, computing and encoding in this process: %.3f s (%.3f .. %.3f)\n",
                iAll, fEncode.dMedian, fEncode.dMin, fEncode.dMax);
    std::printf("  computing and encoding/compute: %.2f (%.2f .. %.2f), target <= 1.5\n",
                fEncodeRatio.dMedian, fEncodeRatio.dMin, fEncodeRatio.dMax);

    std::vector<std::string> vSizes = {"16384x16384"};
    if (bHuge)
        vSizes.push_back("65536x65536");
    for (const std::string& sSize : vSizes) {
        long iRss = 0;
        double d = wholeRun({"--quiet", "--size", sSize, sFile}, &iRss);
        struct stat st;
        long long iBytes = stat(sFile.c_str(), &st) == 0 ? (long long)st.st_size : -1;
        std::printf("%s, default view, 255 iterations: %.1f s, peak resident %.1f MiB, file %.1f "
                    "MiB\n",
                    sSize.c_str(), d, iRss / 1024.0, iBytes / 1048576.0);
    }
    // Through a calcserver of its own in a private runtime folder.
    std::string sRuntime = std::string(acOut) + "/run";
    mkdir(sRuntime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", sRuntime.c_str(), 1);
    unsigned int iInstances = iAll > 1 ? iAll - 1 : 1;
    std::string sInstances = std::to_string(iInstances);
    pid_t pidServer = fork();
    if (pidServer == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        execl(CALCSERVER_BINARY, CALCSERVER_BINARY, "--instances", sInstances.c_str(),
              "\\PIPE\\RENDERBENCH", PLUGIN_LIST, (char*)nullptr);
        _exit(127);
    }
    std::string sSocket = sRuntime + "/tessra/pipe/RENDERBENCH";
    for (int i = 0; i < 2000 && access(sSocket.c_str(), F_OK) != 0; i++)
        usleep(5000);
    std::vector<const char*> vPipes(iInstances, "\\PIPE\\RENDERBENCH");
    view.oView.iMaxIterations = 50000;
    std::vector<double> vRemote, vLocal, vRatio, vRemoteCeiling, vRemoteClaimed;
    computeOnly(pFct, view, 1, vPipes); // warm-up: the server's module and connections
    for (int i = 0; i < iPairs; i++) {
        double dLocal = computeOnly(pFct, view, 1);
        double dRemote = computeOnly(pFct, view, 1, vPipes);
        vLocal.push_back(dLocal);
        vRemote.push_back(dRemote);
        vRatio.push_back(dLocal / dRemote);
        vRemoteCeiling.push_back(ceilingFromIdle(ceilingOf(view), iInstances));
        vRemoteClaimed.push_back(ceilingClaimed(ceilingOf(view), iInstances));
    }
    kill(pidServer, SIGTERM);
    waitpid(pidServer, nullptr, 0);
    figure fLocal = summary(vLocal), fRemote = summary(vRemote), fRatio = summary(vRatio);
    std::printf("4096x3072, default view, 50000 iterations, %d pairs\n", iPairs);
    std::printf("  one local thread:               %.3f s (%.3f .. %.3f)\n", fLocal.dMedian,
                fLocal.dMin, fLocal.dMax);
    std::printf("  calcserver, %u instances/clients: %.3f s (%.3f .. %.3f)\n", iInstances,
                fRemote.dMedian, fRemote.dMin, fRemote.dMax);
    std::printf("  speed-up remote/local: %.2f (%.2f .. %.2f), target >= %.1f\n", fRatio.dMedian,
                fRatio.dMin, fRatio.dMax, 0.7 * iInstances);
    printCeilings(iInstances, vRemoteCeiling, vRemoteClaimed);

    unlink(sFile.c_str());
    rmdir((sRuntime + "/tessra/pipe").c_str());
    rmdir((sRuntime + "/tessra").c_str());
    rmdir(sRuntime.c_str());
    rmdir(acOut);
    DosFreeModule(hmod);
    return 0;
}
