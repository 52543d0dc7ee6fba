// Newton's method towards the nucleus of a period near the reference: the root c of V_P(c) = 0
// (planeset, V_0 = 0, V_{n+1} = V_n^2 + c). Each iteration runs the orbit of the current guess
// as a perturbation of the reference's orbit in extended range, with its derivative by c, and
// rebases where the guess's orbit comes closer to 0 than to the reference (as pixels do).
#include "period.hpp"

namespace tessra::deep {

namespace {

constexpr int iMaxNewtonSteps = 64;
// An orbit value of at least 2^8 has escaped: the guess is no nucleus, and its orbit would grow
// until the exponent itself overflows.
constexpr std::int64_t iEscapedExp = 8;

bool stopped(const std::atomic<std::uint32_t>* pbStop) {
    return pbStop != nullptr && pbStop->load(std::memory_order_relaxed) != 0;
}

// a / b, b not 0.
cfx quotient(const cfx& a, const cfx& b) {
    const fx n = norm(b);
    const cfx p = a * cfx{b.re, -b.im, b.e};
    return normalized(p.re / n.m, p.im / n.m, p.e - n.e);
}

// V_P of the point at offset dc from the reference, and its derivative by c, into *pw, *pd;
// false on a stop. A guess whose orbit escapes gives a derivative of 0 (no nucleus there).
bool periodValue(const referenceOrbit& o, std::uint64_t iPeriod, const cfx& dc,
                 const std::atomic<std::uint32_t>* pbStop, cfx* pw, cfx* pd) {
    const cfx zero = {0.0, 0.0, iZeroExp};
    const cfx one = toCfx(1.0, 0.0);
    cfx z = zero; // the guess's V_n minus the reference's V_k
    cfx d = zero; // d V_n / dc
    std::uint64_t k = 0;
    for (std::uint64_t n = 0; n < iPeriod; n++) {
        if ((n & 4095) == 4095 && stopped(pbStop))
            return false;
        const cfx v = orbitValue(o, k);
        d = scaledBy2((v + z) * d) + one;
        z = z * (scaledBy2(v) + z) + dc;
        k++;
        const cfx w = orbitValue(o, k) + z;
        if (w.e >= iEscapedExp) {
            *pw = w;
            *pd = zero;
            return true;
        }
        if (norm(w) < norm(z) || k == o.iLast) {
            z = w;
            k = 0;
        }
    }
    *pw = orbitValue(o, k) + z;
    *pd = d;
    return true;
}

} // namespace

bool findNucleus(const referenceOrbit& o, std::uint64_t iPeriod, const fx& maxOffset,
                 const fx& tolerance, const std::atomic<std::uint32_t>* pbStop, nucleus* pFound) {
    pFound->bFound = false;
    cfx dc = {0.0, 0.0, iZeroExp};
    const fx maxNorm = maxOffset * maxOffset;
    // On its way Newton's method may pass far outside.
    const fx wanderNorm = maxNorm * normalized(1.0, 40);
    const fx toleranceNorm = tolerance * tolerance;
    for (int i = 0; i < iMaxNewtonSteps; i++) {
        cfx w, d;
        if (!periodValue(o, iPeriod, dc, pbStop, &w, &d))
            return false;
        if (d.re == 0.0 && d.im == 0.0)
            return true;
        const cfx step = quotient(w, d);
        dc = dc + cfx{-step.re, -step.im, step.e};
        if (wanderNorm < norm(dc))
            return true;
        if (norm(step) < toleranceNorm) {
            if (maxNorm < norm(dc))
                return true;
            pFound->bFound = true;
            pFound->dc = dc;
            pFound->iSteps = i + 1;
            return true;
        }
    }
    return true;
}

} // namespace tessra::deep
