// tessra-render's pictures against the viewer's: the viewer runs in process on the headless
// display with the same plug-in, size and view, locally (line starts by the running sum) and
// through a real calcserver (the remote rule), and the PNG's rows must equal its bitmap's
// lines byte for byte, the bottom line last.
#include <chrono>
#include <thread>

#include "renderTestSupport.hpp"
#include "viewerHarness.hpp"

namespace {

// Seventeen significant digits are enough for a double to read back unchanged, so the renderer
// starts from the viewer's exact values, and equal texts below mean equal doubles.
std::string formatDouble(double d) {
    char ac[40];
    std::snprintf(ac, sizeof ac, "%.17g", d);
    return ac;
}

// A calcserver of its own on the pipe \PIPE\RENDERTEST in a private runtime folder, which the
// renderer (a child of this test) and the viewer (in process) both see.
class serverFixture {
public:
    // Stays -1 until start() forks and also if fork fails, so the destructor signals only a real
    // child.
    pid_t pid = -1;
    tempFolder runtime;

    // Sets the runtime folder before the fork, so the server inherits it, as do renderers started
    // later. Returns false if the server's socket has not appeared after 20 seconds.
    bool start(const std::string& sPluginList) {
        setenv("XDG_RUNTIME_DIR", runtime.sPath.c_str(), 1);
        pid = fork();
        if (pid == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 2);
            execl(CALCSERVER_BINARY, CALCSERVER_BINARY, "--instances", "4", "\\PIPE\\RENDERTEST",
                  sPluginList.c_str(), (char*)nullptr);
            // Reached only if execl fails. _exit skips the test process's exit handlers and
            // buffered output, which the forked copy shares; the parent then sees no socket and
            // times out.
            _exit(127);
        }
        std::string sSocket = runtime.sPath + "/tessra/pipe/RENDERTEST";
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (access(sSocket.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > tEnd)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The server is ended and reaped before its folders are removed. rmdir takes only empty
    // folders, hence the inner one first.
    ~serverFixture() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string sPipe = runtime.sPath + "/tessra/pipe";
        rmdir(sPipe.c_str());
        rmdir((runtime.sPath + "/tessra").c_str());
    }
};

// One comparison. pModule is loaded by the viewer and is also the only line of the renderer's
// plug-in list, so no --plugin is needed. The four coordinates are unused unless bTurned is set.
struct viewerCase {
    const char* pName;
    const char* pModule;
    bool bRemote;
    bool bTurned;
    double dXa, dYa, dXe, dYe; // the turned view's bottom line
    unsigned int iIterations;
};

void compareWithViewer(const viewerCase& c) {
    SCOPED_TRACE(c.pName);
    const LONG cx = 173, cy = 119;
    tempFolder dir;
    std::string sList = dir.file("plugins.lst");
    {
        std::FILE* p = std::fopen(sList.c_str(), "w");
        ASSERT_NE(p, nullptr);
        std::fprintf(p, "%s\n", c.pModule);
        std::fclose(p);
    }
    // Null for local cases. Declared before the viewer and after the folder, so on return the
    // viewer goes first, then the server, then the folder with the lists.
    std::unique_ptr<serverFixture> pServer;
    std::vector<std::string> vPipes;
    if (c.bRemote) {
        pServer = std::make_unique<serverFixture>();
        ASSERT_TRUE(pServer->start(sList));
        vPipes.assign(3, "\\PIPE\\RENDERTEST");
        std::FILE* p = std::fopen(dir.file("pipes.lst").c_str(), "w");
        ASSERT_NE(p, nullptr);
        for (const std::string& s : vPipes)
            std::fprintf(p, "%s\n", s.c_str());
        std::fclose(p);
    }

    viewerHarness oViewer;
    ASSERT_TRUE(oViewer.open(c.pModule, vPipes, cx, cy, 3));
    oViewer.pumpToEnd();
    menuWindowTree* pW = oViewer.pWindow;
    ASSERT_EQ(pW->oEngine.iSizeX, cx);
    ASSERT_EQ(pW->oEngine.iSizeY, cy);
    if (c.bTurned || c.iIterations != pW->oEngine.oView.iMaxIterations) {
        // As the settings dialog changes the view.
        double dSteps = (double)(pW->oEngine.iSizeX - 1);
        // The view's fields are written only between stop and start, and the bitmap is read only
        // after the second pumpToEnd.
        pW->stopCalculation();
        if (c.bTurned) {
            pW->oEngine.oView.xa = c.dXa;
            pW->oEngine.oView.ya = c.dYa;
            // 173 pixels span 172 steps: from -0.80 to -0.70 the step is 0.1 / 172, about
            // 0.000581. The step's text is compared to the last digit, so rounding here has to
            // agree with the renderer's.
            pW->oEngine.oView.xdx = (c.dXe - c.dXa) / dSteps;
            pW->oEngine.oView.ydx = (c.dYe - c.dYa) / dSteps;
        }
        pW->oEngine.oView.iMaxIterations = c.iIterations;
        ASSERT_TRUE(pW->startCalculation());
        oViewer.pumpToEnd();
    }

    std::vector<std::string> vArgs = {"--quiet",
                                      "--plugins",
                                      sList,
                                      "--size",
                                      std::to_string(cx) + "x" + std::to_string(cy),
                                      "--iterations",
                                      std::to_string(c.iIterations)};
    // Without --line the renderer forms its own default view, and the start and step checks below
    // then compare the two programs' defaults.
    if (c.bTurned) {
        vArgs.push_back("--line");
        vArgs.push_back(formatDouble(c.dXa) + "," + formatDouble(c.dYa) + "," +
                        formatDouble(c.dXe) + "," + formatDouble(c.dYe));
    }
    if (c.bRemote) {
        vArgs.push_back("--pipes");
        vArgs.push_back(dir.file("pipes.lst"));
    }
    vArgs.push_back(dir.file("out.png"));
    childResult r = runRender(vArgs);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    pngPicture oPic;
    ASSERT_TRUE(readPng(dir.file("out.png"), &oPic));
    ASSERT_EQ(oPic.iWidth, (unsigned int)cx);
    ASSERT_EQ(oPic.iHeight, (unsigned int)cy);
    // A running sum gathers rounding errors from line to line, a product does not, so the two
    // rules can give line starts that differ in their last bits. The picture records which one was
    // used.
    EXPECT_EQ(oPic.mText["Tessra-Lines"], c.bRemote ? "multiplied" : "added");
    EXPECT_EQ(oPic.mText["Tessra-Start"],
              formatDouble(pW->oEngine.oView.xa) + "," + formatDouble(pW->oEngine.oView.ya));
    EXPECT_EQ(oPic.mText["Tessra-Step"],
              formatDouble(pW->oEngine.oView.xdx) + "," + formatDouble(pW->oEngine.oView.ydx));

    // Bitmap lines are padded to a multiple of four bytes, 173 to 176, so the buffer has room to
    // spare; only the first cx bytes are compared.
    std::vector<BYTE> vLine((std::size_t)cx + 4);
    lineBitmapInfo oInfo;
    fillLineBitmapInfo(&oInfo, (int)cx);
    unsigned int iBad = 0;
    for (LONG j = 0; j < cy; j++) {
        GpiQueryBitmapBits(pW->hpsBitmap, j, 1, vLine.data(), (PBITMAPINFO2)&oInfo);
        if (std::memcmp(oPic.vRows[(std::size_t)(cy - 1 - j)].data(), vLine.data(),
                        (std::size_t)cx) != 0 &&
            iBad++ < 3)
            ADD_FAILURE() << "line " << j << " differs from the viewer's";
    }
    EXPECT_EQ(iBad, 0u);

    // A picture of the remote rule made again locally from its own parameters keeps the rule:
    // the same file byte for byte.
    if (c.bRemote) {
        // Neither pipes nor view options are passed: the rule, view and iterations come from the
        // picture, while its plug-in is looked up in the list.
        r = runRender(
            {"--quiet", "--plugins", sList, "--from", dir.file("out.png"), dir.file("again.png")});
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        pngPicture oAgain;
        ASSERT_TRUE(readPng(dir.file("again.png"), &oAgain));
        EXPECT_TRUE(oAgain.vRows == oPic.vRows);
        EXPECT_TRUE(oAgain.mText == oPic.mText);
    }
}

TEST(renderViewer, picturesEqualTheViewersBitmap) {
    const viewerCase aCases[] = {
        {"Mandelbrot, local, default view", PLANESET_MODULE, false, false, 0, 0, 0, 0, 255},
        {"Mandelbrot, local, turned", PLANESET_MODULE, false, true, -0.80, 0.02, -0.70, 0.09, 600},
        {"Julia-type set, local, turned", ORBITSET_MODULE, false, true, 0.3, -0.9, -0.4, 0.6, 90},
        {"Mandelbrot, remote, default view", PLANESET_MODULE, true, false, 0, 0, 0, 0, 255},
        {"Mandelbrot, remote, turned", PLANESET_MODULE, true, true, -0.80, 0.02, -0.70, 0.09, 600},
        {"Julia-type set, remote, default view", ORBITSET_MODULE, true, false, 0, 0, 0, 0, 255},
    };
    for (const viewerCase& c : aCases)
        compareWithViewer(c);
}

} // namespace
