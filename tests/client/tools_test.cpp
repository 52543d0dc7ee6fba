// The viewer as a tool, in process on the headless display: the pop-up menu's further items and
// their enabling, Back after a zoom and after settings, Back in a new window, the window's own
// palette and the colour cycling, Save and Open Picture through the file dialog, damaged files,
// the accelerators, and the settings dialog's feedback on a field it cannot read.
#include "viewerFixture.hpp"

#include "picture/picture.hpp"
#include "platform/palettes.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

namespace {

// Compares doubles by representation: 0.0 and -0.0 count as different and a NaN equals a NaN with
// the same bits, both unlike ==. The bytes are copied because reading a double through an integer
// pointer would break the aliasing rules.
std::uint64_t bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// Gives the palette a window is expected to show for built-in palette i after iOffset cycling
// steps. Slot 0 stays put; only the 255 slots from 1 to 255 rotate.
std::vector<ULONG> paletteEntries(unsigned int i, unsigned int iOffset = 0) {
    std::vector<ULONG> base(256), v(256);
    builtinPaletteEntries(i, base.data());
    v[0] = base[0];
    // With iOffset 5, slot 1 takes base[1 + 5] = base[6], and slot 255 wraps round to base[1 + 259
    // % 255] = base[5]. The modulus is 255 and not 256 because slot 0 takes no part; offset 0
    // gives the palette unchanged.
    for (unsigned int s = 1; s < 256; ++s)
        v[s] = base[1 + (s - 1 + iOffset) % 255];
    return v;
}

// Gives each test a finished first picture and a directory of its own for files, so that no test
// sees pictures written by another. The helpers drive the window through the display where they
// can and read the engine's state directly for comparison.
class toolsTest : public viewerFixture {
protected:
    // The order matters: the tests select the second plug-in by index 1, in the dialog's method
    // list, in iIdSelected and in plugin(1), and expect index 0 at the start.
    std::vector<std::string> plugins() override { return {PLUGIN_RECORDER, PLUGIN_RECORDER2}; }
    std::string sDir;

