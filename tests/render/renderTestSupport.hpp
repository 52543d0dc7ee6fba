// Helpers of the renderer's tests: running tessra-render as a child process, and reading back
// the PNG it wrote (palette indices, palette and text chunks) with libpng.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <sys/resource.h>

// What a finished child left: its exit code (or 128 + signal) and its output streams.
struct childResult {
    int iStatus = -1;
    bool bSignalled = false;
    int iSignal = 0;
    std::string sOut;
    std::string sErr;
};

inline long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A running tessra-render; its stdout and stderr are collected when it is waited for.
struct renderChild {
    pid_t pid = -1;
    int fdOut = -1;
    int fdErr = -1;
    rlim_t iAddressSpace = 0;          // when not 0, the child's address space limit in bytes
    rlim_t iFileSize = 0;              // when not 0, the largest file the child may write
    bool bIgnoreFileSizeSignal = true; // with iFileSize: SIGXFSZ ignored in the child
    bool bCloseOut = false;            // stdout's reading end closed at once (writes fail)
    bool bCloseErr = false;            // stderr's reading end closed at once
    std::string sTmpDir;               // when not empty, the child's TMPDIR

    bool start(const std::vector<std::string>& vArgs) {
        int aiOut[2], aiErr[2];
        if (pipe(aiOut) != 0 || pipe(aiErr) != 0)
            return false;
        std::vector<char*> vArgv;
        std::string sProgram = RENDER_BINARY;
        vArgv.push_back(sProgram.data());
        std::vector<std::string> vCopy = vArgs;
        for (std::string& s : vCopy)
            vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            dup2(aiOut[1], 1);
            dup2(aiErr[1], 2);
            close(aiOut[0]);
            close(aiErr[0]);
            close(aiOut[1]);
            close(aiErr[1]);
            if (!sTmpDir.empty())
                setenv("TMPDIR", sTmpDir.c_str(), 1);
            if (iAddressSpace != 0) {
                rlimit o{iAddressSpace, iAddressSpace};
                if (setrlimit(RLIMIT_AS, &o) != 0)
                    _exit(126);
            }
            if (iFileSize != 0) {
                rlimit o{iFileSize, iFileSize};
                if (bIgnoreFileSizeSignal)
                    signal(SIGXFSZ, SIG_IGN); // a write beyond the limit then fails with EFBIG
                if (setrlimit(RLIMIT_FSIZE, &o) != 0)
                    _exit(126);
            }
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        close(aiOut[1]);
        close(aiErr[1]);
        fdOut = aiOut[0];
        fdErr = aiErr[0];
        if (bCloseOut) {
            close(fdOut);
            fdOut = -1;
        }
        if (bCloseErr) {
            close(fdErr);
            fdErr = -1;
        }
        return true;
    }

    // Reads both streams to their ends, then reaps the child. With iSecondsMax, a child still
    // running after that long is killed (bKilledLate).
    bool bKilledLate = false;
    childResult wait(int iSecondsMax = -1) {
        childResult r;
        pollfd afd[2] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}};
        int iOpen = (fdOut >= 0) + (fdErr >= 0);
        char ac[4096];
        const long long iDeadlineMs =
            iSecondsMax < 0 ? -1 : nowMs() + (long long)iSecondsMax * 1000;
        while (iOpen > 0) {
            int iWaitMs = -1;
            if (iDeadlineMs >= 0 && !bKilledLate) {
                long long iLeft = iDeadlineMs - nowMs();
                iWaitMs = iLeft < 0 ? 0 : (int)iLeft;
            }
            int iReady = poll(afd, 2, iWaitMs);
            if (iReady < 0)
                break;
            if (iReady == 0) {
                kill(pid, SIGKILL);
                bKilledLate = true;
                continue;
            }
            for (int i = 0; i < 2; i++) {
                if (afd[i].fd < 0 || afd[i].revents == 0)
                    continue;
                ssize_t n = read(afd[i].fd, ac, sizeof ac);
                if (n <= 0) {
                    close(afd[i].fd);
                    afd[i].fd = -1;
                    iOpen--;
                } else {
                    (i == 0 ? r.sOut : r.sErr).append(ac, (size_t)n);
                }
            }
        }
        int iWait = 0;
        waitpid(pid, &iWait, 0);
        if (WIFEXITED(iWait)) {
            r.iStatus = WEXITSTATUS(iWait);
        } else if (WIFSIGNALED(iWait)) {
            r.bSignalled = true;
            r.iSignal = WTERMSIG(iWait);
            r.iStatus = 128 + r.iSignal;
        }
        return r;
    }
};

