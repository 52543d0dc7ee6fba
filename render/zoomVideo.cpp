// tessra-render --zoom-video: a zoom from a start view to an end view as true-colour frames.
//
// The width halves once a key picture: key picture i shows the view of width w0 / 2^i at twice
// the frame's size (each side), and the frames between key i and key i + 1 are scaled down from
// key i (a part of it from the whole picture to its middle half, each side), with a triangle
// filter as wide as a frame pixel in the key. The zoom keeps one plane point where it is in the
// picture: the centre when the end view has the same centre, else the point whose place in
// the start view is its place in the end view. The key pictures are Tessra pictures rendered by
// this program (one after the other, each with every thread), kept in --keys DIR when given
// (and taken from there when they are there already), so a farm can compute them as parts
// (--key-commands prints their commands). The frames go to numbered PNG files (--frames DIR) or
// through ffmpeg into a video file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <png.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/deepPoint.hpp"
#include "common/planeView.hpp"
#include "engine/calcEngine.hpp"
#include "picture/picture.hpp"
#include "renderInternal.hpp"
#include <fcntl.h>

extern char** environ;

namespace {

// What the zoom video's own options say, and the options passed on to every key picture.
struct videoOptions {
    std::string sRe = "-0.5", sIm = "0"; // the start view's centre
    std::string sWidth = "3";            // the start view's width
    std::string sEndRe, sEndIm;          // the end view's centre (empty: the start's)
    std::string sEndWidth;
    unsigned int iSizeX = 1024, iSizeY = 768;
    double dSeconds = 10.0;
    double dFps = 30.0;
    double dRotation = 0.0;
    unsigned int iThreads = 0;
    const char* pFrames = nullptr; // the PNG sequence's folder
    const char* pKeys = nullptr;   // the key pictures' folder
    bool bKeyCommands = false;
    bool bQuiet = false;
    std::string sOutput;              // the video file
    std::vector<std::string> vPassed; // options for the key pictures
};

bool readNumber(const char* p, double dMin, double dMax, double* pd) {
    char* pEnd = nullptr;
    errno = 0;
    double d = std::strtod(p, &pEnd);
    if (pEnd == p || *pEnd != '\0' || errno != 0 || !std::isfinite(d) || d < dMin || d > dMax)
        return false;
    *pd = d;
    return true;
}

bool splitCentre(const char* p, std::string* pRe, std::string* pIm) {
    const char* pComma = std::strchr(p, ',');
    if (pComma == nullptr)
        return false;
    *pRe = std::string(p, (std::size_t)(pComma - p));
    *pIm = pComma + 1;
    mpfrValue a(64), b(64);
    return mpfrRead(pRe->c_str(), a.v) && mpfrRead(pIm->c_str(), b.v);
}

// Reads the command line; 0, or 2 after the usage message.
int readVideoOptions(int argc, char** argv, videoOptions* p) {
    std::vector<char*> v(argv, argv + argc);
    v.push_back(nullptr);
    int n = argc;
    char acMessage[600];
    auto bad = [&acMessage](const char* pFormat, const char* pValue) {
        std::snprintf(acMessage, sizeof acMessage, pFormat, pValue);
        return usageError(acMessage);
    };
    takeOption(&n, v.data(), "--zoom-video", nullptr);
    struct valueOption {
        const char* pName;
        const char* pValue;
        int iTaken;
    } ao[] = {{"--to-width", nullptr, 0}, {"--to-centre", nullptr, 0}, {"--length", nullptr, 0},
              {"--fps", nullptr, 0},      {"--frames", nullptr, 0},    {"--keys", nullptr, 0},
              {"--centre", nullptr, 0},   {"--width", nullptr, 0},     {"--size", nullptr, 0},
              {"--rotation", nullptr, 0}, {"--threads", nullptr, 0}};
    for (valueOption& o : ao) {
        o.iTaken = takeOption(&n, v.data(), o.pName, &o.pValue);
        if (o.iTaken < 0)
            return bad("%s needs a value", o.pName);
    }
    p->bKeyCommands = takeOption(&n, v.data(), "--key-commands", nullptr) > 0;
    p->bQuiet = takeOption(&n, v.data(), "--quiet", nullptr) > 0;
    for (const char* pRefused : {"--from", "--line", "--part", "--join", "--supersample"}) {
        const char* pValue = nullptr;
        if (takeOption(&n, v.data(), pRefused, &pValue) != 0)
            return bad("%s does not go with --zoom-video", pRefused);
    }
    if (ao[0].pValue == nullptr)
        return usageError("--zoom-video needs --to-width W, the end view's width");
    p->sEndWidth = ao[0].pValue;
    mpfrValue w(64);
    if (!mpfrRead(ao[0].pValue, w.v) || mpfr_sgn(w.v) <= 0)
        return bad("--to-width %s: give a finite number above 0", ao[0].pValue);
    if (ao[1].pValue != nullptr && !splitCentre(ao[1].pValue, &p->sEndRe, &p->sEndIm))
        return bad("--to-centre %s: give RE,IM, two finite numbers", ao[1].pValue);
    if (ao[2].pValue != nullptr && !readNumber(ao[2].pValue, 0.001, 86400.0, &p->dSeconds))
        return bad("--length %s: give seconds from 0.001 to 86400", ao[2].pValue);
    if (ao[3].pValue != nullptr && !readNumber(ao[3].pValue, 0.01, 1000.0, &p->dFps))
        return bad("--fps %s: give frames a second from 0.01 to 1000", ao[3].pValue);
    p->pFrames = ao[4].pValue;
    p->pKeys = ao[5].pValue;
    if (ao[6].pValue != nullptr && !splitCentre(ao[6].pValue, &p->sRe, &p->sIm))
        return bad("--centre %s: give RE,IM, two finite numbers", ao[6].pValue);
    if (ao[7].pValue != nullptr) {
        p->sWidth = ao[7].pValue;
        if (!mpfrRead(ao[7].pValue, w.v) || mpfr_sgn(w.v) <= 0)
            return bad("--width %s: give a finite number above 0", ao[7].pValue);
    }
    if (ao[8].pValue != nullptr) {
        unsigned int x = 0, y = 0;
        int iEnd = 0;
        if (std::sscanf(ao[8].pValue, "%5ux%5u%n", &x, &y, &iEnd) != 2 ||
            ao[8].pValue[iEnd] != '\0' || x < 2 || y < 2 || x > 32768 || y > 32768)
            return bad("--size %s: give WIDTHxHEIGHT of the frames, each from 2 to 32768",
                       ao[8].pValue);
        p->iSizeX = x;
        p->iSizeY = y;
    }
    if (ao[9].pValue != nullptr && !readNumber(ao[9].pValue, -1e6, 1e6, &p->dRotation))
        return bad("--rotation %s: give a finite number of degrees", ao[9].pValue);
    if (ao[10].pValue != nullptr) {
        double d = 0;
        if (!readNumber(ao[10].pValue, 1, 1024, &d) || d != std::floor(d))
            return bad("--threads %s: give a whole number from 1 to 1024", ao[10].pValue);
        p->iThreads = (unsigned int)d;
        p->vPassed.push_back("--threads");
        p->vPassed.push_back(ao[10].pValue);
    }
    // The rest: the key pictures' own options (plug-in, iterations, palette, ...), and the
    // output file, the last word that is not an option's value.
    for (int i = 1; i < n; i++)
        p->vPassed.push_back(v[(std::size_t)i]);
    if (!p->bKeyCommands && p->pFrames == nullptr) {
        if (p->vPassed.empty() || p->vPassed.back()[0] == '-')
            return usageError("--zoom-video needs the video file, or --frames DIR");
        p->sOutput = p->vPassed.back();
        p->vPassed.pop_back();
    }
    return 0;
}

// The zoom's plan: how many frames and key pictures, and each key picture's view.
struct videoPlan {
    unsigned int iFrames = 1;
    double dHalvings = 0; // log2 of the start width over the end width
    unsigned int iKeys = 1;
    std::vector<std::string> vKeyRe, vKeyIm, vKeyWidth;
    // Where the fixed point of the zoom is from the start view's centre, in start widths along
    // the picture's rows (x to the right, y down).
    double dFixedX = 0, dFixedY = 0;
};

// The key pictures' views: width w0 2^-i (frame pixels) at twice the frame's pixels, centred
// so that the fixed point of the zoom stays where it is. 0, or 1 after the message.
int planVideo(const videoOptions& o, videoPlan* p) {
    mpfrValue w0(64), w1(64), ratio(64);
    mpfrRead(o.sWidth.c_str(), w0.v);
    mpfrRead(o.sEndWidth.c_str(), w1.v);
    if (mpfr_cmp(w1.v, w0.v) > 0)
        return failure("--to-width %s: the zoom goes in, to a width below the start's (%s)",
                       o.sEndWidth.c_str(), o.sWidth.c_str());
    mpfr_div(ratio.v, w0.v, w1.v, MPFR_RNDN);
    mpfr_log2(ratio.v, ratio.v, MPFR_RNDN);
    p->dHalvings = mpfr_get_d(ratio.v, MPFR_RNDN);
    if (p->dHalvings > 100000)
        return failure("--to-width %s: more than 100000 halvings of the width%s",
                       o.sEndWidth.c_str());
    double dFrames = std::floor(o.dSeconds * o.dFps + 0.5);
    if (dFrames < 1 || dFrames > 10000000)
        return failure("--length and --fps: %s frames (1 to 10000000)",
                       std::to_string((long long)dFrames).c_str());
    p->iFrames = (unsigned int)dFrames;
    p->iKeys = (unsigned int)std::floor(p->dHalvings + 1e-9) + 1;
    // Enough bits for the end view's pixels beside its coordinates, and more.
    long iExp = mpfr_get_exp(w1.v);
    long iBits = std::max<long>(64, 128 - iExp + 32);
    mpfrValue c0x(iBits), c0y(iBits), c1x(iBits), c1y(iBits), px(iBits), py(iBits), t(iBits),
        d(iBits), f(iBits);
    mpfrRead(o.sRe.c_str(), c0x.v);
    mpfrRead(o.sIm.c_str(), c0y.v);
    // The fixed point p = (c1 w0 - c0 w1) / (w0 - w1): the start's centre when the end's is
    // the same (or no zoom at all).
    mpfr_set(px.v, c0x.v, MPFR_RNDN);
    mpfr_set(py.v, c0y.v, MPFR_RNDN);
    if (!o.sEndRe.empty() && mpfr_cmp(w0.v, w1.v) != 0) {
        mpfrRead(o.sEndRe.c_str(), c1x.v);
        mpfrRead(o.sEndIm.c_str(), c1y.v);
        mpfr_sub(d.v, w0.v, w1.v, MPFR_RNDN);
        for (int k = 0; k < 2; k++) {
            mpfr_ptr pp = k == 0 ? px.v : py.v;
            mpfr_srcptr a0 = k == 0 ? c0x.v : c0y.v, a1 = k == 0 ? c1x.v : c1y.v;
            mpfr_mul(pp, a1, w0.v, MPFR_RNDN);
            mpfr_mul(t.v, a0, w1.v, MPFR_RNDN);
            mpfr_sub(pp, pp, t.v, MPFR_RNDN);
            mpfr_div(pp, pp, d.v, MPFR_RNDN);
        }
    }
    // (p - c0) / w0 in the picture's axes (turned back by the rotation; rows go down).
    mpfr_sub(t.v, px.v, c0x.v, MPFR_RNDN);
    mpfr_div(t.v, t.v, w0.v, MPFR_RNDN);
    double dx = mpfr_get_d(t.v, MPFR_RNDN);
    mpfr_sub(t.v, py.v, c0y.v, MPFR_RNDN);
    mpfr_div(t.v, t.v, w0.v, MPFR_RNDN);
    double dy = mpfr_get_d(t.v, MPFR_RNDN);
    double dTurn = -o.dRotation * 3.14159265358979323846 / 180.0;
    p->dFixedX = dx * std::cos(dTurn) - dy * std::sin(dTurn);
    p->dFixedY = -(dx * std::sin(dTurn) + dy * std::cos(dTurn));
    // Key i: centre p + (c0 - p) 2^-i, width w0 2^-i (2 cx - 1) / (2 (cx - 1)).
    for (unsigned int i = 0; i < p->iKeys; i++) {
        for (int k = 0; k < 2; k++) {
            mpfr_srcptr pp = k == 0 ? px.v : py.v, a0 = k == 0 ? c0x.v : c0y.v;
            mpfr_sub(t.v, a0, pp, MPFR_RNDN);
            mpfr_mul_2si(t.v, t.v, -(long)i, MPFR_RNDN);
            mpfr_add(t.v, t.v, pp, MPFR_RNDN);
            (k == 0 ? p->vKeyRe : p->vKeyIm).push_back(mpfrText(t.v, false));
        }
        mpfr_mul_2si(f.v, w0.v, -(long)i, MPFR_RNDN);
        mpfr_mul_ui(f.v, f.v, 2 * o.iSizeX - 1, MPFR_RNDN);
        mpfr_div_ui(f.v, f.v, 2 * (o.iSizeX - 1), MPFR_RNDN);
        mpfrValue wk(64);
        mpfr_set(wk.v, f.v, MPFR_RNDN);
        p->vKeyWidth.push_back(mpfrText(wk.v, false));
    }
    return 0;
}

std::string keyName(const std::string& sFolder, unsigned int i) {
    char ac[32];
    std::snprintf(ac, sizeof ac, "/key-%04u.png", i);
    return sFolder + ac;
}

// The options of key picture i, after the program's name, with the output file last.
std::vector<std::string> keyArguments(const videoOptions& o, const videoPlan& p, unsigned int i,
                                      const std::string& sFile) {
    std::vector<std::string> v = o.vPassed;
    v.push_back("--size");
    v.push_back(std::to_string(2 * o.iSizeX) + "x" + std::to_string(2 * o.iSizeY));
    v.push_back("--centre");
    v.push_back(p.vKeyRe[i] + "," + p.vKeyIm[i]);
    v.push_back("--width");
    v.push_back(p.vKeyWidth[i]);
    if (o.dRotation != 0) {
        char ac[40];
        std::snprintf(ac, sizeof ac, "%.17g", o.dRotation);
        v.push_back("--rotation");
        v.push_back(ac);
    }
    v.push_back(sFile);
    return v;
}

std::string shellQuoted(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789+-_.,/=:@%") == std::string::npos)
        return s;
    std::string sOut = "'";
    for (char c : s)
        sOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return sOut + "'";
}

// Whether key picture sFile is there already with the view it should have.
bool keyIsThere(const std::string& sFile, const videoOptions& o, const videoPlan& p,
                unsigned int i) {
    pictureView oFile{};
    int cx = 0, cy = 0;
    if (access(sFile.c_str(), R_OK) != 0 ||
        readPicture(sFile.c_str(), &oFile, nullptr, &cx, &cy, nullptr, nullptr, 0) != pictureOk)
        return false;
    planeView v = firstView(2 * o.iSizeX, 2 * o.iSizeY);
    if (cx != (int)(2 * o.iSizeX) || cy != (int)(2 * o.iSizeY) ||
        !viewFromCentre(p.vKeyRe[i].c_str(), p.vKeyIm[i].c_str(), p.vKeyWidth[i].c_str(),
                        o.dRotation, 2 * o.iSizeX, 2 * o.iSizeY, &v))
        return false;
    const planeView& f = oFile.oView;
    return f.xa == v.xa && f.ya == v.ya && f.xdx == v.xdx && f.ydx == v.ydx &&
           f.iStepExp == v.iStepExp && f.isDeep() == v.isDeep();
}

// A progress line on stderr, redrawn in place.
void drawProgress(bool bShown, const char* pWhat, unsigned int iDone, unsigned int iTotal) {
    if (!bShown)
        return;
    int iPercent = iTotal == 0 ? 100 : (int)((unsigned long long)iDone * 100 / iTotal);
    char acBar[41];
    for (int i = 0; i < 40; i++)
        acBar[i] = i < iPercent * 40 / 100 ? '#' : '.';
    acBar[40] = '\0';
    std::fprintf(stderr, "\r%-7s [%s] %3d%% %u/%u", pWhat, acBar, iPercent, iDone, iTotal);
    std::fflush(stderr);
}

// Renders every key picture that is not there yet; 0, or 1 after the message.
int renderKeys(const videoOptions& o, const videoPlan& p, const std::string& sFolder,
               bool bProgress) {
    for (unsigned int i = 0; i < p.iKeys; i++) {
        drawProgress(bProgress, "keys", i, p.iKeys);
        std::string sFile = keyName(sFolder, i);
        std::vector<std::string> vArgs = keyArguments(o, p, i, sFile);
        if (keyIsThere(sFile, o, p, i))
            continue;
        std::vector<std::string> vAll = {"tessra-render", "--quiet"};
        vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
        std::vector<char*> vArgv;
        for (std::string& s : vAll)
            vArgv.push_back(&s[0]);
        vArgv.push_back(nullptr);
        int iResult = renderMain((int)vAll.size(), vArgv.data());
        if (iResult != 0) {
            if (bProgress)
                std::fputc('\n', stderr);
            return failure("the key picture %s could not be rendered%s", sFile.c_str());
        }
    }
    drawProgress(bProgress, "keys", p.iKeys, p.iKeys);
    if (bProgress)
        std::fputc('\n', stderr);
    return 0;
}

// A key picture in memory: its slots, top row first, and its colours.
struct keyPicture {
    int cx = 0, cy = 0;
    std::vector<unsigned char> vSlots;
    unsigned char abRGB[256][3];
};

// The weights of a triangle filter of radius dRadius (at least 1) around dCentre, over the
// samples (the caller clamps them at the edges): the first sample and the weights, which add
// to 1.
// The radius is at most 2 (a frame pixel spans at most 2 key pixels): at most 5 samples, their
// positions clamped to 0..iCount-1 (the edge repeated).
struct filterTaps {
    int n = 0;
    int aiAt[5] = {};
    float afWeight[5] = {};
};

filterTaps tapsAt(double dCentre, double dRadius, int iCount) {
    filterTaps o;
    int iLow = (int)std::ceil(dCentre - dRadius);
    int iHigh = std::min((int)std::floor(dCentre + dRadius), iLow + 4);
    double dSum = 0;
    double ad[5];
    for (int j = iLow; j <= iHigh; j++) {
        double dw = 1.0 - std::fabs(j - dCentre) / dRadius;
        if (dw <= 0)
            continue;
        o.aiAt[o.n] = std::clamp(j, 0, iCount - 1);
        ad[o.n++] = dw;
        dSum += dw;
    }
    for (int i = 0; i < o.n; i++)
        o.afWeight[i] = (float)(ad[i] / dSum);
    return o;
}

// Frame n of the video scaled from its key picture into pbFrame (cx by cy, RGB, top row first).
void scaleFrame(const keyPicture& k, double dScale, double dShiftX, double dShiftY, unsigned int cx,
                unsigned int cy, unsigned char* pbFrame) {
    // Frame pixel x sits at key column (kx - 1) / 2 + (x - (cx - 1) / 2) dScale + dShiftX.
    double dMidX = (k.cx - 1) / 2.0 + dShiftX, dMidY = (k.cy - 1) / 2.0 + dShiftY;
    double dRadius = std::max(1.0, dScale);
    std::vector<filterTaps> vColumns(cx);
    for (unsigned int x = 0; x < cx; x++)
        vColumns[x] = tapsAt(dMidX + (x - (cx - 1) / 2.0) * dScale, dRadius, k.cx);
    // Rows filtered across, kept in a ring while the rows below need them.
    const int iRing = 16;
    std::vector<float> vRing((std::size_t)iRing * cx * 3);
    std::vector<int> vRowIn(iRing, -1 << 30);
    auto rowAcross = [&](int r) -> const float* {
        float* pOut = vRing.data() + (std::size_t)((r % iRing + iRing) % iRing) * cx * 3;
        int& iIn = vRowIn[(std::size_t)((r % iRing + iRing) % iRing)];
        if (iIn == r)
            return pOut;
        iIn = r;
        const unsigned char* pRow = k.vSlots.data() + (std::size_t)r * k.cx;
        for (unsigned int x = 0; x < cx; x++) {
            const filterTaps& t = vColumns[x];
            float r0 = 0, g0 = 0, b0 = 0;
            for (int j = 0; j < t.n; j++) {
                const unsigned char* pc = k.abRGB[pRow[t.aiAt[j]]];
                float w = t.afWeight[j];
                r0 += w * pc[0];
                g0 += w * pc[1];
                b0 += w * pc[2];
            }
            pOut[3 * x] = r0;
            pOut[3 * x + 1] = g0;
            pOut[3 * x + 2] = b0;
        }
        return pOut;
    };
    std::vector<float> vSum((std::size_t)cx * 3);
    for (unsigned int y = 0; y < cy; y++) {
        filterTaps t = tapsAt(dMidY + (y - (cy - 1) / 2.0) * dScale, dRadius, k.cy);
        std::fill(vSum.begin(), vSum.end(), 0.0f);
        for (int j = 0; j < t.n; j++) {
            const float* pRow = rowAcross(t.aiAt[j]);
            float w = t.afWeight[j];
            for (std::size_t i = 0; i < vSum.size(); i++)
                vSum[i] += w * pRow[i];
        }
        // The sums lie in 0..255 (weights that add to 1): rounded to the nearest.
        unsigned char* pOut = pbFrame + (std::size_t)y * cx * 3;
        for (std::size_t i = 0; i < vSum.size(); i++)
            pOut[i] = (unsigned char)std::min(255, (int)(vSum[i] + 0.5f));
    }
}

// The PNG steps that can fail inside libpng: only plain data in the frame.
bool writeRgbRows(png_structp png, png_infop info, std::FILE* fp, const unsigned char* pb,
                  unsigned int cx, unsigned int cy) {
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_init_io(png, fp);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, info, cx, cy, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned int y = 0; y < cy; y++)
        png_write_row(png, (png_const_bytep)(pb + (std::size_t)y * cx * 3));
    png_write_end(png, info);
    return true;
}