    // The base fixture has to come first, since finishRun needs its window. A failed ASSERT here
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        viewerFixture::SetUp();
        // A writable array, because mkdtemp replaces the six X in place; a string literal must not
        // be passed to it.
        char acDir[] = "/tmp/tessra-tools-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        sDir = acDir;
        finishRun(pWindow);
    }
    // The files go before the directory, because rmdir removes only an empty one. Skipping names
    // with a leading dot also keeps unlink away from the entries . and .. that readdir delivers.
    void TearDown() override {
        viewerFixture::TearDown();
        if (DIR* d = opendir(sDir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((sDir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(sDir.c_str());
    }
    // Only joins the names and creates nothing, so it also serves for files that must not exist,
    // such as missing.png or no/such.png.
    std::string path(const char* psz) { return sDir + "/" + psz; }

    // Press, move and release must come in this order to leave a zoom rectangle behind. The zoom
    // items are disabled without one, so a test drags before it chooses IDM_ZOOM_OLD or
    // IDM_ZOOM_NEW.
    void drag(menuWindowTree* pW, LONG xa, LONG ya, LONG xe, LONG ye) {
        pDisplay->pressButton(pW->hwndFrame, 1, xa, ya);
        pDisplay->movePointer(pW->hwndFrame, xe, ye);
        pDisplay->releaseButton(pW->hwndFrame, 1, xe, ye);
        settle();
    }
    // Joins the engine's lines from 0 to iSizeY - 1, which is the order readPicture delivers, so
    // the two can be compared directly. It reads the computed picture, not the screen, and so
    // leaves out the zoom rectangle.
    static std::vector<BYTE> bitmap(menuWindowTree* pW) {
        std::vector<BYTE> v;
        for (LONG y = 0; y < pW->oEngine.iSizeY; ++y) {
            std::vector<BYTE> line = bitmapLine(pW, y);
            v.insert(v.end(), line.begin(), line.end());
        }
        return v;
    }
    // Demands identical bits for the coordinates and the limit, since a view that is put back must
    // not pass through any rounding. The plug-in is compared by pointer as well as by index,
    // because the two are separate fields and could drift apart.
    static bool sameView(const planeView& a, const planeView& b) {
        return a.iIdSelected == b.iIdSelected && a.pPlugin == b.pPlugin &&
               bits(a.xa) == bits(b.xa) && bits(a.ya) == bits(b.ya) && bits(a.xdx) == bits(b.xdx) &&
               bits(a.ydx) == bits(b.ydx) && bits(a.dLimit) == bits(b.dLimit) &&
               a.iMaxIterations == b.iMaxIterations;
    }
    // The menu as the display shows it, by item id.
    displayMenuItem shownItem(menuWindowTree* pW, USHORT id) {
        // Opens the menu anew for each query, so the item is seen as the window prepares it at
        // that moment, and dismisses it afterwards so that the next query starts without an open
        // menu.
        pDisplay->click(pW->hwndFrame, 2, 50, 50);
        settle();
        // An id that is not in the menu returns this value-initialised item, which looks enabled
        // and unchecked; should an id occur twice, the later item wins.
        displayMenuItem found{};
        for (const displayMenuItem& item : pDisplay->menuItems())
            if (item.id == id)
                found = item;
        pDisplay->dismissMenu();
        settle();
        return found;
    }
};

TEST_F(toolsTest, theMenuShowsTheToolsAfterTheFirstThreeItemsWithTheirState) {
    pDisplay->click(pWindow->hwndFrame, 2, 50, 50);
    settle();
    ASSERT_TRUE(pDisplay->menuIsOpen());
    // Separators and the ends of submenus both appear as empty texts in this list, which is why
    // the flags of some of these positions are checked separately below.
    std::vector<std::string> expected = {
        "Zoom - Old Window", "Zoom - New Window", "Settings", "", "Back\tBackspace", "Palette"};
    for (ULONG i = 0; i < builtinPaletteCount(); ++i)
        expected.push_back(builtinPaletteName(i));
    expected.insert(expected.end(),
                    {"", "Load...", "", "Cycle Colours\tC", "Save Picture...\tCtrl+S",
                     "Open Picture...\tCtrl+O", "Location...\tCtrl+L", "Close Window\tCtrl+W",
                     "Close All\tCtrl+Q", "Colouring", "Bands", "Smooth", "Distance", "",
                     "Density and Offset...\tCtrl+K", "Deep views are coloured as Bands", ""});
    EXPECT_EQ(pDisplay->menuItemTexts(), expected);
    // The palette names start at index 6, so everything after them shifts with their number. With
    // 5 palettes, the separator is at 6 + 5 = 11, Load... at 12, the end of the submenu at 13 and
    // Colouring at 15 + 5 = 20.
    std::vector<displayMenuItem> items = pDisplay->menuItems();
    ASSERT_EQ(items.size(), expected.size());
    EXPECT_TRUE(items[3].bSeparator);
    EXPECT_TRUE(items[5].bSubmenu);
    EXPECT_TRUE(items[6 + builtinPaletteCount()].bSeparator);
    EXPECT_TRUE(items[8 + builtinPaletteCount()].bEndSubmenu);
    EXPECT_TRUE(items[15 + builtinPaletteCount()].bSubmenu) << "Colouring";
    EXPECT_TRUE(items[items.size() - 2].bDisabled) << "the note on deep views";
    EXPECT_TRUE(items.back().bEndSubmenu);
    pDisplay->dismissMenu();
    settle();

    // Enabling and checks: (item, disabled, checked) in each state.
    struct itemState {
        USHORT id;
        bool bDisabled, bChecked;
    };
    // Uses EXPECT and not ASSERT, so one run reports every wrong item of a state, with the state's
    // name and the item's id in the message.
    auto expectItems = [&](const char* pszWhen, std::vector<itemState> v) {
        for (const itemState& s : v) {
            displayMenuItem item = shownItem(pWindow, s.id);
            EXPECT_EQ(item.bDisabled, s.bDisabled) << pszWhen << ": item " << s.id;
            EXPECT_EQ(item.bChecked, s.bChecked) << pszWhen << ": item " << s.id;
        }
    };
    expectItems("at the start", {{IDM_ZOOM_OLD, true, false},
                                 {IDM_ZOOM_NEW, true, false},
                                 {IDM_SETTINGS, false, false},
                                 {IDM_BACK, true, false},
                                 {IDM_PALETTE_FIRST, false, true},
                                 {IDM_PALETTE_FIRST + 1, false, false},
                                 {IDM_CYCLE, false, false},
                                 {IDM_SAVE, false, false},
                                 {IDM_OPEN, false, false}});
    // Supplies the rectangle the zoom needs. The zoom uses it up, so the next table expects
    // IDM_ZOOM_OLD to be disabled again while Back has become available.
    drag(pWindow, 500, 380, 600, 380);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 3));
    ASSERT_TRUE(choose(pWindow, IDM_CYCLE));
    expectItems("after a zoom, a palette and cycling", {{IDM_ZOOM_OLD, true, false},
                                                        {IDM_BACK, false, false},
                                                        {IDM_PALETTE_FIRST, false, false},
                                                        {IDM_PALETTE_FIRST + 3, false, true},
                                                        {IDM_CYCLE, false, true}});
    // The second choice of IDM_CYCLE switches cycling off. One Back is then enough to disable Back
    // again, which shows that neither the palette nor the cycling put a view into the history.
    ASSERT_TRUE(choose(pWindow, IDM_CYCLE));
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    expectItems("back at the start", {{IDM_BACK, true, false}, {IDM_CYCLE, false, false}});
    EXPECT_FALSE(choose(pWindow, IDM_BACK)) << "a disabled Back cannot be chosen";
}

TEST_F(toolsTest, backRestoresTheViewBeforeEachZoomAndSettingsChange) {
    finishRun(pWindow);
    planeView v0 = pWindow->currentView();
    drag(pWindow, 512, 384, 768, 384);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    finishRun(pWindow);
    planeView v1 = pWindow->currentView();
    // Without a real difference between the two views, the comparisons after Back would pass even
    // if Back did nothing.
    ASSERT_FALSE(sameView(v0, v1));

    // A settings change of plug-in and iterations.
    pWindow->stopCalculation();
    // The push has to come before the fields change, because it is the old view that Back must
    // find; pushed afterwards, the changed view would be on top.
    pWindow->pushView();
    // The index and the entry pointer must name the same plug-in, so they are changed together
    // while the calculation is stopped.
    pWindow->oEngine.oView.iIdSelected = 1;
    pWindow->oEngine.oView.pPlugin = &plugin(1)->oEntries;
    pWindow->oEngine.oView.iMaxIterations = 1000;
    pWindow->startCalculation();
    finishRun(pWindow);
    planeView v2 = pWindow->currentView();
    // One entry comes from the zoom and one from pushView above, so exactly two Backs are
    // possible.
    EXPECT_EQ(pWindow->vHistory.size(), 2u);

    // Back, back: the same views to the bit, each computed again.
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    // Compared before the run is finished: the view must be in place as soon as the command has
    // been handled, whatever the state of the calculation.
    EXPECT_TRUE(sameView(pWindow->currentView(), v1));
    finishRun(pWindow);
    // Starts the count afresh, so that the calls checked below belong to this Back alone: one per
    // line of the picture. The 7 is also given to recorderPixel, which ties the pixel to the run
    // after this reset.
    oRec.pReset(7, 0xFFFFFFFFu);
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    EXPECT_TRUE(sameView(pWindow->currentView(), v0));
    finishRun(pWindow);
    EXPECT_EQ(oRec.pCalls(), (unsigned int)pWindow->oEngine.iSizeY)
        << "the old view is computed anew";
    EXPECT_EQ(bitmapLine(pWindow, 0)[0], recorderPixel(7, 0));
    // Both entries are used up, so a third Back is refused and the first view must stay as it is.
    EXPECT_FALSE(choose(pWindow, IDM_BACK));
    EXPECT_TRUE(sameView(pWindow->currentView(), v0));
    (void)v2;
}

// Takes the same way as a user, through the dialog's controls, where the test before it changes
// the view directly. OK has to remember the old view by itself, as nothing here calls pushView.
TEST_F(toolsTest, theSettingsDialogsOkRemembersTheViewForBack) {
    planeView v0 = pWindow->currentView();
    ASSERT_TRUE(choose(pWindow, IDM_SETTINGS));
    std::vector<settingsDlg*> vDialogs = dialogs(pWindow);
    // Guards against an empty list, for which back() would be undefined; the ASSERT then reports
    // the missing dialog.
    HWND hwndDlg = vDialogs.empty() ? NULLHANDLE : vDialogs.back()->hwndClient;
    ASSERT_NE(hwndDlg, NULLHANDLE);
    ASSERT_TRUE(pDisplay->selectItem(hwndDlg, IDD_METHOD, 1));
    ASSERT_TRUE(pDisplay->typeText(hwndDlg, IDD_ITERATIONS, "999"));
    settle();
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_OK));
    settle();
    finishRun(pWindow);
    EXPECT_EQ(pWindow->oEngine.oView.iIdSelected, 1u);
    EXPECT_EQ(pWindow->oEngine.oView.iMaxIterations, 999u);
    ASSERT_TRUE(choose(pWindow, IDM_BACK));
    EXPECT_TRUE(sameView(pWindow->currentView(), v0));
    // Beyond the index and the pointer, this checks that the function which will be called is
    // really the first plug-in's.
    EXPECT_EQ(pWindow->oEngine.oView.pPlugin->pFctCalculate, plugin(0)->oEntries.pFctCalculate);
}

