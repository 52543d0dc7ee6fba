// Palette files: colour maps and GIMP gradients read into 256 colours, and every kind of bad
// file refused with a message that names the file, the line and what is wrong, the colours
// left as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paletteFile.hpp"
#include "platform/palettes.hpp"

namespace {

// Writes small palette files into a scratch directory, hands them to the reader and compares the
// 256 RGB slots or the error text with what the file should give. The fixture's setup makes a
// fresh directory and fills the colour table with a mark; the refusal tests then look for that
// mark after each bad file, so they work only while no read in the same test has succeeded.
// Accepted files are checked slot by slot against formulas that mirror the generated text. The
// last test goes through the lookup by name, which takes a built-in palette or a path.
class paletteFileTest : public ::testing::Test {
protected:
    std::string sDir;
    BYTE abRGB[256][3];
    char acError[1024];

    void SetUp() override {
        char ac[] = "/tmp/tessra-palette-XXXXXX";
        ASSERT_NE(mkdtemp(ac), nullptr);
        sDir = ac;
        // A mark that a refused file must leave in place.
        std::memset(abRGB, 0x5a, sizeof abRGB);
        // The assertions stream this buffer when they fail, so it has to be a terminated string
        // even before the first call that may fill it.
        acError[0] = '\0';
    }
    void TearDown() override {
        std::string s = "rm -rf '" + sDir + "'";
        (void)!std::system(s.c_str());
    }
    // The temporary stream is destroyed at the end of its statement, so the text is flushed and
    // the file closed before the path is returned. A second call with the same name replaces the
    // earlier content, which the loops over cases rely on. Binary mode keeps CR and control bytes
    // as given.
    std::string write(const char* pszName, const std::string& sText) {
        std::string sPath = sDir + "/" + pszName;
        std::ofstream(sPath, std::ios::binary) << sText;
        return sPath;
    }
    bool untouched() const {
        for (int v = 0; v < 256; ++v)
            for (int k = 0; k < 3; ++k)
                if (abRGB[v][k] != 0x5a)
                    return false;
        return true;
    }
};

// Slot v of a map whose line v is (v, 255 - v, (3 v) mod 256).
std::string mapLine(int v, const char* pszTail = "") {
    // The tail goes before the newline, so a tail of "\r" yields a CR LF line. A space and a tab
    // separate the numbers, so both are exercised. For v = 100 the line is "100 155", a tab, then
    // 44 (300 - 256).
    return std::to_string(v) + " " + std::to_string(255 - v) + "\t" +
           std::to_string((3 * v) % 256) + pszTail + "\n";
}

std::string goodMap(const char* pszTail = "") {
    std::string s;
    for (int v = 0; v < 256; ++v)
        s += mapLine(v, pszTail);
    return s;
}

} // namespace

TEST_F(paletteFileTest, aColourMapGivesItsSlotsAndKeepsSlotZeroBlack) {
    // Text after the three numbers (a name, more numbers), CR LF and comment lines are taken.
    for (const char* pszTail : {"", "  dark red", " 17 18 19", "\r"}) {
        std::string sText = "# made by hand\n" + goodMap(pszTail);
        ASSERT_TRUE(
            readPaletteFile(write("good.map", sText).c_str(), abRGB, acError, sizeof acError))
            << acError;
        EXPECT_EQ(abRGB[0][0] | abRGB[0][1] | abRGB[0][2], 0);
        for (int v = 1; v < 256; ++v) {
            ASSERT_EQ(abRGB[v][0], v) << pszTail;
            ASSERT_EQ(abRGB[v][1], 255 - v);
            ASSERT_EQ(abRGB[v][2], (3 * v) % 256);
        }
    }
}

