// Graphics on the headless display: scan lines written and read back, bit-block transfer of
// the update rectangle, inverting lines, device capabilities and the display palette.
#include "gpiTestSupport.hpp"
#include "platform/paint.hpp"
#include "platform/palettes.hpp"
#include "pmTestSupport.hpp"

#include <cmath>
#include <cstring>
#include <numeric>

using namespace pmtest;

namespace {

using gpitest::lineDescription;

// Tests the graphics calls by writing computed slot values into a memory bitmap, running a call
// and comparing the pixels read back, or those the headless display shows, with values worked out
// in the test. The memory context, space and bitmap held here are shared by the helpers and the
// tests, so makeBitmap has to run before fillLines or any transfer. A derived fixture adds a
// window whose paint copies from that bitmap, so there new lines reach the screen through an
// invalidation and a pump. The palette tests check colours apart from pixels, since a pixel holds
// a slot number and not a colour.
class gpiFixture : public pmFixture {
protected:
    // A memory device context, presentation space and bitmap of cx by cy.
    void makeBitmap(LONG cx, LONG cy) {
        // The order is fixed: the space needs the context and the bitmap needs the space. Handles
        // from an earlier call are overwritten without being released, so a test that calls this
        // repeatedly must release and clear them itself. A failed ASSERT leaves only this helper,
        // not the calling test.
        hdcMem = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
        ASSERT_NE(hdcMem, NULLHANDLE);
        SIZEL sizl{0, 0};
        hpsMem = GpiCreatePS(hab, hdcMem, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        ASSERT_NE(hpsMem, NULLHANDLE);
        LONG alFormats[2];
        // Two LONGs hold one format, planes first and then bits per pixel. The bitmap takes its
        // format from this answer, while the line descriptions used with it say 8 bits.
        ASSERT_TRUE(GpiQueryDeviceBitmapFormats(hpsMem, 2, alFormats));
        BITMAPINFOHEADER2 bmih{};
        bmih.cbFix = 64;
        bmih.cx = cx;
        bmih.cy = cy;
        bmih.cPlanes = (USHORT)alFormats[0];
        bmih.cBitCount = (USHORT)alFormats[1];
        hbm = GpiCreateBitmap(hpsMem, &bmih, 0, nullptr, nullptr);
        ASSERT_NE(hbm, NULLHANDLE);
        ASSERT_EQ(GpiSetBitmap(hpsMem, hbm), NULLHANDLE);
    }

    // Releases in reverse order of creation, because a context with a space still associated
    // refuses to close. The checks cover tests that made no bitmap or stopped halfway through
    // makeBitmap. The base class comes last, after everything created with its hab is gone.
    void TearDown() override {
        if (hbm)
            GpiDeleteBitmap(hbm);
        if (hpsMem)
            GpiDestroyPS(hpsMem);
        if (hdcMem)
            DevCloseDC(hdcMem);
        pmFixture::TearDown();
    }

    // Writes lines y0 up to but not including y1, one call per line, with fn giving the slot for
    // each pixel. It changes only the memory bitmap; a window shows the new lines only after a
    // later paint or transfer.
    void fillLines(LONG cx, LONG y0, LONG y1, std::function<BYTE(LONG, LONG)> fn) {
        lineDescription desc(cx);
        // Scan lines are padded to a multiple of four bytes: a width of 5 gives (8 / 4) * 4 = 8.
        // The padding stays 0.
        std::vector<BYTE> line(((cx + 3) / 4) * 4);
        for (LONG y = y0; y < y1; ++y) {
            for (LONG x = 0; x < cx; ++x)
                line[x] = fn(x, y);
            ASSERT_EQ(GpiSetBitmapBits(hpsMem, y, 1, line.data(), desc.get()), 1);
        }
    }

    // NULLHANDLE means there is nothing to release. A test that frees one of these itself must set
    // it back, or TearDown frees it a second time.
    HDC hdcMem = NULLHANDLE;
    HPS hpsMem = NULLHANDLE;
    HBITMAP hbm = NULLHANDLE;
};

TEST_F(gpiFixture, LineWrittenAndReadBackIsByteExact) {
    // The widths cover different paddings: 1024 needs none, 1023 needs one byte, 5 is padded to 8
    // and 1 to 4.
    for (LONG cx : {1024, 1023, 5, 1}) {
        SCOPED_TRACE(cx);
        makeBitmap(cx, 4);
        lineDescription desc(cx);
        LONG cbLine = ((cx + 3) / 4) * 4;
        // The read buffer starts at 0xEE, so a read that reports success but writes nothing fails
        // the comparison.
        std::vector<BYTE> line(cbLine, 0), back(cbLine, 0xEE);
        for (LONG x = 0; x < cx; ++x)
            line[x] = (BYTE)(x * 7 + 3);
        EXPECT_EQ(GpiSetBitmapBits(hpsMem, 2, 1, line.data(), desc.get()), 1);
        EXPECT_EQ(GpiQueryBitmapBits(hpsMem, 2, 1, back.data(), desc.get()), 1);
        // Compares cx bytes, not cbLine, so the content of the padding is left open.
        EXPECT_EQ(std::memcmp(line.data(), back.data(), cx), 0);
        // The description is not rewritten by the read.
        lineDescription fresh(cx);
        EXPECT_EQ(std::memcmp(desc.ab, fresh.ab, sizeof desc.ab), 0);
        // The other lines are still 0.
        EXPECT_EQ(GpiQueryBitmapBits(hpsMem, 1, 1, back.data(), desc.get()), 1);
        for (LONG x = 0; x < cx; ++x)
            EXPECT_EQ(back[x], 0) << x;
        GpiDeleteBitmap(hbm);
        GpiDestroyPS(hpsMem);
        DevCloseDC(hdcMem);
        // The next makeBitmap needs a clean start, and after the last width TearDown must not free
        // these handles again.
        hbm = hpsMem = hdcMem = NULLHANDLE;
    }
}

TEST_F(gpiFixture, ScanLineRequestsOutsideTheBitmapOrWithBadDescriptionsAreRefused) {
    makeBitmap(16, 8);
    lineDescription desc(16);
    BYTE ab[16 * 8] = {};
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 6, 5, ab, desc.get()), 2); // clipped to the bitmap
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 9, 1, ab, desc.get()), GPI_ALTERROR);
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, -1, 1, ab, desc.get()), GPI_ALTERROR);
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 0, 1, nullptr, desc.get()), GPI_ALTERROR);
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 0, 1, ab, nullptr), GPI_ALTERROR);
    lineDescription wrongBits(16, 1, 24);
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 0, 1, ab, wrongBits.get()), GPI_ALTERROR);
    // This spoils desc for good, so the checks further down use a fresh description. Otherwise the
    // bad header could be the reason for their refusal.
    reinterpret_cast<BITMAPINFO2*>(desc.ab)->cbFix = 12;
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 0, 1, ab, desc.get()), GPI_ALTERROR);
    // A space without a bitmap.
    lineDescription good(16);
    GpiSetBitmap(hpsMem, NULLHANDLE);
    EXPECT_EQ(GpiSetBitmapBits(hpsMem, 0, 1, ab, good.get()), GPI_ALTERROR);
    EXPECT_EQ(GpiSetBitmapBits(0x7777, 0, 1, ab, good.get()), GPI_ALTERROR);
    // Bitmaps of other formats or no size are refused.
    BITMAPINFOHEADER2 bmih{};
    bmih.cbFix = 64;
    bmih.cx = 4;
    bmih.cy = 4;
    bmih.cPlanes = 1;
    bmih.cBitCount = 24;
    EXPECT_EQ(GpiCreateBitmap(hpsMem, &bmih, 0, nullptr, nullptr), GPI_ERROR);
    // Back to a valid bit count, so that the width of 0 is the only reason left for the refusal.
    bmih.cBitCount = 8;
    bmih.cx = 0;
    EXPECT_EQ(GpiCreateBitmap(hpsMem, &bmih, 0, nullptr, nullptr), GPI_ERROR);
}

