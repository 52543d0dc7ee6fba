// The one plug-in loader of the viewer, the renderer and the calculation server: loads a module
// by name, resolves its two entries and the optional ones by their names, and says which step
// failed, so that each program words the failure in its own messages.
#pragma once

#include "common/pluginEntries.hpp"
#include "platform/dos.hpp"

// The step at which loading a plug-in failed.
enum class pluginLoadStep {
    loaded,      // every required entry is there
    module,      // DosLoadModule failed
    getName,     // no "_getName"
    calculate,   // no "_calculateFractal"
    description, // "_getName" answered null
};

struct pluginLoadResult {
    pluginLoadStep eStep;
    APIRET rc;         // the platform's error code of the failed step (0 for description)
    char acFail[1024]; // with module: what the module loader could not load
};

struct loadedPlugin {
    HMODULE hModule; // 0 while no module is loaded
    pluginEntries oEntries;
};

// Loads the module pszModule into *pPlugin and resolves its entries in order ("_getName", then
// its description, then "_calculateFractal"; the deep entry's three, all or none; the raw entry).
// The module stays loaded after a failed entry, for the caller to free with freePlugin in its own
// order.
pluginLoadResult loadPlugin(const char* pszModule, loadedPlugin* pPlugin);
// Unloads the module, if any; the entries are cleared.
void freePlugin(loadedPlugin* pPlugin);
