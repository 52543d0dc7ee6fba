// Supersampling in tessra-render: each pixel of the picture is the mean colour of K by K
// samples spread evenly over it, computed as a picture of K times the size (strip by strip,
// as any picture) whose strips are averaged into true-colour rows before they are compressed.
#pragma once

#include <cstddef>

#include "render/render.hpp"

// The largest K of --supersample.
#define RENDER_MAX_SUPERSAMPLE 8u

// The view of the samples of pView's pixels: iFactor iSizeX by iFactor iSizeY points, sample
// (s, t) of pixel (i, j) at pixel (i, j) moved by ((s + 1/2) / K - 1/2) steps along the line
// and ((t + 1/2) / K - 1/2) steps across it (K = iFactor), so that the samples' centre is the
// pixel's. In MPFR, so that a deep view stays exact; deep or shallow as the samples' step says.
// False when memory is lacking.
bool supersampleView(const renderView& view, unsigned int iFactor, renderView* pSamples);

// Averages sample rows into cRows rows of cx pixels of red, green, blue (3 cx bytes each, the
// rows cbOut apart): output row r is the mean of sample rows r K .. r K + K - 1 (K = iFactor,
// the sample rows cbSamples apart, cx K slots each), pixel i of sample columns i K .. i K + K
// - 1, each channel of the K K samples' colours abRGB[slot] summed and divided, rounded to
// nearest (halves up).
void averageSamples(const unsigned char* pbSamples, std::size_t cbSamples, unsigned int iFactor,
                    unsigned int cx, unsigned int cRows, const unsigned char abRGB[256][3],
                    unsigned char* pbOut, std::size_t cbOut);
