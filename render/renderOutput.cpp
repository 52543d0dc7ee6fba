// tessra-render's output: where the picture goes (a file replaced through a hidden temporary
// file beside it, a device or FIFO written in place, standard output), the signals that remove
// the temporary file, the picture streamed, and the rename over the picture's name at the end.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "picture/pictureTarget.hpp"
#include "renderInternal.hpp"

namespace {

// The temporary file's path while it exists, guarded by mtxTemp against the signal thread.
std::mutex mtxTemp;
char acTempPath[PATH_MAX];
bool bTempExists = false;
// A private folder of the program's own (a zoom video's key pictures), removed with everything
// in it on a signal; empty when there is none.
std::string sTempFolder;
std::atomic<bool> bProgressShown{false};

// Removes a folder's files and then the folder (a private folder holds files only).
void removeFolder(const std::string& sPath) {
    if (DIR* pDir = opendir(sPath.c_str())) {
        while (const dirent* pEntry = readdir(pDir))
            if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
                unlink((sPath + "/" + pEntry->d_name).c_str());
        closedir(pDir);
    }
    rmdir(sPath.c_str());
}

} // namespace

// Ctrl-C and the other signals that would end the program are blocked in every thread and
// taken by a thread of their own, whichever thread the system would have interrupted: it
// removes the temporary file and ends the program at once by the signal itself. The file is
// renamed under the same lock, so a signal either comes before the rename and leaves nothing,
// or after it. A write beyond the file size limit and a write to a closed pipe (the output, or
// stderr while a message is written) would end the program by a signal too: those are
// ignored, and the write fails with its reason like any other.
void watchEndSignals() {
    // Once for the program (a zoom video renders its key pictures one after the other).
    static bool bWatching = false;
    if (bWatching)
        return;
    bWatching = true;
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int iSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGXCPU, SIGPOLL, SIGPWR, SIGSTKFLT})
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
        if (!sTempFolder.empty())
            removeFolder(sTempFolder);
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

void adoptTemp(const char* pPath) {
    std::lock_guard<std::mutex> lock(mtxTemp);
    std::snprintf(acTempPath, sizeof acTempPath, "%s", pPath);
    bTempExists = true;
}

void adoptTempFolder(const char* pPath) {
    std::lock_guard<std::mutex> lock(mtxTemp);
    sTempFolder = pPath;
}

void removeTempFolder() {
    std::lock_guard<std::mutex> lock(mtxTemp);
    if (!sTempFolder.empty())
        removeFolder(sTempFolder);
    sTempFolder.clear();
}

bool renameTempTo(const char* pOutput) {
    std::lock_guard<std::mutex> lock(mtxTemp);
    if (std::rename(acTempPath, pOutput) != 0)
        return false;
    bTempExists = false;
    return true;
}

void removeTemp() {
    std::lock_guard<std::mutex> lock(mtxTemp);
    if (bTempExists) {
        bTempExists = false;
        unlink(acTempPath);
    }
}

