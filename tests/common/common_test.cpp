// What the viewer, the server and the renderer share: the request record on the wire and the
// list-file reader.
#include "common/calcRequest.hpp"
#include "common/listFile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

unsigned int collect(void* pContext, char* pEntry) {
    static_cast<std::vector<std::string>*>(pContext)->emplace_back(pEntry);
    return 1;
}

// Stops at the entry "stop".
unsigned int collectUntilStop(void* pContext, char* pEntry) {
    if (std::strcmp(pEntry, "stop") == 0)
        return 0;
    return collect(pContext, pEntry);
}

bool sameBits(double d1, double d2) {
    return std::memcmp(&d1, &d2, sizeof d1) == 0;
}

} // namespace

// The record's layout on the wire: the fields at their offsets, little-endian.
TEST(calcRequest, layoutOnTheWire) {
    structRequest o{};
    o.iSizeX = 1024;
    o.iMaxIterations = 255;
    o.dLimit = 100;
    o.dXa = -2;
    o.dYa = -1.095307917888563;
    o.dXdx = 0.002932551319648094;
    o.dYdx = 0;
    o.iMaxColors = 256;
    unsigned char ab[cbRequest];
    encodeRequest(o, ab);
    const unsigned char abFirst[16] = {0x00, 0x04, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40};
    EXPECT_EQ(std::memcmp(ab, abFirst, 16), 0);
    EXPECT_EQ(ab[48], 0x00);
    EXPECT_EQ(ab[49], 0x01);                                   // iMaxColors 256 at offset 48
    const unsigned char abXa[8] = {0, 0, 0, 0, 0, 0, 0, 0xC0}; // -2.0 at offset 16
    EXPECT_EQ(std::memcmp(ab + 16, abXa, 8), 0);
    structRequest r = decodeRequest(ab);
    EXPECT_EQ(r.iSizeX, 1024u);
    EXPECT_EQ(r.iMaxIterations, 255u);
    EXPECT_EQ(r.dLimit, 100.0);
    EXPECT_EQ(r.dXa, -2.0);
    EXPECT_EQ(r.dYa, -1.095307917888563);
    EXPECT_EQ(r.dXdx, 0.002932551319648094);
    EXPECT_EQ(r.dYdx, 0.0);
    EXPECT_EQ(r.iMaxColors, 256u);
}

// What one side encodes the other decodes to the same record, bit for bit, for values at the
// edges of every field; and bytes decoded and encoded again come back unchanged, so no field
// is read from other offsets than it is written to.
TEST(calcRequest, encodedOnOneSideDecodedOnTheOther) {
    const double dNaN = std::numeric_limits<double>::quiet_NaN();
    const double dInf = std::numeric_limits<double>::infinity();
    const double dTiny = std::numeric_limits<double>::denorm_min();
    const structRequest aRecords[] = {
        {0, 0, 0.0, -0.0, 0.0, -0.0, 0.0, 0},
        {0xFFFFFFFFu, 0xFFFFFFFEu, dNaN, -dInf, dInf, dTiny, -dTiny, 0xFFFFFFFFu},
        {65536, 4000000000u, 1e300, -1.5, 2.25e-300, 1.0 / 3, -7.0 / 9, 65536},
        {0x01020304u, 0x05060708u, -dNaN, 0.1, -0.2, 0.3, -0.4, 0x090A0B0Cu},
    };
    for (const structRequest& o : aRecords) {
        unsigned char ab[cbRequest + 1];
        ab[cbRequest] = 0x5A; // nothing is written beyond the record
        encodeRequest(o, ab);
        EXPECT_EQ(ab[cbRequest], 0x5A);
        structRequest r = decodeRequest(ab);
        EXPECT_EQ(r.iSizeX, o.iSizeX);
        EXPECT_EQ(r.iMaxIterations, o.iMaxIterations);
        EXPECT_TRUE(sameBits(r.dLimit, o.dLimit));
        EXPECT_TRUE(sameBits(r.dXa, o.dXa));
        EXPECT_TRUE(sameBits(r.dYa, o.dYa));
        EXPECT_TRUE(sameBits(r.dXdx, o.dXdx));
        EXPECT_TRUE(sameBits(r.dYdx, o.dYdx));
        EXPECT_EQ(r.iMaxColors, o.iMaxColors);
    }
    unsigned char abWire[cbRequest];
    for (std::size_t i = 0; i < cbRequest; ++i)
        abWire[i] = static_cast<unsigned char>(i * 37 + 11);
    unsigned char abAgain[cbRequest];
    encodeRequest(decodeRequest(abWire), abAgain);
    EXPECT_EQ(std::memcmp(abWire, abAgain, cbRequest), 0);
}

