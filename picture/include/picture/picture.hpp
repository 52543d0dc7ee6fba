// The Tessra picture file: a PNG image of 8-bit palette slots whose text chunks hold the view
// that made it, so that the view can be opened again and computed anew. One reader and one
// writer for every program that keeps pictures (the viewer, the batch renderer); neither needs
// a window or a display.
//
// The image is cx by cy pixels; PLTE holds the 256 colours of the palette (slot 0 first); each
// pixel is the slot the plug-in gave; the picture's bottom line is the image's last row. The
// text chunks (tEXt, ASCII; doubles in "%.17g" so that they read back to the same bits):
//   Software           Tessra
//   Tessra-Plugin      the plug-in's description
//   Tessra-Start       xa,ya    the plane point of the bottom line's first pixel
//   Tessra-Step        xdx,ydx  the step from one pixel to the next along a line
//   Tessra-Iterations  the iteration limit, decimal
//   Tessra-Limit       the escape limit
//   Tessra-Lines       added | multiplied: how the line starts were computed
//   Tessra-Palette     the palette's name, or the absolute path of the palette file
//   Tessra-Deep        only for a deep view: "XA,YA,XDX,YDX,EXP,BITS", the bottom line's first
//                      pixel with the decimal digits of its BITS bits (read back at BITS bits to
//                      the same value) and the step (XDX, YDX) * 2^EXP;
//                      Tessra-Start and Tessra-Step then hold them rounded to doubles, for
//                      readers that know no deep views.
//   Tessra-Colouring   only for a picture not coloured by Bands: "MODE,DENSITY,OFFSET", MODE
//                      smooth or distance (common/colouring.hpp); a Bands picture has none,
//                      so its file is byte for byte as before.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/colouring.hpp"
#include "common/planeView.hpp"

// The view a picture shows.
struct pictureView {
    char acPlugin[256]; // the plug-in's description, zero-terminated
    // The coordinates and limits; the plug-in is the one acPlugin names (oView's plug-in fields
    // are not kept in the file: a reader leaves them 0 and null).
    planeView oView;
    unsigned int bLinesMultiplied; // 0: line starts by the running sum, 1: by multiplication
    // The palette's name, zero-terminated: a built-in palette's name, or the absolute path of
    // a palette file (it has a '/', which no built-in name has).
    char acPalette[512];
    colouringChoice oColouring; // how the picture is coloured (Bands without the key)
};

// The results of writePicture and readPicture.
enum pictureResult {
    pictureOk = 0,
    pictureCannotWrite, // the file or its temporary companion cannot be made or written
    pictureCannotOpen,  // the file cannot be opened for reading
    pictureNotPicture,  // not a PNG file, cut short or damaged, or not 8-bit palette slots
    pictureNotTessra,   // a PNG file without the Tessra text chunks
    pictureBadValue,    // a Tessra text chunk whose value cannot be read (or NaN, infinite)
    pictureBadArgument  // a null pointer, a size of 0 or a text too long for its field
};

// Writes the picture to pszFile. The rows of pbPixels come bottom line first (as in a bitmap),
// row j at pbPixels + j * cbStride, cx bytes each. abRGB[slot] is red, green, blue. The file is
// written to a temporary file beside it and renamed over it only when complete, so a failed
// write leaves an existing file as it was and no partial file behind. On failure pszError
// receives a sentence for the user (cbError bytes, may be 0).
pictureResult writePicture(const char* pszFile, const pictureView& view,
                           const unsigned char* pbPixels, int cx, int cy, std::ptrdiff_t cbStride,
                           const unsigned char abRGB[256][3], char* pszError, std::size_t cbError);

// Reads the view of a Tessra picture file. With pPixels not null, also its pixels (rows bottom
// line first, cx bytes each) and size; with abRGB not null, its 256 colours (slots the file
// does not give are black). Every text chunk is checked before pictureOk is answered. The view
// alone (pPixels null) is read from a true-colour picture too (a supersampled one, which has no
// colour table: abRGB is then all black).
pictureResult readPicture(const char* pszFile, pictureView* pView,
                          std::vector<unsigned char>* pPixels, int* pcx, int* pcy,
                          unsigned char (*abRGB)[3], char* pszError, std::size_t cbError);