// The new window gets a copy of the parent's history with the parent's present view on top. After
// one zoom the parent holds v0 and shows v1, so the new window starts with v0 and v1, and its two
// Backs show v1 and then v0.
TEST_F(toolsTest, aNewWindowStartsWithItsParentsHistoryAndItsViewOnTop) {
    planeView v0 = pWindow->currentView();
    drag(pWindow, 512, 384, 700, 384);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    finishRun(pWindow);
    planeView v1 = pWindow->currentView();
    drag(pWindow, 300, 300, 400, 350);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pNew = window(1);
    finishRun(pNew);
    EXPECT_EQ(pNew->vHistory.size(), 2u);
    EXPECT_FALSE(itemDisabled(pNew, IDM_BACK));
    EXPECT_EQ(pWindow->vHistory.size(), 1u) << "the parent keeps its own history";
    ASSERT_TRUE(choose(pNew, IDM_BACK));
    EXPECT_TRUE(sameView(pNew->currentView(), v1)) << "Back shows where the window came from";
    // The run started by the first Back is not waited for, so this second Back may arrive while it
    // is still going on.
    ASSERT_TRUE(choose(pNew, IDM_BACK));
    EXPECT_TRUE(sameView(pNew->currentView(), v0));
    EXPECT_TRUE(itemDisabled(pNew, IDM_BACK));
    finishRun(pNew);
}

