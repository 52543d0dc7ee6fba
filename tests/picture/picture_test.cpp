// The Tessra picture file: what is written reads back exactly (pixels, colours, every value to
// the bit), files that are not pictures or whose values are damaged are refused with a reason,
// and a failed save leaves the file that was there.
#include "picture/picture.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "pngForge.hpp"
#include "privateMount.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives the 64 bits of a double, so that two values compare by representation: -0.0 and 0.0 differ
// here, though == calls them equal. The memcpy does this without breaking the aliasing rules.
std::uint64_t bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// Gives each test a folder of its own and removes it afterwards. Because nothing else writes
// there, entries() can show whether a save left a temporary file behind.
class pictureFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the name it chose over the X characters, so this must be a writable
        // array, and dir takes its copy only after the call.
        char acTemplate[] = "/tmp/tessra-picture-XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        dir = acTemplate;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the files go first. The loop unlinks plain files;
        // a test that made a subfolder would leave it and the folder behind.
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string path(const char* psz) const { return dir + "/" + psz; }
    // The names come in the order readdir gives them, which is not sorted. A test that expects
    // more than one file has to sort them before comparing.
    std::vector<std::string> entries() const {
        std::vector<std::string> v;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }
    // Reads the whole file as raw bytes. A file that cannot be opened gives an empty string and no
    // error, so callers that depend on the content must check it.
    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static void spit(const std::string& p, const std::string& s) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(s.data(), (std::streamsize)s.size());
    }
};

pictureView someView() {
    pictureView v{};
    std::snprintf(v.acPlugin, sizeof v.acPlugin, "simple Mandelbrot");
    std::snprintf(v.acPalette, sizeof v.acPalette, "Ember");
    // Values whose shortest decimal forms are not what "%g" with fewer digits would give.
    v.oView.xa = -2.0 + 256 * 3.0 / 1023;
    v.oView.ya = -1.1246334310850439;
    v.oView.xdx = 512 * (3.0 / 1023) / 1023;
    v.oView.ydx = -std::numeric_limits<double>::denorm_min();
    v.oView.iMaxIterations = 65535;
    v.oView.dLimit = 0.1;
    v.bLinesMultiplied = 1;
    return v;
}

// A small picture with its colour table. write() uses the fields as they are at the call, so a
// test may change them after construction, but cx, cy and pixels must then change together.
struct testImage {
    int cx = 37, cy = 23; // odd sizes: rows are not padded in the file
    std::vector<unsigned char> pixels;
    unsigned char abRGB[256][3];
    testImage() {
        pixels.resize((std::size_t)cx * cy);
        // Neighbouring pixels get unlike values, so a shifted or swapped row shows up: pixel 1 is
        // 7919 >> 3 = 989, kept as 221, and pixel 2 is 1979, kept as 187.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = (unsigned char)((i * 7919u) >> 3);
        // The three channels follow different rules, so mixed-up channels are noticed. Slot 100 is
        // 100, 155 and 44, the last being 300 reduced to a byte.
        for (int s = 0; s < 256; ++s) {
            abRGB[s][0] = (unsigned char)s;
            abRGB[s][1] = (unsigned char)(255 - s);
            abRGB[s][2] = (unsigned char)(s * 3);
        }
    }
    pictureResult write(const std::string& p, const pictureView& v, char* pszError = nullptr,
                        std::size_t cb = 0) const {
        return writePicture(p.c_str(), v, pixels.data(), cx, cy, cx, abRGB, pszError, cb);
    }
};

TEST_F(pictureFile, roundTripKeepsPixelsColoursAndEveryValueToTheBit) {
    testImage img;
    pictureView v = someView();
    std::string p = path("a.png");
    ASSERT_EQ(img.write(p, v), pictureOk);
    EXPECT_EQ(entries(), std::vector<std::string>{"a.png"}); // no temporary file left

    pictureView r{};
    std::vector<unsigned char> pixels;
    int cx = 0, cy = 0;
    unsigned char abRGB[256][3];
    ASSERT_EQ(readPicture(p.c_str(), &r, &pixels, &cx, &cy, abRGB, nullptr, 0), pictureOk);
    EXPECT_EQ(cx, img.cx);
    EXPECT_EQ(cy, img.cy);
    EXPECT_EQ(pixels, img.pixels);
    EXPECT_EQ(std::memcmp(abRGB, img.abRGB, sizeof abRGB), 0);
    EXPECT_STREQ(r.acPlugin, v.acPlugin);
    EXPECT_STREQ(r.acPalette, v.acPalette);
    EXPECT_EQ(bits(r.oView.xa), bits(v.oView.xa));
    EXPECT_EQ(bits(r.oView.ya), bits(v.oView.ya));
    EXPECT_EQ(bits(r.oView.xdx), bits(v.oView.xdx));
    EXPECT_EQ(bits(r.oView.ydx), bits(v.oView.ydx));
    EXPECT_EQ(bits(r.oView.dLimit), bits(v.oView.dLimit));
    EXPECT_EQ(r.oView.iMaxIterations, v.oView.iMaxIterations);
    EXPECT_EQ(r.bLinesMultiplied, 1u);
}

