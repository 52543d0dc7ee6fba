// The deep entry's figures: whole frames from the start of prepare to the last line on all cores
// and on one, a view 1e-1000 wide, the deep entry against the line entry where both work, the
// time a stop takes to end prepare, prepare's peak memory per reference iteration and MPFR's
// cost per reference iteration. Medians of alternating repetitions, lowest and highest in
// brackets.
//
// Run: deep_bench [--rounds=N] [--threads=N] [--only=NAME,...]
//      deep_bench --hashes (the frames of the two timed views, hashed)
//      deep_bench --check=N (N sampled pixels of the Julia set view against direct iteration)
//      deep_bench --find   (the search that found the embedded Julia set view below)
#include "deepTools.hpp"
#include "juliaPoint.hpp"
#include "kernels/escapeTime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace tessra::test;
using tessra::deep::preparedView;

namespace {

using clock_type = std::chrono::steady_clock;

double secondsSince(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

int iThreadCount = 15;

// The processor time of the calling thread (a figure the machine's load moves less).
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
int iRounds = 5;

// The embedded Julia set (juliaPoint.hpp), 1e-152 wide at 1,000,000 iterations.
constexpr int iJuliaDigits = 152;

// The nucleus of the 1/2000003 bulb of the main cardioid (period 2,000,003): found by
// deep_bench --newton from the bulb's root (the way is in docs/deep.md), to 8,882 bits.
const char* const pszPeriodX = "0x4."
                               "000000002b68273a8b9f4ac7d29e6ec4b9d2aa11345eb589b456ccf32446ac68886"
                               "359f142e4640c8dbca61411147028"
                               "dc36ab5509396ac12bf341552ad30d401c5148034d3533dac8c8b52903ba80f82b8"
                               "b22c9fb1422da4d1fce9fb1c1e360"
                               "92718138d8b779b358b411a890af99e43e23f1b6f4d2a68a4af9627cbd840ced929"
                               "3806e332865d318ab64992004c418"
                               "48fabf92fdeab20404419a189a60e19e49b1765c085bd42c1758a41d83e05b5d1f6"
                               "946a1b59077a2f77e8d9fba6a7c5a"
                               "43d0c6cbe94181d22863394ab4fdb3786ddfa18c24e077fb828e25656b57e0e4dd7"
                               "e844d0765140b608c9a0514acc623"
                               "ae0f64db0acc70ae0e1aba167c1e78bc10ae31b85f6511973a6c66e6206ac717576"
                               "2780ceeb598e0fdc3470fc9e0c1c0"
                               "979aaa2c4bfa88847245f1c7a906d6eb1075316490aeef77374e4618bc01eb334fb"
                               "4242592d81239fe02aa3b63887dce"
                               "3c2ebe977dcd869ac3cc30404220ea002818e7031220d003e0eeafb7864d63af0b3"
                               "496515183e4fa11351dfab860610a"
                               "65a78f116095674df9e806964cce67a5665d985f2b24f8023c29119d717330f61f2"
                               "fd994b48293e547ab3e8e604ed71a"
                               "97d2364f2c1267a1294141bdea064175f5f11ce7b6842b74a88d89e5969426afb78"
                               "e4ec70d0cf229398b3d9b9651fe0e"
                               "fb9548ee4f5b10efaf6797894319c13eaddc9e1ba02479136ca6558230f7f957327"
                               "c247c8225924b30bc900cfe553cf1"
                               "fefa53f6268b293138731b88228f95634852869ffdb5eec1ab11ae3b89fa2c2d3bf"
                               "9255d8f49eb40d7a8b4ef2d462393"
                               "00dd77f58f9dca1b400dd9177a78d9df9bb599a631a219d83020bbc336d2c21ac29"
                               "769d6033ecf972a4479791b28d3ac"
                               "e6aed5f8e53371f57e3ed104c81f514f82892c29f71fbeda97de2cfb833ac8d5ca4"
                               "e19949ac82739bb7c21bf3123900e"
                               "96adec47886e6fe4bc634dc7dc69bb1d955b5c50d21f77afaae4631b8b861d4f0a5"
                               "5db819a962da4bcf54196be360dad"
                               "95a445c8cb8ac40a34116d664f098868a5df34ccb7a4e8ec78a52b1a0311e532049"
                               "07b5068f61c7cb04351a3ff4fd04a"
                               "ec694c6859643007da80161dc09e6af73a641549670c65665c9b130f9a4694dbd17"
                               "ab1ca17bce1febcd82c15151f5f21"
                               "d4cf92fb00aaff1b0449365d0250b6d18710dc89131b3b97677c3328467fa72a0c1"
                               "ba6343c385e593a47807f5867463a"
                               "17d429bd67e403ca0c9d2a8dd283f3d8c8c8e86ff127a3a6d40b4c7b135af34d4e9"
                               "a0e08f00e2e1eefad93a1f468272a"
                               "8ddea0dfb4636288dad4b16855f62c727880cdb67ea2bd695b159da494532be14bc"
                               "c57d461132bac323596020b6d279b"
                               "5ad698b810d43a2bde9117535f8fa6412832359d37113d7928abcf50b5ebe493970"
                               "4817918b7da1ca42cbf13c86be546"
                               "7e6c78bdd811ef5c59c272bb6456bde2da60b9238425a6649f809f59749b49c399f"
                               "8a6417b194968c4a7d2dc1794004d"
                               "d9b7b2ea80c9880804341f4ecf4d5b910d5b13f8e6bba1fe6474b45f6e4346f4815"
                               "f16a317d8a478574437ca88612489"
                               "1c3f0e51491ep-4";
const char* const pszPeriodY = "0x8."
                               "79e1d5b0e5c8fefa64ec5f74ab672b0c31870ea3794e7786a43469943ea51136fbe"
                               "dc3f010cba538db667731cf39c5c6"
                               "7dbd060e3cc59328fe74f7dd8e5e43cc55b35d24f68c4c420ef5ef57e461b6bbefa"
                               "c7d67571fec1b22258ca530d34084"
                               "79d1f026a1a2c89bd7a0aeaf33661c7bbe6666a62484c7d645de8affba5336fefe5"
                               "b9975e49b237ab09f798e60dfed2c"
                               "934d88697095c19818e0505d5c145c58c803bab9e60a6f81481d66916163ef9f8d9"
                               "3d0a049e7bb96cb02422f22fc78cc"
                               "e5c1bc9eb86786e9f69c2281a8f3fe38356945fca787fef9ade636b9df34991743b"
                               "e1707143c195561ef187013a5824e"
                               "73c3ff2c5fd2663dbbe1d3a0a615bebf93d3ee16bf457479a5ca0670cd88331578b"
                               "da31c3ec60ff6248f4572df97de04"
                               "772583d9eec4ea7984cecfb964da9458844f7b11805b6c2f0ff1edfe81b53c99fa6"
                               "9733667db3d869bd144ba1b73c974"
                               "74ebbcad88d3bd8ececc3d7def1cb719be3503a7c22a369a48974c462a884a8a92c"
                               "87de5150cad1506b40b161731600e"
                               "60a9a0caacb78b1ba07d40feca1ad869d733aacbc71b172502366554e593827c4d3"
                               "bd987bbdac04b14ffa0ef50e2f875"
                               "f453cd5c65576790542f7408e033085cd7695167a07f51b92d981d54a2f702dd232"
                               "69aa33dfa385628ac9b7f870bf87d"
                               "32980a886df6cc45aae095a02ea018dbcffce99109f3fd501fae480cb8fad02b1f7"
                               "8c9258249982822fb4e95b3407fbe"
                               "497a59e66f5c5f8f5b7385355cc645eb83287be37bb79b660275f9e05c5e08b75d5"
                               "23108273f7540f59d5aa085dd0f6a"
                               "915ce52e2859b52beafd4f3bcd8240a85a277e208485698a89a4c510fe4359c4e87"
                               "26d96b4fbd3232ce86834e09b6fdf"
                               "08f3d28d20077d7b14c670ce3441edbd81a0e5c964811acf6eb81aec1406eac751b"
                               "9b206a19345b7f4d89393c9ae98fa"
                               "5421b9cd95af294681e5331f8c678a5fbf1a71f04fdcb0601b33ba9bec958f7b915"
                               "73cad029e0c914329f6c6cca2b6ea"
                               "76c44c32a84056d36a81ae5324b18ce4d5b5b04f68b77e6029bd58dddd1302040b2"
                               "dff5d856a6dc5d6303cf9517ba64e"
                               "d43326a95531c43fe4e7ed93810f57fdd5df735f00e0d28e52f33cdc52af0578645"
                               "8ab4b5834401382bbe7259d343b74"
                               "af0608a25170aef8bc2cb9c1ae40c4afaff25b4341a957c166ddc5850217f661dfd"
                               "72ab6df30c7fdcfd3a540e0cd5ab2"
                               "d442f173a8a0dd332d4384e76b54827ee6a204c0649c1aa14a999b4a7a1ff707fa4"
                               "efa76e91f9fa8a486524b8f38b665"
                               "f4e39d063542b4078b5a731682804306ca8cfc31e0c372f15e355edce926a841209"
                               "df05d08cc9d6dea58481512c9e1bc"
                               "0071f15290e4d2a279ad819442f30b03d02af6b260fa5f413e7fd06561b175fdb1c"
                               "9a835ae20aa38d409d16173b75c0a"
                               "4065ae7cfc67b8bfd196d427c3fbd77bd4f27a4528b50a8d220da6cef6251b924ff"
                               "a63ce8b007f48bd1f3dda727fe1f8"
                               "943fe21c7b3442c5fe9e13f9d2e17c242eb972b4ef3d121867432c7094fd925b48d"
                               "e710d84be4a33812d741eaf538016"
                               "71e56bc502fcp-60";

struct frameTiming {
    double dSeconds;
    std::uint64_t iReferenceLength;
};

// Prepares the view and computes every line on iThreads threads, each taking the next line.
frameTiming timeFrame(bool bPlane, const deepView& v, int iThreads,
                      std::vector<std::uint8_t>* pabFrame = nullptr,
                      const tessra::deep::prepareOptions& options = {}) {
    std::vector<std::uint8_t> ab(std::size_t(v.iSizeX) * v.iSizeY);
    const clock_type::time_point start = clock_type::now();
    preparedPtr p = prepare(bPlane, v, options);
    if (!p) {
        std::fprintf(stderr, "prepare failed\n");
        std::exit(1);
    }
    std::atomic<std::uint32_t> iNext{0};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < iThreads; t++)
        aThreads.emplace_back([&] {
            for (std::uint32_t j; (j = iNext.fetch_add(1)) < v.iSizeY;)
                tessra::deep::calculateDeepLine(p.get(), j, ab.data() + std::size_t(j) * v.iSizeX);
        });
    for (std::thread& t : aThreads)
        t.join();
    const double d = secondsSince(start);
    if (pabFrame)
        *pabFrame = std::move(ab);
    return {d, p->main.iLast};
}

// The line entry on the same frame, each line from its start point rounded to doubles.
double timeShallowFrame(const deepView& v, int iThreads) {
    std::vector<std::uint8_t> ab(std::size_t(v.iSizeX) * v.iSizeY);
    const double dx = std::ldexp(v.dXdxMant, int(v.iStepExp));
    const double dy = std::ldexp(v.dYdxMant, int(v.iStepExp));
    const double xa = std::strtod(v.pszXa, nullptr);
    const double ya = std::strtod(v.pszYa, nullptr);
    const clock_type::time_point start = clock_type::now();
    std::atomic<std::uint32_t> iNext{0};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < iThreads; t++)
        aThreads.emplace_back([&] {
            for (std::uint32_t j; (j = iNext.fetch_add(1)) < v.iSizeY;)
                tessra::kernels::planesetLine(v.iSizeX, v.iMaxColors, v.iMaxIterations,
                                              ab.data() + std::size_t(j) * v.iSizeX, v.dLimit, dx,
                                              dy, xa - j * dy, ya + j * dx);
        });
    for (std::thread& t : aThreads)
        t.join();
    return secondsSince(start);
}

