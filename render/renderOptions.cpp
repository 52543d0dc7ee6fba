// The command line of tessra-render.
#include "render/renderOptions.hpp"
#include "render/render.hpp"
#include "render/supersample.hpp"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/colouring.hpp"
#include "common/deepPoint.hpp"

// Turns the command line into a filled renderOptions or a one-line message for the user.
// parseRenderOptions sets the defaults, looks for help and version, then walks argv once;
// matchValueOption splits off an option's name and value, and readNameOption or readNumberOption
// checks and stores it. After the walk, checkOptions tests the rules that hold between options.
// Each step answers a RENDER_PARSE_ code, and the first one that is not RENDER_PARSE_OK ends the
// parse. Texts are kept as pointers into argv, so argv must outlive the options.
const char acRenderUsage[] = "tessra-render [OPTIONS] OUTPUT.png";

// The defaults and ranges in this text are typed by hand. They repeat what parseRenderOptions sets
// and what readNumberOption checks, so a change there needs the same change here.
const char acRenderHelp[] =
    "usage: tessra-render [OPTIONS] OUTPUT.png\n"
    "Renders a fractal view into OUTPUT.png, a Tessra picture (8-bit palette PNG that keeps the\n"
    "view's parameters), with the viewer's plug-ins and calculation. OUTPUT.png \"-\" is\n"
    "standard output.\n"
    "\n"
    "  --plugins FILE         the plug-in list (default: the shipped list)\n"
    "  --plugin NAME-OR-N     the plug-in, by description or by position in the list (default 0)\n"
    "  --size WxH             picture size, each side 1 to 65536 (default 1024x768)\n"
    "  --line XA,YA,XE,YE     plane points of the bottom line's first and last pixel\n"
    "                         (default: the viewer's first view for that size)\n"
    "  --centre RE,IM         the picture's centre, decimal numbers of any length (deep views)\n"
    "  --width W              with --centre: the plane width of the bottom line, first pixel to\n"
    "                         last (for example 1e-300)\n"
    "  --rotation DEG         with --centre: the picture turned counter-clockwise (default 0)\n"
    "  --iterations N         iteration limit (default 255)\n"
    "  --limit D              escape limit (default 100)\n"
    "  --palette NAME-OR-FILE palette of the PNG: a built-in palette's name, or a colour map\n"
    "                         (.map) or GIMP gradient (.ggr) file (default: the viewer's)\n"
    "  --supersample K        K by K samples a pixel, averaged into a true-colour PNG (K 1 to 8;\n"
    "                         default 1: one sample, the palette PNG)\n"
    "  --colouring MODE       bands (the iteration count modulo the palette, the default),\n"
    "                         smooth (the continuous count) or distance (the distance\n"
    "                         estimate); deep views are coloured as bands\n"
    "  --density D            smooth and distance: palette slots per iteration or per halving\n"
    "                         of the distance, 0.0009765625 to 4096 (default 4)\n"
    "  --offset O             smooth and distance: slots added before the wrap, -1000000 to\n"
    "                         1000000 (default 0)\n"
    "  --threads N            local calculation threads (default: all processors)\n"
    "  --pipes FILE           compute through the calculation servers of a pipe list, one client\n"
    "                         per listed pipe, as the viewer does\n"
    "  --pipe-timeout S       with --pipes: cut off a server that sends no line for S seconds,\n"
    "                         its lines left to the others (default 60; 0: never)\n"
    "  --from FILE.png        take every parameter from a Tessra picture; options given as well\n"
    "                         override it (--size alone keeps the bottom line's end points)\n"
    "  --quiet                no progress bar (default: a progress bar on stderr when it is a\n"
    "                         terminal)\n"
    "  -h, --help             this text\n"
    "  --version              the program's version\n"
    "\n"
    "Parts and zoom videos:\n"
    "  --part K/N             compute the K-th of N strips into a part file (OUTPUT)\n"
    "  --join OUT.png PART... put the parts together (first option; nothing computed again)\n"
    "  --zoom-video           a zoom from --centre/--width to --to-width W [--to-centre RE,IM]:\n"
    "                         --length S (10), --fps N (30), --size of the frames, OUTPUT.mp4\n"
    "                         through ffmpeg or --frames DIR (PNG files); --keys DIR keeps the\n"
    "                         key pictures, --key-commands prints their options\n"
    "\n"
    "Exit status: 0 done, 1 a failure (its message on stderr; no file is left under the output's\n"
    "name), 2 a usage error.\n";

