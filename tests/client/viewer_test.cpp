// The viewer's classes in process on a 1024 by 768 headless display: the registry messages,
// the local calculation, painting, the zoom selection and the settings dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>

#include "pipeServer.hpp"
#include "viewerFixture.hpp"

namespace {

// ---- Registry -----------------------------------------------------------------------------

// A list control that inserts its first iAccept items where it is asked to and answers an
// error code for every later insert.
ULONG iAccept = 0;
std::vector<std::pair<LONG, std::string>> vInserted;
MRESULT refusingListProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == LM_INSERTITEM) {
        if (vInserted.size() >= iAccept)
            return MRFROMLONG((ULONG)LIT_ERROR);
        vInserted.push_back({(SHORT)SHORT1FROMMP(mp1), (const char*)mp2});
        return MRFROMLONG((ULONG)(LONG)(SHORT)SHORT1FROMMP(mp1));
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class registryTest : public viewerFixture {
protected:
    std::vector<std::string> plugins() override {
        return {PLUGIN_RECORDER, PLUGIN_RECORDER2, PLUGIN_RECORDER};
    }
};

TEST_F(registryTest, IdentifiersAndLookUp) {
    ASSERT_EQ(pProcess->chainDLLNames.iNumberOfElements, 3u);
    for (unsigned int i = 0; i < 3; i++) {
        dLLName* p = plugin(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->iId, i);
        EXPECT_STREQ(p->pString, plugins()[i].c_str());
        EXPECT_NE(p->oEntries.pFctCalculate, nullptr);
    }
    EXPECT_STREQ(plugin(0)->oEntries.pDescription, "recorder");
    EXPECT_STREQ(plugin(1)->oEntries.pDescription, "recorder2");
    // The same library listed twice is registered twice with its own handle.
    EXPECT_NE(plugin(0)->hDLL, plugin(2)->hDLL);
    EXPECT_EQ(plugin(0)->oEntries.pFctCalculate, plugin(2)->oEntries.pFctCalculate);
    // An identifier that is not registered: every element answers 0, the cell keeps it.
    void* pCell = (void*)(std::uintptr_t)7;
    EXPECT_EQ(pProcess->chainDLLNames.foreach (MSG_DLL_FIND, &pCell), 0);
    EXPECT_EQ(pCell, (void*)(std::uintptr_t)7);
}

TEST_F(registryTest, FillsListControls) {
    // A real combination box takes every description at its identifier's position.
    HWND hwndCombo = WinCreateWindow(pWindow->hwndClient, WC_COMBOBOX, "", CBS_DROPDOWNLIST, 0, 0,
                                     100, 100, pWindow->hwndClient, HWND_TOP, 1, nullptr, nullptr);
    ASSERT_NE(hwndCombo, NULLHANDLE);
    EXPECT_EQ(pProcess->chainDLLNames.foreach (MSG_DLL_INSERT, (void*)(std::uintptr_t)hwndCombo),
              0);
    EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndCombo, LM_QUERYITEMCOUNT, nullptr, nullptr)), 3u);
    char ac[64];
    WinSendMsg(hwndCombo, LM_QUERYITEMTEXT, MPFROM2SHORT(1, sizeof ac), ac);
    EXPECT_STREQ(ac, "recorder2");
    WinDestroyWindow(hwndCombo);

    // A control that refuses the second insert stops the traversal: the third is not tried.
    ASSERT_TRUE(WinRegisterClass(pThread->hab, "refusingList", refusingListProc, 0, 4));
    HWND hwndList = WinCreateWindow(pWindow->hwndClient, "refusingList", "", 0, 0, 0, 10, 10,
                                    pWindow->hwndClient, HWND_TOP, 2, nullptr, nullptr);
    ASSERT_NE(hwndList, NULLHANDLE);
    iAccept = 1;
    vInserted.clear();
    EXPECT_EQ(pProcess->chainDLLNames.foreach (MSG_DLL_INSERT, (void*)(std::uintptr_t)hwndList),
              -1);
    ASSERT_EQ(vInserted.size(), 1u);
    EXPECT_EQ(vInserted[0].first, 0);
    EXPECT_EQ(vInserted[0].second, "recorder");
    WinDestroyWindow(hwndList);
}

// ---- Local calculation --------------------------------------------------------------------

class localRunTest : public viewerFixture {
protected:
    unsigned int firstFill() override { return 5; }
};

TEST_F(localRunTest, DefaultParametersAndOneCallPerLine) {
    EXPECT_EQ(pWindow->oEngine.iSizeX, 1024);
    EXPECT_EQ(pWindow->oEngine.iSizeY, 768);
    EXPECT_EQ(pWindow->oEngine.oView.xa, -2.0);
    EXPECT_EQ(pWindow->oEngine.oView.xdx, 3.0 / 1023);
    EXPECT_EQ(pWindow->oEngine.oView.ya, -(3.0 / 1023) * 767 * 0.5);
    EXPECT_DOUBLE_EQ(pWindow->oEngine.oView.ya, -383.5 * (3.0 / 1023));
    EXPECT_EQ(pWindow->oEngine.oView.ydx, 0.0);
    EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 255u);
    EXPECT_EQ(pWindow->oEngine.oView.dLimit, 100.0);
    EXPECT_EQ(pWindow->oEngine.iMaxColors, 256u);
    EXPECT_EQ(pWindow->oEngine.pabCalculated, nullptr);
    EXPECT_EQ(pWindow->eZoomState, 0u);
    EXPECT_EQ(pDisplay->title(pWindow->hwndFrame), "Tessra");
    finishRun(pWindow);

    ASSERT_EQ(oRec.pCalls(), 768u);
    double xl = pWindow->oEngine.oView.xa, yl = pWindow->oEngine.oView.ya;
    for (unsigned int j = 0; j < 768; j++) {
        const recorderCall* p = oRec.pCallAt(j);
        SCOPED_TRACE(j);
        EXPECT_EQ(p->iSizeX, 1024u);
        EXPECT_EQ(p->iMaxColors, 256u);
        EXPECT_EQ(p->iMaxIterations, 255u);
        EXPECT_EQ(p->dLimit, 100.0);
        EXPECT_EQ(p->dXdx, 3.0 / 1023);
        EXPECT_EQ(p->dYdx, 0.0);
        // Bottom line first; each line start by adding the line step to the previous one.
        ASSERT_EQ(p->dXa, xl);
        ASSERT_EQ(p->dYa, yl);
        xl -= pWindow->oEngine.oView.ydx;
        yl += pWindow->oEngine.oView.xdx;
    }
    // The additions drift from the product in the last bits only.
    EXPECT_NEAR(oRec.pCallAt(767)->dYa, 383.5 * (3.0 / 1023), 1e-13);
    // Every line is in the bitmap.
    for (LONG j : {0L, 1L, 383L, 767L}) {
        std::vector<BYTE> v = bitmapLine(pWindow, j);
        for (unsigned int k = 0; k < 1024; k += 97)
            ASSERT_EQ(v[k], recorderPixel(5, k)) << j << " " << k;
    }
}

TEST_F(localRunTest, OneStripInvalidatedPerLine) {
    finishRun(pWindow);
    fullSize(pWindow);
    pWindow->stopCalculation();
    // Hold every call from the first on and let the lines through one by one.
    oRec.pReset(9, 0);
    ASSERT_TRUE(pWindow->startCalculation());
    for (unsigned int j = 0; j < 5; j++) {
        SCOPED_TRACE(j);
        ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() == j + 1; }));
        settle(); // everything before line j is painted
        RECTL rcl = {1, 1, 1, 1};
        WinQueryUpdateRect(pWindow->hwndClient, &rcl);
        EXPECT_TRUE(rcl.xLeft >= rcl.xRight || rcl.yBottom >= rcl.yTop);
        oRec.pHoldAt(j + 1);
        // The call for the next line has begun: line j is written and only its strip is
        // invalid, as nothing was dispatched meanwhile.
        while (oRec.pCalls() < j + 2)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        WinQueryUpdateRect(pWindow->hwndClient, &rcl);
        EXPECT_EQ(rcl.xLeft, 0);
        EXPECT_EQ(rcl.yBottom, (LONG)j);
        EXPECT_EQ(rcl.xRight, 1024);
        EXPECT_EQ(rcl.yTop, (LONG)j + 1);
        settle();
        EXPECT_EQ(pDisplay->windowPixel(pWindow->hwndFrame, 10, (LONG)j), recorderPixel(9, 10));
    }
    oRec.pRelease();
    finishRun(pWindow);
    EXPECT_EQ(oRec.pCalls(), 768u);
}

