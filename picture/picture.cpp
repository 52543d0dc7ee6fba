// The Tessra picture file on libpng. libpng reports errors by a long jump back to the caller
// of the failing call; the functions that jump hold only plain data in their frames, and the
// buffers they use are owned one frame up, so nothing is skipped that needed a destructor.
#include "picture/picture.hpp"
#include "picture/pictureTarget.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Saves a picture of palette slots, with the view it was computed from, as an 8-bit palette PNG,
// and reads such a file back. Writing goes through a stream: begin puts out the header, palette
// and text chunks, rows are compressed into pieces that carry their own checksum, and end closes
// the zlib stream after the last row. libpng supplies the chunk framing while zlib is driven
// directly, so pieces can be compressed apart and then written in picture order. Reading runs
// libpng over the whole file into a plain state, then parses the text values and hands them out
// once all are valid. In memory the first row is the bottom line of the picture, in the file it is
// the top line, and both directions turn the rows round.
struct pngErrorState {
    std::jmp_buf jmp;
    // Holds the last libpng message, cut to 199 characters. An empty text after a failed read
    // tells readPicture that libpng itself raised no error.
    char acMessage[200];
};

// libpng requires that its error function does not return. The message is copied before the jump
// because it may lie in a frame that the jump discards, as the buffer in failWithReason does.
void pngError(png_structp png, png_const_charp pszMessage) {
    auto* pState = static_cast<pngErrorState*>(png_get_error_ptr(png));
    std::snprintf(pState->acMessage, sizeof pState->acMessage, "%s", pszMessage);
    std::longjmp(pState->jmp, 1);
}

// Warnings are dropped and the work goes on. Passing a function here, and not null, keeps libpng's
// default handler from printing them to stderr.
void pngWarning(png_structp, png_const_charp) {}

// Both strings are passed to every format, so a format may use at most two %s. A null or
// zero-sized buffer drops the message, and a long one is cut but still terminated.
void setError(char* pszError, std::size_t cbError, const char* pszFormat, const char* pszA,
              const char* pszB = "") {
    if (pszError && cbError > 0)
        std::snprintf(pszError, cbError, pszFormat, pszA, pszB);
}

const char* const apszKeys[] = {
    "Software",     "Tessra-Plugin", "Tessra-Start",   "Tessra-Step", "Tessra-Iterations",
    "Tessra-Limit", "Tessra-Lines",  "Tessra-Palette", "Tessra-Deep", "Tessra-Colouring"};
constexpr int cKeys = 10;
// Every picture has the first eight; a deep view's also Tessra-Deep, a picture coloured other
// than by Bands also Tessra-Colouring.
constexpr int cKeysShallow = 8;
constexpr int iKeyDeep = 8;
constexpr int iKeyColouring = 9;

// ---- writing ----------------------------------------------------------------------------------

} // namespace

// The stream's libpng objects; the jump buffer of pngErrorState comes first, so the error
// function finds it through the same pointer.
struct pictureStreamState {
    pngErrorState err;
    png_structp png;
    png_infop info;
    int cx; // the bytes of a row
    int cRowsLeft;
    unsigned long ulAdler; // of every row written so far
    bool bStarted;
    bool bFailed;
    char aacValue[cKeysShallow][600];
    std::string sDeep;      // the value of Tessra-Deep; empty for a shallow view
    std::string sColouring; // the value of Tessra-Colouring; empty for Bands
    int cText;              // the text chunks written
};

namespace {

// libpng's output to the file. A failure stops libpng with the system's reason ("File too
// large", "No space left on device"); libpng's own output function only says "Write Error".
void failWithReason(png_structp png) {
    char ac[128];
    // The text may point into ac, which is still alive while png_error runs pngError and is copied
    // there before this frame is left.
    png_error(png, errno != 0 ? strerror_r(errno, ac, sizeof ac) : "Write Error");
}
void writeToFile(png_structp png, png_bytep pb, png_size_t cb) {
    // Cleared first so that failWithReason can tell a reason given by this call from a value left
    // by an earlier one. With errno still 0 it falls back to the plain text.
    errno = 0;
    if (std::fwrite(pb, 1, cb, static_cast<std::FILE*>(png_get_io_ptr(png))) != cb)
        failWithReason(png);
}
void flushFile(png_structp png) {
    errno = 0;
    if (std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))) != 0)
        failWithReason(png);
}

// The text chunks of the picture into aText: the shallow ones, then Tessra-Deep and
// Tessra-Colouring where they have a value. Answers how many.
int fillTexts(pictureStreamState* p, png_text aText[cKeys]) {
    std::memset(aText, 0, sizeof(png_text) * cKeys);
    int cText = 0;
    for (int i = 0; i < cKeys; ++i) {
        png_charp pText = i < cKeysShallow ? p->aacValue[i]
                          : i == iKeyDeep  ? (png_charp)p->sDeep.c_str()
                                           : (png_charp)p->sColouring.c_str();
        if (i >= cKeysShallow && *pText == '\0')
            continue;
        aText[cText].compression = PNG_TEXT_COMPRESSION_NONE;
        aText[cText].key = (png_charp)apszKeys[i];
        aText[cText].text = pText;
        aText[cText].text_length = std::strlen(pText);
        cText++;
    }
    return cText;
}