// The file is an ordinary PNG: libpng alone reads the bottom line as the last row and the
// text chunks as the table gives them.
TEST_F(pictureFile, isAPlainPaletteImageWithTheBottomLineLast) {
    testImage img;
    img.pixels[0] = 201;                                  // bottom line, first pixel
    img.pixels[(std::size_t)(img.cy - 1) * img.cx] = 202; // top line, first pixel
    pictureView v = someView();
    v.bLinesMultiplied = 0;
    std::string p = path("b.png");
    ASSERT_EQ(img.write(p, v), pictureOk);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, p.c_str()));
    EXPECT_EQ((int)image.width, img.cx);
    EXPECT_EQ((int)image.height, img.cy);
    EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_COLORMAP);
    png_image_free(&image);

    FILE* fp = std::fopen(p.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_read_info(png, info);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(png_get_bit_depth(png, info), 8);
    std::vector<unsigned char> row((std::size_t)img.cx);
    png_read_row(png, row.data(), nullptr);
    EXPECT_EQ(row[0], 202);
    for (int y = 1; y < img.cy; ++y)
        png_read_row(png, row.data(), nullptr);
    EXPECT_EQ(row[0], 201);
    png_read_end(png, info);
    png_textp aText;
    int cText = 0;
    png_get_text(png, info, &aText, &cText);
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < cText; ++i)
        texts.emplace_back(aText[i].key, aText[i].text);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    char acStart[100], acStep[100];
    std::snprintf(acStart, sizeof acStart, "%.17g,%.17g", v.oView.xa, v.oView.ya);
    std::snprintf(acStep, sizeof acStep, "%.17g,%.17g", v.oView.xdx, v.oView.ydx);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Software", "Tessra"},         {"Tessra-Plugin", "simple Mandelbrot"},
        {"Tessra-Start", acStart},      {"Tessra-Step", acStep},
        {"Tessra-Iterations", "65535"}, {"Tessra-Limit", "0.10000000000000001"},
        {"Tessra-Lines", "added"},      {"Tessra-Palette", "Ember"}};
    EXPECT_EQ(texts, expected);
}

