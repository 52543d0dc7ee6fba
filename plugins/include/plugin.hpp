// The contract between the viewer (and the calculation server) and a fractal plug-in.
//
// A plug-in is a loadable module that exports exactly two entries with C linkage, looked up by
// name: "_getName" and "_calculateFractal". Both use the platform's C calling convention (the
// System V AMD64 ABI on x86-64 Linux); the plug-in keeps no state and may be called from any
// number of threads at once.
#pragma once

#include <cstdint>

extern "C" {

// Returns the plug-in's description text, static storage valid while the module is loaded.
typedef const char* (*pFctGetName)(void);

// Computes one picture line of iSizeX pixels into pabLine: pixel k lies at
// (dXa + k steps of dXdx, dYa + k steps of dYdx), the points formed by repeated addition.
// Each byte is 0 for a point that did not escape, else ((n mod (iMaxColors - 1)) + 1) mod 256.
typedef void (*pFctCalculateFractal)(std::uint32_t iSizeX, std::uint32_t iMaxColors,
                                     std::uint32_t iMaxIterations, std::uint8_t* pabLine,
                                     double dLimit, double dXdx, double dYdx, double dXa,
                                     double dYa);
}
