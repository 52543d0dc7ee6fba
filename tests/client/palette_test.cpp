// The viewer's palette files and remembered choices, in process on the headless display:
// Palette > Load... through the file dialog, a bad file told in a message box and changing
// nothing, a picture that names its palette file, the choice kept for the next start (and left
// aside by --defaults), and every fault of the preferences file ending in the defaults and one
// line on stderr. Each viewer keeps its preferences in a private folder (viewerHarness).
#include "viewerFixture.hpp"

#include "picture/picture.hpp"
#include "platform/palettes.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace {

std::vector<ULONG> builtinEntries(unsigned int i) {
    std::vector<ULONG> v(256);
    builtinPaletteEntries(i, v.data());
    return v;
}

// A colour map whose slot v is (v, 255 - v, 7), and its entries as the window shows them.
std::string rampMap() {
    std::string s;
    for (int v = 0; v < 256; ++v)
        s += std::to_string(v) + " " + std::to_string(255 - v) + " 7\n";
    return s;
}
std::vector<ULONG> rampEntries() {
    std::vector<ULONG> v(256);
    for (ULONG i = 1; i < 256; ++i)
        v[i] = (i << 16) | ((255 - i) << 8) | 7;
    return v;
}

// A file's bytes; empty for what is not a regular file.
std::string slurp(const std::string& sPath) {
    struct stat st {};
    if (stat(sPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    std::ifstream is(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

class paletteTest : public viewerFixture {
public:
    std::string sDir;
    std::string sStartErr; // what the start wrote on stderr

    void SetUp() override {
        char acDir[] = "/tmp/tessra-palettes-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        sDir = acDir;
        bKeepConfigHome = true;
    }
    void TearDown() override {
        bKeepConfigHome = false;
        viewerFixture::TearDown();
        std::string s = "rm -rf '" + sDir + "'";
        (void)!std::system(s.c_str());
    }
    std::string path(const char* psz) { return sDir + "/" + psz; }
    std::string prefsFile() { return configHome() + "/tessra/preferences"; }
    void putPrefs(const std::string& sText) {
        mkdir((configHome() + "/tessra").c_str(), 0700);
        std::ofstream(prefsFile(), std::ios::binary) << sText;
    }

    // Starts the viewer (after a close, again), stderr kept in sStartErr.
    void start(const std::vector<std::string>& vOptions = {}) {
        close();
        bool bOk = false;
        sStartErr = stderrWhile([&] {
            bOk = openProcess(plugins(), {}, 1024, 768, 1, vOptions) && oRec.bind(plugin(0)->hDLL);
            if (bOk)
                oRec.pReset(1, 0xFFFFFFFFu);
            bOk = bOk && openWindows();
        });
        ASSERT_TRUE(bOk) << sStartErr;
        finishRun(pWindow);
    }
    using viewerHarness::close;

    std::vector<ULONG> shown(menuWindowTree* pW) { return pDisplay->windowPalette(pW->hwndFrame); }
    bool checked(menuWindowTree* pW, USHORT id) {
        MRESULT mr = WinSendMsg(pW->hwndMenu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE),
                                MPFROMSHORT(MIA_CHECKED));
        return (LONGFROMMR(mr) & MIA_CHECKED) != 0;
    }
    // What f wrote on stderr.
    std::string stderrWhile(const std::function<void()>& f) {
        std::string sErrFile = path("stderr.txt");
        std::fflush(stderr);
        int fdSaved = dup(2);
        int fd = ::open(sErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        ::close(fd);
        f();
        std::fflush(stderr);
        dup2(fdSaved, 2);
        ::close(fdSaved);
        return slurp(sErrFile);
    }
};

} // namespace

TEST_F(paletteTest, aLoadedPaletteIsShownNamedInPicturesAndKeptForTheNextStart) {
    start();
    EXPECT_EQ(sStartErr, "") << "no preferences yet: no news";
    EXPECT_EQ(shown(pWindow), builtinEntries(0));
    std::string sMap = path("ramp.map");
    std::ofstream(sMap) << rampMap();
    pDisplay->answerFileDialog(sMap.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_LOAD));
    EXPECT_TRUE(boxTexts().empty());
    EXPECT_EQ(shown(pWindow), rampEntries());
    EXPECT_TRUE(checked(pWindow, IDM_PALETTE_LOAD));
    EXPECT_FALSE(checked(pWindow, IDM_PALETTE_FIRST));
    EXPECT_EQ(slurp(prefsFile()), "tessra-preferences 1\npalette " + sMap + "\n");

    // A saved picture names the file; opened, it shows the file's colours again.
    std::string sPicture = path("saved.png");
    pDisplay->answerFileDialog(sPicture.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_SAVE));
    pictureView view{};
    ASSERT_EQ(readPicture(sPicture.c_str(), &view, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              pictureOk);
    EXPECT_STREQ(view.acPalette, sMap.c_str());
    pDisplay->answerFileDialog(sPicture.c_str());
    ASSERT_TRUE(choose(pWindow, IDM_OPEN));
    ASSERT_EQ(windows().size(), 2u);
    finishRun(window(1));
    EXPECT_EQ(shown(window(1)), rampEntries());
    EXPECT_EQ(window(1)->sPaletteFile, sMap);

    // A zoom into a new window keeps it too.
    pDisplay->pressButton(pWindow->hwndFrame, 1, 100, 100);
    pDisplay->movePointer(pWindow->hwndFrame, 300, 250);
    pDisplay->releaseButton(pWindow->hwndFrame, 1, 300, 250);
    settle();
    ASSERT_TRUE(choose(pWindow, IDM_ZOOM_NEW));
    ASSERT_EQ(windows().size(), 3u);
    finishRun(window(2));
    EXPECT_EQ(shown(window(2)), rampEntries());

    // The next start shows it; --defaults does not, and leaves the file as it was.
    start();
    EXPECT_EQ(sStartErr, "");
    EXPECT_EQ(shown(pWindow), rampEntries());
    EXPECT_TRUE(checked(pWindow, IDM_PALETTE_LOAD));
    std::string sKept = slurp(prefsFile());
    start({"--defaults"});
    EXPECT_EQ(shown(pWindow), builtinEntries(0));
    EXPECT_EQ(slurp(prefsFile()), sKept);
    // A built-in palette chosen from the menu is kept by its name.
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 3));
    EXPECT_EQ(slurp(prefsFile()),
              std::string("tessra-preferences 1\npalette ") + builtinPaletteName(3) + "\n");
    start();
    EXPECT_EQ(shown(pWindow), builtinEntries(3));
    EXPECT_EQ(pWindow->iPalette, 3u);
}