namespace {

void setMessage(char* pMessage, std::size_t cbMessage, const char* pFormat, ...) {
    // A caller that wants no message may pass a null buffer or size 0. Otherwise vsnprintf cuts a
    // long message to the buffer and still terminates it.
    if (pMessage == nullptr || cbMessage == 0)
        return;
    va_list ap;
    va_start(ap, pFormat);
    std::vsnprintf(pMessage, cbMessage, pFormat, ap);
    va_end(ap);
}

// A decimal number without sign, spaces or anything after it, at most iMax.
unsigned int readUnsigned(const char* p, unsigned long long iMax, unsigned long long* pValue) {
    // The first character must be a digit, which refuses the empty text as well as a sign or a
    // space.
    if (*p < '0' || *p > '9')
        return 0;
    unsigned long long i = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The limit is tested after each digit, so i is at most iMax before the next
        // multiplication. The largest limit used here is 4294967295, and ten times that plus 9
        // fits easily in 64 bits, so a long row of digits cannot wrap round. With iMax 1024,
        // "1025" goes 1, 10, 102, 1025 and is refused at the last digit.
        i = i * 10 + (unsigned)(*p - '0');
        if (i > iMax)
            return 0;
    }
    // The loop also stops at the first character that is no digit, so "12a" arrives here with i =
    // 12 and is refused.
    if (*p != '\0')
        return 0;
    *pValue = i;
    return 1;
}

// A finite double that fills the text from pBegin to pEnd (exclusive).
unsigned int readDouble(const char* pBegin, const char* pEnd, double* pd) {
    // At most 400 characters are taken, so the copy and its terminator fit in the 512 bytes below.
    if (pBegin == pEnd || pEnd - pBegin > 400)
        return 0;
    char ac[512];
    // The number may be followed by a comma and more text, as in --line. The copy ends it with a
    // terminator, so that the test after strtod can demand that the whole text was used.
    std::memcpy(ac, pBegin, (std::size_t)(pEnd - pBegin));
    ac[pEnd - pBegin] = '\0';
    // strtod would skip leading white space; the text must be the number alone.
    if (ac[0] == ' ' || ac[0] == '\t' || ac[0] == '\n')
        return 0;
    char* pStop = nullptr;
    errno = 0;
    double d = std::strtod(ac, &pStop);
    // strtod reads "inf" and "nan" and answers infinity for a number too large, such as 1e999;
    // isfinite refuses all three. A number too small for a double is accepted as strtod rounds it.
    if (pStop == ac || *pStop != '\0' || !std::isfinite(d))
        return 0;
    *pd = d;
    return 1;
}

// Splits the text at its single 'x': "800x600" gives 800 and 600. Both results are written
// together at the end, so a refused size leaves the caller's values as they were.
unsigned int readSize(const char* p, unsigned int* pX, unsigned int* pY) {
    const char* pX0 = std::strchr(p, 'x');
    if (pX0 == nullptr || std::strchr(pX0 + 1, 'x') != nullptr)
        return 0;
    char acW[32];
    // The width's text may have at most 31 characters, which leaves room for the terminator.
    if ((std::size_t)(pX0 - p) >= sizeof(acW))
        return 0;
    std::memcpy(acW, p, (std::size_t)(pX0 - p));
    acW[pX0 - p] = '\0';
    unsigned long long iW = 0, iH = 0;
    // readUnsigned refuses an empty text, so "x600" and "800x" both fail here.
    if (!readUnsigned(acW, RENDER_MAX_SIDE, &iW) || !readUnsigned(pX0 + 1, RENDER_MAX_SIDE, &iH))
        return 0;
    // Zero passes readUnsigned, which checks the upper limit alone, so it has to be refused
    // separately.
    if (iW == 0 || iH == 0)
        return 0;
    *pX = (unsigned int)iW;
    *pY = (unsigned int)iH;
    return 1;
}

// Reads exactly four numbers separated by commas. On failure the first entries of ad may already
// be filled, so the caller must use ad only after a 1.
unsigned int readLine(const char* p, double ad[4]) {
    const char* pBegin = p;
    for (int i = 0; i < 4; i++) {
        const char* pComma = std::strchr(pBegin, ',');
        // The first three numbers end at their comma and the last at the end of the text. "1,2,3"
        // fails because the third number finds no comma, and "1,2,3,4,5" fails because the fourth
        // finds one.
        const char* pEnd = (i < 3) ? pComma : pBegin + std::strlen(pBegin);
        if (pEnd == nullptr || (i == 3 && pComma != nullptr))
            return 0;
        if (!readDouble(pBegin, pEnd, &ad[i]))
            return 0;
        pBegin = pEnd + 1;
    }
    return 1;
}

} // namespace

