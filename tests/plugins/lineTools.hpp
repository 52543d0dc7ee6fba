// Helpers shared by the plug-in tests: running one line, or several in one call, with a guard
// after each.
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
template <class F> std::vector<std::uint8_t> runLine(F pFct, const lineArguments& a) {
    std::vector<std::uint8_t> ab(std::size_t(a.iSizeX) + iGuardBytes, bGuard);
    pFct(a.iSizeX, a.iMaxColors, a.iMaxIterations, ab.data(), a.dLimit, a.dXdx, a.dYdx, a.dXa,
         a.dYa);
    for (std::size_t i = a.iSizeX; i < ab.size(); i++)
        EXPECT_EQ(ab[i], bGuard) << "byte " << i - a.iSizeX << " after the line was written";
    ab.resize(a.iSizeX);
    return ab;
}

// One call of a lines entry: the arguments all its lines share, and each line's width and start.
struct lineStart {
    std::uint32_t iSizeX;
    double dXa;
    double dYa;
};
struct linesArguments {
    std::uint32_t iMaxColors;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dXdx;
    double dYdx;
    std::vector<lineStart> aLines;
    // Line j alone, as the line entry takes it.
    lineArguments line(std::size_t j) const {
        return {aLines[j].iSizeX, iMaxColors,   iMaxIterations, dLimit, dXdx, dYdx,
                aLines[j].dXa,    aLines[j].dYa};
    }
};

// Runs a lines entry on buffers of its own per line, each filled with the guard pattern; checks
// that no byte after a line was written and returns the lines.
template <class F>
std::vector<std::vector<std::uint8_t>> runLines(F pFct, const linesArguments& a) {
    std::vector<std::vector<std::uint8_t>> aab;
    std::vector<fractalLine> aLines;
    for (const lineStart& l : a.aLines)
        aab.emplace_back(std::size_t(l.iSizeX) + iGuardBytes, bGuard);
    for (std::size_t j = 0; j < a.aLines.size(); j++)
        aLines.push_back({aab[j].data(), a.aLines[j].iSizeX, a.aLines[j].dXa, a.aLines[j].dYa});
    pFct(std::uint32_t(aLines.size()), aLines.data(), a.iMaxColors, a.iMaxIterations, a.dLimit,
         a.dXdx, a.dYdx);
    for (std::size_t j = 0; j < aab.size(); j++) {
        for (std::size_t i = a.aLines[j].iSizeX; i < aab[j].size(); i++)
            EXPECT_EQ(aab[j][i], bGuard)
                << "byte " << i - a.aLines[j].iSizeX << " after line " << j << " was written";
        aab[j].resize(a.aLines[j].iSizeX);
    }
    return aab;
}

// The same lines, one call of a line entry each.
template <class F>
std::vector<std::vector<std::uint8_t>> runLineByLine(F pFct, const linesArguments& a) {
    std::vector<std::vector<std::uint8_t>> aab;
    for (std::size_t j = 0; j < a.aLines.size(); j++)
        aab.push_back(runLine(pFct, a.line(j)));
    return aab;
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