// Writes an RGB frame as a PNG file; false with errno when it cannot.
bool writeFramePng(const char* pFile, const unsigned char* pb, unsigned int cx, unsigned int cy) {
    std::string sTemp = std::string(pFile) + ".tmp";
    std::FILE* fp = std::fopen(sTemp.c_str(), "wb");
    if (fp == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool bOk = png != nullptr && info != nullptr && writeRgbRows(png, info, fp, pb, cx, cy);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(fp) != 0)
        bOk = false;
    if (bOk && std::rename(sTemp.c_str(), pFile) == 0)
        return true;
    int iErr = errno;
    unlink(sTemp.c_str());
    errno = iErr;
    return false;
}

// Whether ffmpeg is on PATH.
bool findFfmpeg() {
    const char* pPath = std::getenv("PATH");
    std::string sPath = pPath != nullptr ? pPath : "/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= sPath.size()) {
        std::size_t j = sPath.find(':', i);
        if (j == std::string::npos)
            j = sPath.size();
        std::string sDir = j > i ? sPath.substr(i, j - i) : ".";
        if (access((sDir + "/ffmpeg").c_str(), X_OK) == 0)
            return true;
        i = j + 1;
    }
    return false;
}

// ffmpeg reading raw RGB frames on its standard input into the video file.
struct ffmpegPipe {
    pid_t pid = -1;
    std::FILE* fp = nullptr;

