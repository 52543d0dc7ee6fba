// The command line of tessra-render: every option read into one record, every bad value refused
// with a message, before anything is loaded or computed.
#pragma once

#include <cstddef>
#include <cstdint>

// Upper bound of each side of a picture.
#define RENDER_MAX_SIDE 65536u

// What the command line says. A b... flag tells whether the option was given, so that values
// from a picture (--from) are overridden only by options given as well.
struct renderOptions {
    const char* pPluginList; // --plugins; null: the shipped list
    const char* pPlugin;     // --plugin, a description or a position; null: position 0
    unsigned int bSize;
    unsigned int iSizeX;
    unsigned int iSizeY;
    unsigned int bLine;
    double dXa; // the bottom line's first pixel
    double dYa;
    double dXe; // the bottom line's last pixel
    double dYe;
    // --centre RE,IM (one text, split at its comma), --width W and --rotation DEG: the view by
    // its centre, the width of its bottom line and its turn; texts of any length.
    const char* pCentre;
    const char* pWidth;
    unsigned int bRotation;
    double dRotation;
    unsigned int bIterations;
    std::uint32_t iMaxIterations;
    unsigned int bLimit;
    double dLimit;
    const char* pPalette;      // --palette; null: the default
    unsigned int iThreads;     // 0: all processors
    const char* pPipeList;     // --pipes; null: computed locally
    unsigned int iPipeTimeout; // --pipe-timeout, seconds; 0: never
    const char* pFrom;         // --from; null: none
    unsigned int iSupersample; // --supersample K, 1 to 8; 1: one sample a pixel, palette PNG
    // --colouring bands|smooth|distance (checked), --density D, --offset O; what no option
    // gives comes from the picture of --from, else the defaults (Bands).
    unsigned int bColouring;
    unsigned int eColouring; // a colouringMode
    unsigned int bDensity;
    double dDensity;
    unsigned int bOffset;
    double dOffset;
    unsigned int bQuiet;
    const char* pOutput;
};

// The results of parseRenderOptions.
#define RENDER_PARSE_OK 0
#define RENDER_PARSE_HELP 1    // -h or --help: print the help, exit 0
#define RENDER_PARSE_USAGE 2   // a usage error: pMessage says which
#define RENDER_PARSE_VERSION 3 // --version: print the version, exit 0

// The usage line, without "usage: " and without a line feed.
extern const char acRenderUsage[];
// The whole help text (usage line and options), ending in a line feed.
extern const char acRenderHelp[];

// Reads argv[1..argc-1] into *pOptions (defaults first). On a usage error writes a one-line
// message (no line feed) into pMessage, cbMessage bytes at most.
int parseRenderOptions(int argc, char** argv, renderOptions* pOptions, char* pMessage,
                       std::size_t cbMessage);