TEST_F(gpiFixture, ColourEntriesMatchTheNearestSlot) {
    makeBitmap(4, 1);
    BYTE abPalette[256][3];
    GpiQueryDisplayPalette(abPalette);
    alignas(4) BYTE ab[16 + 4 * 4] = {};
    auto* p = reinterpret_cast<BITMAPINFOHEADER2*>(ab);
    p->cbFix = 16;
    p->cx = 4;
    p->cy = 1;
    p->cPlanes = 1;
    p->cBitCount = 8;
    // cclrUsed lies beyond a 16-byte header, so the table is read as 256 entries: give 4 and
    // only use those.
    alignas(4) BYTE abFull[16 + 256 * 4] = {};
    std::memcpy(abFull, ab, 16);
    RGB2* pTable = reinterpret_cast<RGB2*>(abFull + 16);
    const BYTE aSlots[4] = {0, 1, 77, 200};
    // The palette array holds red, green, blue, while RGB2 starts with blue, hence the indexes 2,
    // 1, 0. The last member is 0 instead of PC_EXPLICIT, so an entry is matched by its colour and
    // does not name a slot.
    for (int i = 0; i < 4; ++i)
        pTable[i] =
            RGB2{abPalette[aSlots[i]][2], abPalette[aSlots[i]][1], abPalette[aSlots[i]][0], 0};
    BYTE abLine[4] = {0, 1, 2, 3}, abBack[4] = {};
    auto* pbmi = reinterpret_cast<PBITMAPINFO2>(abFull);
    ASSERT_EQ(GpiSetBitmapBits(hpsMem, 0, 1, abLine, pbmi), 1);
    // The explicit table maps value i to slot i, so the read returns the stored slots themselves.
    // Value 2 was written with the colour of slot 77 and must come back as 77. This works only
    // while these slots differ in colour from all others.
    lineDescription identity(4);
    ASSERT_EQ(GpiQueryBitmapBits(hpsMem, 0, 1, abBack, identity.get()), 1);
    EXPECT_EQ(std::vector<BYTE>(abBack, abBack + 4), std::vector<BYTE>(aSlots, aSlots + 4));
}

