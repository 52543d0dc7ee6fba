// Modules: the search folders, the added suffix, the loader's message, entries and handles.
#include "cpTestModule.hpp"
#include "platform/dos.hpp"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Reads the running executable's path from the /proc/self/exe link, so the answer does not depend
// on the current directory, and cuts it before the last slash: "/a/bin/test" gives "/a/bin".
std::string programFolder() {
    char ac[PATH_MAX];
    // readlink writes no terminating null and returns the length, or -1 on failure. The string is
    // therefore built from the count, and a failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", ac, sizeof ac - 1);
    std::string s(ac, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.rfind('/'));
}

// Loads a module and tells where it came from (its cpWhere), or the error.
struct loaded {
    APIRET rc;
    // Stays empty when the load fails or the module has no cpWhere.
    std::string sWhere;
    std::string sFail;
};

// Checks the handle and the message for both outcomes on the way, and frees the module itself, so
// a caller has nothing to release.
loaded loadAndAsk(const std::string& sName) {
    loaded r;
    char acFail[512];
    // With this filler a message that was never written cannot pass for the empty one expected
    // after a successful load.
    std::memset(acFail, 'q', sizeof acFail);
    // Not a null handle, so the check after a failed load proves that the call itself stored
    // NULLHANDLE.
    HMODULE hmod = 77;
    r.rc = DosLoadModule(acFail, sizeof acFail, sName.c_str(), &hmod);
    r.sFail = acFail;
    if (r.rc != NO_ERROR) {
        EXPECT_EQ(hmod, NULLHANDLE);
        return r;
    }
    EXPECT_EQ(r.sFail, "");
    PFN pfn = nullptr;
    EXPECT_EQ(DosQueryProcAddr(hmod, 0, "cpWhere", &pfn), NO_ERROR);
    if (pfn)
        r.sWhere = reinterpret_cast<pFctCpWhere>(pfn)();
    // The text from cpWhere lies in the module, so it is copied into sWhere before this call.
    EXPECT_EQ(DosFreeModule(hmod), NO_ERROR);
    return r;
}

TEST(modules, SearchFoldersAndSuffix) {
    struct {
        std::string sName;
        const char* pszWhere;
    } cases[] = {
        {"cpTestNextTo", "next to the program"},
        {"cpTestNextTo.so", "next to the program"},
        {"cpTestPlugin", "plug-in folder"},
        {"cpTestBoth", "next to the program"}, // the program's folder comes first
        {"cpTestOdd.plugin", "odd suffix"},    // a suffix of its own: nothing added
        {programFolder() + "/../lib/tessra/cpTestBoth", "plug-in folder"}, // a path as it stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        loaded r = loadAndAsk(c.sName);
        // Stops here on a failed load, as sWhere would then be empty and its comparison would say
        // nothing.
        ASSERT_EQ(r.rc, NO_ERROR) << r.sFail;
        EXPECT_EQ(r.sWhere, c.pszWhere);
    }
}

