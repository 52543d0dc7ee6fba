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

// What stops a run of single steps in doubles; start is a pixel's first entry.
enum class stepEvent { none, limit, toExtended, escaped, rebase, bla, start };

// The event that stops single steps before the step from (k, n, zr, zi), or none. The step
// itself follows in stepOnce.
template <bool bPlane>
stepEvent eventBeforeStep(const preparedView& p, const double* pdV, std::uint64_t iLast,
                          std::uint64_t iStart, std::uint64_t iNextBla, std::uint64_t k,
                          std::uint64_t n, double zr, double zi) {
    if (n >= p.iMaxIterations)
        return stepEvent::limit;
    const double nz = zr * zr + zi * zi;
    if (nz < dSwitchNorm)
        return stepEvent::toExtended;
    const double ur = pdV[2 * k] + zr;
    const double ui = pdV[2 * k + 1] + zi;
    const double xr = bPlane ? ur : ur - p.dOffset;
    if (xr * xr + ui * ui > p.dLimit)
        return stepEvent::escaped;
    if (k == iLast || ur * ur + ui * ui < nz)
        return stepEvent::rebase;
    if (n >= iNextBla && k >= iStart && ((k - iStart) & ((1u << iMinLevel) - 1)) == 0)
        return stepEvent::bla;
    return stepEvent::none;
}

// z' = z (2V + z) + dc
template <bool bPlane>
void stepOnce(const double* pdV, std::uint64_t k, double dcr, double dci, double& zr, double& zi) {
    const double tr = 2.0 * pdV[2 * k] + zr;
    const double ti = 2.0 * pdV[2 * k + 1] + zi;
    const double zrNext = (zr * tr - zi * ti) + (bPlane ? dcr : 0.0);
    zi = (zr * ti + zi * tr) + (bPlane ? dci : 0.0);
    zr = zrNext;
}

// The iteration from which a pixel's single steps stop for a BLA try.
std::uint64_t nextBlaTry(const preparedView& p, const pixelState& s) {
    return p.bBla ? s.iNextBla : ~std::uint64_t(0);
}

// Single steps in doubles, with the state in registers, until an event needs more.
template <bool bPlane>
stepEvent singleSteps(const preparedView& p, pixelState& s, double dcr, double dci) {
    const double* pdV = s.pOrbit->pdV;
    const std::uint64_t iLast = s.pOrbit->iLast;
    const std::uint64_t iStart = s.pOrbit->iTableStart;
    const std::uint64_t iNextBla = nextBlaTry(p, s);
    std::uint64_t k = s.k;
    std::uint64_t n = s.n;
    double zr = s.zr;
    double zi = s.zi;
    stepEvent e;
    while ((e = eventBeforeStep<bPlane>(p, pdV, iLast, iStart, iNextBla, k, n, zr, zi)) ==
           stepEvent::none) {
        stepOnce<bPlane>(pdV, k, dcr, dci, zr, zi);
        k++;
        n++;
    }
    s.k = k;
    s.n = n;
    s.zr = zr;
    s.zi = zi;
    return e;
}

// A pixel with its offset, and whether it escaped once it ends.
struct pixelLane {
    pixelState s;
    cfx dc;
    double dcr;
    double dci;
    bool bEscaped;
    std::uint32_t i;
};

