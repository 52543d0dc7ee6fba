// Palettes from files, beside the built-in ones: colour maps (".map": one colour a line, red
// green blue as decimal numbers 0 to 255, separated by white space) and GIMP gradients (the
// "GIMP Gradient" text format, sampled into the slots). Both give 256 colours whose slot 0 is
// black, the set's interior, as in every built-in palette.
//
// A colour map: line i (blank lines and lines that begin with '#' or ';' not counted) gives
// slot i; the first colour is read and checked but slot 0 stays black. Text after the three
// numbers of a line is ignored (files often carry a colour's name there). A map of N colours,
// 2 <= N < 256, repeats colours 1 to N-1 over slots 1 to 255 (slot v gets colour
// 1 + (v - 1) mod (N - 1)), so a short map cycles as the built-in palettes do.
//
// A gradient: the line "GIMP Gradient", an optional "Name: ..." line, the number of segments,
// then one line a segment: left, middle and right position (0 <= left <= middle <= right <=
// 1), the left colour and the right colour as red green blue alpha (0 to 1), the blending type
// (0 linear, 1 curved, 2 sine, 3 sphere increasing, 4 sphere decreasing, 5 step) and the
// colouring type (0 RGB, 1 HSV anticlockwise, 2 HSV clockwise); the two numbers of newer files
// after those (how the end colours are chosen) are read and ignored, and so is alpha. Slot v,
// 1 to 255, takes the gradient's colour at (v - 1) / 254.
//
// A file is refused, with a sentence naming it, the line and what is wrong, when it cannot be
// read, is not a regular file, is larger than 1 MiB (told from its size, before a byte is
// read) or breaks the rules above; the caller's colours are then left as they were.
#pragma once

#include <cstddef>

#include "platform/types.hpp"

// The largest palette file read.
constexpr std::size_t cbPaletteFileMax = (std::size_t)1 << 20;

// Reads the palette file pszFile (a gradient when its first line is "GIMP Gradient", else a
// colour map) into abRGB. False with the reason in pszError (cbError bytes, may be 0), abRGB
// unchanged.
bool readPaletteFile(const char* pszFile, BYTE abRGB[256][3], char* pszError, std::size_t cbError);

// The same for a file's text already in memory; pszName names it in the messages.
bool parsePaletteText(const char* pszName, const char* pchText, std::size_t cbText,
                      BYTE abRGB[256][3], char* pszError, std::size_t cbError);

// Whether a palette's name, as a picture keeps it, names a file: a built-in palette's name has
// no '/', a file is kept by its absolute path.
bool paletteNameIsFile(const char* pszName);

// The name under which a picture keeps the palette file pszFile, into pszName (cbName bytes):
// its absolute path, symbolic links resolved, when that is printable ASCII and fits (a
// picture's text is ASCII); else "(file)", which names no palette, so that such a picture
// opens with the default palette.
void paletteFileName(const char* pszFile, char* pszName, std::size_t cbName);

// The colours of the palette a picture or a preference names: a built-in palette by its name,
// or a file by its path. False with the reason in pszError when there is no such built-in
// palette or the file cannot be used.
bool paletteColorsByName(const char* pszName, BYTE abRGB[256][3], char* pszError,
                         std::size_t cbError);
