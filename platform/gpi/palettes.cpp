// The built-in palettes. Each cycle is a closed curve in colour space, run through an odd
// number of times over slots 1 to 255: the step of 128 slots between partners is then about
// half of a turn of the curve, so partners lie on opposite sides of it, and because 255 slots
// hold whole turns, slot 255 leads back to slot 1 without a seam. The number of turns shares
// no factor with 255, so no two slots fall on the same point of the curve. A small change of
// lightness with a period of 3 slots (3 divides 255, so it wraps cleanly as well) sets neighbouring
// slots apart, which makes the bands of the first iterations visible.
#include "platform/palettes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double dPi = 3.14159265358979323846;

// A closed curve: the colour at phase t (turns), each channel 0..1 before clamping.
struct curve {
    const char* pszName;
    int cTurns;   // odd: partners half a turn apart
    double dBand; // lightness change between neighbouring slots, 0..1
    int iKind;    // 0: hue circle, 1: ellipse in the plane of two colour axes
    double adCentre[3];
    double adAxisA[3];
    double adAxisB[3];
};

// Hue circles are cosines a third of a turn apart per channel; ellipses are centre + cos * A +
// sin * B, which keeps antipodes at least twice the shorter axis apart.
const curve aCurves[] = {
    // The default: about 13 slots to a full turn of saturated hues, light bands in threes.
    {"Tessra", 19, 0.16, 0, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0, 0, 0}},
    // Crimson through orange to pale yellow and back through smoky violet.
    {"Ember", 7, 0.10, 1, {0.70, 0.48, 0.35}, {0.30, 0.44, 0.25}, {0.25, 0.0, -0.30}},
    // Navy through azure to white-cyan and back through sand; the first slots (the first
    // iterations, most of a default view) go from navy towards azure.
    {"Ocean", 7, 0.10, 1, {0.385, 0.55, 0.60}, {0.365, 0.45, 0.30}, {0.25, -0.05, -0.25}},
    // Electric hues with strong light and dark bands.
    {"Neon", 11, 0.30, 0, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0, 0, 0}},
    // Night greys: black-blue to silver-white, tinted cold and warm between.
    {"Moonlight", 7, 0.08, 1, {0.54, 0.55, 0.625}, {0.38, 0.37, 0.325}, {0.20, 0.05, -0.20}},
    // The smooth cycle of one turn over all slots.
    {"Classic", 1, 0.0, 0, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0, 0, 0}},
};
constexpr ULONG cCurves = sizeof(aCurves) / sizeof(aCurves[0]);

void fill(const curve& c, BYTE abRGB[256][3]) {
    abRGB[0][0] = abRGB[0][1] = abRGB[0][2] = 0;
    for (int v = 1; v < 256; ++v) {
        // Slot 128, the partner of black slot 0, lies where the curve is lightest (t = 0).
        double t = c.cTurns * (v - 128) / 255.0;
        double ad[3];
        for (int k = 0; k < 3; ++k) {
            if (c.iKind == 0)
                ad[k] = c.adCentre[k] + c.adAxisA[k] * std::cos(2.0 * dPi * (t + k / 3.0));
            else
                ad[k] = c.adCentre[k] + c.adAxisA[k] * std::cos(2.0 * dPi * t) +
                        c.adAxisB[k] * std::sin(2.0 * dPi * t);
        }
        // Lightness bands: slots 1, 4, 7, ... as they are, the next darker, the next lighter.
        int iBand = (v - 1) % 3;
        double dScale = iBand == 0 ? 1.0 : iBand == 1 ? 1.0 - c.dBand : 1.0;
        double dLift = iBand == 2 ? c.dBand : 0.0;
        for (int k = 0; k < 3; ++k) {
            double d = ad[k] * dScale + (1.0 - ad[k]) * dLift;
            abRGB[v][k] = (BYTE)std::lround(std::clamp(d, 0.0, 1.0) * 255.0);
        }
    }
}

} // namespace

ULONG builtinPaletteCount() {
    return cCurves;
}

const char* builtinPaletteName(ULONG iPalette) {
    return iPalette < cCurves ? aCurves[iPalette].pszName : nullptr;
}

LONG builtinPaletteByName(const char* pszName) {
    if (!pszName)
        return -1;
    for (ULONG i = 0; i < cCurves; ++i)
        if (std::strcmp(aCurves[i].pszName, pszName) == 0)
            return (LONG)i;
    return -1;
}

bool builtinPaletteColors(ULONG iPalette, BYTE abRGB[256][3]) {
    if (iPalette >= cCurves)
        return false;
    fill(aCurves[iPalette], abRGB);
    return true;
}

bool builtinPaletteEntries(ULONG iPalette, ULONG aulEntries[256]) {
    BYTE abRGB[256][3];
    if (!builtinPaletteColors(iPalette, abRGB))
        return false;
    paletteEntriesOf(abRGB, aulEntries);
    return true;
}

void paletteEntriesOf(const BYTE abRGB[256][3], ULONG aulEntries[256]) {
    for (int i = 0; i < 256; ++i)
        aulEntries[i] = ((ULONG)abRGB[i][0] << 16) | ((ULONG)abRGB[i][1] << 8) | abRGB[i][2];
}
