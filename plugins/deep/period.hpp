// The nucleus of a period near the reference, for a reference orbit that repeats.
#pragma once

#include "deepKernel.hpp"

namespace tessra::deep {

struct nucleus {
    bool bFound;
    cfx dc;     // the nucleus's offset from the orbit's point
    int iSteps; // Newton steps taken
};

// Newton's method from the point of planeset's orbit o (computed to index iPeriod at least)
// towards a root of V_P = 0, P = iPeriod: found when a step is shorter than tolerance, within
// maxOffset of the orbit's point. False on a stop.
bool findNucleus(const referenceOrbit& o, std::uint64_t iPeriod, const fx& maxOffset,
                 const fx& tolerance, const std::atomic<std::uint32_t>* pbStop, nucleus* pFound);

} // namespace tessra::deep
