// The request record of the calculation pipe: little-endian whatever the machine's byte order.
#include "common/calcRequest.hpp"

#include <cstring>

namespace {

// Shifting works on the value, not on its bytes in memory, so 0x01020304 is written as 04 03 02 01
// on any machine.
void putU32(std::uint32_t i, unsigned char* pab) {
    for (int k = 0; k < 4; ++k)
        pab[k] = static_cast<unsigned char>(i >> (8 * k));
}

void putDouble(double d, unsigned char* pab) {
    std::uint64_t i;
    // Copying the bits gives an integer that can be shifted; a cast would convert the number and
    // lose its fraction.
    std::memcpy(&i, &d, sizeof i);
    for (int k = 0; k < 8; ++k)
        pab[k] = static_cast<unsigned char>(i >> (8 * k));
}

std::uint32_t getU32(const unsigned char* pab) {
    // Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would
    // overflow int.
    return std::uint32_t(pab[0]) | std::uint32_t(pab[1]) << 8 | std::uint32_t(pab[2]) << 16 |
           std::uint32_t(pab[3]) << 24;
}

double getDouble(const unsigned char* pab) {
    std::uint64_t i = 0;
    // Starts at the most significant byte, so pab[0] ends up lowest.
    for (int k = 7; k >= 0; --k)
        i = i << 8 | pab[k];
    double d;
    std::memcpy(&d, &i, sizeof d);
    return d;
}

} // namespace

// Fills 52 bytes, the last field being 4 bytes at offset 48. Offsets must match those in
// decodeRequest.
void encodeRequest(const structRequest& o, unsigned char* pabWire) {
    putU32(o.iSizeX, pabWire + 0);
    putU32(o.iMaxIterations, pabWire + 4);
    putDouble(o.dLimit, pabWire + 8);
    putDouble(o.dXa, pabWire + 16);
    putDouble(o.dYa, pabWire + 24);
    putDouble(o.dXdx, pabWire + 32);
    putDouble(o.dYdx, pabWire + 40);
    putU32(o.iMaxColors, pabWire + 48);
}

structRequest decodeRequest(const unsigned char* pabWire) {
    structRequest o;
    o.iSizeX = getU32(pabWire + 0);
    o.iMaxIterations = getU32(pabWire + 4);
    o.dLimit = getDouble(pabWire + 8);
    o.dXa = getDouble(pabWire + 16);
    o.dYa = getDouble(pabWire + 24);
    o.dXdx = getDouble(pabWire + 32);
    o.dYdx = getDouble(pabWire + 40);
    o.iMaxColors = getU32(pabWire + 48);
    return o;
}