// A Tessra picture with one text chunk's value (or key) replaced, written by libpng directly.
std::string writeWithTexts(const std::string& p,
                           const std::vector<std::pair<std::string, std::string>>& texts) {
    FILE* fp = std::fopen(p.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_set_IHDR(png, info, 4, 2, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color aColors[256] = {};
    png_set_PLTE(png, info, aColors, 256);
    std::vector<png_text> aText(texts.size());
    // The png_text entries only point into the caller's strings, which therefore have to live
    // until png_set_text has taken them over.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        aText[i] = png_text{};
        aText[i].compression = PNG_TEXT_COMPRESSION_NONE;
        aText[i].key = (png_charp)texts[i].first.c_str();
        aText[i].text = (png_charp)texts[i].second.c_str();
        aText[i].text_length = texts[i].second.size();
    }
    png_set_text(png, info, aText.data(), (int)aText.size());
    // Writes the header, the palette and the texts set so far, so everything above must be set
    // before this call.
    png_write_info(png, info);
    unsigned char row[4] = {1, 2, 3, 4};
    // The header promised two rows of four pixels. Exactly that many must be written before
    // png_write_end; their content does not matter to the tests.
    png_write_row(png, row);
    png_write_row(png, row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return p;
}

// A complete set of valid texts. A damage case changes or drops one entry, so a refusal can only
// be due to that entry.
std::vector<std::pair<std::string, std::string>> goodTexts() {
    return {{"Software", "Tessra"},         {"Tessra-Plugin", "simple Julia set"},
            {"Tessra-Start", "-2,-1.5"},    {"Tessra-Step", "0.003,0"},
            {"Tessra-Iterations", "255"},   {"Tessra-Limit", "100"},
            {"Tessra-Lines", "multiplied"}, {"Tessra-Palette", "Ember"}};
}

TEST_F(pictureFile, damagedValuesAreRefusedWithTheKeyNamed) {
    struct damage {
        const char* pszKey;
        const char* pszValue; // null: the chunk is left out
        pictureResult eExpected;
    };
    const damage aCases[] = {
        {"Software", "GIMP", pictureNotTessra},
        {"Software", nullptr, pictureNotTessra},
        {"Tessra-Plugin", nullptr, pictureBadValue},
        {"Tessra-Plugin", "", pictureBadValue},
        {"Tessra-Start", "nan,0", pictureBadValue},
        {"Tessra-Start", "-2", pictureBadValue},
        {"Tessra-Start", "-2,1x", pictureBadValue},
        {"Tessra-Start", "-2, 1", pictureBadValue},
        {"Tessra-Step", "inf,0", pictureBadValue},
        {"Tessra-Step", "0,1e999", pictureBadValue},
        {"Tessra-Iterations", "-1", pictureBadValue},
        {"Tessra-Iterations", "4294967296", pictureBadValue},
        {"Tessra-Iterations", "12a", pictureBadValue},
        {"Tessra-Limit", "NaN", pictureBadValue},
        {"Tessra-Limit", "", pictureBadValue},
        {"Tessra-Lines", "summed", pictureBadValue},
        {"Tessra-Palette", nullptr, pictureBadValue},
        // A deep view's start and step: five values, finite, digits within bounds.
        {"Tessra-Deep", "-0.75,0.1,0.5,0,-100", pictureBadValue},
        {"Tessra-Deep", "-0.75,0.1,0.5,0,-100,200,7", pictureBadValue},
        {"Tessra-Deep", "-0.75x,0.1,0.5,0,-100,200", pictureBadValue},
        {"Tessra-Deep", "-0.75,nan,0.5,0,-100,200", pictureBadValue},
        {"Tessra-Deep", "-0.75,0.1,inf,0,-100,200", pictureBadValue},
        {"Tessra-Deep", "-0.75,0.1,0.5,0,-1e3,200", pictureBadValue},
        {"Tessra-Deep", "-0.75,0.1,0.5,0,-99999999999,200", pictureBadValue},
        {"Tessra-Deep", "-0.75,0.1,0.5,0,-100,1", pictureBadValue},
        {"Tessra-Deep", "-0.75,0.1,0.5,0,-100,99999999999", pictureBadValue},
        {"Tessra-Deep", ",0.1,0.5,0,-100,200", pictureBadValue},
        {"Tessra-Colouring", "", pictureBadValue},
        {"Tessra-Colouring", "smooth", pictureBadValue},
        {"Tessra-Colouring", "rainbow,4,0", pictureBadValue},
        {"Tessra-Colouring", "smooth,0,0", pictureBadValue},
        {"Tessra-Colouring", "distance,4,inf", pictureBadValue},
        {"Tessra-Colouring", "smooth,4,0,1", pictureBadValue},
    };
    for (const damage& d : aCases) {
        auto texts = goodTexts();
        bool bFound = false;
        for (auto it = texts.begin(); it != texts.end(); ++it)
            if (it->first == d.pszKey) {
                bFound = true;
                if (d.pszValue)
                    it->second = d.pszValue;
                else
                    texts.erase(it);
                break;
            }
        if (!bFound && d.pszValue)
            texts.emplace_back(d.pszKey, d.pszValue);
        std::string p = writeWithTexts(path("d.png"), texts);
        pictureView v{};
        v.oView.iMaxIterations = 4242;
        char acError[300] = "";
        std::vector<unsigned char> pixels = {9};
        EXPECT_EQ(
            readPicture(p.c_str(), &v, &pixels, nullptr, nullptr, nullptr, acError, sizeof acError),
            d.eExpected)
            << d.pszKey << " = " << (d.pszValue ? d.pszValue : "(none)");
        EXPECT_EQ(v.oView.iMaxIterations, 4242u) << "the view is untouched on failure";
        EXPECT_TRUE(pixels.empty());
        if (d.eExpected == pictureBadValue)
            EXPECT_NE(std::strstr(acError, d.pszKey), nullptr) << acError;
        else
            EXPECT_NE(std::strstr(acError, "not a Tessra picture"), nullptr) << acError;
    }
    // The unchanged texts read.
    pictureView v{};
    ASSERT_EQ(readPicture(writeWithTexts(path("g.png"), goodTexts()).c_str(), &v, nullptr, nullptr,
                          nullptr, nullptr, nullptr, 0),
              pictureOk);
    EXPECT_STREQ(v.acPlugin, "simple Julia set");
    EXPECT_EQ(v.oView.xdx, 0.003);
}

// A picture not coloured by Bands keeps its colouring; a Bands picture has no such text, so its
// file is what it was before colourings existed.
TEST_F(pictureFile, theColouringIsKeptOnlyWhenItIsNotBands) {
    testImage img;
    pictureView v = someView();
    const std::string pBands = path("bands.png"), pSmooth = path("smooth.png");
    ASSERT_EQ(img.write(pBands, v), pictureOk);
    EXPECT_EQ(slurp(pBands).find("Tessra-Colouring"), std::string::npos);
    v.oColouring = colouringChoice{colouringMode::smooth, 0.1, -12.5};
    ASSERT_EQ(img.write(pSmooth, v), pictureOk);
    EXPECT_NE(slurp(pSmooth).find("Tessra-Colouring"), std::string::npos);
    for (const std::string& p : {pBands, pSmooth}) {
        pictureView r{};
        r.oColouring.eMode = colouringMode::distance;
        ASSERT_EQ(readPicture(p.c_str(), &r, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  pictureOk);
        EXPECT_TRUE(r.oColouring == (p == pBands ? colouringChoice{} : v.oColouring)) << p;
    }
    // A Bands choice with other numbers is still Bands: nothing is written.
    v.oColouring = colouringChoice{colouringMode::bands, 16.0, 3.0};
    ASSERT_EQ(img.write(pSmooth, v), pictureOk);
    EXPECT_EQ(slurp(pSmooth), slurp(pBands));
}

// A deep view keeps its start point to the last digit and its step with its exponent; readers
// that know no deep views find the rounded values under the old keys.
TEST_F(pictureFile, aDeepViewRoundTripsToTheLastDigit) {
    testImage img;
    pictureView v = someView();
    ASSERT_TRUE(viewFromCentre("-1.768610493014677074503175653270226520239677907588665494",
                               "0.00223778656844256325837819035844197433458376591953", "3e-200",
                               17.5, 1280, 960, &v.oView));
    ASSERT_TRUE(v.oView.isDeep());
    std::string p = path("deep.png");
    ASSERT_EQ(img.write(p, v), pictureOk);
    pictureView r{};
    ASSERT_EQ(readPicture(p.c_str(), &r, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              pictureOk);
    ASSERT_TRUE(r.oView.isDeep());
    EXPECT_TRUE(mpfr_equal_p(r.oView.pDeep->x, v.oView.pDeep->x));
    EXPECT_TRUE(mpfr_equal_p(r.oView.pDeep->y, v.oView.pDeep->y));
    EXPECT_GE(r.oView.pDeep->bits(), v.oView.pDeep->bits());
    EXPECT_EQ(bits(r.oView.xdx), bits(v.oView.xdx));
    EXPECT_EQ(bits(r.oView.ydx), bits(v.oView.ydx));
    EXPECT_EQ(r.oView.iStepExp, v.oView.iStepExp);
    EXPECT_EQ(bits(r.oView.xa), bits(v.oView.xa));
    EXPECT_TRUE(sameView(r.oView, v.oView));

    // The same picture without Tessra-Deep is the shallow view of its rounded values.
    std::string sFile = slurp(p);
    std::size_t i = sFile.find("Tessra-Deep");
    ASSERT_NE(i, std::string::npos);
    pictureView s = someView();
    std::string ps = path("shallow.png");
    ASSERT_EQ(img.write(ps, s), pictureOk);
    EXPECT_EQ(slurp(ps).find("Tessra-Deep"), std::string::npos) << "a shallow file has no such key";
}

TEST_F(pictureFile, filesCutShortOrNotPngAreRefused) {
    testImage img;
    std::string p = path("whole.png");
    ASSERT_EQ(img.write(p, someView()), pictureOk);
    std::string whole = slurp(p);
    // The fixed cuts below reach up to byte 120, so the file must be clearly longer for them to be
    // real cuts.
    ASSERT_GT(whole.size(), 200u);
    // Cut inside the signature, the header, the text chunks, the pixels and the end chunk.
    for (std::size_t n : {std::size_t(0), std::size_t(5), std::size_t(20), std::size_t(120),
                          whole.size() / 2, whole.size() - 13, whole.size() - 1}) {
        // The signature has 8 bytes and the header's data starts at byte 16, so 5 and 20 fall
        // inside them. The end chunk has 12 bytes: size - 13 removes it and one byte more, size -
        // 1 only the last byte of its checksum.
        std::string q = path("cut.png");
        spit(q, whole.substr(0, n));
        pictureView v{};
        char acError[300] = "";
        EXPECT_EQ(
            readPicture(q.c_str(), &v, nullptr, nullptr, nullptr, nullptr, acError, sizeof acError),
            pictureNotPicture)
            << "cut at " << n;
        EXPECT_NE(acError[0], '\0');
    }
    // A flipped byte in the pixel data fails its checksum.
    std::string bad = whole;
    // The last 16 bytes are the end chunk (12) and the checksum of the chunk before it (4). Byte
    // 30 from the end lies ahead of both, and one flipped bit is enough.
    bad[bad.size() - 30] ^= 0x40;
    spit(path("flip.png"), bad);
    pictureView v{};
    EXPECT_EQ(
        readPicture(path("flip.png").c_str(), &v, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
        pictureNotPicture);
    spit(path("text.png"), "Tessra-Plugin: simple Mandelbrot\n");
    EXPECT_EQ(
        readPicture(path("text.png").c_str(), &v, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
        pictureNotPicture);
    EXPECT_EQ(readPicture(path("missing.png").c_str(), &v, nullptr, nullptr, nullptr, nullptr,
                          nullptr, 0),
              pictureCannotOpen);
    // On Linux fopen can open a folder for reading and only the reads fail, so the reader has to
    // tell this case apart to report that it cannot open it.
    EXPECT_EQ(readPicture(dir.c_str(), &v, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              pictureCannotOpen);
}

TEST_F(pictureFile, anRgbImageIsNotAPicture) {
    std::string p = path("rgb.png");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 2;
    image.format = PNG_FORMAT_RGB;
    unsigned char ab[18] = {};
    ASSERT_TRUE(png_image_write_to_file(&image, p.c_str(), 0, ab, 0, nullptr));
    pictureView v{};
    char acError[300] = "";
    std::vector<unsigned char> pixels;
    EXPECT_EQ(
        readPicture(p.c_str(), &v, &pixels, nullptr, nullptr, nullptr, acError, sizeof acError),
        pictureNotPicture);
    EXPECT_NE(std::strstr(acError, "is not a Tessra picture"), nullptr) << acError;
    // The view alone is read from true colour (a supersampled picture): this one has none.
    acError[0] = '\0';
    EXPECT_EQ(
        readPicture(p.c_str(), &v, nullptr, nullptr, nullptr, nullptr, acError, sizeof acError),
        pictureNotTessra);
    EXPECT_NE(std::strstr(acError, "is not a Tessra picture"), nullptr) << acError;
}

TEST_F(pictureFile, aFailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    testImage small;
    std::string p = path("keep.png");
    ASSERT_EQ(small.write(p, someView()), pictureOk);
    // The bytes of the good file, compared again at the end after every failed save.
    std::string before = slurp(p);

    // A folder, a missing folder, bad arguments.
    char acError[300] = "";
    EXPECT_EQ(small.write(dir, someView(), acError, sizeof acError), pictureCannotWrite);
    EXPECT_NE(std::strstr(acError, "folder"), nullptr) << acError;
    // The text is the system's message for ENOENT, so this check relies on messages in English.
    EXPECT_EQ(small.write(path("no/such/folder.png"), someView(), acError, sizeof acError),
              pictureCannotWrite);
    EXPECT_NE(std::strstr(acError, "No such file"), nullptr) << acError;
    pictureView noName = someView();
    noName.acPlugin[0] = '\0';
    EXPECT_EQ(small.write(p, noName), pictureBadArgument);

    // A write that runs out of space half-way (a file size limit in a child process): the old
    // file stays as it was and the temporary file is gone.
    testImage big;
    // 1.5 million scattered pixels, so that the compressed file goes well past the 4096 bytes the
    // child may write. With a small picture the save would succeed and the test would prove
    // nothing.
    big.cx = 1500;
    big.cy = 1000;
    big.pixels.resize((std::size_t)big.cx * big.cy);
    for (std::size_t i = 0; i < big.pixels.size(); ++i)
        big.pixels[i] = (unsigned char)(i * 2654435761u >> 24);
    // The limit is set in a child because it holds for the whole process, and an unprivileged
    // process cannot raise its hard limit again; later tests would be unable to write.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process. When it is ignored, the write fails with EFBIG
        // instead, and the save gets the chance to clean up.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        char acChild[300] = "";
        pictureResult e = big.write(p, someView(), acChild, sizeof acChild);
        // The parent cannot see test failures recorded in the child, so the result travels as the
        // exit code. _exit skips the exit handlers and buffered output inherited from the parent.
        _exit(e == pictureCannotWrite && std::strstr(acChild, "File too large") ? 0 : 1);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so it is tested second; a child killed
    // by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(slurp(p), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"});
}

TEST_F(pictureFile, aSaveReplacesAFileAndKeepsItsMode) {
    testImage img;
    std::string p = path("mode.png");
    spit(p, "old");
    // Set with chmod because the mode of a newly created file depends on the umask. 0640 is
    // neither the 0600 of mkstemp nor the usual 0644, so it would hardly turn up by chance.
    chmod(p.c_str(), 0640);
    ASSERT_EQ(img.write(p, someView()), pictureOk);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    pictureView v{};
    // The old content was no picture, so a successful read shows that the file was really
    // replaced.
    EXPECT_EQ(readPicture(p.c_str(), &v, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              pictureOk);
}

} // namespace

namespace {

// A compressor used for piece after piece (each larger than the one before, the third one noise
// that does not compress at all) gives each piece the bytes a
// new compressor gives it, and the pieces make one picture that reads back exactly.
TEST_F(pictureFile, aCompressorUsedAgainGivesTheBytesOfANewOneAndAWholePicture) {
    const int cx = 301, cy = 97;
    std::vector<unsigned char> pixels((std::size_t)cx * cy);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            std::size_t i = (std::size_t)y * cx + x;
            // Rows 30 to 59 are noise, the others runs of a few slots.
            pixels[i] = y >= 30 && y < 60 ? (unsigned char)((i * 2654435761u) >> 13)
                                          : (unsigned char)((x / 40 + y) % 5);
        }
    unsigned char abRGB[256][3];
    for (int s = 0; s < 256; ++s)
        abRGB[s][0] = abRGB[s][1] = abRGB[s][2] = (unsigned char)s;
    // The file's rows go top first: row r of the file is line cy - 1 - r of pixels.
    std::vector<unsigned char> top((std::size_t)cx * cy);
    // For example, row 0 of the file is row 96 of pixels and row 96 is row 0. Pieces are cut from
    // this turned copy because they enter the file in this order.
    for (int r = 0; r < cy; ++r)
        std::memcpy(&top[(std::size_t)r * cx], &pixels[(std::size_t)(cy - 1 - r) * cx], cx);
    const int aiRows[] = {1, 29, 30, 37}; // the third piece is the noise
    pieceCompressor oUsed;
    std::vector<picturePiece> vPieces;
    int iRow = 0;
    for (int n : aiRows) {
        // Both results start empty in each pass, so only oUsed carries anything over from the
        // piece before.
        picturePiece oPiece, oFresh;
        const unsigned char* pb = &top[(std::size_t)iRow * cx];
        ASSERT_TRUE(oUsed.compress(pb, n, cx, cx, &oPiece));
        ASSERT_TRUE(pictureStream::compressRows(pb, n, cx, cx, &oFresh));
        EXPECT_EQ(oPiece.abData, oFresh.abData) << "piece at row " << iRow;
        EXPECT_EQ(oPiece.ulAdler, oFresh.ulAdler);
        // PNG puts a filter byte in front of each row, so a row counts 302 bytes and the first
        // piece, with one row, has cbRaw 302.
        EXPECT_EQ(oPiece.cbRaw, (unsigned long)n * (cx + 1));
        vPieces.push_back(oPiece);
        iRow += n;
    }
    // The pieces must cover all 97 rows (1 + 29 + 30 + 37); otherwise the file would lack rows its
    // header promises.
    ASSERT_EQ(iRow, cy);

    std::string p = path("pieces.png");
    std::FILE* fp = std::fopen(p.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    pictureStream oStream;
    // The calls go begin, then each piece from the top down, then end. The file stays the test's
    // own and is closed by it after end().
    ASSERT_EQ(oStream.begin(fp, someView(), cx, cy, abRGB), pictureOk) << oStream.acError;
    for (const picturePiece& o : vPieces)
        ASSERT_EQ(oStream.writePiece(o), pictureOk) << oStream.acError;
    ASSERT_EQ(oStream.end(), pictureOk) << oStream.acError;
    // fclose writes out what is still buffered, so an error can first appear here and is checked
    // before reading back.
    ASSERT_EQ(std::fclose(fp), 0);

    pictureView v{};
    std::vector<unsigned char> back;
    int cxBack = 0, cyBack = 0;
    ASSERT_EQ(readPicture(p.c_str(), &v, &back, &cxBack, &cyBack, nullptr, nullptr, 0), pictureOk);
    EXPECT_EQ(cxBack, cx);
    EXPECT_EQ(cyBack, cy);
    // The comparison is with pixels, not top, so it also proves that the reader turns the rows
    // back to bottom first.
    EXPECT_TRUE(back == pixels);
}

} // namespace

namespace {

// ---- Hostile pictures -----------------------------------------------------------------------

// Runs f in a child process and answers its exit status (-1 when it did not end within the
// bound: it is killed then) and its peak resident memory in KiB.
struct childEnd {
    int iStatus = -1;
    long iMaxRssKiB = 0;
};
template <class F> childEnd inChild(F f, int iSecondsMax = 20) {
    childEnd o;
    pid_t pid = fork();
    if (pid == 0)
        _exit(f());
    if (pid < 0)
        return o;
    int iStatus = 0;
    rusage ru{};
    for (int i = 0; i < iSecondsMax * 100; i++) {
        pid_t r = wait4(pid, &iStatus, WNOHANG, &ru);
        if (r == pid) {
            o.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
            o.iMaxRssKiB = ru.ru_maxrss;
            return o;
        }
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    wait4(pid, &iStatus, 0, &ru);
    return o;
}

// A chunk that declares 2 GiB in a file of a kilobyte is refused as damaged, and reading it
// does not allocate what it declares (libpng alone would: it only warns about its limit).
TEST_F(pictureFile, aChunkDeclaringMoreThanItHoldsIsRefusedWithoutAllocatingIt) {
    using namespace pngForge;
    struct forgedCase {
        const char* pName;
        std::string file;
    };
    const std::string sHead = signature() + header(4, 2) + palette();
    const forgedCase aCases[] = {
        {"text before the image",
         sHead + chunk("tEXt", "Tessra-Plugin" + std::string(1000, 'x'), 0x7FFFFFFF)},
        {"unknown chunk", sHead + chunk("teSt", std::string(1000, 'x'), 0x7FFFFFF0)},
        {"text after the image", sHead + tessraTexts() + chunk("IDAT", rows(4, 2)) +
                                     chunk("tEXt", std::string(1000, 'x'), 0x7FFFFFFF)},
    };
    for (const forgedCase& c : aCases) {
        for (bool bPixels : {false, true}) {
            spit(path("big.png"), c.file);
            childEnd o = inChild([&] {
                pictureView v{};
                std::vector<unsigned char> pixels;
                char acError[300] = "";
                pictureResult e =
                    readPicture(path("big.png").c_str(), &v, bPixels ? &pixels : nullptr, nullptr,
                                nullptr, nullptr, acError, sizeof acError);
                return e == pictureNotPicture && acError[0] != '\0' ? 0 : 1;
            });
            EXPECT_EQ(o.iStatus, 0) << c.pName << (bPixels ? ", with pixels" : "");
            EXPECT_LT(o.iMaxRssKiB, 512 * 1024) << c.pName << (bPixels ? ", with pixels" : "");
        }
    }
}

// Reading the view reads no pixels: a picture whose image data cannot be inflated (its chunks
// whole, their checksums right) gives its view, and only a read of its pixels refuses it. Text
// chunks after the image data count as before it.
TEST_F(pictureFile, theViewAloneIsReadWithoutInflatingThePixels) {
    using namespace pngForge;
    std::string sBroken = std::string("\x78\x01", 2) + std::string(64, '\xff');
    spit(path("broken.png"), picture(64, 32, sBroken));
    pictureView v{};
    int cx = 0, cy = 0;
    ASSERT_EQ(readPicture(path("broken.png").c_str(), &v, nullptr, &cx, &cy, nullptr, nullptr, 0),
              pictureOk);
    EXPECT_STREQ(v.acPlugin, "simple Mandelbrot");
    EXPECT_EQ(v.oView.xa, -2.0);
    EXPECT_EQ(v.oView.ya, -1.125);
    EXPECT_EQ(cx, 64);
    EXPECT_EQ(cy, 32);
    std::vector<unsigned char> pixels;
    char acError[300] = "";
    EXPECT_EQ(readPicture(path("broken.png").c_str(), &v, &pixels, nullptr, nullptr, nullptr,
                          acError, sizeof acError),
              pictureNotPicture);
    EXPECT_NE(std::strstr(acError, "damaged"), nullptr) << acError;

    std::string sTexts = tessraTexts();
    std::string sPalette = text("Tessra-Palette", "Ember");
    std::size_t iPalette = sTexts.find(sPalette);
    ASSERT_NE(iPalette, std::string::npos);
    sTexts.erase(iPalette, sPalette.size());
    spit(path("late.png"), signature() + header(8, 2) + palette() + sTexts +
                               chunk("IDAT", rows(8, 2)) + text("Tessra-Palette", "Glacier") +
                               end());
    for (bool bPixels : {false, true}) {
        pictureView w{};
        ASSERT_EQ(readPicture(path("late.png").c_str(), &w, bPixels ? &pixels : nullptr, nullptr,
                              nullptr, nullptr, nullptr, 0),
                  pictureOk)
            << (bPixels ? "with pixels" : "view only");
        EXPECT_STREQ(w.acPalette, "Glacier");
    }
}

// A FIFO, a socket or a folder named like a picture is refused at once: opening a FIFO for
// reading would wait for a writer that never comes.
TEST_F(pictureFile, aFifoOrSocketIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0600), 0);
    int fdSocket = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fdSocket, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("socket.png").c_str());
    ASSERT_EQ(bind(fdSocket, (sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(fdSocket, 1), 0);
    ASSERT_EQ(mkdir(path("folder.png").c_str(), 0700), 0);
    for (const char* pName : {"fifo.png", "socket.png", "folder.png"}) {
        childEnd o = inChild(
            [&] {
                pictureView v{};
                char acError[300] = "";
                pictureResult e = readPicture(path(pName).c_str(), &v, nullptr, nullptr, nullptr,
                                              nullptr, acError, sizeof acError);
                return e == pictureCannotOpen && acError[0] != '\0' ? 0 : 1;
            },
            10);
        EXPECT_EQ(o.iStatus, 0) << pName << (o.iStatus < 0 ? ": still waiting after 10 s" : "");
    }
    close(fdSocket);
    rmdir(path("folder.png").c_str());
}

// Only 8-bit palette images are pictures: the same file with 1, 2 or 4 bits a pixel is refused
// (libpng would read its rows without complaint).
TEST_F(pictureFile, palettePicturesOfFewerBitsAreRefused) {
    using namespace pngForge;
    const std::uint32_t cx = 16, cy = 4;
    for (int iDepth : {1, 2, 4, 8}) {
        std::string file = signature() + header(cx, cy, iDepth) + palette(1 << iDepth) +
                           tessraTexts() + chunk("IDAT", rows(cx * iDepth / 8, cy, 0x5a)) + end();
        spit(path("depth.png"), file);
        for (bool bPixels : {false, true}) {
            pictureView v{};
            std::vector<unsigned char> pixels;
            char acError[300] = "";
            pictureResult e =
                readPicture(path("depth.png").c_str(), &v, bPixels ? &pixels : nullptr, nullptr,
                            nullptr, nullptr, acError, sizeof acError);
            if (iDepth == 8) {
                EXPECT_EQ(e, pictureOk) << acError; // the recipe makes a picture at 8 bits
                continue;
            }
            EXPECT_EQ(e, pictureNotPicture) << iDepth << " bits";
            EXPECT_NE(std::strstr(acError, "8 bits"), nullptr) << acError;
        }
    }
}

} // namespace

namespace {

// ---- Where a save goes ----------------------------------------------------------------------

// A save through a symbolic link replaces the file it names and keeps the link; a read-only file,
// a FIFO, a socket or a device is refused and left as it was; a name too long for a temporary
// file beside it is saved all the same.
TEST_F(pictureFile, aSaveWritesThroughLinksAndRefusesWhatItMustNotReplace) {
    testImage img;
    spit(path("real.png"), "old");
    ASSERT_EQ(symlink("real.png", path("link.png").c_str()), 0);
    ASSERT_EQ(img.write(path("link.png"), someView()), pictureOk);
    struct stat st;
    ASSERT_EQ(lstat(path("link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    pictureView v{};
    EXPECT_EQ(
        readPicture(path("real.png").c_str(), &v, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
        pictureOk);

    std::string sLong = std::string(250, 'n') + ".png";
    EXPECT_EQ(img.write(path(sLong.c_str()), someView()), pictureOk);

    spit(path("ro.png"), "old");
    chmod(path("ro.png").c_str(), 0444);
    ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0600), 0);
    struct refusal {
        const char* pName;
        const char* pReason;
    };
    for (const refusal& c :
         {refusal{"ro.png", "read-only"}, refusal{"fifo.png", "not a regular"}}) {
        char acError[300] = "";
        EXPECT_EQ(img.write(path(c.pName), someView(), acError, sizeof acError), pictureCannotWrite)
            << c.pName;
        EXPECT_NE(std::strstr(acError, c.pReason), nullptr) << acError;
    }
    EXPECT_EQ(slurp(path("ro.png")), "old");
    ASSERT_EQ(stat(path("fifo.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::vector<std::string> v1 = entries();
    std::sort(v1.begin(), v1.end());
    std::vector<std::string> vExpected = {"fifo.png", "link.png", "real.png", "ro.png", sLong};
    std::sort(vExpected.begin(), vExpected.end());
    EXPECT_EQ(v1, vExpected);

    // A character device, in a mount namespace of the test's own.
    std::string sDevices = path("dev");
    ASSERT_EQ(mkdir(sDevices.c_str(), 0700), 0);
    int iCode = privateMount(sDevices, [&] {
        char acError[300] = "";
        if (img.write(sDevices + "/null", someView(), acError, sizeof acError) !=
            pictureCannotWrite)
            return 1;
        struct stat stNull;
        return stat((sDevices + "/null").c_str(), &stNull) == 0 && S_ISCHR(stNull.st_mode) ? 0 : 2;
    });
    rmdir(sDevices.c_str());
    if (iCode == iNoPrivateMount)
        GTEST_SKIP() << "no private mount namespace for this process";
    EXPECT_EQ(iCode, 0) << "1: a save over a device was not refused, 2: the device was replaced";
}

} // namespace