// The steps that can fail inside libpng: each holds only plain data in its frame.
bool startStream(pictureStreamState* p, std::FILE* fp, int cx, int cy,
                 const unsigned char abRGB[256][3], bool bTrueColour) {
    png_color aColors[256];
    for (int i = 0; i < 256; ++i) {
        aColors[i].red = abRGB[i][0];
        aColors[i].green = abRGB[i][1];
        aColors[i].blue = abRGB[i][2];
    }
    png_text aText[cKeys];
    p->cText = fillTexts(p, aText);
    if (setjmp(p->err.jmp))
        return false;
    png_set_write_fn(p->png, fp, writeToFile, flushFile);
    png_set_IHDR(p->png, p->info, (png_uint_32)cx, (png_uint_32)cy, 8,
                 bTrueColour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!bTrueColour)
        png_set_PLTE(p->png, p->info, aColors, 256);
    png_set_text(p->png, p->info, aText, p->cText);
    png_write_info(p->png, p->info);
    // The image data is one zlib stream in pieces (compressRows): its header here (deflate,
    // 32 KiB window, fastest level), its Adler-32 sum after the last piece.
    static const unsigned char abHeader[2] = {0x78, 0x01};
    png_write_chunk(p->png, (png_const_bytep) "IDAT", abHeader, 2);
    return true;
}

// Writes image data as IDAT chunks, each at most 1 GiB (a chunk holds less than 2 GiB).
void writeChunks(png_structp png, const unsigned char* pb, std::size_t cb) {
    while (cb > 0) {
        // For example, 2.5 GiB go out as chunks of 1, 1 and 0.5 GiB. Readers join the contents of
        // consecutive IDAT chunks, so the cuts may fall anywhere; with cb 0 no chunk is written.
        std::size_t n = cb < ((std::size_t)1 << 30) ? cb : ((std::size_t)1 << 30);
        png_write_chunk(png, (png_const_bytep) "IDAT", pb, n);
        pb += n;
        cb -= n;
    }
}

// The zlib stream's pieces go out in order as they come.
bool writeData(pictureStreamState* p, const unsigned char* pb, std::size_t cb) {
    if (setjmp(p->err.jmp))
        return false;
    writeChunks(p->png, pb, cb);
    return true;
}

bool writeEnd(pictureStreamState* p) {
    if (setjmp(p->err.jmp))
        return false;
    // The image data bypassed libpng's row writer, so the closing chunk is written by hand too.
    // png_write_chunk adds the length and the check sum.
    png_write_chunk(p->png, (png_const_bytep) "IEND", nullptr, 0);
    png_write_flush(p->png);
    return true;
}

bool asciiText(const char* psz, std::size_t cbMax);

// Records the reason and blocks the stream in one step, for refused arguments as well as for write
// errors. The bound is fixed, so pszError must have room for 200 bytes.
void setStreamError(pictureStreamState* p, char* pszError, const char* pszReason) {
    p->bFailed = true;
    std::snprintf(pszError, 200, "%s", pszReason);
}

// Accepts 1 to cbMax - 1 printable ASCII characters. A result of cbMax from strnlen means there is
// no terminator within the array, so an unterminated field is refused without reading past it.
bool asciiText(const char* psz, std::size_t cbMax) {
    std::size_t n = strnlen(psz, cbMax);
    if (n == 0 || n == cbMax)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if ((unsigned char)psz[i] < 0x20 || (unsigned char)psz[i] > 0x7e)
            return false;
    return true;
}

// ---- reading ----------------------------------------------------------------------------------

struct readState {
    pngErrorState err;
    bool bSignature;
    bool bFormat;
    int cx, cy;
    unsigned char abRGB[256][3];
    std::string* pTexts; // cKeys values
    bool abFound[cKeys];
    bool bWantPixels;
    unsigned char* pbPixels; // malloc'ed: cx * cy bytes with bWantPixels, else null
};

// The largest chunk other than image data that the reader takes (libpng's limit, and the
// reader's own after the image data): a picture's text chunks hold a few hundred bytes, and
// a chunk that declares more than it holds would otherwise be allocated whole before it is read.
constexpr png_alloc_size_t cbChunkMax = (png_alloc_size_t)1 << 20;
// The most text and other ancillary chunks libpng keeps of one file.
constexpr png_uint_32 cChunksMax = 128;
// The largest block libpng may allocate while reading: its row buffers (a row of 65536
// slots), its inflate state and the chunks up to cbChunkMax. libpng only warns about a chunk
// over its limit and then allocates the length the chunk declares; refused here, it skips the
// chunk instead (and a file cut short inside it is then refused as damaged).
constexpr png_alloc_size_t cbAllocMax = (png_alloc_size_t)4 << 20;

png_voidp readMalloc(png_structp, png_alloc_size_t cb) {
    return cb > cbAllocMax ? nullptr : std::malloc(cb);
}
void readFree(png_structp, png_voidp p) {
    std::free(p);
}

// Takes the values of the Tessra keys among the text chunks libpng has read (the first of
// each key counts).
void takeTexts(png_structp png, png_infop info, readState* pState) {
    png_textp aText = nullptr;
    int cText = 0;
    png_get_text(png, info, &aText, &cText);
    for (int i = 0; i < cText; ++i)
        for (int k = 0; k < cKeys; ++k)
            if (std::strcmp(aText[i].key, apszKeys[k]) == 0 && !pState->abFound[k]) {
                pState->abFound[k] = true;
                pState->pTexts[k].assign(aText[i].text ? aText[i].text : "",
                                         aText[i].text ? aText[i].text_length : 0);
            }
}