namespace {

// The options that take a value: "--name VALUE" or "--name=VALUE".
const char* const apValueOptions[] = {
    "--plugins",      "--plugin",     "--size",        "--line",      "--centre",  "--width",
    "--rotation",     "--iterations", "--limit",       "--palette",   "--threads", "--pipes",
    "--pipe-timeout", "--from",       "--supersample", "--colouring", "--density", "--offset"};

// The option pArg names (*ppName, null for none) and, with "=", its value (*ppValue).
void matchValueOption(const char* pArg, const char** ppName, const char** ppValue) {
    *ppName = nullptr;
    *ppValue = nullptr;
    for (const char* pCandidate : apValueOptions) {
        std::size_t n = std::strlen(pCandidate);
        // The character after the name decides: without that test "--plugin" would also match the
        // start of an argument such as "--pluginX". For "--size=800x600" n is 6, the character
        // there is '=' and the value begins at 7. "--size=" gives an empty value, not a null one,
        // so the next argument is not taken for it.
        if (std::strncmp(pArg, pCandidate, n) == 0 && (pArg[n] == '\0' || pArg[n] == '=')) {
            *ppName = pCandidate;
            *ppValue = pArg[n] == '=' ? pArg + n + 1 : nullptr;
            return;
        }
    }
}

// An option whose value is a name: the plug-in list, the plug-in, the palette, the pipe list
// and the picture of --from. Answers 0 when pName is none of them.
unsigned int readNameOption(const char* pName, const char* pValue, renderOptions* pOpt,
                            char* pMessage, std::size_t cbMessage, int* piResult) {
    // One row for each option: its name, the renderOptions member that receives the value, and the
    // message for an empty value. A further option of this kind needs a row here and its name in
    // apValueOptions.
    struct nameOption {
        const char* pName;
        const char* renderOptions::*pMember;
        const char* pNeeds; // the message for an empty value; null when one is allowed
    };
    static const nameOption aOptions[] = {
        {"--plugins", &renderOptions::pPluginList, "--plugins needs a file name"},
        {"--plugin", &renderOptions::pPlugin, "--plugin needs a description or a position"},
        // The palette's name is checked against the palettes once they are known.
        {"--palette", &renderOptions::pPalette, nullptr},
        {"--pipes", &renderOptions::pPipeList, "--pipes needs a file name"},
        {"--from", &renderOptions::pFrom, "--from needs a file name"}};
    for (const nameOption& o : aOptions) {
        if (std::strcmp(pName, o.pName) != 0)
            continue;
        if (o.pNeeds != nullptr && *pValue == '\0') {
            setMessage(pMessage, cbMessage, "%s", o.pNeeds);
            *piResult = RENDER_PARSE_USAGE;
        } else {
            // Stores the pointer, not a copy of the text. Given twice, the later value replaces
            // the earlier one.
            pOpt->*o.pMember = pValue;
            *piResult = RENDER_PARSE_OK;
        }
        return 1;
    }
    // The result in *piResult is left untouched here; the caller passes the option on to
    // readNumberOption.
    return 0;
}

// --line XA,YA,XE,YE.
int readLineOption(const char* pValue, renderOptions* pOpt, char* pMessage, std::size_t cbMessage) {
    double ad[4];
    if (!readLine(pValue, ad)) {
        setMessage(pMessage, cbMessage, "--line %s: give XA,YA,XE,YE, four finite numbers", pValue);
        return RENDER_PARSE_USAGE;
    }
    // Two equal points give the line no direction and no step. One differing coordinate is enough:
    // "0,0,0,1" is accepted.
    if (ad[0] == ad[2] && ad[1] == ad[3]) {
        setMessage(pMessage, cbMessage, "--line %s: the first and the last point are the same",
                   pValue);
        return RENDER_PARSE_USAGE;
    }
    pOpt->dXa = ad[0];
    pOpt->dYa = ad[1];
    pOpt->dXe = ad[2];
    pOpt->dYe = ad[3];
    // Set after both checks, so the flag stands for four usable numbers; checkOptions uses it to
    // refuse --line together with --centre.
    pOpt->bLine = 1;
    return RENDER_PARSE_OK;
}

// A deep coordinate's text: a finite number of at most cchDeepDigitsMax characters.
bool deepNumber(const char* pBegin, const char* pEnd) {
    std::size_t n = (std::size_t)(pEnd - pBegin);
    if (n == 0 || n > cchDeepDigitsMax)
        return false;
    // The text may end at a comma instead of a terminator, so it is copied before mpfrRead gets it
    // as a C string.
    std::string s(pBegin, n);
    // 64 bits are enough because the value is thrown away: this is a check of the text, and the
    // options keep the text with all its digits.
    mpfrValue v(64);
    return mpfrRead(s.c_str(), v.v);
}

// --centre RE,IM, --width W, --rotation DEG.
int readCentreOption(const char* pName, const char* pValue, renderOptions* pOpt, char* pMessage,
                     std::size_t cbMessage) {
    const char* pEnd = pValue + std::strlen(pValue);
    if (std::strcmp(pName, "--centre") == 0) {
        const char* pComma = std::strchr(pValue, ',');
        // The comma is tested first, since the two calls after it use pComma as the end of one
        // number and the start of the other.
        if (pComma == nullptr || !deepNumber(pValue, pComma) || !deepNumber(pComma + 1, pEnd)) {
            setMessage(pMessage, cbMessage,
                       "--centre: give RE,IM, two finite numbers of at most %zu characters",
                       cchDeepDigitsMax);
            return RENDER_PARSE_USAGE;
        }
        // Keeps the whole "RE,IM" text. Converted to doubles here, it would lose the digits beyond
        // about 17 that a deep view depends on.
        pOpt->pCentre = pValue;
    } else if (std::strcmp(pName, "--width") == 0) {
        mpfrValue v(64);
        // deepNumber bounds the length but gives no value back, so the text is read again for its
        // sign. MPFR's exponent range is far wider than a double's: 1e-400 would become 0 as a
        // double and be refused, while here it counts as above 0.
        if (!deepNumber(pValue, pEnd) || !mpfrRead(pValue, v.v) || mpfr_sgn(v.v) <= 0) {
            setMessage(pMessage, cbMessage, "--width %s: give a finite number above 0", pValue);
            return RENDER_PARSE_USAGE;
        }
        pOpt->pWidth = pValue;
    } else {
        if (!readDouble(pValue, pEnd, &pOpt->dRotation)) {
            setMessage(pMessage, cbMessage, "--rotation %s: give a finite number of degrees",
                       pValue);
            return RENDER_PARSE_USAGE;
        }
        // Records that the option was given, even as 0, so that checkOptions can refuse a rotation
        // without a centre.
        pOpt->bRotation = 1;
    }
    return RENDER_PARSE_OK;
}

// An option whose value is a number or numbers: --size, --line, --iterations, --limit,
// --threads, --supersample, --pipe-timeout; --centre, --width, --rotation; --colouring,
// --density, --offset.
int readNumberOption(const char* pName, const char* pValue, renderOptions* pOpt, char* pMessage,
                     std::size_t cbMessage) {
    unsigned long long iValue = 0;
    if (std::strcmp(pName, "--size") == 0) {
        if (!readSize(pValue, &pOpt->iSizeX, &pOpt->iSizeY)) {
            setMessage(pMessage, cbMessage,
                       "--size %s: give WIDTHxHEIGHT, each a whole number from 1 to %u", pValue,
                       RENDER_MAX_SIDE);
            return RENDER_PARSE_USAGE;
        }
        // The size already holds 1024x768 by default, so the flag is what tells a size that was
        // given from the default. The other flags set in this function serve the same purpose.
        pOpt->bSize = 1;
    } else if (std::strcmp(pName, "--line") == 0) {
        return readLineOption(pValue, pOpt, pMessage, cbMessage);
    } else if (std::strcmp(pName, "--centre") == 0 || std::strcmp(pName, "--width") == 0 ||
               std::strcmp(pName, "--rotation") == 0) {
        return readCentreOption(pName, pValue, pOpt, pMessage, cbMessage);
    } else if (std::strcmp(pName, "--iterations") == 0) {
        // The limit is the largest 32-bit number, so the cast below loses nothing.
        if (!readUnsigned(pValue, 0xFFFFFFFFull, &iValue)) {
            setMessage(pMessage, cbMessage,
                       "--iterations %s: give a whole number from 0 to 4294967295", pValue);
            return RENDER_PARSE_USAGE;
        }
        pOpt->iMaxIterations = (std::uint32_t)iValue;
        pOpt->bIterations = 1;
    } else if (std::strcmp(pName, "--limit") == 0) {
        if (!readDouble(pValue, pValue + std::strlen(pValue), &pOpt->dLimit)) {
            setMessage(pMessage, cbMessage, "--limit %s: give a finite number", pValue);
            return RENDER_PARSE_USAGE;
        }
        pOpt->bLimit = 1;
    } else if (std::strcmp(pName, "--threads") == 0) {
        // 0 is refused because iThreads = 0 means that the option was not given; checkOptions
        // relies on that.
        if (!readUnsigned(pValue, 1024, &iValue) || iValue == 0) {
            setMessage(pMessage, cbMessage, "--threads %s: give a whole number from 1 to 1024",
                       pValue);
            return RENDER_PARSE_USAGE;
        }
        pOpt->iThreads = (unsigned int)iValue;
    } else if (std::strcmp(pName, "--supersample") == 0) {
        if (!readUnsigned(pValue, RENDER_MAX_SUPERSAMPLE, &iValue) || iValue == 0) {
            setMessage(pMessage, cbMessage, "--supersample %s: give a whole number from 1 to %u",
                       pValue, RENDER_MAX_SUPERSAMPLE);
            return RENDER_PARSE_USAGE;
        }
        pOpt->iSupersample = (unsigned int)iValue;
    } else if (std::strcmp(pName, "--colouring") == 0) {
        colouringMode e;
        if (!colouringModeFromName(pValue, &e)) {
            setMessage(pMessage, cbMessage, "--colouring %s: give bands, smooth or distance",
                       pValue);
            return RENDER_PARSE_USAGE;
        }
        pOpt->eColouring = (unsigned int)e;
        pOpt->bColouring = 1;
    } else if (std::strcmp(pName, "--density") == 0 || std::strcmp(pName, "--offset") == 0) {
        // The colouring's numbers: each a finite number in its range.
        const bool bDensity = pName[2] == 'd';
        // The number is read into a local first, so one outside its range never reaches the
        // options.
        double d = 0.0;
        if (!readDouble(pValue, pValue + std::strlen(pValue), &d) ||
            !(bDensity ? colouringDensityValid(d) : colouringOffsetValid(d))) {
            setMessage(pMessage, cbMessage, "%s %s: give a number from %s", pName, pValue,
                       bDensity ? "0.0009765625 to 4096" : "-1000000 to 1000000");
            return RENDER_PARSE_USAGE;
        }
        (bDensity ? pOpt->dDensity : pOpt->dOffset) = d;
        (bDensity ? pOpt->bDensity : pOpt->bOffset) = 1;
    } else if (std::strcmp(pName, "--pipe-timeout") == 0) {
        // Unlike --threads, 0 is a valid value here: it turns the timeout off.
        if (!readUnsigned(pValue, 86400, &iValue)) {
            setMessage(pMessage, cbMessage,
                       "--pipe-timeout %s: give a whole number of seconds from 0 to 86400", pValue);
            return RENDER_PARSE_USAGE;
        }
        pOpt->iPipeTimeout = (unsigned int)iValue;
    }
    // A name without a branch above also ends here and counts as read. A new entry in
    // apValueOptions therefore needs a branch here or a row in readNameOption, or the option would
    // be accepted without effect.
    return RENDER_PARSE_OK;
}

// What holds between the options once all are read.
int checkOptions(const renderOptions* pOpt, char* pMessage, std::size_t cbMessage) {
    // Must come first, because the next check reads the characters of pOutput.
    if (pOpt->pOutput == nullptr) {
        setMessage(pMessage, cbMessage, "no output file given");
        return RENDER_PARSE_USAGE;
    }
    // The empty name is tested before the last character is looked at, since strlen - 1 would
    // otherwise wrap round. A name such as "pics/" is a folder and is refused, while "-" passes.
    if (pOpt->pOutput[0] == '\0' || pOpt->pOutput[std::strlen(pOpt->pOutput) - 1] == '/') {
        setMessage(pMessage, cbMessage, "the output file needs a name: '%s'", pOpt->pOutput);
        return RENDER_PARSE_USAGE;
    }
    // True when exactly one of the two was given. After this check a missing centre also means a
    // missing width, so the checks below look at pCentre alone.
    if ((pOpt->pCentre != nullptr) != (pOpt->pWidth != nullptr)) {
        setMessage(pMessage, cbMessage, "--centre and --width go together");
        return RENDER_PARSE_USAGE;
    }
    if (pOpt->bRotation && pOpt->pCentre == nullptr) {
        setMessage(pMessage, cbMessage, "--rotation needs --centre and --width");
        return RENDER_PARSE_USAGE;
    }
    if (pOpt->pCentre != nullptr && pOpt->bLine) {
        setMessage(pMessage, cbMessage, "--line and --centre exclude each other");
        return RENDER_PARSE_USAGE;
    }
    if (pOpt->pPipeList != nullptr && pOpt->iThreads != 0) {
        setMessage(pMessage, cbMessage, "--threads and --pipes exclude each other");
        return RENDER_PARSE_USAGE;
    }
    return RENDER_PARSE_OK;
}

} // namespace