TEST_F(toolsTest, aPaletteColoursOnlyItsWindowAndCyclingMovesColoursNotPixels) {
    fullSize(pWindow);
    drag(pWindow, 512, 384, 600, 420);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    menuWindowTree* pOther = window(1);
    ASSERT_NE(pOther, nullptr);
    finishRun(pOther);
    // Chosen while both windows are open: the other window must keep palette 0, here and again
    // while this one cycles.
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 2));
    EXPECT_EQ(pDisplay->windowPalette(pWindow->hwndFrame), paletteEntries(2));
    EXPECT_EQ(pDisplay->windowPalette(pOther->hwndFrame), paletteEntries(0));

    // The zoom rectangle is on the screen; cycling moves the colours under it.
    std::vector<BYTE> pixels = pDisplay->windowPixels(pWindow->hwndFrame);
    std::vector<BYTE> bitmapBefore = bitmap(pWindow);
    // Confirms that the outline is part of the pixels just taken; otherwise the later comparison
    // would say nothing about it.
    ASSERT_EQ(pWindow->eZoomState, 3u);
    pDisplay->giveFocus(pWindow->hwndFrame); // the new window took it
    settle();
    // Lower case starts the cycling and upper case ends it further down, so both forms of the key
    // are covered.
    pDisplay->typeKey(pWindow->hwndFrame, 'c', 0, KC_CHAR);
    settle();
    ASSERT_TRUE(pWindow->bCycling);
    // Forward, one slot a step: each position seen is the one before plus one (a few when
    // steps came between two looks), never one back (254 ahead).
    unsigned int iSeen = pWindow->iCycleOffset, cMoves = 0;
    ASSERT_TRUE(pumpUntil(
        [&] {
            unsigned int i = pWindow->iCycleOffset;
            if (i != iSeen) {
                // Distance forward on a ring of 255 positions. From 254 to 0 it is (0 + 255 - 254)
                // % 255 = 1, while a step back from 5 to 4 gives 254 and fails. Adding 255 first
                // keeps the unsigned difference from going below zero.
                EXPECT_LE((i + 255 - iSeen) % 255, 3u) << iSeen << " to " << i;
                iSeen = i;
                cMoves++;
            }
            return cMoves >= 5;
        },
        10));
    // Makes sure the offset is not 0, where the rotated palette equals the plain one and the check
    // below could not tell cycling from standing still.
    ASSERT_TRUE(pumpUntil([&] { return pWindow->iCycleOffset >= 5; }, 10));
    // Read directly before the palette with no settle between them, so both belong to the same
    // step.
    unsigned int iOffset = pWindow->iCycleOffset;
    EXPECT_EQ(pDisplay->windowPalette(pWindow->hwndFrame), paletteEntries(2, iOffset));
    // The pixels are palette slots and not colours, so they must stay equal although the palette
    // has moved.
    EXPECT_EQ(pDisplay->windowPixels(pWindow->hwndFrame), pixels) << "outline and picture stay";
    EXPECT_EQ(bitmap(pWindow), bitmapBefore);
    EXPECT_EQ(pDisplay->windowPalette(pOther->hwndFrame), paletteEntries(0));
    // A palette chosen while cycling keeps the cycle's position.
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 1));
    // Read again, because cycling may have gone on while the menu command was handled.
    iOffset = pWindow->iCycleOffset;
    EXPECT_EQ(pDisplay->windowPalette(pWindow->hwndFrame), paletteEntries(1, iOffset));
    pDisplay->typeKey(pWindow->hwndFrame, 'C', 0, KC_CHAR);
    settle();
    EXPECT_FALSE(pWindow->bCycling);
    // The position is noted before a further settle, so that a step still waiting when cycling
    // stopped would show up as a change.
    iOffset = pWindow->iCycleOffset;
    settle(30);
    EXPECT_EQ(pWindow->iCycleOffset, iOffset) << "no step after cycling stopped";
    EXPECT_EQ(bitmap(pWindow), bitmapBefore);
}

TEST_F(toolsTest, saveAndOpenKeepTheViewToTheBitAndOpenComputesTheSamePicture) {
    drag(pWindow, 400, 300, 477, 351); // a turned zoom, so that every value has many digits
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    finishRun(pWindow);
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 4));
    std::string p = path("saved.png");
    // The answer has to be ready before the key is typed, because the command opens the dialog
    // while the messages are handled. 0x13 is the control character of S: 0x53 & 0x1F = 0x13.
    pDisplay->answerFileDialog(p.c_str());
    pDisplay->typeKey(pWindow->hwndFrame, 0x13, 0, KC_CHAR | KC_CTRL); // Ctrl+S
    settle();
    ASSERT_EQ(pDisplay->fileDialogRequests().size(), 1u);
    EXPECT_TRUE(pDisplay->fileDialogRequests()[0].bSave);
    EXPECT_TRUE(pDisplay->messageBoxes().empty());

    pictureView view{};
    std::vector<unsigned char> pixels;
    int cx = 0, cy = 0;
    unsigned char abRGB[256][3];
    // Reads the file with the picture library itself, so that an error made alike in the viewer's
    // saving and opening could not hide.
    ASSERT_EQ(readPicture(p.c_str(), &view, &pixels, &cx, &cy, abRGB, nullptr, 0), pictureOk);
    EXPECT_EQ(cx, pWindow->oEngine.iSizeX);
    EXPECT_EQ(cy, pWindow->oEngine.iSizeY);
    EXPECT_EQ(pixels, bitmap(pWindow));
    std::vector<ULONG> shown = pDisplay->windowPalette(pWindow->hwndFrame);
    // Packs red, green and blue into the form the window's palette uses: 0x12, 0x34, 0x56 become
    // 0x123456.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(((ULONG)abRGB[i][0] << 16) | ((ULONG)abRGB[i][1] << 8) | abRGB[i][2], shown[i]);
    EXPECT_STREQ(view.acPlugin, "recorder");
    EXPECT_STREQ(view.acPalette, builtinPaletteName(4));
    EXPECT_EQ(bits(view.oView.xa), bits(pWindow->oEngine.oView.xa));
    EXPECT_EQ(bits(view.oView.ya), bits(pWindow->oEngine.oView.ya));
    EXPECT_EQ(bits(view.oView.xdx), bits(pWindow->oEngine.oView.xdx));
    EXPECT_EQ(bits(view.oView.ydx), bits(pWindow->oEngine.oView.ydx));
    EXPECT_EQ(bits(view.oView.dLimit), bits(pWindow->oEngine.oView.dLimit));
    EXPECT_EQ(view.oView.iMaxIterations, pWindow->oEngine.oView.iMaxIterations);
    EXPECT_EQ(view.bLinesMultiplied, 0u);

    // Open: a new window with the file's view and palette, computed anew.
    planeView vSaved = pWindow->currentView();
    // The first window's run is finished, so the increase comes from the opened window alone. One
    // call per line shows that the picture was computed and not copied from the file's pixels.
    unsigned int cCallsBefore = oRec.pCalls();
    pDisplay->answerFileDialog(p.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_OPEN));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pOpened = window(1);
    finishRun(pOpened);
    EXPECT_TRUE(sameView(pOpened->currentView(), vSaved));
    EXPECT_EQ(pOpened->iPalette, 4u);
    EXPECT_EQ(oRec.pCalls() - cCallsBefore, (unsigned int)pOpened->oEngine.iSizeY);
    EXPECT_EQ(bitmap(pOpened), pixels);
    // Unlike a window made by a zoom, an opened one has no parent's view to go back to.
    EXPECT_EQ(pOpened->vHistory.size(), 0u);
    EXPECT_TRUE(pDisplay->messageBoxes().empty());
}