TEST_F(paletteTest, aBadPaletteFileIsToldAndChangesNothing) {
    start();
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 2));
    std::string sKept = slurp(prefsFile());
    mkdir(path("folder.map").c_str(), 0700);
    std::ofstream(path("words.map")) << "0 0 0\n1 2 3\nred green blue\n";
    std::ofstream(path("big.map")) << "0 0 0\n1 300 3\n";
    struct badFile {
        const char* pszName;
        const char* pszMessage;
    };
    const badFile aCases[] = {
        {"words.map", "words.map, line 3: the red value \"red\" is not a whole number"},
        {"big.map", "big.map, line 2: the green value 300 is above 255"},
        {"folder.map", "folder.map: it is a folder"},
        {"missing.map", "missing.map: No such file or directory"},
    };
    for (const badFile& c : aCases) {
        std::size_t cBoxes = boxTexts().size();
        pDisplay->answerFileDialog(path(c.pszName).c_str());
        ASSERT_TRUE(choose(pWindow, IDM_PALETTE_LOAD));
        ASSERT_EQ(boxTexts().size(), cBoxes + 1) << c.pszName;
        EXPECT_NE(boxTexts().back().find(c.pszMessage), std::string::npos) << boxTexts().back();
        EXPECT_EQ(pDisplay->messageBoxes().back().title, "Load Palette");
        EXPECT_EQ(shown(pWindow), builtinEntries(2)) << c.pszName;
        EXPECT_TRUE(checked(pWindow, IDM_PALETTE_FIRST + 2));
        EXPECT_TRUE(pWindow->sPaletteFile.empty());
        EXPECT_EQ(slurp(prefsFile()), sKept);
    }
}