TEST_F(paletteFileTest, aShortMapRepeatsItsColoursOverTheSlots) {
    std::string s;
    for (int v = 0; v < 5; ++v)
        s += mapLine(v * 10);
    ASSERT_TRUE(readPaletteFile(write("short.map", s).c_str(), abRGB, acError, sizeof acError))
        << acError;
    // The reds in the file are 0, 10, 20, 30, 40. The first line belongs to slot 0 and stays out
    // of the cycle, so the other four repeat: slots 1 to 4 get 10 to 40, slot 5 gets 10 again and
    // slot 255 gets 30 (254 % 4 = 2).
    for (int v = 1; v < 256; ++v)
        ASSERT_EQ(abRGB[v][0], 10 * (1 + (v - 1) % 4)) << v;
}

TEST_F(paletteFileTest, aBadColourMapNamesTheLineAndWhatIsWrong) {
    struct badCase {
        const char* pszWhat;
        std::string sText;
        const char* pszMessage;
    };
    std::string sTruncated = goodMap();
    sTruncated.resize(sTruncated.rfind('\n', sTruncated.size() - 2) + 5); // "255 " only
    // The binary case passes its length, 12 bytes, and expects each control byte to appear as a
    // question mark in the message. The case far above 255 has a value too large for 32 bits,
    // which must still be quoted in full.
    const badCase aCases[] = {
        {"truncated", sTruncated, "line 256: the green value is missing"},
        {"a word", "0 0 0\n1 2 3\n4 five 6\n", "line 3: the green value \"five\" is not a whole"},
        {"a decimal point", "0 0 0\n1.5 2 3\n", "line 2: the red value \"1.5\" is not a whole"},
        {"a sign", "0 0 -1\n", "line 1: the blue value \"-1\" is not a whole"},
        {"above 255", "0 0 0\n10 256 3\n", "line 2: the green value 256 is above 255"},
        {"far above 255", "0 0 99999999999999\n", "line 1: the blue value 99999999999999 is above"},
        {"two numbers", "0 0 0\n7 8\n", "line 2: the blue value is missing"},
        {"more than 256", goodMap() + "1 1 1\n", "line 257: more than 256 colours"},
        {"binary", std::string("0 0 0\n\x01\x02\x03 4\n", 12), "line 2: the red value \"???\""},
        {"empty", "", "has no colours"},
        {"blank lines only", "\n \n\t\n", "has no colours"},
        {"one colour", "1 2 3\n", "has only one colour"},
    };
    for (const badCase& c : aCases) {
        std::string sPath = write("bad.map", c.sText);
        EXPECT_FALSE(readPaletteFile(sPath.c_str(), abRGB, acError, sizeof acError)) << c.pszWhat;
        // The first letter of the expected text picks the form: a message starting with "line"
        // follows the path and a comma, one such as "has no colours" follows the path and a space.
        // A new case has to fit one of the two.
        EXPECT_NE(std::strstr(acError, (sPath + (c.pszMessage[0] == 'l' ? ", " : " ")).c_str()),
                  nullptr)
            << c.pszWhat << ": the file is named: " << acError;
        EXPECT_NE(std::strstr(acError, c.pszMessage), nullptr) << c.pszWhat << ": " << acError;
        EXPECT_TRUE(untouched()) << c.pszWhat;
    }
}

TEST_F(paletteFileTest, whatIsNotAPaletteFileIsRefusedWithoutReadingIt) {
    struct refusal {
        std::string sPath;
        const char* pszMessage;
    };
    std::string sBig = sDir + "/big.map";
    int fd = open(sBig.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One gigabyte without a block on disk: read, it would take seconds and the memory.
    ASSERT_EQ(ftruncate(fd, (off_t)1 << 30), 0);
    close(fd);
    std::string sFifo = sDir + "/fifo.map";
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing the time check below.
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    const refusal aCases[] = {
        {sDir, "it is a folder"},
        {sBig, "it is larger than 1 MiB"},
        {sFifo, "it is not a regular file"},
        {sDir + "/missing.map", "No such file or directory"},
        {"", "No palette file was named"},
    };
    for (const refusal& c : aCases) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(readPaletteFile(c.sPath.c_str(), abRGB, acError, sizeof acError)) << c.sPath;
        double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(dSeconds, 0.5) << c.sPath << ": refused without reading it";
        EXPECT_NE(std::strstr(acError, c.pszMessage), nullptr) << acError;
        EXPECT_NE(std::strstr(acError, c.sPath.c_str()), nullptr) << acError;
        EXPECT_TRUE(untouched()) << c.sPath;
    }
}

