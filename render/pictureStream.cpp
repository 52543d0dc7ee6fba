// A Tessra picture written row by row through libpng.
#include "render/pictureStream.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <png.h>

// Streams a palette PNG through libpng, with the state kept behind the class. The constructor
// allocates that state, begin creates the libpng structures and writes everything before the
// pixels, writeRows counts down the rows still owed, and end closes the picture only when none are
// left. A libpng error jumps back into the helper that was running, which answers 0; the public
// method then sets bFailed, and later writeRows and end calls refuse to touch libpng.
struct pictureStreamState {
    png_structp pPng;
    png_infop pInfo;
    unsigned int iSizeX;
    unsigned int iRowsLeft;
    unsigned int bFailed;
    char* pMessage; // the stream's acMessage
};

namespace {

// libpng reports an error here and expects no return: the jump goes back to the call that
// started the libpng operation. Those calls hold no object with a destructor.
void pngError(png_structp pPng, png_const_charp pText) {
    pictureStreamState* p = (pictureStreamState*)png_get_error_ptr(pPng);
    // The limit of 256 is the size of acMessage, so a longer text is cut and still terminated. The
    // text must be copied before the jump, as nothing after it runs.
    std::snprintf(p->pMessage, 256, "%s", pText != nullptr ? pText : "PNG error");
    png_longjmp(pPng, 1);
}

// Passing an empty handler keeps libpng from printing its warnings to stderr, as its default
// handler would.
void pngWarning(png_structp, png_const_charp) {}

void formatPair(char* pBuf, std::size_t cb, double d1, double d2) {
    // Seventeen significant digits bring back exactly the same double when read: 0.1 is written as
    // 0.10000000000000001. Two values take at most 49 characters with the comma, so 80 bytes are
    // enough.
    std::snprintf(pBuf, cb, "%.17g,%.17g", d1, d2);
}

unsigned int startPng(pictureStreamState* p, std::FILE* pFile, const pictureParameters* pParams,
                      const unsigned char abRGB[256][3]) {
    // Every text is prepared before the jump target, so that nothing needs unwinding.
    char acStart[80], acStep[80], acIterations[24], acLimit[40];
    formatPair(acStart, sizeof acStart, pParams->dXa, pParams->dYa);
    formatPair(acStep, sizeof acStep, pParams->dXdx, pParams->dYdx);
    std::snprintf(acIterations, sizeof acIterations, "%u", (unsigned)pParams->iMaxIterations);
    std::snprintf(acLimit, sizeof acLimit, "%.17g", pParams->dLimit);
    png_text aText[8];
    std::memset(aText, 0, sizeof aText);
    const char* apKeys[8] = {"Software",     "Tessra-Plugin",     "Tessra-Start",
                             "Tessra-Step",  "Tessra-Iterations", "Tessra-Limit",
                             "Tessra-Lines", "Tessra-Palette"};
    const char* apValues[8] = {"Tessra",
                               pParams->pPlugin,
                               acStart,
                               acStep,
                               acIterations,
                               acLimit,
                               pParams->bMultiplied ? "multiplied" : "added",
                               pParams->pPalette};
    // Keys and values are paired by index, so both arrays must keep the same order. The strlen
    // call needs pPlugin and pPalette to be non-null.
    for (int i = 0; i < 8; i++) {
        aText[i].compression = PNG_TEXT_COMPRESSION_NONE;
        aText[i].key = (png_charp)apKeys[i];
        aText[i].text = (png_charp)apValues[i];
        aText[i].text_length = std::strlen(apValues[i]);
    }
    png_color aColors[256];
    for (int i = 0; i < 256; i++) {
        aColors[i].red = abRGB[i][0];
        aColors[i].green = abRGB[i][1];
        aColors[i].blue = abRGB[i][2];
    }

    // Each helper sets its own jump target, because a target is no longer valid once the function
    // that set it has returned.
    if (setjmp(png_jmpbuf(p->pPng)))
        return 0;
    png_init_io(p->pPng, pFile);
    // The pixels are palette slots with long runs: no row filter, and the fastest deflate
    // level, so that writing stays well behind the calculation.
    png_set_filter(p->pPng, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(p->pPng, 1);
    png_set_compression_buffer_size(p->pPng, 1u << 20);
    png_set_IHDR(p->pPng, p->pInfo, pParams->iSizeX, pParams->iSizeY, 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_PLTE(p->pPng, p->pInfo, aColors, 256);
    png_set_text(p->pPng, p->pInfo, aText, 8);
    // The header, palette and texts go out here, ahead of the pixels, so they must all be set
    // before this call.
    png_write_info(p->pPng, p->pInfo);
    return 1;
}

unsigned int writePngRows(pictureStreamState* p, const unsigned char* pRows, unsigned int iRows,
                          std::size_t iStride) {
    if (setjmp(png_jmpbuf(p->pPng)))
        return 0;
    for (unsigned int i = 0; i < iRows; i++)
        png_write_row(p->pPng, (png_const_bytep)(pRows + (std::size_t)i * iStride));
    return 1;
}

unsigned int endPng(pictureStreamState* p) {
    if (setjmp(png_jmpbuf(p->pPng)))
        return 0;
    png_write_end(p->pPng, nullptr);
    return 1;
}

} // namespace

pictureStream::pictureStream() {
    acMessage[0] = '\0';
    // Zeroed memory matters: a null pPng means not begun, and bFailed starts at 0.
    pState = (pictureStreamState*)std::calloc(1, sizeof(pictureStreamState));
    if (pState != nullptr)
        pState->pMessage = acMessage;
}

pictureStream::~pictureStream() {
    if (pState == nullptr)
        return;
    // Also reached after a failure or without end; this frees the libpng structures but neither
    // completes the picture nor closes the file.
    if (pState->pPng != nullptr)
        png_destroy_write_struct(&pState->pPng, &pState->pInfo);
    std::free(pState);
}

unsigned int pictureStream::begin(std::FILE* pFile, const pictureParameters* pParams,
                                  const unsigned char abRGB[256][3]) {
    if (pState == nullptr) {
        std::snprintf(acMessage, sizeof acMessage, "not enough memory");
        return 0;
    }
    // A second begin is refused without setting bFailed, so the picture already under way can go
    // on.
    if (pState->pPng != nullptr) {
        std::snprintf(acMessage, sizeof acMessage, "the picture is started already");
        return 0;
    }
    // pState is handed over as the error pointer, which is how pngError finds the message buffer.
    pState->pPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, pState, pngError, pngWarning);
    if (pState->pPng != nullptr)
        pState->pInfo = png_create_info_struct(pState->pPng);
    if (pState->pPng == nullptr || pState->pInfo == nullptr) {
        std::snprintf(acMessage, sizeof acMessage, "not enough memory");
        pState->bFailed = 1;
        return 0;
    }
    pState->iSizeX = pParams->iSizeX;
    pState->iRowsLeft = pParams->iSizeY;
    if (!startPng(pState, pFile, pParams, abRGB)) {
        pState->bFailed = 1;
        return 0;
    }
    return 1;
}

unsigned int pictureStream::writeRows(const unsigned char* pRows, unsigned int iRows,
                                      std::size_t iStride) {
    if (pState == nullptr || pState->pPng == nullptr || pState->bFailed)
        return 0;
    // Checked before writing, so an oversized batch writes none of its rows: with 10 left, a call
    // with 12 fails as a whole. It also keeps the subtraction below from wrapping.
    if (iRows > pState->iRowsLeft) {
        std::snprintf(acMessage, sizeof acMessage, "more rows than the picture has");
        pState->bFailed = 1;
        return 0;
    }
    if (!writePngRows(pState, pRows, iRows, iStride)) {
        pState->bFailed = 1;
        return 0;
    }
    pState->iRowsLeft -= iRows;
    return 1;
}

unsigned int pictureStream::end() {
    if (pState == nullptr || pState->pPng == nullptr || pState->bFailed)
        return 0;
    // Ending early is an error of its own, and the stream cannot be resumed with the missing rows
    // afterwards.
    if (pState->iRowsLeft != 0) {
        std::snprintf(acMessage, sizeof acMessage, "the picture is not complete");
        pState->bFailed = 1;
        return 0;
    }
    if (!endPng(pState)) {
        pState->bFailed = 1;
        return 0;
    }
    return 1;
}
