// The contract between the viewer (and the calculation server) and a fractal plug-in.
//
// A plug-in is a loadable module that exports entries with C linkage, looked up by name:
// "_getName" and "_calculateFractal", optionally the lines entry "_calculateFractalLines",
// optionally the deep entry "_prepareDeep", "_calculateDeepLine" and "_releaseDeep" (all three or
// none), and optionally the raw entry "_calculateRawLine". Nothing else is exported. Both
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

// ---- The raw entry (optional) ----------------------------------------------------------------
// A plug-in may also export "_calculateRawLine", looked up by name: the line entry's pixels with
// what a continuous colouring needs instead of colour bytes.

// What the raw entry gives for one pixel.
struct rawPixel {
    // Escape tests passed before |z|^2 first exceeded dLimit, exactly the n of the line entry's
    // colour formula; TESSRA_RAW_INSIDE for a point that did not escape within iMaxIterations
    // tests (the line entry's 0).
    std::uint32_t iIterations;
    // Further steps after that until |z|^2 exceeded the raw limit (max(dLimit,
    // TESSRA_RAW_LIMIT)); TESSRA_RAW_NO_RADIUS when it did not within TESSRA_RAW_MAX_EXTRA
    // steps (then dZ2 and dDz2 are 0).
    std::uint32_t iExtra;
    double dZ2;  // |z|^2 at the test that exceeded the raw limit
    double dDz2; // |dz/dc|^2 there, with TESSRA_RAW_DISTANCE; else 0
};

#define TESSRA_RAW_INSIDE 0xFFFFFFFFu
#define TESSRA_RAW_NO_RADIUS 0xFFFFFFFFu
// The raw limit on |z|^2 (|z| = 2^20): far enough out that the continuous iteration count
// N + 1 - log2(ln|z_N| / ln R) and the distance estimate differ from the exact potential's by
// less than 1e-6 of an iteration, for z^2 + c and for z^2 + z (whose step is z^2 (1 + 1/z)).
#define TESSRA_RAW_LIMIT 1099511627776.0
#define TESSRA_RAW_MAX_EXTRA 64u
// Flags of the raw entry.
#define TESSRA_RAW_DISTANCE 1u // also the derivative, for the distance estimate

extern "C" {
// Computes one line like the line entry (the same points, the same escape tests, so the same n)
// into paLine (iSizeX entries). A point that escapes goes on until |z|^2 exceeds the raw limit.
// Allocates nothing, takes no lock, calls no library function.
typedef void (*pFctCalculateRawLine)(std::uint32_t iSizeX, std::uint32_t iMaxIterations,
                                     rawPixel* paLine, double dLimit, double dXdx, double dYdx,
                                     double dXa, double dYa, std::uint32_t fFlags);
}

// The entries' names, as a loader looks them up.
#define TESSRA_ENTRY_GET_NAME "_getName"
#define TESSRA_ENTRY_CALCULATE "_calculateFractal"
#define TESSRA_ENTRY_CALCULATE_LINES "_calculateFractalLines"
#define TESSRA_ENTRY_PREPARE_DEEP "_prepareDeep"
#define TESSRA_ENTRY_CALCULATE_DEEP_LINE "_calculateDeepLine"
#define TESSRA_ENTRY_RELEASE_DEEP "_releaseDeep"
#define TESSRA_ENTRY_CALCULATE_RAW_LINE "_calculateRawLine"