struct spread {
    double dMedian, dLow, dHigh;
};

spread spreadOf(std::vector<double> a) {
    std::sort(a.begin(), a.end());
    return {a[a.size() / 2], a.front(), a.back()};
}

void printRow(const char* pszWhat, const spread& s, const char* pszUnit, const char* pszTarget) {
    std::printf("| %s | %.3g %s (%.3g-%.3g) | %s |\n", pszWhat, s.dMedian, pszUnit, s.dLow, s.dHigh,
                pszTarget);
}

// Two timings in iRounds rounds, in alternating order (a first in even rounds, b in odd ones):
// their figures and the ratio b / a of each round.
struct pairOfTimings {
    std::vector<double> aA, aB, aRatio;
};

template <typename timingA, typename timingB>
pairOfTimings alternated(const timingA& a, const timingB& b) {
    pairOfTimings t;
    for (int r = 0; r < iRounds; r++) {
        double dA, dB;
        if (r % 2 == 0) {
            dA = a();
            dB = b();
        } else {
            dB = b();
            dA = a();
        }
        t.aA.push_back(dA);
        t.aB.push_back(dB);
        t.aRatio.push_back(dB / dA);
    }
    return t;
}

builtView juliaView(std::uint32_t iMaxIterations) {
    return makeView(
        {pszJuliaX, pszJuliaY, 1.0, iJuliaDigits, 0.0, 1280, 960, iMaxIterations, 256, 4.0});
}