// Handles the event that stopped a pixel's single steps in doubles (or its start) and goes on
// until its next single step in doubles (true) or its end (false, bEscaped and s.bValue set).
template <bool bPlane> bool resume(const preparedView& p, pixelLane& l, stepEvent e) {
    pixelState& s = l.s;
    switch (e) {
    case stepEvent::none:
        return true;
    case stepEvent::start:
        s = {&p.main, p.main.iTableStart, 0, l.dc, l.dcr, l.dci, 0, 0, iFirstBlaWait};
        if (!(norm(l.dc) < fSwitchNorm))
            return true;
        break;
    case stepEvent::limit:
        l.bEscaped = false;
        return false;
    case stepEvent::toExtended:
        s.z = toCfx(s.zr, s.zi);
        break;
    case stepEvent::escaped:
        s.bValue = colourValue(static_cast<std::uint32_t>(s.n), p.iColourDivisor);
        l.bEscaped = true;
        return false;
    case stepEvent::rebase:
        // z := V + z; the rebase orbit's V_0 is 0, so the pixel's value stays.
        s.zr += s.pOrbit->pdV[2 * s.k];
        s.zi += s.pOrbit->pdV[2 * s.k + 1];
        rebase(p, s);
        return true;
    case stepEvent::bla:
        if (blaStepInDoubles<bPlane>(p, s, s.zr * s.zr + s.zi * s.zi, l.dc) !=
            blaResult::inExtended)
            return true;
        break;
    }
    // The extended phase, from s.z.
    const phaseEnd pe = extendedSteps<bPlane>(p, s, l.dc);
    if (pe != phaseEnd::otherPhase) {
        l.bEscaped = pe == phaseEnd::escaped;
        return false;
    }
    toDoubles(s.z, &s.zr, &s.zi);
    return true;
}

// Whether the pixel escapes; its byte and count are then in l.s.
template <bool bPlane> bool pixelEscapes(const preparedView& p, pixelLane& l) {
    for (stepEvent e = stepEvent::start; resume<bPlane>(p, l, e);)
        e = singleSteps<bPlane>(p, l.s, l.dcr, l.dci);
    return l.bEscaped;
}

// Pixel (i, j)'s offset from the reference; true when planeset's pre-tests put it inside.
template <bool bPlane>
bool setUp(const preparedView& p, std::uint32_t i, std::uint32_t j, pixelLane& l) {
    // The pixel's offset from the reference, in units of 2^iStepExp.
    const double di = double(i) - double(p.iRefX);
    const double dj = double(j) - double(p.iRefY);
    l.i = i;
    l.dc = normalized(di * p.dXdxMant - dj * p.dYdxMant, di * p.dYdxMant + dj * p.dXdxMant,
                      p.iStepExp);
    toDoubles(l.dc, &l.dcr, &l.dci);
    // planeset's pre-tests on the pixel's point rounded to doubles.
    return bPlane && p.bPretests &&
           insideByPretest(p.dRefXHi + (p.dRefXLo + l.dcr), p.dRefYHi + (p.dRefYLo + l.dci));
}

// Pixel (i, j): its escape count plus 1, or 0 when it does not escape (pre-tests included).
template <bool bPlane>
std::uint64_t pixelCount(const preparedView& p, std::uint32_t i, std::uint32_t j) {
    pixelLane l;
    if (setUp<bPlane>(p, i, j, l))
        return 0;
    return pixelEscapes<bPlane>(p, l) ? l.s.n + 1 : 0;
}

template <bool bPlane>
void deepLine(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine) {
    for (std::uint32_t i = 0; i < p.iSizeX; i++) {
        pixelLane l;
        pabLine[i] = !setUp<bPlane>(p, i, iLine, l) && pixelEscapes<bPlane>(p, l) ? l.s.bValue : 0;
    }
}

// Starts the line's next pixels in lane l until one needs single steps in doubles (true) or
// the line has no more (false). Pixels that end on the way get their bytes.
template <bool bPlane>
bool nextPixel(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine,
               std::uint32_t& iNext, pixelLane& l) {
    while (iNext < p.iSizeX) {
        const std::uint32_t i = iNext++;
        if (setUp<bPlane>(p, i, iLine, l))
            pabLine[i] = 0;
        else if (resume<bPlane>(p, l, stepEvent::start))
            return true;
        else
            pabLine[i] = l.bEscaped ? l.s.bValue : 0;
    }
    return false;
}

