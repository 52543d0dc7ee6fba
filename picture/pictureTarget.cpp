// Where a picture file is written: symbolic links followed, the target's kind checked.
#include "picture/pictureTarget.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool refuse(char* pszReason, std::size_t cbReason, const char* pszWhy) {
    if (pszReason != nullptr && cbReason > 0)
        std::snprintf(pszReason, cbReason, "%s", pszWhy);
    return false;
}

// Follows sFile's symbolic links (40 at most, as the system does) to a name that is no link:
// an existing file, or the name a new file gets. False with errno when it cannot be done.
bool followLinks(std::string* psFile) {
    for (int iLinks = 0; iLinks < 40; iLinks++) {
        struct stat st;
        if (lstat(psFile->c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string sLink(PATH_MAX, '\0');
        ssize_t n = readlink(psFile->c_str(), sLink.data(), sLink.size());
        if (n < 0)
            return false;
        if ((std::size_t)n >= sLink.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        sLink.resize((std::size_t)n);
        std::size_t iSlash = psFile->rfind('/');
        if (sLink[0] != '/' && iSlash != std::string::npos)
            sLink = psFile->substr(0, iSlash + 1) + sLink;
        *psFile = sLink;
    }
    errno = ELOOP;
    return false;
}

} // namespace

mode_t pictureUmask() {
    mode_t m = 022;
    if (std::FILE* fp = std::fopen("/proc/self/status", "r")) {
        char acLine[256];
        while (std::fgets(acLine, sizeof acLine, fp))
            if (std::strncmp(acLine, "Umask:", 6) == 0) {
                m = (mode_t)std::strtoul(acLine + 6, nullptr, 8);
                break;
            }
        std::fclose(fp);
    }
    return m;
}

bool findPictureTarget(const char* pszFile, bool bInPlace, pictureTarget* pTarget, char* pszReason,
                       std::size_t cbReason) {
    pTarget->sFile = pszFile;
    if (!followLinks(&pTarget->sFile))
        return refuse(pszReason, cbReason, std::strerror(errno));
    struct stat st;
    if (stat(pTarget->sFile.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return refuse(pszReason, cbReason, std::strerror(errno));
        pTarget->eKind = pictureTargetNew;
        pTarget->iMode = 0666 & ~pictureUmask();
        return true;
    }
    if (S_ISDIR(st.st_mode))
        return refuse(pszReason, cbReason, "it is a folder.");
    if (S_ISREG(st.st_mode)) {
        // Root may write any file: a file that nobody may write is refused all the same.
        if ((st.st_mode & 0222) == 0 || access(pTarget->sFile.c_str(), W_OK) != 0)
            return refuse(pszReason, cbReason, "it is read-only.");
        pTarget->eKind = pictureTargetFile;
        pTarget->iMode = st.st_mode & 07777;
        return true;
    }
    if ((S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) && bInPlace) {
        pTarget->eKind = pictureTargetInPlace;
        return true;
    }
    return refuse(pszReason, cbReason,
                  S_ISBLK(st.st_mode)    ? "it is a block device."
                  : S_ISSOCK(st.st_mode) ? "it is a socket."
                                         : "it is not a regular file.");
}

std::string pictureTempTemplate(const std::string& sFile) {
    std::size_t iSlash = sFile.rfind('/');
    std::size_t iBase = iSlash == std::string::npos ? 0 : iSlash + 1;
    std::string sName = sFile.substr(iBase);
    // "." + NAME + ".XXXXXX" within the longest file name.
    const std::size_t cchNameMax = NAME_MAX - 8;
    if (sName.size() > cchNameMax)
        sName.resize(cchNameMax);
    return sFile.substr(0, iBase) + "." + sName + ".XXXXXX";
}