// Paints the update rectangle from the memory space, as the viewer does.
class blitFixture : public gpiFixture {
protected:
    // The window comes first because its client size is needed, and the hook last, so that a paint
    // it answers finds the bitmap in place. The hook captures this and must not be called once the
    // fixture is gone.
    void SetUp() override {
        gpiFixture::SetUp();
        hwndFrame = makeWindow();
        SWP swp;
        ASSERT_TRUE(WinQueryWindowPos(hwndClient, &swp));
        cx = swp.cx;
        cy = swp.cy;
        makeBitmap(1024, 768);
        recorder::get().hook = [this](HWND hwnd, ULONG msg, MPARAM, MPARAM, MRESULT* pmr) {
            // Only WM_PAINT is answered here, with its result in pmr; false reports the other
            // messages as not handled.
            if (msg != WM_PAINT)
                return false;
            EXPECT_EQ(paintWindowFromBitmap(hwnd, hpsMem), GPI_OK);
            *pmr = (MRESULT)1;
            return true;
        };
    }
    HWND hwndFrame = NULLHANDLE;
    LONG cx = 0, cy = 0;
};

TEST_F(blitFixture, PaintCopiesExactlyTheUpdateRectangle) {
    fillLines(1024, 0, 768, [](LONG, LONG) { return (BYTE)7; });
    pump(); // the first paint shows slot 7 everywhere
    std::vector<BYTE> pixels = display.windowPixels(hwndFrame);
    ASSERT_EQ(pixels.size(), (std::size_t)cx * cy);
    for (BYTE b : pixels)
        ASSERT_EQ(b, 7);
    // The bitmap changes but the window is not told, so it still shows 7. Any pixel copied outside
    // the rectangle invalidated next would give itself away by its new value.
    fillLines(1024, 0, 768, [](LONG x, LONG y) { return (BYTE)(x + 3 * y + 1); });
    RECTL rcl{10, 30, 21, 31}; // one line strip
    WinInvalidateRect(hwndClient, &rcl, FALSE);
    pump();
    pixels = display.windowPixels(hwndFrame);
    for (LONG y = 0; y < cy; ++y)
        for (LONG x = 0; x < cx; ++x) {
            bool bInside = x >= 10 && x < 21 && y == 30;
            ASSERT_EQ(pixels[(std::size_t)y * cx + x], bInside ? (BYTE)(x + 3 * y + 1) : 7)
                << x << "," << y;
        }
    // A height of 1 shows that the display was handed the strip alone and not the whole window.
    EXPECT_EQ(display.lastPresented().yTop - display.lastPresented().yBottom, 1);
    // The screen shows the window at its place, bottom-left origin.
    RECTL rclWin = display.windowRect(hwndFrame);
    EXPECT_EQ(display.screenPixel(rclWin.xLeft + 10, rclWin.yBottom + 30), (BYTE)(10 + 90 + 1));
}

TEST_F(blitFixture, ZeroClearsTheBitmapWithCornersInAnyOrder) {
    // Setting the lowest bit keeps every pixel different from 0, so each 0 found later comes from
    // the clear.
    fillLines(1024, 0, 768, [](LONG x, LONG) { return (BYTE)(x | 1); });
    // The target corners are given as top left and bottom right, not as the usual bottom left and
    // top right.
    POINTL aptl[4] = {{0, 768}, {1024, 0}, {0, 768}, {1024, 0}};
    EXPECT_EQ(GpiBitBlt(hpsMem, hpsMem, 4, aptl, ROP_ZERO, BBO_OR), GPI_OK);
    lineDescription desc(1024);
    std::vector<BYTE> line(1024);
    // The first and last lines would show a clear that stops one line short at either end.
    for (LONG y : {0, 383, 767}) {
        GpiQueryBitmapBits(hpsMem, y, 1, line.data(), desc.get());
        for (BYTE b : line)
            ASSERT_EQ(b, 0);
    }
    // An unsupported operation and a list of only one point are refused, not ignored.
    EXPECT_EQ(GpiBitBlt(hpsMem, hpsMem, 4, aptl, 0x1234, BBO_OR), GPI_ERROR);
    EXPECT_EQ(GpiBitBlt(hpsMem, hpsMem, 1, aptl, ROP_ZERO, BBO_OR), GPI_ERROR);
}

