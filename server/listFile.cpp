// List files, read as the viewer reads its plug-in and pipe lists.
#include "listFile.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

bool readListFile(const char* pszPath, std::vector<std::string>& asEntries) {
    std::unique_ptr<FILE, int (*)(FILE*)> pFile(std::fopen(pszPath, "r"), std::fclose);
    if (!pFile)
        return false;
    char acLine[1024];
    while (std::fgets(acLine, 1023, pFile.get()) != nullptr) {
        if (char* pc = std::strchr(acLine, '\n'))
            *pc = '\0';
        asEntries.emplace_back(acLine);
    }
    return std::ferror(pFile.get()) == 0;
}
