// tessra-render: a view of a fractal plug-in rendered at any size into a Tessra picture file,
// computed in strips of lines so that memory stays bounded whatever the size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plugin.hpp"

// The view to render: the plane point of the bottom line's first pixel, the step along a line,
// the iteration and escape limits, as the viewer window keeps them.
struct renderView {
    unsigned int iSizeX;
    unsigned int iSizeY;
    double xa;
    double ya;
    double xdx;
    double ydx;
    double dLimit;
    std::uint32_t iMaxIterations;
    std::uint32_t iMaxColors;
    unsigned int bMultiplied; // line starts by the remote rule, else by the running sum
};

// The start of every line, bottom line (0) first, by the running sum of the local calculation:
// line j+1 starts one step across from line j. The viewer's local thread forms them the same
// way, so the pixels agree bit for bit. pStarts holds 2 * iSizeY doubles (x, y per line).
void addedLineStarts(const renderView* pView, double* pStarts);

// The start of line j by the remote rule: the step across multiplied by the line number.
void multipliedLineStart(const renderView* pView, unsigned int j, double* pX, double* pY);

// Every line start by the view's rule (bMultiplied), into 2 * iSizeY doubles.
void lineStarts(const renderView* pView, double* pStarts);

// The image rows of each strip: enough strips to overlap computing with writing, each at most
// about 32 MiB, at least one row.
unsigned int stripRows(unsigned int iSizeX, unsigned int iSizeY);

// Computes the lines jFirst..jEnd-1 of the view with iThreads local threads into pRows: line j
// goes to row (jEnd - 1 - j), iStride bytes a row, so the rows read top to bottom as in the
// picture. pStarts: the line starts of addedLineStarts. pDone counts the finished lines.
void computeLocalLines(pFctCalculateFractal pFct, const renderView* pView, const double* pStarts,
                       unsigned int jFirst, unsigned int jEnd, unsigned int iThreads,
                       unsigned char* pRows, std::size_t iStride,
                       std::atomic<std::uint64_t>* pDone);

class pictureStream;

// Computes the picture strip by strip, top to bottom, with iThreads local threads, and streams
// each strip to pStream (begun, not ended) while the next is computed; with pStream null it
// only computes. bProgress: a progress bar on stderr. 0, or 1 after a failure (reported).
int renderStrips(pFctCalculateFractal pFct, const renderView* pView, unsigned int iThreads,
                 pictureStream* pStream, bool bProgress);

// The whole program: parses argv, renders, answers the exit code (0, 1 or 2).
int renderMain(int argc, char** argv);