// A text chunk's data "KEY\0TEXT" read after the image data, taken as libpng takes one.
void takeText(const std::vector<unsigned char>& ab, readState* pState) {
    const char* p = reinterpret_cast<const char*>(ab.data());
    std::size_t cbKey = strnlen(p, ab.size());
    if (cbKey == ab.size())
        return;
    for (int k = 0; k < cKeys; ++k)
        if (std::strcmp(p, apszKeys[k]) == 0 && !pState->abFound[k]) {
            pState->abFound[k] = true;
            pState->pTexts[k].assign(p + cbKey + 1, ab.size() - cbKey - 1);
        }
}

bool failRest(readState* pState, const char* pszReason) {
    std::snprintf(pState->err.acMessage, sizeof pState->err.acMessage, "%s", pszReason);
    return false;
}

// Checks the chunks from the first image data chunk (whose header libpng has just read) to
// the end chunk without inflating the image data: each chunk whole with its checksum right.
// A picture read for its view alone costs a read of the file, not of its pixels (a small file
// may hold an image of 65536 by 65536 pixels). Text chunks after the image data are taken.
bool checkRest(std::FILE* fp, readState* pState) {
    if (std::fseek(fp, -8, SEEK_CUR) != 0)
        return failRest(pState, "it cannot be read again");
    std::vector<unsigned char> abBlock(64 << 10);
    std::vector<unsigned char> abText;
    for (bool bFirst = true;; bFirst = false) {
        unsigned char abHead[8];
        if (std::fread(abHead, 1, 8, fp) != 8)
            return failRest(pState, "it is cut short");
        png_uint_32 cb = png_get_uint_32(abHead);
        bool bIDAT = std::memcmp(abHead + 4, "IDAT", 4) == 0;
        bool bText = std::memcmp(abHead + 4, "tEXt", 4) == 0;
        if (bFirst && !bIDAT)
            return failRest(pState, "its image data is not where its header ends");
        if (cb > PNG_UINT_31_MAX || (!bIDAT && cb > cbChunkMax))
            return failRest(pState, "chunk data is too large");
        uLong ulCrc = crc32(0L, abHead + 4, 4);
        abText.clear();
        for (png_uint_32 cbLeft = cb; cbLeft > 0;) {
            std::size_t n = cbLeft < abBlock.size() ? cbLeft : abBlock.size();
            if (std::fread(abBlock.data(), 1, n, fp) != n)
                return failRest(pState, "it is cut short");
            ulCrc = crc32(ulCrc, abBlock.data(), (uInt)n);
            if (bText)
                abText.insert(abText.end(), abBlock.begin(), abBlock.begin() + (std::ptrdiff_t)n);
            cbLeft -= (png_uint_32)n;
        }
        unsigned char abCrc[4];
        if (std::fread(abCrc, 1, 4, fp) != 4)
            return failRest(pState, "it is cut short");
        if (png_get_uint_32(abCrc) != (png_uint_32)ulCrc)
            return failRest(pState, "CRC error");
        if (bText)
            takeText(abText, pState);
        if (std::memcmp(abHead + 4, "IEND", 4) == 0)
            return true;
    }
}

// Reads the stream; false when libpng failed (the reason in pState->err) or the image is not
// 8 bits of palette slots (bFormat false). With bWantPixels every row is read (so that a file
// cut short is noticed and text chunks after the pixels are found); without, the rest is only
// checked (checkRest). The caller frees pState->pbPixels.
bool readStream(std::FILE* fp, readState* pState) {
    unsigned char abSig[8];
    if (std::fread(abSig, 1, 8, fp) != 8 || png_sig_cmp(abSig, 0, 8) != 0) {
        pState->bSignature = false;
        return false;
    }
    pState->bSignature = true;
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &pState->err, pngError,
                                               pngWarning, nullptr, readMalloc, readFree);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(pState->err.jmp)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, fp);
    png_set_sig_bytes(png, 8);
    png_set_user_limits(png, iPictureMaxSide, iPictureMaxSide);
    png_set_chunk_malloc_max(png, cbChunkMax);
    png_set_chunk_cache_max(png, cChunksMax);
    png_read_info(png, info);
    png_uint_32 cx = 0, cy = 0;
    int iDepth = 0, iType = 0, iInterlace = 0;
    png_get_IHDR(png, info, &cx, &cy, &iDepth, &iType, &iInterlace, nullptr, nullptr);
    // A supersampled picture is true colour: its view is read, its pixels are not slots.
    pState->bFormat = iDepth == 8 &&
                      (iType == PNG_COLOR_TYPE_PALETTE ||
                       (iType == PNG_COLOR_TYPE_RGB && !pState->bWantPixels)) &&
                      iInterlace == PNG_INTERLACE_NONE && cx > 0 && cy > 0;
    if (!pState->bFormat) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    pState->cx = (int)cx;
    pState->cy = (int)cy;
    png_colorp pColors = nullptr;
    int cColors = 0;
    std::memset(pState->abRGB, 0, sizeof pState->abRGB);
    if (png_get_PLTE(png, info, &pColors, &cColors) & PNG_INFO_PLTE)
        for (int i = 0; i < cColors && i < 256; ++i) {
            pState->abRGB[i][0] = pColors[i].red;
            pState->abRGB[i][1] = pColors[i].green;
            pState->abRGB[i][2] = pColors[i].blue;
        }
    if (!pState->bWantPixels) {
        takeTexts(png, info, pState);
        png_destroy_read_struct(&png, &info, nullptr);
        return checkRest(fp, pState);
    }
    pState->pbPixels = (unsigned char*)std::malloc((std::size_t)cx * cy);
    if (!pState->pbPixels)
        png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < cy; ++y)
        png_read_row(png, pState->pbPixels + (std::size_t)(cy - 1 - y) * cx, nullptr);
    png_read_end(png, info);
    takeTexts(png, info, pState);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// strtod would skip leading blanks, hence the look at the first character. Infinities and NaN are
