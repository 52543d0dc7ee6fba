// The zoom video: its frames (count, size), its first and last frames against pictures of the
// start and end views rendered on their own and scaled down here, the key pictures' commands,
// the video through ffmpeg, and ffmpeg missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "renderTestSupport.hpp"

namespace {

const char* const pCentre =
    "-0.743643887037158704752191506114774,0.131825904205311970493132056385139";

// A width as the text of a double that reads back to it.
std::string widthText(double d) {
    char ac[40];
    std::snprintf(ac, sizeof ac, "%.17g", d);
    return ac;
}

// A Tessra picture rendered on its own, to RGB through its palette, reduced to half its size by
// the filter of weights 1, 3, 3, 1 (eighths) each way, edges repeated: what a frame at a key
// picture's own zoom is.
std::vector<unsigned char> halved(const pngPicture& o) {
    unsigned int cx = o.iWidth / 2, cy = o.iHeight / 2;
    const double aw[4] = {1 / 8.0, 3 / 8.0, 3 / 8.0, 1 / 8.0};
    std::vector<unsigned char> v((std::size_t)cx * cy * 3);
    for (unsigned int y = 0; y < cy; y++)
        for (unsigned int x = 0; x < cx; x++)
            for (int c = 0; c < 3; c++) {
                double d = 0;
                for (int j = 0; j < 4; j++)
                    for (int i = 0; i < 4; i++) {
                        int yy = std::min(std::max((int)(2 * y) - 1 + j, 0), (int)o.iHeight - 1);
                        int xx = std::min(std::max((int)(2 * x) - 1 + i, 0), (int)o.iWidth - 1);
                        d += aw[j] * aw[i] *
                             o.abPalette[o.vRows[(std::size_t)yy][(std::size_t)xx]][c];
                    }
                v[((std::size_t)y * cx + x) * 3 + (std::size_t)c] = (unsigned char)std::lround(d);
            }
    return v;
}

// The share of channel values that differ by more than 1.
double differing(const pngPicture& oFrame, const std::vector<unsigned char>& v) {
    std::size_t iOff = 0, n = 0;
    for (unsigned int y = 0; y < oFrame.iHeight; y++)
        for (unsigned int i = 0; i < oFrame.iWidth * 3; i++, n++) {
            int d = (int)oFrame.vRows[y][i] - (int)v[(std::size_t)y * oFrame.iWidth * 3 + i];
            if (d > 1 || d < -1)
                iOff++;
        }
    return n == 0 ? 1.0 : (double)iOff / (double)n;
}

struct videoCase {
    const char* pName;
    std::vector<std::string> vZoom; // the zoom's options
    unsigned int iFrames;
    std::vector<std::string> vStart, vEnd; // the views of the first and last frames at 2x
};

TEST(renderVideo, framesAndTheirEnds) {
    // 80x60 frames: keys 160x120, the view's width (first to last pixel) w (159 / 158).
    const std::vector<videoCase> aCases = {
        {"the first view to a deep one, one centre",
         {"--centre", pCentre, "--width", "3", "--to-width", "0x3p-60", "--length", "2", "--fps",
          "12.5"},
         25,
         {"--centre", pCentre, "--width", widthText(3.0 * 159 / 158)},
         {"--centre", pCentre, "--width", widthText(std::ldexp(3.0, -60) * 159 / 158)}},
        {"to another centre, six halvings",
         {"--centre", "-0.5,0", "--width", "3", "--to-centre", "-0.75,0.1", "--to-width",
          "0.046875", "--length", "1", "--fps", "7"},
         7,
         {"--centre", "-0.5,0", "--width", widthText(3.0 * 159 / 158)},
         {"--centre", "-0.75,0.1", "--width", widthText(0.046875 * 159 / 158)}},
    };
    for (const videoCase& c : aCases) {
        SCOPED_TRACE(c.pName);
        tempFolder dir, frames;
        std::vector<std::string> v = {"--quiet",      "--zoom-video", "--size",   "80x60",
                                      "--iterations", "2000",         "--frames", frames.sPath};
        v.insert(v.end(), c.vZoom.begin(), c.vZoom.end());
        childResult r = runRender(v);
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        std::vector<std::string> vNames = frames.names();
        ASSERT_EQ(vNames.size(), c.iFrames);
        char ac[32];
        std::snprintf(ac, sizeof ac, "/frame-%06u.png", c.iFrames);
        pngPicture oFirst, oLast;
        ASSERT_TRUE(readPng(frames.sPath + "/frame-000001.png", &oFirst));
        ASSERT_TRUE(readPng(frames.sPath + ac, &oLast));
        EXPECT_EQ(oFirst.iWidth, 80u);
        EXPECT_EQ(oFirst.iHeight, 60u);
        EXPECT_EQ(oLast.iWidth, 80u);
        EXPECT_EQ(oFirst.iColorType, PNG_COLOR_TYPE_RGB);
        for (int iEnd = 0; iEnd < 2; iEnd++) {
            const std::vector<std::string>& vView = iEnd == 0 ? c.vStart : c.vEnd;
            if (vView.empty())
                continue;
            std::vector<std::string> vOne = {"--quiet", "--size", "160x120", "--iterations",
                                             "2000"};
            vOne.insert(vOne.end(), vView.begin(), vView.end());
            vOne.push_back(dir.file("single.png"));
            r = runRender(vOne);
            ASSERT_EQ(r.iStatus, 0) << r.sErr;
            pngPicture oSingle;
            ASSERT_TRUE(readPng(dir.file("single.png"), &oSingle));
            EXPECT_LT(differing(iEnd == 0 ? oFirst : oLast, halved(oSingle)), 0.002) << iEnd;
        }
    }
}

double psnr(const pngPicture& oFrame, const std::vector<unsigned char>& v) {
    double dSum = 0;
    std::size_t n = 0;
    for (unsigned int y = 0; y < oFrame.iHeight; y++)
        for (unsigned int i = 0; i < oFrame.iWidth * 3; i++, n++) {
            double d = (double)oFrame.vRows[y][i] - v[(std::size_t)y * oFrame.iWidth * 3 + i];
            dSum += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 / std::max(dSum / (double)n, 1e-9));
}

// A frame between two key pictures, on a zoom towards another centre: close to the picture of
// its own view (the view moves towards the end's centre as the width halves).
TEST(renderVideo, framesBetweenKeysFollowTheZoom) {
    tempFolder dir, frames;
    // Frames at 0, 1.5, 3, 4.5 and 6 halvings.
    childResult r =
        runRender({"--quiet", "--zoom-video", "--size", "160x120", "--frames", frames.sPath,
                   "--centre", "-0.5,0", "--width", "3", "--to-centre", "-0.75,0.1", "--to-width",
                   "0.046875", "--length", "1", "--fps", "5"});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    // The fixed point p = (c1 w0 - c0 w1) / (w0 - w1); the view at t halvings is centred on
    // p + (c0 - p) 2^-t.
    double w0 = 3, w1 = 0.046875, t = 1.5;
    double px = (-0.75 * w0 + 0.5 * w1) / (w0 - w1), py = (0.1 * w0) / (w0 - w1);
    double f = std::exp2(-t);
    std::string sCentre = widthText(px + (-0.5 - px) * f) + "," + widthText(py + (0 - py) * f);
    r = runRender({"--quiet", "--size", "320x240", "--centre", sCentre, "--width",
                   widthText(w0 * f * 319 / 318), dir.file("single.png")});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    pngPicture oFrame, oSingle;
    ASSERT_TRUE(readPng(frames.sPath + "/frame-000002.png", &oFrame));
    ASSERT_TRUE(readPng(dir.file("single.png"), &oSingle));
    EXPECT_GT(psnr(oFrame, halved(oSingle)), 20.0);
}

// The key pictures' commands: one a halving, each rendering twice the frame size; a key
// rendered from its command is taken as it is (the video does not compute it again).
TEST(renderVideo, keyCommands) {
    tempFolder dir;
    childResult r = runRender({"--zoom-video", "--size", "40x30", "--to-width", "0.3",
                               "--iterations", "77", "--keys", dir.sPath, "--key-commands"});
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    std::vector<std::string> vLines;
    std::size_t i = 0;
    while (i < r.sOut.size()) {
        std::size_t j = r.sOut.find('\n', i);
        vLines.push_back(r.sOut.substr(i, j - i));
        i = j + 1;
    }
    ASSERT_EQ(vLines.size(), 4u); // log2(10) halvings: keys 0 to 3
    EXPECT_NE(vLines[0].find("--iterations 77 --size 80x60 --centre"), std::string::npos)
        << vLines[0];
    EXPECT_NE(vLines[3].find(dir.sPath + "/key-0003.png"), std::string::npos) << vLines[3];
}

TEST(renderVideo, throughFfmpegAndWithoutIt) {
    tempFolder dir;
    const std::vector<std::string> vZoom = {
        "--quiet", "--zoom-video", "--size", "64x48", "--to-width",
        "0.1",     "--length",     "1.5",    "--fps", "10"};
    std::vector<std::string> v = vZoom;
    v.push_back(dir.file("zoom.mp4"));
    childResult r = runRender(v);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    std::string sProbe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames,width,height -of csv=p=0 " +
                         dir.file("zoom.mp4");
    std::FILE* fp = popen(sProbe.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char ac[128] = {};
    std::size_t n = std::fread(ac, 1, sizeof ac - 1, fp);
    pclose(fp);
    EXPECT_EQ(std::string(ac, n), "64,48,15\n");
    EXPECT_EQ(dir.names().size(), 1u) << "a temporary file left";

    // ffmpeg missing: said at once, no file; the frames as PNG files still work.
    const char* pPath = getenv("PATH");
    std::string sPath = pPath != nullptr ? pPath : "";
    setenv("PATH", dir.sPath.c_str(), 1);
    v.back() = dir.file("none.mp4");
    r = runRender(v);
    std::vector<std::string> vFrames = vZoom;
    vFrames.push_back("--frames");
    vFrames.push_back(dir.file("frames"));
    childResult rFrames = runRender(vFrames);
    setenv("PATH", sPath.c_str(), 1);
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("ffmpeg is not installed"), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find("--frames DIR"), std::string::npos) << r.sErr;
    EXPECT_EQ(access(dir.file("none.mp4").c_str(), F_OK), -1);
    EXPECT_EQ(rFrames.iStatus, 0) << rFrames.sErr;
    tempFolder oFrames;
    oFrames.sPath = dir.file("frames");
    EXPECT_EQ(oFrames.names().size(), 15u);
}

// A signal while the key pictures are computed: the program ends by it, and neither its private
// folder of key pictures nor the video's temporary file remains.
TEST(renderVideo, aSignalLeavesNoKeyFolder) {
    tempFolder tmp, out, lists;
    std::string sList = lists.file("slow.lst");
    {
        std::FILE* pList = std::fopen(sList.c_str(), "w");
        ASSERT_NE(pList, nullptr);
        std::fprintf(pList, "%s\n", PLUGIN_SLOW_LINES);
        std::fclose(pList);
    }
    for (int iSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(iSignal));
        renderChild c;
        c.sTmpDir = tmp.sPath;
        // Key pictures of 128x96 slow lines (about 10 ms each on two threads): seconds of work.
        ASSERT_TRUE(c.start({"--plugins", sList, "--threads", "2", "--quiet", "--zoom-video",
                             "--size", "64x48", "--width", "3", "--to-width", "0.375", "--length",
                             "1", "--fps", "4", "--frames", out.sPath}));
        // The key folder and a key picture's temporary file in it show the work under way.
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto bKeyStarted = [&] {
            for (const std::string& s : tmp.names())
                if (!folderEntries(tmp.sPath + "/" + s).empty())
                    return true;
            return false;
        };
        while (!bKeyStarted() && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(bKeyStarted()) << "no key picture was begun";
        kill(c.pid, iSignal);
        childResult r = c.wait();
        EXPECT_TRUE(r.bSignalled) << r.sErr;
        EXPECT_EQ(r.iSignal, iSignal);
        EXPECT_TRUE(tmp.names().empty()) << tmp.names()[0];
    }
}

TEST(renderVideo, badOptionsAreRefused) {
    const struct {
        std::vector<std::string> vArgs;
        const char* pMessage;
    } aCases[] = {
        {{"--zoom-video", "x.mp4"}, "needs --to-width"},
        {{"--zoom-video", "--to-width", "4", "x.mp4"}, "the zoom goes in"},
        {{"--zoom-video", "--to-width", "0", "x.mp4"}, "--to-width 0: give a finite number"},
        {{"--zoom-video", "--to-width", "1", "--fps", "0", "x.mp4"}, "--fps 0"},
        {{"--zoom-video", "--to-width", "1", "--size", "1x10", "x.mp4"}, "--size 1x10"},
        {{"--zoom-video", "--to-width", "1"}, "needs the video file"},
        {{"--zoom-video", "--to-width", "1", "--part", "1/2", "x.mp4"}, "--part does not go"},
        {{"--zoom-video", "--to-width", "1", "--supersample", "2", "x.mp4"},
         "--supersample does not go"},
    };
    for (const auto& c : aCases) {
        childResult r = runRender(c.vArgs);
        EXPECT_NE(r.iStatus, 0) << c.pMessage;
        EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
    }
}

} // namespace