TEST_F(localRunTest, StopKeepsTheLinesWritten) {
    finishRun(pWindow);
    pWindow->stopCalculation();
    oRec.pReset(200, 100); // the call for line 100 waits
    ASSERT_TRUE(pWindow->startCalculation());
    ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() == 101; }));
    pWindow->stopCalculation();
    EXPECT_EQ(threadCount(pWindow), 0u);
    pWindow->stopCalculation(); // stopping twice is harmless
    oRec.pRelease();
    settle();
    EXPECT_EQ(oRec.pFinished(), 100u);
    for (LONG j : {0L, 50L, 99L, 100L, 101L, 767L}) {
        std::vector<BYTE> v = bitmapLine(pWindow, j);
        unsigned int iFill = j < 100 ? 200 : 5;
        for (unsigned int k = 0; k < 1024; k += 61)
            ASSERT_EQ(v[k], recorderPixel(iFill, k)) << j << " " << k;
    }
}

TEST_F(localRunTest, SmallWindowShowsTheBottomLeftPart) {
    finishRun(pWindow);
    unsigned int iCalls = oRec.pCalls();
    pDisplay->resize(pWindow->hwndFrame, 300, 200);
    settle();
    for (LONG y : {0L, 100L, 199L})
        for (LONG x : {0L, 150L, 299L})
            EXPECT_EQ(pDisplay->windowPixel(pWindow->hwndFrame, x, y), recorderPixel(5, x));
    fullSize(pWindow);
    for (LONG y : {0L, 500L, 767L})
        for (LONG x : {0L, 600L, 1023L})
            EXPECT_EQ(pDisplay->windowPixel(pWindow->hwndFrame, x, y), recorderPixel(5, x));
    EXPECT_EQ(oRec.pCalls(), iCalls); // resizing recomputes nothing
    EXPECT_EQ(threadCount(pWindow), 0u);
}

} // namespace

// ---- Zoom ---------------------------------------------------------------------------------

namespace {

struct mouseEvent {
    char cKind; // 'd' button 1 down, 'm' move, 'u' button 1 up
    LONG x;
    LONG y;
};

const double dXdx0 = 3.0 / 1023;
const double dYa0 = -(3.0 / 1023) * 767 * 0.5;

struct zoomRow {
    const char* pName;
    std::vector<mouseEvent> vEvents;
    unsigned int eState;
    // The outline's corners (state 2 and 3): every pixel that differs from the picture lies on
    // the closed path through them, and the inside of each side differs.
    std::vector<POINTL> vCorners;
    // Expected parameters after "Zoom - Old Window" (state 3 only).
    double xa, ya, xdx, ydx;
};

const std::vector<mouseEvent> vDragRight = {
    {'d', 512, 384}, {'m', 700, 384}, {'m', 768, 384}, {'u', 768, 384}};

std::vector<mouseEvent> operator+(std::vector<mouseEvent> a, const std::vector<mouseEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const zoomRow aZoomRows[] = {
    {"drag right",
     vDragRight,
     3,
     {{256, 193}, {768, 193}, {768, 575}, {256, 575}},
     -2.0 + 256 * dXdx0,
     -191.5 * dXdx0,
     512 * dXdx0 / 1023,
     0.0},
    {"drag straight up",
     {{'d', 512, 384}, {'m', 512, 450}, {'u', 512, 512}},
     3,
     {{607, 256}, {607, 512}, {417, 512}, {417, 256}},
     -2.0 + 608 * dXdx0,
     dYa0 + 256 * dXdx0,
     0.0,
     256 * dXdx0 / 1023},
    {"click without moving", {{'d', 512, 384}, {'u', 512, 384}}, 0, {}, 0, 0, 0, 0},
    {"drag ending on its start point",
     {{'d', 512, 384}, {'m', 600, 400}, {'u', 512, 384}},
     3,
     {{512, 384}},
     -2.0 + 512 * dXdx0,
     dYa0 + 384 * dXdx0,
     0.0,
     0.0},
    {"back to the start point, then up",
     {{'d', 512, 384}, {'m', 600, 400}, {'m', 512, 384}, {'u', 512, 384}},
     0,
     {},
     0,
     0,
     0,
     0},
    {"one pixel to the right",
     {{'d', 512, 384}, {'m', 513, 384}, {'u', 513, 384}},
     3,
     {{511, 384}, {513, 384}},
     -2.0 + 511 * dXdx0,
     dYa0 + 384 * dXdx0,
     2 * dXdx0 / 1023,
     0.0},
    {"dragging",
     {{'d', 512, 384}, {'m', 600, 384}},
     2,
     {{424, 319}, {600, 319}, {600, 449}, {424, 449}},
     0,
     0,
     0,
     0},
    {"moves in state 3",
     vDragRight + std::vector<mouseEvent>{{'m', 100, 100}, {'m', 900, 50}},
     3,
     {{256, 193}, {768, 193}, {768, 575}, {256, 575}},
     -2.0 + 256 * dXdx0,
     -191.5 * dXdx0,
     512 * dXdx0 / 1023,
     0.0},
    {"button 1 in state 3",
     vDragRight + std::vector<mouseEvent>{{'d', 300, 300}},
     1,
     {},
     0,
     0,
     0,
     0},
};

// Whether pixel (x, y) lies on the segment from a to b (axis-parallel segments only).
bool onSegment(POINTL a, POINTL b, LONG x, LONG y) {
    if (a.x == b.x)
        return x == a.x && y >= std::min(a.y, b.y) && y <= std::max(a.y, b.y);
    if (a.y == b.y)
        return y == a.y && x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x);
    return false;
}

} // namespace

class zoomTest : public viewerFixture {
protected:
    void SetUp() override {
        viewerFixture::SetUp();
        if (HasFatalFailure())
            return;
        finishRun(pWindow);
        fullSize(pWindow);
    }

    void play(menuWindowTree* pW, const std::vector<mouseEvent>& vEvents) {
        for (const mouseEvent& e : vEvents) {
            if (e.cKind == 'd')
                pDisplay->pressButton(pW->hwndFrame, 1, e.x, e.y);
            else if (e.cKind == 'm')
                pDisplay->movePointer(pW->hwndFrame, e.x, e.y);
            else
                pDisplay->releaseButton(pW->hwndFrame, 1, e.x, e.y);
            settle();
        }
    }