    bool start(const videoOptions& o, const std::string& sFile) {
        int afd[2];
        if (pipe2(afd, O_CLOEXEC) != 0)
            return false;
        char acSize[32], acRate[32];
        std::snprintf(acSize, sizeof acSize, "%ux%u", o.iSizeX, o.iSizeY);
        std::snprintf(acRate, sizeof acRate, "%.9g", o.dFps);
        std::vector<std::string> v = {
            "ffmpeg",     "-hide_banner", "-loglevel", "error",  "-nostdin",    "-y",
            "-f",         "rawvideo",     "-pix_fmt",  "rgb24",  "-video_size", acSize,
            "-framerate", acRate,         "-i",        "pipe:3", "-c:v",        "libx264",
            "-preset",    "superfast",    "-crf",      "18",     "-pix_fmt",    "yuv420p",
            "-f",         "mp4",          sFile};
        std::vector<char*> vArgv;
        for (std::string& s : v)
            vArgv.push_back(&s[0]);
        vArgv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, afd[0], 3);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // ffmpeg gets the signals the program blocks for its own signal thread.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        int iRc = posix_spawnp(&pid, "ffmpeg", &fa, &attr, vArgv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(afd[0]);
        if (iRc != 0) {
            close(afd[1]);
            pid = -1;
            errno = iRc;
            return false;
        }
        fp = fdopen(afd[1], "wb");
        return fp != nullptr;
    }
    // Closes the frames' pipe and waits for ffmpeg; true when it succeeded.
    bool finish() {
        bool bOk = fp != nullptr && std::fclose(fp) == 0;
        fp = nullptr;
        int iStatus = 0;
        if (pid > 0 && waitpid(pid, &iStatus, 0) == pid)
            bOk = bOk && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
        else
            bOk = false;
        pid = -1;
        return bOk;
    }
    ~ffmpegPipe() {
        if (fp != nullptr || pid > 0)
            finish();
    }
};