// All threads against one, alternating.
void benchJulia() {
    const builtView b = juliaView(1000000);
    std::uint64_t iLength = 0;
    const pairOfTimings t = alternated(
        [&] {
            const frameTiming all = timeFrame(true, b.view, iThreadCount);
            iLength = all.iReferenceLength;
            return all.dSeconds;
        },
        [&] { return timeFrame(true, b.view, 1).dSeconds; });
    std::printf("embedded Julia set 1e-%d, reference %llu iterations\n", iJuliaDigits,
                static_cast<unsigned long long>(iLength));
    printRow("embedded Julia set, 1280x960, 1e6 iterations, all threads", spreadOf(t.aA), "s",
             "0.5 s");
    printRow("the same, 1 thread", spreadOf(t.aB), "s", "");
    printRow("all threads against 1 (speed-up)", spreadOf(t.aRatio), "x", "0.7 x threads");
}

// c = i, turned, 1e-1000 wide.
void benchDeepest() {
    const builtView b = makeView({"0.17e-1000", "1", 1.0, 1000, 0.5, 1280, 960, 100000, 256, 4.0});
    std::vector<double> a;
    for (int r = 0; r < iRounds; r++)
        a.push_back(timeFrame(true, b.view, iThreadCount).dSeconds);
    printRow("c = i, 1e-1000 wide, 1280x960, 1e5 iterations, all threads", spreadOf(a), "s",
             "completes");
}

builtView shallowView() {
    return makeView(
        {"-0.743643887037151", "0.131825904205330", 1.0, 9, 0.0, 1280, 960, 20000, 256, 4.0});
}

void benchAgainstShallow() {
    const builtView b = shallowView();
    const pairOfTimings t =
        alternated([&] { return timeShallowFrame(b.view, iThreadCount); },
                   [&] { return timeFrame(true, b.view, iThreadCount).dSeconds; });
    printRow("1e-9 view, 2e4 iterations: line entry, all threads", spreadOf(t.aA), "s", "");
    printRow("the same, deep entry", spreadOf(t.aB), "s", "");
    printRow("deep entry / line entry", spreadOf(t.aRatio), "x", "at most 1.5");
}

