// The colourings: the kept values of a pixel and their slots.
#include "common/colouring.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by the value of colouringMode, so the order must follow the enum. The names are also
// part of the text form: renaming one makes texts written earlier unreadable.
const char* const apszModes[] = {"bands", "smooth", "distance"};

// A finite number, the whole text; the rest of the text after it in *ppEnd.
bool readNumber(const char* psz, double* pd, const char** ppEnd) {
    char* pEnd = nullptr;
    // strtod sets errno on a range error but doesn't clear it on success, so an older error would
    // otherwise refuse a good number. It also accepts "inf" and "nan", which isfinite turns away.
    errno = 0;
    double d = std::strtod(psz, &pEnd);
    if (pEnd == psz || errno != 0 || !std::isfinite(d))
        return false;
    *pd = d;
    *ppEnd = pEnd;
    return true;
}

// 1 + (floor(v * density + offset) mod 255), for the continuous colourings.
inline std::uint8_t wrappedSlot(double v, double dDensity, double dOffset) {
    // With density 4 and offset 0, v = 10.5 gives 42 and slot 43; v = 63.75 gives 255, which wraps
    // to slot 1.
    double t = std::floor(v * dDensity + dOffset);
    if (!(std::fabs(t) < 9e15)) // NaN, or so large that the slot is meaningless
        return 1;
    long long i = (long long)t % 255;
    // The remainder takes the sign of t: -1 stays -1 and becomes 254, slot 255. The result thus
    // lies in 1 to 255 and slot 0 stays free for inside points.
    if (i < 0)
        i += 255;
    return (std::uint8_t)(1 + i);
}

} // namespace

bool colouringDensityValid(double d) {
    // A NaN fails both comparisons and is refused.
    return d >= dColouringDensityMin && d <= dColouringDensityMax;
}

bool colouringOffsetValid(double d) {
    return d >= -dColouringOffsetMax && d <= dColouringOffsetMax;
}

const char* colouringModeName(colouringMode e) {
    // A value outside the enum gets the name of Bands, matching the default branch of colourSlot.
    unsigned int i = (unsigned int)e;
    return i < 3 ? apszModes[i] : apszModes[0];
}

bool colouringModeFromName(const char* psz, colouringMode* pe) {
    for (unsigned int i = 0; i < 3; i++)
        if (psz != nullptr && std::strcmp(psz, apszModes[i]) == 0) {
            *pe = (colouringMode)i;
            return true;
        }
    return false;
}

std::string colouringText(const colouringChoice& c) {
    // The longest text fits: 8 letters, two commas, two numbers of at most 24 characters and the
    // zero make 59.
    char ac[96];
    std::snprintf(ac, sizeof ac, "%s,%.17g,%.17g", colouringModeName(c.eMode), c.dDensity,
                  c.dOffset);
    return ac;
}

bool readColouringText(const char* psz, colouringChoice* pChoice) {
    const char* pComma = psz != nullptr ? std::strchr(psz, ',') : nullptr;
    // At most 15 characters of name leave room for the zero in acMode.
    if (pComma == nullptr || pComma - psz >= 16)
        return false;
    char acMode[16];
    std::memcpy(acMode, psz, (std::size_t)(pComma - psz));
    acMode[pComma - psz] = '\0';
    colouringChoice c;
    const char* pEnd = nullptr;
    // The order of the tests matters: each number starts where pEnd was left by the one before,
    // and the final test refuses trailing text. Everything is read into the local c, so a failure
    // at any point leaves *pChoice as it was.
    if (!colouringModeFromName(acMode, &c.eMode) || !readNumber(pComma + 1, &c.dDensity, &pEnd) ||
        *pEnd != ',' || !readNumber(pEnd + 1, &c.dOffset, &pEnd) || *pEnd != '\0' ||
        !colouringDensityValid(c.dDensity) || !colouringOffsetValid(c.dOffset))
        return false;
    *pChoice = c;
    return true;
}

