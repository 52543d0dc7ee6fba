// Builds PNG files chunk by chunk for the tests of hostile pictures: any header, any chunk
// length (whether or not the data follows), Tessra's text chunks, image data of any bytes.
// Small files only; nothing here checks what it writes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pngForge {

inline void putUint32(std::string& s, std::uint32_t u) {
    s += (char)(u >> 24);
    s += (char)(u >> 16);
    s += (char)(u >> 8);
    s += (char)u;
}

// A chunk whose length field is cbDeclared (the data's size by default) and whose checksum
// is right for the data given.
inline std::string chunk(const char* pType, const std::string& data, std::int64_t cbDeclared = -1) {
    std::string s;
    putUint32(s, cbDeclared < 0 ? (std::uint32_t)data.size() : (std::uint32_t)cbDeclared);
    std::string body = std::string(pType, 4) + data;
    s += body;
    putUint32(s, (std::uint32_t)crc32(0L, (const Bytef*)body.data(), (uInt)body.size()));
    return s;
}

inline std::string signature() {
    return std::string("\x89PNG\r\n\x1a\n", 8);
}

// IHDR of a palette image (colour type 3) of the given depth, not interlaced.
inline std::string header(std::uint32_t cx, std::uint32_t cy, int iDepth = 8) {
    std::string d;
    putUint32(d, cx);
    putUint32(d, cy);
    d += (char)iDepth;
    d += (char)3;
    d += std::string(3, '\0');
    return chunk("IHDR", d);
}

inline std::string palette(int cColors = 256) {
    std::string d;
    for (int i = 0; i < cColors; i++) {
        d += (char)i;
        d += (char)(255 - i);
        d += (char)(i * 3);
    }
    return chunk("PLTE", d);
}

inline std::string text(const std::string& sKey, const std::string& sValue) {
    return chunk("tEXt", sKey + std::string(1, '\0') + sValue);
}

// The text chunks of a Tessra picture of the default view.
inline std::string tessraTexts() {
    return text("Software", "Tessra") + text("Tessra-Plugin", "simple Mandelbrot") +
           text("Tessra-Start", "-2,-1.125") + text("Tessra-Step", "0.01,0") +
           text("Tessra-Iterations", "255") + text("Tessra-Limit", "100") +
           text("Tessra-Lines", "added") + text("Tessra-Palette", "Ember");
}

// The zlib stream of cy rows of cbRow bytes of iValue, each after filter byte 0.
inline std::string rows(std::uint32_t cbRow, std::uint32_t cy, unsigned char iValue = 0) {
    std::string raw;
    for (std::uint32_t y = 0; y < cy; y++) {
        raw += '\0';
        raw += std::string(cbRow, (char)iValue);
    }
    std::vector<unsigned char> ab(compressBound((uLong)raw.size()));
    uLongf cb = (uLongf)ab.size();
    compress(ab.data(), &cb, (const Bytef*)raw.data(), (uLong)raw.size());
    return std::string((const char*)ab.data(), cb);
}

inline std::string end() {
    return chunk("IEND", "");
}

// A whole Tessra picture of cx by cy 8-bit slots, with the image data given (rows() if empty).
inline std::string picture(std::uint32_t cx, std::uint32_t cy, const std::string& idat = "") {
    return signature() + header(cx, cy) + palette() + tessraTexts() +
           chunk("IDAT", idat.empty() ? rows(cx, cy) : idat) + end();
}

} // namespace pngForge
