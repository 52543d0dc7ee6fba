// List files, read as the viewer reads its plug-in and pipe lists: one entry per line.
#pragma once

#include <string>
#include <vector>

// Reads the entries of a list file in text mode: each read takes at most 1022 characters of a
// line (a longer line gives several entries), the first line feed ends the entry, nothing else
// is trimmed (blanks stay, an empty line is an entry with the empty text). Returns false when
// the file cannot be opened or read.
bool readListFile(const char* pszPath, std::vector<std::string>& asEntries);
