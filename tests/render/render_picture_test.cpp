// tessra-render's pictures: the format (palette PNG, the parameters in text chunks) and the
// pixels, line by line against the plain reference kernels with the line starts formed by the
// running sum from the bottom line, as the viewer's local calculation forms them.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "kernels/escapeTime.hpp"
#include "platform/palettes.hpp"
#include "renderTestSupport.hpp"

namespace {

using tessra::kernels::lineFunction;

// One picture to render and the facts it is checked against. pReference and pDescription must
// belong to the plug-in at position iPlugin. Without bLine the four coordinates are not read, so
// the cases pass zeros there.
struct viewCase {
    const char* pName;
    unsigned int iPlugin; // position in the shipped list: 0 planeset, 1 orbitset
    lineFunction pReference;
    const char* pDescription;
    unsigned int iSizeX;
    unsigned int iSizeY;
    bool bLine; // else the default view
    double dXa, dYa, dXe, dYe;
    unsigned int iIterations;
    double dLimit;
    unsigned int iPalette;     // 0: the default, not named on the command line
    unsigned int iThreads = 0; // 0: the default, all processors
};

// Seventeen significant digits let a double be read back as the same value, so --line hands the
// view over without loss and the text chunks can be compared as strings.
std::string formatDouble(double d) {
    char ac[40];
    std::snprintf(ac, sizeof ac, "%.17g", d);
    return ac;
}

// Renders one case in a child process, reads the PNG back and computes the expected lines here. An
// ASSERT that fails leaves this function but not the test, so the loop over the cases goes on.
void checkPicture(const viewCase& c) {
    SCOPED_TRACE(c.pName);
    tempFolder dir;
    std::vector<std::string> vArgs = {"--quiet",
                                      "--plugin",
                                      std::to_string(c.iPlugin),
                                      "--size",
                                      std::to_string(c.iSizeX) + "x" + std::to_string(c.iSizeY),
                                      "--iterations",
                                      std::to_string(c.iIterations),
                                      "--limit",
                                      formatDouble(c.dLimit)};
    if (c.bLine) {
        vArgs.push_back("--line");
        vArgs.push_back(formatDouble(c.dXa) + "," + formatDouble(c.dYa) + "," +
                        formatDouble(c.dXe) + "," + formatDouble(c.dYe));
    }
    // Palette 0 is left off the command line, so those cases also check which palette the renderer
    // takes by itself.
    if (c.iPalette != 0) {
        vArgs.push_back("--palette");
        vArgs.push_back(builtinPaletteName(c.iPalette));
    }
    if (c.iThreads != 0) {
        vArgs.push_back("--threads");
        vArgs.push_back(std::to_string(c.iThreads));
    }
    vArgs.push_back(dir.file("out.png"));
    childResult r = runRender(vArgs);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});

    pngPicture oPic;
    ASSERT_TRUE(readPng(dir.file("out.png"), &oPic));
    // The size has to be right before the rows are compared: the loop below takes iSizeY rows and
    // iSizeX bytes of each.
    ASSERT_EQ(oPic.iWidth, c.iSizeX);
    ASSERT_EQ(oPic.iHeight, c.iSizeY);
    EXPECT_EQ(oPic.iColorType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(oPic.iBitDepth, 8);
    ASSERT_EQ(oPic.iPaletteSize, 256);
    BYTE abPalette[256][3];
    ASSERT_TRUE(builtinPaletteColors(c.iPalette, abPalette));
    EXPECT_EQ(std::memcmp(oPic.abPalette, abPalette, sizeof abPalette), 0);

    // The view as the viewer forms it: the default view, or the settings dialog's division.
    double dXa, dYa, dXdx, dYdx;
    // A line of n points has n - 1 steps. A single column would divide by zero, so it divides by
    // 1: the "one column" case gets dXdx = 0 and dYdx = about 0.1.
    double dSteps = (double)(c.iSizeX > 1 ? c.iSizeX - 1 : 1);
    if (c.bLine) {
        dXa = c.dXa;
        dYa = c.dYa;
        dXdx = (c.dXe - c.dXa) / dSteps;
        dYdx = (c.dYe - c.dYa) / dSteps;
    } else {
        // The default view spans 3 units from -2 to 1 and lies evenly about the real axis. For 203
        // x 157 the step is 3 / 202, about 0.01485, and the bottom line starts at -0.01485 * 156 *
        // 0.5, about -1.158. With one row the product is a negative zero, which formatDouble
        // writes as "-0".
        dXa = -2.0;
        dXdx = 3.0 / dSteps;
        dYa = -dXdx * ((int)c.iSizeY - 1) * 0.5;
        dYdx = 0.0;
    }
    EXPECT_EQ(oPic.mText["Software"], "Tessra");
    EXPECT_EQ(oPic.mText["Tessra-Plugin"], c.pDescription);
    EXPECT_EQ(oPic.mText["Tessra-Start"], formatDouble(dXa) + "," + formatDouble(dYa));
    EXPECT_EQ(oPic.mText["Tessra-Step"], formatDouble(dXdx) + "," + formatDouble(dYdx));
    EXPECT_EQ(oPic.mText["Tessra-Iterations"], std::to_string(c.iIterations));
    EXPECT_EQ(oPic.mText["Tessra-Limit"], formatDouble(c.dLimit));
    // "added" is the running sum used below. Pictures rendered through pipes say "multiplied"
    // instead.
    EXPECT_EQ(oPic.mText["Tessra-Lines"], "added");
    EXPECT_EQ(oPic.mText["Tessra-Palette"], builtinPaletteName(c.iPalette));

    // Bottom line first; the picture's bottom line is the image's last row.
    std::vector<std::uint8_t> vLine(c.iSizeX);
    // The start is carried on from line to line and not computed as j times the step, since the
    // rounding differs and a difference in the last bit can change a pixel.
    double xl = dXa, yl = dYa;
    unsigned int iBad = 0;
    for (unsigned int j = 0; j < c.iSizeY; j++) {
        c.pReference(c.iSizeX, 256, c.iIterations, vLine.data(), c.dLimit, dXdx, dYdx, xl, yl);
        xl = xl - dYdx;
        yl = yl + dXdx;
        const std::vector<unsigned char>& vRow = oPic.vRows[c.iSizeY - 1 - j];
        // iBad goes up only for a line that differs, because && skips the right side otherwise.
        // The first three are reported one by one, the rest just counted.
        if (std::memcmp(vRow.data(), vLine.data(), c.iSizeX) != 0 && iBad++ < 3)
            ADD_FAILURE() << "line " << j << " differs from the reference kernel";
    }
    EXPECT_EQ(iBad, 0u);
}

