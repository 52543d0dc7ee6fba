// Shared pieces of the pipe tests: a private runtime folder per test, descriptor counting.
#pragma once

#include "platform/dos.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>

namespace pipeTest {

// Gives each test its own XDG_RUNTIME_DIR, so pipe names of parallel tests never meet.
class runtimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char acTemplate[] = "/tmp/tessra-pipe-test-XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        sRuntime = acTemplate;
        setenv("XDG_RUNTIME_DIR", sRuntime.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(sRuntime, ec);
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::string pipeFolder() const { return sRuntime + "/tessra/pipe"; }

    std::string sRuntime;
};

// Open descriptors of the process: a leaked socket shows up here.
inline int openDescriptors() {
    int iCount = 0;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        while (dirent* p = readdir(pDir))
            if (p->d_name[0] != '.')
                ++iCount;
        closedir(pDir);
    }
    return iCount - 1; // the directory stream's own descriptor
}

inline APIRET createServer(const char* pszName, HPIPE* ph) {
    return DosCreateNPipe(pszName, ph, NP_ACCESS_DUPLEX,
                          NP_TYPE_BYTE | NP_READMODE_BYTE | NP_UNLIMITED_INSTANCES, 4096, 4096, 0);
}

// DosWaitNPipe and DosOpen, as the viewer's client does it.
inline APIRET openClient(const char* pszName, HFILE* ph) {
    APIRET rc = DosWaitNPipe(pszName, NP_INDEFINITE_WAIT);
    if (rc != NO_ERROR)
        return rc;
    ULONG ulAction = 0;
    return DosOpen(pszName, ph, &ulAction, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
}

} // namespace pipeTest
