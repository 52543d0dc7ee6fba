// tessra-render's colours: palettes from files (--palette FILE, named in the picture by their
// path so that --from finds them again) and supersampling (--supersample K, true colour).
#include <cstdio>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "renderTestSupport.hpp"

namespace {

std::string slurp(const std::string& sPath) {
    std::ifstream is(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

// A colour map whose slot v is (v, 255 - v, v / 2).
std::string rampMap() {
    std::string s;
    for (int v = 0; v < 256; ++v)
        s += std::to_string(v) + " " + std::to_string(255 - v) + " " + std::to_string(v / 2) +
             "  colour " + std::to_string(v) + "\n";
    return s;
}

// A view whose numbers are all dyadic, so that the samples of --supersample 2 (a quarter step
// in from each pixel's corner, half the step apart) are the pixels of a picture twice the size
// given by --line exactly: 64x48 pixels, step 1/16 from (-2, -1.5).
const char acLine1[] = "-2,-1.5,1.9375,-1.5";                    // xe = -2 + 63/16
const char acLine2[] = "-2.015625,-1.515625,1.953125,-1.515625"; // -1/64; 127 steps of 1/32

} // namespace

TEST(renderColour, oneSampleIsTodaysPictureByteForByte) {
    tempFolder dir;
    for (const char* pszThreads : {"1", "3"}) {
        childResult a = runRender({"--quiet", "--size", "97x61", "--threads", pszThreads,
                                   "--iterations", "400", dir.file("a.png")});
        childResult b = runRender({"--quiet", "--size", "97x61", "--threads", pszThreads,
                                   "--iterations", "400", "--supersample", "1", dir.file("b.png")});
        ASSERT_EQ(a.iStatus, 0) << a.sErr;
        ASSERT_EQ(b.iStatus, 0) << b.sErr;
        EXPECT_EQ(slurp(dir.file("a.png")), slurp(dir.file("b.png"))) << pszThreads;
    }
}

// Each pixel of --supersample 2 against the mean, computed here, of the 2x2 pixels of a palette
// picture of the samples; the view's text chunks are those of the picture without samples.
TEST(renderColour, twoByTwoSamplesAreThePlainAverageOfTheSamplesColours) {
    tempFolder dir;
    for (const char* pszPalette : {"Tessra", "Neon"}) {
        childResult r =
            runRender({"--quiet", "--size", "64x48", "--line", acLine1, "--palette", pszPalette,
                       "--supersample", "2", "--threads", "3", dir.file("k2.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        r = runRender({"--quiet", "--size", "128x96", "--line", acLine2, "--palette", pszPalette,
                       dir.file("samples.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        r = runRender({"--quiet", "--size", "64x48", "--line", acLine1, "--palette", pszPalette,
                       dir.file("k1.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        pngPicture k2, samples, k1;
        ASSERT_TRUE(readPng(dir.file("k2.png"), &k2));
        ASSERT_TRUE(readPng(dir.file("samples.png"), &samples));
        ASSERT_TRUE(readPng(dir.file("k1.png"), &k1));
        EXPECT_EQ(k2.iColorType, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(k2.iBitDepth, 8);
        EXPECT_EQ(k2.iPaletteSize, 0);
        ASSERT_EQ(k2.iWidth, 64u);
        ASSERT_EQ(k2.iHeight, 48u);
        EXPECT_EQ(k2.mText, k1.mText) << "the same view fields as the picture of one sample";
        unsigned int cMixed = 0;
        for (unsigned int y = 0; y < 48; ++y)
            for (unsigned int x = 0; x < 64; ++x) {
                unsigned int aSum[3] = {0, 0, 0};
                std::set<unsigned char> slots;
                for (unsigned int t = 0; t < 2; ++t)
                    for (unsigned int s = 0; s < 2; ++s) {
                        unsigned char v = samples.vRows[2 * y + t][2 * x + s];
                        slots.insert(v);
                        for (int k = 0; k < 3; ++k)
                            aSum[k] += samples.abPalette[v][k];
                    }
                cMixed += slots.size() > 1 ? 1 : 0;
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(k2.vRows[y][3 * x + (unsigned)k], (aSum[k] + 2) / 4)
                        << pszPalette << ": pixel " << x << "," << y << " channel " << k;
            }
        // The fixture shows the fault it is for: pixels whose samples differ.
        EXPECT_GT(cMixed, 100u);
    }
}

// A supersampled picture is written in strips like any other: one taller than a strip, through
// more threads, gives what one thread gives; and --from of it renders its view again.
TEST(renderColour, supersampledStripsAndFrom) {
    tempFolder dir;
    childResult a = runRender({"--quiet", "--size", "40x300", "--supersample", "3", "--threads",
                               "1", dir.file("one.png")});
    childResult b = runRender({"--quiet", "--size", "40x300", "--supersample", "3", "--threads",
                               "4", dir.file("four.png")});
    ASSERT_EQ(a.iStatus, 0) << a.sErr;
    ASSERT_EQ(b.iStatus, 0) << b.sErr;
    pngPicture one, four;
    ASSERT_TRUE(readPng(dir.file("one.png"), &one));
    ASSERT_TRUE(readPng(dir.file("four.png"), &four));
    EXPECT_EQ(one.vRows, four.vRows);
    childResult c = runRender({"--quiet", "--from", dir.file("one.png"), dir.file("again.png")});
    ASSERT_EQ(c.iStatus, 0) << c.sErr;
    childResult d = runRender({"--quiet", "--size", "40x300", dir.file("plain.png")});
    ASSERT_EQ(d.iStatus, 0) << d.sErr;
    EXPECT_EQ(slurp(dir.file("again.png")), slurp(dir.file("plain.png")));
}

// --palette FILE: the picture's colours are the file's (slot 0 black), its text names the file by
// its absolute path, and --from uses the file again while it is there; a bad file is refused
// before anything is written, naming the line.
TEST(renderColour, aPaletteFileIsUsedNamedAndFoundAgain) {
    tempFolder dir;
    {
        std::ofstream(dir.file("ramp.map")) << rampMap();
        std::ofstream(dir.file("bad.map")) << "0 0 0\n1 2 3\n4 five 6\n";
    }
    // A relative name, from the test's folder.
    char acCwd[4096];
    ASSERT_NE(getcwd(acCwd, sizeof acCwd), nullptr);
    ASSERT_EQ(chdir(dir.sPath.c_str()), 0);
    childResult r = runRender({"--quiet", "--size", "32x24", "--palette", "ramp.map", "p.png"});
    ASSERT_EQ(chdir(acCwd), 0);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    pngPicture p;
    ASSERT_TRUE(readPng(dir.file("p.png"), &p));
    char* pszReal = realpath(dir.file("ramp.map").c_str(), nullptr);
    ASSERT_NE(pszReal, nullptr);
    EXPECT_EQ(p.mText["Tessra-Palette"], pszReal);
    std::free(pszReal);
    EXPECT_EQ(p.abPalette[0][0] + p.abPalette[0][1] + p.abPalette[0][2], 0);
    for (int v = 1; v < 256; ++v) {
        EXPECT_EQ(p.abPalette[v][0], v);
        EXPECT_EQ(p.abPalette[v][1], 255 - v);
        EXPECT_EQ(p.abPalette[v][2], v / 2);
    }
    r = runRender({"--quiet", "--from", dir.file("p.png"), dir.file("q.png")});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_EQ(slurp(dir.file("p.png")), slurp(dir.file("q.png")));

    r = runRender(
        {"--quiet", "--size", "32x24", "--palette", dir.file("bad.map"), dir.file("bad.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("bad.map, line 3: the green value \"five\" is not a whole number"),
              std::string::npos)
        << r.sErr;
    EXPECT_EQ(access(dir.file("bad.png").c_str(), F_OK), -1);

    // The file gone: --from says which palette it misses; --palette overrides it.
    unlink(dir.file("ramp.map").c_str());
    r = runRender({"--quiet", "--from", dir.file("p.png"), dir.file("r.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("ramp.map"), std::string::npos) << r.sErr;
    EXPECT_EQ(access(dir.file("r.png").c_str(), F_OK), -1);
    r = runRender(
        {"--quiet", "--from", dir.file("p.png"), "--palette", "Ember", dir.file("r.png")});
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
}
