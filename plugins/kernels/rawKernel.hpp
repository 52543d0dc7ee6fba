// The raw line kernels behind the plug-ins' raw entry: per pixel the iteration count at the
// view's escape limit (the line entry's n), and |z|^2 and |dz/dc|^2 once |z|^2 passed the raw
// limit, for the continuous colourings.
//
// A line is computed in two steps: the line kernel (planesetLine or orbitsetLine) tells which
// pixels escape, then only those are iterated again in vectors until they pass the raw limit.
// The pixels that do not escape, where a deep view's time mostly goes, cost no more than in the
// line entry. The second step performs the same operations in the same order as the line
// kernels, so n is exactly theirs.
#pragma once

#include <cstdint>

#include "tessra/plugin.hpp"

namespace tessra::kernels {

// The raw kernels' functions are not instrumented by ThreadSanitizer: their vector loads and
// stores became calls of its range checks, and a kill that ends a thread inside one of those
// could leave the sanitizer's run time in a state in which the next thread waited for ever.
// They touch only the line they are given.
#define TESSRA_RAW_KERNEL __attribute__((no_sanitize("thread")))

// What the plug-ins call: the widest vector path the processor runs (or the one a test forced
// with forceVectorPath).
TESSRA_RAW_KERNEL void rawLine(bool bPlane, std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                               rawPixel* paLine, double dLimit, double dXdx, double dYdx,
                               double dXa, double dYa, std::uint32_t fFlags);

// The second step on each path: paLine holds, for each pixel, iIterations 0xFFFFFFFE for a
// pixel to iterate (its point in dZ2, dDz2, its line-entry byte in iExtra) and
// TESSRA_RAW_INSIDE for one left alone.
using rawLanesFunction = void (*)(bool bPlane, std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                                  rawPixel* paLine, double dLimit, std::uint32_t fFlags);
TESSRA_RAW_KERNEL void rawLanesSse2(bool bPlane, std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                                    rawPixel* paLine, double dLimit, std::uint32_t fFlags);
TESSRA_RAW_KERNEL void rawLanesAvx2(bool bPlane, std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                                    rawPixel* paLine, double dLimit, std::uint32_t fFlags);
TESSRA_RAW_KERNEL void rawLanesAvx512(bool bPlane, std::uint32_t iSizeX,
                                      std::uint32_t iMaxIterations, rawPixel* paLine, double dLimit,
                                      std::uint32_t fFlags);

} // namespace tessra::kernels
