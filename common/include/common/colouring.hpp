// The colourings of a picture: Bands (the plug-ins' own bytes, the iteration count modulo the
// palette), Smooth (the continuous iteration count) and Distance (the distance estimate), and
// the values a window or a renderer keeps per pixel so that a new colouring needs no new
// computation. The choice is one small record, colouringChoice, which the viewer, the renderer,
// the picture files and the preferences keep as it is.
#pragma once

#include <cstdint>
#include <string>

#include "tessra/plugin.hpp"

enum class colouringMode : std::uint8_t { bands = 0, smooth = 1, distance = 2 };

// How a picture is coloured. Smooth and Distance map a continuous value v to the slot
// 1 + (floor(v * dDensity + dOffset) mod 255); Bands uses neither number.
struct colouringChoice {
    colouringMode eMode = colouringMode::bands;
    // Slots per iteration (Smooth) or per halving of the distance (Distance).
    double dDensity = 4.0;
    // Slots added before the wrap: turns the colours along the palette.
    double dOffset = 0.0;

    bool isBands() const { return eMode == colouringMode::bands; }
    bool operator==(const colouringChoice& o) const {
        return eMode == o.eMode && dDensity == o.dDensity && dOffset == o.dOffset;
    }
    bool operator!=(const colouringChoice& o) const { return !(*this == o); }
};

// The densities and offsets a choice may have.
constexpr double dColouringDensityMin = 1.0 / 1024;
constexpr double dColouringDensityMax = 4096.0;
constexpr double dColouringOffsetMax = 1e6; // either sign
bool colouringDensityValid(double d);
bool colouringOffsetValid(double d);

// "bands", "smooth", "distance"; and back (false, *pe untouched, for any other text).
const char* colouringModeName(colouringMode e);
bool colouringModeFromName(const char* psz, colouringMode* pe);
// The picture file's form of a choice that is not Bands: "smooth,DENSITY,OFFSET" with the
// numbers in "%.17g"; and back, checked (false, *pChoice untouched, for a bad text).
std::string colouringText(const colouringChoice& c);
bool readColouringText(const char* psz, colouringChoice* pChoice);

// What is kept of a pixel: the iteration count for Bands, the continuous count as its
// fraction beyond it (so that counts of billions keep their fraction in a float), the
// distance estimate as log2 of the distance in pixels.
struct rawValue {
    std::uint32_t iIterations; // TESSRA_RAW_INSIDE for a point that does not escape
    float fFraction;           // continuous count - iIterations
    float fDistance;           // log2(distance / pixel size), in -1000 to 1000
};
static_assert(sizeof(rawValue) == 12, "a kept pixel is 12 bytes");

// The continuous count of a raw pixel:
//   N + 1 - log2(ln|z_N|^2 / ln R^2), N = iIterations + iExtra, R^2 = max(dLimit, raw limit),
// which runs from N + 1 at |z_N| = R to N at |z_N| = R^2 and so joins the next count without a
// step (to 1e-6 of an iteration beyond the raw limit). A pixel that did not reach the raw limit
// gets its count as it is. The distance estimate: |z| ln|z| / |dz/dc|.
// Converts iSizeX raw pixels of a view with the escape limit dLimit and the pixel size
// dPixel (the length of a step along a line) into paValues.
void rawValues(const rawPixel* paRaw, unsigned int iSizeX, double dLimit, double dPixel,
               rawValue* paValues);

// The slot of one kept pixel under a choice; iMaxColors as for the plug-ins' bytes (Bands).
std::uint8_t colourSlot(const rawValue& v, const colouringChoice& c, unsigned int iMaxColors);
// Colours iCount kept pixels into pabSlots.
void colourValues(const rawValue* paValues, std::size_t iCount, const colouringChoice& c,
                  unsigned int iMaxColors, std::uint8_t* pabSlots);
