// Where tessra-render writes its picture: standard output, a file through its symbolic link, a
// device or FIFO in place, never over what is not a regular file, never over a read-only file;
// what cannot be written is refused before anything is computed. And a file size limit or a
// closed stderr leaves no temporary file behind (the other signals: render_cli_test).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "privateMount.hpp"
#include "renderTestSupport.hpp"

namespace {

std::string slurp(const std::string& sPath) {
    std::ifstream is(sPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
}

void spit(const std::string& sPath, const std::string& s) {
    std::ofstream os(sPath, std::ios::binary | std::ios::trunc);
    os << s;
}

bool isPicture(const std::string& sPath, unsigned int cx, unsigned int cy) {
    pngPicture o;
    return readPng(sPath, &o) && o.iWidth == cx && o.iHeight == cy &&
           o.mText.count("Tessra-Plugin") == 1;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

mode_t modeOf(const std::string& sPath, bool bLink = false) {
    struct stat st;
    if ((bLink ? lstat(sPath.c_str(), &st) : stat(sPath.c_str(), &st)) != 0)
        return 0;
    return st.st_mode;
}

// "-" is standard output: the picture's bytes there, no file anywhere.
TEST(renderOutput, aDashWritesThePictureToStandardOutput) {
    tempFolder dir;
    renderChild c;
    ASSERT_TRUE(c.start({"--quiet", "--size", "64x48", "-"}));
    childResult r = c.wait();
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    tempFolder back;
    spit(back.file("stdout.png"), r.sOut);
    EXPECT_TRUE(isPicture(back.file("stdout.png"), 64, 48));
    EXPECT_TRUE(dir.names().empty());
    // A standard output nobody reads: a failure with its message, not an end by SIGPIPE.
    renderChild cClosed;
    cClosed.bCloseOut = true;
    ASSERT_TRUE(cClosed.start({"--quiet", "--size", "640x480", "-"}));
    r = cClosed.wait();
    EXPECT_EQ(r.iStatus, 1) << r.sErr;
    EXPECT_NE(r.sErr.find(std::strerror(EPIPE)), std::string::npos) << r.sErr;
}

// Files of every kind as the output's name.
TEST(renderOutput, linksAreWrittenThroughAndReadOnlyFilesRefused) {
    tempFolder dir;
    spit(dir.file("real.png"), "old");
    chmod(dir.file("real.png").c_str(), 0640);
    ASSERT_EQ(symlink("real.png", dir.file("link.png").c_str()), 0);
    ASSERT_EQ(symlink("made.png", dir.file("dangling.png").c_str()), 0);
    spit(dir.file("ro.png"), "old");
    chmod(dir.file("ro.png").c_str(), 0444);
    std::string sLong(250, 'n');
    sLong += ".png";

    childResult r = runRender({"--quiet", "--size", "64x48", dir.file("link.png")});
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_TRUE(S_ISLNK(modeOf(dir.file("link.png"), true))) << "the link was replaced";
    EXPECT_TRUE(isPicture(dir.file("real.png"), 64, 48));
    EXPECT_EQ(modeOf(dir.file("real.png")) & 07777, 0640u) << "the replaced file's mode changed";

    r = runRender({"--quiet", "--size", "64x48", dir.file("dangling.png")});
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_TRUE(S_ISLNK(modeOf(dir.file("dangling.png"), true)));
    EXPECT_TRUE(isPicture(dir.file("made.png"), 64, 48));

    r = runRender({"--quiet", "--size", "64x48", dir.file("ro.png")});
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_NE(r.sErr.find("read-only"), std::string::npos) << r.sErr;
    EXPECT_EQ(slurp(dir.file("ro.png")), "old");
    EXPECT_EQ(modeOf(dir.file("ro.png")) & 07777, 0444u);

    r = runRender({"--quiet", "--size", "64x48", dir.file(sLong.c_str())});
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_TRUE(isPicture(dir.file(sLong.c_str()), 64, 48));

    EXPECT_EQ(sorted(dir.names()),
              sorted({"dangling.png", "link.png", "made.png", "real.png", "ro.png", sLong}));
}

// A folder, a missing folder, a socket or a FIFO that nobody reads as the output: refused before
// anything is computed (the pipe list names a pipe that nobody serves, which computing would
// report), with nothing left behind.
TEST(renderOutput, whatCannotBeWrittenIsRefusedBeforeComputing) {
    tempFolder dir;
    spit(dir.file("nobody.lst"), dir.file("nobody.sock") + "\n");
    ASSERT_EQ(mkdir(dir.file("folder.png").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    struct refusal {
        const char* pOutput;
        const char* pMessage;
    };
    const refusal aCases[] = {
        {"folder.png", "it is a folder"},
        {"missing/out.png", "cannot create a file beside"},
        {"fifo.png", std::strerror(ENXIO)},
    };
    for (const refusal& c : aCases) {
        childResult r = runRender(
            {"--quiet", "--size", "64x48", "--pipes", dir.file("nobody.lst"), dir.file(c.pOutput)});
        EXPECT_EQ(r.iStatus, 1) << c.pOutput;
        EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << c.pOutput << ": " << r.sErr;
        EXPECT_EQ(r.sErr.find("calculation pipes"), std::string::npos)
            << c.pOutput << ": computed before the output was refused: " << r.sErr;
    }
    EXPECT_TRUE(S_ISFIFO(modeOf(dir.file("fifo.png"))));
    EXPECT_TRUE(S_ISDIR(modeOf(dir.file("folder.png"))));
    EXPECT_EQ(sorted(dir.names()), sorted({"fifo.png", "folder.png", "nobody.lst"}));
    rmdir(dir.file("folder.png").c_str());
}

// Reads a FIFO opened without blocking until its writer has come and gone, for 20 s at most.
std::string readFifo(int fd) {
    std::string s;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < tEnd) {
        pollfd o{fd, POLLIN, 0};
        if (poll(&o, 1, 100) <= 0)
            continue;
        char ac[4096];
        ssize_t n = read(fd, ac, sizeof ac);
        if (n > 0)
            s.append(ac, (std::size_t)n);
        else if (n == 0 && (o.revents & POLLHUP))
            break;
    }
    return s;
}

// A FIFO that is read gets the picture in place and stays a FIFO.
TEST(renderOutput, aFifoIsWrittenInPlace) {
    tempFolder dir;
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    // Opened for reading before the program runs: it refuses a FIFO that nobody reads.
    int fd = open(dir.file("fifo.png").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string sRead;
    std::thread reader([&] { sRead = readFifo(fd); });
    childResult r = runRender({"--quiet", "--size", "64x48", dir.file("fifo.png")});
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
    reader.join();
    close(fd);
    EXPECT_TRUE(S_ISFIFO(modeOf(dir.file("fifo.png")))) << "the FIFO was replaced";
    tempFolder back;
    spit(back.file("fifo.png"), sRead);
    EXPECT_TRUE(isPicture(back.file("fifo.png"), 64, 48));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"fifo.png"});
}

// Devices, in a mount namespace of the test's own: a character device is written in place and
// stays a device; a block device is refused and left alone.
TEST(renderOutput, devicesAreWrittenInPlaceOrRefused) {
    tempFolder dir;
    int iCode = privateMount(dir.sPath, [&] {
        childResult r = runRender({"--quiet", "--size", "64x48", dir.file("null")});
        if (r.iStatus != 0)
            return 1;
        if (!S_ISCHR(modeOf(dir.file("null"))))
            return 2;
        r = runRender({"--quiet", "--size", "64x48", dir.file("block")});
        if (r.iStatus != 1 || r.sErr.find("block device") == std::string::npos)
            return 3;
        if (!S_ISBLK(modeOf(dir.file("block"))))
            return 4;
        return sorted(dir.names()) == sorted({"block", "null"}) ? 0 : 5;
    });
    if (iCode == iNoPrivateMount)
        GTEST_SKIP() << "no private mount namespace for this process";
    EXPECT_EQ(iCode, 0) << "1: the null device not written, 2: it was replaced, 3: the block "
                           "device not refused, 4: it was replaced, 5: files left behind";
    EXPECT_TRUE(dir.names().empty());
}

// The file size limit with its signal at its default, and a failure whose message goes to a
// stderr that nobody reads: failures with exit code 1, and no file left.
TEST(renderOutput, aFileSizeLimitOrAClosedStderrLeavesNoFile) {
    for (bool bCloseErr : {false, true}) {
        SCOPED_TRACE(bCloseErr ? "stderr closed" : "stderr read");
        tempFolder dir;
        renderChild c;
        c.iFileSize = 16 << 10;
        c.bIgnoreFileSizeSignal = false;
        c.bCloseErr = bCloseErr;
        ASSERT_TRUE(c.start({"--size", "1500x1200", "--quiet", dir.file("out.png")}));
        childResult r = c.wait();
        EXPECT_EQ(r.iStatus, 1) << r.sErr;
        if (!bCloseErr) {
            EXPECT_NE(r.sErr.find(std::strerror(EFBIG)), std::string::npos) << r.sErr;
        }
        EXPECT_TRUE(dir.names().empty()) << dir.names()[0];
    }
}

} // namespace