// The line's code paths on both timed views, alternating: one pixel at a time, four side by side
// (scalar), AVX2 and AVX-512F vectors (where the processor has them); each against one pixel at
// a time and against four side by side. The 1e-9 view is one where BLA never applies.
void benchPaths() {
    using tessra::deep::deepPath;
    struct pathCase {
        const char* pszName;
        int iLanes;
        deepPath path;
    };
    std::vector<pathCase> aPaths = {
        {"one pixel at a time", 1, deepPath::scalar},
        {"four side by side", tessra::deep::iMaxLanes, deepPath::scalar}};
    if (tessra::deep::deepPathUsable(deepPath::avx2))
        aPaths.push_back({"AVX2", 0, deepPath::avx2});
    if (tessra::deep::deepPathUsable(deepPath::avx512))
        aPaths.push_back({"AVX-512F", 0, deepPath::avx512});
    const builtView aViews[] = {juliaView(1000000), shallowView()};
    const char* const apszNames[] = {"embedded Julia set", "1e-9 view"};
    for (int v = 0; v < 2; v++) {
        std::vector<std::vector<double>> a(aPaths.size()), aRatioOne(aPaths.size()),
            aRatioFour(aPaths.size());
        for (int r = 0; r < iRounds; r++) {
            std::vector<double> d(aPaths.size());
            for (std::size_t q = 0; q < aPaths.size(); q++) {
                // Alternating order: forwards in even rounds, backwards in odd ones.
                const std::size_t k = r % 2 == 0 ? q : aPaths.size() - 1 - q;
                tessra::deep::prepareOptions o;
                o.iLanes = aPaths[k].iLanes;
                o.path = aPaths[k].path;
                d[k] = timeFrame(true, aViews[v].view, iThreadCount, nullptr, o).dSeconds;
            }
            for (std::size_t k = 0; k < aPaths.size(); k++) {
                a[k].push_back(d[k]);
                aRatioOne[k].push_back(d[0] / d[k]);
                aRatioFour[k].push_back(d[1] / d[k]);
            }
        }
        for (std::size_t k = 0; k < aPaths.size(); k++) {
            char sz[160];
            std::snprintf(sz, sizeof sz, "%s, %s", apszNames[v], aPaths[k].pszName);
            printRow(sz, spreadOf(a[k]), "s", "");
            if (k > 0)
                printRow("  speed-up against one at a time", spreadOf(aRatioOne[k]), "x", "");
            if (k > 1)
                printRow("  speed-up against four side by side", spreadOf(aRatioFour[k]), "x",
                         "4 (AVX-512F, 1e-9 view)");
        }
    }
}

// Interior detection on and off, alternating, on a view with much interior: the 1e-6 view at the
// 1e-9 view's centre, 20,000 iterations.
void benchInterior() {
    const builtView b = makeView(
        {"-0.743643887037151", "0.131825904205330", 1.0, 6, 0.0, 1280, 960, 20000, 256, 4.0});
    const auto timed = [&](bool bDetect) {
        tessra::deep::prepareOptions o;
        o.bDetect = bDetect;
        return timeFrame(true, b.view, iThreadCount, nullptr, o).dSeconds;
    };
    const pairOfTimings t = alternated([&] { return timed(true); }, [&] { return timed(false); });
    printRow("1e-6 view, 2e4 iterations, interior detection on", spreadOf(t.aA), "s", "");
    printRow("the same, detection off", spreadOf(t.aB), "s", "");
    printRow("speed-up", spreadOf(t.aRatio), "x", "");
}

std::uint32_t iMinibrotLimit = 400000000;

builtView minibrotView(std::uint32_t iMaxIterations) {
    return makeView(
        {pszMinibrotX, pszMinibrotY, 5.0, 433, 0.0, 1280, 960, iMaxIterations, 256, 4.0});
}

// The minibrot view from the start of prepare to the last line, and prepare alone, at
// --minibrot-limit iterations (400,000,000 unless told); then prepare with the repeating
// reference against the plain one (the nucleus's orbit to the limit) at 1,000,000, alternating.
void benchMinibrot() {
    const builtView b = minibrotView(iMinibrotLimit);
    std::vector<double> aPrepare, aFrame;
    std::uint64_t iPeriod = 0;
    for (int r = 0; r < iRounds; r++) {
        const clock_type::time_point start = clock_type::now();
        preparedPtr p = prepare(true, b.view);
        aPrepare.push_back(secondsSince(start));
        iPeriod = p ? p->iPeriod : 0;
        aFrame.push_back(timeFrame(true, b.view, iThreadCount).dSeconds);
    }
    std::printf("minibrot 5e-433, period %llu\n", static_cast<unsigned long long>(iPeriod));
    char sz[120];
    std::snprintf(sz, sizeof sz, "minibrot 5e-433, %u iterations, prepare", iMinibrotLimit);
    printRow(sz, spreadOf(aPrepare), "s", "");
    std::snprintf(sz, sizeof sz, "minibrot 5e-433, %u iterations, 1280x960, all threads",
                  iMinibrotLimit);
    printRow(sz, spreadOf(aFrame), "s", "60 s");
    const builtView c = minibrotView(1000000);
    std::vector<double> aPeriodic, aPlain, aRatio;
    for (int r = 0; r < iRounds; r++) {
        clock_type::time_point start = clock_type::now();
        preparedPtr p = prepare(true, c.view);
        const double dPeriodic = secondsSince(start);
        start = clock_type::now();
        preparedPtr q = prepare(true, c.view, true, nullptr, 0, false);
        const double dPlain = secondsSince(start);
        aPeriodic.push_back(dPeriodic);
        aPlain.push_back(dPlain);
        aRatio.push_back(dPlain / dPeriodic);
    }
    printRow("minibrot, 1,000,000 iterations, prepare, repeating reference", spreadOf(aPeriodic),
             "s", "");
    printRow("the same, plain reference", spreadOf(aPlain), "s", "");
    printRow("plain / repeating", spreadOf(aRatio), "x", "");
}

