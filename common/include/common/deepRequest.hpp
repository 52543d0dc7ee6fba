// The deep extension of the calculation pipe: how a client has a server compute the lines of a
// deep view with the plug-in's deep entry.
//
// A client opens the extension with the opening text below (and its zero byte) where a shallow
// connection sends its plug-in's description. No plug-in has that description, so a server
// that knows only shallow lines closes the connection at once: the client sees the connection
// end before the answer and computes the view itself. A server that knows the extension reads
// the view (cbDeepHeader bytes, then the plug-in's description and the start point's two
// texts), prepares it (or finds it prepared for another connection) and answers with a 4-byte
// status; 0 means ready, anything else is a refusal, after which it closes the connection.
// Then each 4-byte line number (little-endian) is answered with that line's iSizeX bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessra/plugin.hpp"

// The text that opens the extension, sent with its zero byte.
constexpr char szDeepOpening[] = "\x1B"
                                 "Tessra deep view 1";
// Bytes of the view's fixed part on the wire.
constexpr std::size_t cbDeepHeader = 64;
// Bytes of a line request and of the status.
constexpr std::size_t cbDeepLineRequest = 4;
constexpr std::size_t cbDeepStatus = 4;

// The view's fixed part, little-endian, without padding.
struct deepHeader {
    std::uint32_t iSizeX;         // offset 0
    std::uint32_t iSizeY;         // offset 4
    std::uint32_t iMaxColors;     // offset 8
    std::uint32_t iMaxIterations; // offset 12
    double dLimit;                // offset 16
    double dXdxMant;              // offset 24
    double dYdxMant;              // offset 32
    std::int64_t iStepExp;        // offset 40
    std::uint32_t iPrecision;     // offset 48: bits the start texts carry
    std::uint32_t cbDescription;  // offset 52: the plug-in's description, without a zero byte
    std::uint32_t cbXa;           // offset 56: the start point's texts (as mpfr_set_str reads
    std::uint32_t cbYa;           // offset 60:   them in base 0), without zero bytes
};

// What the server answers to the view.
enum class deepStatus : std::uint32_t {
    ready = 0,
    noDeepEntry = 1,   // no plug-in of the server has that description and the deep entry
    outOfLimits = 2,   // the view is beyond the server's limits
    prepareFailed = 3, // the deep entry could not prepare it (memory, an unusable view)
    busy = 4,          // the server holds as many different deep views as it may
};

void encodeDeepHeader(const deepHeader& o, unsigned char* pabWire);
deepHeader decodeDeepHeader(const unsigned char* pabWire);

// The whole opening of a deep connection for the view: the opening text and its zero byte, the
// header, the description and the texts. Empty when memory is lacking.
std::string deepOpeningBytes(const deepView& oView, const char* pszDescription);

void encodeU32(std::uint32_t i, unsigned char* pabWire);
std::uint32_t decodeU32(const unsigned char* pabWire);
