// orbitset: the Julia-type set of the fixed map z -> z^2 + z, iterated from the pixel's point.
#include "pluginEntries.hpp"

TESSRA_PLUGIN_ENTRIES("simple Julia set", tessra::kernels::orbitsetLine)
TESSRA_LINES_ENTRY(tessra::kernels::orbitsetLines)
TESSRA_DEEP_ENTRIES(false)
TESSRA_RAW_ENTRY(false)