inline childResult runRender(const std::vector<std::string>& vArgs) {
    renderChild c;
    if (!c.start(vArgs))
        return childResult();
    return c.wait();
}

// A private folder for one test's files, removed with everything in it.
// Every entry of a folder, hidden ones included (none when it cannot be read).
inline std::vector<std::string> folderEntries(const std::string& sPath) {
    std::vector<std::string> v;
    DIR* pDir = opendir(sPath.c_str());
    if (pDir == nullptr)
        return v;
    while (dirent* p = readdir(pDir))
        if (std::strcmp(p->d_name, ".") != 0 && std::strcmp(p->d_name, "..") != 0)
            v.push_back(p->d_name);
    closedir(pDir);
    return v;
}

struct tempFolder {
    std::string sPath;
    tempFolder() {
        char ac[] = "/tmp/tessra-render-test-XXXXXX";
        if (mkdtemp(ac) != nullptr)
            sPath = ac;
    }
    ~tempFolder() {
        for (const std::string& s : names())
            unlink((sPath + "/" + s).c_str());
        rmdir(sPath.c_str());
    }
    std::string file(const char* pName) const { return sPath + "/" + pName; }
    // Every entry of the folder, hidden ones included.
    std::vector<std::string> names() const { return folderEntries(sPath); }
};

// A PNG read back: its size, colour type, palette, pixel rows top to bottom and text chunks.
struct pngPicture {
    unsigned int iWidth = 0;
    unsigned int iHeight = 0;
    int iColorType = -1;
    int iBitDepth = 0;
    int iPaletteSize = 0;
    unsigned char abPalette[256][3] = {};
    std::vector<std::vector<unsigned char>> vRows;
    std::map<std::string, std::string> mText;
};

namespace renderTestDetail {
inline bool readRows(png_structp pPng, png_infop pInfo, pngPicture* p) {
    if (setjmp(png_jmpbuf(pPng)))
        return false;
    png_read_info(pPng, pInfo);
    p->iWidth = png_get_image_width(pPng, pInfo);
    p->iHeight = png_get_image_height(pPng, pInfo);
    p->iColorType = png_get_color_type(pPng, pInfo);
    p->iBitDepth = png_get_bit_depth(pPng, pInfo);
    png_colorp pColors = nullptr;
    int n = 0;
    if (png_get_PLTE(pPng, pInfo, &pColors, &n) != 0) {
        p->iPaletteSize = n;
        for (int i = 0; i < n && i < 256; i++) {
            p->abPalette[i][0] = pColors[i].red;
            p->abPalette[i][1] = pColors[i].green;
            p->abPalette[i][2] = pColors[i].blue;
        }
    }
    p->vRows.assign(p->iHeight, std::vector<unsigned char>(png_get_rowbytes(pPng, pInfo)));
    for (unsigned int r = 0; r < p->iHeight; r++)
        png_read_row(pPng, p->vRows[r].data(), nullptr);
    png_read_end(pPng, pInfo);
    png_textp pText = nullptr;
    int iText = png_get_text(pPng, pInfo, &pText, nullptr);
    for (int i = 0; i < iText; i++)
        p->mText[pText[i].key] = std::string(pText[i].text, pText[i].text_length);
    return true;
}
} // namespace renderTestDetail

// Reads a whole PNG file; false when it is not one or it is damaged.
inline bool readPng(const std::string& sPath, pngPicture* p) {
    FILE* pFile = std::fopen(sPath.c_str(), "rb");
    if (pFile == nullptr)
        return false;
    png_structp pPng = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop pInfo = pPng != nullptr ? png_create_info_struct(pPng) : nullptr;
    bool bOk = false;
    if (pInfo != nullptr) {
        png_init_io(pPng, pFile);
        bOk = renderTestDetail::readRows(pPng, pInfo, p);
    }
    png_destroy_read_struct(&pPng, pInfo != nullptr ? &pInfo : nullptr, nullptr);
    std::fclose(pFile);
    return bOk;
}

#ifdef CALCSERVER_BINARY
// A calcserver of the test's own on a socket path, with a few instances.
struct calcserverChild {
    pid_t pid = -1;
    calcserverChild(const std::string& sSocket, const std::string& sList, int iInstances) {
        pid = fork();
        if (pid == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 2);
            std::string sInstances = std::to_string(iInstances);
            execl(CALCSERVER_BINARY, CALCSERVER_BINARY, "--instances", sInstances.c_str(),
                  sSocket.c_str(), sList.c_str(), (char*)nullptr);
            _exit(127);
        }
        struct stat st;
        for (int i = 0; i < 1000 && stat(sSocket.c_str(), &st) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~calcserverChild() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};
#endif
