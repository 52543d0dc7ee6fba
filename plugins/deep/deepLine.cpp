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

#include "deepPixel.inc"

// Pixel (i, j): its escape count plus 1, or 0 when it does not escape (pre-tests included); and
// the iterations it ran.
template <bool bPlane>
std::uint64_t pixelCount(const preparedView& p, std::uint32_t i, std::uint32_t j,
                         std::uint64_t* piIterations) {
    pixelLane l;
    *piIterations = 0;
    if (setUp<bPlane>(p, i, j, l))
        return 0;
    const bool bEscaped = pixelEscapes<bPlane>(p, l);
    *piIterations = l.s.n;
    return bEscaped ? l.s.n + 1 : 0;
}

template <bool bPlane>
void deepLine(const preparedView& p, std::uint32_t iLine, std::uint8_t* pabLine) {
    for (std::uint32_t i = 0; i < p.iSizeX; i++) {
        pixelLane l;
        pabLine[i] = !setUp<bPlane>(p, i, iLine, l) && pixelEscapes<bPlane>(p, l) ? l.s.bValue : 0;
    }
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
    if (pPrepared->pFctLine != nullptr) {
        pPrepared->pFctLine(*pPrepared, iLine, pabLine);
        return;
    }
    const bool bLanes = pPrepared->iLanes > 1;
    if (pPrepared->bPlane)
        (bLanes ? deepLineInLanes<true> : deepLine<true>)(*pPrepared, iLine, pabLine);
    else
        (bLanes ? deepLineInLanes<false> : deepLine<false>)(*pPrepared, iLine, pabLine);
}

std::uint64_t deepPixelCount(const preparedView* pPrepared, std::uint32_t i, std::uint32_t j) {
    std::uint64_t n = 0;
    return pPrepared->bPlane ? pixelCount<true>(*pPrepared, i, j, &n)
                             : pixelCount<false>(*pPrepared, i, j, &n);
}

std::uint64_t deepPixelIterations(const preparedView* pPrepared, std::uint32_t i, std::uint32_t j) {
    std::uint64_t n = 0;
    (void)(pPrepared->bPlane ? pixelCount<true>(*pPrepared, i, j, &n)
                             : pixelCount<false>(*pPrepared, i, j, &n));
    return n;
}

} // namespace tessra::deep