// A gradient of two segments, linear RGB from black to red, then step from blue to white at
// the middle of the second; the colours as the rules of the format give them.
TEST_F(paletteFileTest, aGradientIsSampledIntoTheSlots) {
    // A segment line holds left, middle and right position, RGBA at the left end, RGBA at the
    // right end, then blending and colouring type. The second line carries 15 numbers, so extras
    // after the 13th must be accepted, and its alpha of 0.5 must not change the colours.
    std::string sText = "GIMP Gradient\nName: Test\n2\n"
                        "0 0.25 0.5  0 0 0 1  1 0 0 1  0 0\n"
                        "0.5 0.75 1  0 0 1 1  1 1 1 0.5  5 0 0 0\n";
    ASSERT_TRUE(readPaletteFile(write("two.ggr", sText).c_str(), abRGB, acError, sizeof acError))
        << acError;
    EXPECT_EQ(abRGB[0][0] | abRGB[0][1] | abRGB[0][2], 0);
    for (int v = 1; v < 256; ++v) {
        // Slots 1 to 255 span the gradient from end to end: slot 1 is at 0, slot 128 at exactly
        // 0.5 and slot 255 at 1.
        double t = (v - 1) / 254.0;
        // The shared border at 0.5 counts to the first segment, so slot 128 is full red. Slot 64
        // lies at 63/254, giving 126.496 and thus 126.
        if (t <= 0.5) {
            ASSERT_EQ(abRGB[v][0], (BYTE)std::lround(t / 0.5 * 255.0)) << v;
            ASSERT_EQ(abRGB[v][1] | abRGB[v][2], 0) << v;
        } else {
            // The step falls between slots 191 and 192 (190/254 is below 0.75, 191/254 above it).
            // Blue is 1 at both ends, so it stays 255 throughout.
            BYTE b = t >= 0.75 ? 255 : 0;
            ASSERT_EQ(abRGB[v][0], b) << v;
            ASSERT_EQ(abRGB[v][1], b) << v;
            ASSERT_EQ(abRGB[v][2], 255) << v;
        }
    }
    // Hue anticlockwise from red to blue passes green; clockwise passes magenta.
    for (int iColouring : {1, 2}) {
        std::string s =
            "GIMP Gradient\n1\n0 0.5 1  1 0 0 1  0 0 1 1  0 " + std::to_string(iColouring) + "\n";
        ASSERT_TRUE(readPaletteFile(write("hue.ggr", s).c_str(), abRGB, acError, sizeof acError))
            << acError;
        // Slot 128 lies half way: hue 1/3 (green) or 5/6 (magenta).
        const BYTE abExpected[2][3] = {{0, 255, 0}, {255, 0, 255}};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(abRGB[128][k], abExpected[iColouring - 1][k]) << iColouring << ": " << k;
    }
}

