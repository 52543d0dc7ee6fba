// Supersampling: the samples' view, and the averaging of a strip of samples into true colour.
#include "render/supersample.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

bool supersampleView(const renderView& view, unsigned int iFactor, renderView* pSamples) {
    renderView o = view;
    o.iSizeX = view.iSizeX * iFactor;
    o.iSizeY = view.iSizeY * iFactor;
    if (iFactor <= 1) {
        *pSamples = o;
        return true;
    }
    const planeView& v = view.oView;
    // Enough bits for the finer step: the view's own and a margin.
    long iBits = std::max(v.isDeep() ? v.pDeep->bits() : 53L,
                          deepPrecision(v.xa, v.ya, v.xdx, v.ydx, v.iStepExp)) +
                 64;
    mpfrValue x(iBits), y(iBits), sx(iBits), sy(iBits), t(iBits);
    viewStart(v, iBits, x.v, y.v);
    viewStep(v, iBits, sx.v, sy.v);
    // The first sample lies c = (1 - K) / 2K steps along and across from the first pixel; the
    // step across a line is the step turned by 90 degrees, (-sy, sx).
    double c = (1.0 - (double)iFactor) / (2.0 * (double)iFactor);
    mpfr_mul_d(t.v, sx.v, c, MPFR_RNDN);
    mpfr_add(x.v, x.v, t.v, MPFR_RNDN);
    mpfr_mul_d(t.v, sy.v, c, MPFR_RNDN);
    mpfr_sub(x.v, x.v, t.v, MPFR_RNDN);
    mpfr_mul_d(t.v, sy.v, c, MPFR_RNDN);
    mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
    mpfr_mul_d(t.v, sx.v, c, MPFR_RNDN);
    mpfr_add(y.v, y.v, t.v, MPFR_RNDN);
    mpfr_div_ui(sx.v, sx.v, iFactor, MPFR_RNDN);
    mpfr_div_ui(sy.v, sy.v, iFactor, MPFR_RNDN);
    if (!setViewCoordinates(&o.oView, x.v, y.v, sx.v, sy.v, o.iSizeX, o.iSizeY))
        return false;
    *pSamples = o;
    return true;
}

void averageSamples(const unsigned char* pbSamples, std::size_t cbSamples, unsigned int iFactor,
                    unsigned int cx, unsigned int cRows, const unsigned char abRGB[256][3],
                    unsigned char* pbOut, std::size_t cbOut) {
    const unsigned int K = iFactor;
    const std::uint32_t iCount = K * K;
    // One row of sums at a time: the K sample rows of an output row are added column by
    // column into it, then divided.
    std::vector<std::uint32_t> vSums((std::size_t)cx * 3);
    for (unsigned int r = 0; r < cRows; ++r) {
        std::fill(vSums.begin(), vSums.end(), 0u);
        for (unsigned int t = 0; t < K; ++t) {
            const unsigned char* pb = pbSamples + ((std::size_t)r * K + t) * cbSamples;
            std::uint32_t* pSum = vSums.data();
            for (unsigned int i = 0; i < cx; ++i, pSum += 3)
                for (unsigned int s = 0; s < K; ++s) {
                    const unsigned char* pRGB = abRGB[*pb++];
                    pSum[0] += pRGB[0];
                    pSum[1] += pRGB[1];
                    pSum[2] += pRGB[2];
                }
        }
        unsigned char* pOut = pbOut + (std::size_t)r * cbOut;
        for (std::size_t k = 0; k < vSums.size(); ++k)
            pOut[k] = (unsigned char)((vSums[k] + iCount / 2) / iCount);
    }
}
