// The contract between the viewer (and the calculation server) and a fractal plug-in.
//
// A plug-in is a loadable module that exports exactly two entries with C linkage, looked up by
// name: "_getName" and "_calculateFractal". Nothing else is exported. Both entries use the
// platform's C calling convention, on x86-64 Linux the System V AMD64 ABI: the integer and pointer
// arguments travel in rdi, rsi, rdx, rcx in order, the doubles in xmm0 to xmm4 in order, and the
// result of "_getName" comes back in rax. A plug-in keeps no state, needs no initialisation of
// its own and may be called from any number of threads at once.
#pragma once

#include <cstdint>

extern "C" {

// Returns the plug-in's description text, static storage valid while the module is loaded.
// Never null.
typedef const char* (*pFctGetName)(void);

// Computes one picture line of iSizeX pixels into pabLine, which holds at least iSizeX bytes;
// no byte after them is touched. Pixel k lies at (dXa + k steps of dXdx, dYa + k steps of dYdx),
// the points formed by repeated addition of the steps, not by multiplying k with them.
// Each byte is 0 for a point that did not escape within iMaxIterations escape tests, else
// ((n mod (iMaxColors - 1)) + 1) mod 256 after n iterations. An iMaxColors below 2 counts as 2,
// so every escaped point gets 1. The call allocates nothing, takes no lock and calls no library
// function, so the calling thread may be cancelled asynchronously while it runs.
typedef void (*pFctCalculateFractal)(std::uint32_t iSizeX, std::uint32_t iMaxColors,
                                     std::uint32_t iMaxIterations, std::uint8_t* pabLine,
                                     double dLimit, double dXdx, double dYdx, double dXa,
                                     double dYa);
}
