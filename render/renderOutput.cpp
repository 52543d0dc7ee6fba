// tessra-render's output: the hidden temporary file beside the picture, the signals that remove
// it, the picture streamed into it, and the rename over the picture's name at the end.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "renderInternal.hpp"

namespace {

// The temporary file's path while it exists, guarded by mtxTemp against the signal thread.
std::mutex mtxTemp;
char acTempPath[PATH_MAX];
bool bTempExists = false;
std::atomic<bool> bProgressShown{false};

} // namespace

// Ctrl-C and the other ending signals are blocked in every thread and taken by a thread of
// their own, whichever thread the system would have interrupted: it removes the temporary
// file and ends the program at once by the signal itself. The file is renamed under the same
// lock, so a signal either comes before the rename and leaves nothing, or after it.
void watchEndSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int iSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, iSignal);
    // Before any other thread exists, so that every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set]() {
        int iSignal = 0;
        while (sigwait(&set, &iSignal) != 0) {
        }
        std::lock_guard<std::mutex> lock(mtxTemp);
        if (bTempExists)
            unlink(acTempPath);
        bTempExists = false;
        if (bProgressShown) {
            ssize_t n = write(STDERR_FILENO, "\n", 1);
            (void)n;
        }
        signal(iSignal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(iSignal);
        _exit(128 + iSignal);
    }).detach();
}

void setProgressShown(bool bShown) {
    bProgressShown = bShown;
}

void removeTemp() {
    std::lock_guard<std::mutex> lock(mtxTemp);
    if (bTempExists) {
        bTempExists = false;
        unlink(acTempPath);
    }
}

namespace {

bool renameTemp(const char* pOutput) {
    std::lock_guard<std::mutex> lock(mtxTemp);
    if (std::rename(acTempPath, pOutput) != 0)
        return false;
    bTempExists = false;
    return true;
}

std::FILE* createTemp(const char* pOutput) {
    // "DIR/.NAME.XXXXXX" beside "DIR/NAME", or ".NAME.XXXXXX" for a name without a folder.
    const char* pSlash = std::strrchr(pOutput, '/');
    std::size_t iDir = pSlash == nullptr ? 0 : (std::size_t)(pSlash - pOutput) + 1;
    const char* pBase = pOutput + iDir;
    std::unique_lock<std::mutex> lock(mtxTemp);
    int n =
        std::snprintf(acTempPath, sizeof acTempPath, "%.*s.%s.XXXXXX", (int)iDir, pOutput, pBase);
    if (n < 0 || (std::size_t)n >= sizeof acTempPath) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = mkstemp(acTempPath);
    if (fd < 0)
        return nullptr;
    bTempExists = true;
    lock.unlock();
    // mkstemp makes the file private; the picture gets the usual mode.
    mode_t iMask = umask(0);
    umask(iMask);
    fchmod(fd, 0666 & ~iMask);
    std::FILE* pFile = fdopen(fd, "wb");
    if (pFile == nullptr) {
        close(fd);
        removeTemp();
    }
    return pFile;
}

// Streams the picture into pFile (a temporary file of pOutput's) and syncs it; closes pFile.
int streamPicture(std::FILE* pFile, const char* pOutput, const renderCalculation& oCalc,
                  const renderView& oView, const pictureView& oPicture,
                  const unsigned char abRGB[256][3], bool bProgress) {
    int iResult = 0;
    {
        pictureStream oStream;
        if (oStream.begin(pFile, oPicture, (int)oView.iSizeX, (int)oView.iSizeY, abRGB) !=
            pictureOk) {
            iResult = failure("%s: %s", pOutput, oStream.acError);
        } else {
            iResult = renderStrips(&oCalc, &oView, &oStream, bProgress);
            if (iResult == 1 && oStream.acError[0] != '\0')
                failure("%s: %s", pOutput, oStream.acError);
            else if (iResult == 0 && oStream.end() != pictureOk)
                iResult = failure("%s: %s", pOutput, oStream.acError);
        }
    }
    if (iResult == 0 && std::fflush(pFile) != 0)
        iResult = failure("%s: %s", pOutput, std::strerror(errno));
    if (iResult == 0 && fsync(fileno(pFile)) != 0)
        iResult = failure("%s: %s", pOutput, std::strerror(errno));
    if (std::fclose(pFile) != 0 && iResult == 0)
        iResult = failure("%s: %s", pOutput, std::strerror(errno));
    return iResult;
}

} // namespace

int writePictureFile(const char* pOutput, const renderCalculation& oCalc, const renderView& oView,
                     const pictureView& oPicture, const unsigned char abRGB[256][3],
                     bool bProgress) {
    std::FILE* pFile = createTemp(pOutput);
    if (pFile == nullptr)
        return failure("cannot create a file beside %s: %s", pOutput, std::strerror(errno));
    int iResult = streamPicture(pFile, pOutput, oCalc, oView, oPicture, abRGB, bProgress);
    if (iResult == 0 && !renameTemp(pOutput))
        iResult = failure("cannot write %s: %s", pOutput, std::strerror(errno));
    if (iResult != 0)
        removeTemp();
    return iResult;
}

pictureView pictureViewOf(const renderView& view, const char* pDescription, const char* pPalette) {
    pictureView o{};
    std::snprintf(o.acPlugin, sizeof o.acPlugin, "%s", pDescription);
    o.oView = view.oView;
    o.oView.iIdSelected = 0;
    o.oView.pPlugin = nullptr;
    o.bLinesMultiplied = view.bMultiplied;
    std::snprintf(o.acPalette, sizeof o.acPalette, "%s", pPalette);
    return o;
}
