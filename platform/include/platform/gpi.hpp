// Graphics of the platform layer: device contexts, presentation spaces, device bitmaps,
// bit-block transfer, reading and writing bitmap scan lines, mixes and lines.
//
// The display is a 256-colour palette device. A device bitmap and a window's surface hold one
// byte per pixel, a palette slot, so a line written and read back gives the same bytes and
// painting is a plain copy; the display turns slots into colours when it presents them.
// Coordinates are pixels with the origin at the bottom-left; scan line 0 of a bitmap is its
// bottom line. Rectangles given by two points include the lower and left edges and exclude the
// upper and right ones; the two points may come in either order.
//
// Threads: every thread may call GpiSetBitmapBits and GpiQueryBitmapBits on a memory
// presentation space; they are serialised with the painting of the message thread (GpiBitBlt
// from that bitmap) by the layer's own lock. Everything else belongs to the message thread.
#pragma once

#include "platform/win.hpp"

typedef LHANDLE HBITMAP;
typedef HDC* PHDC;

#define GPI_ERROR 0L
#define GPI_OK 1L
#define GPI_ALTERROR (-1L)
#define DEV_ERROR 0L
#define HBM_ERROR ((HBITMAP)-1)

// ---- Device contexts ------------------------------------------------------------------------
#define OD_QUEUED 2L
#define OD_DIRECT 5L
#define OD_INFO 6L
#define OD_METAFILE 7L
#define OD_MEMORY 8L // the only kind the layer makes: a context for device bitmaps

// The data of DevOpenDC: each field is optional (null).
struct DEVOPENSTRUC {
    PSZ pszLogAddress;
    PSZ pszDriverName;
    PVOID pdriv;
    PSZ pszDataType;
    PSZ pszComment;
    PSZ pszQueueProcName;
    PSZ pszQueueProcParams;
    PSZ pszSpoolerParams;
    PSZ pszNetworkParams;
};
typedef DEVOPENSTRUC* PDEVOPENSTRUC;
typedef PSZ* PDEVOPENDATA;

// OD_MEMORY only (token, data and hdcComp are accepted and not needed); DEV_ERROR otherwise.
HDC DevOpenDC(HAB hab, LONG lType, PCSZ pszToken, LONG lCount, PDEVOPENDATA pdopData, HDC hdcComp);
// Closes a memory context or a window context (the window's WinOpenWindowDC opens it again).
// A context with a presentation space still associated is refused.
HDC DevCloseDC(HDC hdc);

#define CAPS_FAMILY 0L
#define CAPS_IO_CAPS 1L
#define CAPS_TECHNOLOGY 2L
#define CAPS_DRIVER_VERSION 3L
#define CAPS_WIDTH 4L // pixels of the screen (memory: the same)
#define CAPS_HEIGHT 5L
#define CAPS_COLOR_PLANES 11L   // 1
#define CAPS_COLOR_BITCOUNT 12L // 8
#define CAPS_COLOR_TABLE_SUPPORT 13L
#define CAPS_COLORS 14L // 256: the palette's slots
// Fills alArray[0 .. lCount-1] with capabilities lStart, lStart + 1, ...; unknown ones are 0.
BOOL DevQueryCaps(HDC hdc, LONG lStart, LONG lCount, PLONG alArray);

// ---- Presentation spaces ----------------------------------------------------------------------
#define PU_ARBITRARY 0x0004UL
#define PU_PELS 0x0008UL // the only unit: others are taken as pixels too
#define PU_LOMETRIC 0x000CUL
#define GPIF_DEFAULT 0x0000UL
#define GPIT_NORMAL 0x0000UL
#define GPIT_MICRO 0x1000UL
#define GPIA_NOASSOC 0x0000UL
#define GPIA_ASSOC 0x4000UL // required: the space draws on hdc

// A presentation space on a memory context (drawing into the bitmap selected into it) or on a
// window context (drawing into the window, shown at once). The page size is not used.
HPS GpiCreatePS(HAB hab, HDC hdc, PSIZEL psizlSize, ULONG flOptions);
// The bitmap selected into it, if any, is deselected and stays.
BOOL GpiDestroyPS(HPS hps);

// ---- Bitmaps ---------------------------------------------------------------------------------
// A colour table entry. With fcOptions PC_EXPLICIT, bBlue names a palette slot by number;
// otherwise the entry is a colour, matched to the nearest palette slot.
struct RGB2 {
    BYTE bBlue;
    BYTE bGreen;
    BYTE bRed;
    BYTE fcOptions;
};
typedef RGB2* PRGB2;
#define PC_RESERVED 0x01
#define PC_EXPLICIT 0x02
#define PC_NOCOLLAPSE 0x04