// The frames: each thread scales the frames it claims, in order; to PNG files they are written
// by the thread that made them, into ffmpeg by this thread in order, through a ring of frames.
class frameMaker {
public:
    frameMaker(const videoOptions& oNew, const videoPlan& pNew, const std::string& sKeysNew)
        : o(oNew), p(pNew), sKeys(sKeysNew) {}

    int run(ffmpegPipe* pPipe, bool bProgress) {
        unsigned int iThreads = o.iThreads != 0 ? o.iThreads : calcProcessorCount();
        iThreads = std::max(1u, std::min(iThreads, p.iFrames));
        iSlots = pPipe != nullptr ? 2 * iThreads : 0;
        std::size_t cbFrame = (std::size_t)o.iSizeX * o.iSizeY * 3;
        vSlots.assign(iSlots, std::vector<unsigned char>(cbFrame));
        vSlotFrame.assign(iSlots, -1);
        std::vector<std::thread> vThreads;
        for (unsigned int i = 0; i < iThreads; i++)
            vThreads.emplace_back([this] { work(); });
        bool bWriteFailed = false;
        {
            std::unique_lock<std::mutex> lock(mtx);
            while (iWritten < p.iFrames && !bFailed) {
                if (pPipe != nullptr) {
                    std::size_t s = iWritten % iSlots;
                    if (vSlotFrame[s] != (long)iWritten) {
                        cv.wait_for(lock, std::chrono::milliseconds(100));
                        continue;
                    }
                    lock.unlock();
                    bWriteFailed = std::fwrite(vSlots[s].data(), 1, cbFrame, pPipe->fp) != cbFrame;
                    lock.lock();
                    if (bWriteFailed) {
                        bFailed = true;
                        break;
                    }
                    vSlotFrame[s] = -1;
                    iWritten++;
                    cv.notify_all();
                } else {
                    iWritten = iDone;
                    if (iWritten < p.iFrames)
                        cv.wait_for(lock, std::chrono::milliseconds(100));
                }
                lock.unlock();
                drawProgress(bProgress, "frames", pPipe != nullptr ? iWritten : iDone.load(),
                             p.iFrames);
                lock.lock();
            }
            bFailed = bFailed || iWritten < p.iFrames;
            cv.notify_all();
        }
        for (std::thread& t : vThreads)
            t.join();
        if (bProgress)
            std::fputc('\n', stderr);
        if (bWriteFailed)
            return failure("ffmpeg stopped reading the frames%s%s", "");
        if (!sError.empty())
            return failure("%s%s", sError.c_str());
        return bFailed ? 1 : 0;
    }

private:
    const videoOptions& o;
    const videoPlan& p;
    const std::string& sKeys;
    std::mutex mtx;
    std::condition_variable cv;
    std::atomic<unsigned int> iNext{0};
    std::atomic<unsigned int> iDone{0};
    bool bFailed = false;
    unsigned int iWritten = 0; // frames written into ffmpeg, or to files; under mtx
    std::string sError;
    unsigned int iSlots = 0;
    std::vector<std::vector<unsigned char>> vSlots;
    std::vector<long> vSlotFrame;
    std::map<unsigned int, std::shared_ptr<keyPicture>> mKeys;
    std::mutex mtxKeys;

