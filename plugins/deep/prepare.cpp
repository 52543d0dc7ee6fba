// Prepare and release of a deep view: the checks, the precision, the reference point, its orbit
// and the BLA tables.
#include "extendedRoot.hpp"
#include "period.hpp"
#include "referenceOrbit.hpp"

#include <cmath>
#include <cstdlib>
#include <new>

namespace tessra::deep {

namespace {

// The most bits a view may ask for (a width near 2^-16,000,000).
constexpr std::uint64_t iMaxBits = std::uint64_t(1) << 24;
// Step exponents beyond this are refused, far inside what the extended range adds up safely.
constexpr std::int64_t iMaxStepExp = std::int64_t(1) << 40;

bool usable(const deepView* pView) {
    return pView != nullptr && pView->cbSize >= sizeof(deepView) && pView->pszXa != nullptr &&
           pView->pszYa != nullptr && std::isfinite(pView->dXdxMant) &&
           std::isfinite(pView->dYdxMant) && pView->iStepExp < iMaxStepExp &&
           pView->iStepExp > -iMaxStepExp;
}

// The binary exponent of the larger step part, or of a step 2^-64 below the point when the step
// is zero (every pixel at the same point).
std::int64_t stepExponent(const deepView& v, long iTopExp) {
    const double dLarger = std::fmax(std::fabs(v.dXdxMant), std::fabs(v.dYdxMant));
    if (dLarger == 0.0)
        return iTopExp - 64;
    return v.iStepExp + std::ilogb(dLarger);
}

long exponentOf(mpfr_srcptr x) {
    return mpfr_zero_p(x) ? 0 : mpfr_get_exp(x);
}

struct mpfrPoint {
    mpfr_t x, y, t;
    explicit mpfrPoint(mpfr_prec_t iBits) { mpfr_inits2(iBits, x, y, t, (mpfr_ptr)0); }
    ~mpfrPoint() { mpfr_clears(x, y, t, (mpfr_ptr)0); }
    mpfrPoint(const mpfrPoint&) = delete;
    mpfrPoint& operator=(const mpfrPoint&) = delete;
};

// x += a * i * 2^e, exactly at the point's precision.
void addSteps(mpfrPoint& p, mpfr_ptr x, double a, long i, std::int64_t e) {
    mpfr_set_d(p.t, a, MPFR_RNDN);
    mpfr_mul_si(p.t, p.t, i, MPFR_RNDN);
    mpfr_mul_2si(p.t, p.t, e, MPFR_RNDN);
    mpfr_add(x, x, p.t, MPFR_RNDN);
}

// The bits for the view: the point's top bit down to the step's, with a margin for the step's
// own mantissa, the pixel index and the orbit's rounding; at least what the strings carry.
std::uint64_t precisionFor(const deepView& v) {
    mpfrPoint probe(64);
    mpfr_set_str(probe.x, v.pszXa, 0, MPFR_RNDN);
    mpfr_set_str(probe.y, v.pszYa, 0, MPFR_RNDN);
    long iTop = std::max(exponentOf(probe.x), exponentOf(probe.y));
    iTop = std::max(iTop, 2L);
    const std::int64_t iStep = stepExponent(v, iTop);
    const std::int64_t iBits = std::max<std::int64_t>(iTop - iStep + 128, v.iPrecision);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(iBits, 64));
}

// The reference point as sums of two doubles, for the pre-tests.
void splitPoint(mpfrPoint& c, preparedView& p) {
    p.dRefXHi = mpfr_get_d(c.x, MPFR_RNDN);
    mpfr_sub_d(c.t, c.x, p.dRefXHi, MPFR_RNDN);
    p.dRefXLo = mpfr_get_d(c.t, MPFR_RNDN);
    p.dRefYHi = mpfr_get_d(c.y, MPFR_RNDN);
    mpfr_sub_d(c.t, c.y, p.dRefYHi, MPFR_RNDN);
    p.dRefYLo = mpfr_get_d(c.t, MPFR_RNDN);
}

// The reference point (the exact point of pixel (iRefX, iRefY)) at the view's precision; false
// when a coordinate does not read as a number.
bool referencePoint(const deepView& v, preparedView& p, mpfrPoint& c) {
    if (mpfr_set_str(c.x, v.pszXa, 0, MPFR_RNDN) != 0 ||
        mpfr_set_str(c.y, v.pszYa, 0, MPFR_RNDN) != 0 || !mpfr_number_p(c.x) || !mpfr_number_p(c.y))
        return false;
    const long i = p.iRefX;
    const long j = p.iRefY;
    addSteps(c, c.x, v.dXdxMant, i, v.iStepExp);
    addSteps(c, c.x, v.dYdxMant, -j, v.iStepExp);
    addSteps(c, c.y, v.dYdxMant, i, v.iStepExp);
    addSteps(c, c.y, v.dXdxMant, j, v.iStepExp);
    splitPoint(c, p);
    return true;
}

// The largest |dc| of the view: the farthest corner from the reference point.
fx largestOffset(const deepView& v, const preparedView& p) {
    if (p.dcRef.re != 0.0 || p.dcRef.im != 0.0) {
        fx largest = {0.0, iZeroExp};
        for (const double di : {-double(p.iRefX), double(v.iSizeX) - 1.0 - p.iRefX})
            for (const double dj : {-double(p.iRefY), double(v.iSizeY) - 1.0 - p.iRefY}) {
                const cfx dc = normalized(di * v.dXdxMant - dj * v.dYdxMant,
                                          di * v.dYdxMant + dj * v.dXdxMant, v.iStepExp) +
                               p.dcRef;
                const fx m = magnitude(dc);
                if (largest < m)
                    largest = m;
            }
        return largest;
    }
    const double di = std::max<double>(p.iRefX, double(v.iSizeX) - 1.0 - p.iRefX);
    const double dj = std::max<double>(p.iRefY, double(v.iSizeY) - 1.0 - p.iRefY);
    const double d = std::hypot(di, dj) * std::hypot(v.dXdxMant, v.dYdxMant);
    return d > 0.0 ? normalized(d, v.iStepExp) : fx{0.0, iZeroExp};
}

// The integer nearest to d (no library call: the plug-in links only what prepare must).
double nearestInteger(double d) {
    if (!(std::fabs(d) < 0x1p51))
        return d;
    return (d + 0x1.8p52) - 0x1.8p52;
}

// x += m 2^e.
void addScaled(mpfrPoint& q, mpfr_ptr x, double m, std::int64_t e) {
    mpfr_set_d(q.t, m, MPFR_RNDN);
    mpfr_mul_2si(q.t, q.t, e, MPFR_RNDN);
    mpfr_add(x, x, q.t, MPFR_RNDN);
}

// planeset's repeating reference: the orbit of the nucleus at offset dc from c to its period,
// with the reference pixel's offset from it and the view's largest offset from it.
bool nucleusOrbit(const deepView& v, preparedView& p, mpfrPoint& c, const nucleus& n,
                  std::int64_t iStepExp, std::uint64_t iPeriod,
                  const std::atomic<std::uint32_t>* pbStop, fx* pdcMax) {
    // The nucleus rounded to a multiple of 2^-24 steps, so that the offset of a pixel near the
    // reference pixel from it is a double sum without rounding (the reference pixel's is exact).
    const std::int64_t iUnit = iStepExp - 24;
    const double dUnits = n.dc.e - iUnit < 60 ? powerOfTwo(n.dc.e - iUnit) : 0.0;
    const double dRe = nearestInteger(n.dc.re * dUnits);
    const double dIm = nearestInteger(n.dc.im * dUnits);
    if (dRe == 0.0 && dIm == 0.0) {
        // The reference pixel's point is that rounded nucleus: its orbit, paused at index P,
        // is the one wanted.
        p.iPeriod = iPeriod;
        return true;
    }
    mpfrPoint q(mpfr_get_prec(c.x));
    mpfr_set(q.x, c.x, MPFR_RNDN);
    mpfr_set(q.y, c.y, MPFR_RNDN);
    addScaled(q, q.x, dRe, iUnit);
    addScaled(q, q.y, dIm, iUnit);
    p.dcRef = normalized(-dRe, -dIm, iUnit);
    splitPoint(q, p);
    freeOrbit(&p.main);
    mpfrOrbit o(true, q.x, q.y);
    if (!o.run(p.dLimit, iPeriod, pbStop, &p.main))
        return false;
    p.iPeriod = o.ended() ? 0 : p.main.iLast;
    *pdcMax = largestOffset(v, p);
    return true;
}

// planeset's reference: the orbit of the reference pixel, until the ball of the view's points
// first holds 0 at an index P up to a quarter of the iteration limit (where one period costs
// far less than the limit). When Newton's method finds a
// nucleus of period P near the view, its orbit to index P instead (it repeats: V_P = 0, and a
// pixel that reaches P rebases to index 0); else the pixel's orbit goes on to the limit.
bool planeReference(const deepView& v, preparedView& p, mpfrPoint& c,
                    const std::atomic<std::uint32_t>* pbStop, fx* pdcMax) {
    mpfrOrbit centre(true, c.x, c.y);
    periodBall ball{*pdcMax, *pdcMax};
    if (!centre.run(p.dLimit, v.iMaxIterations / 4, pbStop, &p.main, &ball))
        return false;
    if (ball.iPeriod != 0) {
        const fx step = normalized(std::hypot(v.dXdxMant, v.dYdxMant), v.iStepExp);
        const fx tolerance = step * normalized(1.0, -24);
        nucleus n;
        if (!findNucleus(p.main, ball.iPeriod, *pdcMax * normalized(1.0, 1), tolerance, pbStop, &n))
            return false;
        if (n.bFound)
            return nucleusOrbit(v, p, c, n, step.e, ball.iPeriod, pbStop, pdcMax);
    }
    return centre.run(p.dLimit, v.iMaxIterations, pbStop, &p.main);
}

void copyView(bool bPlane, const deepView& v, const prepareOptions& options, preparedView& p) {
    p.bPlane = bPlane;
    p.iSizeX = v.iSizeX;
    p.iSizeY = v.iSizeY;
    p.iMaxIterations = v.iMaxIterations;
    p.iColourDivisor = v.iMaxColors < 2 ? 1 : v.iMaxColors - 1;
    p.dLimit = v.dLimit;
    p.dOffset = bPlane ? 0.0 : 0.5;
    p.iRefX = v.iSizeX / 2;
    p.iRefY = v.iSizeY / 2;
    p.dXdxMant = v.dXdxMant;
    p.dYdxMant = v.dYdxMant;
    p.iStepExp = v.iStepExp;
    p.bPretests = bPlane;
    p.bBla = options.bBla;
    p.iLanes = options.iLanes == 1 ? 1 : iMaxLanes;
    p.bDetect = options.bDetect;
    p.pFctLine = nullptr;
    deepPath path = options.path;
    if (path == deepPath::widest)
        path = deepPathUsable(deepPath::avx512) ? deepPath::avx512
               : deepPathUsable(deepPath::avx2) ? deepPath::avx2
                                                : deepPath::scalar;
    if (path == deepPath::avx512 && deepPathUsable(path))
        p.pFctLine = deepLineAvx512;
    else if (path == deepPath::avx2 && deepPathUsable(path))
        p.pFctLine = deepLineAvx2;
}

// The orbits and their tables; false on a stop or when memory runs out.
bool buildOrbits(const deepView& v, preparedView& p, mpfrPoint& c, bool bPeriodic,
                 const std::atomic<std::uint32_t>* pbStop) {
    fx dcMax = largestOffset(v, p);
    if (p.bPlane && bPeriodic) {
        if (!planeReference(v, p, c, pbStop, &dcMax))
            return false;
    } else if (!computeReferenceOrbit(p.bPlane, c.x, c.y, p.dLimit, v.iMaxIterations, pbStop,
                                      &p.main)) {
        return false;
    }
    if (p.bBla && !buildBlaTable(p.bPlane, p.dLimit, p.dOffset, dcMax, pbStop, &p.main))
        return false;
    p.pRebase = &p.main;
    if (p.bPlane)
        return true;
    p.pRebase = &p.critical;
    if (!computeCriticalOrbit(v.iMaxIterations, pbStop, &p.critical))
        return false;
    return !p.bBla || buildBlaTable(false, p.dLimit, p.dOffset, dcMax, pbStop, &p.critical);
}

} // namespace

