// libFuzzer target: any bytes as a picture file through the picture reader, the view alone and
// (when the header declares at most 4096 by 4096 pixels) the pixels too. Whatever the bytes,
// the reader must neither crash nor overrun nor leak, must answer one of its results with a
// message, and a picture it accepts must hold finite values and the size it declared.
//
// PICTURE_FUZZ_SEEDS=FOLDER makes the program write a few pictures there as a start corpus and
// end.
#include "picture/picture.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool b, const char* pszWhat) {
    if (!b) {
        std::fprintf(stderr, "picture fuzz: %s\n", pszWhat);
        std::abort();
    }
}

// The input as a file of its own in memory, opened by path as the reader opens any picture.
struct memoryFile {
    int fd = -1;
    char acPath[64] = "";
    memoryFile(const std::uint8_t* pb, std::size_t cb) {
        fd = memfd_create("picture", MFD_CLOEXEC);
        check(fd >= 0, "memfd_create failed");
        for (std::size_t cbDone = 0; cbDone < cb;) {
            ssize_t n = write(fd, pb + cbDone, cb - cbDone);
            check(n > 0, "write to the memory file failed");
            cbDone += (std::size_t)n;
        }
        std::snprintf(acPath, sizeof acPath, "/proc/self/fd/%d", fd);
    }
    ~memoryFile() { close(fd); }
};

// The size the header declares, 0 by 0 when there is no header where a PNG has it.
void declaredSize(const std::uint8_t* pb, std::size_t cb, std::uint64_t* pcx, std::uint64_t* pcy) {
    *pcx = *pcy = 0;
    if (cb < 24 || std::memcmp(pb + 12, "IHDR", 4) != 0)
        return;
    *pcx = (std::uint64_t)pb[16] << 24 | pb[17] << 16 | pb[18] << 8 | pb[19];
    *pcy = (std::uint64_t)pb[20] << 24 | pb[21] << 16 | pb[22] << 8 | pb[23];
}

void checkAccepted(const pictureView& v) {
    check(std::isfinite(v.oView.xa) && std::isfinite(v.oView.ya) && std::isfinite(v.oView.xdx) &&
              std::isfinite(v.oView.ydx) && std::isfinite(v.oView.dLimit),
          "an accepted picture holds a value that is not finite");
    check(strnlen(v.acPlugin, sizeof v.acPlugin) < sizeof v.acPlugin && v.acPlugin[0] != '\0',
          "an accepted picture's plug-in is not a string");
    check(strnlen(v.acPalette, sizeof v.acPalette) < sizeof v.acPalette,
          "an accepted picture's palette is not a string");
}

void readOnce(const char* pszPath, bool bPixels, std::uint64_t cxDeclared,
              std::uint64_t cyDeclared) {
    pictureView v{};
    std::vector<unsigned char> pixels;
    int cx = -1, cy = -1;
    unsigned char abRGB[256][3];
    char acError[300] = "";
    pictureResult e = readPicture(pszPath, &v, bPixels ? &pixels : nullptr, &cx, &cy, abRGB,
                                  acError, sizeof acError);
    if (e != pictureOk) {
        check(acError[0] != '\0', "a refused picture has no message");
        return;
    }
    checkAccepted(v);
    check((std::uint64_t)cx == cxDeclared && (std::uint64_t)cy == cyDeclared,
          "an accepted picture's size is not its header's");
    if (bPixels)
        check(pixels.size() == (std::size_t)cx * (std::size_t)cy,
              "an accepted picture's pixels are not its size");
}

void writeSeeds(const char* pszFolder) {
    pictureView v{};
    std::snprintf(v.acPlugin, sizeof v.acPlugin, "simple Mandelbrot");
    std::snprintf(v.acPalette, sizeof v.acPalette, "Ember");
    v.oView.xa = -2.0;
    v.oView.ya = -1.125;
    v.oView.xdx = 3.0 / 63;
    v.oView.iMaxIterations = 255;
    v.oView.dLimit = 100.0;
    unsigned char abRGB[256][3];
    for (int i = 0; i < 256; i++)
        abRGB[i][0] = abRGB[i][1] = abRGB[i][2] = (unsigned char)i;
    const int aSizes[][2] = {{1, 1}, {7, 3}, {64, 48}};
    for (const auto& size : aSizes) {
        std::vector<unsigned char> pixels((std::size_t)size[0] * size[1]);
        for (std::size_t i = 0; i < pixels.size(); i++)
            pixels[i] = (unsigned char)(i * 37);
        v.bLinesMultiplied = size[0] == 7;
        std::string sPath = std::string(pszFolder) + "/seed-" + std::to_string(size[0]) + "x" +
                            std::to_string(size[1]) + ".png";
        check(writePicture(sPath.c_str(), v, pixels.data(), size[0], size[1], size[0], abRGB,
                           nullptr, 0) == pictureOk,
              "a seed picture cannot be written");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pb, std::size_t cb) {
    memoryFile file(pb, cb);
    std::uint64_t cx = 0, cy = 0;
    declaredSize(pb, cb, &cx, &cy);
    readOnce(file.acPath, false, cx, cy);
    // Pixels are read only where the header keeps them small: a picture of 65536 by 65536
    // pixels is 4 GiB, which the reader allocates when asked to read them.
    if (cx * cy <= (std::uint64_t)4096 * 4096)
        readOnce(file.acPath, true, cx, cy);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* pszSeeds = std::getenv("PICTURE_FUZZ_SEEDS")) {
        writeSeeds(pszSeeds);
        std::exit(0);
    }
    return 0;
}