    // Compares the shown window with its bitmap: the differing pixels must be exactly the
    // outline through the corners (none for an empty list), each inverted.
    void expectOutline(menuWindowTree* pW, const std::vector<POINTL>& vCorners) {
        std::vector<BYTE> vShown = pDisplay->windowPixels(pW->hwndFrame);
        ASSERT_EQ(vShown.size(), (size_t)pW->oEngine.iSizeX * pW->oEngine.iSizeY);
        unsigned int iDiffering = 0, iOffOutline = 0, iNotInverted = 0;
        for (LONG y = 0; y < pW->oEngine.iSizeY; y++) {
            std::vector<BYTE> vLine = bitmapLine(pW, y);
            for (LONG x = 0; x < pW->oEngine.iSizeX; x++) {
                BYTE bShown = vShown[(size_t)y * pW->oEngine.iSizeX + x];
                if (bShown == vLine[x])
                    continue;
                iDiffering++;
                if (bShown != GpiInvertSlot(vLine[x]))
                    iNotInverted++;
                bool bOn = false;
                for (size_t i = 0; i < vCorners.size(); i++)
                    bOn = bOn || onSegment(vCorners[i], vCorners[(i + 1) % vCorners.size()], x, y);
                if (!bOn)
                    iOffOutline++;
            }
        }
        EXPECT_EQ(iOffOutline, 0u);
        EXPECT_EQ(iNotInverted, 0u);
        if (vCorners.empty()) {
            EXPECT_EQ(iDiffering, 0u);
            return;
        }
        // The inside of every side is drawn.
        for (size_t i = 0; i < vCorners.size(); i++) {
            POINTL a = vCorners[i], b = vCorners[(i + 1) % vCorners.size()];
            LONG x = (a.x + b.x) / 2, y = (a.y + b.y) / 2;
            EXPECT_EQ(pDisplay->windowPixel(pW->hwndFrame, x, y),
                      GpiInvertSlot(bitmapLine(pW, y)[x]))
                << x << "," << y;
        }
        EXPECT_GT(iDiffering, 0u);
    }
};

TEST_F(zoomTest, SelectionTable) {
    for (const zoomRow& row : aZoomRows) {
        SCOPED_TRACE(row.pName);
        // Every row starts from the default picture without a selection.
        play(pWindow, {{'d', 5, 5}, {'u', 5, 5}});
        ASSERT_EQ(pWindow->eZoomState, 0u);
        play(pWindow, row.vEvents);
        EXPECT_EQ(pWindow->eZoomState, row.eState);
        expectOutline(pWindow, row.vCorners);
        bool bSelected = row.eState == 3;
        EXPECT_EQ(itemDisabled(pWindow, IDM_ZOOM_OLD), !bSelected);
        EXPECT_EQ(itemDisabled(pWindow, IDM_ZOOM_NEW), !bSelected);
        EXPECT_FALSE(itemDisabled(pWindow, IDM_SETTINGS));
        // The capture is held exactly while button 1 is down.
        EXPECT_EQ(WinQueryCapture(HWND_DESKTOP),
                  row.eState == 1 || row.eState == 2 ? pWindow->hwndClient : NULLHANDLE);
        // The pop-up menu shows the same states.
        pDisplay->click(pWindow->hwndFrame, 2, 40, 40);
        settle();
        ASSERT_TRUE(pDisplay->menuIsOpen());
        std::vector<displayMenuItem> vItems = pDisplay->menuItems();
        ASSERT_GE(vItems.size(), 3u);
        // The first three items come first and as they always were; the tools follow.
        std::vector<std::string> vTexts = pDisplay->menuItemTexts();
        EXPECT_EQ(std::vector<std::string>(vTexts.begin(), vTexts.begin() + 3),
                  (std::vector<std::string>{"Zoom - Old Window", "Zoom - New Window", "Settings"}));
        EXPECT_EQ(vItems[0].bDisabled, !bSelected);
        EXPECT_EQ(vItems[1].bDisabled, !bSelected);
        EXPECT_FALSE(vItems[2].bDisabled);
        pDisplay->dismissMenu();
        settle();
        if (row.eState == 1)
            play(pWindow, {{'u', 5, 5}});
        if (row.eState == 2)
            play(pWindow, {{'u', row.vEvents.back().x, row.vEvents.back().y}});
        if (!bSelected)
            continue;

        // "Zoom - Old Window": the new parameters, and new lines paint over the outline.
        oRec.pReset(77, 0xFFFFFFFFu);
        ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
        EXPECT_EQ(pWindow->eZoomState, 0u);
        EXPECT_TRUE(itemDisabled(pWindow, IDM_ZOOM_OLD));
        EXPECT_TRUE(itemDisabled(pWindow, IDM_ZOOM_NEW));
        // The plane points of P0 and P1 are differences of nearby values: equal to a few
        // units in the last place of the old coordinates.
        EXPECT_NEAR(pWindow->oEngine.oView.xa, row.xa, 1e-14);
        EXPECT_NEAR(pWindow->oEngine.oView.ya, row.ya, 1e-14);
        EXPECT_NEAR(pWindow->oEngine.oView.xdx, row.xdx, 1e-17);
        EXPECT_NEAR(pWindow->oEngine.oView.ydx, row.ydx, 1e-17);
        finishRun(pWindow);
        EXPECT_EQ(oRec.pCalls(), 768u);
        EXPECT_EQ(oRec.pCallAt(0)->dXdx, pWindow->oEngine.oView.xdx);
        expectOutline(pWindow, {});
        EXPECT_EQ(bitmapLine(pWindow, 400)[10], recorderPixel(77, 10));
        // Back to the default view for the next row.
        pWindow->stopCalculation();
        pWindow->oEngine.oView.xa = -2.0;
        pWindow->oEngine.oView.ya = dYa0;
        pWindow->oEngine.oView.xdx = dXdx0;
        pWindow->oEngine.oView.ydx = 0.0;
    }
}

TEST_F(zoomTest, CommandsOutsideStateThreeDoNothing) {
    const std::vector<mouseEvent> avPrefix[] = {
        {}, {{'d', 512, 384}}, {{'d', 512, 384}, {'m', 600, 384}}};
    for (unsigned int iState = 0; iState < 3; iState++) {
        SCOPED_TRACE(iState);
        play(pWindow, avPrefix[iState]);
        ASSERT_EQ(pWindow->eZoomState, iState);
        unsigned int iCalls = oRec.pCalls();
        for (USHORT id : {IDM_ZOOM_OLD, IDM_ZOOM_NEW}) {
            WinPostMsg(pWindow->hwndClient, WM_COMMAND, MPFROMSHORT(id),
                       MPFROM2SHORT(CMDSRC_MENU, FALSE));
            settle();
            EXPECT_EQ(pWindow->eZoomState, iState);
        }
        EXPECT_EQ(windows().size(), 1u);
        EXPECT_EQ(pWindow->oEngine.oView.xa, -2.0);
        EXPECT_EQ(pWindow->oEngine.oView.xdx, dXdx0);
        EXPECT_EQ(threadCount(pWindow), 0u);
        EXPECT_EQ(oRec.pCalls(), iCalls);
        if (iState == 2)
            expectOutline(pWindow, {{424, 319}, {600, 319}, {600, 449}, {424, 449}});
        play(pWindow, {{'u', 600, 384}});
        play(pWindow, {{'d', 5, 5}, {'u', 5, 5}});
    }
}

TEST_F(zoomTest, PaintKeepsTheRectangle) {
    play(pWindow, vDragRight);
    const std::vector<POINTL> vCorners = {{256, 193}, {768, 193}, {768, 575}, {256, 575}};
    // Update rectangles across the outline's corner and edges, inside it and around it.
    const RECTL arcl[] = {{200, 150, 400, 250},
                          {700, 500, 900, 700},
                          {300, 300, 400, 400},
                          {0, 193, 1024, 194},
                          {0, 0, 1024, 768}};
    for (RECTL rcl : arcl) {
        WinInvalidateRect(pWindow->hwndClient, &rcl, FALSE);
        settle();
        expectOutline(pWindow, vCorners);
    }
    // The display uncovering a part of the window.
    pDisplay->expose(pWindow->hwndFrame, RECTL{250, 180, 270, 600});
    settle();
    expectOutline(pWindow, vCorners);
}

