// A Tessra picture written row by row: an 8-bit palette PNG whose parameters are tEXt chunks,
// streamed to a file so that a picture of any size needs only the rows in hand.
#pragma once

#include <cstdint>
#include <cstdio>

// The parameters a Tessra picture keeps.
struct pictureParameters {
    unsigned int iSizeX;
    unsigned int iSizeY;
    const char* pPlugin; // the plug-in's description
    double dXa;          // the bottom line's first pixel
    double dYa;
    double dXdx; // the step from one pixel to the next along a line
    double dYdx;
    std::uint32_t iMaxIterations;
    double dLimit;
    unsigned int bMultiplied; // line starts by the remote rule, else by the running sum
    const char* pPalette;     // the palette's name
};

struct pictureStreamState;

// Writes the header (size, palette, the parameters in tEXt) and then rows top to bottom.
// Every call answers 1 on success; after a failure (pMessage says why) nothing more is written
// and the caller removes the file.
class pictureStream {
public:
    pictureStream();
    ~pictureStream();
    pictureStream(const pictureStream&) = delete;
    pictureStream& operator=(const pictureStream&) = delete;

    // Starts the picture on pFile (open for writing, not owned). abRGB: the 256 palette colours.
    unsigned int begin(std::FILE* pFile, const pictureParameters* pParams,
                       const unsigned char abRGB[256][3]);
    // Writes iRows rows of iSizeX bytes each, iStride bytes apart, the topmost first.
    unsigned int writeRows(const unsigned char* pRows, unsigned int iRows, std::size_t iStride);
    // Writes the end of the picture after its last row.
    unsigned int end();

    char acMessage[256];

private:
    pictureStreamState* pState;
};