// Header of a bitmap's description; cbFix says how many of its bytes are given (at least 16:
// cbFix to cBitCount); the fields beyond cbFix count as 0.
struct BITMAPINFOHEADER2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    ULONG ulCompression;
    ULONG cbImage;
    ULONG cxResolution;
    ULONG cyResolution;
    ULONG cclrUsed; // colour table entries; 0: 2 to the power of cBitCount
    ULONG cclrImportant;
    USHORT usUnits;
    USHORT usReserved;
    USHORT usRecording;
    USHORT usRendering;
    ULONG cSize1;
    ULONG cSize2;
    ULONG ulColorEncoding;
    ULONG ulIdentifier;
};
typedef BITMAPINFOHEADER2* PBITMAPINFOHEADER2;
static_assert(sizeof(BITMAPINFOHEADER2) == 64, "the full header has 64 bytes");

// A description with its colour table, which starts cbFix bytes after the start (so a 16-byte
// header is followed at once by its table: 16 + 256 * 4 = 1040 bytes for 8 bits per pixel).
// Only the first fields are declared; read the table at ((PBYTE)pbmi + pbmi->cbFix).
struct BITMAPINFO2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
};
typedef BITMAPINFO2* PBITMAPINFO2;

#define CBM_INIT 0x0004UL
#define BCA_UNCOMPRESSED 0L

// The device's preferred formats as pairs (planes, bits per pixel): (1, 8) first.
BOOL GpiQueryDeviceBitmapFormats(HPS hps, LONG lCount, PLONG alArray);
// A cx by cy bitmap of 1 plane and 8 bits (cBitCount 0 takes the device's format; other
// formats are refused). Its pixels are 0; with CBM_INIT they come from pbInitData described by
// pbmiInfoTable, as GpiSetBitmapBits would write them.
HBITMAP GpiCreateBitmap(HPS hps, PBITMAPINFOHEADER2 pbmpNew, ULONG flOptions, PBYTE pbInitData,
                        PBITMAPINFO2 pbmiInfoTable);
// Selects the bitmap into a memory presentation space (NULLHANDLE deselects); returns the
// bitmap selected before (NULLHANDLE if none) or HBM_ERROR. A bitmap is in at most one space.
HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm);
// A selected bitmap is deselected from its space first.
BOOL GpiDeleteBitmap(HBITMAP hbm);

// Any thread. Writes lScans scan lines from lScanStart (clipped to the bitmap) of the bitmap in
// the memory presentation space. pbBuffer holds each line padded to a multiple of 4 bytes; each
// byte is an index into the colour table of pbmi (8 bits per pixel only). Returns the number of
// lines written, or GPI_ALTERROR.
LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, PBITMAPINFO2 pbmi);
// Any thread. Reads the lines back as indices into the colour table of pbmi, which is read and
// not rewritten (so the same description serves a write and a read-back): with an identity
// PC_EXPLICIT table the bytes are the palette slots.
LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, PBITMAPINFO2 pbmi);

// ---- Bit-block transfer -------------------------------------------------------------------------
#define ROP_SRCCOPY 0x00CCL
#define ROP_SRCPAINT 0x00EEL
#define ROP_SRCAND 0x0088L
#define ROP_SRCINVERT 0x0066L
#define ROP_NOTSRCCOPY 0x0033L
#define ROP_DSTINVERT 0x0055L // each slot becomes its partner under the display's inversion
#define ROP_ZERO 0x0000L      // slot 0
#define ROP_ONE 0x00FFL       // slot 255
#define BBO_OR 0L
#define BBO_AND 1L
#define BBO_IGNORE 2L

// aptlPoints: target lower-left and upper-right, then the source's lower-left (3 points) or
// lower-left and upper-right (4 points; a different size stretches by nearest pixel). Source
// and target may be the same space (overlap is handled). Target pixels whose source lies
// outside the source bitmap stay as they are. ROP_SRCCOPY copies, ROP_ZERO / ROP_ONE /
// ROP_DSTINVERT need no source (hpsSource may be anything); ROP_SRCPAINT, ROP_SRCAND and
// ROP_SRCINVERT combine the slot bytes bitwise. Returns GPI_OK or GPI_ERROR.
LONG GpiBitBlt(HPS hpsTarget, HPS hpsSource, LONG lCount, PPOINTL aptlPoints, LONG lRop,
               ULONG flOptions);

