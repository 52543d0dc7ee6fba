// What the sources of tessra-render share among themselves: its messages, its output file and
// the progress bar's mark for the signal thread. Not installed, not for the tests.
#pragma once

#include <cstdio>

#include "picture/picture.hpp"
#include "render/render.hpp"

// "tessra-render: MESSAGE" and the usage line on stderr; answers 2.
int usageError(const char* pMessage);
// Removes the temporary file, then writes "tessra-render: " and the formatted message on
// stderr; answers 1. Only for failures that end the program.
int failure(const char* pFormat, const char* pArg1, const char* pArg2 = "");

// Ctrl-C and the other ending signals are taken by a thread of their own, which removes the
// temporary file and ends the program by the signal. Called before any other thread exists.
void watchEndSignals();
// Whether a progress bar is drawn on stderr (the signal thread then ends its line).
void setProgressShown(bool bShown);
// Removes the temporary file, if there is one.
void removeTemp();

// Renders the view into pOutput: "-" is standard output; a device or FIFO is written in place;
// a regular file (or a new one), through symbolic links, gets a temporary file beside it,
// streamed strip by strip, synced and renamed over it at the end. A target that cannot be
// written is refused before anything is computed. 0, or 1 after a failure (its message
// printed, no temporary file left).
int writePictureFile(const char* pOutput, const renderCalculation& oCalc, const renderView& oView,
                     const pictureView& oPicture, const unsigned char abRGB[256][3],
                     bool bProgress);
