// The table of bilinear approximations of an orbit, built level by level.
//
// One step from index m is z_{m+1} = A z_m + B dc with A = 2 V_m and B = 1 (orbitset: B = 0),
// good while z_m^2 stays negligible: |z_m| < R = eps |V_m| - |dc|max / |V_m| (orbitset:
// eps |V_m|). Two neighbouring steps x, then y, merge into A = A_y A_x, B = A_y B_x + B_y,
// R = min(R_x, (R_y - |B_x| |dc|max) / |A_x|). A level-l node covers 2^l steps from
// iTableStart + j 2^l.
//
// A skipped step also skips an escape test; R is kept below the distance from |V_m - offset| to
// the escape radius, so that a pixel within R of the reference cannot escape inside a node.
#include "deepKernel.hpp"
#include "extendedRoot.hpp"

#include <cmath>
#include <cstdlib>

namespace tessra::deep {

namespace {

// eps of the validity radius: about 2^-40 keeps the neglected z^2 far below a double's last bit
// over a node; larger values change pixels.
const fx fEps = normalized(1.0, -40);
const fx fZero = {0.0, iZeroExp};

// A node while it is built: the radius itself, not its square.
struct buildNode {
    cfx a;
    cfx b;
    fx r;
};

fx quotient(const fx& a, const fx& b) {
    return normalized(a.m / b.m, a.e - b.e);
}

const fx& smaller(const fx& a, const fx& b) {
    return a < b ? a : b;
}

fx nonNegative(const fx& a) {
    return a.m > 0.0 ? a : fZero;
}

// How far |V - offset| may grow before a skipped escape test could pass the limit.
fx escapeMargin(double dRe, double dIm, double dLimit, double dOffset) {
    if (std::isnan(dLimit) || dLimit > 0x1p1000)
        return normalized(1.0, 1000);
    if (!(dLimit > 0.0))
        return fZero;
    const double dValue = std::hypot(dRe - dOffset, dIm);
    return nonNegative(normalized((std::sqrt(dLimit) - dValue) * (1.0 - 0x1p-20), 0));
}

buildNode singleStep(bool bPlane, const referenceOrbit& o, std::uint64_t k, double dLimit,
                     double dOffset, const fx& dcMax) {
    const cfx v = orbitValue(o, k);
    const fx fV = magnitude(v);
    fx r = fV * fEps;
    if (bPlane)
        r = fV.m == 0.0 ? fZero : r + -quotient(dcMax, fV);
    r = smaller(r, escapeMargin(o.pdV[2 * k], o.pdV[2 * k + 1], dLimit, dOffset));
    const cfx b = bPlane ? toCfx(1.0, 0.0) : cfx{0.0, 0.0, iZeroExp};
    return {scaledBy2(v), b, nonNegative(r)};
}

buildNode merged(const buildNode& x, const buildNode& y, const fx& dcMax) {
    const fx fAx = magnitude(x.a);
    const fx t = y.r + -(magnitude(x.b) * dcMax);
    fx r;
    if (fAx.m == 0.0)
        r = t.m >= 0.0 ? x.r : fZero;
    else
        r = smaller(x.r, quotient(t, fAx));
    return {y.a * x.a, y.a * x.b + y.b, nonNegative(r)};
}

blaNode stored(const buildNode& n) {
    const fx r2 = n.r * n.r;
    return {n.a, n.b, r2, r2.m == 0.0 || r2.e < -1000 ? 0.0 : toDouble(r2)};
}

buildNode unstored(const blaNode& n) {
    return {n.a, n.b, squareRoot(n.r2)};
}

bool stopped(const std::atomic<std::uint32_t>* pbStop, std::uint64_t i) {
    return (i & 4095) == 0 && pbStop != nullptr && pbStop->load(std::memory_order_relaxed) != 0;
}

} // namespace

bool buildBlaTable(bool bPlane, double dLimit, double dOffset, const fx& dcMax,
                   const std::atomic<std::uint32_t>* pbStop, referenceOrbit* pOrbit) {
    referenceOrbit& o = *pOrbit;
    const std::uint64_t iSteps = o.iLast > o.iTableStart ? o.iLast - o.iTableStart : 0;
    std::uint64_t iTotal = 0;
    int iLevels = iMinLevel;
    for (; iLevels < iMaxLevels && (iSteps >> iLevels) > 0; iLevels++) {
        o.aiLevelStart[iLevels] = iTotal;
        o.aiLevelCount[iLevels] = iSteps >> iLevels;
        iTotal += iSteps >> iLevels;
    }
    o.iLevels = iLevels;
    if (iTotal == 0)
        return true;
    o.pNodes = static_cast<blaNode*>(std::malloc(iTotal * sizeof(blaNode)));
    if (o.pNodes == nullptr)
        return false;
    // The lowest stored level from single steps, then each level from the one below.
    for (std::uint64_t j = 0; j < o.aiLevelCount[iMinLevel]; j++) {
        if (stopped(pbStop, j))
            return false;
        const std::uint64_t k = o.iTableStart + (j << iMinLevel);
        buildNode n = singleStep(bPlane, o, k, dLimit, dOffset, dcMax);
        for (std::uint64_t t = 1; t < (std::uint64_t(1) << iMinLevel); t++)
            n = merged(n, singleStep(bPlane, o, k + t, dLimit, dOffset, dcMax), dcMax);
        o.pNodes[o.aiLevelStart[iMinLevel] + j] = stored(n);
        // A longer node's radius is at most its first half's: the lowest level decides.
        o.bBlaInDoubles = o.bBlaInDoubles || o.pNodes[o.aiLevelStart[iMinLevel] + j].r2d > 0.0;
    }
    for (int l = iMinLevel + 1; l < iLevels; l++) {
        const blaNode* pBelow = o.pNodes + o.aiLevelStart[l - 1];
        for (std::uint64_t j = 0; j < o.aiLevelCount[l]; j++) {
            if (stopped(pbStop, j))
                return false;
            const buildNode n = merged(unstored(pBelow[2 * j]), unstored(pBelow[2 * j + 1]), dcMax);
            o.pNodes[o.aiLevelStart[l] + j] = stored(n);
        }
    }
    return true;
}

} // namespace tessra::deep