// refused, and so is a number too large for a double, such as 1e999. The outputs are set on
// success only.
bool readDouble(const char* p, const char** ppEnd, double* pd) {
    char* pEnd = nullptr;
    errno = 0;
    double d = std::strtod(p, &pEnd);
    if (pEnd == p || !std::isfinite(d) || *p == ' ' || *p == '\t' || *p == '\n')
        return false;
    *pd = d;
    *ppEnd = pEnd;
    return true;
}

// "a,b": two finite doubles separated by one comma, nothing else.
bool readPair(const std::string& s, double* pa, double* pb) {
    const char* p = s.c_str();
    const char* pEnd = nullptr;
    // The size differs from strlen when the value has a zero byte inside, which would otherwise
    // hide what follows it. For "-0.5,0.25" the first number must stop at the comma and the second
    // at the terminator. *pa may already be set when the pair is refused.
    if (s.size() != std::strlen(p) || !readDouble(p, &pEnd, pa) || *pEnd != ',')
        return false;
    p = pEnd + 1;
    return readDouble(p, &pEnd, pb) && *pEnd == '\0';
}

bool readOne(const std::string& s, double* pd) {
    const char* pEnd = nullptr;
    return s.size() == std::strlen(s.c_str()) && readDouble(s.c_str(), &pEnd, pd) && *pEnd == '\0';
}

bool readUnsigned(const std::string& s, unsigned int* pu) {
    // Ten digits give at most 9999999999, so the 64-bit sum cannot overflow, and the range check
    // comes after the loop: 4294967295 passes, 4294967296 does not. Signs and blanks fail the
    // digit test.
    if (s.empty() || s.size() > 10)
        return false;
    unsigned long long u = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
        u = u * 10 + (unsigned)(ch - '0');
    }
    if (u > 0xFFFFFFFFull)
        return false;
    *pu = (unsigned int)u;
    return true;
}

// A whole number from iMin to iMax, the whole text.
bool readWhole(const char* psz, long long iMin, long long iMax, long long* pi) {
    char* pEnd = nullptr;
    errno = 0;
    long long i = std::strtoll(psz, &pEnd, 10);
    if (pEnd == psz || *pEnd != '\0' || errno != 0 || i < iMin || i > iMax)
        return false;
    *pi = i;
    return true;
}

// The value of Tessra-Deep into the view: "XA,YA,XDX,YDX,EXP,BITS", the start read at the BITS
// it was written with, so that its decimal digits give back exactly its value.
bool readDeep(const std::string& s, planeView* pView) {
    std::size_t aComma[5];
    std::size_t iFrom = 0;
    for (int i = 0; i < 5; i++) {
        aComma[i] = s.find(',', iFrom);
        if (aComma[i] == std::string::npos)
            return false;
        iFrom = aComma[i] + 1;
    }
    std::string sX = s.substr(0, aComma[0]);
    std::string sY = s.substr(aComma[0] + 1, aComma[1] - aComma[0] - 1);
    if (sX.size() > cchDeepDigitsMax || sY.size() > cchDeepDigitsMax)
        return false;
    double dx, dy;
    std::string sStep = s.substr(aComma[1] + 1, aComma[3] - aComma[1] - 1);
    if (!readPair(sStep, &dx, &dy))
        return false;
    std::string sExp = s.substr(aComma[3] + 1, aComma[4] - aComma[3] - 1);
    long long iExp, iBits;
    if (!readWhole(sExp.c_str(), -iDeepExponentMax, iDeepExponentMax, &iExp) ||
        !readWhole(s.c_str() + aComma[4] + 1, 2, (long long)cchDeepDigitsMax * 4, &iBits))
        return false;
    auto pDeep = deepPoint::parse(sX.c_str(), sY.c_str(), (long)iBits);
    if (!pDeep)
        return false;
    pView->xa = mpfr_get_d(pDeep->x, MPFR_RNDN);
    pView->ya = mpfr_get_d(pDeep->y, MPFR_RNDN);
    pView->xdx = dx;
    pView->ydx = dy;
    pView->iStepExp = iExp;
    pView->pDeep = std::move(pDeep);
    return true;
}

bool copyText(const std::string& s, char* pDst, std::size_t cbDst) {
    // The size must stay below cbDst to leave room for the terminator. Together with the character
    // test this accepts the same texts as asciiText, so names accepted on saving can be read back.
    if (s.empty() || s.size() >= cbDst || s.size() != std::strlen(s.c_str()))
        return false;
    for (char ch : s)
        if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e)
            return false;
    std::memcpy(pDst, s.c_str(), s.size() + 1);
    return true;
}

} // namespace

