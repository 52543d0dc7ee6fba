// Loading a fractal plug-in through the platform's module calls.
#include "loader/pluginLoader.hpp"

#include <cstring>

namespace {

// The entry pszName of the module, or null.
PFN entry(HMODULE hModule, const char* pszName, APIRET* pRc) {
    PFN pfn = nullptr;
    *pRc = DosQueryProcAddr(hModule, 0, pszName, &pfn);
    // The result of the lookup decides, not what pfn holds, and the code stays in *pRc for a
    // caller that reports it.
    return *pRc == NO_ERROR ? pfn : nullptr;
}

// The deep entry, when the plug-in has all three of its calls.
void resolveDeep(HMODULE hModule, pluginEntries* pEntries) {
    // Needed by entry but not read: a plug-in without the deep calls still loads.
    APIRET rc;
    PFN pfnPrepare = entry(hModule, TESSRA_ENTRY_PREPARE_DEEP, &rc);
    PFN pfnLine = entry(hModule, TESSRA_ENTRY_CALCULATE_DEEP_LINE, &rc);
    PFN pfnRelease = entry(hModule, TESSRA_ENTRY_RELEASE_DEEP, &rc);
    // All three are looked up before any is stored, so with only two found the fields keep the
    // nulls loadPlugin set.
    if (pfnPrepare == nullptr || pfnLine == nullptr || pfnRelease == nullptr)
        return;
    pEntries->pFctPrepare = (pFctPrepareDeep)pfnPrepare;
    pEntries->pFctDeepLine = (pFctCalculateDeepLine)pfnLine;
    pEntries->pFctRelease = (pFctReleaseDeep)pfnRelease;
}

} // namespace

pluginLoadResult loadPlugin(const char* pszModule, loadedPlugin* pPlugin) {
    pluginLoadResult r;
    std::memset(&r, 0, sizeof r);
    // This overwrites the handle without freeing it, so a module still held in *pPlugin must go
    // through freePlugin first.
    std::memset(pPlugin, 0, sizeof *pPlugin);
    r.rc = DosLoadModule(r.acFail, sizeof r.acFail, pszModule, &pPlugin->hModule);
    if (r.rc != NO_ERROR) {
        // A zero handle makes a later freePlugin skip DosFreeModule.
        pPlugin->hModule = 0;
        r.eStep = pluginLoadStep::module;
        return r;
    }
    PFN pfnName = entry(pPlugin->hModule, TESSRA_ENTRY_GET_NAME, &r.rc);
    if (pfnName == nullptr) {
        r.eStep = pluginLoadStep::getName;
        return r;
    }
    pPlugin->oEntries.pDescription = ((pFctGetName)pfnName)();
    // r.rc is still NO_ERROR from the lookup of the name entry, which is why this step reports 0.
    if (pPlugin->oEntries.pDescription == nullptr) {
        r.eStep = pluginLoadStep::description;
        return r;
    }
    PFN pfnCalculate = entry(pPlugin->hModule, TESSRA_ENTRY_CALCULATE, &r.rc);
    if (pfnCalculate == nullptr) {
        r.eStep = pluginLoadStep::calculate;
        return r;
    }
    pPlugin->oEntries.pFctCalculate = (pFctCalculateFractal)pfnCalculate;
    // Optional: without it the plug-in is called line by line.
    pPlugin->oEntries.pFctCalculateLines =
        (pFctCalculateFractalLines)entry(pPlugin->hModule, TESSRA_ENTRY_CALCULATE_LINES, &r.rc);
    resolveDeep(pPlugin->hModule, &pPlugin->oEntries);
    APIRET rcRaw;
    pPlugin->oEntries.pFctRawLine =
        (pFctCalculateRawLine)entry(pPlugin->hModule, TESSRA_ENTRY_CALCULATE_RAW_LINE, &rcRaw);
    r.eStep = pluginLoadStep::loaded;
    // The lookup of the optional lines entry also wrote r.rc; without this reset, a plug-in
    // lacking it would report loaded together with an error code.
    r.rc = NO_ERROR;
    return r;
}

void freePlugin(loadedPlugin* pPlugin) {
    if (pPlugin->hModule != 0)
        DosFreeModule(pPlugin->hModule);
    // Clears the handle along with the pointers into the module, so a second call does nothing.
    std::memset(pPlugin, 0, sizeof *pPlugin);
}