// A view 1e-2600 wide at the nucleus of the 1/2000003 bulb of the main cardioid (period
// 2,000,003, next to the cusp at 1/4), all inside it: prepare alone (the ball's period and the
// pixel's orbit to it, Newton's method, the nucleus's orbit, the BLA table) with a limit of
// 400,000,000, and the time a stop takes to end it, set 1 s into prepare and 0.3 s before its
// quickest end.
void benchPeriod() {
    const builtView b =
        makeView({pszPeriodX, pszPeriodY, 1.0, 2600, 0.0, 1280, 960, 400000000, 256, 4.0});
    std::vector<double> a, aProcessor;
    std::uint64_t iPeriod = 0;
    for (int r = 0; r < iRounds; r++) {
        const clock_type::time_point start = clock_type::now();
        const double dProcessor = threadSeconds();
        preparedPtr p = prepare(true, b.view);
        aProcessor.push_back(threadSeconds() - dProcessor);
        a.push_back(secondsSince(start));
        iPeriod = p ? p->iPeriod : 0;
    }
    std::printf("period view 1e-2600 (%ld bits), period %llu\n", long(bitsFor(2600)),
                static_cast<unsigned long long>(iPeriod));
    printRow("period view 1e-2600, prepare", spreadOf(a), "s", "60 s");
    printRow("the same, processor time of its thread", spreadOf(aProcessor), "s", "");
    // One stop in the MPFR orbit, one near the end (Newton's method and the table).
    const int iNearEndMs = int(spreadOf(a).dLow * 1000.0) - 300;
    for (const int iDelayMs : {1000, iNearEndMs}) {
        std::atomic<std::uint32_t> bStop{0};
        clock_type::time_point set;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(iDelayMs));
            set = clock_type::now();
            bStop.store(1);
        });
        preparedPtr p = prepare(true, b.view, true, &bStop);
        const clock_type::time_point end = clock_type::now();
        stopper.join();
        std::printf(
            "| stop %d ms into the period view's prepare, flag to return | %.3g ms | 5 ms |\n",
            iDelayMs, std::chrono::duration<double>(end - set).count() * 1e3);
    }
}

// The time from setting the stop flag to prepare's return, with a long reference running.
void benchStop(int iWidthDigits) {
    const builtView b =
        makeView({"-0.1", "0.1", 1.0, iWidthDigits, 0.0, 64, 64, 50000000, 256, 4.0});
    std::vector<double> a;
    for (int r = 0; r < iRounds; r++) {
        std::atomic<std::uint32_t> bStop{0};
        clock_type::time_point set;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            set = clock_type::now();
            bStop.store(1);
        });
        preparedPtr p = prepare(true, b.view, true, &bStop);
        const clock_type::time_point end = clock_type::now();
        stopper.join();
        a.push_back(std::chrono::duration<double>(end - set).count() * 1e3);
    }
    char sz[120];
    std::snprintf(sz, sizeof sz, "stop during prepare, 1e-%d (%ld bits), flag to return",
                  iWidthDigits, long(bitsFor(iWidthDigits)));
    printRow(sz, spreadOf(a), "ms", "5 ms");
}

// Peak resident memory of prepare at a 10,000,000-iteration reference (a point inside the
// set), in a child process so that nothing else is counted.
void benchMemory(bool bPlane) {
    const builtView b =
        makeView({bPlane ? "-0.1" : "-0.3", "0.1", 1.0, 100, 0.0, 1280, 960, 10000000, 256, 4.0});
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        preparedPtr p = prepare(bPlane, b.view);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        double d[2] = {double(after.ru_maxrss - before.ru_maxrss) * 1024.0,
                       p ? double(p->main.iLast) : 0.0};
        (void)!write(aiPipe[1], d, sizeof d);
        _exit(0);
    }
    double d[2] = {0, 0};
    (void)!read(aiPipe[0], d, sizeof d);
    waitpid(pid, nullptr, 0);
    close(aiPipe[0]);
    close(aiPipe[1]);
    std::printf("| %s prepare, 10,000,000-iteration reference (%.0f): peak %.0f MB | %.1f bytes "
                "per iteration | 128 |\n",
                bPlane ? "planeset" : "orbitset", d[1], d[0] / 1e6, d[0] / 1e7);
}