// Iteration limits above 65535, as the renderer writes them, are opened and computed as
// they are, and the new window's settings dialog shows them.
TEST_F(toolsTest, openKeepsIterationLimitsAboveAShort) {
    // A 16-bit field would turn 70000 into 70000 - 65536 = 4464 and the second limit into 65535.
    // The second is also the largest unsigned 32-bit value, which a signed field would show as -1.
    for (unsigned int iLimit : {70000u, 4294967295u}) {
        SCOPED_TRACE(iLimit);
        pictureView view{};
        std::snprintf(view.acPlugin, sizeof view.acPlugin, "recorder");
        std::snprintf(view.acPalette, sizeof view.acPalette, "Tessra");
        view.oView.xa = -1;
        view.oView.xdx = 0.001;
        view.oView.iMaxIterations = iLimit;
        view.oView.dLimit = 4;
        unsigned char abRGB[256][3] = {};
        unsigned char abPixels[4] = {1, 2, 3, 4};
        std::string p = path("many.png");
        ASSERT_EQ(writePicture(p.c_str(), view, abPixels, 2, 2, 2, abRGB, nullptr, 0), pictureOk);
        // Empties the record, so that call 0 below is the first one made for the opened window.
        oRec.pReset(4, 0xFFFFFFFFu);
        pDisplay->answerFileDialog(p.c_str());
        ASSERT_TRUE(choose(pWindow, IDM_OPEN));
        ASSERT_EQ(windows().size(), 2u);
        menuWindowTree* pOpened = window(1);
        finishRun(pOpened);
        EXPECT_EQ(pOpened->oEngine.oView.iMaxIterations, iLimit);
        ASSERT_GT(oRec.pCalls(), 0u);
        // Checks what the plug-in was really given; the window's own field alone could be right
        // while the value was cut short on the way.
        EXPECT_EQ(oRec.pCallAt(0)->iMaxIterations, iLimit);
        ASSERT_TRUE(choose(pOpened, IDM_SETTINGS));
        std::vector<settingsDlg*> vDialogs = dialogs(pOpened);
        ASSERT_FALSE(vDialogs.empty());
        std::string sShown;
        ASSERT_TRUE(pDisplay->controlText(vDialogs.back()->hwndClient, IDD_ITERATIONS, &sShown));
        EXPECT_EQ(sShown, std::to_string(iLimit));
        // OK reads the field's text back into a number, so this catches a limit that is displayed
        // correctly but not accepted or not read in full.
        ASSERT_TRUE(pDisplay->pressButton(vDialogs.back()->hwndClient, DID_OK));
        settle();
        EXPECT_EQ(pOpened->oEngine.oView.iMaxIterations, iLimit)
            << "OK without a change keeps the limit";
        // Each round expects exactly two windows and takes the opened one as window(1), so this
        // one has to be gone before the next file is opened.
        pDisplay->askClose(pOpened->hwndFrame);
        settle();
        ASSERT_EQ(windows().size(), 1u);
    }
}

// A picture saved with its colours cycled opens with the colours it was saved with.
TEST_F(toolsTest, aCycledPictureOpensWithTheColoursItWasSavedWith) {
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 3));
    ASSERT_TRUE(choose(pWindow, IDM_CYCLE));
    ASSERT_TRUE(pumpUntil([&] { return pWindow->iCycleOffset >= 7; }, 10));
    // Cycling is stopped before the offset is read, so offset, palette and saved file all describe
    // the same position.
    ASSERT_TRUE(choose(pWindow, IDM_CYCLE));
    unsigned int iOffset = pWindow->iCycleOffset;
    std::vector<ULONG> shown = pDisplay->windowPalette(pWindow->hwndFrame);
    ASSERT_EQ(shown, paletteEntries(3, iOffset));
    std::string p = path("cycled.png");
    pDisplay->answerFileDialog(p.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    pDisplay->answerFileDialog(p.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_OPEN));
    ASSERT_EQ(windows().size(), 2u);
    menuWindowTree* pOpened = window(1);
    finishRun(pOpened);
    EXPECT_EQ(pOpened->iPalette, 3u);
    // Only the position is taken over: the opened window shows the shifted colours but, as checked
    // below, does not start cycling by itself.
    EXPECT_EQ(pOpened->iCycleOffset, iOffset);
    EXPECT_EQ(pDisplay->windowPalette(pOpened->hwndFrame), shown);
    EXPECT_FALSE(pOpened->bCycling);
    EXPECT_TRUE(pDisplay->messageBoxes().empty());
}

