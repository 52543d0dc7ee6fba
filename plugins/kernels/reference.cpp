// The plain escape-time algorithm, one pixel after the other, exactly as the plug-ins define
// it. The shipped kernels must reproduce these bytes; tests and the benchmark compare with it.
#include "escapeTime.hpp"

namespace tessra::kernels {

namespace {

// The divisor of the colour cycle; a colour count below 2 counts as 2.
std::uint32_t colourDivisor(std::uint32_t iMaxColors) {
    return iMaxColors < 2 ? 1 : iMaxColors - 1;
}

} // namespace

void planesetReference(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                       std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                       double dYa) {
    for (std::uint32_t k = 0; k < iSizeX; k++)
        pabLine[k] = 0;
    const std::uint32_t m = colourDivisor(iMaxColors);
    double x = dXa;
    double y = dYa;
    for (std::uint32_t k = 0; k < iSizeX; k++) {
        // Period-2 bulb, then the main cardioid; a NaN in the comparison counts as inside.
        const bool bBulb = !((x + 1.0) * (x + 1.0) + y * y > 0.0625);
        bool bInside = bBulb;
        if (!bBulb) {
            const double p = x * x + y * y;
            const double q = (p - 0.5 * x) + 0.0625;
            bInside = !((16.0 * p - 5.0) * q + 4.0 * x > 1.0);
        }
        if (!bInside) {
            double zr = x;
            double zi = y;
            for (std::uint32_t n = 0; n < iMaxIterations; n++) {
                const double zr2 = zr * zr;
                const double zi2 = zi * zi;
                const double s = zr2 + zi2;
                if (s > dLimit) {
                    pabLine[k] = static_cast<std::uint8_t>((n % m) + 1);
                    break;
                }
                const double zrNext = (zr2 - zi2) + x;
                const double ziNext = (2.0 * zr) * zi + y;
                zr = zrNext;
                zi = ziNext;
            }
        }
        x = x + dXdx;
        y = y + dYdx;
    }
}

void orbitsetReference(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                       std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
                       double dYa) {
    for (std::uint32_t k = 0; k < iSizeX; k++)
        pabLine[k] = 0;
    const std::uint32_t m = colourDivisor(iMaxColors);
    double x = dXa;
    double y = dYa;
    for (std::uint32_t k = 0; k < iSizeX; k++) {
        double zr = x;
        double zi = y;
        for (std::uint32_t n = 0; n < iMaxIterations; n++) {
            const double zr2 = zr * zr;
            const double zi2 = zi * zi;
            const double s = zr2 + zi2;
            if (s > dLimit) {
                pabLine[k] = static_cast<std::uint8_t>((n % m) + 1);
                break;
            }
            const double zrNext = (zr2 - zi2) + zr;
            const double ziNext = (2.0 * zr) * zi + zi;
            zr = zrNext;
            zi = ziNext;
        }
        x = x + dXdx;
        y = y + dYdx;
    }
}

} // namespace tessra::kernels