    // Key picture i, read once and kept while frames need it.
    std::shared_ptr<keyPicture> key(unsigned int i) {
        std::lock_guard<std::mutex> lock(mtxKeys);
        while (!mKeys.empty() && mKeys.begin()->first + 1 < i)
            mKeys.erase(mKeys.begin());
        auto it = mKeys.find(i);
        if (it != mKeys.end())
            return it->second;
        auto pKey = std::make_shared<keyPicture>();
        std::vector<unsigned char> vBottomFirst;
        pictureView oView{};
        std::string sFile = keyName(sKeys, i);
        char acError[300];
        if (readPicture(sFile.c_str(), &oView, &vBottomFirst, &pKey->cx, &pKey->cy, pKey->abRGB,
                        acError, sizeof acError) != pictureOk) {
            std::lock_guard<std::mutex> lockFail(mtx);
            sError = "key picture " + sFile + ": " + acError;
            bFailed = true;
            return nullptr;
        }
        pKey->vSlots.resize(vBottomFirst.size());
        for (int y = 0; y < pKey->cy; y++)
            std::memcpy(pKey->vSlots.data() + (std::size_t)y * pKey->cx,
                        vBottomFirst.data() + (std::size_t)(pKey->cy - 1 - y) * pKey->cx,
                        (std::size_t)pKey->cx);
        mKeys[i] = pKey;
        return pKey;
    }

