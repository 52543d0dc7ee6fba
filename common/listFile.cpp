// List files, read as the viewer has always read its plug-in and pipe lists.
#include "common/listFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Reads every entry; false with errno set when the file is no readable list file.
bool readEntries(const char* pszPath, std::vector<std::string>& asEntries) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pFile(std::fopen(pszPath, "r"), std::fclose);
    if (!pFile)
        return false;
    char acLine[1024];
    // At most 1022 characters per read: a longer line comes in chunks, each one entry.
    while (std::fgets(acLine, 1023, pFile.get()) != nullptr) {
        char* pLineFeed = std::strchr(acLine, '\n');
        if (pLineFeed != nullptr) {
            *pLineFeed = '\0';
            if (pLineFeed > acLine && pLineFeed[-1] == '\r')
                pLineFeed[-1] = '\0';
        }
        if (asEntries.size() == iListEntriesMax) {
            errno = EFBIG;
            return false;
        }
        asEntries.emplace_back(acLine);
    }
    // A folder opens, and its first read fails (EISDIR); so does a device with a read error.
    if (std::ferror(pFile.get())) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    return true;
}

} // namespace

listFileEnd readListFile(const char* pszPath, std::vector<std::string>& asEntries, int* piErrno) {
    std::vector<std::string> asRead;
    errno = 0;
    bool bRead;
    try {
        bRead = readEntries(pszPath, asRead);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        bRead = false;
    }
    if (!bRead) {
        if (piErrno != nullptr)
            *piErrno = errno;
        return listFileEnd::unreadable;
    }
    try {
        asEntries.insert(asEntries.end(), asRead.begin(), asRead.end());
    } catch (const std::bad_alloc&) {
        if (piErrno != nullptr)
            *piErrno = ENOMEM;
        return listFileEnd::unreadable;
    }
    return listFileEnd::read;
}

listFileEnd readListFile(const char* pszPath, unsigned int (*pfn)(void*, char*), void* pContext,
                         int* piErrno) {
    std::vector<std::string> asEntries;
    listFileEnd e = readListFile(pszPath, asEntries, piErrno);
    if (e != listFileEnd::read)
        return e;
    for (std::string& s : asEntries)
        if (!pfn(pContext, s.data()))
            return listFileEnd::stopped;
    return listFileEnd::read;
}

std::string printableEntry(const char* pszEntry) {
    std::string s;
    for (const char* p = pszEntry; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f) {
            char ac[5];
            std::snprintf(ac, sizeof ac, "\\x%02x", c);
            s += ac;
        } else {
            s += (char)c;
        }
    }
    return s;
}
