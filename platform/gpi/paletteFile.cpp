// Palettes from colour-map files and GIMP gradients (the rules are in paletteFile.hpp). The
// file is read whole into memory, after its size is checked, and parsed line by line; the
// colours reach the caller only once every line is good.
#include "platform/paletteFile.hpp"
#include "platform/palettes.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr double dPi = 3.14159265358979323846;

// Declared apart from the definition so that the attribute can be attached: the compiler then
// checks each call's arguments (from the fourth on) against the format in the third.
void sayf(char* pszError, std::size_t cbError, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
void sayf(char* pszError, std::size_t cbError, const char* pszFormat, ...) {
    // A caller that wants no message passes a null or zero-sized buffer. Otherwise vsnprintf cuts
    // a long message to fit and still ends it with a null character.
    if (pszError == nullptr || cbError == 0)
        return;
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(pszError, cbError, pszFormat, args);
    va_end(args);
}

// A word of a line as it may be quoted in a message: at most 20 characters, control
// characters shown as '?'.
std::string quoted(std::string_view sv) {
    std::string s;
    // The casts matter where char is signed: without them bytes from 0x80 up would be negative,
    // compare below 0x20 and turn into '?'.
    for (char ch : sv.substr(0, 20))
        s += ((unsigned char)ch < 0x20 || (unsigned char)ch == 0x7f) ? '?' : ch;
    if (sv.size() > 20)
        s += "...";
    return s;
}

// Counting '\r' as blank lets files with CR LF line ends parse like the others. A line feed needs
// no case here, because linesOf has already removed it.
bool isBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}

// The text's lines, without their line feeds.
std::vector<std::string_view> linesOf(std::string_view sv) {
    // The views point into the caller's text, so that text must outlive them. Empty lines are
    // kept, which lets the parsers report index + 1 as the line number. "a\n\nb\n" gives "a", ""
    // and "b": a final line feed adds no further line.
    std::vector<std::string_view> v;
    while (!sv.empty()) {
        // Without another line feed i is npos, and substr(0, npos) takes the whole rest as the
        // last line.
        std::size_t i = sv.find('\n');
        v.push_back(sv.substr(0, i));
        if (i == std::string_view::npos)
            break;
        sv.remove_prefix(i + 1);
    }
    return v;
}

// The white-space separated words of a line.
std::vector<std::string_view> wordsOf(std::string_view sv) {
    std::vector<std::string_view> v;
    std::size_t i = 0;
    while (i < sv.size()) {
        while (i < sv.size() && isBlank(sv[i]))
            ++i;
        std::size_t iStart = i;
        while (i < sv.size() && !isBlank(sv[i]))
            ++i;
        // Blanks at the end of a line leave i equal to iStart. Skipping that case keeps empty
        // words out of the result, so callers may look at a word's first character without a test.
        if (i > iStart)
            v.push_back(sv.substr(iStart, i - iStart));
    }
    return v;
}

// Accepts digits only, so no sign, point or blank. At most 9 digits (999999999) fit an unsigned
// long even where it has 32 bits; a longer word is refused before conversion.
bool wholeNumber(std::string_view sv, unsigned long* pul) {
    if (sv.empty() || sv.size() > 9 || sv.find_first_not_of("0123456789") != sv.npos)
        return false;
    auto r = std::from_chars(sv.data(), sv.data() + sv.size(), *pul);
    return r.ec == std::errc() && r.ptr == sv.data() + sv.size();
}

// A decimal number in the C locale's form, whatever the process's locale.
bool realNumber(std::string_view sv, double* pd) {
    // from_chars takes a leading minus but no plus, so the plus is dropped first.
    if (!sv.empty() && sv[0] == '+')
        sv.remove_prefix(1);
    auto r = std::from_chars(sv.data(), sv.data() + sv.size(), *pd);
    // The whole word must be consumed, so "0.5x" fails. from_chars also accepts "inf" and "nan";
    // isfinite keeps them out of the range checks and the arithmetic that follow.
    return r.ec == std::errc() && r.ptr == sv.data() + sv.size() && std::isfinite(*pd);
}

// ---- colour maps ---------------------------------------------------------------------------

