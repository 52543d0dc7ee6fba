// The pixel loop of the deep entry. Like the shallow kernels it allocates nothing, takes no lock
// and calls no library function: a killed thread may unwind from any instruction here.
//
// A pixel runs in one of two phases and moves between them as its difference z grows or
// shrinks: while |z| < 2^-500 in extended range (z, dc and the orbit's tiny values may lie far
// below the double range), above it in doubles (there z^2 >= 2^-1000 is a normal double, and
// any term a double drops is below its last bit).
#include "deepKernel.hpp"

namespace tessra::deep {

namespace {

#include "kernels/kernelCommon.inc"

// |z|^2 below this: extended range.
constexpr double dSwitchNorm = 0x1p-1000;
const fx fSwitchNorm = {1.0, -1000};

enum class phaseEnd { escaped, limit, otherPhase };

// Where a pixel is: its orbit, the index on it, its iteration count and its difference z (in
// zr, zi during the double phase).
struct pixelState {
    const referenceOrbit* pOrbit;
    std::uint64_t k;
    std::uint64_t n;
    cfx z;
    double zr;
    double zi;
    std::uint8_t bValue;
    // The double phase tries BLA again only from iteration iNextBla: after a failed try it
    // waits iBlaWait iterations, twice as long each time (a pixel past its radius mostly stays
    // past it), and starts afresh when it rebases or takes a BLA step.
    std::uint64_t iNextBla;
    std::uint64_t iBlaWait;
};

constexpr std::uint64_t iFirstBlaWait = 4;
constexpr std::uint64_t iLongestBlaWait = 256;

// |value|^2 > dLimit for a value in extended range, as the double comparison decides it.
bool exceedsLimit(const fx& s, double dLimit) {
    if (!(dLimit > 0.0))
        return dLimit < 0.0 || (dLimit == 0.0 && s.m > 0.0);
    if (dLimit > 0x1.fffffffffffffp1023)
        return false;
    return normalized(dLimit, 0) < s;
}

// The node of the longest valid BLA step at the pixel's index, or null. nz is |z|^2 as an fx
// (extended phase) or a double (double phase), compared with r2 or r2d.
template <typename number>
const blaNode* longestStep(const preparedView& p, const pixelState& s, const number& nz,
                           std::uint64_t* piSteps) {
    const referenceOrbit& o = *s.pOrbit;
    if (!p.bBla || s.k < o.iTableStart)
        return nullptr;
    const std::uint64_t d = s.k - o.iTableStart;
    if ((d & ((1u << iMinLevel) - 1)) != 0)
        return nullptr;
    int iTop = o.iLevels - 1;
    if (d != 0 && __builtin_ctzll(d) < iTop)
        iTop = __builtin_ctzll(d);
    for (int l = iTop; l >= iMinLevel; l--) {
        const std::uint64_t j = d >> l;
        *piSteps = std::uint64_t(1) << l;
        if (j >= o.aiLevelCount[l] || s.n + *piSteps > p.iMaxIterations)
            continue;
        const blaNode& node = o.pNodes[o.aiLevelStart[l] + j];
        if constexpr (sizeof(number) == sizeof(double)) {
            if (nz < node.r2d)
                return &node;
        } else if (nz < node.r2) {
            return &node;
        }
    }
    return nullptr;
}

// A BLA step in extended range; false when none is valid.
template <bool bPlane>
bool blaStep(const preparedView& p, pixelState& s, const fx& nz, const cfx& dc) {
    std::uint64_t iSteps = 0;
    const blaNode* pNode = longestStep(p, s, nz, &iSteps);
    if (pNode == nullptr)
        return false;
    s.z = bPlane ? pNode->a * s.z + pNode->b * dc : pNode->a * s.z;
    s.k += iSteps;
    s.n += iSteps;
    return true;
}

// Moves a pixel that is closer to the critical point than to the reference (or at the end of
// the reference) onto the rebase orbit, whose index 0 is the critical point: z := V + z.
void rebase(const preparedView& p, pixelState& s) {
    s.pOrbit = p.pRebase;
    s.k = 0;
    s.iNextBla = 0;
    s.iBlaWait = iFirstBlaWait;
}

template <bool bPlane> phaseEnd extendedSteps(const preparedView& p, pixelState& s, const cfx& dc) {
    const cfx offset = toCfx(-p.dOffset, 0.0);
    while (s.n < p.iMaxIterations) {
        fx nz = norm(s.z);
        if (!(nz < fSwitchNorm))
            return phaseEnd::otherPhase;
        cfx v = orbitValue(*s.pOrbit, s.k);
        const cfx u = v + s.z;
        if (exceedsLimit(norm(bPlane ? u : u + offset), p.dLimit)) {
            s.bValue = colourValue(static_cast<std::uint32_t>(s.n), p.iColourDivisor);
            return phaseEnd::escaped;
        }
        if (s.k == s.pOrbit->iLast || norm(u) < nz) {
            rebase(p, s);
            s.z = u;
            v = cfx{0.0, 0.0, iZeroExp};
            nz = norm(u);
        }
        if (blaStep<bPlane>(p, s, nz, dc))
            continue;
        s.z = s.z * (scaledBy2(v) + s.z);
        if (bPlane)
            s.z = s.z + dc;
        s.k++;
        s.n++;
    }
    return phaseEnd::limit;
}

enum class blaResult { none, inDoubles, inExtended };

// A BLA step from the double phase, in doubles where A and B dc lie well inside their range
// and the result stays in the double phase; else in extended range, the result in s.z.
template <bool bPlane>
blaResult blaStepInDoubles(const preparedView& p, pixelState& s, double nz, const cfx& dc) {
    std::uint64_t iSteps = 0;
    const blaNode* pNode = longestStep(p, s, nz, &iSteps);
    if (pNode == nullptr) {
        s.iNextBla = s.n + s.iBlaWait;
        s.iBlaWait = s.iBlaWait < iLongestBlaWait ? 2 * s.iBlaWait : iLongestBlaWait;
        return blaResult::none;
    }
    s.iBlaWait = iFirstBlaWait;
    s.k += iSteps;
    s.n += iSteps;
    const cfx bdc = bPlane ? pNode->b * dc : cfx{0.0, 0.0, iZeroExp};
    if (pNode->a.e < 900 && pNode->a.e > -900 && bdc.e < 900) {
        double ar, ai, br, bi;
        toDoubles(pNode->a, &ar, &ai);
        toDoubles(bdc, &br, &bi);
        const double zr = (ar * s.zr - ai * s.zi) + br;
        const double zi = (ar * s.zi + ai * s.zr) + bi;
        if (!(zr * zr + zi * zi < dSwitchNorm)) {
            s.zr = zr;
            s.zi = zi;
            return blaResult::inDoubles;
        }
    }
    s.z = pNode->a * toCfx(s.zr, s.zi) + bdc;
    if (!(norm(s.z) < fSwitchNorm)) {
        toDoubles(s.z, &s.zr, &s.zi);
        return blaResult::inDoubles;
    }
    return blaResult::inExtended;
}

// What stops a run of single steps in doubles.
enum class stepEvent { limit, toExtended, escaped, rebase, bla };

// Single steps in doubles, with the state in registers, until an event needs more.
template <bool bPlane>
stepEvent singleSteps(const preparedView& p, pixelState& s, double dcr, double dci) {
    const double* pdV = s.pOrbit->pdV;
    const std::uint64_t iLast = s.pOrbit->iLast;
    const std::uint64_t iStart = s.pOrbit->iTableStart;
    const std::uint64_t iNextBla = p.bBla ? s.iNextBla : ~std::uint64_t(0);
    const std::uint64_t iMax = p.iMaxIterations;
    std::uint64_t k = s.k;
    std::uint64_t n = s.n;
    double zr = s.zr;
    double zi = s.zi;
    stepEvent e;
    for (;;) {
        if (n >= iMax) {
            e = stepEvent::limit;
            break;
        }
        const double nz = zr * zr + zi * zi;
        if (nz < dSwitchNorm) {
            e = stepEvent::toExtended;
            break;
        }
        const double vr = pdV[2 * k];
        const double vi = pdV[2 * k + 1];
        const double ur = vr + zr;
        const double ui = vi + zi;
        const double xr = bPlane ? ur : ur - p.dOffset;
        if (xr * xr + ui * ui > p.dLimit) {
            e = stepEvent::escaped;
            break;
        }
        if (k == iLast || ur * ur + ui * ui < nz) {
            e = stepEvent::rebase;
            break;
        }
        if (n >= iNextBla && k >= iStart && ((k - iStart) & ((1u << iMinLevel) - 1)) == 0) {
            e = stepEvent::bla;
            break;
        }
        // z' = z (2V + z) + dc
        const double tr = 2.0 * vr + zr;
        const double ti = 2.0 * vi + zi;
        const double zrNext = (zr * tr - zi * ti) + (bPlane ? dcr : 0.0);
        zi = (zr * ti + zi * tr) + (bPlane ? dci : 0.0);
        zr = zrNext;
        k++;
        n++;
    }
    s.k = k;
    s.n = n;
    s.zr = zr;
    s.zi = zi;
    return e;
}

template <bool bPlane>
phaseEnd doubleSteps(const preparedView& p, pixelState& s, double dcr, double dci, const cfx& dc) {
    for (;;) {
        switch (singleSteps<bPlane>(p, s, dcr, dci)) {
        case stepEvent::limit:
            return phaseEnd::limit;
        case stepEvent::toExtended:
            s.z = toCfx(s.zr, s.zi);
            return phaseEnd::otherPhase;
        case stepEvent::escaped:
            s.bValue = colourValue(static_cast<std::uint32_t>(s.n), p.iColourDivisor);
            return phaseEnd::escaped;
        case stepEvent::rebase:
            // z := V + z; the rebase orbit's V_0 is 0, so the pixel's value stays.
            s.zr += s.pOrbit->pdV[2 * s.k];
            s.zi += s.pOrbit->pdV[2 * s.k + 1];
            rebase(p, s);
            break;
        case stepEvent::bla:
            const blaResult r = blaStepInDoubles<bPlane>(p, s, s.zr * s.zr + s.zi * s.zi, dc);
            if (r == blaResult::inExtended)
                return phaseEnd::otherPhase;
            break;
        }
    }
}

// The pixel's state at its end: escaped (with its byte and count in s) or not.
template <bool bPlane>
bool pixelEscapes(const preparedView& p, const cfx& dc, double dcr, double dci, pixelState& s) {
    s = {&p.main, p.main.iTableStart, 0, dc, dcr, dci, 0, 0, iFirstBlaWait};
    bool bExtended = norm(dc) < fSwitchNorm;
    for (;;) {
        const phaseEnd e =
            bExtended ? extendedSteps<bPlane>(p, s, dc) : doubleSteps<bPlane>(p, s, dcr, dci, dc);
        if (e != phaseEnd::otherPhase)
            return e == phaseEnd::escaped;
        if (bExtended)
            toDoubles(s.z, &s.zr, &s.zi);
        bExtended = !bExtended;
    }
}

// Pixel (i, j): its escape count plus 1, or 0 when it does not escape (pre-tests included).
template <bool bPlane>
std::uint64_t pixelCount(const preparedView& p, std::uint32_t i, std::uint32_t j, pixelState& s) {
    // The pixel's offset from the reference, in units of 2^iStepExp.
    const double di = double(i) - double(p.iRefX);
    const double dj = double(j) - double(p.iRefY);
    const cfx dc = normalized(di * p.dXdxMant - dj * p.dYdxMant, di * p.dYdxMant + dj * p.dXdxMant,
                              p.iStepExp);
    double dcr;
    double dci;
    toDoubles(dc, &dcr, &dci);
    // planeset's pre-tests on the pixel's point rounded to doubles.
    if (bPlane && p.bPretests &&
        insideByPretest(p.dRefXHi + (p.dRefXLo + dcr), p.dRefYHi + (p.dRefYLo + dci)))
        return 0;
    return pixelEscapes<bPlane>(p, dc, dcr, dci, s) ? s.n + 1 : 0;
}

template <bool bPlane>
void deepLine(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine) {
    for (std::uint32_t i = 0; i < p.iSizeX; i++) {
        pixelState s;
        pabLine[i] = pixelCount<bPlane>(p, i, iLine, s) != 0 ? s.bValue : 0;
    }
}

} // namespace

void calculateDeepLine(const preparedView* pPrepared, std::uint32_t iLine, std::uint8_t* pabLine) {
    if (iLine >= pPrepared->iSizeY)
        return;
    if (pPrepared->bPlane)
        deepLine<true>(*pPrepared, iLine, pabLine);
    else
        deepLine<false>(*pPrepared, iLine, pabLine);
}

std::uint64_t deepPixelCount(const preparedView* pPrepared, std::uint32_t i, std::uint32_t j) {
    pixelState s;
    return pPrepared->bPlane ? pixelCount<true>(*pPrepared, i, j, s)
                             : pixelCount<false>(*pPrepared, i, j, s);
}

} // namespace tessra::deep