// Whatever is wrong with the remembered choices, the viewer starts with the defaults and says
// so in one line on stderr; a folder that cannot be written costs one line, once.
// The colouring chosen (mode, density, offset) is kept with the palette and every new window of
// the next start begins with it; --defaults leaves it aside.
TEST_F(paletteTest, theColouringIsKeptForTheNextStart) {
    start();
    EXPECT_TRUE(pWindow->oEngine.oColouring.isBands());
    ASSERT_TRUE(choose(pWindow, IDM_COLOUR_SMOOTH));
    pDisplay->typeKey(pWindow->hwndFrame, (USHORT)'*', 0, KC_CHAR);
    settle();
    ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 2));
    EXPECT_EQ(slurp(prefsFile()), std::string("tessra-preferences 1\npalette ") +
                                      builtinPaletteName(2) + "\ncolouring smooth,8,0\n");
    start();
    const colouringChoice want{colouringMode::smooth, 8.0, 0.0};
    EXPECT_TRUE(pWindow->oEngine.oColouring == want);
    EXPECT_TRUE(checked(pWindow, IDM_COLOUR_SMOOTH));
    start({"--defaults"});
    EXPECT_TRUE(pWindow->oEngine.oColouring.isBands());
}

TEST_F(paletteTest, aFaultyPreferencesFileNeverBlocksTheStart) {
    struct fault {
        const char* pszWhat;
        std::function<void(paletteTest*)> make;
        const char* pszMessage; // in the one line; null: no line at all
    };
    const fault aFaults[] = {
        {"missing", [](paletteTest*) {}, nullptr},
        {"damaged", [](paletteTest* p) { p->putPrefs("\x89PNG\r\n\x1a\n binary"); },
         "does not begin with \"tessra-preferences\""},
        {"a bad line", [](paletteTest* p) { p->putPrefs("tessra-preferences 1\npalette\n"); },
         "line 2 is not a key and its value"},
        {"empty", [](paletteTest* p) { p->putPrefs(""); }, "it is empty"},
        {"newer", [](paletteTest* p) { p->putPrefs("tessra-preferences 2\npalette Neon\n"); },
         "it is of version 2, newer than this program's 1 (it is left as it is)"},
        {"unreadable",
         [](paletteTest* p) { mkdir((p->configHome() + "/tessra/preferences").c_str(), 0700); },
         "it is not a regular file"},
        {"a palette file gone",
         [](paletteTest* p) { p->putPrefs("tessra-preferences 1\npalette /nonexistent/x.map\n"); },
         "the remembered palette is not used: Cannot read the palette /nonexistent/x.map"},
        {"a bad colouring",
         [](paletteTest* p) { p->putPrefs("tessra-preferences 1\ncolouring smooth,0,0\n"); },
         "line 2 is not a colouring (MODE,DENSITY,OFFSET)"},
        {"an unknown palette",
         [](paletteTest* p) { p->putPrefs("tessra-preferences 1\npalette Nope\n"); },
         "no built-in palette \"Nope\""},
    };
    for (const fault& f : aFaults) {
        close();
        std::string s = "rm -rf '" + configHome() + "'/*";
        (void)!std::system(s.c_str());
        mkdir((configHome() + "/tessra").c_str(), 0700);
        f.make(this);
        std::string sBefore = slurp(prefsFile());
        start();
        ASSERT_NE(pWindow, nullptr) << f.pszWhat;
        EXPECT_EQ(shown(pWindow), builtinEntries(0)) << f.pszWhat;
        if (f.pszMessage == nullptr) {
            EXPECT_EQ(sStartErr, "") << f.pszWhat;
            continue;
        }
        EXPECT_EQ(std::count(sStartErr.begin(), sStartErr.end(), '\n'), 1) << sStartErr;
        EXPECT_EQ(sStartErr.rfind("client: ", 0), 0u) << sStartErr;
        EXPECT_NE(sStartErr.find(f.pszMessage), std::string::npos)
            << f.pszWhat << ": " << sStartErr;
        // A choice now replaces a file of this version, and never a newer one.
        std::string sChoiceErr =
            stderrWhile([&] { ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 1)); });
        EXPECT_EQ(shown(pWindow), builtinEntries(1));
        if (std::string(f.pszWhat) == "newer") {
            EXPECT_EQ(slurp(prefsFile()), sBefore);
            EXPECT_EQ(sChoiceErr, "");
        } else if (std::string(f.pszWhat) == "unreadable") {
            EXPECT_NE(sChoiceErr.find("cannot be written"), std::string::npos) << sChoiceErr;
        } else {
            EXPECT_EQ(slurp(prefsFile()),
                      std::string("tessra-preferences 1\npalette ") + builtinPaletteName(1) + "\n")
                << f.pszWhat;
        }
    }

    // The folder cannot be made (a file stands where it would be): the start is quiet, each
    // choice works, and the first write's failure is told once.
    close();
    std::string s = "rm -rf '" + configHome() + "'/*";
    (void)!std::system(s.c_str());
    std::ofstream(configHome() + "/tessra") << "not a folder\n";
    start();
    EXPECT_EQ(sStartErr, "");
    std::string sErr = stderrWhile([&] {
        ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 4));
        ASSERT_TRUE(choose(pWindow, IDM_PALETTE_FIRST + 5));
    });
    EXPECT_EQ(shown(pWindow), builtinEntries(5));
    EXPECT_EQ(std::count(sErr.begin(), sErr.end(), '\n'), 1) << sErr;
    EXPECT_NE(sErr.find("the preferences cannot be kept in " + configHome() + "/tessra"),
              std::string::npos)
        << sErr;
}