// The cases with one and two threads repeat the two default views, so the number of threads must
// not change a pixel.
TEST(renderPicture, pixelsEqualTheReferenceKernels) {
    const viewCase aCases[] = {
        {"default view", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 203, 157,
         false, 0, 0, 0, 0, 255, 100.0, 0},
        {"turned detail", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 130, 97, true,
         -0.80, 0.02, -0.70, 0.09, 700, 4.0, 2},
        {"Julia-type set, default view", 1, tessra::kernels::orbitsetReference, "simple Julia set",
         121, 90, false, 0, 0, 0, 0, 300, 100.0, 0},
        {"Julia-type set, turned", 1, tessra::kernels::orbitsetReference, "simple Julia set", 77,
         131, true, 0.3, -0.9, -0.4, 0.6, 90, 16.0, 5},
        {"one column", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 1, 40, true,
         -0.75, 0.1, -0.75, 0.2, 255, 100.0, 0},
        {"one row", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 50, 1, false, 0, 0,
         0, 0, 255, 100.0, 0},
        // Few threads for 16 strips (the last shorter): each thread goes on from strip to strip
        // and compresses the strips as they are finished.
        {"one thread", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 203, 157, false,
         0, 0, 0, 0, 255, 100.0, 0, 1},
        {"two threads", 1, tessra::kernels::orbitsetReference, "simple Julia set", 121, 90, false,
         0, 0, 0, 0, 300, 100.0, 0, 2},
        {"three threads, tall and narrow", 0, tessra::kernels::planesetReference,
         "simple Mandelbrot", 9, 1003, true, -0.80, 0.02, -0.70, 0.09, 700, 4.0, 0, 3},
    };
    for (const viewCase& c : aCases)
        checkPicture(c);
}

} // namespace