// A picture of another size than the screen opens with its whole region in the window, centred,
// as large as the window allows, turned as it was.
TEST_F(toolsTest, aPictureOfAnotherSizeOpensWithItsWholeRegionInTheWindow) {
    struct size {
        int cx, cy;
    };
    // One common shape, one tall and one very wide, so that the fit is tried with different
    // proportions of region and window.
    for (size o : {size{640, 480}, size{300, 700}, size{2048, 200}}) {
        SCOPED_TRACE(std::to_string(o.cx) + "x" + std::to_string(o.cy));
        pictureView view{};
        std::snprintf(view.acPlugin, sizeof view.acPlugin, "recorder");
        std::snprintf(view.acPalette, sizeof view.acPalette, "Tessra");
        view.oView.xa = -1.5;
        view.oView.ya = -0.75;
        view.oView.xdx = 0.004;
        view.oView.ydx = 0.001; // turned
        view.oView.iMaxIterations = 50;
        view.oView.dLimit = 4;
        // The content plays no part here, since only the view of the opened window is compared;
        // the buffer merely has to hold cx * cy bytes.
        std::vector<unsigned char> vPixels((std::size_t)o.cx * (std::size_t)o.cy, 1);
        unsigned char abRGB[256][3] = {};
        std::string p = path("other.png");
        ASSERT_EQ(
            writePicture(p.c_str(), view, vPixels.data(), o.cx, o.cy, o.cx, abRGB, nullptr, 0),
            pictureOk);
        pDisplay->answerFileDialog(p.c_str());
        ASSERT_TRUE(choose(pWindow, IDM_OPEN));
        ASSERT_EQ(windows().size(), 2u);
        menuWindowTree* pOpened = window(1);
        finishRun(pOpened);
        RECTL rcl{};
        ASSERT_TRUE(WinQueryWindowRect(pOpened->hwndClient, &rcl));
        // What can be seen is limited both by the client area and by the size of the bitmap, so
        // the smaller of the two counts in each direction.
        double cxShown = (double)std::min<LONG>(rcl.xRight, pOpened->oEngine.iSizeX);
        double cyShown = (double)std::min<LONG>(rcl.yTop, pOpened->oEngine.iSizeY);
        // The file's corners in the new window's pixels: (i, j) with
        // corner = start + i * step + j * (step turned by 90 degrees).
        std::complex<double> start(pOpened->oEngine.oView.xa, pOpened->oEngine.oView.ya),
            step(pOpened->oEngine.oView.xdx, pOpened->oEngine.oView.ydx);
        std::complex<double> fileStart(view.oView.xa, view.oView.ya),
            fileStep(view.oView.xdx, view.oView.ydx);
        // The angle of the step is the turn and its length the scale. The scale has to change to
        // fit the window, so only the angle is compared.
        EXPECT_NEAR(std::arg(step), std::arg(fileStep), 1e-12) << "the turn stays";
        double iMin = 1e300, iMax = -1e300, jMin = 1e300, jMax = -1e300;
        for (int ci : {0, o.cx - 1})
            for (int cj : {0, o.cy - 1}) {
                // Multiplying by the imaginary unit turns the step by 90 degrees, from along a
                // line to across the lines. Dividing by the window's step then undoes turn and
                // scale together, leaving the column as the real part and the line as the
                // imaginary part.
                std::complex<double> corner = fileStart + fileStep * (double)ci +
                                              fileStep * std::complex<double>(0, 1) * (double)cj;
                std::complex<double> ij = (corner - start) / step; // i + j * 1i
                iMin = std::min(iMin, ij.real());
                iMax = std::max(iMax, ij.real());
                jMin = std::min(jMin, ij.imag());
                jMax = std::max(jMax, ij.imag());
            }
        // The four corners must lie between the first and the last visible pixel, with a millionth
        // of a pixel allowed for rounding.
        EXPECT_GT(iMin, -1e-6);
        EXPECT_GT(jMin, -1e-6);
        EXPECT_LT(iMax, cxShown - 1 + 1e-6);
        EXPECT_LT(jMax, cyShown - 1 + 1e-6);
        // At least one direction must be filled. For a 640 by 480 file shown on 1024 by 768
        // pixels, the width spans 1023 steps and the height 479 * 1023 / 639 = 766.85 of 767, so
        // the width is the limit.
        EXPECT_TRUE(std::fabs(iMax - iMin - (cxShown - 1)) < 1e-6 ||
                    std::fabs(jMax - jMin - (cyShown - 1)) < 1e-6)
            << "as large as the window allows: " << iMax - iMin << " x " << jMax - jMin;
        // Equal margins mean iMin = (cxShown - 1) - iMax, hence the sum. In the example above j
        // runs from about 0.075 to 766.925, which adds up to 767.
        EXPECT_NEAR(iMin + iMax, cxShown - 1, 1e-6) << "centred";
        EXPECT_NEAR(jMin + jMax, cyShown - 1, 1e-6) << "centred";
        pDisplay->askClose(pOpened->hwndFrame);
        settle();
        ASSERT_EQ(windows().size(), 1u);
    }
}