TEST_F(zoomTest, NewWindowTwice) {
    play(pWindow, vDragRight);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    std::vector<menuWindowTree*> v = windows();
    ASSERT_EQ(v.size(), 3u);
    // The old window is unchanged, still selected.
    EXPECT_EQ(pWindow->eZoomState, 3u);
    EXPECT_FALSE(itemDisabled(pWindow, IDM_ZOOM_OLD));
    EXPECT_FALSE(itemDisabled(pWindow, IDM_ZOOM_NEW));
    EXPECT_EQ(pWindow->oEngine.oView.xa, -2.0);
    EXPECT_EQ(pWindow->oEngine.oView.xdx, dXdx0);
    for (size_t i = 1; i < 3; i++) {
        menuWindowTree* pNew = v[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(pDisplay->title(pNew->hwndFrame), "Tessra");
        EXPECT_DOUBLE_EQ(pNew->oEngine.oView.xa, -2.0 + 256 * dXdx0);
        EXPECT_DOUBLE_EQ(pNew->oEngine.oView.ya, -191.5 * dXdx0);
        EXPECT_DOUBLE_EQ(pNew->oEngine.oView.xdx, 512 * dXdx0 / 1023);
        EXPECT_EQ(pNew->oEngine.oView.ydx, 0.0);
        EXPECT_EQ(pNew->eZoomState, 0u);
        EXPECT_TRUE(itemDisabled(pNew, IDM_ZOOM_OLD));
        EXPECT_TRUE(itemDisabled(pNew, IDM_ZOOM_NEW));
        EXPECT_EQ(pNew->oEngine.oView.iIdSelected, pWindow->oEngine.oView.iIdSelected);
        EXPECT_EQ(pNew->oEngine.oView.pPlugin->pFctCalculate,
                  pWindow->oEngine.oView.pPlugin->pFctCalculate);
        EXPECT_NE(pNew->hbm, pWindow->hbm);
        EXPECT_NE(pNew->hpsBitmap, pWindow->hpsBitmap);
    }
    EXPECT_EQ(v[1]->oEngine.oView.xa, v[2]->oEngine.oView.xa);
    EXPECT_EQ(v[1]->oEngine.oView.ya, v[2]->oEngine.oView.ya);
    EXPECT_EQ(v[1]->oEngine.oView.xdx, v[2]->oEngine.oView.xdx);
    EXPECT_EQ(v[1]->oEngine.oView.ydx, v[2]->oEngine.oView.ydx);
    EXPECT_NE(v[1]->hbm, v[2]->hbm);
    finishRun(v[1]);
    finishRun(v[2]);
    EXPECT_EQ(oRec.pCalls(), 3 * 768u);
    expectOutline(pWindow, {{256, 193}, {768, 193}, {768, 575}, {256, 575}});
}

// A viewer window closed while another remains ends its calculation and releases its drawing
// resources before its data goes.
TEST_F(zoomTest, ClosingOneWindowEndsItsCalculation) {
    play(pWindow, vDragRight);
    oRec.pReset(3, 10); // the new window's call for line 10 waits
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pNew = windows()[1];
    HBITMAP hbm = pNew->hbm;
    HPS hps = pNew->hpsBitmap, hpsZoom = pNew->hZoomRectanglePS;
    HDC hdc = pNew->hdcBitmap;
    ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() == 11; }));
    pDisplay->askClose(pNew->hwndFrame);
    settle();
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_FALSE(bQuit);
    oRec.pRelease();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(oRec.pFinished(), 10u); // the held call never finished
    EXPECT_FALSE(GpiDeleteBitmap(hbm));
    EXPECT_FALSE(GpiDestroyPS(hps));
    EXPECT_FALSE(GpiDestroyPS(hpsZoom));
    EXPECT_EQ(DevCloseDC(hdc), (HDC)DEV_ERROR);
    // The last window's close ends the loop instead.
    pDisplay->askClose(pWindow->hwndFrame);
    settle();
    EXPECT_TRUE(bQuit);
    EXPECT_EQ(windows().size(), 1u);
}

// ---- Settings dialog ----------------------------------------------------------------------

class settingsTest : public zoomTest {
protected:
    std::vector<std::string> plugins() override { return {PLUGIN_RECORDER, PLUGIN_RECORDER2}; }

    HWND openDialog(menuWindowTree* pW) {
        size_t iBefore = dialogs(pW).size();
        EXPECT_TRUE(choose(pW, IDM_SETTINGS));
        std::vector<settingsDlg*> v = dialogs(pW);
        EXPECT_EQ(v.size(), iBefore + 1);
        return v.empty() ? NULLHANDLE : v.back()->hwndClient;
    }

    std::string text(HWND hwndDlg, USHORT id) {
        std::string s;
        EXPECT_TRUE(pDisplay->controlText(hwndDlg, id, &s)) << id;
        return s;
    }

    // Presses OK; true when the dialog closed.
    bool ok(HWND hwndDlg) {
        EXPECT_TRUE(pDisplay->pressButton(hwndDlg, (USHORT)DID_OK));
        settle();
        return !pDisplay->hasWindow(hwndDlg);
    }

    void expectDefaults() {
        EXPECT_EQ(pWindow->oEngine.oView.xa, -2.0);
        EXPECT_EQ(pWindow->oEngine.oView.ya, dYa0);
        EXPECT_EQ(pWindow->oEngine.oView.xdx, dXdx0);
        EXPECT_EQ(pWindow->oEngine.oView.ydx, 0.0);
        EXPECT_EQ(pWindow->oEngine.oView.dLimit, 100.0);
        EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 255u);
        EXPECT_EQ(pWindow->oEngine.oView.iIdSelected, 0u);
    }
};

TEST_F(settingsTest, ShowsTheParameters) {
    HWND hwndDlg = openDialog(pWindow);
    ASSERT_NE(hwndDlg, NULLHANDLE);
    EXPECT_EQ(pDisplay->title(hwndDlg), "Settings");
    EXPECT_EQ(pDisplay->kind(hwndDlg), displayWindowKind::dialog);
    EXPECT_EQ(text(hwndDlg, IDD_XA), "-2.000000e+00");
    EXPECT_EQ(text(hwndDlg, IDD_XE), "1.000000e+00");
    EXPECT_EQ(text(hwndDlg, IDD_YA), "-1.124633e+00");
    EXPECT_EQ(text(hwndDlg, IDD_YE), "-1.124633e+00");
    EXPECT_EQ(text(hwndDlg, IDD_LIMIT), "1.000000e+02");
    EXPECT_EQ(text(hwndDlg, IDD_ITERATIONS), "255");
    std::vector<std::string> vItems;
    LONG iSelected = -1;
    ASSERT_TRUE(pDisplay->controlItems(hwndDlg, IDD_METHOD, &vItems, &iSelected));
    EXPECT_EQ(vItems, (std::vector<std::string>{"recorder", "recorder2"}));
    EXPECT_EQ(iSelected, 0);
    std::vector<USHORT> vIds = pDisplay->controlIds(hwndDlg);
    for (USHORT id : {1, 2, 998, 201, 203, 204, 205, 206, 207, 208})
        EXPECT_NE(std::find(vIds.begin(), vIds.end(), id), vIds.end()) << id;
    displayControlDesc oDesc;
    ASSERT_TRUE(pDisplay->controlDesc(hwndDlg, DID_OK, &oDesc));
    EXPECT_TRUE(oDesc.bDefault);
    ASSERT_TRUE(pDisplay->controlDesc(hwndDlg, IDD_HELP, &oDesc));
    EXPECT_TRUE(oDesc.bHelp);
    EXPECT_TRUE(pDisplay->pressButton(hwndDlg, (USHORT)DID_CANCEL));
    settle();
    EXPECT_FALSE(pDisplay->hasWindow(hwndDlg));
    EXPECT_TRUE(dialogs(pWindow).empty());
    expectDefaults();
}

// OK without a real change closes the dialog and leaves the calculation alone.
TEST_F(settingsTest, UnchangedFields) {
    const struct {
        const char* pName;
        USHORT id;
        const char* pText; // null: nothing typed
    } aRows[] = {
        {"untouched", 0, nullptr},
        {"Xa retyped as -2", IDD_XA, "-2"},
        {"Xe retyped as 1.0", IDD_XE, "1.0"},
        {"limit as 1e2", IDD_LIMIT, "1e2"},
        {"iterations retyped", IDD_ITERATIONS, " 255"},
    };
    for (const auto& row : aRows) {
        SCOPED_TRACE(row.pName);
        unsigned int iCalls = oRec.pCalls();
        HWND hwndDlg = openDialog(pWindow);
        if (row.pText) {
            ASSERT_TRUE(pDisplay->typeText(hwndDlg, row.id, row.pText));
        }
        EXPECT_TRUE(ok(hwndDlg));
        EXPECT_EQ(threadCount(pWindow), 0u);
        EXPECT_EQ(oRec.pCalls(), iCalls);
        expectDefaults();
    }
}

