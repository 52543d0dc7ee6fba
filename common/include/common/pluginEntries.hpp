// The entries of a loaded fractal plug-in, as the plug-in loader resolved them.
#pragma once

#include "tessra/plugin.hpp"

struct pluginEntries {
    const char* pDescription;           // the plug-in's description; belongs to the plug-in
    pFctCalculateFractal pFctCalculate; // the line entry
    // The deep entry's three calls: all set, or all null when the plug-in has none.
    pFctPrepareDeep pFctPrepare;
    pFctCalculateDeepLine pFctDeepLine;
    pFctReleaseDeep pFctRelease;

    bool hasDeep() const { return pFctPrepare != nullptr; }
};