void rawValues(const rawPixel* paRaw, unsigned int iSizeX, double dLimit, double dPixel,
               rawValue* paValues) {
    // This is a squared radius, to be compared with dZ2, which is |z|^2.
    const double dRaw = dLimit > TESSRA_RAW_LIMIT ? dLimit : TESSRA_RAW_LIMIT;
    const double dLnRaw = std::log(dRaw);
    // Without a usable pixel size the term is 0, so distances are then measured in units of the
    // plane.
    const double dLog2Pixel = dPixel > 0.0 && std::isfinite(dPixel) ? std::log2(dPixel) : 0.0;
    for (unsigned int k = 0; k < iSizeX; k++) {
        const rawPixel& p = paRaw[k];
        rawValue& v = paValues[k];
        v.iIterations = p.iIterations;
        // Set before the test below, so that a skipped pixel still has defined values.
        v.fFraction = 0.0f;
        v.fDistance = 0.0f;
        if (p.iIterations == TESSRA_RAW_INSIDE || p.iExtra == TESSRA_RAW_NO_RADIUS ||
            !std::isfinite(p.dZ2))
            continue;
        const double dLnZ2 = std::log(p.dZ2);
        // At dZ2 = dRaw the quotient is 1 and the fraction iExtra + 1; at dRaw squared it is 2 and
        // the fraction iExtra.
        v.fFraction = (float)((double)p.iExtra + 1.0 - std::log2(dLnZ2 / dLnRaw));
        // |z| ln|z| / |dz| = sqrt(|z|^2 / |dz|^2) * ln|z|^2 / 2; a derivative that overflowed
        // puts the pixel on the boundary.
        double dLog2 = -1000.0;
        // Working with sums of logarithms keeps the quotient of very large or very small squares
        // from overflowing. Subtracting dLog2Pixel turns the distance into pixels.
        if (p.dDz2 > 0.0 && std::isfinite(p.dDz2))
            dLog2 =
                0.5 * (std::log2(p.dZ2) - std::log2(p.dDz2)) + std::log2(0.5 * dLnZ2) - dLog2Pixel;
        v.fDistance = (float)(dLog2 < -1000.0 ? -1000.0 : dLog2 > 1000.0 ? 1000.0 : dLog2);
    }
}

std::uint8_t colourSlot(const rawValue& v, const colouringChoice& c, unsigned int iMaxColors) {
    if (v.iIterations == TESSRA_RAW_INSIDE)
        return 0;
    switch (c.eMode) {
    case colouringMode::smooth:
        // Added as doubles, since a float sum would lose the fraction at large counts.
        return wrappedSlot((double)v.iIterations + (double)v.fFraction, c.dDensity, c.dOffset);
    case colouringMode::distance:
        return wrappedSlot((double)v.fDistance, c.dDensity, c.dOffset);
    case colouringMode::bands:
    default: {
        // The plug-ins' formula: ((n mod (iMaxColors - 1)) + 1) mod 256, a count below 2 as 2.
        const std::uint32_t m = iMaxColors < 2 ? 1 : iMaxColors - 1;
        // With 256 colours m is 255: count 254 gives slot 255 and count 255 gives slot 1. With
        // more than 256 colours the cast wraps, so slot 0 can occur here too.
        return (std::uint8_t)(v.iIterations % m + 1);
    }
    }
}

void colourValues(const rawValue* paValues, std::size_t iCount, const colouringChoice& c,
                  unsigned int iMaxColors, std::uint8_t* pabSlots) {
    // One loop per colouring, so that a window's recolouring runs without a choice per pixel.
    switch (c.eMode) {
    // The loops for Smooth and Distance repeat the formulas of colourSlot; a change in one place
    // must be made in the other, or single pixels and whole runs would differ in colour.
    case colouringMode::smooth:
        for (std::size_t k = 0; k < iCount; k++) {
            const rawValue& v = paValues[k];
            pabSlots[k] = v.iIterations == TESSRA_RAW_INSIDE
                              ? 0
                              : wrappedSlot((double)v.iIterations + (double)v.fFraction, c.dDensity,
                                            c.dOffset);
        }
        return;
    case colouringMode::distance:
        for (std::size_t k = 0; k < iCount; k++) {
            const rawValue& v = paValues[k];
            pabSlots[k] = v.iIterations == TESSRA_RAW_INSIDE
                              ? 0
                              : wrappedSlot((double)v.fDistance, c.dDensity, c.dOffset);
        }
        return;
    case colouringMode::bands:
    default:
        for (std::size_t k = 0; k < iCount; k++)
            pabSlots[k] = colourSlot(paValues[k], c, iMaxColors);
        return;
    }
}