bool parseMap(const char* pszName, const std::vector<std::string_view>& vLines, BYTE abRGB[256][3],
              char* pszError, std::size_t cbError) {
    // Only the first cColours rows are ever set, so later code must not read beyond them.
    BYTE abColours[256][3];
    unsigned int cColours = 0;
    static const char* const apszChannel[3] = {"red", "green", "blue"};
    for (std::size_t iLine = 0; iLine < vLines.size(); ++iLine) {
        std::vector<std::string_view> vWords = wordsOf(vLines[iLine]);
        if (vWords.empty() || vWords[0][0] == '#' || vWords[0][0] == ';')
            continue;
        unsigned long iLineNo = (unsigned long)iLine + 1;
        // Tested only once a line is known to hold data, so blank and comment lines may still
        // follow the 256th colour.
        if (cColours == 256) {
            sayf(pszError, cbError, "%s, line %lu: more than 256 colours.", pszName, iLineNo);
            return false;
        }
        // Only the first three words are looked at; whatever follows them on the line, such as a
        // colour's name, is ignored.
        for (int k = 0; k < 3; ++k) {
            if ((std::size_t)k >= vWords.size()) {
                sayf(pszError, cbError,
                     "%s, line %lu: the %s value is missing (red, green and blue are expected, "
                     "0 to 255).",
                     pszName, iLineNo, apszChannel[k]);
                return false;
            }
            unsigned long ul = 0;
            if (!wholeNumber(vWords[(std::size_t)k], &ul)) {
                // wholeNumber also refuses words of more than 9 digits. Such a word, say
                // 1234567890, is a number all the same, so the message calls it too large instead
                // of not a whole number.
                bool bDigits = vWords[(std::size_t)k].find_first_not_of("0123456789") ==
                               std::string_view::npos;
                sayf(pszError, cbError,
                     bDigits ? "%s, line %lu: the %s value %s is above 255."
                             : "%s, line %lu: the %s value \"%s\" is not a whole number from 0 "
                               "to 255.",
                     pszName, iLineNo, apszChannel[k], quoted(vWords[(std::size_t)k]).c_str());
                return false;
            }
            if (ul > 255) {
                sayf(pszError, cbError, "%s, line %lu: the %s value %lu is above 255.", pszName,
                     iLineNo, apszChannel[k], ul);
                return false;
            }
            abColours[cColours][k] = (BYTE)ul;
        }
        ++cColours;
    }
    if (cColours == 0) {
        sayf(pszError, cbError, "%s has no colours (a line of red, green and blue is expected).",
             pszName);
        return false;
    }
    // The slots below repeat the colours after the first, cColours - 1 of them; with a single
    // colour the remainder would divide by zero.
    if (cColours == 1) {
        sayf(pszError, cbError, "%s has only one colour; a palette needs at least two.", pszName);
        return false;
    }
    // Slot 0 is black whatever the file's first colour is. Slots 1 to 255 cycle through the other
    // colours: with 3 colours, slots 1, 2, 3, 4 take colours 1, 2, 1, 2, and with 256 each slot v
    // takes colour v.
    abRGB[0][0] = abRGB[0][1] = abRGB[0][2] = 0;
    for (unsigned int v = 1; v < 256; ++v)
        std::memcpy(abRGB[v], abColours[1 + (v - 1) % (cColours - 1)], 3);
    return true;
}

// ---- gradients -----------------------------------------------------------------------------

struct segment {
    // Positions are fractions of the whole gradient, not of the segment. parseGradient admits only
    // 0 <= dLeft <= dMiddle <= dRight <= 1, and the blending relies on that order.
    double dLeft, dMiddle, dRight;
    double adLeft[3], adRight[3]; // red, green, blue
    // Blending 0 to 5 selects the curve in blendFactor; colouring 0 mixes in RGB, 1 and 2 in HSV
    // with the hue rising or falling.
    int iBlend, iColouring;
};

// Where pos (0..1 in the segment) lies between the end colours under linear blending with
// the middle at dMiddle (0..1 in the segment): 0.5 at the middle.
double linearFactor(double dPos, double dMiddle) {
    // With the middle at the left end the lower half has no length, so this case comes before the
    // division by dMiddle.
    if (dMiddle <= 1e-10)
        return dPos <= dMiddle ? 0.0 : 0.5 + 0.5 * (dPos - dMiddle) / (1.0 - dMiddle);
    if (dPos <= dMiddle)
        return 0.5 * dPos / dMiddle;
    // With the middle at the right end, 1 - dMiddle is about zero; returning here avoids dividing
    // by it.
    if (dMiddle >= 1.0 - 1e-10)
        return 1.0;
    // With the middle at 0.25, position 0.625 gives 0.5 + 0.5 * 0.375 / 0.75 = 0.75.
    return 0.5 + 0.5 * (dPos - dMiddle) / (1.0 - dMiddle);
}