// A field that is not entirely a number keeps the dialog open and changes nothing.
TEST_F(settingsTest, UnreadableFields) {
    const struct {
        USHORT id;
        const char* pText;
    } aRows[] = {{IDD_LIMIT, "100 "},
                 {IDD_LIMIT, ""},
                 {IDD_XA, "abc"},
                 {IDD_YE, "1.0x"},
                 {IDD_ITERATIONS, "4294967296"},
                 {IDD_ITERATIONS, "99999999999"},
                 {IDD_ITERATIONS, "-5"},
                 {IDD_ITERATIONS, ""},
                 {IDD_ITERATIONS, "1e3"},
                 // Numbers the plane and the limit cannot hold.
                 {IDD_XA, "nan"},
                 {IDD_XE, "inf"},
                 {IDD_YA, "-inf"},
                 {IDD_YE, "1e999"},
                 {IDD_LIMIT, "NaN"},
                 {IDD_LIMIT, "infinity"},
                 {IDD_LIMIT, "1e999"}};
    for (const auto& row : aRows) {
        SCOPED_TRACE(std::to_string(row.id) + " '" + row.pText + "'");
        unsigned int iCalls = oRec.pCalls();
        HWND hwndDlg = openDialog(pWindow);
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_ITERATIONS, "1000"));
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, row.id, row.pText));
        EXPECT_FALSE(ok(hwndDlg));
        EXPECT_EQ(oRec.pCalls(), iCalls);
        expectDefaults();
        EXPECT_TRUE(pDisplay->pressButton(hwndDlg, (USHORT)DID_CANCEL));
        settle();
        EXPECT_FALSE(pDisplay->hasWindow(hwndDlg));
    }
}

// Finite ends so far apart that the step between pixels is not finite: refused at the End.
TEST_F(settingsTest, BeginAndEndTooFarApart) {
    for (USHORT idBegin : {IDD_XA, IDD_YA}) {
        SCOPED_TRACE(idBegin);
        USHORT idEnd = idBegin == IDD_XA ? IDD_XE : IDD_YE;
        HWND hwndDlg = openDialog(pWindow);
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, idBegin, "-1.7e308"));
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, idEnd, "1.7e308"));
        unsigned int iCalls = oRec.pCalls();
        EXPECT_FALSE(ok(hwndDlg));
        EXPECT_EQ(oRec.pCalls(), iCalls);
        expectDefaults();
        USHORT id = 0;
        LONG ichStart = -1, ichEnd = -1;
        ASSERT_TRUE(pDisplay->focusedControl(hwndDlg, &id, &ichStart, &ichEnd));
        EXPECT_EQ(id, idEnd);
        EXPECT_NE(text(hwndDlg, IDD_MESSAGE).find("too far apart"), std::string::npos);
        EXPECT_TRUE(pDisplay->pressButton(hwndDlg, (USHORT)DID_CANCEL));
        settle();
    }
}

// Every iteration limit of a view up to 2^32-1 is shown as it is and kept by an OK that
// changes nothing else; typed, it is applied as typed.
TEST_F(settingsTest, IterationLimitsAboveAShort) {
    for (unsigned int iLimit : {65535u, 65536u, 70000u, 4294967295u}) {
        SCOPED_TRACE(iLimit);
        pWindow->oEngine.oView.iMaxIterations = iLimit;
        HWND hwndDlg = openDialog(pWindow);
        EXPECT_EQ(text(hwndDlg, IDD_ITERATIONS), std::to_string(iLimit));
        unsigned int iCalls = oRec.pCalls();
        EXPECT_TRUE(ok(hwndDlg));
        EXPECT_EQ(oRec.pCalls(), iCalls) << "nothing changed, nothing computed";
        EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, iLimit);
    }
    pWindow->oEngine.oView.iMaxIterations = 255;
    for (const char* pszTyped : {"70000", "4294967295"}) {
        SCOPED_TRACE(pszTyped);
        HWND hwndDlg = openDialog(pWindow);
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_ITERATIONS, pszTyped));
        oRec.pReset(4, 0xFFFFFFFFu);
        ASSERT_TRUE(ok(hwndDlg));
        EXPECT_EQ(std::to_string(pWindow->oEngine.oView.iMaxIterations), pszTyped);
        // The run's first line, before the run is stopped (a stop may come before any call).
        ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() > 0; }));
        pWindow->stopCalculation();
        EXPECT_EQ(std::to_string(oRec.pCallAt(0)->iMaxIterations), pszTyped);
        pWindow->oEngine.oView.iMaxIterations = 255;
    }
}

TEST_F(settingsTest, ChangedIterationsTakeEveryFieldFromItsText) {
    HWND hwndDlg = openDialog(pWindow);
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_ITERATIONS, "1000"));
    oRec.pReset(4, 0xFFFFFFFFu);
    ASSERT_TRUE(ok(hwndDlg));
    EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 1000u);
    EXPECT_EQ(pWindow->oEngine.oView.xa, -2.0);
    EXPECT_EQ(pWindow->oEngine.oView.ya, -1.124633);
    EXPECT_EQ(pWindow->oEngine.oView.xdx, 3.0 / 1023);
    EXPECT_EQ(pWindow->oEngine.oView.ydx, 0.0);
    EXPECT_EQ(pWindow->oEngine.oView.dLimit, 100.0);
    finishRun(pWindow);
    ASSERT_EQ(oRec.pCalls(), 768u);
    EXPECT_EQ(oRec.pCallAt(0)->iMaxIterations, 1000u);
    EXPECT_EQ(oRec.pCallAt(0)->dYa, -1.124633);
    EXPECT_EQ(bitmapLine(pWindow, 700)[3], recorderPixel(4, 3));
}

TEST_F(settingsTest, OtherPlugin) {
    HWND hwndDlg = openDialog(pWindow);
    ASSERT_TRUE(pDisplay->selectItem(hwndDlg, IDD_METHOD, 1));
    unsigned int iCalls = oRec.pCalls();
    ASSERT_TRUE(ok(hwndDlg));
    EXPECT_EQ(pWindow->oEngine.oView.iIdSelected, 1u);
    EXPECT_EQ(pWindow->oEngine.oView.pPlugin->pFctCalculate, plugin(1)->oEntries.pFctCalculate);
    finishRun(pWindow);
    EXPECT_EQ(oRec.pCalls(), iCalls);
    EXPECT_EQ(oRec2.pCalls(), 768u);
    EXPECT_EQ(bitmapLine(pWindow, 10)[0], recorderPixel(99, 0));
    // The next dialog shows the plug-in now selected.
    hwndDlg = openDialog(pWindow);
    std::vector<std::string> vItems;
    LONG iSelected = -1;
    ASSERT_TRUE(pDisplay->controlItems(hwndDlg, IDD_METHOD, &vItems, &iSelected));
    EXPECT_EQ(iSelected, 1);
    EXPECT_TRUE(ok(hwndDlg));
}

