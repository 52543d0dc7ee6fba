// The built plug-in modules, loaded as the viewer loads them: by file, entries by name.
#include "deepTools.hpp"
#include "lineTools.hpp"
#include "tessra/plugin.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <thread>

using namespace tessra::test;

namespace {

// Loads each plug-in module at run time and checks what its entries return against the kernels'
// plain reference or against one another. A loadedPlugin looks up every entry by its exported name
// and leaves null each one it doesn't find, so the tests assert the pointers they need before the
// first call. Each test builds its own loadedPlugin, and the entries can be called only while that
// object lives, as its destructor closes the module. Most tests walk the aPlugins table, whose
// bPlane picks the matching reference.
struct loadedPlugin {
    void* hModule = nullptr;
    pFctGetName pFctName = nullptr;
    pFctCalculateFractal pFctCalculate = nullptr;
    pFctCalculateFractalLines pFctCalculateLines = nullptr;
    pFctPrepareDeep pFctPrepare = nullptr;
    pFctCalculateDeepLine pFctDeepLine = nullptr;
    pFctReleaseDeep pFctRelease = nullptr;

    explicit loadedPlugin(const char* pszPath) {
        // RTLD_NOW resolves the module's undefined symbols here, so an unresolved function fails
        // the load rather than a later call. RTLD_LOCAL keeps its exports out of the global scope,
        // as both modules use the same entry names.
        hModule = dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
        // Without this return dlsym would get a null handle, which glibc takes as RTLD_DEFAULT and
        // searches the whole process.
        if (!hModule)
            return;
        pFctName = reinterpret_cast<pFctGetName>(dlsym(hModule, "_getName"));
        pFctCalculate = reinterpret_cast<pFctCalculateFractal>(dlsym(hModule, "_calculateFractal"));
        pFctCalculateLines =
            reinterpret_cast<pFctCalculateFractalLines>(dlsym(hModule, "_calculateFractalLines"));
        pFctPrepare = reinterpret_cast<pFctPrepareDeep>(dlsym(hModule, "_prepareDeep"));
        pFctDeepLine =
            reinterpret_cast<pFctCalculateDeepLine>(dlsym(hModule, "_calculateDeepLine"));
        pFctRelease = reinterpret_cast<pFctReleaseDeep>(dlsym(hModule, "_releaseDeep"));
    }
    ~loadedPlugin() {
        if (hModule)
            dlclose(hModule);
    }
    // A copy would close the same handle a second time.
    loadedPlugin(const loadedPlugin&) = delete;
    loadedPlugin& operator=(const loadedPlugin&) = delete;
};

struct pluginCase {
    const char* pszPath;
    const char* pszName;
    bool bPlane;
};

const pluginCase aPlugins[] = {
    {TESSRA_PLANESET_PATH, "simple Mandelbrot", true},
    {TESSRA_ORBITSET_PATH, "simple Julia set", false},
};

// A line of the default view, 0.4 above the real axis: interior, slow and fast escapes.
lineArguments defaultLine(std::uint32_t iSizeX) {
    // The step shrinks as the width grows, so each width spans real parts from -2 up to just below
    // 1: at 1024 pixels the last lies at -2 + 1023 * 3 / 1024, about 0.997. iSizeX must not be 0.
    return {iSizeX, 256, 255, 100, 3.0 / iSizeX, 0, -2.0, 0.4};
}

TEST(pluginModule, loadsAndAnswersByName) {
    for (const pluginCase& c : aPlugins) {
        SCOPED_TRACE(c.pszPath);
        loadedPlugin plugin(c.pszPath);
        ASSERT_NE(plugin.hModule, nullptr) << dlerror();
        ASSERT_NE(plugin.pFctName, nullptr);
        ASSERT_NE(plugin.pFctCalculate, nullptr);
        const char* pszName = plugin.pFctName();
        ASSERT_NE(pszName, nullptr);
        EXPECT_STREQ(pszName, c.pszName);
        // The text is static: the same pointer every time.
        EXPECT_EQ(plugin.pFctName(), pszName);

        // Widths 1 and 7 are below the eight doubles of an AVX-512 register.
        for (std::uint32_t iSizeX : {1u, 7u, 1024u, 1280u}) {
            const lineArguments a = defaultLine(iSizeX);
            const std::vector<std::uint8_t> abWant =
                runLine(referenceImplementation.of(c.bPlane), a);
            EXPECT_EQ(runLine(plugin.pFctCalculate, a), abWant) << "width " << iSizeX;
        }
    }
}

// Both modules stay open at once, so a name resolved into the wrong one would show in the text or
// the bytes.
TEST(pluginModule, bothLoadTogetherAndStayApart) {
    loadedPlugin planeset(aPlugins[0].pszPath);
    loadedPlugin orbitset(aPlugins[1].pszPath);
    ASSERT_NE(planeset.pFctCalculate, nullptr) << dlerror();
    ASSERT_NE(orbitset.pFctCalculate, nullptr) << dlerror();
    EXPECT_STREQ(planeset.pFctName(), "simple Mandelbrot");
    EXPECT_STREQ(orbitset.pFctName(), "simple Julia set");
    const lineArguments a = defaultLine(640);
    EXPECT_EQ(runLine(planeset.pFctCalculate, a), runLine(tessra::kernels::planesetReference, a));
    EXPECT_EQ(runLine(orbitset.pFctCalculate, a), runLine(tessra::kernels::orbitsetReference, a));
}

TEST(pluginModule, linesFromManyThreadsAtOnce) {
    loadedPlugin planeset(aPlugins[0].pszPath);
    ASSERT_NE(planeset.pFctCalculate, nullptr) << dlerror();
    constexpr int iThreads = 6;
    constexpr int iLines = 40;
    // Sized before the threads start: each writes only its own 40 slots and the outer vector never
    // reallocates, so no lock is needed.
    std::vector<std::vector<std::uint8_t>> aabGot(iThreads * iLines);
    std::vector<std::thread> aThreads;
    for (int t = 0; t < iThreads; t++)
        aThreads.emplace_back([&, t] {
            for (int j = 0; j < iLines; j++) {
                std::vector<std::uint8_t> ab(700);
                const double dY = -1.2 + 0.01 * (t * iLines + j);
                planeset.pFctCalculate(700, 256, 400, ab.data(), 100, 3.0 / 700, 0, -2.0, dY);
                aabGot[t * iLines + j] = ab;
            }
        });
    // The joins must come before the results are read and before planeset closes the module the
    // threads run in.
    for (std::thread& th : aThreads)
        th.join();
    for (int i = 0; i < iThreads * iLines; i++) {
        // The same expression as in the threads, with i for t * iLines + j, so the start is the
        // identical double.
        const lineArguments a{700, 256, 400, 100, 3.0 / 700, 0, -2.0, -1.2 + 0.01 * i};
        EXPECT_EQ(aabGot[i], runLine(tessra::kernels::planesetReference, a)) << "line " << i;
    }
}

// The lines entry by name: lines of different widths and starts in one call, each with the
// bytes the line entry gives it.
TEST(pluginModule, linesEntryByName) {
    for (const pluginCase& c : aPlugins) {
        SCOPED_TRACE(c.pszPath);
        loadedPlugin plugin(c.pszPath);
        ASSERT_NE(plugin.pFctCalculateLines, nullptr) << dlerror();
        linesArguments a{256, 3000, 100, 3.0 / 1024, 0.0002, {}};
        for (std::uint32_t j = 0; j < 6; j++)
            a.aLines.push_back({j % 3 == 1 ? 7u : 1024u, -2.0 - 0.0002 * j, 0.1 + 0.003 * j});
        const auto aabGot = runLines(plugin.pFctCalculateLines, a);
        for (std::size_t j = 0; j < a.aLines.size(); j++)
            EXPECT_EQ(aabGot[j], runLine(plugin.pFctCalculate, a.line(j))) << "line " << j;
    }
}

// The deep entry by name: a line of a view 1e-40 wide, as direct iteration in MPFR gives it;
// a stop already set prepares nothing.
TEST(pluginModule, deepEntryByName) {
    for (const pluginCase& c : aPlugins) {
        SCOPED_TRACE(c.pszPath);
        loadedPlugin plugin(c.pszPath);
        ASSERT_NE(plugin.pFctPrepare, nullptr) << dlerror();
        ASSERT_NE(plugin.pFctDeepLine, nullptr);
        ASSERT_NE(plugin.pFctRelease, nullptr);
        const builtView b =
            makeView({c.bPlane ? "0" : "-1", "1", 1.0, 40, 0.3, 64, 8, 400, 256, 4.0});
        void* p = plugin.pFctPrepare(&b.view, nullptr);
        ASSERT_NE(p, nullptr);
        std::vector<std::uint8_t> ab(64);
        plugin.pFctDeepLine(p, 5, ab.data());
        // Released once, after the last line and while the module is still loaded; ab belongs to
        // the test and stays readable.
        plugin.pFctRelease(p);
        for (std::uint32_t i = 0; i < 64; i++)
            EXPECT_EQ(ab[i], directPixel(c.bPlane, b.view, i, 5, 400)) << "pixel " << i;
        const std::atomic<std::uint32_t> bStop{1};
        EXPECT_EQ(plugin.pFctPrepare(&b.view, &bStop), nullptr);
    }
}

} // namespace