pictureResult writePicture(const char* pszFile, const pictureView& view,
                           const unsigned char* pbPixels, int cx, int cy, std::ptrdiff_t cbStride,
                           const unsigned char abRGB[256][3], char* pszError, std::size_t cbError) {
    if (!pszFile || !*pszFile || !pbPixels || !abRGB || cx <= 0 || cy <= 0 ||
        cx > iPictureMaxSide || cy > iPictureMaxSide || cbStride < cx ||
        !asciiText(view.acPlugin, sizeof view.acPlugin) ||
        !asciiText(view.acPalette, sizeof view.acPalette)) {
        setError(pszError, cbError, "The picture cannot be saved: %s%s",
                 "its description is incomplete.");
        return pictureBadArgument;
    }
    // Through a symbolic link to the file it names; never over a device, a FIFO or a folder.
    pictureTarget target;
    char acReason[200];
    if (!findPictureTarget(pszFile, false, &target, acReason, sizeof acReason)) {
        setError(pszError, cbError, "Cannot save the picture as \"%s\": %s", pszFile, acReason);
        return pictureCannotWrite;
    }
    // The temporary file lies in the target's folder, so that the rename stays in one file
    // system and replaces the target in one step.
    std::string temp = pictureTempTemplate(target.sFile);
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        int iErr = errno;
        setError(pszError, cbError, "Cannot save the picture as \"%s\": %s", pszFile,
                 std::strerror(iErr));
        return pictureCannotWrite;
    }
    // mkstemp makes the file for its owner only; a picture gets the mode of the file it
    // replaces, or the usual mode of a new file.
    fchmod(fd, target.iMode);
    std::FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        int iErr = errno;
        close(fd);
        unlink(temp.c_str());
        setError(pszError, cbError, "Cannot save the picture as \"%s\": %s", pszFile,
                 std::strerror(iErr));
        return pictureCannotWrite;
    }
    std::string reason;
    bool bOk = false;
    {
        pictureStream oStream;
        // The image's first row is the picture's top line.
        bOk = oStream.begin(fp, view, cx, cy, abRGB) == pictureOk &&
              oStream.writeRows(pbPixels + (std::ptrdiff_t)(cy - 1) * cbStride, cy, -cbStride) ==
                  pictureOk &&
              oStream.end() == pictureOk;
        reason = oStream.acError;
    }
    int iErr = 0;
    if (bOk && std::fflush(fp) != 0)
        iErr = errno, bOk = false;
    if (bOk && fsync(fileno(fp)) != 0)
        iErr = errno, bOk = false;
    if (std::fclose(fp) != 0 && bOk)
        iErr = errno, bOk = false;
    if (bOk && rename(temp.c_str(), target.sFile.c_str()) != 0)
        iErr = errno, bOk = false;
    if (!bOk) {
        unlink(temp.c_str());
        // A write error inside libpng leaves errno from the failed write.
        if (iErr == 0)
            iErr = errno;
        setError(pszError, cbError, "Cannot save the picture as \"%s\": %s", pszFile,
                 iErr ? std::strerror(iErr) : reason.c_str());
        return pictureCannotWrite;
    }
    return pictureOk;
}

