// A picture computed in parts on several machines and joined into the file one machine writes.
//
// `tessra-render --part K/N ... PART-FILE` computes the K-th of N strips of the picture (from
// the top) and writes it compressed: the picture's header as the whole picture's file begins,
// then the image data of its rows in the picture's pieces (picturePieceRows, each ended with a
// full flush, so pieces compressed apart follow one another in one zlib stream), as IDAT
// chunks with their checksums. `tessra-render --join OUTPUT.png PART-FILE...` writes the
// header of the first part, the image data of every part in order, and the end of the image
// data with the Adler-32 sums of the parts combined: the file one machine writes, byte for
// byte, without compressing anything again.
//
// A part file is its first line ("Tessra picture part K/N, WxH, rows A to B"), the picture's
// header, the part's image data, and a trailer of partTrailerBytes bytes that says what the
// file holds and where (part, size, rows, the sum and length of the rows, where the header and
// the image data are), checked by a CRC-32 of its own and ended by "end\n".
#pragma once

#include <cstddef>

// The length of a part file's trailer.
constexpr std::size_t partTrailerBytes = 512;

// The rows of part iPart of iParts (from 1) of a picture iSizeX by iSizeY: *piRows rows from
// row *piTop, counted from the top. Parts are whole pieces of the picture, so a part of a
// picture with fewer pieces than parts may hold no rows.
void partRowsOf(unsigned int iSizeX, unsigned int iSizeY, unsigned int iPart, unsigned int iParts,
                unsigned int* piTop, unsigned int* piRows);

// Reads "K/N" (1 <= K <= N <= 65536); false when it is not that.
bool readPartText(const char* psz, unsigned int* piPart, unsigned int* piParts);

// The join: writes pOutput from the cParts part files of apParts, any order. A part of another
// view or size, a part missing, given twice or damaged is refused with a message that names
// it, and no output is left. 0, or 1 after the message.
int joinParts(const char* pOutput, char* const* apParts, int cParts);
