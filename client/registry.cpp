// The viewer's registries: text elements, the plug-in registry and the list files that fill
// the plug-in and pipe registries at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/tessra.hpp"
#include "loader/pluginLoader.hpp"

// ---- string -------------------------------------------------------------------------------

string::string(const char* pStringNew) {
    // The length leaves out the terminator, so allocations add one: "abc" gives 3 and takes 4
    // bytes.
    iStrLen = (unsigned int)std::strlen(pStringNew);
    pString = (char*)std::malloc(iStrLen + 1);
    if (pString == nullptr) {
        setNoSuccess();
        return;
    }
    std::memcpy(pString, pStringNew, iStrLen + 1);
}

string::~string() {
    std::free(pString);
    pString = nullptr;
}

// Returns 1 when the text was appended and 0 when there is no string or no memory. A failed
// realloc leaves the old block alone and pString is set only afterwards, so the old text survives
// a failure. pAppend must not point into this string, because realloc may move it.
unsigned int string::concat(const char* pAppend) {
    if (pString == nullptr)
        return 0;
    unsigned int iAppend = (unsigned int)std::strlen(pAppend);
    char* pNew = (char*)std::realloc(pString, iStrLen + iAppend + 1);
    if (pNew == nullptr)
        return 0;
    // The copy starts on the old terminator and brings its own: "ab" plus "cd" writes 3 bytes at
    // offset 2.
    std::memcpy(pNew + iStrLen, pAppend, iAppend + 1);
    pString = pNew;
    iStrLen += iAppend;
    return 1;
}

stringChainElement::stringChainElement(const char* pStringNew, chain* pChain)
    : chainElement(pChain), string(pStringNew) {}

stringChainElement::~stringChainElement() {}

// ---- dLLName ------------------------------------------------------------------------------

dLLName::dLLName(const char* pStringNew, chain* pParentNew, unsigned int iIdNew)
    : stringChainElement(pStringNew, pParentNew) {
    iId = iIdNew;
    loadedPlugin oLoaded;
    pluginLoadResult r = loadPlugin(pStringNew, &oLoaded);
    // Kept whatever step the load reached, because the destructor hands both members back to
    // freePlugin.
    hDLL = oLoaded.hModule;
    oEntries = oLoaded.oEntries;
    switch (r.eStep) {
    case pluginLoadStep::loaded:
        return;
    case pluginLoadStep::module:
        std::fprintf(stderr, "Error returned from DosLoadModule() == %u\n", (unsigned)r.rc);
        break;
    case pluginLoadStep::getName:
        std::fprintf(stderr, "Error returned from DosQueryProcAddr(%s) == %u\n", "getName",
                     (unsigned)r.rc);
        break;
    case pluginLoadStep::calculate:
        std::fprintf(stderr, "Error returned from DosQueryProcAddr(%s) == %u\n", "calculateFractal",
                     (unsigned)r.rc);
        break;
    // This failure prints nothing here but still marks the element unsuccessful below.
    case pluginLoadStep::description:
        break;
    }
    setNoSuccess();
}

dLLName::~dLLName() {
    loadedPlugin oLoaded{hDLL, oEntries};
    freePlugin(&oLoaded);
    hDLL = 0;
    oEntries = pluginEntries{};
}

// A nonzero answer means failure for an insert but a hit for a find; the settings dialog tests the
// result of foreach accordingly.
int dLLName::toBeCalledForeachElement(unsigned int iMsg, void* pDummy) {
    switch (iMsg) {
    case MSG_DLL_INSERT: {
        HWND hwndList = (HWND)(std::uintptr_t)pDummy;
        // The id is also the list position, since the settings dialog takes the selected index as
        // the plug-in's id. Id 2 therefore needs two entries already in the list.
        MRESULT mr = WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSHORT((SHORT)iId),
                                MPFROMP(oEntries.pDescription));
        // The control answers the position it inserted at, or an error code.
        return (LONG)(std::intptr_t)mr == (LONG)iId ? 0 : -1;
    }
    case MSG_DLL_FIND: {
        // The cell works both ways: it comes in holding the wanted id and leaves holding the
        // element's address. On a miss it is left unchanged.
        void** ppCell = (void**)pDummy;
        if ((std::uintptr_t)*ppCell == (std::uintptr_t)iId) {
            *ppCell = this;
            return -1;
        }
        return 0;
    }
    default:
        return stringChainElement::toBeCalledForeachElement(iMsg, pDummy);
    }
}

// ---- pipeName -----------------------------------------------------------------------------

pipeName::pipeName(const char* pStringNew, chain* pParentNew)
    : stringChainElement(pStringNew, pParentNew) {}

pipeName::~pipeName() {}

int pipeName::toBeCalledForeachElement(unsigned int iMsg, void* pData) {
    if (iMsg != MSG_PIPE_START)
        return stringChainElement::toBeCalledForeachElement(iMsg, pData);
    clientThread* pClient = new clientThread((menuWindowTree*)pData, pString);
    if (pClient == nullptr)
        return -1;
    // A client that could not copy the pipe name is deleted without its thread having been
    // started.
    if (pClient->isSuccessfull()) {
        pClient->startThread();
        return 0;
    }
    delete pClient;
    return -1;
}
