// The raw kernel: the line kernel finds the pixels that escape, then the vector path of the
// processor iterates those again for their counts and values at the raw limit.
#include "rawKernel.hpp"

#include "escapeTime.hpp"

namespace tessra::kernels {

namespace {

TESSRA_RAW_KERNEL bool sameName(const char* psz1, const char* psz2) {
    while (*psz1 != 0 && *psz1 == *psz2) {
        psz1++;
        psz2++;
    }
    return *psz1 == *psz2;
}

} // namespace

TESSRA_RAW_KERNEL void rawLine(bool bPlane, std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                               rawPixel* paLine, double dLimit, double dXdx, double dYdx,
                               double dXa, double dYa, std::uint32_t fFlags) {
    // The line kernel writes its bytes into the start of the line's own memory: with 256
    // colours an escaping pixel gets (n mod 255) + 1, every other 0.
    auto* pab = reinterpret_cast<std::uint8_t*>(paLine);
    (bPlane ? planesetLine : orbitsetLine)(iSizeX, 256, iMaxIterations, pab, dLimit, dXdx, dYdx,
                                           dXa, dYa);
    // From the end, so that pixel k's entry (from byte 24 k on) covers only bytes already read.
    // A pixel to iterate is pending, with its byte in iExtra.
    for (std::uint32_t k = iSizeX; k-- > 0;) {
        const std::uint8_t b = pab[k];
        paLine[k].iIterations = b != 0 ? 0xFFFFFFFEu : TESSRA_RAW_INSIDE;
        paLine[k].iExtra = b;
        paLine[k].dZ2 = 0.0;
        paLine[k].dDz2 = 0.0;
    }
    // The same running sum as the line kernels'; the points wait in the entries.
    double x = dXa;
    double y = dYa;
    for (std::uint32_t k = 0; k < iSizeX; k++) {
        if (paLine[k].iIterations != TESSRA_RAW_INSIDE) {
            paLine[k].dZ2 = x;
            paLine[k].dDz2 = y;
        }
        x = x + dXdx;
        y = y + dYdx;
    }
    const char* pszPath = chosenVectorPath();
    rawLanesFunction pFct = sameName(pszPath, "avx512") ? rawLanesAvx512
                            : sameName(pszPath, "avx2") ? rawLanesAvx2
                                                        : rawLanesSse2;
    pFct(bPlane, iSizeX, iMaxIterations, paLine, dLimit, fFlags);
}

} // namespace tessra::kernels