// Answers RENDER_PARSE_OK, _HELP, _VERSION or _USAGE, with the message filled in for the last.
// After anything but OK the options may be partly filled and should not be used.
int parseRenderOptions(int argc, char** argv, renderOptions* pOpt, char* pMessage,
                       std::size_t cbMessage) {
    // Zero bytes stand for "not given": null texts, cleared flags, iThreads 0. renderOptions must
    // stay a plain struct for this to be allowed, and a default other than zero has to be set
    // below.
    std::memset(pOpt, 0, sizeof(*pOpt));
    pOpt->iSizeX = 1024;
    pOpt->iSizeY = 768;
    pOpt->iMaxIterations = 255;
    pOpt->dLimit = 100.0;
    pOpt->iPipeTimeout = RENDER_DEFAULT_PIPE_TIMEOUT;
    pOpt->iSupersample = 1;
    setMessage(pMessage, cbMessage, "%s", "");
    // Help wins wherever it stands among the options, whatever else is wrong.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return RENDER_PARSE_HELP;
    // A second pass, so that help also wins over a --version that stands before it.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
        if (std::strcmp(argv[i], "--version") == 0)
            return RENDER_PARSE_VERSION;

    unsigned int bOptionsEnd = 0;
    for (int i = 1; i < argc; i++) {
        const char* pArg = argv[i];
        // "-" alone is the output name for standard output, not an option. After "--" every
        // argument is an output name, so "-- -a.png" can write a file whose name begins with a
        // dash.
        if (bOptionsEnd || pArg[0] != '-' || pArg[1] == '\0') {
            if (pOpt->pOutput != nullptr) {
                setMessage(pMessage, cbMessage, "one output file only: %s", pArg);
                return RENDER_PARSE_USAGE;
            }
            pOpt->pOutput = pArg;
            continue;
        }
        if (std::strcmp(pArg, "--") == 0) {
            bOptionsEnd = 1;
            continue;
        }
        // The passes above stop at the first "--", even where it is the value of an option. In
        // "--palette -- -h" the "--" is consumed as the palette, and the help request is found
        // here.
        if (std::strcmp(pArg, "-h") == 0 || std::strcmp(pArg, "--help") == 0)
            return RENDER_PARSE_HELP;
        if (std::strcmp(pArg, "--quiet") == 0) {
            pOpt->bQuiet = 1;
            continue;
        }
        const char* pName = nullptr;
        const char* pValue = nullptr;
        matchValueOption(pArg, &pName, &pValue);
        if (pName == nullptr) {
            setMessage(pMessage, cbMessage, "unknown option %s", pArg);
            return RENDER_PARSE_USAGE;
        }
        // Null means that the argument had no '='; an empty value after '=' is not null and goes
        // to the option's own check.
        if (pValue == nullptr) {
            if (i + 1 >= argc) {
                setMessage(pMessage, cbMessage, "%s needs a value", pName);
                return RENDER_PARSE_USAGE;
            }
            // Takes the next argument whatever it looks like, so that "--offset -5" works with a
            // negative number. The increment keeps the loop from reading the value again as an
            // argument.
            pValue = argv[++i];
        }
        int iResult = RENDER_PARSE_OK;
        // A 0 means the option's value is not a name, and iResult then comes from readNumberOption
        // instead.
        if (!readNameOption(pName, pValue, pOpt, pMessage, cbMessage, &iResult))
            iResult = readNumberOption(pName, pValue, pOpt, pMessage, cbMessage);
        if (iResult != RENDER_PARSE_OK)
            return iResult;
    }
    // Comes after the whole walk, so the order in which options such as --rotation and --centre
    // are given does not matter.
    return checkOptions(pOpt, pMessage, cbMessage);
}