namespace {

// Opens a picture for reading without blocking and checks it before anything is read: opening a
// FIFO for reading would wait for a writer, and reading a device or socket might never end.
// Null with the message set when it cannot be read.
std::FILE* openPicture(const char* pszFile, char* pszError, std::size_t cbError) {
    int fd = open(pszFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        setError(pszError, cbError, "Cannot open \"%s\": %s", pszFile, std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    std::FILE* fp = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !(fp = fdopen(fd, "rb"))) {
        close(fd);
        setError(pszError, cbError, "Cannot open \"%s\": %s", pszFile, "it is not a file.");
        return nullptr;
    }
    return fp;
}

// The view from the texts of the Tessra keys; the key whose value is missing or damaged, or
// null.
const char* viewFromTexts(const std::string aTexts[cKeys], const bool abFound[cKeys],
                          pictureView* pView) {
    pictureView& v = *pView;
    for (int k = 1; k < cKeysShallow; ++k)
        if (!abFound[k])
            return apszKeys[k];
    if (!copyText(aTexts[1], v.acPlugin, sizeof v.acPlugin))
        return apszKeys[1];
    if (!readPair(aTexts[2], &v.oView.xa, &v.oView.ya))
        return apszKeys[2];
    if (!readPair(aTexts[3], &v.oView.xdx, &v.oView.ydx))
        return apszKeys[3];
    if (!readUnsigned(aTexts[4], &v.oView.iMaxIterations))
        return apszKeys[4];
    if (!readOne(aTexts[5], &v.oView.dLimit))
        return apszKeys[5];
    if (abFound[iKeyDeep] && !readDeep(aTexts[iKeyDeep], &v.oView))
        return apszKeys[iKeyDeep];
    if (abFound[iKeyColouring] &&
        (aTexts[iKeyColouring].size() != std::strlen(aTexts[iKeyColouring].c_str()) ||
         !readColouringText(aTexts[iKeyColouring].c_str(), &v.oColouring)))
        return apszKeys[iKeyColouring];
    if (aTexts[6] == "added")
        v.bLinesMultiplied = 0;
    else if (aTexts[6] == "multiplied")
        v.bLinesMultiplied = 1;
    else
        return apszKeys[6];
    if (!copyText(aTexts[7], v.acPalette, sizeof v.acPalette))
        return apszKeys[7];
    return nullptr;
}

} // namespace

pictureResult readPicture(const char* pszFile, pictureView* pView,
                          std::vector<unsigned char>* pPixels, int* pcx, int* pcy,
                          unsigned char (*abRGB)[3], char* pszError, std::size_t cbError) {
    if (!pszFile || !pView) {
        setError(pszError, cbError, "%s%s", "No picture file was named.");
        return pictureBadArgument;
    }
    std::FILE* fp = openPicture(pszFile, pszError, cbError);
    if (!fp)
        return pictureCannotOpen;
    std::string aTexts[cKeys];
    readState* pState = new (std::nothrow) readState{};
    if (!pState) {
        std::fclose(fp);
        setError(pszError, cbError, "Cannot open \"%s\": %s", pszFile, "out of memory.");
        return pictureCannotOpen;
    }
    pState->pTexts = aTexts;
    pState->bWantPixels = pPixels != nullptr;
    bool bOk = readStream(fp, pState);
    std::fclose(fp);
    pictureResult eResult = pictureOk;
    pictureView v{};
    const char* pszBad = nullptr;
    if (!bOk) {
        eResult = pictureNotPicture;
        if (!pState->bSignature)
            setError(pszError, cbError, "\"%s\" is not a PNG picture.%s", pszFile);
        else if (!pState->bFormat && !pState->err.acMessage[0])
            setError(pszError, cbError,
                     "\"%s\" is not a Tessra picture: its pixels are not palette slots "
                     "of 8 bits.%s",
                     pszFile);
        else
            setError(pszError, cbError, "\"%s\" is damaged: %s.", pszFile, pState->err.acMessage);
    } else if (!pState->abFound[0] || aTexts[0] != "Tessra") {
        eResult = pictureNotTessra;
        setError(pszError, cbError, "\"%s\" is not a Tessra picture.%s", pszFile);
    } else if ((pszBad = viewFromTexts(aTexts, pState->abFound, &v)) != nullptr) {
        eResult = pictureBadValue;
        setError(pszError, cbError, "\"%s\" has a damaged or missing value %s.", pszFile, pszBad);
    } else {
        *pView = v;
        if (pcx)
            *pcx = pState->cx;
        if (pcy)
            *pcy = pState->cy;
        if (abRGB)
            std::memcpy(abRGB, pState->abRGB, sizeof pState->abRGB);
        if (pPixels)
            pPixels->assign(pState->pbPixels,
                            pState->pbPixels + (std::size_t)pState->cx * pState->cy);
    }
    if (eResult != pictureOk && pPixels)
        pPixels->clear();
    std::free(pState->pbPixels);
    delete pState;
    return eResult;
}

// ---- pictureStream ----------------------------------------------------------------------------

pictureStream::pictureStream() {
    acError[0] = '\0';
    // A constructor without exceptions cannot report failure, so a null pState stands for it:
    // begin then answers "out of memory" and the other calls refuse.
    pState = new (std::nothrow) pictureStreamState{};
}

// Frees libpng's objects but neither finishes the picture nor closes the file. Without a
// successful end the file stays incomplete, and fp remains the caller's to close.
pictureStream::~pictureStream() {
    if (pState && pState->png)
        png_destroy_write_struct(&pState->png, &pState->info);
    delete pState;
}

pictureResult pictureStream::begin(std::FILE* fp, const pictureView& view, int cx, int cy,
                                   const unsigned char abRGB[256][3], bool bTrueColour) {
    if (!pState) {
        std::snprintf(acError, sizeof acError, "out of memory");
        return pictureCannotWrite;
    }
    if (pState->bStarted || !fp || !abRGB || cx <= 0 || cy <= 0 || cx > iPictureMaxSide ||
        cy > iPictureMaxSide || !asciiText(view.acPlugin, sizeof view.acPlugin) ||
        !asciiText(view.acPalette, sizeof view.acPalette)) {
        setStreamError(pState, acError, "its description is incomplete");
        return pictureBadArgument;
    }
    pState->bStarted = true;
    char(*aac)[600] = pState->aacValue;
    std::snprintf(aac[0], 600, "Tessra");
    std::snprintf(aac[1], 600, "%s", view.acPlugin);
    const planeView& v = view.oView;
    std::snprintf(aac[2], 600, "%.17g,%.17g", v.xa, v.ya);
    // A deep view's step in doubles, for readers that know no deep views.
    double dXdx =
        v.isDeep() ? std::ldexp(v.xdx, (int)std::max<std::int64_t>(v.iStepExp, -2000)) : v.xdx;
    double dYdx =
        v.isDeep() ? std::ldexp(v.ydx, (int)std::max<std::int64_t>(v.iStepExp, -2000)) : v.ydx;
    std::snprintf(aac[3], 600, "%.17g,%.17g", dXdx, dYdx);
    std::snprintf(aac[4], 600, "%u", v.iMaxIterations);
    std::snprintf(aac[5], 600, "%.17g", v.dLimit);
    pState->sDeep.clear();
    if (v.isDeep()) {
        char ac[100];
        std::snprintf(ac, sizeof ac, ",%.17g,%.17g,%lld,%ld", v.xdx, v.ydx, (long long)v.iStepExp,
                      v.pDeep->bits());
        pState->sDeep = mpfrText(v.pDeep->x, false) + "," + mpfrText(v.pDeep->y, false) + ac;
    }
    pState->sColouring.clear();
    if (!view.oColouring.isBands())
        pState->sColouring = colouringText(view.oColouring);
    std::snprintf(aac[6], 600, "%s", view.bLinesMultiplied ? "multiplied" : "added");
    std::snprintf(aac[7], 600, "%s", view.acPalette);
    pState->png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &pState->err, pngError, pngWarning);
    if (pState->png)
        pState->info = png_create_info_struct(pState->png);
    if (!pState->png || !pState->info) {
        setStreamError(pState, acError, "out of memory");
        return pictureCannotWrite;
    }
    pState->cx = bTrueColour ? 3 * cx : cx;
    pState->cRowsLeft = cy;
    pState->ulAdler = adler32(0L, Z_NULL, 0);
    if (!startStream(pState, fp, cx, cy, abRGB, bTrueColour)) {
        setStreamError(pState, acError, pState->err.acMessage);
        return pictureCannotWrite;
    }
    return pictureOk;
}