    void work() {
        std::vector<unsigned char> vOwn;
        for (;;) {
            unsigned int n = iNext.fetch_add(1);
            if (n >= p.iFrames)
                return;
            unsigned char* pb = nullptr;
            std::size_t s = iSlots > 0 ? n % iSlots : 0;
            {
                std::unique_lock<std::mutex> lock(mtx);
                // Into ffmpeg: the frame's slot is free once the frame iSlots before is written.
                cv.wait(lock, [&] { return bFailed || iSlots == 0 || n < iWritten + iSlots; });
                if (bFailed)
                    return;
            }
            if (iSlots > 0) {
                pb = vSlots[s].data();
            } else {
                vOwn.resize((std::size_t)o.iSizeX * o.iSizeY * 3);
                pb = vOwn.data();
            }
            // Frame n at zoom t (halvings of the width), from key i = floor(t).
            double t = p.iFrames > 1 ? p.dHalvings * n / (p.iFrames - 1) : 0.0;
            unsigned int i = std::min(p.iKeys - 1, (unsigned int)std::floor(t + 1e-9));
            std::shared_ptr<keyPicture> pKey = key(i);
            if (!pKey)
                return;
            double dScale = 2.0 * std::exp2(-(t - i));
            // The fixed point stays: the frame's centre moves towards it with the zoom.
            double dKeyPixels = 2.0 * (o.iSizeX - 1); // key pixels a start width spans, at key i
            double dShift = (1.0 - std::exp2(-(t - i))) * dKeyPixels;
            scaleFrame(*pKey, dScale, p.dFixedX * dShift, p.dFixedY * dShift, o.iSizeX, o.iSizeY,
                       pb);
            pKey.reset();
            if (iSlots == 0) {
                char ac[32];
                std::snprintf(ac, sizeof ac, "/frame-%06u.png", n + 1);
                std::string sFile = o.pFrames + std::string(ac);
                if (!writeFramePng(sFile.c_str(), pb, o.iSizeX, o.iSizeY)) {
                    std::lock_guard<std::mutex> lock(mtx);
                    sError = "cannot write " + sFile + ": " + std::strerror(errno);
                    bFailed = true;
                    cv.notify_all();
                    return;
                }
                iDone++;
                cv.notify_all();
            } else {
                std::lock_guard<std::mutex> lock(mtx);
                vSlotFrame[s] = (long)n;
                cv.notify_all();
            }
        }
    }
};

