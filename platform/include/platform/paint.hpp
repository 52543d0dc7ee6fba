// Painting a window from a memory bitmap: a program that draws into a memory presentation space
// the size of its window answers each paint request by copying the update rectangle from it.
// Window and bitmap share their coordinates (origin at the bottom-left).
#pragma once

#include "platform/gpi.hpp"

// Copies rectangle *prcl of the bitmap selected into hpsBitmap to the same place in hps.
// Returns GPI_OK or GPI_ERROR (as GpiBitBlt).
LONG paintFromBitmap(HPS hps, HPS hpsBitmap, const RECTL* prcl);

// The whole paint of hwnd: begins it, copies its update rectangle from hpsBitmap and ends it.
// Returns GPI_OK, or GPI_ERROR when the paint could not begin or the copy failed.
LONG paintWindowFromBitmap(HWND hwnd, HPS hpsBitmap);