struct pieceCompressor::state {
    z_stream z;
    bool bReady = false; // deflateInit2 succeeded: the next piece resets it
    // Kept between pieces and only ever enlarged. Its size is the room available, not the amount
    // of valid output, which compress counts in cbOut.
    std::vector<unsigned char> abOut;

    // Zeroed pointers make deflateInit2 use zlib's own allocation functions.
    state() { std::memset(&z, 0, sizeof z); }
    ~state() {
        if (bReady)
            deflateEnd(&z);
    }
    // A stream as deflateInit2 makes it: raw deflate (the stream's header and sum are written
    // by the picture stream), the fastest level (palette slots in long runs compress well at
    // any level). A reset stream gives the same bytes as a new one.
    bool start() {
        if (bReady)
            return deflateReset(&z) == Z_OK;
        // The 15 means a window of 2 to the power 15, or 32768 bytes, and must agree with the
        // window stated in the header that startStream writes.
        bReady = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return bReady;
    }
};

// These are defined here, after state is complete, because destroying the object behind p needs
// its full type.
pieceCompressor::pieceCompressor() = default;
pieceCompressor::~pieceCompressor() = default;
pieceCompressor::pieceCompressor(pieceCompressor&&) noexcept = default;
pieceCompressor& pieceCompressor::operator=(pieceCompressor&&) noexcept = default;

// Uses no picture stream, so pieces can be made independently. On failure abData is empty and
// cbRaw stays 0, which writePiece refuses for a piece that claims rows.
bool pieceCompressor::compress(const unsigned char* pbRows, int cRows, std::ptrdiff_t cbStride,
                               int cx, picturePiece* pPiece) {
    pPiece->abData.clear();
    pPiece->ulAdler = adler32(0L, Z_NULL, 0);
    pPiece->cbRaw = 0;
    pPiece->cRows = cRows;
    try {
        if (!p)
            p.reset(new state);
    } catch (...) {
        return false;
    }
    if (!p->start())
        return false;
    z_stream& z = p->z;
    std::vector<unsigned char>& abOut = p->abOut;
    // Rows are not filtered: each is its filter byte 0 and its slots.
    std::size_t cbRaw = (std::size_t)cRows * ((std::size_t)cx + 1);
    try {
        std::size_t cbBound = deflateBound(&z, (uLong)cbRaw) + 64;
        if (abOut.size() < cbBound)
            abOut.resize(cbBound);
    } catch (...) {
        return false;
    }
    std::size_t cbOut = 0;
    static const unsigned char bFilterNone = 0;
    bool bOk = true;
    auto feed = [&](const unsigned char* pb, std::size_t cb, int iFlush) {
        z.next_in = (Bytef*)pb;
        z.avail_in = (uInt)cb;
        // Runs until the input is used up and deflate leaves output room free; a full buffer may
        // mean that more output is waiting. The buffer can move when it grows, so next_out is set
        // again in each round. Z_BUF_ERROR is not treated as a failure, as it only means that no
        // progress was possible.
        do {
            if (cbOut == abOut.size())
                abOut.resize(abOut.size() * 2);
            z.next_out = abOut.data() + cbOut;
            z.avail_out = (uInt)(abOut.size() - cbOut);
            int iRc = deflate(&z, iFlush);
            cbOut = abOut.size() - z.avail_out;
            if (iRc == Z_STREAM_ERROR) {
                bOk = false;
                return;
            }
        } while (z.avail_in > 0 || z.avail_out == 0);
    };
    try {
        for (int i = 0; i < cRows && bOk; ++i) {
            const unsigned char* pRow = pbRows + (std::ptrdiff_t)i * cbStride;
            feed(&bFilterNone, 1, Z_NO_FLUSH);
            feed(pRow, (std::size_t)cx, Z_NO_FLUSH);
            // The sum covers the uncompressed bytes in the order they were fed, the filter byte
            // included, as the zlib format requires.
            pPiece->ulAdler = adler32(pPiece->ulAdler, &bFilterNone, 1);
            pPiece->ulAdler = adler32(pPiece->ulAdler, pRow, (uInt)cx);
        }
        // A full flush ends the piece on a byte boundary with no back-reference into the next
        // piece, so that pieces compressed apart join into one valid stream.
        if (bOk)
            feed(nullptr, 0, Z_FULL_FLUSH);
        if (bOk)
            pPiece->abData.assign(abOut.begin(), abOut.begin() + (std::ptrdiff_t)cbOut);
    } catch (...) {
        bOk = false;
    }
    if (!bOk) {
        // A stream left in the middle of a piece is made anew for the next one.
        deflateEnd(&z);
        // Makes the next start initialise the stream again and keeps the destructor from ending it
        // twice.
        p->bReady = false;
        pPiece->abData.clear();
        return false;
    }
    pPiece->cbRaw = (unsigned long)cbRaw;
    return true;
}

