// Presenting through X shared memory (MIT-SHM): a frame window's pixels are converted into an
// image the X server reads in place, so a whole 1920 by 1080 window is not sent through the
// socket. Used when the server offers the extension and can attach our segment (a local
// server); otherwise the driver presents with fl_draw_image as before.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

// How this display's TrueColor pixels are made from 8-bit red, green and blue.
struct shmPixelFormat {
    int iShiftR = 0, iShiftG = 0, iShiftB = 0;
    std::uint32_t pixel(std::uint32_t r, std::uint32_t g, std::uint32_t b) const {
        return (r << iShiftR) | (g << iShiftG) | (b << iShiftB);
    }
};

// Whether shared-memory images work on this connection, and their pixel format: asked once.
// TESSRA_X11_SHM=0 in the environment turns them off (for measuring the other path).
bool shmAvailable(Display* pDisplay, shmPixelFormat* pFormat);

// One window's shared image, as large as the window.
class shmImage {
public:
    shmImage() = default;
    ~shmImage() { release(); }
    shmImage(const shmImage&) = delete;
    shmImage& operator=(const shmImage&) = delete;

    // An image of at least cx by cy pixels; false when none can be made (the caller then
    // presents without it).
    bool ensure(Display* pDisplay, int cx, int cy);
    // Row y of the image (top-left origin), 32-bit pixels.
    std::uint32_t* row(int y) const {
        return reinterpret_cast<std::uint32_t*>(pImage->data + (long)y * pImage->bytes_per_line);
    }
    // Waits until the server has read the image from the last put, so it may be written again.
    void awaitServer();
    // Copies [x, x + cx) x [y, y + cy) to the same place of drawable d, and sends it on.
    void put(Drawable d, GC gc, int x, int y, int cx, int cy);
    void release();

private:
    Display* pDisplay = nullptr;
    XImage* pImage = nullptr;
    XShmSegmentInfo info{};
    bool bPutPending = false;
};