TEST(modules, FailuresReportTheLoadersMessage) {
    struct {
        const char* pszName;
        const char* pszInMessage;
    } cases[] = {
        {"cpNoSuchModule", "cpNoSuchModule.so"},
        {"cpTestOdd", "cpTestOdd.so"},                // ".so" added; the file has another suffix
        {"cpTestBroken", "cpNoSuchFunctionAnywhere"}, // found, but it does not load
        {"/nonexistent/cpTestNextTo", "/nonexistent/cpTestNextTo.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        loaded r = loadAndAsk(c.pszName);
        EXPECT_EQ(r.rc, ERROR_MOD_NOT_FOUND);
        // Looks for one telling part, since the rest of the wording belongs to the loader. A name
        // ending in ".so" shows which file was tried.
        EXPECT_NE(r.sFail.find(c.pszInMessage), std::string::npos) << r.sFail;
    }
}

// A message longer than the buffer is cut to fit: with cb = 8, seven characters and the null fill
// ac[0] to ac[7], and ac[8] keeps its 'q'.
TEST(modules, MessageIsBoundedAndTerminated) {
    for (ULONG cb : {1u, 2u, 8u}) {
        // Larger than the largest cb, so ac[cb] is still inside the array.
        char ac[16];
        std::memset(ac, 'q', sizeof ac);
        HMODULE h;
        EXPECT_EQ(DosLoadModule(ac, cb, "cpNoSuchModule", &h), ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(std::strlen(ac), cb - 1);
        EXPECT_EQ(ac[cb], 'q') << "wrote past the buffer";
    }
    HMODULE h;
    // With no room for a message, by a null pointer or a length of 0, the call still returns its
    // usual error.
    EXPECT_EQ(DosLoadModule(nullptr, 100, "cpNoSuchModule", &h), ERROR_MOD_NOT_FOUND);
    char c = 'q';
    EXPECT_EQ(DosLoadModule(&c, 0, "cpNoSuchModule", &h), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(c, 'q');
}

TEST(modules, BadArguments) {
    char ac[64];
    HMODULE h;
    EXPECT_EQ(DosLoadModule(ac, sizeof ac, nullptr, &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosLoadModule(ac, sizeof ac, "", &h), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosLoadModule(ac, sizeof ac, "cpTestNextTo", nullptr), ERROR_INVALID_PARAMETER);
    // A path that ends in a slash names no file, which has a code different from that of an empty
    // name.
    EXPECT_EQ(DosLoadModule(ac, sizeof ac, "some/folder/", &h), ERROR_INVALID_NAME);
}

TEST(modules, EntriesAndHandles) {
    char ac[256];
    HMODULE h1 = 0, h2 = 0;
    ASSERT_EQ(DosLoadModule(ac, sizeof ac, "cpTestNextTo", &h1), NO_ERROR) << ac;
    ASSERT_EQ(DosLoadModule(ac, sizeof ac, "cpTestNextTo", &h2), NO_ERROR) << ac;
    EXPECT_NE(h1, NULLHANDLE);
    EXPECT_NE(h1, h2); // each load its own handle, each freed once

    // Starts as non-null so that the next check shows a failed lookup clearing it.
    PFN pfn = reinterpret_cast<PFN>(1);
    EXPECT_EQ(DosQueryProcAddr(h1, 0, "cpNoSuchEntry", &pfn), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(pfn, nullptr);
    // Without a name the number decides: 3 is looked up and not found, while 0 asks for nothing
    // and is a bad argument.
    EXPECT_EQ(DosQueryProcAddr(h1, 3, nullptr, &pfn), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(DosQueryProcAddr(h1, 0, nullptr, &pfn), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryProcAddr(h1, 0, "cpSpin", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryProcAddr(0, 0, "cpSpin", &pfn), ERROR_INVALID_HANDLE);

    ASSERT_EQ(DosQueryProcAddr(h1, 0, "cpSpin", &pfn), NO_ERROR);
    // Three rounds: cpSpin stores i + 1 after each one, so progress ends at 3. A round count of 0
    // would make it run without end.
    cpSpinArgs args{3, 0, 0};
    reinterpret_cast<pFctCpSpin>(pfn)(&args);
    EXPECT_EQ(args.iProgress, 3u);

    EXPECT_EQ(DosFreeModule(h1), NO_ERROR);
    // The handle is dead after its one free, although the module stays loaded through h2.
    EXPECT_EQ(DosFreeModule(h1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryProcAddr(h1, 0, "cpSpin", &pfn), ERROR_INVALID_HANDLE);
    ASSERT_EQ(DosQueryProcAddr(h2, 0, "cpSpin", &pfn), NO_ERROR); // still loaded for h2
    // Cleared so that the 3 expected below can only come from the second call.
    args.iProgress = 0;
    reinterpret_cast<pFctCpSpin>(pfn)(&args);
    EXPECT_EQ(args.iProgress, 3u);
    EXPECT_EQ(DosFreeModule(h2), NO_ERROR);
    EXPECT_EQ(DosFreeModule(0), ERROR_INVALID_HANDLE);
    // A semaphore handle is not a module handle.
    HMTX hMtx;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hMtx, 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosFreeModule(hMtx), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseMutexSem(hMtx), NO_ERROR);
}

} // namespace