TEST_F(paletteFileTest, aBadGradientNamesTheLineAndWhatIsWrong) {
    const std::string sHead = "GIMP Gradient\nName: X\n";
    const std::string sSeg = "0 0.5 1 0 0 0 1 1 1 1 1 0 0\n";
    struct badCase {
        std::string sText;
        const char* pszMessage;
    };
    const badCase aCases[] = {
        {"GIMP Gradient\n", "line 2: the number of segments"},
        {sHead + "two\n" + sSeg, "line 3: the number of segments (1 to 10000) is expected, not"},
        {sHead + "0\n", "line 3: the number of segments"},
        {sHead + "2\n" + sSeg, "line 5: the file ends before segment 2 of 2"},
        {sHead + "1\n0 0.5 1 0 0 0 1 1 1 1 1 0\n", "line 4: 12 numbers; a segment has 13"},
        {sHead + "1\n0 0.5 1 0 0 x 1 1 1 1 1 0 0\n", "line 4: \"x\" is not a number"},
        {sHead + "1\n0 0.5 1 0 0 0 1 1 1 1.5 1 0 0\n", "line 4: the colour value 1.5 is outside"},
        {sHead + "1\n0 0.7 0.5 0 0 0 1 1 1 1 1 0 0\n", "line 4: the positions 0 0.7 0.5"},
        {sHead + "2\n0 0.5 0.6 0 0 0 1 1 1 1 1 0 0\n0.2 0.7 1 0 0 0 1 1 1 1 1 0 0\n",
         "line 5: the positions 0.2 0.7 1 are not in order"},
        {sHead + "1\n0 0.5 1 0 0 0 1 1 1 1 1 6 0\n", "line 4: the blending type 6 is not known"},
        {sHead + "1\n0 0.5 1 0 0 0 1 1 1 1 1 0 3\n", "line 4: the colouring type 3 is not known"},
        {sHead + "1\n0 0.5 1 0 0 0 1 1 1 1 1 0 0.5\n", "line 4: \"0.5\" is not a whole number"},
    };
    for (const badCase& c : aCases) {
        std::string sPath = write("bad.ggr", c.sText);
        EXPECT_FALSE(readPaletteFile(sPath.c_str(), abRGB, acError, sizeof acError)) << c.sText;
        EXPECT_NE(std::strstr(acError, (sPath + ", line").c_str()), nullptr) << acError;
        EXPECT_NE(std::strstr(acError, c.pszMessage), nullptr) << c.sText << "\n" << acError;
        EXPECT_TRUE(untouched());
    }
}

TEST_F(paletteFileTest, aPaletteByNameIsBuiltInOrAFile) {
    BYTE abEmber[256][3];
    ASSERT_TRUE(builtinPaletteColors(1, abEmber));
    ASSERT_TRUE(paletteColorsByName("Ember", abRGB, acError, sizeof acError));
    EXPECT_EQ(std::memcmp(abRGB, abEmber, sizeof abRGB), 0);
    // Names are matched with case, so the lower-case spelling is refused.
    EXPECT_FALSE(paletteColorsByName("ember", abRGB, acError, sizeof acError));
    EXPECT_NE(std::strstr(acError, "no built-in palette \"ember\""), nullptr) << acError;
    std::string sPath = write("good.map", goodMap());
    EXPECT_TRUE(paletteNameIsFile(sPath.c_str()));
    EXPECT_FALSE(paletteNameIsFile("Ember"));
    ASSERT_TRUE(paletteColorsByName(sPath.c_str(), abRGB, acError, sizeof acError)) << acError;
    EXPECT_EQ(abRGB[200][1], 55);
    // The name a picture keeps: the absolute path, or "(file)" where the text cannot hold it.
    char acName[512];
    // The relative name below resolves only from inside the scratch directory. The working
    // directory belongs to the whole process, so it has to be changed back at the end.
    ASSERT_EQ(chdir(sDir.c_str()), 0);
    paletteFileName("good.map", acName, sizeof acName);
    // Comparing with realpath keeps the check right where the temporary directory is reached
    // through a symbolic link. The result is allocated by the call and freed here.
    char* pszReal = realpath(sPath.c_str(), nullptr);
    EXPECT_STREQ(acName, pszReal);
    std::free(pszReal);
    std::string sOdd = write("caf\xc3\xa9.map", goodMap());
    paletteFileName(sOdd.c_str(), acName, sizeof acName);
    EXPECT_STREQ(acName, "(file)");
    // Eight bytes can't hold the path but do hold "(file)" with its terminator, which takes seven.
    paletteFileName(sPath.c_str(), acName, 8);
    EXPECT_STREQ(acName, "(file)");
    // Leaves the scratch directory before the teardown deletes it, so that later tests don't run
    // in a directory that is gone.
    ASSERT_EQ(chdir("/"), 0);
}