TEST_F(settingsTest, RotatedBottomLine) {
    HWND hwndDlg = openDialog(pWindow);
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_YE, "1.0"));
    oRec.pReset(4, 0xFFFFFFFFu);
    ASSERT_TRUE(ok(hwndDlg));
    double dYdx = (1.0 - -1.124633) / 1023;
    EXPECT_EQ(pWindow->oEngine.oView.ydx, dYdx);
    EXPECT_EQ(pWindow->oEngine.oView.xdx, 3.0 / 1023);
    finishRun(pWindow);
    // The bottom line runs from (Xa, Ya) to (Xe, Ye); each next line starts one step to the left.
    EXPECT_EQ(oRec.pCallAt(0)->dXa, -2.0);
    EXPECT_EQ(oRec.pCallAt(0)->dYa, -1.124633);
    EXPECT_EQ(oRec.pCallAt(0)->dYdx, dYdx);
    EXPECT_EQ(oRec.pCallAt(1)->dXa, -2.0 - dYdx);
    EXPECT_EQ(oRec.pCallAt(1)->dYa, -1.124633 + 3.0 / 1023);
}

TEST_F(settingsTest, ZoomWhileOpen) {
    // OK untouched keeps the zoom.
    HWND hwndDlg = openDialog(pWindow);
    play(pWindow, vDragRight);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    finishRun(pWindow);
    double xa = pWindow->oEngine.oView.xa, xdx = pWindow->oEngine.oView.xdx;
    EXPECT_DOUBLE_EQ(xa, -2.0 + 256 * dXdx0);
    unsigned int iCalls = oRec.pCalls();
    ASSERT_TRUE(ok(hwndDlg));
    EXPECT_EQ(pWindow->oEngine.oView.xa, xa);
    EXPECT_EQ(pWindow->oEngine.oView.xdx, xdx);
    EXPECT_EQ(oRec.pCalls(), iCalls);

    // One changed field applies all the dialog's older coordinates, undoing a later zoom.
    hwndDlg = openDialog(pWindow);
    double dXaText = std::strtod(text(hwndDlg, IDD_XA).c_str(), nullptr);
    double dXeText = std::strtod(text(hwndDlg, IDD_XE).c_str(), nullptr);
    double dYaText = std::strtod(text(hwndDlg, IDD_YA).c_str(), nullptr);
    play(pWindow, vDragRight);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    finishRun(pWindow);
    EXPECT_GT(pWindow->oEngine.oView.xa, dXaText + 0.1);
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_ITERATIONS, "300"));
    ASSERT_TRUE(ok(hwndDlg));
    EXPECT_EQ(pWindow->oEngine.oView.xa, dXaText);
    EXPECT_EQ(pWindow->oEngine.oView.ya, dYaText);
    EXPECT_EQ(pWindow->oEngine.oView.xdx, (dXeText - dXaText) / 1023);
    EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 300u);
    finishRun(pWindow);
}

TEST_F(settingsTest, TwoDialogsApplyTheirOwnValues) {
    HWND hwndA = openDialog(pWindow);
    HWND hwndB = openDialog(pWindow);
    ASSERT_NE(hwndA, hwndB);
    ASSERT_EQ(dialogs(pWindow).size(), 2u);
    ASSERT_TRUE(pDisplay->typeText(hwndA, IDD_ITERATIONS, "300"));
    ASSERT_TRUE(pDisplay->typeText(hwndB, IDD_ITERATIONS, "400"));
    ASSERT_TRUE(pDisplay->typeText(hwndB, IDD_LIMIT, "4"));
    ASSERT_TRUE(ok(hwndA));
    EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 300u);
    EXPECT_EQ(pWindow->oEngine.oView.dLimit, 100.0);
    ASSERT_EQ(dialogs(pWindow).size(), 1u);
    ASSERT_TRUE(ok(hwndB));
    EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 400u);
    EXPECT_EQ(pWindow->oEngine.oView.dLimit, 4.0);
    EXPECT_TRUE(dialogs(pWindow).empty());
    finishRun(pWindow);
}

// ---- Remote calculation -------------------------------------------------------------------

TEST(requestTest, WireFormat) {
    // Line 10 of the default view on a 1024-pixel screen.
    structRequest oRequest = {1024, 255, 100.0, 0, 0, 0, 0, 256};
    oRequest.dXa = -2.0 - 0.0 * 10;
    oRequest.dYa = -1.1246334310850439 + (3.0 / 1023) * 10;
    oRequest.dXdx = 3.0 / 1023;
    oRequest.dYdx = 0.0;
    EXPECT_EQ(oRequest.dYa, -1.095307917888563);
    EXPECT_EQ(oRequest.dXdx, 0.002932551319648094);
    unsigned char ab[cbRequest];
    encodeRequest(oRequest, ab);
    const unsigned char abFirst[16] = {0x00, 0x04, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40};
    EXPECT_EQ(std::memcmp(ab, abFirst, 16), 0);
    double d;
    std::memcpy(&d, ab + 16, 8);
    EXPECT_EQ(d, -2.0);
    std::memcpy(&d, ab + 24, 8);
    EXPECT_EQ(d, -1.095307917888563);
    std::memcpy(&d, ab + 32, 8);
    EXPECT_EQ(d, 3.0 / 1023);
    std::memcpy(&d, ab + 40, 8);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(ab[48] | ab[49] << 8 | ab[50] << 16 | ab[51] << 24, 256);
}

namespace {

// A calculation server on one pipe: answers line j with bytes (j + k) mod 255 + 1, records
// what it was sent, and may break the connection after a number of lines.
struct fakeServer : pipeServer {
    std::atomic<unsigned int> iConnections{0};
    std::atomic<unsigned int> iLines{0};
    unsigned int iBreakAfter = 0xFFFFFFFFu;
    // After this many lines the next reply is cut to half its length and the connection ends.
    unsigned int iShortAfter = 0xFFFFFFFFu;
    // From this line on every reply waits until bRelease (or bStop) is set.
    unsigned int iHoldLine = 0xFFFFFFFFu;
    std::atomic<bool> bHeld{false}, bRelease{false};
    // When set, each reply waits until that server has served a line (at most 10 s), so that
    // both servers take part however the threads are scheduled.
    const fakeServer* pAwaitLineOf = nullptr;
    std::atomic<unsigned int> iDescriptions{0};
    char acDescription[64] = {};
    std::atomic<unsigned int> abRequested[1024] = {};
    unsigned char abLine10[cbRequest] = {};

    static BYTE pixel(unsigned int j, unsigned int k) { return (BYTE)((j + k) % 255 + 1); }

    void serve() override {
        std::vector<unsigned char> vLine;
        for (;;) {
            if (DosConnectNPipe(hPipe) != NO_ERROR || bStop)
                return;
            iConnections++;
            ULONG cb = 0;
            size_t i = 0;
            char c = 1;
            while (c != 0 && DosRead(hPipe, &c, 1, &cb) == NO_ERROR && cb == 1)
                if (i < sizeof(acDescription) - 1)
                    acDescription[i++] = c;
            if (c == 0)
                iDescriptions++;
            unsigned char ab[cbRequest];
            while (DosRead(hPipe, ab, cbRequest, &cb) == NO_ERROR && cb == cbRequest) {
                std::uint32_t iSizeX =
                    ab[0] | ab[1] << 8 | ab[2] << 16 | (std::uint32_t)ab[3] << 24;
                double dYa, dXdx;
                std::memcpy(&dYa, ab + 24, 8);
                std::memcpy(&dXdx, ab + 32, 8);
                // The line number from the line start: ya of the default view plus j steps.
                unsigned int j = (unsigned int)std::lround((dYa + (3.0 / 1023) * 383.5) / dXdx);
                if (j < 1024)
                    abRequested[j]++;
                if (j == 10)
                    std::memcpy(abLine10, ab, cbRequest);
                if (iLines.load() >= iBreakAfter)
                    break;
                if (j >= iHoldLine && j < 1024) {
                    bHeld = true;
                    while (!bRelease && !bStop)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                for (int iWait = 0;
                     pAwaitLineOf && pAwaitLineOf->iLines.load() == 0 && !bStop && iWait < 10000;
                     iWait++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                vLine.resize(iSizeX);
                for (unsigned int k = 0; k < iSizeX; k++)
                    vLine[k] = pixel(j, k);
                if (iLines.load() >= iShortAfter) {
                    DosWrite(hPipe, vLine.data(), iSizeX / 2, &cb);
                    break;
                }
                if (DosWrite(hPipe, vLine.data(), iSizeX, &cb) != NO_ERROR)
                    break;
                iLines++;
            }
            DosDisConnectNPipe(hPipe);
        }
    }
};

std::string pipeNameFor(const char* pWhat) {
    return std::string("\\PIPE\\tessra-client-test-") + std::to_string(getpid()) + "-" + pWhat;
}

} // namespace

class remoteTest : public viewerFixture {
protected:
    fakeServer oServer, oServer2;
    std::vector<std::string> pipes() override { return {pipeNameFor("a"), pipeNameFor("b")}; }
    // Which servers listen, and after how many lines the first breaks its connection.
    virtual bool secondListens() { return true; }
    virtual unsigned int breakAfter() { return 0xFFFFFFFFu; }
    // Whether the first server's replies wait for the second's first line.
    virtual bool bothServe() { return false; }
    void beforeWindows() override {
        oServer.iBreakAfter = breakAfter();
        if (bothServe())
            oServer.pAwaitLineOf = &oServer2;
        ASSERT_TRUE(oServer.start(pipeNameFor("a")));
        if (secondListens()) {
            ASSERT_TRUE(oServer2.start(pipeNameFor("b")));
        }
    }
    void TearDown() override {
        viewerFixture::TearDown();
        oServer.stop();
        oServer2.stop();
    }