// ---- Mixes, colour and lines ----------------------------------------------------------------
#define FM_ERROR (-1L)
#define FM_DEFAULT 0L
#define FM_OR 1L
#define FM_OVERPAINT 2L
#define FM_XOR 4L
#define FM_LEAVEALONE 5L
#define FM_AND 6L
#define FM_INVERT 12L // each pixel becomes its partner: drawing a figure twice restores it
BOOL GpiSetMix(HPS hps, LONG lMixMode);
LONG GpiQueryMix(HPS hps);
// The foreground colour: a palette slot 0..255 (CLR_DEFAULT: slot 255).
#define CLR_DEFAULT (-3L)
BOOL GpiSetColor(HPS hps, LONG lColor);
// The current position.
BOOL GpiMove(HPS hps, PPOINTL pptlPoint);
BOOL GpiQueryCurrentPosition(HPS hps, PPOINTL pptlPoint);
// Lines from the current position through the points; the last point becomes the current
// position. Each pixel the figure covers is drawn once per call, so an inverting figure that
// closes on itself or folds back (a rectangle of height 0) still shows. GPI_OK or GPI_ERROR.
LONG GpiPolyLine(HPS hps, LONG lCount, PPOINTL aptlPoints);
LONG GpiLine(HPS hps, PPOINTL pptlEndPoint);

// ---- The display palette --------------------------------------------------------------------
// Slot 0 is black; slots 1 to 255 are a smooth colour cycle that wraps from 255 back to 1
// without a seam. Fills abRGB[slot][0..2] with red, green, blue.
void GpiQueryDisplayPalette(BYTE abRGB[256][3]);
// The partner of a slot under the display's inversion (FM_INVERT, ROP_DSTINVERT): an
// involution; 0 and 128 are partners, as are v and v + 128 (the opposite colour of the cycle).
inline BYTE GpiInvertSlot(BYTE bSlot) {
    return (BYTE)(bSlot ^ 0x80);
}

// ---- Palettes ---------------------------------------------------------------------------------
// A palette is a table of 256 colours (entries 0x00RRGGBB) that the display uses to show the
// slots of one window. Every window starts with the default palette (palette 0 of
// palettes.hpp); a palette selected into a presentation space of the window and realized
// (WinRealizePalette) becomes that window's own: other windows keep theirs. Changing a
// palette's entries never changes a pixel: the slots stay, their colours move.
typedef LHANDLE HPAL;
#define PAL_ERROR (-1L)
#define LCOLF_DEFAULT 0L
#define LCOLF_INDRGB 1L
#define LCOLF_CONSRGB 2L // the only entry format: one ULONG 0x00RRGGBB per entry
#define LCOLF_RGB 3L
#define LCOL_RESET 0x0001UL
#define LCOL_PURECOLOR 0x0004UL
#define LCOL_OVERRIDE_DEFAULT_COLORS 0x0008UL
#define PC_DEFAULT 0x0000UL

// A palette of ulCount entries (at most 256; entries past ulCount are black) from aulTable.
// flOptions are accepted (LCOL_PURECOLOR, LCOL_OVERRIDE_DEFAULT_COLORS) and change nothing;
// any other format than LCOLF_CONSRGB is refused. Any thread.
HPAL GpiCreatePalette(HAB hab, ULONG flOptions, ULONG ulFormat, ULONG ulCount, PULONG aulTable);
// A palette realized in a window goes back to the default there; one selected into a space is
// deselected.
BOOL GpiDeletePalette(HPAL hpal);
// Selects the palette into a window's presentation space (NULLHANDLE: the default); returns the
// palette selected before (NULLHANDLE for the default) or (HPAL)PAL_ERROR.
HPAL GpiSelectPalette(HPS hps, HPAL hpal);
// The palette selected into the space (NULLHANDLE: the default).
HPAL GpiQueryPalette(HPS hps);
// Copies ulCount entries from ulStart into aulArray (hps and flOptions not needed); the number
// copied or PAL_ERROR.
LONG GpiQueryPaletteInfo(HPAL hpal, HPS hps, ULONG flOptions, ULONG ulStart, ULONG ulCount,
                         PULONG aulArray);
// Changes entries; windows that realized the palette show the new colours when they realize it
// again.
BOOL GpiSetPaletteEntries(HPAL hpal, ULONG ulFormat, ULONG ulStart, ULONG ulCount, PULONG aulTable);
// Changes entries and shows the new colours at once in every window that realized the palette
// (message thread: each such window of the calling thread is presented again, without a
// WM_PAINT, since no pixel changes).
BOOL GpiAnimatePalette(HPAL hpal, ULONG ulFormat, ULONG ulStart, ULONG ulCount, PULONG aulTable);
// Makes the palette selected into hps the palette of the window (a client window, or the frame:
// its client) and shows the window in its colours. *pcclr (may be null) receives the number of
// entries that changed for the window; returns the same or PAL_ERROR.
LONG WinRealizePalette(HWND hwnd, HPS hps, PULONG pcclr);
