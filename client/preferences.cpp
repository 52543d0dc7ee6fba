// The viewer's preferences file: where it is, reading it (any fault leaves the defaults) and
// writing it through a temporary file and a rename.
#include "client/preferences.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger than any preferences file we write; a larger one is not ours.
constexpr std::size_t cbPreferencesMax = 64 * 1024;

// Only absolute values count. An unset, empty or relative XDG_CONFIG_HOME falls through to HOME,
// and with neither usable the result is empty, which callers take as having no place for
// preferences. With only HOME=/home/u it is /home/u/.config/tessra.
std::string folderOfPreferences() {
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    if (pszConfig != nullptr && pszConfig[0] == '/')
        return std::string(pszConfig) + "/tessra";
    const char* pszHome = std::getenv("HOME");
    if (pszHome != nullptr && pszHome[0] == '/')
        return std::string(pszHome) + "/.config/tessra";
    return std::string();
}

// Makes the folder and its parent (private, as configuration folders are); true when it is
// there.
bool makeFolder(const std::string& sFolder) {
    std::string sParent = sFolder.substr(0, sFolder.rfind('/'));
    // The result is ignored: the parent usually exists already, and if it could not be made, the
    // next mkdir fails and tells. Folders above the parent are not made.
    if (!sParent.empty())
        mkdir(sParent.c_str(), 0700);
    // EEXIST says only that something has this name, so stat decides: a folder or a link to one
    // will do, a plain file will not.
    if (mkdir(sFolder.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st {};
        return stat(sFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

} // namespace

std::string preferencesPath() {
    std::string sFolder = folderOfPreferences();
    return sFolder.empty() ? sFolder : sFolder + "/preferences";
}

// Fills a local copy and assigns it at the very end, so after a false *pPrefs is untouched and
// *psWhy holds the reason. *pbNewer becomes true only for a version above iPreferencesVersion; the
// pointer may be null.
bool parsePreferences(const std::string& sText, clientPreferences* pPrefs, std::string* psWhy,
                      bool* pbNewer) {
    if (pbNewer != nullptr)
        *pbNewer = false;
    clientPreferences prefs;
    std::size_t iLine = 0, iPos = 0;
    bool bVersionSeen = false;
    while (iPos < sText.size()) {
        std::size_t iEnd = sText.find('\n', iPos);
        // The last line may lack its newline; iPos then ends one past the size, which stops the
        // loop.
        if (iEnd == std::string::npos)
            iEnd = sText.size();
        std::string sLine = sText.substr(iPos, iEnd - iPos);
        iPos = iEnd + 1;
        ++iLine;
        std::string sNo = std::to_string(iLine);
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        // A zero byte would cut the value short where it is later used as a C string.
        if (sLine.find('\0') != std::string::npos) {
            *psWhy = "line " + sNo + " is not text";
            return false;
        }
        if (!bVersionSeen) {
            const char* pszHead = "tessra-preferences ";
            if (sLine.compare(0, std::strlen(pszHead), pszHead) != 0) {
                *psWhy = "it does not begin with \"tessra-preferences\"";
                return false;
            }
            std::string sVersion = sLine.substr(std::strlen(pszHead));
            // At most nine digits, so the number (999999999 at the most) fits an unsigned long of
            // 32 bits and strtoul cannot overflow.
            if (sVersion.empty() || sVersion.size() > 9 ||
                sVersion.find_first_not_of("0123456789") != std::string::npos) {
                *psWhy = "line 1 has no version number";
                return false;
            }
            unsigned long iVersion = std::strtoul(sVersion.c_str(), nullptr, 10);
            if (iVersion > iPreferencesVersion) {
                if (pbNewer != nullptr)
                    *pbNewer = true;
                *psWhy = "it is of version " + sVersion + ", newer than this program's " +
                         std::to_string(iPreferencesVersion);
                return false;
            }
            // "0" or "000" passes the digit test but is no version.
            if (iVersion == 0) {
                *psWhy = "line 1 has no version number";
                return false;
            }
            bVersionSeen = true;
            continue;
        }
        // Blank lines still count in iLine. A blank first line never gets here, since it fails the
        // heading test above.
        if (sLine.empty())
            continue;
        std::size_t iSpace = sLine.find(' ');
        // Splits at the first space only, so a value may contain spaces: "palette /a/my colours"
        // gives the value "/a/my colours".
        if (iSpace == 0 || iSpace == std::string::npos || iSpace + 1 >= sLine.size()) {
            *psWhy = "line " + sNo + " is not a key and its value";
            return false;
        }
        std::string sKey = sLine.substr(0, iSpace), sValue = sLine.substr(iSpace + 1);
        // Taken unchecked; takePreferences finds out whether the palette can be used. When a key
        // is repeated, its last line wins.
        if (sKey == "palette") {
            prefs.sPalette = sValue;
        } else if (sKey == "colouring") {
            if (!readColouringText(sValue.c_str(), &prefs.oColouring)) {
                *psWhy = "line " + sNo + " is not a colouring (MODE,DENSITY,OFFSET)";
                return false;
            }
            prefs.bColouring = true;
        }
        // Keys of a later revision of this version are left for it.
    }
    // Only a text of no bytes gets here without a version, as any line at all is first tested as
    // the heading.
    if (!bVersionSeen) {
        *psWhy = "it is empty";
        return false;
    }
    *pPrefs = prefs;
    return true;
}

// False with *psProblem empty means there is no file to read, which is no fault; false with a text
// means that a file is there but is not used. *pPrefs changes only on true.
bool readPreferences(clientPreferences* pPrefs, std::string* psProblem, bool* pbNewer) {
    psProblem->clear();
    if (pbNewer != nullptr)
        *pbNewer = false;
    std::string sPath = preferencesPath();
    if (sPath.empty())
        return false;
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO; the fstat
    // below then refuses it.
    int fd = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            *psProblem = "cannot read " + sPath + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string sWhy;
    // Asks the open descriptor, not the path, so the file tested is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        sWhy = "it is not a regular file";
    else if ((std::size_t)st.st_size > cbPreferencesMax)
        sWhy = "it is too large to be ours";
    std::string sText;
    if (sWhy.empty()) {
        sText.resize((std::size_t)st.st_size);
        std::size_t cb = 0;
        while (cb < sText.size()) {
            ssize_t n = read(fd, &sText[cb], sText.size() - cb);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                sWhy = std::strerror(errno);
                break;
            }
            // The file became shorter after fstat; the resize below drops the unread rest, which
            // would otherwise be zero bytes.
            if (n == 0)
                break;
            cb += (std::size_t)n;
        }
        sText.resize(cb);
    }
    close(fd);
    if (sWhy.empty() && parsePreferences(sText, pPrefs, &sWhy, pbNewer))
        return true;
    *psProblem = "the preferences in " + sPath + " are ignored: " + sWhy;
    return false;
}

bool writePreferences(const clientPreferences& prefs, std::string* psProblem) {
    std::string sPath = preferencesPath();
    if (sPath.empty()) {
        *psProblem = "the preferences cannot be kept: neither XDG_CONFIG_HOME nor HOME is set";
        return false;
    }
    std::string sFolder = sPath.substr(0, sPath.rfind('/'));
    std::string sText = "tessra-preferences " + std::to_string(iPreferencesVersion) + "\n";
    // A newline in the name would start another line of the file, so such a palette is left out
    // and the rest is still written.
    if (!prefs.sPalette.empty() && prefs.sPalette.find('\n') == std::string::npos)
        sText += "palette " + prefs.sPalette + "\n";
    if (prefs.bColouring)
        sText += "colouring " + colouringText(prefs.oColouring) + "\n";
    // In the same folder as the target, so that the rename stays within one file system and
    // replaces the old file in one step.
    std::string sTemp = sFolder + "/.preferences.XXXXXX";
    int fd = makeFolder(sFolder) ? mkstemp(&sTemp[0]) : -1;
    if (fd < 0) {
        *psProblem = "the preferences cannot be kept in " + sFolder + ": " + std::strerror(errno);
        return false;
    }
    bool bOk = true;
    std::size_t cb = 0;
    while (bOk && cb < sText.size()) {
        ssize_t n = write(fd, sText.data() + cb, sText.size() - cb);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, otherwise the loop might never end.
        bOk = n > 0;
        if (bOk)
            cb += (std::size_t)n;
    }
    // Kept at once, because the close and unlink below may change errno.
    int iErr = errno;
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (bOk && fsync(fd) != 0) {
        bOk = false;
        iErr = errno;
    }
    // The close comes first in the condition so that it runs after a failure too; the earlier
    // error is then the one told.
    if (close(fd) != 0 && bOk) {
        bOk = false;
        iErr = errno;
    }
    if (bOk && std::rename(sTemp.c_str(), sPath.c_str()) != 0) {
        bOk = false;
        iErr = errno;
    }
    if (!bOk) {
        // As the rename is the last step, a failure leaves the previous preferences file in place.
        unlink(sTemp.c_str());
        *psProblem = "the preferences cannot be written to " + sPath + ": " + std::strerror(iErr);
    }
    return bOk;
}
