// Helpers shared by the plug-in tests: running one line with a guard after it.
#pragma once

#include "kernels/escapeTime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessra::test {

// One line's arguments, in the order of the plug-in entry.
struct lineArguments {
    std::uint32_t iSizeX;
    std::uint32_t iMaxColors;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dXdx;
    double dYdx;
    double dXa;
    double dYa;
};

inline constexpr std::uint8_t bGuard = 0xA5;
inline constexpr std::size_t iGuardBytes = 16;

// Runs pFct on a buffer filled with a guard pattern; checks that no byte after the line was
// written and returns the line.
inline std::vector<std::uint8_t> runLine(kernels::lineFunction pFct, const lineArguments& a) {
    std::vector<std::uint8_t> ab(std::size_t(a.iSizeX) + iGuardBytes, bGuard);
    pFct(a.iSizeX, a.iMaxColors, a.iMaxIterations, ab.data(), a.dLimit, a.dXdx, a.dYdx, a.dXa,
         a.dYa);
    for (std::size_t i = a.iSizeX; i < ab.size(); i++)
        EXPECT_EQ(ab[i], bGuard) << "byte " << i - a.iSizeX << " after the line was written";
    ab.resize(a.iSizeX);
    return ab;
}

// Index of the first differing byte, or -1.
inline long firstDifference(const std::vector<std::uint8_t>& a,
                            const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return long(i);
    return -1;
}

// Every implementation under test: the reference first, then each shipped code path.
struct implementation {
    const char* pszName;
    kernels::lineFunction pFctPlaneset;
    kernels::lineFunction pFctOrbitset;
    kernels::lineFunction of(bool bPlane) const { return bPlane ? pFctPlaneset : pFctOrbitset; }
};

inline std::vector<implementation> shippedImplementations() {
    unsigned iCount = 0;
    const kernels::kernelVariant* p = kernels::shippedVariants(&iCount);
    std::vector<implementation> a;
    for (unsigned i = 0; i < iCount; i++)
        a.push_back({p[i].pszName, p[i].pFctPlaneset, p[i].pFctOrbitset});
    return a;
}

inline const implementation referenceImplementation{"reference", kernels::planesetReference,
                                                    kernels::orbitsetReference};

} // namespace tessra::test
