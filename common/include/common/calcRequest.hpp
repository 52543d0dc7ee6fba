// The request record of the calculation pipe.
//
// After the description text of its fractal (with the terminating zero byte) a client sends
// any number of requests, each this record in 52 bytes, little-endian, without padding; the
// server answers each with the line's iSizeX colour indices.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of one request on the wire.
constexpr std::size_t cbRequest = 52;

struct structRequest {
    std::uint32_t iSizeX;         // offset 0: pixels of the line
    std::uint32_t iMaxIterations; // offset 4
    double dLimit;                // offset 8: escape limit
    double dXa;                   // offset 16: plane point of the line's first pixel
    double dYa;                   // offset 24
    double dXdx;                  // offset 32: plane step from one pixel to the next
    double dYdx;                  // offset 40
    std::uint32_t iMaxColors;     // offset 48: colour indices run from 0 to iMaxColors - 1
};

// Writes the record's wire form, field by field, into cbRequest bytes at pabWire.
void encodeRequest(const structRequest& oRequest, unsigned char* pabWire);
// Reads a record from its wire form (cbRequest bytes at pabWire).
structRequest decodeRequest(const unsigned char* pabWire);
