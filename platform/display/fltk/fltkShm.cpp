// X shared-memory images for presenting (MIT-SHM, libXext).
#include "fltkShm.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace {

// Makes an XImage whose pixels live in a System V segment mapped by both this process and the X
// server, and copies parts of it to a drawable. ensure must have returned true before row or put
// is used, and awaitServer belongs between a put and the next write to the pixels. An attach that
// the server refuses sets the flag below for the whole process: shmAvailable then answers false
// and ensure makes no new image.
bool bAttachFailed = false;

int attachError(Display*, XErrorEvent*) {
    bAttachFailed = true;
    return 0;
}

// The shift of an 8-bit channel mask, or -1 when the mask is no such channel.
int channelShift(unsigned long ulMask) {
    // A mask of 0xFF0000 gives 16; a 5-bit mask such as 0xF800 matches no shift and gives -1. The
    // last shift tried is 24, where the channel still fits in a 32-bit pixel.
    for (int i = 0; i <= 24; i++)
        if (ulMask == (0xFFul << i))
            return i;
    return -1;
}

} // namespace

bool shmAvailable(Display* pDisplay, shmPixelFormat* pFormat) {
    static int iState = -1; // -1 not asked, 0 no, 1 yes
    static shmPixelFormat oFormat;
    if (iState < 0) {
        iState = 0;
        const char* psz = std::getenv("TESSRA_X11_SHM");
        int iScreen = DefaultScreen(pDisplay);
        Visual* pVisual = DefaultVisual(pDisplay, iScreen);
        int iR = channelShift(pVisual->red_mask), iG = channelShift(pVisual->green_mask),
            iB = channelShift(pVisual->blue_mask);
        if ((!psz || std::strcmp(psz, "0") != 0) && XShmQueryExtension(pDisplay) &&
            pVisual->c_class == TrueColor && DefaultDepth(pDisplay, iScreen) >= 24 && iR >= 0 &&
            iG >= 0 && iB >= 0) {
            oFormat.iShiftR = iR;
            oFormat.iShiftG = iG;
            oFormat.iShiftB = iB;
            iState = 1;
        }
    }
    if (iState == 1 && bAttachFailed)
        iState = 0; // a remote server that offers the extension but cannot see our memory
    *pFormat = oFormat;
    return iState == 1;
}

bool shmImage::ensure(Display* pDisplayNew, int cx, int cy) {
    // A larger image is kept when the window shrinks.
    if (pImage && pDisplay == pDisplayNew && pImage->width >= cx && pImage->height >= cy)
        return true;
    release();
    if (bAttachFailed || cx <= 0 || cy <= 0)
        return false;
    int iScreen = DefaultScreen(pDisplayNew);
    XImage* p = XShmCreateImage(pDisplayNew, DefaultVisual(pDisplayNew, iScreen),
                                (unsigned)DefaultDepth(pDisplayNew, iScreen), ZPixmap, nullptr,
                                &info, (unsigned)cx, (unsigned)cy);
    if (!p)
        return false;
    // row hands the pixels out as 32-bit words, so another pixel size is refused.
    if (p->bits_per_pixel != 32) {
        XDestroyImage(p);
        return false;
    }
    info.shmid = shmget(IPC_PRIVATE, (std::size_t)p->bytes_per_line * (std::size_t)p->height,
                        IPC_CREAT | 0600);
    if (info.shmid < 0) {
        XDestroyImage(p);
        return false;
    }
    info.shmaddr = p->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(info.shmid, IPC_RMID, nullptr);
        p->data = nullptr;
        XDestroyImage(p);
        return false;
    }
    info.readOnly = True;
    // A server on another machine refuses the attach with an error: asked synchronously.
    XSync(pDisplayNew, False);
    // The XSync above lets errors of earlier requests reach the old handler; the one after the
    // attach brings a refusal in while this handler is still set.
    XErrorHandler pfnOld = XSetErrorHandler(attachError);
    Status ok = XShmAttach(pDisplayNew, &info);
    XSync(pDisplayNew, False);
    XSetErrorHandler(pfnOld);
    // Gone once both sides detach, also when the process ends without it.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (!ok || bAttachFailed) {
        bAttachFailed = true;
        shmdt(info.shmaddr);
        p->data = nullptr;
        XDestroyImage(p);
        return false;
    }
    pDisplay = pDisplayNew;
    pImage = p;
    bPutPending = false;
    return true;
}

void shmImage::awaitServer() {
    // XSync returns once the server has handled the earlier requests, the put included; with no
    // put pending the round trip is saved.
    if (bPutPending) {
        XSync(pDisplay, False);
        bPutPending = false;
    }
}

void shmImage::put(Drawable d, GC gc, int x, int y, int cx, int cy) {
    XShmPutImage(pDisplay, d, gc, pImage, x, y, x, y, (unsigned)cx, (unsigned)cy, False);
    XFlush(pDisplay);
    bPutPending = true;
}

void shmImage::release() {
    if (!pImage)
        return;
    awaitServer();
    XShmDetach(pDisplay, &info);
    shmdt(info.shmaddr);
    pImage->data = nullptr;
    XDestroyImage(pImage);
    pImage = nullptr;
    pDisplay = nullptr;
}