// Turns a position in the segment into the weight of the right end colour: 0 gives the left
// colour, 1 the right one. Both arguments are relative to the segment, 0 to 1.
double blendFactor(int iBlend, double dPos, double dMiddle) {
    switch (iBlend) {
    case 1: // curved: the middle maps to 0.5 by a power
        // The two ends are handled apart because log(0) is infinite and log(1) is 0, which would
        // be the divisor below.
        if (dMiddle <= 1e-10)
            return 1.0;
        if (dMiddle >= 1.0 - 1e-10)
            return 0.0;
        // For a middle at 0.25 the exponent is log(0.5) / log(0.25) = 0.5, so position 0.25 gives
        // 0.5 and position 1 still gives 1.
        return std::pow(dPos, std::log(0.5) / std::log(dMiddle));
    case 2: // sine
        // Eases in and out of the linear factor: 0, 0.5 and 1 stay as they are, while 0.25 becomes
        // about 0.146.
        return (std::sin(-dPi / 2.0 + dPi * linearFactor(dPos, dMiddle)) + 1.0) / 2.0;
    case 3: { // sphere increasing
        // A quarter circle that rises fast and then flattens: linear factor 0.5 gives sqrt(0.75),
        // about 0.866. The decreasing form below gives about 0.134 there. The max in both keeps a
        // rounding error from putting a negative number under the root.
        double f = linearFactor(dPos, dMiddle) - 1.0;
        return std::sqrt(std::max(0.0, 1.0 - f * f));
    }
    case 4: { // sphere decreasing
        double f = linearFactor(dPos, dMiddle);
        return 1.0 - std::sqrt(std::max(0.0, 1.0 - f * f));
    }
    case 5: // step
        return dPos >= dMiddle ? 1.0 : 0.0;
    default:
        return linearFactor(dPos, dMiddle);
    }
}

// All three results lie in 0 to 1; the hue is a fraction of a turn, not degrees. Greys have no hue
// and get 0, and black gets saturation 0 without dividing by its zero maximum.
void rgbToHsv(const double ad[3], double adHsv[3]) {
    double dMax = std::max({ad[0], ad[1], ad[2]}), dMin = std::min({ad[0], ad[1], ad[2]});
    double d = dMax - dMin, h = 0.0;
    if (d > 0.0) {
        if (dMax == ad[0])
            h = (ad[1] - ad[2]) / d;
        else if (dMax == ad[1])
            h = 2.0 + (ad[2] - ad[0]) / d;
        else
            h = 4.0 + (ad[0] - ad[1]) / d;
        h /= 6.0;
        // Hues between magenta and red come out negative and are moved up a turn: (1, 0, 0.5)
        // gives -0.5 / 6, about -0.083, and so 0.917.
        if (h < 0.0)
            h += 1.0;
    }
    adHsv[0] = h;
    adHsv[1] = dMax > 0.0 ? d / dMax : 0.0;
    adHsv[2] = dMax;
}

