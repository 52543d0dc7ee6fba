// A small program on the platform layer for the end-to-end tests of the X11 display.
//
// It opens one sizeable window titled "Tessra e2e" whose content is a screen-sized memory
// bitmap, written line by line (bottom line first) by a worker thread that invalidates each
// line it writes, as the viewer does. Mouse button 2 opens a pop-up menu with an enabled, a
// disabled and a "Settings" item; "Settings" opens a modeless dialog with an entry field, a
// drop-down list, OK and Cancel. Everything the program sees is written to the standard output,
// one line per event, for the test script to check:
//   ready CX CY            the window's size when the worker starts
//   painted                the worker has written and invalidated every line
//   down X Y / move X Y / up X Y   button 1 (moves only while it is held)
//   menu X Y               button 2
//   command ID             a menu choice
//   focus 0|1              the window lost or gained the focus
//   char C VK              a key
//   ok TEXT ITEM / cancel  the dialog's buttons
//   close                  WM_CLOSE reached the window
// With an argument, the program writes the bitmap through the display palette to that file as
// a binary PPM (top line first) once the worker is done, so the script can compare it with a
// screenshot.
#include "platform/gpi.hpp"
#include "platform/paint.hpp"
#include "platform/win.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const ULONG idMenu = 100;
const ULONG idDialog = 200;
const USHORT idFirst = 103;
const USHORT idDisabled = 102;
const USHORT idSettings = 101;
const USHORT idField = 203;
const USHORT idList = 207;

HAB hab;
HWND hwndFrame, hwndClient, hwndMenu;
HDC hdcBitmap;
HPS hpsBitmap;
HBITMAP hbm;
LONG cxBitmap, cyBitmap;
std::string ppmPath;
std::thread worker;
std::atomic<bool> bStop{false};

// The picture: a slot for every pixel that differs between neighbouring lines and columns, so
// a flipped, shifted or mis-coloured presentation shows; slot 0 in a block at the bottom left.
BYTE slotAt(LONG x, LONG y) {
    if (x < 16 && y < 16)
        return 0;
    return (BYTE)(1 + (x + 3 * y) % 255);
}

struct lineDesc {
    BITMAPINFO2 hdr;
    RGB2 aclr[256];
};

lineDesc identityDesc(LONG cx) {
    lineDesc d{};
    d.hdr.cbFix = 16;
    d.hdr.cx = (ULONG)cx;
    d.hdr.cy = 1;
    d.hdr.cPlanes = 1;
    d.hdr.cBitCount = 8;
    for (int i = 0; i < 256; ++i)
        d.aclr[i] = RGB2{(BYTE)i, 0, 0, PC_EXPLICIT};
    return d;
}

void say(const char* pszFormat, auto... args) {
    std::printf(pszFormat, args...);
    std::fflush(stdout);
}

// The worker writes every line bottom up and invalidates it, like a calculation thread.
void paintLines() {
    lineDesc desc = identityDesc(cxBitmap);
    std::vector<BYTE> line((cxBitmap + 3) & ~3);
    for (LONG y = 0; y < cyBitmap && !bStop; ++y) {
        for (LONG x = 0; x < cxBitmap; ++x)
            line[x] = slotAt(x, y);
        GpiSetBitmapBits(hpsBitmap, y, 1, line.data(), reinterpret_cast<PBITMAPINFO2>(&desc));
        RECTL rcl{0, y, cxBitmap, y + 1};
        WinInvalidateRect(hwndClient, &rcl, FALSE);
    }
    WinPostMsg(hwndClient, WM_USER, MPVOID, MPVOID);
}

void writePpm() {
    if (ppmPath.empty())
        return;
    BYTE abRGB[256][3];
    GpiQueryDisplayPalette(abRGB);
    lineDesc desc = identityDesc(cxBitmap);
    std::vector<BYTE> line((cxBitmap + 3) & ~3);
    FILE* f = std::fopen(ppmPath.c_str(), "wb");
    if (!f) {
        std::perror(ppmPath.c_str());
        return;
    }
    std::fprintf(f, "P6\n%ld %ld\n255\n", (long)cxBitmap, (long)cyBitmap);
    for (LONG y = cyBitmap - 1; y >= 0; --y) {
        GpiQueryBitmapBits(hpsBitmap, y, 1, line.data(), reinterpret_cast<PBITMAPINFO2>(&desc));
        for (LONG x = 0; x < cxBitmap; ++x)
            std::fwrite(abRGB[line[x]], 1, 3, f);
    }
    std::fclose(f);
}