TEST_F(toolsTest, damagedOrForeignFilesGiveAMessageBoxAndNoWindow) {
    std::string good = path("good.png");
    pDisplay->answerFileDialog(good.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    std::ifstream is(good, std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 500u);
    // Edits a copy, so each case starts from the intact file. ASSERT cannot be used in a lambda
    // that returns a string, so a text that is not found is reported by EXPECT and the copy comes
    // back unchanged.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = whole;
        std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            s.replace(at, from.size(), to); // the same length: only the checksum breaks
        return s;
    };
    struct damage {
        const char* pszName;
        std::string contents;
        const char* pszSays; // part of the message
    };
    // Chunks with their checksums fixed are written by the picture library's own tests; here
    // the whole chain from the menu to the message box is checked.
    std::vector<damage> aCases = {
        {"cut.png", whole.substr(0, whole.size() / 2), "damaged"},
        {"text.png", "not a picture at all\n", "not a PNG picture"},
        {"key.png", replaced("Tessra-Start", "Tessra-Staff"), "damaged"},
        {"missing.png", "", "Cannot open"},
    };
    for (damage& d : aCases) {
        SCOPED_TRACE(d.pszName);
        std::string p = path(d.pszName);
        // This one is deliberately not written, so that the case meets a name without a file.
        if (std::strcmp(d.pszName, "missing.png") != 0) {
            // The stream lives only in this block: leaving it flushes and closes the file before
            // the viewer opens it.
            std::ofstream os(p, std::ios::binary);
            os << d.contents;
        }
        // The display keeps the boxes of all cases, so the count before the command shows whether
        // exactly one was added.
        std::size_t cBoxes = pDisplay->messageBoxes().size();
        pDisplay->answerFileDialog(p.c_str());
        ASSERT_TRUE(choose(pWindow, IDM_OPEN));
        EXPECT_EQ(windows().size(), 1u);
        auto boxes = pDisplay->messageBoxes();
        ASSERT_EQ(boxes.size(), cBoxes + 1);
        EXPECT_EQ(boxes.back().title, "Open Picture");
        EXPECT_NE(boxes.back().text.find(d.pszSays), std::string::npos) << boxes.back().text;
        EXPECT_EQ(boxes.back().hwndOwner, pWindow->hwndFrame);
    }
    // A NaN and a plug-in that is not listed, written by the library itself.
    pictureView view{};
    std::snprintf(view.acPlugin, sizeof view.acPlugin, "recorder");
    std::snprintf(view.acPalette, sizeof view.acPalette, "Tessra");
    view.oView.xdx = 0.001;
    view.oView.iMaxIterations = 10;
    view.oView.dLimit = 4;
    unsigned char abRGB[256][3] = {};
    unsigned char abPixels[4] = {1, 2, 3, 4};
    // The library writes this file in good form, so the refusal must come from a check of the
    // value and not from a damaged file.
    view.oView.xa = std::nan("");
    std::string nan = path("nan.png");
    ASSERT_EQ(writePicture(nan.c_str(), view, abPixels, 2, 2, 2, abRGB, nullptr, 0), pictureOk);
    // Puts a finite value back, so that the second file has the unknown plug-in as its only fault.
    view.oView.xa = -1;
    std::snprintf(view.acPlugin, sizeof view.acPlugin, "a plug-in nobody has");
    std::string foreign = path("foreign.png");
    ASSERT_EQ(writePicture(foreign.c_str(), view, abPixels, 2, 2, 2, abRGB, nullptr, 0), pictureOk);
    for (const auto& [p, says] : {std::pair<std::string, std::string>{nan, "Tessra-Start"},
                                  {foreign, "a plug-in nobody has"}}) {
        std::size_t cBoxes = pDisplay->messageBoxes().size();
        pDisplay->answerFileDialog(p.c_str());
        ASSERT_TRUE(choose(pWindow, IDM_OPEN));
        EXPECT_EQ(windows().size(), 1u);
        ASSERT_EQ(pDisplay->messageBoxes().size(), cBoxes + 1);
        EXPECT_NE(pDisplay->messageBoxes().back().text.find(says), std::string::npos)
            << pDisplay->messageBoxes().back().text;
    }
    // Cancelled dialogs do nothing.
    ASSERT_TRUE(choose(pWindow, IDM_OPEN));
    // No answer was prepared for this dialog or the one before it, which the display treats as
    // cancelling.
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    EXPECT_EQ(windows().size(), 1u);
}

