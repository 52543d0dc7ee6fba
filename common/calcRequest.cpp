// The request record of the calculation pipe: little-endian whatever the machine's byte order.
#include "common/calcRequest.hpp"
#include "common/deepRequest.hpp"

#include <cstring>
#include <new>

namespace {

// Shifting takes the bytes by value, lowest first, so the machine's own order never enters:
// 0x01020304 becomes 04 03 02 01.
void putU32(std::uint32_t i, unsigned char* pab) {
    for (int k = 0; k < 4; ++k)
        pab[k] = static_cast<unsigned char>(i >> (8 * k));
}

void putDouble(double d, unsigned char* pab) {
    std::uint64_t i;
    // The bit pattern is copied, not the number converted, so getDouble restores the same bits;
    // both ends need the same 64-bit format for a double.
    std::memcpy(&i, &d, sizeof i);
    for (int k = 0; k < 8; ++k)
        pab[k] = static_cast<unsigned char>(i >> (8 * k));
}

std::uint32_t getU32(const unsigned char* pab) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(pab[0]) | std::uint32_t(pab[1]) << 8 | std::uint32_t(pab[2]) << 16 |
           std::uint32_t(pab[3]) << 24;
}

double getDouble(const unsigned char* pab) {
    std::uint64_t i = 0;
    // Runs from the last byte down, so pab[0] ends in the lowest eight bits, the inverse of
    // putDouble.
    for (int k = 7; k >= 0; --k)
        i = i << 8 | pab[k];
    double d;
    std::memcpy(&d, &i, sizeof d);
    return d;
}

} // namespace

void encodeRequest(const structRequest& o, unsigned char* pabWire) {
    // The offsets are the wire format and must agree with decodeRequest. The last field ends at 48
    // + 4 = 52, which is cbRequest.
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
    // Fields are taken as they arrive, without a range check.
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

void encodeU32(std::uint32_t i, unsigned char* pabWire) {
    putU32(i, pabWire);
}

std::uint32_t decodeU32(const unsigned char* pabWire) {
    return getU32(pabWire);
}

void encodeDeepHeader(const deepHeader& o, unsigned char* pabWire) {
    putU32(o.iSizeX, pabWire + 0);
    putU32(o.iSizeY, pabWire + 4);
    putU32(o.iMaxColors, pabWire + 8);
    putU32(o.iMaxIterations, pabWire + 12);
    putDouble(o.dLimit, pabWire + 16);
    putDouble(o.dXdxMant, pabWire + 24);
    putDouble(o.dYdxMant, pabWire + 32);
    // The signed exponent goes out as its two's complement, low half first: -1 becomes two halves
    // of 0xFFFFFFFF. Unsigned arithmetic keeps the shift by 32 free of sign questions.
    std::uint64_t iExp = static_cast<std::uint64_t>(o.iStepExp);
    putU32(static_cast<std::uint32_t>(iExp), pabWire + 40);
    putU32(static_cast<std::uint32_t>(iExp >> 32), pabWire + 44);
    putU32(o.iPrecision, pabWire + 48);
    putU32(o.cbDescription, pabWire + 52);
    putU32(o.cbXa, pabWire + 56);
    putU32(o.cbYa, pabWire + 60);
}

deepHeader decodeDeepHeader(const unsigned char* pabWire) {
    deepHeader o;
    o.iSizeX = getU32(pabWire + 0);
    o.iSizeY = getU32(pabWire + 4);
    o.iMaxColors = getU32(pabWire + 8);
    o.iMaxIterations = getU32(pabWire + 12);
    o.dLimit = getDouble(pabWire + 16);
    o.dXdxMant = getDouble(pabWire + 24);
    o.dYdxMant = getDouble(pabWire + 32);
    // Both halves are widened to 64 bits first, since shifting a 32-bit value by 32 is undefined.
    // The cast below brings the sign back.
    std::uint64_t iExp = std::uint64_t(getU32(pabWire + 40)) | std::uint64_t(getU32(pabWire + 44))
                                                                   << 32;
    o.iStepExp = static_cast<std::int64_t>(iExp);
    o.iPrecision = getU32(pabWire + 48);
    o.cbDescription = getU32(pabWire + 52);
    o.cbXa = getU32(pabWire + 56);
    o.cbYa = getU32(pabWire + 60);
    return o;
}

std::string deepOpeningBytes(const deepView& v, const char* pszDescription) {
    deepHeader o;
    o.iSizeX = v.iSizeX;
    o.iSizeY = v.iSizeY;
    o.iMaxColors = v.iMaxColors;
    o.iMaxIterations = v.iMaxIterations;
    o.dLimit = v.dLimit;
    o.dXdxMant = v.dXdxMant;
    o.dYdxMant = v.dYdxMant;
    o.iStepExp = v.iStepExp;
    o.iPrecision = v.iPrecision;
    // The three lengths leave out the terminating zeros. The texts are appended below without
    // separators, so these counts are what tells where one ends and the next begins.
    o.cbDescription = static_cast<std::uint32_t>(std::strlen(pszDescription));
    o.cbXa = static_cast<std::uint32_t>(std::strlen(v.pszXa));
    o.cbYa = static_cast<std::uint32_t>(std::strlen(v.pszYa));
    unsigned char abHeader[cbDeepHeader];
    encodeDeepHeader(o, abHeader);
    try {
        // The explicit size takes the whole array, zero bytes included, where a plain C string
        // would end at the first one.
        std::string s(szDeepOpening, sizeof szDeepOpening);
        s.append(reinterpret_cast<const char*>(abHeader), cbDeepHeader);
        s += pszDescription;
        s += v.pszXa;
        s += v.pszYa;
        return s;
    } catch (const std::bad_alloc&) {
        // An empty string reports lack of memory; a finished opening holds at least the header, so
        // the two can't be confused.
        return std::string();
    }
}