bool pictureStream::compressRows(const unsigned char* pbRows, int cRows, std::ptrdiff_t cbStride,
                                 int cx, picturePiece* pPiece) {
    pieceCompressor oCompressor;
    return oCompressor.compress(pbRows, cRows, cbStride, cx, pPiece);
}

// A piece does not record which rows it holds, so the caller must pass pieces from the top line
// down. The checks catch a wrong width or too many rows, not a wrong order.
pictureResult pictureStream::writePiece(const picturePiece& piece) {
    if (!pState || !pState->bStarted || pState->bFailed)
        return pictureCannotWrite;
    if (piece.cRows < 0 || piece.cRows > pState->cRowsLeft ||
        piece.cbRaw != (unsigned long)piece.cRows * ((unsigned long)pState->cx + 1)) {
        setStreamError(pState, acError, "rows that do not fit the picture");
        return pictureBadArgument;
    }
    if (!writeData(pState, piece.abData.data(), piece.abData.size())) {
        setStreamError(pState, acError, pState->err.acMessage);
        return pictureCannotWrite;
    }
    // Joins the two sums from the length of the second part alone, without its bytes, so pieces
    // may be summed separately. This happens after the write succeeded, so sum and row count
    // describe data that was handed on.
    pState->ulAdler = adler32_combine(pState->ulAdler, piece.ulAdler, (z_off_t)piece.cbRaw);
    pState->cRowsLeft -= piece.cRows;
    return pictureOk;
}

pictureResult pictureStream::writeRows(const unsigned char* pbRows, int cRows,
                                       std::ptrdiff_t cbStride) {
    if (!pState || !pState->bStarted || pState->bFailed)
        return pictureCannotWrite;
    // The stride may be negative, for rows stored bottom up, and its size must then still cover a
    // row. For a single row it does not matter, as no step is taken.
    if (!pbRows || cRows < 0 || cRows > pState->cRowsLeft ||
        (cRows > 1 && (cbStride < 0 ? -cbStride : cbStride) < pState->cx)) {
        setStreamError(pState, acError, "rows that do not fit the picture");
        return pictureBadArgument;
    }
    picturePiece piece;
    if (!compressRows(pbRows, cRows, cbStride, pState->cx, &piece)) {
        setStreamError(pState, acError, "out of memory");
        return pictureCannotWrite;
    }
    return writePiece(piece);
}

pictureResult pictureStream::end() {
    if (!pState || !pState->bStarted || pState->bFailed)
        return pictureCannotWrite;
    if (pState->cRowsLeft != 0) {
        setStreamError(pState, acError, "the picture has rows missing");
        return pictureBadArgument;
    }
    unsigned char abTail[16];
    std::size_t cbTail = pictureDataTail(pState->ulAdler, abTail);
    if (cbTail == 0) {
        setStreamError(pState, acError, "the image data cannot be ended");
        return pictureCannotWrite;
    }
    if (!writeData(pState, abTail, cbTail) || !writeEnd(pState)) {
        setStreamError(pState, acError, pState->err.acMessage);
        return pictureCannotWrite;
    }
    return pictureOk;
}

unsigned long pictureStream::rowsAdler() const {
    return pState ? pState->ulAdler : 1;
}

int picturePieceRows(int cx, int cy) {
    const int cbPiece = 256 << 10;
    int cbRow = (cx > 0 ? cx : 1) + 1;
    int iByBytes = (cbPiece + cbRow - 1) / cbRow;
    int iByCount = (std::max(cy, 1) + 63) / 64;
    return std::max(1, std::min(iByBytes, iByCount));
}

std::size_t pictureDataTail(unsigned long ulAdler, unsigned char abTail[16]) {
    // The last deflate block (empty, final) and the sum of every row, most significant first.
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    z.next_out = abTail;
    z.avail_out = 16 - 4;
    int iRc = deflate(&z, Z_FINISH);
    std::size_t cbTail = 16 - 4 - z.avail_out;
    deflateEnd(&z);
    if (iRc != Z_STREAM_END)
        return 0;
    abTail[cbTail++] = (unsigned char)(ulAdler >> 24);
    abTail[cbTail++] = (unsigned char)(ulAdler >> 16);
    abTail[cbTail++] = (unsigned char)(ulAdler >> 8);
    abTail[cbTail++] = (unsigned char)ulAdler;
    return cbTail;
}
