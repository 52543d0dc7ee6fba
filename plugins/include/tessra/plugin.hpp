// The contract between the viewer (and the calculation server) and a fractal plug-in.
//
// A plug-in is a loadable module that exports entries with C linkage, looked up by name:
// "_getName" and "_calculateFractal", optionally the lines entry "_calculateFractalLines", and
// optionally the deep entry "_prepareDeep",
// "_calculateDeepLine" and "_releaseDeep" (all three or none). Nothing else is exported. Both
// entries use the platform's C calling convention, on x86-64 Linux the System V AMD64 ABI: the
// integer and pointer arguments travel in rdi, rsi, rdx, rcx in order, the doubles in xmm0 to xmm4
// in order, and the result of "_getName" comes back in rax. A plug-in keeps no state, needs no
// initialisation of its own and may be called from any number of threads at once.
#pragma once

#include <atomic>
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

// ---- The lines entry (optional) --------------------------------------------------------------
// A plug-in may also export "_calculateFractalLines", looked up by name, which computes several
// lines in one call; a plug-in without it is called line by line.

// One line of a lines call: iSizeX bytes into pabLine (no byte after them is touched), pixel k
// at (dXa + k steps of dXdx, dYa + k steps of dYdx) by repeated addition, as in the line entry.
struct fractalLine {
    std::uint8_t* pabLine;
    std::uint32_t iSizeX;
    double dXa;
    double dYa;
};

extern "C" {
// Computes iLines lines, pLines[0] to pLines[iLines - 1], with the same steps and limits: each
// line gets exactly the bytes of the line entry called for it alone. The lines may differ in
// length and lie anywhere. Like the line entry: allocates nothing, takes no lock, calls no
// library function (the thread may be killed at any instruction); the bytes of a call that is
// killed are undefined.
typedef void (*pFctCalculateFractalLines)(std::uint32_t iLines, const fractalLine* pLines,
                                          std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
                                          double dLimit, double dXdx, double dYdx);
}

// ---- The deep entry (optional) ---------------------------------------------------------------
// A plug-in may also export "_prepareDeep", "_calculateDeepLine" and "_releaseDeep", looked up by
// name; a plug-in without them is used with doubles only.

// A deep view as the deep entry takes it. Pixel (i, j), column i from the left and line j from the
// bottom, lies at the plane point (xa + i*dx - j*dy, ya + i*dy + j*dx) taken exactly (no running
// sum), where (dx, dy) = (dXdxMant, dYdxMant) * 2^iStepExp. Each byte follows the rule of the line
// entry (iterated from the pixel's point, the same colour formula), computed so that views of any
// width, 1e-10000 and below, come out as direct iteration with exact numbers gives them.
struct deepView {
    std::uint32_t cbSize; // sizeof(deepView); later fields are appended
    std::uint32_t iSizeX;
    std::uint32_t iSizeY;
    std::uint32_t iMaxColors;
    std::uint32_t iMaxIterations; // up to 2^32-1
    double dLimit;                // escape limit on |z|^2, as in the line entry
    const char* pszXa;            // the bottom line's first pixel: any length, read by mpfr_set_str
    const char* pszYa;            //   in base 0 (decimal "-1.25e-3", or hex "0x1.8p-3")
    std::uint32_t iPrecision;     // bits pszXa/pszYa carry; the reference uses at least this
    double dXdxMant;
    double dYdxMant;
    std::int64_t iStepExp;
};

extern "C" {
// Prepares a view once (the reference orbit in MPFR, the tables): null when memory runs out, the
// view is unusable, or *pbStop became nonzero (polled often enough that a stop ends it within
// 5 ms). Called on a calculation thread, not killed while it runs.
typedef void* (*pFctPrepareDeep)(const deepView* pView, const std::atomic<std::uint32_t>* pbStop);
// Computes line iLine (iSizeX bytes) of a prepared view. Like the line entry: allocates nothing,
// takes no lock, calls no library function (the thread may be killed at any instruction), so any
// number of threads may call it at once for different lines. A line at or past iSizeY is left
// untouched.
typedef void (*pFctCalculateDeepLine)(const void* pPrepared, std::uint32_t iLine,
                                      std::uint8_t* pabLine);
// Frees what prepare made; null is allowed and does nothing.
typedef void (*pFctReleaseDeep)(void* pPrepared);
}

// The entries' names, as a loader looks them up.
#define TESSRA_ENTRY_GET_NAME "_getName"
#define TESSRA_ENTRY_CALCULATE "_calculateFractal"
#define TESSRA_ENTRY_CALCULATE_LINES "_calculateFractalLines"
#define TESSRA_ENTRY_PREPARE_DEEP "_prepareDeep"
#define TESSRA_ENTRY_CALCULATE_DEEP_LINE "_calculateDeepLine"
#define TESSRA_ENTRY_RELEASE_DEEP "_releaseDeep"
