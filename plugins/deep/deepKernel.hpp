// The deep entry of both plug-ins: perturbation against one reference orbit computed in MPFR,
// rebasing, bilinear approximation (BLA) and extended range. See docs/deep.md.
//
// A pixel iterates only its difference z from a reference orbit. Both plug-ins are written in
// the coordinate where the map's critical point is 0, so that they share the pixel loop:
// - planeset: V = Z, V_0 = 0, V_{k+1} = V_k^2 + C; the pixel starts at index 1 with z = dc, and
//   a step is z' = 2 V z + z^2 + dc. The value tested against the limit is V + z.
// - orbitset: w = Z + 1/2 turns z -> z^2 + z into w -> w^2 + 1/4; V_0 = C + 1/2 and the pixel
//   starts at index 0 with z = dc; a step is z' = 2 V z + z^2. The value tested is V + z - 1/2.
// Rebasing moves a pixel onto an orbit whose index 0 is 0 (the critical point): planeset's own
// orbit, orbitset's critical orbit (W_0 = 0, the same for every view).
#pragma once

#include "extendedFloat.hpp"
#include "tessra/plugin.hpp"

#include <atomic>
#include <cstdint>

namespace tessra::deep {

// One entry of the BLA table: l steps from index m are z_{m+l} = A z_m + B dc while
// |z_m|^2 < r2. B is 0 for orbitset. r2d is r2 as a double for the double phase, 0 where r2 is
// below 2^-1000 (no |z|^2 of that phase is so small).
struct blaNode {
    cfx a;
    cfx b;
    fx r2;
    double r2d;
};

// A value of the orbit below 2^-960 in magnitude: stored as 0 in the double array, kept here.
struct tinyValue {
    std::uint64_t iIndex;
    cfx v;
};

// The smallest level stored (2^2 steps): single steps and pairs are taken one step at a time,
// which keeps the table at about half an entry per orbit index.
constexpr int iMinLevel = 2;
// The double phase takes BLA steps of 2^6 steps and more, and tries them only at indices on that
// grid: a shorter step saves fewer single steps than its try costs the vector loop (an event
// that stops all lanes), and single steps are the more exact (docs/deep.md).
constexpr int iMinDoubleLevel = 6;
constexpr int iMaxLevels = 40;

// An orbit rounded to doubles and its BLA table.
struct referenceOrbit {
    double* pdV = nullptr;         // re, im of V_0 .. V_iLast
    std::uint64_t iLast = 0;       // a pixel reaching this index rebases (the orbit ends)
    std::uint64_t iCapacity = 0;   // entries allocated in pdV
    std::uint64_t iTableStart = 0; // the first index of the table; level l nodes start at
                                   // iTableStart + j 2^l
    tinyValue* pTiny = nullptr;    // in index order
    std::uint64_t iTiny = 0;
    std::uint64_t iTinyCapacity = 0;
    blaNode* pNodes = nullptr;                   // all levels, level iMinLevel first
    std::uint64_t aiLevelStart[iMaxLevels] = {}; // index of a level's first node in pNodes
    std::uint64_t aiLevelCount[iMaxLevels] = {};
    int iLevels = 0;            // levels iMinLevel .. iLevels - 1 exist
    bool bBlaInDoubles = false; // some node's r2d is above 0: a BLA try in doubles can succeed
};

// A prepared view: what the line call reads, never writes.
struct preparedView {
    bool bPlane;
    std::uint32_t iSizeX;
    std::uint32_t iSizeY;
    std::uint32_t iMaxIterations;
    std::uint32_t iColourDivisor;
    double dLimit;
    double dOffset;      // 0 (planeset) or 1/2 (orbitset): value = V + z - dOffset
    std::uint32_t iRefX; // the reference is the exact point of pixel (iRefX, iRefY)
    std::uint32_t iRefY;
    double dXdxMant;
    double dYdxMant;
    std::int64_t iStepExp;
    double dRefXHi; // the reference point as a sum of two doubles, for the pre-tests
    double dRefXLo;
    double dRefYHi;
    double dRefYLo;
    bool bPretests; // planeset's pre-tests apply (see docs/deep.md)
    bool bBla;
    int iLanes;   // pixels a line steps side by side (1: one after the other)
    bool bDetect; // interior detection: pixels whose state repeats end with 0
    // The line's code path, chosen by prepare for the processor (null: the scalar loop), since
    // the line object may need no symbol (no processor check) of its own.
    void (*pFctLine)(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine);
    referenceOrbit main;
    referenceOrbit critical;       // orbitset only
    const referenceOrbit* pRebase; // the orbit a rebased pixel continues on
    // The reference pixel's offset from the reference point: 0, or for a repeating reference
    // (planeset's orbit of a nucleus near the view) the pixel's point minus the nucleus.
    cfx dcRef = {0.0, 0.0, iZeroExp};
    std::uint64_t iPeriod = 0; // the repeating reference's period (main.iLast), else 0
};

// The line's code paths: the scalar loop (iLanes pixels side by side), and vectors of the
// double phase's single steps (deepLineAvx2.cpp, deepLineAvx512.cpp), bit for bit the same bytes.
enum class deepPath { scalar, avx2, avx512, widest };

// Switches for tests and the benchmark; the plug-ins use the defaults.
struct prepareOptions {
    bool bBla = true;
    int iLanes = 0; // 0: the pixel loop's own choice; else 1 or iMaxLanes
    bool bDetect = true;
    deepPath path = deepPath::widest;
    bool bPeriodic = true; // planeset: a repeating reference where a nucleus is near the view
};

// The pixel loop's choice of pixels stepped side by side.
constexpr int iMaxLanes = 4;

// The internal forms of the three entries; bPlane picks planeset or orbitset.
preparedView* prepareDeep(bool bPlane, const deepView* pView,
                          const std::atomic<std::uint32_t>* pbStop,
                          const prepareOptions& options = prepareOptions());
void calculateDeepLine(const preparedView* pPrepared, std::uint32_t iLine, std::uint8_t* pabLine);
void releaseDeep(preparedView* pPrepared);
// Whether this processor runs a path (widest: always); the vector paths' lines.
bool deepPathUsable(deepPath path);
void deepLineAvx2(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine);
void deepLineAvx512(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine);
// For the benchmark's search of deep views: pixel (i, j)'s escape count plus 1, 0 when it does
// not escape.
std::uint64_t deepPixelCount(const preparedView* pPrepared, std::uint32_t i, std::uint32_t j);
// For the tests of interior detection: the iterations pixel (i, j) ran before it ended (escape,
// limit or a closed cycle; 0 inside planeset's pre-tests).
std::uint64_t deepPixelIterations(const preparedView* pPrepared, std::uint32_t i, std::uint32_t j);

// The parts of prepare, in their own files.
// The reference orbit of point (pCx, pCy) (mpfr_t pointers) to index iLimit at most; false on a
// stop or when memory runs out.
bool computeReferenceOrbit(bool bPlane, const void* pCx, const void* pCy, double dLimit,
                           std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
                           referenceOrbit* pOrbit);
// orbitset's critical orbit W_0 = 0, W_{k+1} = W_k^2 + 1/4, to index iLimit.
bool computeCriticalOrbit(std::uint64_t iLimit, const std::atomic<std::uint32_t>* pbStop,
                          referenceOrbit* pOrbit);
// The BLA table of an orbit for pixel offsets up to dcMax (in magnitude).
bool buildBlaTable(bool bPlane, double dLimit, double dOffset, const fx& dcMax,
                   const std::atomic<std::uint32_t>* pbStop, referenceOrbit* pOrbit);
void freeOrbit(referenceOrbit* pOrbit);

// V_k of an orbit in extended range.
inline cfx orbitValue(const referenceOrbit& o, std::uint64_t k) {
    const double dRe = o.pdV[2 * k];
    const double dIm = o.pdV[2 * k + 1];
    if (dRe != 0.0 || dIm != 0.0 || o.iTiny == 0)
        return toCfx(dRe, dIm);
    std::uint64_t iLow = 0;
    std::uint64_t iHigh = o.iTiny;
    while (iLow < iHigh) {
        const std::uint64_t iMid = (iLow + iHigh) / 2;
        if (o.pTiny[iMid].iIndex < k)
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    return iLow < o.iTiny && o.pTiny[iLow].iIndex == k ? o.pTiny[iLow].v : cfx{0.0, 0.0, iZeroExp};
}

} // namespace tessra::deep
