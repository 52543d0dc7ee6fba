// A test plug-in whose every line takes about 10 ms of computing, so that a picture is still
// being computed when a test interrupts the renderer, however fast the machine.
#include <chrono>
#include <cstdint>

#include "tessra/plugin.hpp"

extern "C" {

__attribute__((visibility("default"))) const char* _getName(void) {
    return "slow lines";
}

__attribute__((visibility("default"))) void _calculateFractal(std::uint32_t iSizeX, std::uint32_t,
                                                              std::uint32_t, std::uint8_t* pabLine,
                                                              double, double, double, double,
                                                              double) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < tEnd) {
    }
    for (std::uint32_t i = 0; i < iSizeX; i++)
        pabLine[i] = (std::uint8_t)(i % 255 + 1);
}
}
