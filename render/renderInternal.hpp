// What the sources of tessra-render share among themselves: its messages, its output file and
// the progress bar's mark for the signal thread. Not installed, not for the tests.
#pragma once

#include <cstdio>
#include <functional>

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
// Takes pPath as the temporary file (made by another program: ffmpeg's video), removed on a
// signal or a failure like the program's own.
void adoptTemp(const char* pPath);
// Takes pPath as a private folder of the program's (made by mkdtemp), removed with its files on
// a signal, or by removeTempFolder at the end.
void adoptTempFolder(const char* pPath);
void removeTempFolder();
// Renames the temporary file over pOutput; false with errno when it cannot.
bool renameTempTo(const char* pOutput);

// Renders the view into pOutput: "-" is standard output; a device or FIFO is written in place;
// a regular file (or a new one), through symbolic links, gets a temporary file beside it,
// streamed strip by strip, synced and renamed over it at the end. A target that cannot be
// written is refused before anything is computed. 0, or 1 after a failure (its message
// printed, no temporary file left).
int writePictureFile(const char* pOutput, const renderCalculation& oCalc, const renderView& oView,
                     const pictureView& oPicture, const unsigned char abRGB[256][3],
                     bool bProgress);

// Writes the output through fWrite, which gets the open file and the name to show in its
// messages and answers 0, or 1 after its message. The output is placed as writePictureFile
// places a picture (standard output, a device or FIFO in place, or a temporary file beside it,
// synced and renamed over it only when fWrite succeeded).
using outputWriter = std::function<int(std::FILE*, const char*)>;
int writeOutput(const char* pOutput, const outputWriter& fWrite);

// A part file (renderParts.cpp): its first line before the picture's header (*piPrefix: where
// the header begins), and its trailer after the part's image data (which begins at iData),
// with the Adler-32 sum of its rows. 0, or 1 after the message.
int beginPartFile(std::FILE* pFile, const char* pShown, const renderView& oView, long* piPrefix);
int endPartFile(std::FILE* pFile, const char* pShown, const renderView& oView,
                unsigned long ulAdler, long iPrefix, long iData);

// Takes the option pName (and its value, "--name VALUE" or "--name=VALUE", into *ppValue; a
// flag when ppValue is null) out of argv, before any "--"; 1 when it was there, 0 when not, -1
// when its value is missing. The options that are not the picture's own (--part, the zoom
// video's) are read so before the picture's options.
int takeOption(int* pArgc, char** argv, const char* pName, const char** ppValue);

// tessra-render --zoom-video (zoomVideo.cpp): the whole program for a zoom video.
int zoomVideoMain(int argc, char** argv);