// The plain MPFR iteration of the same orbit, as the reference was computed before: x^2 and y^2
// squared for the escape test and the step, x y multiplied, each value converted to doubles.
double plainMpfrSeconds(const deepView& v, std::uint32_t iIterations) {
    const mpfr_prec_t iBits = mpfr_prec_t(v.iPrecision);
    mpfrNumber cx(iBits), cy(iBits), x(iBits), y(iBits), x2(iBits), y2(iBits), t(iBits);
    pixelPoint(v, v.iSizeX / 2, v.iSizeY / 2, cx, cy);
    std::vector<double> ad(2 * std::size_t(iIterations));
    const clock_type::time_point start = clock_type::now();
    mpfr_set(x, cx, MPFR_RNDN);
    mpfr_set(y, cy, MPFR_RNDN);
    for (std::uint32_t k = 0; k < iIterations; k++) {
        ad[2 * k] = mpfr_get_d(x, MPFR_RNDN);
        ad[2 * k + 1] = mpfr_get_d(y, MPFR_RNDN);
        mpfr_sqr(x2, x, MPFR_RNDN);
        mpfr_sqr(y2, y, MPFR_RNDN);
        if (mpfr_get_d(x2, MPFR_RNDN) + mpfr_get_d(y2, MPFR_RNDN) > v.dLimit)
            break;
        mpfr_mul(t, x, y, MPFR_RNDN);
        mpfr_sub(x, x2, y2, MPFR_RNDN);
        mpfr_mul_2ui(y, t, 1, MPFR_RNDN);
        mpfr_add(x, x, cx, MPFR_RNDN);
        mpfr_add(y, y, cy, MPFR_RNDN);
    }
    return secondsSince(start);
}

// MPFR's cost per reference iteration: the reference of an interior point, BLA off, against the
// plain iteration, alternating.
void benchMpfr(int iBits, std::uint32_t iIterations) {
    const int iDigits = int((iBits - 160) / 3.33);
    const builtView b = makeView({"-0.1", "0.1", 1.0, iDigits, 0.0, 16, 16, iIterations, 256, 4.0});
    std::vector<double> a, aPlain, aRatio;
    for (int r = 0; r < iRounds; r++) {
        const clock_type::time_point start = clock_type::now();
        preparedPtr p = prepare(true, b.view, false);
        const double d = secondsSince(start) / iIterations * 1e6;
        const double dPlain = plainMpfrSeconds(b.view, iIterations) / iIterations * 1e6;
        a.push_back(d);
        aPlain.push_back(dPlain);
        aRatio.push_back(dPlain / d);
    }
    char sz[80];
    std::snprintf(sz, sizeof sz, "MPFR reference, %ld bits, per iteration", long(bitsFor(iDigits)));
    printRow(sz, spreadOf(a), "us", "");
    printRow("the same, plain MPFR iteration", spreadOf(aPlain), "us", "");
    printRow("plain / reference", spreadOf(aRatio), "x", "");
}

// Zooms towards the escaping pixel with the highest count in a small grid around the centre,
// 4 times per step, and prints each step: the way the Julia set view was found.
void find(const char* pszX, const char* pszY, double dWidth, int iSteps) {
    const std::uint32_t iGrid = 41;
    std::string sx = pszX, sy = pszY;
    int iDigits = 0;
    double dMant = dWidth;
    for (int step = 0; step < iSteps; step++) {
        builtView b = makeView(
            {sx.c_str(), sy.c_str(), dMant, iDigits, 0.0, iGrid, iGrid, 1000000, 256, 4.0});
        preparedPtr p = prepare(true, b.view);
        std::uint64_t iBest = 0;
        std::uint32_t iBi = iGrid / 2, iBj = iGrid / 2;
        for (std::uint32_t j = 0; j < iGrid; j++)
            for (std::uint32_t i = 0; i < iGrid; i++) {
                const std::uint64_t n = tessra::deep::deepPixelCount(p.get(), i, j);
                if (n > iBest) {
                    iBest = n;
                    iBi = i;
                    iBj = j;
                }
            }
        mpfrNumber x(bitsFor(iDigits + 2)), y(bitsFor(iDigits + 2));
        pixelPoint(b.view, iBi, iBj, x, y);
        sx = hexText(x);
        sy = hexText(y);
        dMant /= 4;
        while (dMant < 1.0) {
            dMant *= 10;
            iDigits++;
        }
        std::printf("step %d width %.2fe-%d best %llu reference %llu\n  %s\n  %s\n", step, dMant,
                    iDigits, static_cast<unsigned long long>(iBest),
                    static_cast<unsigned long long>(p->main.iLast), sx.c_str(), sy.c_str());
        std::fflush(stdout);
    }
}

// The repeating reference prepare chooses for the view of width dMant 10^-iDigits at (X, Y):
// its period, the nucleus and the nucleus's minibrot size 1 / |b l^2| (l = prod 2 V_k and
// b = sum 1 / prod 2 V_j over the period): the way the minibrot and period views were found.
void nucleusOf(const char* pszX, const char* pszY, double dMant, int iDigits,
               std::uint32_t iMaxIterations) {
    const builtView b =
        makeView({pszX, pszY, dMant, iDigits, 0.0, 64, 48, iMaxIterations, 256, 4.0});
    const clock_type::time_point start = clock_type::now();
    preparedPtr p = prepare(true, b.view);
    const double dSeconds = secondsSince(start);
    if (!p || p->iPeriod == 0) {
        std::printf("no nucleus (reference %llu iterations, %.2f s)\n",
                    p ? static_cast<unsigned long long>(p->main.iLast) : 0ull, dSeconds);
        return;
    }
    using namespace tessra::deep;
    const cfx one = toCfx(1.0, 0.0);
    cfx l = one;
    cfx sum = one;
    for (std::uint64_t k = 1; k < p->iPeriod; k++) {
        l = scaledBy2(orbitValue(p->main, k)) * l;
        const fx n = norm(l);
        const cfx inverse = normalized(l.re / n.m, -l.im / n.m, l.e - n.e);
        sum = sum + inverse;
    }
    const cfx bl2 = sum * (l * l);
    const fx n = norm(bl2);
    const double dLog10 = -0.5 * (std::log10(n.m) + double(n.e) * std::log10(2.0));
    const mpfr_prec_t iBits = bitsFor(iDigits + 40);
    mpfrNumber x(iBits), y(iBits), t(iBits);
    pixelPoint(b.view, p->iRefX, p->iRefY, x, y);
    mpfr_set_d(t, -p->dcRef.re, MPFR_RNDN);
    mpfr_mul_2si(t, t, p->dcRef.e, MPFR_RNDN);
    mpfr_add(x, x, t, MPFR_RNDN);
    mpfr_set_d(t, -p->dcRef.im, MPFR_RNDN);
    mpfr_mul_2si(t, t, p->dcRef.e, MPFR_RNDN);
    mpfr_add(y, y, t, MPFR_RNDN);
    std::printf("period %llu, minibrot size 1e%.1f, prepare %.2f s\n  %s\n  %s\n",
                static_cast<unsigned long long>(p->iPeriod), dLog10, dSeconds, hexText(x).c_str(),
                hexText(y).c_str());
}