void hsvToRgb(const double adHsv[3], double ad[3]) {
    double h = adHsv[0] * 6.0, s = adHsv[1], v = adHsv[2];
    // The hue circle has six sectors, and i picks the row of the table below. The remainder brings
    // a hue of exactly 1 back to sector 0. Hue 0.917 with full saturation and value gives i = 5
    // and f = 0.5, hence (1, 0, 0.5) again.
    int i = (int)std::floor(h) % 6;
    double f = h - std::floor(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    const double aad[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    std::memcpy(ad, aad[i < 0 ? i + 6 : i], sizeof(double) * 3);
}

// vSegments must not be empty, since back() supplies the choice when t lies beyond the last
// segment. A t on a shared border belongs to the earlier segment.
void gradientColour(const std::vector<segment>& vSegments, double t, double ad[3]) {
    // The first segment that reaches t (segments are in order; a gap takes the next one).
    const segment* p = &vSegments.back();
    for (const segment& s : vSegments)
        if (t <= s.dRight) {
            p = &s;
            break;
        }
    double dLength = p->dRight - p->dLeft;
    // The clamp matters for a t in a gap or past the last segment: it takes the nearer end colour.
    // A segment without length would divide by zero, so it counts as hit in its middle.
    double dPos = dLength > 1e-10 ? std::clamp((t - p->dLeft) / dLength, 0.0, 1.0) : 0.5;
    double dMiddle = dLength > 1e-10 ? (p->dMiddle - p->dLeft) / dLength : 0.5;
    double f = blendFactor(p->iBlend, dPos, dMiddle);
    if (p->iColouring == 0) {
        for (int k = 0; k < 3; ++k)
            ad[k] = p->adLeft[k] + (p->adRight[k] - p->adLeft[k]) * f;
        return;
    }
    double adA[3], adB[3], adHsv[3];
    rgbToHsv(p->adLeft, adA);
    rgbToHsv(p->adRight, adB);
    // Saturation and value blend linearly; the hue (index 0) is a circle and is handled by
    // direction below.
    for (int k = 1; k < 3; ++k)
        adHsv[k] = adA[k] + (adB[k] - adA[k]) * f;
    double h0 = adA[0], h1 = adB[0], h;
    // Rising from 0.9 to 0.1 passes through 0: the distance is 1 - 0.8 = 0.2, so f = 0.5 gives
    // 1.0, which the floor step below wraps to 0. Equal hues take a full turn in either direction.
    if (p->iColouring == 1) // anticlockwise: hue rising
        h = h0 + (h0 < h1 ? h1 - h0 : 1.0 - (h0 - h1)) * f;
    else // clockwise: hue falling
        h = h0 - (h1 < h0 ? h0 - h1 : 1.0 - (h1 - h0)) * f;
    adHsv[0] = h - std::floor(h);
    hsvToRgb(adHsv, ad);
}

bool parseGradient(const char* pszName, const std::vector<std::string_view>& vLines,
                   BYTE abRGB[256][3], char* pszError, std::size_t cbError) {
    std::size_t iLine = 1;
    // The name line is optional.
    if (iLine < vLines.size() && vLines[iLine].substr(0, 5) == "Name:")
        ++iLine;
    std::vector<std::string_view> vWords;
    if (iLine < vLines.size())
        vWords = wordsOf(vLines[iLine]);
    unsigned long cSegments = 0;
    if (vWords.size() != 1 || !wholeNumber(vWords[0], &cSegments) || cSegments == 0 ||
        cSegments > 10000) {
        sayf(pszError, cbError,
             "%s, line %lu: the number of segments (1 to 10000) is expected%s%s%s.", pszName,
             (unsigned long)iLine + 1, vWords.empty() ? "" : ", not \"",
             vWords.empty() ? "" : quoted(vLines[iLine]).c_str(), vWords.empty() ? "" : "\"");
        return false;
    }
    std::vector<segment> vSegments;
    // Carries the right end of the segment before, so that each new one can be checked for
    // overlap; 0 suits the first.
    double dRightBefore = 0.0;
    for (unsigned long iSeg = 0; iSeg < cSegments; ++iSeg) {
        ++iLine;
        unsigned long iLineNo = (unsigned long)iLine + 1;
        // The announced count is not taken on trust: segments are added one by one as their lines
        // are found. Lines after the last announced segment are not looked at.
        if (iLine >= vLines.size()) {
            sayf(pszError, cbError, "%s, line %lu: the file ends before segment %lu of %lu.",
                 pszName, iLineNo, iSeg + 1, cSegments);
            return false;
        }
        vWords = wordsOf(vLines[iLine]);
        if (vWords.size() != 13 && vWords.size() != 15) {
            sayf(pszError, cbError,
                 "%s, line %lu: %zu numbers; a segment has 13 (positions, two colours, "
                 "blending, colouring) or 15.",
                 pszName, iLineNo, vWords.size());
            return false;
        }
        // Words 0 to 2 are the positions, 3 to 6 the left colour and 7 to 10 the right one, each
        // colour with a fourth value after red, green and blue.
        double ad[11];
        for (int k = 0; k < 11; ++k)
            if (!realNumber(vWords[(std::size_t)k], &ad[k])) {
                sayf(pszError, cbError, "%s, line %lu: \"%s\" is not a number.", pszName, iLineNo,
                     quoted(vWords[(std::size_t)k]).c_str());
                return false;
            }
        // Words 11 and 12 are blending and colouring. The two extra words of a 15-word line must
        // be whole numbers too, but their values are not used.
        unsigned long aul[4] = {0, 0, 0, 0};
        for (std::size_t k = 11; k < vWords.size(); ++k)
            if (!wholeNumber(vWords[k], &aul[k - 11])) {
                sayf(pszError, cbError, "%s, line %lu: \"%s\" is not a whole number.", pszName,
                     iLineNo, quoted(vWords[k]).c_str());
                return false;
            }
        segment s{};
        s.dLeft = ad[0];
        s.dMiddle = ad[1];
        s.dRight = ad[2];
        // Neighbouring segments may overlap by up to 1e-6, which allows for rounding in the
        // written positions. Gaps are accepted; gradientColour fills them.
        if (!(0.0 <= s.dLeft && s.dLeft <= s.dMiddle && s.dMiddle <= s.dRight && s.dRight <= 1.0) ||
            s.dLeft < dRightBefore - 1e-6) {
            sayf(pszError, cbError,
                 "%s, line %lu: the positions %g %g %g are not in order from 0 to 1 after the "
                 "segment before.",
                 pszName, iLineNo, s.dLeft, s.dMiddle, s.dRight);
            return false;
        }
        dRightBefore = s.dRight;
        // All eight colour values are checked, though the fourth of each colour (ad[6] and ad[10])
        // is then dropped.
        for (int k = 0; k < 8; ++k)
            if (ad[3 + k] < 0.0 || ad[3 + k] > 1.0) {
                sayf(pszError, cbError, "%s, line %lu: the colour value %g is outside 0 to 1.",
                     pszName, iLineNo, ad[3 + k]);
                return false;
            }
        for (int k = 0; k < 3; ++k) {
            s.adLeft[k] = ad[3 + k];
            s.adRight[k] = ad[7 + k];
        }
        if (aul[0] > 5 || aul[1] > 2) {
            sayf(pszError, cbError,
                 "%s, line %lu: %s type %lu is not known (blending 0 to 5, colouring 0 to 2).",
                 pszName, iLineNo, aul[0] > 5 ? "the blending" : "the colouring",
                 aul[0] > 5 ? aul[0] : aul[1]);
            return false;
        }
        s.iBlend = (int)aul[0];
        s.iColouring = (int)aul[1];
        vSegments.push_back(s);
    }
    abRGB[0][0] = abRGB[0][1] = abRGB[0][2] = 0;
    // Slot 1 samples the gradient at 0, slot 128 at 127 / 254 = 0.5 and slot 255 at 1, so both
    // ends are reached exactly.
    for (unsigned int v = 1; v < 256; ++v) {
        double ad[3];
        gradientColour(vSegments, (v - 1) / 254.0, ad);
        for (int k = 0; k < 3; ++k)
            abRGB[v][k] = (BYTE)std::lround(std::clamp(ad[k], 0.0, 1.0) * 255.0);
    }
    return true;
}

} // namespace

// The heading alone decides the format: a first line of exactly the words GIMP and Gradient means
// a gradient, anything else a colour map. Empty text therefore ends in parseMap's message that
// there are no colours.
bool parsePaletteText(const char* pszName, const char* pchText, std::size_t cbText,
                      BYTE abRGB[256][3], char* pszError, std::size_t cbError) {
    std::vector<std::string_view> vLines;
    try {
        vLines = linesOf(std::string_view(pchText, cbText));
    } catch (...) {
        sayf(pszError, cbError, "%s cannot be read: out of memory.", pszName);
        return false;
    }
    std::vector<std::string_view> vFirst =
        vLines.empty() ? std::vector<std::string_view>() : wordsOf(vLines[0]);
    // The parsers fill this copy, so abRGB keeps its old contents whenever false is returned.
    BYTE abNew[256][3];
    bool bOk = false;
    try {
        if (vFirst.size() == 2 && vFirst[0] == "GIMP" && vFirst[1] == "Gradient")
            bOk = parseGradient(pszName, vLines, abNew, pszError, cbError);
        else
            bOk = parseMap(pszName, vLines, abNew, pszError, cbError);
    } catch (...) {
        sayf(pszError, cbError, "%s cannot be read: out of memory.", pszName);
        return false;
    }
    if (bOk)
        std::memcpy(abRGB, abNew, sizeof abNew);
    return bOk;
}

bool readPaletteFile(const char* pszFile, BYTE abRGB[256][3], char* pszError, std::size_t cbError) {
    if (pszFile == nullptr || *pszFile == '\0') {
        sayf(pszError, cbError, "No palette file was named.");
        return false;
    }
    // Without blocking: a FIFO is refused below rather than waited on.
    int fd = open(pszFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        sayf(pszError, cbError, "Cannot read the palette %s: %s.", pszFile, std::strerror(errno));
        return false;
    }
    // fstat asks about the file already open, so the checks hold for the very file that is read,
    // even if the path is replaced meanwhile.
    struct stat st {};
    const char* pszRefused = nullptr;
    if (fstat(fd, &st) != 0)
        pszRefused = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        pszRefused = "it is a folder";
    else if (!S_ISREG(st.st_mode))
        pszRefused = "it is not a regular file";
    else if ((unsigned long long)st.st_size > cbPaletteFileMax)
        pszRefused = "it is larger than 1 MiB, too large for a palette";
    if (pszRefused != nullptr) {
        close(fd);
        sayf(pszError, cbError, "Cannot use the palette %s: %s.", pszFile, pszRefused);
        return false;
    }
    std::string sText;
    try {
        sText.resize(cbPaletteFileMax + 1);
    } catch (...) {
        close(fd);
        sayf(pszError, cbError, "Cannot read the palette %s: out of memory.", pszFile);
        return false;
    }
    // At most one byte more than the limit, in case the file grew since fstat.
    std::size_t cb = 0;
    // read may deliver less than asked, so it is repeated until the end of the file or a full
    // buffer. A call interrupted by a signal is simply tried again.
    while (cb < sText.size()) {
        ssize_t n = read(fd, sText.data() + cb, sText.size() - cb);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            int iErr = errno;
            close(fd);
            sayf(pszError, cbError, "Cannot read the palette %s: %s.", pszFile,
                 std::strerror(iErr));
            return false;
        }
        if (n == 0)
            break;
        cb += (std::size_t)n;
    }
    close(fd);
    if (cb > cbPaletteFileMax) {
        sayf(pszError, cbError, "Cannot use the palette %s: %s.", pszFile,
             "it is larger than 1 MiB, too large for a palette");
        return false;
    }
    // Passes cb, not the string's size: the buffer was made at its full length and holds zero
    // bytes after the data.
    return parsePaletteText(pszFile, sText.data(), cb, abRGB, pszError, cbError);
}

