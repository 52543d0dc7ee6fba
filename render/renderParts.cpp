// tessra-render's parts: a picture's strip computed on its own into a part file, and the parts
// joined into the picture without compressing again (render/renderParts.hpp has the format).
#include "render/renderParts.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/calcEngine.hpp"
#include "renderInternal.hpp"

namespace {

// The trailer fills the last partTrailerBytes of a part file. This mark opens it and acTrailerEnd
// is its last four bytes, so a file cut short lacks at least one of them where readPart looks.
const char acTrailerHead[] = "\nTessra part\n";
const char acTrailerEnd[] = "end\n";

std::uint32_t readBigEndian(const unsigned char* pb) {
    // Each byte is widened to 32 unsigned bits before its shift, since shifting a byte of 0x80 or
    // more as an int by 24 would reach the sign bit. Bytes 00 00 01 02 give 258.
    return (std::uint32_t)pb[0] << 24 | (std::uint32_t)pb[1] << 16 | (std::uint32_t)pb[2] << 8 |
           (std::uint32_t)pb[3];
}

void putBigEndian(unsigned char* pb, std::uint32_t i) {
    pb[0] = (unsigned char)(i >> 24);
    pb[1] = (unsigned char)(i >> 16);
    pb[2] = (unsigned char)(i >> 8);
    pb[3] = (unsigned char)i;
}

// The trailer's text up to its check line, from the values it records.
std::string trailerText(unsigned int iPart, unsigned int iParts, unsigned int iSizeX,
                        unsigned int iSizeY, unsigned int iTop, unsigned int iRows,
                        unsigned long long cbRaw, unsigned long ulAdler, long iPrefix,
                        long cbPrefix, long iData, long cbData) {
    // The widest values possible make under 300 characters, so even the numbers of a damaged
    // trailer, which readPart formats again here, are not cut.
    char ac[400];
    std::snprintf(ac, sizeof ac,
                  "%sstrip %u/%u\nsize %u %u\nrows %u %u\nraw %llu\nadler %08lx\nheader %ld "
                  "%ld\ndata %ld %ld\n",
                  acTrailerHead, iPart, iParts, iSizeX, iSizeY, iTop, iRows, cbRaw, ulAdler,
                  iPrefix, cbPrefix, iData, cbData);
    return ac;
}

// One part file, mapped, with what its trailer says.
struct partFile {
    // Borrowed from the caller and used in later messages, so the name must outlive the part.
    const char* pName = nullptr;
    int fd = -1;
    const unsigned char* pb = nullptr;
    std::size_t cb = 0;
    // iPart counts from 1, while iTop is a row counted from 0. iSizeX and iSizeY are those of the
    // whole picture, not of the strip.
    unsigned int iPart = 0, iParts = 0, iSizeX = 0, iSizeY = 0, iTop = 0, iRows = 0;
    // Bytes before compression: each row is its pixels, one byte each, and one byte more. ulAdler
    // is the sum over exactly these bytes, and writeJoined needs both to combine the sums.
    unsigned long long cbRaw = 0;
    unsigned long ulAdler = 0;
    // Offsets from the start of the file: the header (PNG signature and first chunks) begins at
    // iPrefix, and the image data follows it directly at iData.
    long iPrefix = 0, cbPrefix = 0, iData = 0, cbData = 0;