// Newton's method in MPFR towards a nucleus of period iPeriod from (X, Y): at 128 bits until
// it settles, then doubling the bits to those of a view 10^-iDigits wide. Prints each step and
// the nucleus: the way the period view was found.
void newtonInMpfr(const char* pszX, const char* pszY, std::uint64_t iPeriod, int iDigits) {
    const mpfr_prec_t iTarget = bitsFor(iDigits) + 64;
    mpfr_prec_t iBits = 128;
    mpfrNumber cx(iTarget), cy(iTarget), zx(iTarget), zy(iTarget), dx(iTarget), dy(iTarget),
        s(iTarget), d(iTarget), t(iTarget);
    mpfr_set_str(cx, pszX, 0, MPFR_RNDN);
    mpfr_set_str(cy, pszY, 0, MPFR_RNDN);
    for (int iStep = 0; iStep < 200; iStep++) {
        const clock_type::time_point start = clock_type::now();
        for (mpfr_ptr p : {zx.x, zy.x, dx.x, dy.x, s.x, d.x, t.x})
            mpfr_set_prec(p, iBits);
        mpfr_prec_round(cx, iBits, MPFR_RNDN);
        mpfr_prec_round(cy, iBits, MPFR_RNDN);
        mpfr_set_ui(zx, 0, MPFR_RNDN);
        mpfr_set_ui(zy, 0, MPFR_RNDN);
        mpfr_set_ui(dx, 0, MPFR_RNDN);
        mpfr_set_ui(dy, 0, MPFR_RNDN);
        for (std::uint64_t k = 0; k < iPeriod; k++) {
            // d := 2 z d + 1
            mpfr_mul(s, zx, dx, MPFR_RNDN);
            mpfr_mul(t, zy, dy, MPFR_RNDN);
            mpfr_sub(s, s, t, MPFR_RNDN);
            mpfr_mul(t, zx, dy, MPFR_RNDN);
            mpfr_mul(d, zy, dx, MPFR_RNDN);
            mpfr_add(t, t, d, MPFR_RNDN);
            mpfr_mul_2ui(dx, s, 1, MPFR_RNDN);
            mpfr_add_ui(dx, dx, 1, MPFR_RNDN);
            mpfr_mul_2ui(dy, t, 1, MPFR_RNDN);
            // z := z^2 + c
            mpfr_add(s, zx, zy, MPFR_RNDN);
            mpfr_sub(d, zx, zy, MPFR_RNDN);
            mpfr_mul(s, s, d, MPFR_RNDN);
            mpfr_mul(d, zx, zy, MPFR_RNDN);
            mpfr_mul_2ui(d, d, 1, MPFR_RNDN);
            mpfr_add(zx, s, cx, MPFR_RNDN);
            mpfr_add(zy, d, cy, MPFR_RNDN);
        }
        // c -= z / d
        mpfr_sqr(s, dx, MPFR_RNDN);
        mpfr_sqr(t, dy, MPFR_RNDN);
        mpfr_add(s, s, t, MPFR_RNDN);
        mpfr_mul(t, zx, dx, MPFR_RNDN);
        mpfr_mul(d, zy, dy, MPFR_RNDN);
        mpfr_add(t, t, d, MPFR_RNDN);
        mpfr_div(t, t, s, MPFR_RNDN);
        mpfr_mul(d, zy, dx, MPFR_RNDN);
        mpfr_mul(zy, zx, dy, MPFR_RNDN);
        mpfr_sub(d, d, zy, MPFR_RNDN);
        mpfr_div(d, d, s, MPFR_RNDN);
        mpfr_prec_round(cx, iTarget, MPFR_RNDN);
        mpfr_prec_round(cy, iTarget, MPFR_RNDN);
        mpfr_sub(cx, cx, t, MPFR_RNDN);
        mpfr_sub(cy, cy, d, MPFR_RNDN);
        mpfr_hypot(t, t, d, MPFR_RNDN);
        const long iStepExp = mpfr_zero_p(t) ? -iTarget : mpfr_get_exp(t);
        std::printf("step %d, %ld bits: Newton step 2^%ld, %.1f s\n", iStep, long(iBits), iStepExp,
                    secondsSince(start));
        std::fflush(stdout);
        // Settled at these bits: the step is in the last 24 bits of c.
        if (iStepExp < -iBits + 24) {
            if (iBits >= iTarget)
                break;
            iBits = std::min<mpfr_prec_t>(2 * iBits, iTarget);
        }
    }
    std::printf("  %s\n  %s\n", hexText(cx).c_str(), hexText(cy).c_str());
}

