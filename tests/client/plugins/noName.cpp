// A test plug-in without "_getName".
#include <cstdint>

// Exports only the line function, which sets the iSizeX bytes of the line to 1.
extern "C" __attribute__((visibility("default"))) void
_calculateFractal(std::uint32_t iSizeX, std::uint32_t, std::uint32_t, std::uint8_t* pabLine, double,
                  double, double, double, double) {
    for (std::uint32_t i = 0; i < iSizeX; i++)
        pabLine[i] = 1;
}
