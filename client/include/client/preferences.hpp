// The viewer's remembered choices: what the user last chose (the palette, the colouring), kept in a
// small text file of our own so that the next start shows it again.
//
// The file is $XDG_CONFIG_HOME/tessra/preferences, or ~/.config/tessra/preferences when
// XDG_CONFIG_HOME is not set or not an absolute path. It reads
//     tessra-preferences 1
//     palette NAME-OR-PATH
//     colouring MODE,DENSITY,OFFSET
// one "key value" a line (the value is the rest of the line). A file of another first line,
// of a later version, with a line that is not "key value" or a value that cannot be used, is
// ignored as a whole, with one line on stderr; a missing file is no news. The file is written
// whole to a temporary file beside it and renamed over it, so that a reader never finds half
// of it; a folder that cannot be made or written costs one line on stderr and nothing else.
#pragma once

#include <string>

#include "common/colouring.hpp"

// The version this program writes and reads; a file of a later one is left alone.
constexpr unsigned int iPreferencesVersion = 1;

struct clientPreferences {
    // The palette last chosen: a built-in palette's name or a palette file's absolute path;
    // empty when none is kept.
    std::string sPalette;
    // The colouring last chosen (mode, density, offset), when one is kept.
    bool bColouring = false;
    colouringChoice oColouring;
};

// The file's path; empty when neither XDG_CONFIG_HOME nor HOME gives a folder.
std::string preferencesPath();

// Reads the preferences into *pPrefs. True when the file was read; false when it is missing
// (psProblem empty) or was ignored (the reason, one sentence naming the file, in *psProblem;
// *pPrefs is then untouched). *pbNewer (when not null) tells whether the file is of a later
// version: the program then leaves it as it is, never writing over it.
bool readPreferences(clientPreferences* pPrefs, std::string* psProblem, bool* pbNewer = nullptr);
// The same from the file's text (for the reader above and the tests).
bool parsePreferences(const std::string& sText, clientPreferences* pPrefs, std::string* psWhy,
                      bool* pbNewer = nullptr);

// Writes the preferences. False with the reason in *psProblem (one sentence naming the file).
bool writePreferences(const clientPreferences& prefs, std::string* psProblem);