    void expectPicture() {
        ASSERT_NE(pWindow->oEngine.pabCalculated, nullptr);
        for (int j = 0; j < pWindow->oEngine.iSizeY; j++)
            ASSERT_EQ(pWindow->oEngine.pabCalculated[j], 1) << j;
        for (LONG j : {0L, 10L, 500L, 767L}) {
            std::vector<BYTE> v = bitmapLine(pWindow, j);
            for (unsigned int k = 0; k < 1024; k += 101)
                ASSERT_EQ(v[k], fakeServer::pixel((unsigned)j, k)) << j << " " << k;
        }
        EXPECT_EQ(oRec.pCalls(), 0u); // never the local calculation
    }
};

// Both servers serve lines whatever the scheduling: the first one's replies wait for the
// second's first line.
class remoteBothServeTest : public remoteTest {
protected:
    bool bothServe() override { return true; }
};

TEST_F(remoteBothServeTest, TwoServersComputeThePicture) {
    finishRun(pWindow);
    expectPicture();
    // Reading the counters first orders the servers' other records before this thread.
    EXPECT_GE(oServer.iLines + oServer2.iLines, 768u);
    EXPECT_GT(oServer.iLines.load(), 0u);
    EXPECT_GT(oServer2.iLines.load(), 0u);
    EXPECT_STREQ(oServer.acDescription, "recorder");
    EXPECT_STREQ(oServer2.acDescription, "recorder");
    unsigned char abExpected[cbRequest];
    structRequest oRequest;
    fillRequest(&pWindow->oEngine, 10, &oRequest);
    encodeRequest(oRequest, abExpected);
    const fakeServer& s = oServer.abRequested[10] ? oServer : oServer2;
    EXPECT_EQ(std::memcmp(s.abLine10, abExpected, cbRequest), 0);
    // Every line was requested. A line is requested twice only when a client has run out of
    // new lines while the other still waits for that line's reply: each client does so at most
    // once for each line the other has in flight, wherever in the picture those lines are.
    unsigned int iAgain = 0;
    for (int j = 0; j < 768; j++) {
        unsigned int n = oServer.abRequested[j] + oServer2.abRequested[j];
        EXPECT_GE(n, 1u) << j;
        iAgain += n > 1 ? n - 1 : 0;
    }
    EXPECT_LE(iAgain, 2u * pWindow->oEngine.mostInFlight());
}

// A remote run that has ended leaves the next run's clients made, one per pipe in the list's
// order, and the next run takes them; clients made for another pipe list are dropped, and the
// run makes its own.
TEST_F(remoteTest, TheNextRunTakesTheClientsMadeAhead) {
    finishRun(pWindow);
    ASSERT_NE(pWindow->pSpareMaker, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return threadsOf(pWindow->chainSpareThreads).size() == 2; }, 10));
    std::set<TID> oMade = threadsOf(pWindow->chainSpareThreads);
    std::vector<std::string> vPipes;
    for (chainElement* p = pWindow->chainSpareThreads.pFirst; p; p = p->pSucc)
        vPipes.push_back(dynamic_cast<clientThread*>(p)->pPipeName);
    EXPECT_EQ(vPipes, pipes());
    for (unsigned int iRound = 0; iRound < 2; iRound++) {
        SCOPED_TRACE(iRound);
        pWindow->stopCalculation();
        unsigned int iBefore = oServer.iLines + oServer2.iLines;
        // With the thread chain's lock held, no client of the run can end and leave it.
        pWindow->chainThreads.getMutualExclusiveAccess();
        ASSERT_TRUE(pWindow->startCalculation());
        std::set<TID> oRunning = threadsOf(pWindow->chainThreads);
        pWindow->chainThreads.freeMutualExclusiveAccess();
        if (iRound == 0) {
            EXPECT_EQ(oRunning, oMade);
        } else {
            // The first pipe is no longer listed: the spares fit no more.
            ASSERT_EQ(oRunning.size(), 1u);
            EXPECT_EQ(oMade.count(*oRunning.begin()), 0u);
        }
        finishRun(pWindow);
        expectPicture();
        EXPECT_GE(oServer.iLines + oServer2.iLines, iBefore + 768u);
        ASSERT_TRUE(pumpUntil(
            [&] { return threadsOf(pWindow->chainSpareThreads).size() == 2u - iRound; }, 10));
        oMade = threadsOf(pWindow->chainSpareThreads);
        if (iRound == 0) {
            pProcess->chainPipes.getMutualExclusiveAccess();
            delete pProcess->chainPipes.pFirst;
            pProcess->chainPipes.freeMutualExclusiveAccess();
        }
    }
}

class remoteOneServerTest : public remoteTest {
protected:
    bool secondListens() override { return false; }
};

TEST_F(remoteOneServerTest, TheOtherClientComputesEveryLine) {
    finishRun(pWindow);
    expectPicture();
    EXPECT_EQ(oServer.iConnections.load(), 1u);
}

// The second server holds its replies until the first has broken its connection, so that
// the first serves its 40 lines whatever the two clients' pace.
class remoteBreakingServerTest : public remoteTest {
protected:
    unsigned int breakAfter() override { return 40; }
    void beforeWindows() override {
        oServer2.iHoldLine = 0;
        remoteTest::beforeWindows();
    }
};

// The lines the broken connection had on their way are asked for again by the other client.
TEST_F(remoteBreakingServerTest, AnUndeliveredLineIsRequestedAgain) {
    // The first client ends when its server breaks; the second still waits for its reply.
    ASSERT_TRUE(pumpUntil([&] { return threadCount(pWindow) == 1; }));
    EXPECT_EQ(oServer.iLines.load(), 40u);
    oServer2.bRelease = true;
    finishRun(pWindow);
    expectPicture();
    EXPECT_EQ(oServer.iLines.load(), 40u);
}