// Runs a pixel that waits at its next single step in doubles to its end and stores its byte.
template <bool bPlane> void finish(const preparedView& p, pixelLane& l, std::uint8_t* pabLine) {
    while (resume<bPlane>(p, l, singleSteps<bPlane>(p, l.s, l.dcr, l.dci))) {
    }
    pabLine[l.i] = l.bEscaped ? l.s.bValue : 0;
}

// iMaxLanes pixels of the line stepped side by side: their single steps are independent chains
// of multiplications and additions, so one's latency hides another's. In each round a lane
// either takes its step or, where its pixel meets an event, handles that alone (the code of one
// pixel at a time) and takes a new pixel when it ends; so each pixel takes exactly the steps it
// takes alone. Once the line has no more pixels, the rest finish one after the other.
template <bool bPlane>
void deepLineInLanes(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine) {
    constexpr int N = iMaxLanes;
    pixelLane al[N];
    std::uint32_t iNext = 0;
    int iActive = 0;
    for (; iActive < N && nextPixel<bPlane>(p, iLine, pabLine, iNext, al[iActive]); iActive++) {
    }
    if (iActive < N) {
        for (int t = 0; t < iActive; t++)
            finish<bPlane>(p, al[t], pabLine);
        return;
    }
    const double* apdV[N];
    std::uint64_t aiLast[N], aiStart[N], aiNextBla[N], ak[N], an[N];
    double azr[N], azi[N];
    const auto load = [&](int t) {
        const pixelState& s = al[t].s;
        apdV[t] = s.pOrbit->pdV;
        aiLast[t] = s.pOrbit->iLast;
        aiStart[t] = s.pOrbit->iTableStart;
        aiNextBla[t] = nextBlaTry(p, s);
        ak[t] = s.k;
        an[t] = s.n;
        azr[t] = s.zr;
        azi[t] = s.zi;
    };
    const auto store = [&](int t) {
        al[t].s.k = ak[t];
        al[t].s.n = an[t];
        al[t].s.zr = azr[t];
        al[t].s.zi = azi[t];
    };
    for (int t = 0; t < N; t++)
        load(t);
    for (;;) {
#pragma GCC unroll 4
        for (int t = 0; t < N; t++) {
            const stepEvent e = eventBeforeStep<bPlane>(p, apdV[t], aiLast[t], aiStart[t],
                                                        aiNextBla[t], ak[t], an[t], azr[t], azi[t]);
            if (e == stepEvent::none) [[likely]] {
                stepOnce<bPlane>(apdV[t], ak[t], al[t].dcr, al[t].dci, azr[t], azi[t]);
                ak[t]++;
                an[t]++;
                continue;
            }
            pixelLane& l = al[t];
            store(t);
            if (!resume<bPlane>(p, l, e)) {
                pabLine[l.i] = l.bEscaped ? l.s.bValue : 0;
                if (!nextPixel<bPlane>(p, iLine, pabLine, iNext, l)) {
                    // The line has no more pixels: the others finish one after the other.
                    for (int u = 0; u < N; u++)
                        if (u != t) {
                            store(u);
                            finish<bPlane>(p, al[u], pabLine);
                        }
                    return;
                }
            }
            load(t);
        }
    }
}

} // namespace

void calculateDeepLine(const preparedView* pPrepared, std::uint32_t iLine, std::uint8_t* pabLine) {
    if (iLine >= pPrepared->iSizeY)
        return;
    const bool bLanes = pPrepared->iLanes > 1;
    if (pPrepared->bPlane)
        (bLanes ? deepLineInLanes<true> : deepLine<true>)(*pPrepared, iLine, pabLine);
    else
        (bLanes ? deepLineInLanes<false> : deepLine<false>)(*pPrepared, iLine, pabLine);
}

std::uint64_t deepPixelCount(const preparedView* pPrepared, std::uint32_t i, std::uint32_t j) {
    return pPrepared->bPlane ? pixelCount<true>(*pPrepared, i, j)
                             : pixelCount<false>(*pPrepared, i, j);
}

} // namespace tessra::deep
