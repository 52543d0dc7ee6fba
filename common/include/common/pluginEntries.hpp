// The entries of a loaded fractal plug-in, as the plug-in loader resolved them.
#pragma once

#include "tessra/plugin.hpp"

struct pluginEntries {
    const char* pDescription;           // the plug-in's description; belongs to the plug-in
    pFctCalculateFractal pFctCalculate; // the line entry
    // The lines entry, or null when the plug-in has none (it is then called line by line).
    pFctCalculateFractalLines pFctCalculateLines;
    // The deep entry's three calls: all set, or all null when the plug-in has none.
    pFctPrepareDeep pFctPrepare;
    pFctCalculateDeepLine pFctDeepLine;
    pFctReleaseDeep pFctRelease;

    // The raw entry, or null.
    pFctCalculateRawLine pFctRawLine;

    bool hasDeep() const { return pFctPrepare != nullptr; }
    bool hasRaw() const { return pFctRawLine != nullptr; }
};
