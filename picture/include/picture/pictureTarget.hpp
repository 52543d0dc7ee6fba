// Where a picture file is written. A picture replaces a regular file in one step (a temporary
// file beside it, renamed over it once complete); a symbolic link is followed to the file it
// names, so that the link stays; a character device or a FIFO (/dev/stdout, /dev/null, a
// pipe) is written in place where the writer allows it; anything else is refused before a
// byte is computed: a folder, a block device, a socket, a read-only file.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

enum pictureTargetKind {
    pictureTargetNew,     // nothing of that name yet: made
    pictureTargetFile,    // a regular file, replaced
    pictureTargetInPlace, // a character device or a FIFO, written as it stands
};

struct pictureTarget {
    pictureTargetKind eKind = pictureTargetNew;
    std::string sFile; // the name written: the one given, its symbolic links followed
    mode_t iMode = 0;  // the mode a new or replacing file gets (the replaced one's, if any)
};

// Finds where a picture named pszFile goes. False, with the reason as a sentence ("it is a
// folder.") in pszReason (cbReason bytes), when the target may not be written; with
// bInPlace false, devices and FIFOs are refused too.
bool findPictureTarget(const char* pszFile, bool bInPlace, pictureTarget* pTarget, char* pszReason,
                       std::size_t cbReason);

// The template for mkstemp of the temporary file beside sFile: "DIR/.NAME.XXXXXX", the name
// cut short where it would be longer than a file name may be.
std::string pictureTempTemplate(const std::string& sFile);

// The process's file mode creation mask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t pictureUmask();