// The largest width and height a picture may have (also what the reader accepts).
constexpr int iPictureMaxSide = 65536;

struct pictureStreamState;

// The rows of each piece of the image data of a picture cx by cy pixels: the rows are compressed
// in pieces of this many rows from the top (the last may have fewer), each on its own, whatever
// the threads or the machines that compress them, so that a picture's bytes follow from its
// pixels alone and parts compressed apart join into the same file. A piece holds about 256 KiB
// of rows, or less so that the picture has at least 64 pieces (one row each when it has fewer
// rows), so that up to 64 machines share a picture's rows evenly.
int picturePieceRows(int cx, int cy);

// The end of the image data after the last piece (an empty final deflate block and the Adler-32
// sum ulAdler of every row, most significant byte first) into abTail; answers its length, 0
// when it cannot be made.
std::size_t pictureDataTail(unsigned long ulAdler, unsigned char abTail[16]);

// A run of image rows compressed on its own, so that the rows of a large picture can be
// compressed on several threads at once and written in order: the deflate data of the rows
// (each with its filter byte) ending on a byte boundary, and the Adler-32 sum of what it holds.
struct picturePiece {
    std::vector<unsigned char> abData;
    unsigned long ulAdler = 1;
    unsigned long cbRaw = 0;
    int cRows = 0;
};

// Compresses runs of rows into pieces, one after the other, on one thread at a time. It keeps
// its deflate state and its output buffer from piece to piece: made and freed for every piece,
// a deflate state's quarter megabyte had the allocator give its pages back to the system and
// fault them in again, and each giving back stopped every processor that ran a thread of the
// process to flush its address cache.
class pieceCompressor {
public:
    pieceCompressor();
    ~pieceCompressor();
    pieceCompressor(pieceCompressor&&) noexcept;
    pieceCompressor& operator=(pieceCompressor&&) noexcept;

    // Compresses cRows rows of cx bytes, cbStride bytes apart, into *pPiece. False when memory
    // is lacking.
    bool compress(const unsigned char* pbRows, int cRows, std::ptrdiff_t cbStride, int cx,
                  picturePiece* pPiece);

private:
    struct state;
    std::unique_ptr<state> p;
};

// A picture written row by row into an open file, top row first, so that a picture of any size
// needs only the rows in hand. writePicture writes through it too. Each call answers pictureOk
// or, once anything failed, pictureCannotWrite (or pictureBadArgument) with the reason in
// acError; after a failure nothing more is written and the caller discards the file.
class pictureStream {
public:
    pictureStream();
    ~pictureStream();
    pictureStream(const pictureStream&) = delete;
    pictureStream& operator=(const pictureStream&) = delete;

    // Writes the header (size, the 256 colours, the view's text chunks) to fp (not owned).
    // With bTrueColour the image is red, green, blue of 8 bits each (PNG colour type 2, no
    // colour table) and every row holds 3 cx bytes; the view's text chunks are the same.
    pictureResult begin(std::FILE* fp, const pictureView& view, int cx, int cy,
                        const unsigned char abRGB[256][3], bool bTrueColour = false);
    // Writes cRows rows of the row's bytes (cx, or 3 cx in true colour), cbStride bytes apart,
    // the topmost first.
    pictureResult writeRows(const unsigned char* pbRows, int cRows, std::ptrdiff_t cbStride);
    // Compresses cRows rows of cx bytes into *pPiece with a compressor of its own; needs no
    // stream and may run on any thread (cx is the row's bytes: 3 times the width in true
    // colour). False when memory is lacking.
    static bool compressRows(const unsigned char* pbRows, int cRows, std::ptrdiff_t cbStride,
                             int cx, picturePiece* pPiece);
    // Writes the next rows of the picture from a piece compressed by compressRows.
    pictureResult writePiece(const picturePiece& piece);
    // Ends the image data after the last row and the file; the caller flushes and closes fp.
    pictureResult end();
    // The Adler-32 sum of the rows written so far (with their filter bytes).
    unsigned long rowsAdler() const;

    char acError[200];

private:
    pictureStreamState* pState;
};