// A bitmap that never holds what is written (here: a presentation space without a bitmap, so
// writing and reading back both fail): every line is given up after its tries and left
// undelivered, each client goes on with the other lines and ends, and no client loops.
TEST_F(remoteTest, ALineThatNeverHoldsStaysUndeliveredAndTheClientsEnd) {
    finishRun(pWindow);
    pWindow->stopCalculation();
    unsigned int iBefore = oServer.iLines + oServer2.iLines;
    HDC hdc = DevOpenDC(pThread->hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    SIZEL oSize = {0, 0};
    HPS hpsEmpty = GpiCreatePS(pThread->hab, hdc, &oSize, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    ASSERT_NE(hpsEmpty, NULLHANDLE);
    HPS hpsSaved = pWindow->hpsBitmap;
    pWindow->hpsBitmap = hpsEmpty;
    ASSERT_TRUE(pWindow->startCalculation());
    finishRun(pWindow);
    pWindow->hpsBitmap = hpsSaved;
    GpiDestroyPS(hpsEmpty);
    DevCloseDC(hdc);
    for (int j = 0; j < pWindow->oEngine.iSizeY; j++)
        ASSERT_EQ(pWindow->oEngine.pabCalculated[j], 0) << j;
    // Each of the two clients asked for each line at most once: 768 new lines handed out
    // once, then every undelivered line once more by the client that had not tried it.
    unsigned int iServed = oServer.iLines + oServer2.iLines - iBefore;
    EXPECT_GE(iServed, 768u);
    EXPECT_LE(iServed, 2u * 768u);
}

class remoteShortReplyTest : public remoteTest {
protected:
    bool secondListens() override { return false; }
    void beforeWindows() override {
        oServer.iShortAfter = 30;
        remoteTest::beforeWindows();
    }
};

// A reply cut short ends that client; with the only other pipe unserved, the lines after it
// keep what the bitmap held and nothing loops.
TEST_F(remoteShortReplyTest, AShortReplyEndsTheClient) {
    finishRun(pWindow);
    unsigned int iDelivered = 0;
    for (int j = 0; j < pWindow->oEngine.iSizeY; j++)
        iDelivered += pWindow->oEngine.pabCalculated[j];
    EXPECT_EQ(iDelivered, 30u);
    EXPECT_EQ(pWindow->oEngine.pabCalculated[30], 0);
    EXPECT_EQ(oServer.iLines.load(), 30u);
    EXPECT_EQ(oServer.iConnections.load(), 1u);
}

class remoteEmptyNameTest : public remoteTest {
protected:
    std::vector<std::string> pipes() override { return {""}; }
    void beforeWindows() override {}
};

// An empty pipe name (an empty line in the pipe list): the client's wait fails and it ends
// without having taken a line; the local calculation is never used instead.
TEST_F(remoteEmptyNameTest, TheClientEndsWithoutALine) {
    finishRun(pWindow);
    EXPECT_EQ(pWindow->oEngine.iLine, 0u);
    for (int j = 0; j < pWindow->oEngine.iSizeY; j++)
        ASSERT_EQ(pWindow->oEngine.pabCalculated[j], 0) << j;
    EXPECT_EQ(oRec.pCalls(), 0u);
}

class remoteHeldLineTest : public remoteTest {
protected:
    bool secondListens() override { return false; }
    void beforeWindows() override {
        oServer.iHoldLine = 5;
        remoteTest::beforeWindows();
    }
};

// stopCalculation while a client waits for its reply: the client is gone when it returns,
// the window's lock is free for another thread at once, and the run can start again with a
// new connection that sends the description again.
TEST_F(remoteHeldLineTest, StopWhileAClientWaitsForItsReply) {
    ASSERT_TRUE(pumpUntil([&] { return oServer.bHeld.load(); }));
    pWindow->stopCalculation();
    EXPECT_EQ(threadCount(pWindow), 0u);
    EXPECT_EQ(pWindow->oEngine.pabCalculated[5], 0);
    std::atomic<APIRET> rc{1};
    std::thread other([&] {
        rc = DosRequestMutexSem(pWindow->oEngine.oMtx.hMtxAccess, 1000);
        if (rc == NO_ERROR)
            DosReleaseMutexSem(pWindow->oEngine.oMtx.hMtxAccess);
    });
    other.join();
    EXPECT_EQ(rc.load(), (APIRET)NO_ERROR);

    oServer.bRelease = true;
    ASSERT_TRUE(pWindow->startCalculation());
    finishRun(pWindow);
    expectPicture();
    EXPECT_EQ(oServer.iConnections.load(), 2u);
    EXPECT_EQ(oServer.iDescriptions.load(), 2u);
}

class remoteMidRunTest : public remoteTest {
protected:
    void beforeWindows() override {
        oServer.iHoldLine = oServer2.iHoldLine = 300;
        remoteTest::beforeWindows();
    }
};

// A change of parameters mid-run (as the settings dialog applies it: stop, change, start)
// ends every client; the new run connects anew on both pipes and sends the description again.
TEST_F(remoteMidRunTest, ANewRunMidwayConnectsAnewAndResendsTheDescription) {
    ASSERT_TRUE(pumpUntil([&] { return oServer.bHeld || oServer2.bHeld; }));
    // Both clients have named the fractal, so the stop meets them after their descriptions.
    ASSERT_TRUE(pumpUntil([&] { return oServer.iDescriptions + oServer2.iDescriptions == 2u; }));
    pWindow->stopCalculation();
    EXPECT_EQ(threadCount(pWindow), 0u);
    oServer.bRelease = oServer2.bRelease = true;
    pWindow->oEngine.oView.iMaxIterations = 300;
    ASSERT_TRUE(pWindow->startCalculation());
    finishRun(pWindow);
    expectPicture();
    // A client that found no line left has ended once its description was sent; its server
    // may read the description only afterwards.
    EXPECT_TRUE(
        pumpUntil([&] { return oServer.iDescriptions + oServer2.iDescriptions >= 4u; }, 10));
    EXPECT_EQ(oServer.iConnections + oServer2.iConnections, 4u);
    EXPECT_EQ(oServer.iDescriptions + oServer2.iDescriptions, 4u);
}

class remoteTwoWindowsTest : public remoteTest {
protected:
    bool secondListens() override { return false; }
};

// Two windows on the same pipes: each starts its own clients; with one server instance the
// clients wait for it in turn (the unserved pipe's clients end at once), and both pictures
// are complete.
TEST_F(remoteTwoWindowsTest, EachWindowHasItsOwnClients) {
    menuWindowTree* pSecond = new menuWindowTree(pThread, 0, (char*)"Tessra");
    ASSERT_NE(pSecond, nullptr);
    ASSERT_TRUE(pSecond->init());
    finishRun(pWindow);
    finishRun(pSecond);
    expectPicture();
    for (int j = 0; j < pSecond->oEngine.iSizeY; j++)
        ASSERT_EQ(pSecond->oEngine.pabCalculated[j], 1) << j;
    EXPECT_EQ(oServer.iConnections.load(), 2u);
    EXPECT_GE(oServer.iLines.load(), 2u * 768u);
}

// ---- The whole program --------------------------------------------------------------------

// Run as the program runs: after the last window closes the plug-ins are unloaded and the
// result is 0.
TEST(programTest, ClosingTheLastWindowEndsWithZero) {
    headlessDisplay oDisplay(640, 480);
    char acList[] = "/tmp/tessra-client-program-XXXXXX";
    int fd = mkstemp(acList);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(acList) << PLUGIN_RECORDER << "\n";
    char acErr[] = "/tmp/tessra-client-stderr-XXXXXX";
    int fdErr = mkstemp(acErr);
    ASSERT_GE(fdErr, 0);

    // Closes the viewer window once it has shown its first lines.
    std::atomic<bool> bClosed{false};
    std::thread closer([&] {
        for (int i = 0; i < 20000 && !bClosed; i++) {
            for (HWND hwnd : oDisplay.windows())
                if (oDisplay.title(hwnd) == "Tessra" && oDisplay.windowPixel(hwnd, 3, 0) != 0) {
                    oDisplay.askClose(hwnd);
                    bClosed = true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::fflush(stderr);
    int fdSaved = dup(2);
    dup2(fdErr, 2);
    char acProgram[] = "client";
    char* apArgv[] = {acProgram, acList, nullptr};
    int iResult = clientMain(2, apArgv);
    std::fflush(stderr);
    dup2(fdSaved, 2);
    close(fdSaved);
    bClosed = true;
    closer.join();

    EXPECT_EQ(iResult, 0);
    std::ifstream is(acErr);
    std::string sErr((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sErr, "[recorder unloaded]\n");
    close(fdErr);
    unlink(acErr);
    unlink(acList);
}
