// tessra-render: a view of a fractal plug-in rendered at any size into a Tessra picture file,
// computed in strips of lines so that memory stays bounded whatever the size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/colouring.hpp"
#include "common/planeView.hpp"
#include "picture/picture.hpp"

// How long, by default, a remote client waits for its server's next line (seconds).
#define RENDER_DEFAULT_PIPE_TIMEOUT 60u

// The picture to render: its size, its view and colour count, and how its line starts are
// formed. Line j starts one step across (-ydx, xdx) per line above the bottom line: by the
// running sum of the local calculation, or multiplied by j (bMultiplied, the remote rule), as the
// engine forms them; a deep view's lines start where the deep entry puts them.
struct renderView {
    unsigned int iSizeX;
    unsigned int iSizeY;
    planeView oView; // its plug-in is the one the picture is computed with
    std::uint32_t iMaxColors;
    unsigned int bMultiplied; // line starts by the remote rule, else by the running sum
    // Supersampling (render/supersample.hpp): with iSupersample K > 1 the view is that of the
    // samples, K times the picture's size each way, and the stream is true colour: each strip
    // of samples (K rows to an image row) is averaged through the colours pabRGB.
    unsigned int iSupersample = 1;
    const unsigned char (*pabRGB)[3] = nullptr;
    // Part iPart of iParts (from 1; iParts 0: the whole picture): its iPartRows rows (maybe none)
    // from row iPartTop, counted from the top (renderParts.hpp).
    unsigned int iPart = 0;
    unsigned int iParts = 0;
    unsigned int iPartTop = 0;
    unsigned int iPartRows = 0;
    colouringChoice oColouring; // Bands unless the view can be computed raw (renderMain checks)
};

// The image rows of each strip: enough strips to overlap computing with writing, each at most
// about 32 MiB, at least one row.
unsigned int stripRows(unsigned int iSizeX, unsigned int iSizeY);

// How the lines are computed: iThreads local threads, or one remote client per pipe name of
// apPipes (iPipes of them, not null) asking for the plug-in pDescription. A client whose
// server sends no line for iPipeTimeout seconds (0: never) is cut off, its lines left to the
// others.
struct renderCalculation {
    const char* pDescription;
    unsigned int iThreads;
    const char* const* apPipes;
    unsigned int iPipes;
    unsigned int iPipeTimeout = RENDER_DEFAULT_PIPE_TIMEOUT;
};

// The picture file's record of a view: the plug-in's description, the view and the palette's
// name, as the file's text chunks keep them.
pictureView pictureViewOf(const renderView& view, const char* pDescription, const char* pPalette);

// Computes the picture strip by strip, top to bottom, through the calculation engine, and
// streams each strip to pStream (begun, not ended) while the next is computed; with pStream
// null it only computes. bProgress: a progress bar on stderr. 0, or 1 after a failure (its
// message is printed).
int renderStrips(const renderCalculation* pCalc, const renderView* pView, pictureStream* pStream,
                 bool bProgress);

// The whole program: parses argv, renders, answers the exit code (0, 1 or 2).
int renderMain(int argc, char** argv);