TEST_F(blitFixture, CopyWithinOneBitmapHandlesOverlap) {
    fillLines(1024, 0, 768, [](LONG x, LONG y) { return (BYTE)(x * 5 + y * 11); });
    // Shift the area [0,100)x[0,100) up and right by 3.
    POINTL aptl[3] = {{3, 3}, {103, 103}, {0, 0}};
    EXPECT_EQ(GpiBitBlt(hpsMem, hpsMem, 3, aptl, ROP_SRCCOPY, BBO_OR), GPI_OK);
    lineDescription desc(1024);
    std::vector<BYTE> line(1024);
    for (LONG y = 3; y < 103; ++y) {
        GpiQueryBitmapBits(hpsMem, y, 1, line.data(), desc.get());
        for (LONG x = 3; x < 103; ++x)
            ASSERT_EQ(line[x], (BYTE)((x - 3) * 5 + (y - 3) * 11)) << x << "," << y;
    }
}

// Every source operation against a pixel-by-pixel model of the transfer: plain copies, a
// source partly outside its bitmap on each side (the target stays there), stretching and
// shrinking, and copies within one bitmap that overlap in every direction.
TEST_F(gpiFixture, BlitMatchesThePixelModelForEveryOperationAndGeometry) {
    const LONG cxBm = 40, cyBm = 30;
    makeBitmap(cxBm, cyBm);
    HDC hdcSrc = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    SIZEL sizl{0, 0};
    HPS hpsSrc = GpiCreatePS(hab, hdcSrc, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    BITMAPINFOHEADER2 bmih{};
    bmih.cbFix = 16;
    bmih.cx = 33; // a source of another width than the target
    bmih.cy = 25;
    bmih.cPlanes = 1;
    bmih.cBitCount = 8;
    HBITMAP hbmSrc = GpiCreateBitmap(hpsSrc, &bmih, 0, nullptr, nullptr);
    ASSERT_NE(hbmSrc, NULLHANDLE);
    ASSERT_EQ(GpiSetBitmap(hpsSrc, hbmSrc), NULLHANDLE);
    // Different seeds keep the two bitmaps apart: pixel (0,0) is 1 in the target and 100 in the
    // source.
    auto fill = [](HPS hps, LONG cx, LONG cy, int iSeed) {
        lineDescription desc(cx);
        std::vector<BYTE> line(((cx + 3) / 4) * 4);
        for (LONG y = 0; y < cy; ++y) {
            for (LONG x = 0; x < cx; ++x)
                line[x] = (BYTE)(x * 7 + y * 13 + iSeed);
            ASSERT_EQ(GpiSetBitmapBits(hps, y, 1, line.data(), desc.get()), 1);
        }
    };
    // Reads all lines in one call and packs them without padding, so that pixel (x, y) lies at y *
    // cx + x. For the source 33 wide, each line of 36 bytes loses its last three. The number of
    // lines comes from the call, as the description names a height of 1.
    auto read = [](HPS hps, LONG cx, LONG cy) {
        lineDescription desc(cx);
        LONG cb = ((cx + 3) / 4) * 4;
        std::vector<BYTE> all((std::size_t)cb * cy);
        EXPECT_EQ(GpiQueryBitmapBits(hps, 0, cy, all.data(), desc.get()), cy);
        std::vector<BYTE> v((std::size_t)cx * cy);
        for (LONG y = 0; y < cy; ++y)
            std::memcpy(&v[(std::size_t)y * cx], &all[(std::size_t)y * cb], cx);
        return v;
    };
    // Each entry pairs an operation with its effect on one pixel, the target value first. The
    // inverted copy uses GpiInvertSlot, the same partner mapping that inverting lines use.
    struct rop {
        LONG lRop;
        BYTE (*pfn)(BYTE bDst, BYTE bSrc);
    };
    const rop aRops[] = {
        {ROP_SRCCOPY, [](BYTE, BYTE s) { return s; }},
        {ROP_SRCPAINT, [](BYTE d, BYTE s) { return (BYTE)(d | s); }},
        {ROP_SRCAND, [](BYTE d, BYTE s) { return (BYTE)(d & s); }},
        {ROP_SRCINVERT, [](BYTE d, BYTE s) { return (BYTE)(d ^ s); }},
        {ROP_NOTSRCCOPY, [](BYTE, BYTE s) { return GpiInvertSlot(s); }},
    };
    // Three points mean a source as large as the target; a fourth gives the opposite source corner
    // and so the scale. Unused points are 0.
    struct geometry {
        const char* pszName;
        bool bSame; // source and target are the one bitmap
        LONG cPoints;
        POINTL aptl[4];
    };
    const geometry aGeometries[] = {
        {"plain", false, 3, {{2, 3}, {30, 20}, {1, 2}}},
        {"source beyond the left", false, 3, {{0, 0}, {20, 10}, {-7, 4}}},
        {"source beyond the right", false, 3, {{5, 5}, {39, 29}, {20, 0}}},
        {"source beyond bottom and top", false, 3, {{0, 0}, {10, 30}, {3, -4}}},
        {"stretched", false, 4, {{0, 0}, {40, 30}, {3, 2}, {23, 17}}},
        {"shrunk beyond the right", false, 4, {{1, 1}, {11, 9}, {10, 0}, {40, 24}}},
        {"clipped to the target", false, 3, {{-5, -5}, {50, 50}, {0, 0}}},
        {"overlap up right", true, 3, {{3, 2}, {30, 25}, {0, 0}}},
        {"overlap down left", true, 3, {{0, 0}, {30, 25}, {4, 3}}},
        {"overlap left in the row", true, 3, {{0, 5}, {38, 6}, {2, 5}}},
        {"overlap right in the row", true, 3, {{2, 5}, {40, 6}, {0, 5}}},
    };
    for (const rop& r : aRops)
        for (const geometry& g : aGeometries) {
            SCOPED_TRACE(testing::Message() << g.pszName << ", rop " << r.lRop);
            // Both bitmaps are refilled for each case, because the transfer before has changed the
            // target.
            fill(hpsMem, cxBm, cyBm, 1);
            fill(hpsSrc, 33, 25, 100);
            LONG cxSrcBm = g.bSame ? cxBm : 33, cySrcBm = g.bSame ? cyBm : 25;
            std::vector<BYTE> dst = read(hpsMem, cxBm, cyBm);
            // Within one bitmap the model reads from the state before the transfer, so overlapping
            // copies must come out as if the source had been saved first.
            std::vector<BYTE> src = g.bSame ? dst : read(hpsSrc, 33, 25);
            // The model: each target pixel of the rectangle from its nearest source pixel.
            std::vector<BYTE> expected = dst;
            const POINTL* a = g.aptl;
            LONG xl = std::min(a[0].x, a[1].x), xr = std::max(a[0].x, a[1].x);
            LONG yb = std::min(a[0].y, a[1].y), yt = std::max(a[0].y, a[1].y);
            LONG xs0 = a[2].x, ys0 = a[2].y, cxs = xr - xl, cys = yt - yb;
            if (g.cPoints == 4) {
                cxs = a[3].x - a[2].x;
                cys = a[3].y - a[2].y;
            }
            // Only pixels inside the target bitmap are visited, but offsets still count from the
            // unclipped corner. With the target starting at -5, pixel 0 takes source pixel 5.
            for (LONG y = std::max<LONG>(yb, 0); y < std::min(yt, cyBm); ++y)
                for (LONG x = std::max<LONG>(xl, 0); x < std::min(xr, cxBm); ++x) {
                    // Division rounds down, as x - xl is never negative here. When 20 source
                    // columns from 3 are stretched to 40, target column 39 reads 3 + 39 * 20 / 40
                    // = 22.
                    LONG xs = xs0 + (x - xl) * cxs / (xr - xl);
                    LONG ys = ys0 + (y - yb) * cys / (yt - yb);
                    // A pixel without a source keeps its old value. With the source starting at
                    // -7, target columns 0 to 6 stay and column 7 reads source column 0.
                    if (xs < 0 || ys < 0 || xs >= cxSrcBm || ys >= cySrcBm)
                        continue;
                    BYTE& b = expected[(std::size_t)y * cxBm + x];
                    b = r.pfn(b, src[(std::size_t)ys * cxSrcBm + xs]);
                }
            POINTL aptl[4] = {a[0], a[1], a[2], a[3]};
            ASSERT_EQ(GpiBitBlt(hpsMem, g.bSame ? hpsMem : hpsSrc, g.cPoints, aptl, r.lRop, BBO_OR),
                      GPI_OK);
            std::vector<BYTE> got = read(hpsMem, cxBm, cyBm);
            for (LONG y = 0; y < cyBm; ++y)
                for (LONG x = 0; x < cxBm; ++x)
                    ASSERT_EQ(got[(std::size_t)y * cxBm + x], expected[(std::size_t)y * cxBm + x])
                        << x << "," << y;
        }
    // TearDown knows only the target's handles, so the source is released here, again bitmap,
    // space, context.
    GpiDeleteBitmap(hbmSrc);
    GpiDestroyPS(hpsSrc);
    DevCloseDC(hdcSrc);
}

TEST_F(blitFixture, InvertingTwiceRestoresTheWindow) {
    fillLines(1024, 0, 768, [](LONG x, LONG y) { return (BYTE)((x + y) % 256); });
    pump();
    std::vector<BYTE> before = display.windowPixels(hwndFrame);
    HDC hdc = WinOpenWindowDC(hwndClient);
    ASSERT_NE(hdc, NULLHANDLE);
    EXPECT_EQ(WinOpenWindowDC(hwndClient), hdc);
    SIZEL sizl{0, 0};
    HPS hps = GpiCreatePS(hab, hdc, &sizl, PU_PELS | GPIA_ASSOC);
    ASSERT_NE(hps, NULLHANDLE);
    EXPECT_TRUE(GpiSetMix(hps, FM_INVERT));
    EXPECT_EQ(GpiQueryMix(hps), FM_INVERT);
    struct figure {
        const char* pszName;
        std::vector<POINTL> points;
    };
    // The height 0 figure runs from 100 to 102 and back over the same pixels. Inverting them once
    // per pass would cancel out and show nothing, which the count of changed pixels rules out. The
    // last figure leaves the window and has to be clipped.
    const std::vector<figure> figures = {
        {"rectangle", {{256, 193}, {768, 193}, {768, 575}, {256, 575}, {256, 193}}},
        {"turned", {{607, 256}, {607, 512}, {417, 512}, {417, 256}, {607, 256}}},
        {"height 0", {{100, 100}, {102, 100}, {102, 100}, {100, 100}, {100, 100}}},
        {"crossing the edge", {{-50, -50}, {300, 400}, {2000, 100}, {-50, -50}}},
    };
    for (const auto& f : figures) {
        SCOPED_TRACE(f.pszName);
        // The current position is set anew each time, so the second pass follows exactly the path
        // of the first and undoes it.
        auto draw = [&] {
            POINTL ptl = f.points[0];
            GpiMove(hps, &ptl);
            std::vector<POINTL> pts(f.points);
            EXPECT_EQ(GpiPolyLine(hps, (LONG)pts.size(), pts.data()), GPI_OK);
        };
        draw();
        std::vector<BYTE> drawn = display.windowPixels(hwndFrame);
        std::size_t cChanged = 0;
        for (std::size_t i = 0; i < drawn.size(); ++i)
            if (drawn[i] != before[i]) {
                ++cChanged;
                ASSERT_EQ(drawn[i], GpiInvertSlot(before[i]));
            }
        EXPECT_GT(cChanged, 0u); // a folded figure shows too
        draw();
        EXPECT_EQ(display.windowPixels(hwndFrame), before);
    }
    // Inverting black gives a colour and back.
    EXPECT_EQ(GpiInvertSlot(0), 0x80);
    EXPECT_EQ(GpiInvertSlot(0x80), 0);
    EXPECT_TRUE(GpiDestroyPS(hps));
    EXPECT_FALSE(GpiDestroyPS(hps));
}

TEST_F(blitFixture, DeviceReportsAPaletteOf256Slots) {
    HDC hdc = WinOpenWindowDC(HWND_DESKTOP);
    ASSERT_NE(hdc, NULLHANDLE);
    LONG l = 0;
    EXPECT_TRUE(DevQueryCaps(hdc, CAPS_COLORS, 1, &l));
    EXPECT_EQ(l, 256);
    EXPECT_EQ(DevCloseDC(hdc), hdc);
    EXPECT_FALSE(DevQueryCaps(hdc, CAPS_COLORS, 1, &l));
    EXPECT_EQ(DevOpenDC(hab, OD_QUEUED, "*", 0, nullptr, NULLHANDLE), (HDC)DEV_ERROR);
    // A context with a space still associated stays open.
    EXPECT_EQ(DevCloseDC(hdcMem), (HDC)DEV_ERROR);
    // Deleting a selected bitmap deselects it.
    EXPECT_TRUE(GpiDeleteBitmap(hbm));
    // The call returns the bitmap selected before, so NULLHANDLE proves that the deletion also
    // deselected it.
    EXPECT_EQ(GpiSetBitmap(hpsMem, NULLHANDLE), NULLHANDLE);
    hbm = NULLHANDLE;
}

// Every built-in palette: slot 0 black, a closed cycle whose step from 255 back to 1 is no
// larger than its other steps, every colour distinct (colour matching finds each slot), and
// each slot's partner standing out against it. The default palette (the display's) also sets
// its first slots clearly apart, so the bands of the first iterations show.
TEST(gpiPalette, EveryPaletteHasABlackInteriorASeamlessCycleAndVisibleInversion) {
    struct expectation {
        const char* pszName;
        double dPartner; // least distance of a slot to its partner
        double dBlack;   // least distance of a cycle colour to black
        double dLowStep; // least step between neighbours among slots 1 to 32 (0: not checked)
        bool bDistinct;  // no two slots alike (colour matching finds every slot)
    };
    const expectation aCases[] = {
        {"Tessra", 200.0, 200.0, 60.0, true},   {"Ember", 150.0, 80.0, 0.0, false},
        {"Ocean", 150.0, 60.0, 0.0, false},     {"Neon", 180.0, 180.0, 60.0, true},
        {"Moonlight", 120.0, 80.0, 0.0, false}, {"Classic", 200.0, 150.0, 0.0, false},
    };
    // The cases are matched to the palettes by index, so a new palette needs its row at the same
    // position.
    ASSERT_EQ(builtinPaletteCount(), sizeof(aCases) / sizeof(aCases[0]));
    for (ULONG i = 0; i < builtinPaletteCount(); ++i) {
        const expectation& e = aCases[i];
        SCOPED_TRACE(e.pszName);
        EXPECT_STREQ(builtinPaletteName(i), e.pszName);
        EXPECT_EQ(builtinPaletteByName(e.pszName), (LONG)i);
        BYTE ab[256][3];
        ASSERT_TRUE(builtinPaletteColors(i, ab));
        ULONG aul[256];
        ASSERT_TRUE(builtinPaletteEntries(i, aul));
        // An entry packs red, green, blue from high to low: 0x12, 0x34, 0x56 become 0x123456.
        for (int v = 0; v < 256; ++v)
            ASSERT_EQ(aul[v], ((ULONG)ab[v][0] << 16) | ((ULONG)ab[v][1] << 8) | ab[v][2]);
        EXPECT_EQ(ab[0][0] + ab[0][1] + ab[0][2], 0);
        // Straight-line distance in RGB, from 0 to about 441.7 between black and white. The limits
        // in the table are on this scale.
        auto dist = [&](int a, int b) {
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d += std::pow(double(ab[a][k]) - ab[b][k], 2);
            return std::sqrt(d);
        };
        double dMaxStep = 0;
        // Compares the neighbours 1 and 2 up to 254 and 255. Slot 0 is left out, as it is not part
        // of the cycle.
        for (int v = 1; v < 255; ++v)
            dMaxStep = std::max(dMaxStep, dist(v, v + 1));
        EXPECT_LE(dist(255, 1), dMaxStep) << "the cycle wraps without a seam";
        for (int v = 0; v < 256 && e.bDistinct; ++v)
            for (int w = v + 1; w < 256; ++w)
                ASSERT_GT(dist(v, w), 0.0) << v << " and " << w << " look the same";
        // Partners must come in pairs, as 0 and 0x80 do; otherwise drawing an inverted line twice
        // would not restore the picture.
        for (int v = 0; v < 256; ++v) {
            BYTE p = GpiInvertSlot((BYTE)v);
            EXPECT_NE(p, v);
            EXPECT_EQ(GpiInvertSlot(p), v);
            EXPECT_GT(dist(v, p), e.dPartner) << v;
            if (v) {
                EXPECT_GT(dist(v, 0), e.dBlack) << v;
            }
        }
        if (e.dLowStep > 0) {
            for (int v = 1; v < 32; ++v)
                EXPECT_GT(dist(v, v + 1), e.dLowStep) << v;
        }
    }
    // Ocean is blue where a default view spends most of its pixels, the first iterations.
    {
        BYTE ab[256][3];
        ASSERT_TRUE(builtinPaletteColors((ULONG)builtinPaletteByName("Ocean"), ab));
        for (int v = 1; v <= 16; ++v)
            EXPECT_GT(ab[v][2], ab[v][0]) << "Ocean slot " << v << " is not bluish";
    }
    // An index one past the end gives no name. Names are matched with their case, so "tessra" is
    // not found.
    EXPECT_EQ(builtinPaletteName(builtinPaletteCount()), nullptr);
    EXPECT_EQ(builtinPaletteByName("tessra"), -1);
    EXPECT_EQ(builtinPaletteByName(nullptr), -1);
    BYTE abDisplay[256][3], abDefault[256][3];
    GpiQueryDisplayPalette(abDisplay);
    builtinPaletteColors(0, abDefault);
    EXPECT_EQ(std::memcmp(abDisplay, abDefault, sizeof abDisplay), 0);
}

// A window's palette is its own: two windows, one realizes a palette, the other keeps the
// default; animating the palette moves the first window's colours and leaves every pixel.
TEST_F(gpiFixture, aRealizedPaletteColoursItsWindowOnlyAndAnimatesWithoutTouchingPixels) {
    HWND hwndFrameA = makeWindow();
    // makeWindow leaves the newest client in hwndClient, so the first has to be saved before the
    // second window is made.
    HWND hwndClientA = hwndClient;
    HWND hwndFrameB = makeWindow();
    makeBitmap(64, 8);
    // Four lines of 64 pixels run through all 256 slots, so every palette entry is in use on the
    // screen.
    fillLines(64, 0, 8, [](LONG x, LONG y) { return (BYTE)(x + 64 * (y % 4)); });
    SIZEL sizl{0, 0};
    HPS hpsA = GpiCreatePS(hab, WinOpenWindowDC(hwndClientA), &sizl, PU_PELS | GPIA_ASSOC);
    HPS hpsB = GpiCreatePS(hab, WinOpenWindowDC(hwndClient), &sizl, PU_PELS | GPIA_ASSOC);
    POINTL aptl[3] = {{0, 0}, {64, 8}, {0, 0}};
    ASSERT_EQ(GpiBitBlt(hpsA, hpsMem, 3, aptl, ROP_SRCCOPY, BBO_OR), GPI_OK);
    ASSERT_EQ(GpiBitBlt(hpsB, hpsMem, 3, aptl, ROP_SRCCOPY, BBO_OR), GPI_OK);
    std::vector<ULONG> defaultColours(256);
    builtinPaletteEntries(0, defaultColours.data());
    EXPECT_EQ(display.windowPalette(hwndFrameA), defaultColours);

    ULONG aulEmber[256];
    builtinPaletteEntries(1, aulEmber);
    HPAL hpal = GpiCreatePalette(hab, LCOL_PURECOLOR, LCOLF_CONSRGB, 256, aulEmber);
    ASSERT_NE(hpal, NULLHANDLE);
    EXPECT_EQ(GpiSelectPalette(hpsA, hpal), NULLHANDLE);
    EXPECT_EQ(GpiQueryPalette(hpsA), hpal);
    ULONG cChanged = 0;
    EXPECT_GT(WinRealizePalette(hwndClientA, hpsA, &cChanged), 0);
    EXPECT_GT(cChanged, 200u);
    std::vector<BYTE> pixelsA = display.windowPixels(hwndFrameA);
    std::vector<BYTE> pixelsB = display.windowPixels(hwndFrameB);
    EXPECT_EQ(display.windowPalette(hwndFrameA), std::vector<ULONG>(aulEmber, aulEmber + 256));
    EXPECT_EQ(display.windowPalette(hwndFrameB), defaultColours);

    // One step of cycling: slots 1 to 255 move by one, slot 0 stays.
    ULONG aulStep[255];
    // Entry i is meant for slot i + 1 and takes the colour one further on. Slot 1 gets entry 2,
    // and for i = 254 the remainder is 0, so slot 255 gets entry 1.
    for (int i = 0; i < 255; ++i)
        aulStep[i] = aulEmber[1 + (i + 1) % 255];
    ULONG cPresentsBefore = display.presentCount();
    ASSERT_TRUE(GpiAnimatePalette(hpal, LCOLF_CONSRGB, 1, 255, aulStep));
    EXPECT_GT(display.presentCount(), cPresentsBefore) << "shown at once, without a paint";
    std::vector<ULONG> shown = display.windowPalette(hwndFrameA);
    EXPECT_EQ(shown[0], aulEmber[0]);
    EXPECT_EQ(shown[1], aulEmber[2]);
    EXPECT_EQ(shown[255], aulEmber[1]);
    ULONG aulBack[256];
    // The palette itself must hold the new colours, not just the display, or a later realization
    // would bring back the old ones.
    ASSERT_EQ(GpiQueryPaletteInfo(hpal, hpsA, 0, 0, 256, aulBack), 256);
    EXPECT_EQ(std::vector<ULONG>(aulBack, aulBack + 256), shown);
    EXPECT_EQ(display.windowPixels(hwndFrameA), pixelsA);
    EXPECT_EQ(display.windowPixels(hwndFrameB), pixelsB);
    EXPECT_EQ(display.windowPalette(hwndFrameB), defaultColours);

    // Setting entries waits for the next realization.
    ULONG ulWhite = 0xFFFFFF;
    ASSERT_TRUE(GpiSetPaletteEntries(hpal, LCOLF_CONSRGB, 7, 1, &ulWhite));
    // This tells the two calls apart: animating shows at once, while set entries stay unseen until
    // the palette is realized again.
    EXPECT_NE(display.windowPalette(hwndFrameA)[7], ulWhite);
    EXPECT_EQ(WinRealizePalette(hwndFrameA, hpsA, nullptr), 1) << "a frame realizes for its client";
    EXPECT_EQ(display.windowPalette(hwndFrameA)[7], ulWhite);

    // Bad calls are refused; deleting the palette gives the window the default back.
    EXPECT_EQ(GpiCreatePalette(hab, 0, LCOLF_RGB, 256, aulEmber), NULLHANDLE);
    EXPECT_EQ(GpiCreatePalette(hab, 0, LCOLF_CONSRGB, 257, aulEmber), NULLHANDLE);
    // 200 + 57 = 257 is one past the end of the palette. The query below fails the same way with
    // 255 + 2.
    EXPECT_FALSE(GpiAnimatePalette(hpal, LCOLF_CONSRGB, 200, 57, aulStep));
    EXPECT_EQ(GpiQueryPaletteInfo(hpal, hpsA, 0, 255, 2, aulBack), PAL_ERROR);
    EXPECT_EQ(GpiSelectPalette(hpsMem, hpal), (HPAL)PAL_ERROR) << "a memory space shows nothing";
    EXPECT_EQ(GpiSelectPalette(hpsB, (HPAL)0x1234), (HPAL)PAL_ERROR);
    EXPECT_TRUE(GpiDeletePalette(hpal));
    EXPECT_FALSE(GpiDeletePalette(hpal));
    // Deleting also takes the palette out of the space that had it selected, so the space is left
    // with none.
    EXPECT_EQ(GpiQueryPalette(hpsA), NULLHANDLE);
    EXPECT_EQ(display.windowPalette(hwndFrameA), defaultColours);
    EXPECT_FALSE(GpiAnimatePalette(hpal, LCOLF_CONSRGB, 1, 255, aulStep));
    EXPECT_EQ(display.windowPixels(hwndFrameA), pixelsA);
    GpiDestroyPS(hpsA);
    GpiDestroyPS(hpsB);
}

} // namespace
