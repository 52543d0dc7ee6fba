// planeset: the Mandelbrot set, z -> z^2 + c with c the pixel's point, iterated from c.
#include "pluginEntries.hpp"

TESSRA_PLUGIN_ENTRIES("simple Mandelbrot", tessra::kernels::planesetLine)
TESSRA_LINES_ENTRY(tessra::kernels::planesetLines)
TESSRA_DEEP_ENTRIES(true)
TESSRA_RAW_ENTRY(true)