    partFile() = default;
    // The part owns its descriptor and mapping; a copy would unmap and close them a second time.
    partFile(const partFile&) = delete;
    partFile& operator=(const partFile&) = delete;
    ~partFile() {
        // pb stays null until the mapping succeeds, so a part that readPart gave up on halfway is
        // released correctly too.
        if (pb != nullptr && cb > 0)
            munmap(const_cast<unsigned char*>(pb), cb);
        if (fd >= 0)
            close(fd);
    }
};

// Whether cb bytes at pb are whole PNG chunks of the kind pType (any kind when null), each
// with its checksum right; *piBad gets the offset of the first chunk that is not.
bool chunksWhole(const unsigned char* pb, std::size_t cb, const char* pType, std::size_t* piBad) {
    std::size_t i = 0;
    while (i < cb) {
        *piBad = i;
        // The least a chunk can take: 4 bytes of length, 4 of kind, 4 of checksum. This test also
        // keeps the subtraction of 12 below from wrapping around.
        if (cb - i < 12)
            return false;
        std::size_t n = readBigEndian(pb + i);
        // The length comes from the file and is compared with what is left, not added to i. With
        // 100 bytes left, a length of 88 fits and 89 is refused.
        if (n > cb - i - 12 || (pType != nullptr && std::memcmp(pb + i + 4, pType, 4) != 0))
            return false;
        // A PNG checksum covers the kind and the data but not the length, hence the start at
        // offset 4 and the n + 4 bytes.
        unsigned long ulCrc = crc32(0L, pb + i + 4, (uInt)(n + 4));
        if (ulCrc != readBigEndian(pb + i + 8 + n))
            return false;
        i += n + 12;
    }
    // Reached only when the last chunk ends exactly at cb. No bytes at all also count as whole,
    // which lets a part without rows pass.
    return true;
}

// Opens, maps and checks one part file; 0, or 1 after a message that names it.
int readPart(const char* pName, partFile* p) {
    p->pName = pName;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check for a regular
    // file then refuses it. The descriptor goes straight into p, so the destructor closes it on
    // every return.
    p->fd = open(pName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (p->fd < 0 || fstat(p->fd, &st) != 0)
        return failure("cannot read the part %s: %s", pName, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return failure("cannot read the part %s: %s", pName, "not a regular file");
    p->cb = (std::size_t)st.st_size;
    // Must come before the trailer's address is computed by subtraction, which would otherwise
    // point before the mapping.
    if (p->cb < partTrailerBytes)
        return failure("%s: not a Tessra part file, or cut short%s", pName);
    void* pv = mmap(nullptr, p->cb, PROT_READ, MAP_PRIVATE, p->fd, 0);
    if (pv == MAP_FAILED) {
        p->cb = 0;
        return failure("cannot read the part %s: %s", pName, std::strerror(errno));
    }
    p->pb = static_cast<const unsigned char*>(pv);
    madvise(pv, p->cb, MADV_SEQUENTIAL);
    const unsigned char* pTrailer = p->pb + p->cb - partTrailerBytes;
    if (std::memcmp(pTrailer, acTrailerHead, sizeof acTrailerHead - 1) != 0 ||
        std::memcmp(p->pb + p->cb - 4, acTrailerEnd, 4) != 0)
        return failure("%s: not a Tessra part file, or cut short%s", pName);
    // The copy ends in a null character, which the mapping need not have, so sscanf cannot read
    // past the trailer.
    std::string sTrailer((const char*)pTrailer, partTrailerBytes - 4);
    unsigned long ulCheck = 0;
    int iRead =
        std::sscanf(sTrailer.c_str() + sizeof acTrailerHead - 1,
                    "strip %u/%u\nsize %u %u\nrows %u %u\nraw %llu\nadler %lx\nheader %ld "
                    "%ld\ndata %ld %ld\n",
                    &p->iPart, &p->iParts, &p->iSizeX, &p->iSizeY, &p->iTop, &p->iRows, &p->cbRaw,
                    &p->ulAdler, &p->iPrefix, &p->cbPrefix, &p->iData, &p->cbData);
    // sscanf is lenient about spaces, signs and leading zeros. Formatting the values again and
    // comparing the text accepts only what endPartFile would have written, and gives the exact
    // bytes that the check line covers.
    std::string sText =
        trailerText(p->iPart, p->iParts, p->iSizeX, p->iSizeY, p->iTop, p->iRows, p->cbRaw,
                    p->ulAdler, p->iPrefix, p->cbPrefix, p->iData, p->cbData);
    if (iRead != 12 || sTrailer.compare(0, sText.size(), sText) != 0 ||
        std::sscanf(sTrailer.c_str() + sText.size(), "check %lx\n", &ulCheck) != 1 ||
        ulCheck != crc32(0L, (const Bytef*)sText.data(), (uInt)sText.size()))
        return failure("%s: damaged (its trailer)%s", pName);
    unsigned int iTop = 0, iRows = 0;
    // These ranges must hold before partRowsOf is called, as it divides by iParts and takes 1 from
    // iPart.
    if (p->iParts == 0 || p->iPart == 0 || p->iPart > p->iParts || p->iSizeX == 0 ||
        p->iSizeY == 0 || p->iSizeX > iPictureMaxSide || p->iSizeY > iPictureMaxSide)
        return failure("%s: damaged (its trailer)%s", pName);
    // The rows are derived again from the size and the part number, so that parts which pass fit
    // together without gap or overlap.
    partRowsOf(p->iSizeX, p->iSizeY, p->iPart, p->iParts, &iTop, &iRows);
    if (iTop != p->iTop || iRows != p->iRows ||
        p->cbRaw != (unsigned long long)iRows * (p->iSizeX + 1ull))
        return failure("%s: damaged (its rows are not those of its part)%s", pName);
    // Header, image data and trailer must lie end to end up to the file's last byte. With a header
    // of 900 bytes at 60, the data starts at 960. The least header length also keeps the fixed
    // offsets read below inside the header.
    if (p->iPrefix < 0 || p->cbPrefix < 33 + 8 || p->iData != p->iPrefix + p->cbPrefix ||
        p->cbData < 0 || (std::size_t)p->iData + (std::size_t)p->cbData + partTrailerBytes != p->cb)
        return failure("%s: damaged or cut short (its length is not what its trailer says)%s",
                       pName);
    static const unsigned char abSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const unsigned char* pPrefix = p->pb + p->iPrefix;
    std::size_t iBad = 0;
    // After the 8 signature bytes come the first chunk's length at 8, its kind at 12, the width at
    // 16 and the height at 20. The height is the whole picture's, because writeJoined copies this
    // header unchanged.
    if (std::memcmp(pPrefix, abSignature, 8) != 0 ||
        !chunksWhole(pPrefix + 8, (std::size_t)p->cbPrefix - 8, nullptr, &iBad) ||
        std::memcmp(pPrefix + 12, "IHDR", 4) != 0 || readBigEndian(pPrefix + 16) != p->iSizeX ||
        readBigEndian(pPrefix + 20) != p->iSizeY)
        return failure("%s: damaged (its picture header)%s", pName);
    // The image data is not checked yet; checkPartData does that once every part has been read.
    return 0;
}

// Checks every part's image data (each chunk's checksum), the parts on threads of their own at
// once; 0, or 1 after the message of the first damaged part in the order given.
int checkPartData(std::vector<partFile>& vParts) {
    std::vector<std::size_t> vBad(vParts.size(), 0);
    // Chars rather than bools: vector<bool> packs its elements into shared words, and threads
    // storing neighbouring results would race.
    std::vector<char> vOk(vParts.size(), 0);
    auto check = [&](std::size_t i) {
        const partFile& o = vParts[i];
        vOk[i] = chunksWhole(o.pb + o.iData, (std::size_t)o.cbData, "IDAT", &vBad[i]);
    };
    std::vector<std::thread> vThreads;
    std::size_t iThreads = std::min<std::size_t>(vParts.size(), calcProcessorCount());
    // Each increment hands out one index, so no part is checked twice and a thread that finishes
    // early takes the next part.
    std::atomic<std::size_t> iNext{0};
    auto work = [&] {
        for (std::size_t i = iNext++; i < vParts.size(); i = iNext++)
            check(i);
    };
    try {
        // Starts at 1 because the calling thread is one of the workers.
        for (std::size_t t = 1; t < iThreads; t++)
            vThreads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: this one checks the rest.
    }
    // Returns only when no index is left to take, so every part gets checked even if no thread
    // could be started.
    work();
    // The threads use this function's locals by reference and write vOk and vBad, so they must end
    // before the results are read.
    for (std::thread& t : vThreads)
        t.join();
    for (std::size_t i = 0; i < vParts.size(); i++)
        if (!vOk[i])
            return failure("%s: damaged (its image data at byte %s)", vParts[i].pName,
                           std::to_string((std::size_t)vParts[i].iData + vBad[i]).c_str());
    return 0;
}

// Writes one chunk (its length, kind, data and checksum) to pFile.
bool writeChunk(std::FILE* pFile, const char* pType, const unsigned char* pb, std::size_t cb) {
    unsigned char abHead[8];
    putBigEndian(abHead, (std::uint32_t)cb);
    std::memcpy(abHead + 4, pType, 4);
    unsigned long ulCrc = crc32(0L, abHead + 4, 4);
    // For a null pointer crc32 returns its starting value, which would discard the sum over the
    // kind, so the empty end chunk skips this call.
    if (cb > 0)
        ulCrc = crc32(ulCrc, pb, (uInt)cb);
    unsigned char abCrc[4];
    putBigEndian(abCrc, (std::uint32_t)ulCrc);
    return std::fwrite(abHead, 1, 8, pFile) == 8 &&
           (cb == 0 || std::fwrite(pb, 1, cb, pFile) == cb) && std::fwrite(abCrc, 1, 4, pFile) == 4;
}

// The parts in order into pFile: the first part's header, every part's image data, the end of
// the image data with the parts' sums combined, and the end chunk.
int writeJoined(std::FILE* pFile, const char* pShown, const std::vector<partFile*>& vOrder) {
    // Needs at least one part and no null entry, which joinParts ensures before it calls
    // writeOutput.
    const partFile& oFirst = *vOrder[0];
    errno = 0;
    bool bOk = std::fwrite(oFirst.pb + oFirst.iPrefix, 1, (std::size_t)oFirst.cbPrefix, pFile) ==
               (std::size_t)oFirst.cbPrefix;
    // Gives 1, the Adler-32 of no data, to which the parts' sums are added.
    unsigned long ulAdler = adler32(0L, Z_NULL, 0);
    for (const partFile* p : vOrder) {
        if (!bOk)
            break;
        bOk = std::fwrite(p->pb + p->iData, 1, (std::size_t)p->cbData, pFile) ==
              (std::size_t)p->cbData;
        // The disk begins writing what is written so far while the next part is copied, so
        // the sync at the end waits less (for a file; elsewhere the call only fails).
        if (bOk && std::fflush(pFile) == 0)
            sync_file_range(fileno(pFile), 0, 0, SYNC_FILE_RANGE_WRITE);
        // Combines the sums without reading the rows again. It needs the length of the piece being
        // appended, and the result depends on the parts coming in picture order.
        ulAdler = adler32_combine(ulAdler, p->ulAdler, (z_off_t)p->cbRaw);
    }
    // The parts' image data has no ending of its own, as endPartFile writes a trailer instead. The
    // ending goes into a small IDAT chunk, since PNG readers take consecutive IDAT chunks as one
    // stream.
    unsigned char abTail[16];
    std::size_t cbTail = pictureDataTail(ulAdler, abTail);
    if (cbTail == 0)
        return failure("%s: %s", pShown, "the image data cannot be ended");
    bOk = bOk && writeChunk(pFile, "IDAT", abTail, cbTail) && writeChunk(pFile, "IEND", nullptr, 0);
    if (!bOk)
        return failure("%s: %s", pShown, errno != 0 ? std::strerror(errno) : "write error");
    return 0;
}

} // namespace

// Returns 1 when the option was found and removed from argv, 0 when it is absent, and -1 when its
// value is missing or is given to an option that takes none (ppValue null). Only the first
// occurrence is taken, and the search stops at "--".
int takeOption(int* pArgc, char** argv, const char* pName, const char** ppValue) {
    std::size_t n = std::strlen(pName);
    for (int i = 1; i < *pArgc && std::strcmp(argv[i], "--") != 0; i++) {
        const char* pArg = argv[i];
        // The name must be followed by the end or by '=', so "--part" does not match "--parts".
        if (std::strncmp(pArg, pName, n) != 0 || (pArg[n] != '\0' && pArg[n] != '='))
            continue;
        int iTaken = 1;
        if (ppValue == nullptr) {
            if (pArg[n] == '=')
                return -1;
        } else if (pArg[n] == '=') {
            *ppValue = pArg + n + 1;
        } else {
            if (i + 1 >= *pArgc)
                return -1;
            *ppValue = argv[i + 1];
            iTaken = 2;
        }
        // Closes the gap over the option and its separate value. With 5 arguments and 2 taken, the
        // count becomes 3 and argv[3] is set to null, keeping the list null-terminated.
        for (int j = i; j + iTaken < *pArgc; j++)
            argv[j] = argv[j + iTaken];
        *pArgc -= iTaken;
        argv[*pArgc] = nullptr;
        return 1;
    }
    return 0;
}

// Shares out whole pieces of rows, so a strip starts on a piece boundary. With pieces of 64 rows,
// a height of 1000 makes 16 pieces; 3 parts get rows 0 to 320, 320 to 640 and 640 to 1000, the
// last cut from 1024.
void partRowsOf(unsigned int iSizeX, unsigned int iSizeY, unsigned int iPart, unsigned int iParts,
                unsigned int* piTop, unsigned int* piRows) {
    std::uint64_t iPiece = (std::uint64_t)picturePieceRows((int)iSizeX, (int)iSizeY);
    std::uint64_t iPieces = (iSizeY + iPiece - 1) / iPiece;
    // The same formula as the end below with iPart - 1, so each strip starts where the one before
    // ends. The division rounds down: with more parts than pieces, some parts get no rows.
    std::uint64_t iFirst = iPieces * (iPart - 1) / iParts * iPiece;
    std::uint64_t iEnd = std::min<std::uint64_t>(iPieces * iPart / iParts * iPiece, iSizeY);
    *piTop = (unsigned int)std::min<std::uint64_t>(iFirst, iSizeY);
    *piRows = (unsigned int)(iEnd - *piTop);
}

// Accepts text such as "3/8". At most 6 digits are read for each number, so neither overflows, and
// %n finds where reading stopped, so "3/8x" is refused. As %u would skip a blank or take a plus
// sign after the slash, both are looked for separately. The results are set only on success.
bool readPartText(const char* psz, unsigned int* piPart, unsigned int* piParts) {
    unsigned int iPart = 0, iParts = 0;
    int n = 0;
    if (psz[0] < '0' || psz[0] > '9' || std::sscanf(psz, "%6u/%6u%n", &iPart, &iParts, &n) != 2 ||
        psz[n] != '\0' || std::strchr(psz, ' ') != nullptr || std::strchr(psz, '+') != nullptr ||
        iPart == 0 || iPart > iParts || iParts > 65536)
        return false;
    *piPart = iPart;
    *piParts = iParts;
    return true;
}

// Puts a readable line before the picture's header, so the PNG signature is not at byte 0 and its
// offset is handed back for the trailer. The second row number is the first row after the strip.
int beginPartFile(std::FILE* pFile, const char* pShown, const renderView& oView, long* piPrefix) {
    if (std::fprintf(pFile, "Tessra picture strip %u/%u, %ux%u, rows %u to %u\n", oView.iPart,
                     oView.iParts, oView.iSizeX, oView.iSizeY, oView.iPartTop,
                     oView.iPartTop + oView.iPartRows) < 0)
        return failure("%s: %s", pShown, std::strerror(errno));
    *piPrefix = std::ftell(pFile);
    // ftell fails on a pipe. Stopping here refuses such an output before any row is computed.
    if (*piPrefix < 0)
        return failure("%s: %s", pShown, "a part is written to a regular file");
    return 0;
}

// Called by streamPicture instead of ending the picture stream, so the image data stays open for
// the next strip's. The current position is taken as the end of that data, so nothing may be
// written between the last chunk and this call.
int endPartFile(std::FILE* pFile, const char* pShown, const renderView& oView,
                unsigned long ulAdler, long iPrefix, long iData) {
    long iEnd = std::ftell(pFile);
    if (iEnd < 0 || iData < iPrefix)
        return failure("%s: %s", pShown, "a part is written to a regular file");
    std::string sText =
        trailerText(oView.iPart, oView.iParts, oView.iSizeX, oView.iSizeY, oView.iPartTop,
                    oView.iPartRows, (unsigned long long)oView.iPartRows * (oView.iSizeX + 1ull),
                    ulAdler, iPrefix, iData - iPrefix, iData, iEnd - iData);
    char acCheck[32];
    std::snprintf(acCheck, sizeof acCheck, "check %08lx\n",
                  crc32(0L, (const Bytef*)sText.data(), (uInt)sText.size()));
    std::string sTrailer = sText + acCheck;
    // Padding with spaces gives the trailer its fixed size, which is how readPart finds it from
    // the end of the file.
    sTrailer.resize(partTrailerBytes - 4, ' ');
    sTrailer += acTrailerEnd;
    errno = 0;
    if (std::fwrite(sTrailer.data(), 1, sTrailer.size(), pFile) != sTrailer.size())
        return failure("%s: %s", pShown, errno != 0 ? std::strerror(errno) : "write error");
    return 0;
}

int joinParts(const char* pOutput, char* const* apParts, int cParts) {
    if (cParts <= 0)
        return usageError("--join OUTPUT.png needs the part files");
    // Sized once and never grown: vOrder points into it, and its elements hold the mappings that
    // writeJoined copies from, so it must live until writeOutput returns.
    std::vector<partFile> vParts((std::size_t)cParts);
    for (int i = 0; i < cParts; i++)
        if (readPart(apParts[i], &vParts[(std::size_t)i]) != 0)
            return 1;
    // Everything is checked before writeOutput is called, so damaged, mismatched or missing parts
    // leave an existing picture untouched.
    if (checkPartData(vParts) != 0)
        return 1;
    const partFile& oFirst = vParts[0];
    std::vector<partFile*> vOrder(oFirst.iParts, nullptr);
    for (partFile& o : vParts) {
        // Must come before the slot is looked up: readPart made sure that iPart is within the
        // part's own iParts, and only equal counts make it a valid index into vOrder.
        if (o.iParts != oFirst.iParts)
            return failure("%s: a part of another division (%s)", o.pName,
                           (std::to_string(o.iParts) + " strips, " + oFirst.pName + " one of " +
                            std::to_string(oFirst.iParts))
                               .c_str());
        // The headers must match byte for byte, since only the first part's is written to the
        // joined picture.
        if (o.cbPrefix != oFirst.cbPrefix ||
            std::memcmp(o.pb + o.iPrefix, oFirst.pb + oFirst.iPrefix, (std::size_t)o.cbPrefix) != 0)
            return failure("%s: a part of another view or size than %s", o.pName, oFirst.pName);
        partFile*& pSlot = vOrder[o.iPart - 1];
        if (pSlot != nullptr)
            return failure("%s: strip %s", o.pName,
                           (std::to_string(o.iPart) + "/" + std::to_string(o.iParts) +
                            " is given twice (also " + pSlot->pName + ")")
                               .c_str());
        pSlot = &o;
    }
    std::string sMissing;
    // Collects all the gaps for one message. With strips 1 and 3 of 4 given, it reads "strips 2/4,
    // 4/4"; the comma decides between "strip" and "strips".
    for (std::size_t i = 0; i < vOrder.size(); i++)
        if (vOrder[i] == nullptr)
            sMissing += (sMissing.empty() ? "" : ", ") + std::to_string(i + 1) + "/" +
                        std::to_string(vOrder.size());
    if (!sMissing.empty())
        return failure(
            "cannot join %s: missing %s", pOutput,
            (std::string(sMissing.find(',') == std::string::npos ? "strip " : "strips ") + sMissing)
                .c_str());
    return writeOutput(pOutput, [&vOrder](std::FILE* pFile, const char* pShown) {
        return writeJoined(pFile, pShown, vOrder);
    });
}
