// List files: the viewer's plug-in and pipe lists and the server's plug-in list, one entry a
// line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// How reading a list file ended.
enum class listFileEnd {
    read,       // every entry was read (and handed on)
    stopped,    // the caller's function stopped it at an entry
    unreadable, // the file cannot be opened or is no readable list file (a folder, a read
                // error, more than iListEntriesMax entries)
};

// A list with more entries is refused as unreadable, so that a device such as /dev/zero given
// as a list ends with a message instead of filling the memory.
constexpr std::size_t iListEntriesMax = 16384;

// Reads the entries of a list file in text mode: each read takes at most 1022 characters of a
// line (a longer line gives several entries), the first line feed ends the entry, a carriage
// return right before it as well (a list written with CR LF line ends reads as one with LF),
// and nothing else is trimmed (blanks stay, an empty line is an entry with the empty text; an
// entry ends at a zero byte). The whole file is read before the first entry is handed on, so an
// unreadable file hands on nothing. Then pfn is called for each entry in order; it returns nonzero
// to go on. *piErrno (when given) receives the reason of an unreadable file.
listFileEnd readListFile(const char* pszPath, unsigned int (*pfn)(void* pContext, char* pEntry),
                         void* pContext, int* piErrno = nullptr);

// The same rules; the entries are appended to asEntries.
listFileEnd readListFile(const char* pszPath, std::vector<std::string>& asEntries,
                         int* piErrno = nullptr);

// An entry as a message shows it: control characters (below 0x20, and 0x7f) as \xNN, so that
// a list cannot write terminal controls through a program's messages.
std::string printableEntry(const char* pszEntry);