// The first run starts before the window's palette is realized. With three threads, a
// remembered palette and the run held from its 101st line on: the window already shows the
// remembered colours, and once the run ends every line is on the screen, as in the bitmap.
TEST_F(paletteTest, theFirstRunStartsBeforeThePaletteAndIsPaintedWhole) {
    putPrefs("tessra-preferences 1\npalette Neon\n");
    close();
    bool bOk = openProcess(plugins(), {}, 1024, 768, 3) && oRec.bind(plugin(0)->hDLL);
    if (bOk)
        oRec.pReset(1, 100);
    ASSERT_TRUE(bOk && openWindows());
    ASSERT_TRUE(pumpUntil([&] { return oRec.pCalls() > 100; }));
    EXPECT_EQ(shown(pWindow), builtinEntries(3));
    oRec.pRelease();
    finishRun(pWindow);
    EXPECT_EQ(oRec.pCalls(), 768u);
    std::vector<BYTE> vPicture = wholeBitmap(pWindow);
    // Line y of the recorder's pattern: pixel k is (1 + k) mod 255 + 1 on every line.
    for (LONG y = 0; y < 768; y += 97)
        for (LONG x = 0; x < 1024; x += 101)
            ASSERT_EQ(vPicture[(size_t)y * 1024 + (size_t)x], (BYTE)((1 + x) % 255 + 1)) << y;
    EXPECT_TRUE(pDisplay->windowPixels(pWindow->hwndFrame) == vPicture);
    EXPECT_EQ(shown(pWindow), builtinEntries(3));
}