namespace {

// Returns the whole file as bytes, or an empty string if it cannot be opened. Two missing files
// would thus compare as equal, so the round trip first checks that its first file is not empty.
std::string slurp(const std::string& sPath) {
    std::FILE* p = std::fopen(sPath.c_str(), "rb");
    std::string s;
    if (p == nullptr)
        return s;
    char ac[65536];
    std::size_t n;
    while ((n = std::fread(ac, 1, sizeof ac, p)) > 0)
        s.append(ac, n);
    std::fclose(p);
    return s;
}

bool readPair(const std::string& s, double* pa, double* pb) {
    return std::sscanf(s.c_str(), "%lf,%lf", pa, pb) == 2;
}

// --from takes every parameter from the picture: the same size gives the same file byte for
// byte; another size keeps the bottom line's end points; options given as well override it.
TEST(renderPicture, fromRoundTrip) {
    tempFolder dir;
    struct roundTrip {
        std::vector<std::string> vArgs;
    };
    // The plug-in is given once by position and once by description. The second case leaves out
    // --limit, so the default value has to come through the picture too.
    const roundTrip aCases[] = {
        {{"--plugin", "1", "--size", "131x77", "--line", "0.3,-0.9,-0.4,0.6", "--iterations", "90",
          "--limit", "16"}},
        {{"--plugin", "simple Mandelbrot", "--size", "64x200", "--line", "-0.75,0.1,-0.74,0.1125",
          "--iterations", "2000"}},
    };
    for (const roundTrip& c : aCases) {
        std::vector<std::string> vFirst = c.vArgs;
        vFirst.insert(vFirst.end(), {"--quiet", dir.file("first.png")});
        childResult r = runRender(vFirst);
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        r = runRender({"--quiet", "--from", dir.file("first.png"), dir.file("again.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        std::string sFirst = slurp(dir.file("first.png"));
        EXPECT_FALSE(sFirst.empty());
        EXPECT_TRUE(sFirst == slurp(dir.file("again.png"))) << "not the same file";

        pngPicture oFirst, oTwice;
        ASSERT_TRUE(readPng(dir.file("first.png"), &oFirst));
        r = runRender({"--quiet", "--from", dir.file("first.png"), "--size",
                       std::to_string(2 * oFirst.iWidth) + "x" + std::to_string(2 * oFirst.iHeight),
                       dir.file("twice.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        ASSERT_TRUE(readPng(dir.file("twice.png"), &oTwice));
        EXPECT_EQ(oTwice.iWidth, 2 * oFirst.iWidth);
        EXPECT_EQ(oTwice.iHeight, 2 * oFirst.iHeight);
        double xa1, ya1, xdx1, ydx1, xa2, ya2, xdx2, ydx2;
        ASSERT_TRUE(readPair(oFirst.mText["Tessra-Start"], &xa1, &ya1));
        ASSERT_TRUE(readPair(oFirst.mText["Tessra-Step"], &xdx1, &ydx1));
        ASSERT_TRUE(readPair(oTwice.mText["Tessra-Start"], &xa2, &ya2));
        ASSERT_TRUE(readPair(oTwice.mText["Tessra-Step"], &xdx2, &ydx2));
        EXPECT_EQ(xa1, xa2);
        EXPECT_EQ(ya1, ya2);
        // Twice the width is not half the step: 131 points have 130 steps and 262 have 261, so xdx
        // goes from -0.7 / 130 to -0.7 / 261.
        EXPECT_NE(xdx1, xdx2);
        double dSteps1 = oFirst.iWidth - 1.0, dSteps2 = oTwice.iWidth - 1.0;
        // The end point is the start plus width - 1 steps. It is compared without a tolerance, so
        // the new step must lead to the same double.
        EXPECT_EQ(xa1 + dSteps1 * xdx1, xa2 + dSteps2 * xdx2);
        EXPECT_EQ(ya1 + dSteps1 * ydx1, ya2 + dSteps2 * ydx2);
        for (const char* pKey : {"Tessra-Plugin", "Tessra-Iterations", "Tessra-Limit",
                                 "Tessra-Lines", "Tessra-Palette"})
            EXPECT_EQ(oFirst.mText[pKey], oTwice.mText[pKey]) << pKey;

        // An option given as well wins over the picture's value.
        r = runRender({"--quiet", "--from", dir.file("first.png"), "--iterations", "33", "--plugin",
                       "0", dir.file("other.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        pngPicture oOther;
        ASSERT_TRUE(readPng(dir.file("other.png"), &oOther));
        EXPECT_EQ(oOther.mText["Tessra-Iterations"], "33");
        // The first case turns a Julia picture into a Mandelbrot one; the second has that plug-in
        // already.
        EXPECT_EQ(oOther.mText["Tessra-Plugin"], "simple Mandelbrot");
        EXPECT_EQ(oOther.mText["Tessra-Start"], oFirst.mText["Tessra-Start"]);
        EXPECT_EQ(oOther.mText["Tessra-Step"], oFirst.mText["Tessra-Step"]);
        EXPECT_EQ(oOther.iWidth, oFirst.iWidth);
    }
}

// A view by centre and width: the first view's centre and width give the default picture; a deep
// view keeps its start to the last digit through --from.
TEST(renderPicture, aViewByItsCentreAndWidth) {
    tempFolder dir;
    childResult r = runRender({"--quiet", "--size", "96x64", dir.file("default.png")});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    r = runRender({"--quiet", "--size", "96x64", "--centre", "-0.5,0", "--width", "3",
                   dir.file("centre.png")});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_TRUE(slurp(dir.file("default.png")) == slurp(dir.file("centre.png")));

    for (const char* pszPlugin : {"0", "1"}) {
        r = runRender({"--quiet", "--plugin", pszPlugin, "--size", "80x60", "--iterations", "3000",
                       "--centre",
                       "-0.743643887037158704752191506114774,0.131825904205311970493132056385139",
                       "--width", "3e-40", "--rotation", "12", dir.file("deep.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        pngPicture oDeep, oAgain;
        ASSERT_TRUE(readPng(dir.file("deep.png"), &oDeep));
        EXPECT_EQ(oDeep.mText["Tessra-Deep"].substr(0, 24), "-7.436438870371587047521");
        r = runRender({"--quiet", "--from", dir.file("deep.png"), dir.file("again.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        ASSERT_TRUE(readPng(dir.file("again.png"), &oAgain));
        EXPECT_EQ(oAgain.mText["Tessra-Deep"], oDeep.mText["Tessra-Deep"]);
        EXPECT_TRUE(slurp(dir.file("deep.png")) == slurp(dir.file("again.png")));
    }
}

// The switch between the line entry and the deep entry, both sides: with a plug-in whose entries
// are told apart by their bytes (the line entry gives 7 everywhere), a picture whose step is
// just above 2^-42 of its coordinates is computed by the line entry, one just below by the deep
// entry, and the deep view is written with its Tessra-Deep text.
TEST(renderPicture, theDeepEntryBelowTheThresholdOnly) {
    tempFolder dir;
    std::string sList = dir.file("probe.lst");
    {
        std::ofstream os(sList);
        os << PLUGIN_DEEPPROBE << "\n";
    }
    // 101 pixels: width = 100 steps; coordinates about 1: the threshold width is 100 * 2^-42.
    struct side {
        const char* pszWidth;
        bool bDeep;
    } aSides[] = {{"3e-11", false}, {"1.5e-11", true}};
    for (const side& c : aSides) {
        std::string sOut = dir.file(c.bDeep ? "deep.png" : "shallow.png");
        childResult r = runRender({"--quiet", "--plugins", sList, "--size", "101x20", "--centre",
                                   "-1,0.25", "--width", c.pszWidth, sOut});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        pngPicture o;
        ASSERT_TRUE(readPng(sOut, &o));
        bool bAllSeven = true;
        for (const auto& vRow : o.vRows)
            for (unsigned char b : vRow)
                bAllSeven = bAllSeven && b == 7;
        EXPECT_EQ(bAllSeven, !c.bDeep) << c.pszWidth;
        EXPECT_EQ(o.mText.count("Tessra-Deep"), c.bDeep ? 1u : 0u) << c.pszWidth;
    }
}

// A --from picture that cannot be used ends with 1, its reason, and no file.
TEST(renderPicture, fromAPictureThatCannotBeUsed) {
    tempFolder dir;
    childResult r =
        runRender({"--quiet", "--plugin", "1", "--size", "20x10", dir.file("julia.png")});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    std::string sPicture = slurp(dir.file("julia.png"));
    {
        std::FILE* p = std::fopen(dir.file("cut.png").c_str(), "wb");
        ASSERT_NE(p, nullptr);
        // Half the bytes keep the PNG signature but lose the end, so the reason must be "damaged"
        // and not "not a PNG picture".
        std::fwrite(sPicture.data(), 1, sPicture.size() / 2, p);
        std::fclose(p);
        // This text file serves two cases: as a --from file that is no PNG, and as a plug-in list
        // without the Julia set that julia.png names.
        p = std::fopen(dir.file("only-planeset.lst").c_str(), "w");
        ASSERT_NE(p, nullptr);
        std::fputs("planeset\n", p);
        std::fclose(p);
    }
    struct badFrom {
        std::vector<std::string> vArgs;
        const char* pMessage;
    };
    const badFrom aCases[] = {
        {{"--from", dir.file("missing.png")}, "Cannot open"},
        {{"--from", dir.file("cut.png")}, "damaged"},
        {{"--from", dir.file("only-planeset.lst")}, "not a PNG picture"},
        {{"--from", dir.file("julia.png"), "--plugins", dir.file("only-planeset.lst")},
         "its plug-in \"simple Julia set\" is not in the plug-in list"},
    };
    for (const badFrom& c : aCases) {
        std::vector<std::string> vArgs = c.vArgs;
        vArgs.push_back(dir.file("out.png"));
        r = runRender(vArgs);
        EXPECT_EQ(r.iStatus, 1) << c.pMessage;
        EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
        // The folder is shared by the cases, so an out.png left by one would fail the later ones
        // too. Sorting makes the check independent of the order of names().
        std::vector<std::string> vLeft = dir.names();
        std::sort(vLeft.begin(), vLeft.end());
        EXPECT_EQ(vLeft, (std::vector<std::string>{"cut.png", "julia.png", "only-planeset.lst"}));
    }
}

} // namespace