// The bytes of the benchmark's two timed views as FNV-1a hashes: a change to the pixel loop that
// keeps every byte keeps these.
void printHashes() {
    const builtView aViews[] = {juliaView(1000000), shallowView()};
    const char* const apszNames[] = {"embedded Julia set 1e-152", "1e-9 view"};
    for (int v = 0; v < 2; v++) {
        std::vector<std::uint8_t> ab;
        timeFrame(true, aViews[v].view, iThreadCount, &ab);
        std::uint64_t h = 0xcbf29ce484222325u;
        for (const std::uint8_t b : ab)
            h = (h ^ b) * 0x100000001b3u;
        std::printf("%s: %016llx\n", apszNames[v], static_cast<unsigned long long>(h));
    }
}

// N pixels of the Julia set view, scattered, against the rule iterated directly in MPFR (on all
// threads; each takes about 0.1 s): the count that differ and where.
void checkAgainstDirect(int iSamples) {
    const builtView b = juliaView(1000000);
    preparedPtr p = prepare(true, b.view);
    std::mt19937 rng(5);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> a;
    for (int k = 0; k < iSamples; k++)
        a.push_back({std::uint32_t(rng() % b.view.iSizeX), std::uint32_t(rng() % b.view.iSizeY)});
    std::vector<int> aiDirect(a.size());
    std::atomic<std::size_t> iNext{0};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < iThreadCount; t++)
        aThreads.emplace_back([&] {
            for (std::size_t k; (k = iNext.fetch_add(1)) < a.size();)
                aiDirect[k] =
                    directPixel(true, b.view, a[k].first, a[k].second, bitsFor(iJuliaDigits) + 64);
            mpfr_free_cache();
        });
    for (std::thread& t : aThreads)
        t.join();
    int iWrong = 0;
    std::vector<std::uint8_t> ab(b.view.iSizeX);
    for (std::size_t k = 0; k < a.size(); k++) {
        tessra::deep::calculateDeepLine(p.get(), a[k].second, ab.data());
        if (ab[a[k].first] != aiDirect[k]) {
            iWrong++;
            std::printf("  pixel (%u, %u): deep %d, direct %d\n", a[k].first, a[k].second,
                        ab[a[k].first], aiDirect[k]);
        }
    }
    std::printf("%d of %zu sampled pixels differ from direct iteration\n", iWrong, a.size());
}

bool wanted(const std::string& sOnly, const char* pszName) {
    return sOnly.empty() ||
           ("," + sOnly + ",").find(std::string(",") + pszName + ",") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string sOnly;
    for (int a = 1; a < argc; a++) {
        if (std::strncmp(argv[a], "--rounds=", 9) == 0)
            iRounds = std::atoi(argv[a] + 9);
        else if (std::strncmp(argv[a], "--threads=", 10) == 0)
            iThreadCount = std::atoi(argv[a] + 10);
        else if (std::strncmp(argv[a], "--minibrot-limit=", 17) == 0)
            iMinibrotLimit = std::uint32_t(std::atoll(argv[a] + 17));
        else if (std::strncmp(argv[a], "--only=", 7) == 0)
            sOnly = argv[a] + 7;
        else if (std::strncmp(argv[a], "--check=", 8) == 0) {
            checkAgainstDirect(std::atoi(argv[a] + 8));
            return 0;
        } else if (std::strcmp(argv[a], "--hashes") == 0) {
            printHashes();
            return 0;
        } else if (std::strcmp(argv[a], "--nucleus") == 0 && a + 5 < argc) {
            nucleusOf(argv[a + 1], argv[a + 2], std::atof(argv[a + 3]), std::atoi(argv[a + 4]),
                      std::uint32_t(std::atoll(argv[a + 5])));
            return 0;
        } else if (std::strcmp(argv[a], "--newton") == 0 && a + 4 < argc) {
            newtonInMpfr(argv[a + 1], argv[a + 2], std::uint64_t(std::atoll(argv[a + 3])),
                         std::atoi(argv[a + 4]));
            return 0;
        } else if (std::strcmp(argv[a], "--find") == 0 && a + 4 < argc) {
            find(argv[a + 1], argv[a + 2], std::atof(argv[a + 3]), std::atoi(argv[a + 4]));
            return 0;
        }
    }
    std::printf("| what | median (lowest-highest) | target |\n|---|---|---|\n");
    if (wanted(sOnly, "julia"))
        benchJulia();
    if (wanted(sOnly, "paths"))
        benchPaths();
    if (wanted(sOnly, "interior"))
        benchInterior();
    if (wanted(sOnly, "deepest"))
        benchDeepest();
    if (wanted(sOnly, "shallow"))
        benchAgainstShallow();
    if (wanted(sOnly, "stop")) {
        benchStop(100);
        benchStop(3400);
    }
    if (wanted(sOnly, "memory")) {
        benchMemory(true);
        benchMemory(false);
    }
    if (wanted(sOnly, "minibrot"))
        benchMinibrot();
    if (wanted(sOnly, "period"))
        benchPeriod();
    if (wanted(sOnly, "mpfr")) {
        benchMpfr(1100, 200000);
        benchMpfr(3400, 50000);
        benchMpfr(11700, 10000);
    }
    return 0;
}