namespace {

// Creates the temporary file beside the target, with the mode the picture gets; null when it
// cannot be made (errno says why).
std::FILE* createTemp(const pictureTarget& target) {
    std::string sTemplate = pictureTempTemplate(target.sFile);
    std::unique_lock<std::mutex> lock(mtxTemp);
    if (sTemplate.size() >= sizeof acTempPath) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(acTempPath, sTemplate.c_str(), sTemplate.size() + 1);
    int fd = mkstemp(acTempPath);
    if (fd < 0)
        return nullptr;
    bTempExists = true;
    lock.unlock();
    // mkstemp makes the file private; the picture gets the mode of the file it replaces, or
    // the usual mode of a new file.
    fchmod(fd, target.iMode);
    std::FILE* pFile = fdopen(fd, "wb");
    if (pFile == nullptr) {
        close(fd);
        removeTemp();
    }
    return pFile;
}

// Opens a device or FIFO to be written in place, without waiting: a FIFO that nobody reads
// is refused (ENXIO) rather than waited on. Null with errno when it cannot be opened.
std::FILE* openInPlace(const char* pFile) {
    int fd = open(pFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    std::FILE* pStream = nullptr;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (pStream = fdopen(fd, "wb")) == nullptr) {
        int iErr = errno;
        close(fd);
        errno = iErr;
    }
    return pStream;
}

// Writes the content into pFile (fWrite, which prints its own failures) and, with bSync,
// syncs it; closes pFile.
int streamOutput(std::FILE* pFile, bool bSync, const char* pShown, const outputWriter& fWrite) {
    int iResult = fWrite(pFile, pShown);
    if (iResult == 0 && std::fflush(pFile) != 0)
        iResult = failure("%s: %s", pShown, std::strerror(errno));
    if (iResult == 0 && bSync && fsync(fileno(pFile)) != 0)
        iResult = failure("%s: %s", pShown, std::strerror(errno));
    if (std::fclose(pFile) != 0 && iResult == 0)
        iResult = failure("%s: %s", pShown, std::strerror(errno));
    return iResult;
}

// The picture, or one part of it (renderParts.cpp), streamed into pFile.
int streamPicture(std::FILE* pFile, const char* pOutput, const renderCalculation& oCalc,
                  const renderView& oView, const pictureView& oPicture,
                  const unsigned char abRGB[256][3], bool bProgress) {
    long iPrefix = 0;
    if (oView.iParts != 0 && beginPartFile(pFile, pOutput, oView, &iPrefix) != 0)
        return 1;
    pictureStream oStream;
    // A supersampled view is of the samples: the picture is K times smaller each way.
    const unsigned int iFactor = oView.iSupersample > 1 ? oView.iSupersample : 1;
    if (oStream.begin(pFile, oPicture, (int)(oView.iSizeX / iFactor), (int)(oView.iSizeY / iFactor),
                      abRGB, iFactor > 1) != pictureOk)
        return failure("%s: %s", pOutput, oStream.acError);
    long iData = oView.iParts != 0 ? std::ftell(pFile) : 0;
    int iResult = renderStrips(&oCalc, &oView, &oStream, bProgress);
    if (iResult == 1 && oStream.acError[0] != '\0')
        failure("%s: %s", pOutput, oStream.acError);
    else if (iResult == 0 && oView.iParts != 0)
        iResult = endPartFile(pFile, pOutput, oView, oStream.rowsAdler(), iPrefix, iData);
    else if (iResult == 0 && oStream.end() != pictureOk)
        iResult = failure("%s: %s", pOutput, oStream.acError);
    return iResult;
}

} // namespace

int writeOutput(const char* pOutput, const outputWriter& fWrite) {
    // "-": standard output, as it stands (a copy of its descriptor, closed to see the end).
    if (std::strcmp(pOutput, "-") == 0) {
        int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        std::FILE* pFile = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (pFile == nullptr) {
            if (fd >= 0)
                close(fd);
            return failure("cannot write to standard output: %s", std::strerror(errno));
        }
        return streamOutput(pFile, false, "standard output", fWrite);
    }
    // Refused before anything is computed: a folder, a block device, a socket, a read-only
    // file; a symbolic link is followed, so that the link stays and its file is replaced.
    pictureTarget target;
    char acReason[200];
    if (!findPictureTarget(pOutput, true, &target, acReason, sizeof acReason))
        return failure("cannot write %s: %s", pOutput, acReason);
    if (target.eKind == pictureTargetInPlace) {
        std::FILE* pFile = openInPlace(target.sFile.c_str());
        if (pFile == nullptr)
            return failure("cannot write %s: %s", pOutput, std::strerror(errno));
        return streamOutput(pFile, false, pOutput, fWrite);
    }
    std::FILE* pFile = createTemp(target);
    if (pFile == nullptr)
        return failure("cannot create a file beside %s: %s", pOutput, std::strerror(errno));
    int iResult = streamOutput(pFile, true, pOutput, fWrite);
    if (iResult == 0 && !renameTempTo(target.sFile.c_str()))
        iResult = failure("cannot write %s: %s", pOutput, std::strerror(errno));
    if (iResult != 0)
        removeTemp();
    return iResult;
}

int writePictureFile(const char* pOutput, const renderCalculation& oCalc, const renderView& oView,
                     const pictureView& oPicture, const unsigned char abRGB[256][3],
                     bool bProgress) {
    return writeOutput(pOutput, [&](std::FILE* pFile, const char* pShown) {
        return streamPicture(pFile, pShown, oCalc, oView, oPicture, abRGB, bProgress);
    });
}

pictureView pictureViewOf(const renderView& view, const char* pDescription, const char* pPalette) {
    pictureView o{};
    std::snprintf(o.acPlugin, sizeof o.acPlugin, "%s", pDescription);
    o.oView = view.oView;
    o.oView.iIdSelected = 0;
    o.oView.pPlugin = nullptr;
    o.bLinesMultiplied = view.bMultiplied;
    o.oColouring = view.oColouring;
    std::snprintf(o.acPalette, sizeof o.acPalette, "%s", pPalette);
    return o;
}