// First saves one good picture, then tries two targets that cannot be written, and finally
// compares the good file and the directory with their state before the failures.
TEST_F(toolsTest, aFailedSaveShowsWhyAndLosesNothing) {
    std::string p = path("keep.png");
    pDisplay->answerFileDialog(p.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    std::ifstream is(p, std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    struct target {
        std::string path;
        const char* pszSays;
    };
    // The first target is the directory itself, the second lies in a folder that does not exist.
    // Each must fail with its own reason in the message.
    for (const target& t : {target{sDir, "folder"}, target{path("no/such.png"), "No such file"}}) {
        pDisplay->answerFileDialog(t.path.c_str());
        ASSERT_TRUE(choose(pWindow, IDM_SAVE));
        ASSERT_FALSE(pDisplay->messageBoxes().empty());
        EXPECT_EQ(pDisplay->messageBoxes().back().title, "Save Picture");
        EXPECT_TRUE(pDisplay->messageBoxes().back().bError);
        EXPECT_NE(pDisplay->messageBoxes().back().text.find(t.pszSays), std::string::npos)
            << pDisplay->messageBoxes().back().text;
    }
    std::ifstream again(p, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, before);
    // Counts the names without a leading dot. Only keep.png may be there, so anything a failed
    // save left under such a name raises the count to 2 or more.
    DIR* d = opendir(sDir.c_str());
    unsigned int cFiles = 0;
    while (dirent* e = readdir(d))
        cFiles += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(cFiles, 1u) << "no temporary file left";
}

TEST_F(toolsTest, theAcceleratorsRunTheirCommands) {
    // Gives Back something to take away: the history goes from one entry to none, which makes the
    // effect of the key visible.
    drag(pWindow, 512, 384, 600, 384);
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_OLD));
    ASSERT_EQ(pWindow->vHistory.size(), 1u);
    pDisplay->typeKey(pWindow->hwndFrame, 0, VK_BACKSPACE, KC_VIRTUALKEY);
    settle();
    EXPECT_EQ(pWindow->vHistory.size(), 0u);
    // A null answer cancels the dialog, yet the request is still recorded, so the command can be
    // seen to run without a window being opened.
    pDisplay->answerFileDialog(nullptr);
    pDisplay->typeKey(pWindow->hwndFrame, 'o', 0, KC_CHAR | KC_CTRL);
    settle();
    ASSERT_EQ(pDisplay->fileDialogRequests().size(), 1u);
    EXPECT_FALSE(pDisplay->fileDialogRequests()[0].bSave);
    // A plain s or o is no accelerator.
    pDisplay->typeKey(pWindow->hwndFrame, 's', 0, KC_CHAR);
    settle();
    // Still the one request from Ctrl+O; a plain key taken for the accelerator would have made it
    // two.
    EXPECT_EQ(pDisplay->fileDialogRequests().size(), 1u);
}

TEST_F(toolsTest, okOnABadFieldSelectsItAndBeeps) {
    struct badField {
        USHORT id;
        const char* pszText;
        const char* pszSays; // in the dialog's message line
    };
    // The texts fail for different reasons: 1.5x starts like a number but does not end like one,
    // inf and nan are numbers to the C library but not finite, 1e999 is beyond a double, and
    // 4294967296 is one more than 32 bits hold. The C library's unsigned conversion would turn -1
    // into a large value instead of refusing it.
    const badField aCases[] = {{IDD_XA, "abc", "horizontal Begin must be a finite number"},
                               {IDD_YE, "1.5x", "vertical End must be a finite number"},
                               {IDD_LIMIT, "", "Border must be a finite number"},
                               {IDD_XE, "inf", "horizontal End must be a finite number"},
                               {IDD_YA, "nan", "vertical Begin must be a finite number"},
                               {IDD_LIMIT, "1e999", "Border must be a finite number"},
                               {IDD_ITERATIONS, "4294967296", "whole number from 0 to 4294967295"},
                               {IDD_ITERATIONS, "-1", "whole number from 0 to 4294967295"}};
    for (const badField& b : aCases) {
        SCOPED_TRACE(b.id);
        // Every case gets a dialog of its own, cancelled at the end, so the bad text of one case
        // cannot influence the next.
        ASSERT_TRUE(choose(pWindow, IDM_SETTINGS));
        std::vector<settingsDlg*> vDialogs = dialogs(pWindow);
        HWND hwndDlg = vDialogs.empty() ? NULLHANDLE : vDialogs.back()->hwndClient;
        ASSERT_NE(hwndDlg, NULLHANDLE);
        ASSERT_TRUE(pDisplay->typeText(hwndDlg, b.id, b.pszText));
        settle();
        // Passes on the length of the typed text as the extent of the expected selection: 3 for
        // abc, 0 for the empty field.
        std::string sSays = okRefused(hwndDlg, b.id, IDD_MESSAGE, (LONG)std::strlen(b.pszText));
        EXPECT_NE(sSays.find(b.pszSays), std::string::npos) << sSays;
        // OK pushes the old view when it applies the fields, so an empty history shows that it
        // stopped before that.
        EXPECT_EQ(pWindow->vHistory.size(), 0u) << "nothing was applied";
        ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_CANCEL));
        settle();
    }
}

// Help shows what each field means in a box owned by the dialog, which stays as it was.
TEST_F(toolsTest, helpExplainsTheFields) {
    ASSERT_TRUE(choose(pWindow, IDM_SETTINGS));
    std::vector<settingsDlg*> vDialogs = dialogs(pWindow);
    ASSERT_FALSE(vDialogs.empty());
    HWND hwndDlg = vDialogs.back()->hwndClient;
    std::size_t cBoxes = pDisplay->messageBoxes().size();
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, IDD_HELP));
    settle();
    auto boxes = pDisplay->messageBoxes();
    ASSERT_EQ(boxes.size(), cBoxes + 1);
    // The owner must be the dialog and not the frame, which owns the boxes for files that cannot
    // be opened.
    EXPECT_EQ(boxes.back().hwndOwner, hwndDlg);
    EXPECT_FALSE(boxes.back().bError);
    for (const char* pszField :
         {"IterationMethod", "Coordinates", "Border", "maximal Number Of Iterations", "4294967295"})
        EXPECT_NE(boxes.back().text.find(pszField), std::string::npos) << pszField;
    // Help must neither close the dialog nor apply its fields, so the dialog still exists, the
    // history is empty and Cancel still works.
    EXPECT_TRUE(pDisplay->hasWindow(hwndDlg));
    EXPECT_EQ(pWindow->vHistory.size(), 0u);
    ASSERT_TRUE(pDisplay->pressButton(hwndDlg, DID_CANCEL));
    settle();
}

} // namespace
