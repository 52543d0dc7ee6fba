// The built-in palettes of the graphics layer, by number and by name, usable without a window
// (a batch renderer writes them into its pictures). Each is a table of 256 colours: slot 0 is
// black, the set's interior; slots 1 to 255 form a closed colour cycle (the colour after slot
// 255 is slot 1's, without a seam), and every slot v contrasts strongly with its partner
// v XOR 0x80 under the display's inversion (GpiInvertSlot), so an inverted outline shows on
// every colour. Palette 0 is the default of every window.
#pragma once

#include "platform/types.hpp"

// The number of built-in palettes (at least six).
ULONG builtinPaletteCount();
// The name of palette iPalette ("Tessra", "Ember", ...), or null past the last one.
const char* builtinPaletteName(ULONG iPalette);
// The number of the palette called pszName (letter case counts), or -1.
LONG builtinPaletteByName(const char* pszName);
// The colours of palette iPalette as red, green, blue; false past the last one.
bool builtinPaletteColors(ULONG iPalette, BYTE abRGB[256][3]);
// The same colours in the platform's palette entry form, 0x00RRGGBB (for GpiCreatePalette).
bool builtinPaletteEntries(ULONG iPalette, ULONG aulEntries[256]);
// Any 256 colours as red, green, blue in that entry form.
void paletteEntriesOf(const BYTE abRGB[256][3], ULONG aulEntries[256]);
