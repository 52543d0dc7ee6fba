// A test plug-in whose "_getName" answers null.
#include <cstdint>

// Exports both entries, so looking up the name function succeeds and only its null answer can make
// the plug-in fail.
extern "C" __attribute__((visibility("default"))) const char* _getName(void) {
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) void
_calculateFractal(std::uint32_t iSizeX, std::uint32_t, std::uint32_t, std::uint8_t* pabLine, double,
                  double, double, double, double) {
    for (std::uint32_t i = 0; i < iSizeX; i++)
        pabLine[i] = 1;
}
