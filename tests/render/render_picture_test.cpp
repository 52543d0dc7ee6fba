// tessra-render's pictures: the format (palette PNG, the parameters in text chunks) and the
// pixels, line by line against the plain reference kernels with the line starts formed by the
// running sum from the bottom line, as the viewer's local calculation forms them.
#include <cmath>

#include "platform/gpi.hpp"
#include "plugins/kernels/escapeTime.hpp"
#include "renderTestSupport.hpp"

namespace {

using tessra::kernels::lineFunction;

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
};

std::string formatDouble(double d) {
    char ac[40];
    std::snprintf(ac, sizeof ac, "%.17g", d);
    return ac;
}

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
    vArgs.push_back(dir.file("out.png"));
    childResult r = runRender(vArgs);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});

    pngPicture oPic;
    ASSERT_TRUE(readPng(dir.file("out.png"), &oPic));
    ASSERT_EQ(oPic.iWidth, c.iSizeX);
    ASSERT_EQ(oPic.iHeight, c.iSizeY);
    EXPECT_EQ(oPic.iColorType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(oPic.iBitDepth, 8);
    ASSERT_EQ(oPic.iPaletteSize, 256);
    BYTE abDisplay[256][3];
    GpiQueryDisplayPalette(abDisplay);
    EXPECT_EQ(std::memcmp(oPic.abPalette, abDisplay, sizeof abDisplay), 0);

    // The view as the viewer forms it: the default view, or the settings dialog's division.
    double dXa, dYa, dXdx, dYdx;
    double dSteps = (double)(c.iSizeX > 1 ? c.iSizeX - 1 : 1);
    if (c.bLine) {
        dXa = c.dXa;
        dYa = c.dYa;
        dXdx = (c.dXe - c.dXa) / dSteps;
        dYdx = (c.dYe - c.dYa) / dSteps;
    } else {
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
    EXPECT_EQ(oPic.mText["Tessra-Lines"], "added");
    EXPECT_FALSE(oPic.mText["Tessra-Palette"].empty());

    // Bottom line first; the picture's bottom line is the image's last row.
    std::vector<std::uint8_t> vLine(c.iSizeX);
    double xl = dXa, yl = dYa;
    unsigned int iBad = 0;
    for (unsigned int j = 0; j < c.iSizeY; j++) {
        c.pReference(c.iSizeX, 256, c.iIterations, vLine.data(), c.dLimit, dXdx, dYdx, xl, yl);
        xl = xl - dYdx;
        yl = yl + dXdx;
        const std::vector<unsigned char>& vRow = oPic.vRows[c.iSizeY - 1 - j];
        if (std::memcmp(vRow.data(), vLine.data(), c.iSizeX) != 0 && iBad++ < 3)
            ADD_FAILURE() << "line " << j << " differs from the reference kernel";
    }
    EXPECT_EQ(iBad, 0u);
}

TEST(renderPicture, pixelsEqualTheReferenceKernels) {
    const viewCase aCases[] = {
        {"default view", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 203, 157,
         false, 0, 0, 0, 0, 255, 100.0},
        {"turned detail", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 130, 97, true,
         -0.80, 0.02, -0.70, 0.09, 700, 4.0},
        {"Julia-type set, default view", 1, tessra::kernels::orbitsetReference, "simple Julia set",
         121, 90, false, 0, 0, 0, 0, 300, 100.0},
        {"Julia-type set, turned", 1, tessra::kernels::orbitsetReference, "simple Julia set", 77,
         131, true, 0.3, -0.9, -0.4, 0.6, 90, 16.0},
        {"one column", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 1, 40, true,
         -0.75, 0.1, -0.75, 0.2, 255, 100.0},
        {"one row", 0, tessra::kernels::planesetReference, "simple Mandelbrot", 50, 1, false, 0, 0,
         0, 0, 255, 100.0},
    };
    for (const viewCase& c : aCases)
        checkPicture(c);
}

} // namespace