MRESULT dialogProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG:
        WinSetDlgItemText(hwnd, idField, "-2.000000e+00");
        WinSendDlgItemMsg(hwnd, idList, LM_INSERTITEM, MPFROMSHORT(LIT_END),
                          MPFROMP("simple Mandelbrot"));
        WinSendDlgItemMsg(hwnd, idList, LM_INSERTITEM, MPFROMSHORT(LIT_END),
                          MPFROMP("simple Julia set"));
        WinSendDlgItemMsg(hwnd, idList, LM_SELECTITEM, MPFROMSHORT(0), MPFROMSHORT(TRUE));
        return MRVOID;
    case WM_COMMAND:
        if (SHORT1FROMMP(mp1) == DID_OK) {
            char sz[64] = "";
            WinQueryDlgItemText(hwnd, idField, sizeof sz, sz);
            LONG iItem = (SHORT)SHORT1FROMMR(
                WinSendDlgItemMsg(hwnd, idList, LM_QUERYSELECTION, MPFROMSHORT(LIT_FIRST), MPVOID));
            say("ok %s %ld\n", sz, (long)iItem);
            WinDestroyWindow(hwnd);
            return MRFROMLONG(1);
        }
        if (SHORT1FROMMP(mp1) == DID_CANCEL) {
            say("cancel\n");
            WinDestroyWindow(hwnd);
            return MRFROMLONG(1);
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

MRESULT clientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    SHORT x = (SHORT)SHORT1FROMMP(mp1), y = (SHORT)SHORT2FROMMP(mp1);
    switch (msg) {
    case WM_PAINT: {
        paintWindowFromBitmap(hwnd, hpsBitmap);
        return MRFROMLONG(1);
    }
    case WM_USER:
        writePpm();
        say("painted\n");
        return MRVOID;
    case WM_BUTTON1DOWN:
        say("down %d %d\n", x, y);
        WinSetCapture(HWND_DESKTOP, hwnd);
        return MRFROMLONG(1);
    case WM_MOUSEMOVE:
        if (WinQueryCapture(HWND_DESKTOP) == hwnd)
            say("move %d %d\n", x, y);
        break;
    case WM_BUTTON1UP:
        if (WinQueryCapture(HWND_DESKTOP) == hwnd) {
            say("up %d %d\n", x, y);
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        }
        return MRFROMLONG(1);
    case WM_BUTTON2DOWN:
        say("menu %d %d\n", x, y);
        WinPopupMenu(hwnd, hwnd, hwndMenu, x, y, 0,
                     PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2 |
                         PU_KEYBOARD);
        return MRFROMLONG(1);
    case WM_COMMAND:
        say("command %u\n", (unsigned)SHORT1FROMMP(mp1));
        if (SHORT1FROMMP(mp1) == idSettings)
            WinLoadDlg(HWND_DESKTOP, hwnd, dialogProc, NULLHANDLE, idDialog, nullptr);
        return MRVOID;
    case WM_FOCUSCHANGE:
        say("focus %u\n", (unsigned)SHORT1FROMMP(mp2));
        break;
    case WM_CHAR:
        if (!(SHORT1FROMMP(mp1) & KC_KEYUP))
            say("char %u %u\n", (unsigned)SHORT1FROMMP(mp2), (unsigned)SHORT2FROMMP(mp2));
        return MRFROMLONG(1);
    case WM_CLOSE:
        say("close\n");
        break; // the default posts WM_QUIT
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void registerResources() {
    static const MENUITEMTEMPLATE aMenu[] = {
        {MIS_TEXT, 0, idFirst, "First Item"},
        {MIS_TEXT, MIA_DISABLED, idDisabled, "Disabled Item"},
        {MIS_TEXT, 0, idSettings, "Settings"},
    };
    WinRegisterMenuResource(NULLHANDLE, idMenu, aMenu, 3);
    static const DLGITEMTEMPLATE aDialog[] = {
        {WC_FRAME, "Settings", WS_VISIBLE | FS_DLGBORDER | FS_MOUSEALIGN,
         FCF_TITLEBAR | FCF_SYSMENU, 100, 7, 7, 230, 100},
        {WC_BUTTON, "OK", BS_PUSHBUTTON | BS_DEFAULT | WS_TABSTOP | WS_VISIBLE, 0, DID_OK, 16, 10,
         51, 14},
        {WC_BUTTON, "Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, DID_CANCEL, 76, 10, 51,
         14},
        {WC_COMBOBOX, "", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VISIBLE, 0, idList, 16, 20, 192, 60},
        {WC_ENTRYFIELD, "", ES_MARGIN | ES_AUTOSCROLL | WS_TABSTOP | WS_VISIBLE, 0, idField, 90, 40,
         100, 12},
        {WC_STATIC, "Border", SS_TEXT | DT_LEFT | WS_VISIBLE, 0, 0, 20, 42, 60, 8},
        {WC_STATIC, "Values", SS_GROUPBOX | WS_VISIBLE, 0, 0, 8, 32, 214, 62},
    };
    WinRegisterDlgResource(NULLHANDLE, idDialog, aDialog, sizeof aDialog / sizeof aDialog[0]);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        ppmPath = argv[1];
    hab = WinInitialize(0);
    if (!hab)
        return 2;
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    if (!hmq)
        return 2;
    registerResources();
    WinRegisterClass(hab, "e2eWindow", clientProc, CS_SIZEREDRAW, 4);
    ULONG fl =
        FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINMAX | FCF_SHELLPOSITION | FCF_TASKLIST;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "e2eWindow", "Tessra e2e", 0, NULLHANDLE,
                                   0, &hwndClient);
    if (!hwndFrame)
        return 2;
    cxBitmap = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    cyBitmap = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    hdcBitmap = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
    SIZEL sizl{0, 0};
    hpsBitmap = GpiCreatePS(hab, hdcBitmap, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    BITMAPINFOHEADER2 bmp{};
    bmp.cbFix = sizeof bmp;
    bmp.cx = (ULONG)cxBitmap;
    bmp.cy = (ULONG)cyBitmap;
    bmp.cPlanes = 1;
    bmp.cBitCount = 8;
    hbm = GpiCreateBitmap(hpsBitmap, &bmp, 0, nullptr, nullptr);
    GpiSetBitmap(hpsBitmap, hbm);
    hwndMenu = WinLoadMenu(hwndClient, NULLHANDLE, idMenu);
    WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);

    SWP swp;
    WinQueryWindowPos(hwndClient, &swp);
    say("ready %ld %ld\n", (long)swp.cx, (long)swp.cy);
    worker = std::thread(paintLines);

    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);

    bStop = true;
    worker.join();
    WinDestroyWindow(hwndFrame);
    GpiSetBitmap(hpsBitmap, NULLHANDLE);
    GpiDeleteBitmap(hbm);
    GpiDestroyPS(hpsBitmap);
    DevCloseDC(hdcBitmap);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return 0;
}