// A private folder for the key pictures, removed with them at the end.
struct keyFolder {
    std::string sPath;
    bool bOwn = false;
    ~keyFolder() {
        if (bOwn)
            removeTempFolder();
    }
};

} // namespace

int zoomVideoMain(int argc, char** argv) {
    videoOptions o;
    if (readVideoOptions(argc, argv, &o) != 0)
        return 2;
    videoPlan p;
    if (planVideo(o, &p) != 0)
        return 1;
    if (o.bKeyCommands) {
        std::string sFolder = o.pKeys != nullptr ? o.pKeys : "keys";
        for (unsigned int i = 0; i < p.iKeys; i++) {
            std::string sLine;
            for (const std::string& s : keyArguments(o, p, i, keyName(sFolder, i))) {
                if (!sLine.empty())
                    sLine += ' ';
                sLine += shellQuoted(s);
            }
            std::printf("%s\n", sLine.c_str());
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Without ffmpeg, no video file: said before anything is computed.
    if (o.pFrames == nullptr && !findFfmpeg())
        return failure("ffmpeg is not installed (not found on PATH): install it (Debian: apt-get "
                       "install ffmpeg), or write the frames as PNG files with --frames DIR%s",
                       "");
    if (o.pFrames != nullptr && mkdir(o.pFrames, 0777) != 0 && errno != EEXIST)
        return failure("cannot make the folder %s: %s", o.pFrames, std::strerror(errno));
    keyFolder oKeys;
    if (o.pKeys != nullptr) {
        oKeys.sPath = o.pKeys;
        if (mkdir(o.pKeys, 0777) != 0 && errno != EEXIST)
            return failure("cannot make the folder %s: %s", o.pKeys, std::strerror(errno));
    } else {
        const char* pTmp = std::getenv("TMPDIR");
        std::string sTemplate =
            std::string(pTmp != nullptr && *pTmp ? pTmp : "/tmp") + "/tessra-keys.XXXXXX";
        if (mkdtemp(&sTemplate[0]) == nullptr)
            return failure("cannot make a folder for the key pictures: %s%s", std::strerror(errno));
        oKeys.sPath = sTemplate;
        oKeys.bOwn = true;
    }
    watchEndSignals();
    // A signal from here on removes the private key folder with the key pictures in it.
    if (oKeys.bOwn)
        adoptTempFolder(oKeys.sPath.c_str());
    bool bProgress = !o.bQuiet && isatty(STDERR_FILENO);
    if (renderKeys(o, p, oKeys.sPath, bProgress) != 0)
        return 1;
    frameMaker oFrames(o, p, oKeys.sPath);
    if (o.pFrames != nullptr)
        return oFrames.run(nullptr, bProgress);
    // The video goes to a hidden file beside its name, renamed over it once ffmpeg is done.
    const std::string& sOut = o.sOutput;
    std::size_t iSlash = sOut.rfind('/');
    std::string sTemp = (iSlash == std::string::npos ? std::string() : sOut.substr(0, iSlash + 1)) +
                        "." + sOut.substr(iSlash == std::string::npos ? 0 : iSlash + 1) + ".part";
    adoptTemp(sTemp.c_str());
    ffmpegPipe oPipe;
    if (!oPipe.start(o, sTemp))
        return failure("cannot start ffmpeg: %s%s", std::strerror(errno));
    int iResult = oFrames.run(&oPipe, bProgress);
    bool bEncoded = oPipe.finish();
    if (iResult == 0 && !bEncoded)
        iResult = failure("ffmpeg could not make %s (its message above)%s", sOut.c_str());
    if (iResult == 0 && !renameTempTo(sOut.c_str()))
        iResult = failure("cannot write %s: %s", sOut.c_str(), std::strerror(errno));
    removeTemp();
    return iResult;
}