preparedView* prepareDeep(bool bPlane, const deepView* pView,
                          const std::atomic<std::uint32_t>* pbStop, const prepareOptions& options) {
    if (!usable(pView) || (pbStop != nullptr && pbStop->load() != 0))
        return nullptr;
    const std::uint64_t iBits = precisionFor(*pView);
    if (iBits > iMaxBits || iBits > std::uint64_t(MPFR_PREC_MAX))
        return nullptr;
    void* pMemory = std::malloc(sizeof(preparedView));
    if (pMemory == nullptr)
        return nullptr;
    preparedView* p = new (pMemory) preparedView();
    copyView(bPlane, *pView, options, *p);
    bool bDone = false;
    {
        mpfrPoint c(static_cast<mpfr_prec_t>(iBits));
        bDone =
            referencePoint(*pView, *p, c) && buildOrbits(*pView, *p, c, options.bPeriodic, pbStop);
    }
    if (!bDone || (pbStop != nullptr && pbStop->load() != 0)) {
        releaseDeep(p);
        return nullptr;
    }
    return p;
}

bool deepPathUsable(deepPath path) {
    // __builtin_cpu_supports also checks that the operating system saves the registers.
    switch (path) {
    case deepPath::avx2:
        return __builtin_cpu_supports("avx2");
    case deepPath::avx512:
        return __builtin_cpu_supports("avx512f");
    default:
        return true;
    }
}

void releaseDeep(preparedView* pPrepared) {
    if (pPrepared == nullptr)
        return;
    freeOrbit(&pPrepared->main);
    freeOrbit(&pPrepared->critical);
    pPrepared->~preparedView();
    std::free(pPrepared);
}

} // namespace tessra::deep