// The list file rules: 1022 characters per entry at most, the line feed ends an entry,
// nothing is trimmed, empty lines count.
TEST(listFile, readsEntriesAsTheViewerDoes) {
    struct {
        const char* pszWhat;
        std::string sText;
        std::vector<std::string> asEntries;
    } aCases[] = {
        {"two lines", "planeset\norbitset\n", {"planeset", "orbitset"}},
        {"no final line feed", "planeset\norbitset", {"planeset", "orbitset"}},
        {"blanks stay", " planeset  \n", {" planeset  "}},
        {"empty lines count", "a\n\nb\n\n", {"a", "", "b", ""}},
        {"CR LF ends a line", "a\r\nb\r\n", {"a", "b"}},
        {"a carriage return elsewhere stays", "a\rb\n\r\r\n", {"a\rb", "\r"}},
        {"2000 characters",
         std::string(2000, 'x') + "\n",
         {std::string(1022, 'x'), std::string(978, 'x')}},
        {"exactly 1022 characters",
         std::string(1022, 'y') + "\nz\n",
         {std::string(1022, 'y'), "", "z"}},
        {"empty file", "", {}},
    };
    char acPath[] = "/tmp/tessra-list-test-XXXXXX";
    int iFd = mkstemp(acPath);
    ASSERT_GE(iFd, 0);
    close(iFd);
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        FILE* pFile = std::fopen(acPath, "w");
        ASSERT_NE(pFile, nullptr);
        std::fwrite(c.sText.data(), 1, c.sText.size(), pFile);
        std::fclose(pFile);
        std::vector<std::string> asEntries;
        EXPECT_EQ(readListFile(acPath, asEntries), listFileEnd::read);
        EXPECT_EQ(asEntries, c.asEntries);
        // The function form hands on the same entries, in order.
        std::vector<std::string> asHanded;
        EXPECT_EQ(readListFile(acPath, collect, &asHanded), listFileEnd::read);
        EXPECT_EQ(asHanded, c.asEntries);
    }
    unlink(acPath);
}

// Anything that cannot be read as a list is reported as such, and nothing of it is handed on.
TEST(listFile, unreadableListsAreToldApart) {
    char acDir[] = "/tmp/tessra-list-test-XXXXXX";
    ASSERT_NE(mkdtemp(acDir), nullptr);
    std::string sDir = acDir;
    std::string sLong = sDir + "/long.lst";
    {
        FILE* pFile = std::fopen(sLong.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        for (std::size_t i = 0; i <= iListEntriesMax; ++i)
            std::fputs("x\n", pFile);
        std::fclose(pFile);
    }
    struct {
        const char* pszWhat;
        std::string sPath;
        int iErrno;
    } aCases[] = {
        {"missing file", sDir + "/missing.lst", ENOENT}, {"folder", sDir, EISDIR},
        {"read error", "/proc/self/mem", EIO}, // reading its first page fails
        {"endless device", "/dev/zero", EFBIG},          {"too many entries", sLong, EFBIG},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        std::vector<std::string> asEntries = {"kept"};
        int iErrno = 0;
        EXPECT_EQ(readListFile(c.sPath.c_str(), asEntries, &iErrno), listFileEnd::unreadable);
        EXPECT_EQ(iErrno, c.iErrno);
        EXPECT_EQ(asEntries, std::vector<std::string>{"kept"});
        std::vector<std::string> asHanded;
        EXPECT_EQ(readListFile(c.sPath.c_str(), collect, &asHanded), listFileEnd::unreadable);
        EXPECT_TRUE(asHanded.empty());
    }
    // Exactly the largest count is still a list.
    {
        FILE* pFile = std::fopen(sLong.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        for (std::size_t i = 0; i < iListEntriesMax; ++i)
            std::fputs("x\n", pFile);
        std::fclose(pFile);
        std::vector<std::string> asEntries;
        EXPECT_EQ(readListFile(sLong.c_str(), asEntries), listFileEnd::read);
        EXPECT_EQ(asEntries.size(), iListEntriesMax);
    }
    // The caller's function stops the list at an entry: the entries before it were handed on.
    {
        std::string sStop = sDir + "/stop.lst";
        FILE* pFile = std::fopen(sStop.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs("a\nb\nstop\nc\n", pFile);
        std::fclose(pFile);
        std::vector<std::string> asHanded;
        EXPECT_EQ(readListFile(sStop.c_str(), collectUntilStop, &asHanded), listFileEnd::stopped);
        EXPECT_EQ(asHanded, (std::vector<std::string>{"a", "b"}));
        unlink(sStop.c_str());
    }
    unlink(sLong.c_str());
    rmdir(acDir);
}

// Entries in messages: control characters escaped, everything else as it stands.
TEST(listFile, printableEntriesEscapeControlCharacters) {
    struct {
        const char* pszEntry;
        const char* pszShown;
    } aCases[] = {
        {"planeset", "planeset"},
        {"\\PIPE\\CALC", "\\PIPE\\CALC"},
        {"bad\x1b[2Jname", "bad\\x1b[2Jname"},
        {"tab\there\x7f", "tab\\x09here\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : aCases)
        EXPECT_EQ(printableEntry(c.pszEntry), c.pszShown) << c.pszShown;
}
