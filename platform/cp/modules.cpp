// Modules on dlopen (RTLD_NOW | RTLD_LOCAL). Module handles are numbers of the layer's handle
// table; the library is closed when its handle is freed and no look-up uses it any more.
#include "threadInternal.hpp"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace cp {

namespace {

struct moduleRecord {
    void* pHandle = nullptr;
    explicit moduleRecord(void* p) noexcept : pHandle(p) {}
    ~moduleRecord() {
        noCancelScope noCancel; // a library's destructors may do I/O
        if (pHandle)
            dlclose(pHandle);
    }
    moduleRecord(const moduleRecord&) = delete;
    moduleRecord& operator=(const moduleRecord&) = delete;
};

// Copies a message into the caller's buffer: bounded, always terminated.
void copyMessage(PSZ pszBuf, ULONG cbBuf, const char* pszText) {
    if (!pszBuf || cbBuf == 0)
        return;
    if (!pszText)
        pszText = "";
    size_t n = std::min<size_t>(std::strlen(pszText), cbBuf - 1);
    std::memcpy(pszBuf, pszText, n);
    pszBuf[n] = '\0';
}

// The folder of the running program, from /proc/self/exe ("" when it cannot be read).
const std::string& programFolder() {
    static const std::string* pFolder = [] {
        char ac[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", ac, sizeof ac - 1);
        std::string s;
        if (n > 0) {
            s.assign(ac, static_cast<size_t>(n));
            size_t i = s.rfind('/');
            s = i == std::string::npos ? std::string() : s.substr(0, i == 0 ? 1 : i);
        }
        return new std::string(s);
    }();
    return *pFolder;
}

// The files a module name without '/' may be: next to the program, in its plug-in folder
// relative to the program (the build tree's for a program in the build tree, the installed one
// for an installed program), in the installed plug-in folder. No path of the build tree is
// kept: an installed program would load what lies there.
std::vector<std::string> candidatesFor(const std::string& sFile) {
    std::vector<std::string> v;
    const std::string& sDir = programFolder();
    if (!sDir.empty()) {
        v.push_back(sDir + "/" + sFile);
        v.push_back(sDir + "/" TESSRA_PLUGIN_DIR_FROM_BIN "/" + sFile);
    }
    v.push_back(std::string(TESSRA_PLUGIN_DIR_INSTALL "/") + sFile);
    return v;
}

} // namespace

} // namespace cp

using namespace cp;

// Errors: ERROR_INVALID_PARAMETER (no name or no handle pointer), ERROR_INVALID_NAME (a name
// ending in '/'), ERROR_MOD_NOT_FOUND (not found, or dlopen failed: its message is in
// pszFailName), ERROR_NOT_ENOUGH_MEMORY. The first candidate file that exists is the one loaded;
// when none does, dlopen's own search (LD_LIBRARY_PATH, the cache, the system folders) decides.
APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModName, PHMODULE phmod) {
    noCancelScope noCancel;
    copyMessage(pszFailName, cbFailName, "");
    if (phmod)
        *phmod = NULLHANDLE;
    if (!pszModName || !*pszModName || !phmod) {
        copyMessage(pszFailName, cbFailName, "no module name");
        return ERROR_INVALID_PARAMETER;
    }
    try {
        std::string sFile = pszModName;
        size_t iSlash = sFile.rfind('/');
        std::string sLast = iSlash == std::string::npos ? sFile : sFile.substr(iSlash + 1);
        if (sLast.empty()) {
            copyMessage(pszFailName, cbFailName, "module name ends in '/'");
            return ERROR_INVALID_NAME;
        }
        if (sLast.find('.') == std::string::npos)
            sFile += ".so";
        std::string sLoad = sFile;
        if (iSlash == std::string::npos) {
            for (const std::string& s : candidatesFor(sFile))
                if (access(s.c_str(), F_OK) == 0) {
                    sLoad = s;
                    break;
                }
        }
        void* pHandle = dlopen(sLoad.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!pHandle) {
            copyMessage(pszFailName, cbFailName, dlerror());
            return ERROR_MOD_NOT_FOUND;
        }
        HMODULE h = processTable<moduleRecord>().add(std::make_shared<moduleRecord>(pHandle));
        if (!h) // the record's destructor has closed the library
            return ERROR_NOT_ENOUGH_MEMORY;
        *phmod = h;
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        copyMessage(pszFailName, cbFailName, "out of memory");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// By name only (ordinal 0). A nonzero ordinal: ERROR_PROC_NOT_FOUND (modules here export no
// ordinals); no name with ordinal 0, or no result pointer: ERROR_INVALID_PARAMETER; an unknown
// handle: ERROR_INVALID_HANDLE; no such entry: ERROR_PROC_NOT_FOUND.
APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN* ppfn) {
    noCancelScope noCancel;
    if (ppfn)
        *ppfn = nullptr;
    std::shared_ptr<moduleRecord> pModule = processTable<moduleRecord>().find(hmod);
    if (!pModule)
        return ERROR_INVALID_HANDLE;
    if (!ppfn)
        return ERROR_INVALID_PARAMETER;
    if (ordinal != 0)
        return ERROR_PROC_NOT_FOUND;
    if (!pszName || !*pszName)
        return ERROR_INVALID_PARAMETER;
    dlerror();
    void* p = dlsym(pModule->pHandle, pszName);
    if (!p)
        return ERROR_PROC_NOT_FOUND;
    *ppfn = reinterpret_cast<PFN>(p);
    return NO_ERROR;
}

// The library is closed once no DosQueryProcAddr still uses it; ERROR_INVALID_HANDLE for a
// handle that is not a loaded module.
APIRET DosFreeModule(HMODULE hmod) {
    noCancelScope noCancel;
    return processTable<moduleRecord>().remove(hmod,
                                               [](moduleRecord&) { return APIRET(NO_ERROR); });
}