// The slash alone decides, without looking at the disk: "my.map" is taken as a built-in name, and
// "./my.map" as a file in the current folder.
bool paletteNameIsFile(const char* pszName) {
    return pszName != nullptr && std::strchr(pszName, '/') != nullptr;
}

bool paletteColorsByName(const char* pszName, BYTE abRGB[256][3], char* pszError,
                         std::size_t cbError) {
    if (paletteNameIsFile(pszName))
        return readPaletteFile(pszName, abRGB, pszError, cbError);
    // The result is -1 for an unknown or null name, so the sign is tested before the cast to
    // ULONG. Names must match exactly, including case.
    LONG iPalette = builtinPaletteByName(pszName);
    if (iPalette >= 0 && builtinPaletteColors((ULONG)iPalette, abRGB))
        return true;
    sayf(pszError, cbError, "There is no built-in palette \"%s\".", pszName ? pszName : "");
    return false;
}

void paletteFileName(const char* pszFile, char* pszName, std::size_t cbName) {
    if (pszName == nullptr || cbName == 0)
        return;
    // realpath allocates the absolute path, with symbolic links resolved, and returns null if the
    // file cannot be resolved. The buffer is owned here and freed at the end; free accepts null.
    char* pszReal = pszFile ? realpath(pszFile, nullptr) : nullptr;
    // Strictly less leaves room for the null character: 10 bytes hold a path of 9 characters. A
    // longer path is replaced by "(file)", not cut, since a cut path would name something else.
    bool bUsable = pszReal != nullptr && std::strlen(pszReal) < cbName;
    // One byte outside printable ASCII makes the whole path unusable. bUsable is tested before *p,
    // so a null path is never read.
    for (const char* p = pszReal; bUsable && *p; ++p)
        bUsable = (unsigned char)*p >= 0x20 && (unsigned char)*p <= 0x7e;
    std::snprintf(pszName, cbName, "%s", bUsable ? pszReal : "(file)");
    std::free(pszReal);
}
