// Graphics: device contexts, presentation spaces, device bitmaps of palette slots, scan-line
// transfer, bit-block transfer, mixes and lines, and the display palette.
//
// One lock guards the tables (contexts, spaces, bitmaps and their selection); each bitmap's
// pixels have a lock of their own, taken for the copy of one row at a time, so a worker's
// scan-line write and the message thread's painting of other rows never wait for each other,
// and neither ever sees half a line. A bitmap is held by shared ownership while it is used
// outside the table lock, so deleting it meanwhile frees it only afterwards. The table lock is
// taken before a pixel lock, never the other way round. No lock holds a cancellation point,
// and the calls that other threads make run with cancellation disabled.
#include "surfaceShared.hpp"

#include "cpShared.hpp"
#include "gpiInternal.hpp"
#include "platform/palettes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace gpi {

namespace {

struct bitmapRec {
    LONG cx = 0, cy = 0;      // fixed at creation
    std::mutex mtxPixels;     // guards pixels
    std::vector<BYTE> pixels; // bottom row first, cx bytes a row
    HPS hpsSelected = 0;      // guarded by the table lock
};

enum class dcKind { memory, window, desktop };

struct dcRec {
    dcKind eKind = dcKind::memory;
    HWND hwnd = 0;
    HPS hpsAssoc = 0;
};

struct psRec {
    HDC hdc = 0; // 0 for the cached space of a paint
    bool bMemory = false;
    HWND hwnd = 0;   // window spaces
    HBITMAP hbm = 0; // memory spaces
    LONG lMix = FM_OVERPAINT;
    BYTE bColor = 255;
    POINTL ptlCurrent{0, 0};
    bool bClip = false; // a paint's update rectangle
    RECTL rclClip{0, 0, 0, 0};
    bool bCached = false;
};

struct state {
    std::mutex mtx;
    std::unordered_map<ULONG, dcRec> dcs;
    std::unordered_map<ULONG, psRec> pss;
    std::unordered_map<ULONG, std::shared_ptr<bitmapRec>> bitmaps;
    std::unordered_map<HWND, HDC> windowDCs;
};

state& theState() {
    static state* p = new state; // never destroyed: workers may outlive static destruction
    return *p;
}

// The layer's one allocator; the caller holds the table lock, so a handle is in the table
// before anybody can name it.
ULONG newHandle(state&) {
    return cp::newHandleNumber();
}

// The pixels a presentation space draws on, with its clip; resolved with the table lock held.
// A bitmap's pixels need its own lock (pBitmap->mtxPixels); a window's surface belongs to the
// calling thread, its owner.
struct target {
    BYTE* pb = nullptr;
    LONG cx = 0, cy = 0, cbStride = 0;
    RECTL rclClip{0, 0, 0, 0};
    HWND hwndPresent = 0;               // a window to show the change on
    std::shared_ptr<bitmapRec> pBitmap; // a memory space's bitmap
    std::mutex* pMutex() const { return pBitmap ? &pBitmap->mtxPixels : nullptr; }
};

bool resolve(state& s, HPS hps, target* pt) {
    auto it = s.pss.find(hps);
    if (it == s.pss.end())
        return false;
    psRec& ps = it->second;
    if (ps.bMemory) {
        auto bm = s.bitmaps.find(ps.hbm);
        if (!ps.hbm || bm == s.bitmaps.end())
            return false;
        pt->pBitmap = bm->second;
        pt->pb = bm->second->pixels.data();
        pt->cx = bm->second->cx;
        pt->cy = bm->second->cy;
        pt->cbStride = bm->second->cx;
    } else {
        pm::surfaceRef ref;
        if (!pm::surfaceOf(ps.hwnd, &ref)) {
            // A window without pixels of its own (not shown by the display): drawing is empty.
            pt->pb = nullptr;
            pt->cx = pt->cy = 0;
            pt->cbStride = 0;
        } else {
            pt->pb = ref.pbPixels;
            pt->cx = ref.cx;
            pt->cy = ref.cy;
            pt->cbStride = ref.cbStride;
        }
        pt->hwndPresent = ps.hwnd;
    }
    pt->rclClip = RECTL{0, 0, pt->cx, pt->cy};
    if (ps.bClip) {
        pt->rclClip.xLeft = std::max(pt->rclClip.xLeft, ps.rclClip.xLeft);
        pt->rclClip.yBottom = std::max(pt->rclClip.yBottom, ps.rclClip.yBottom);
        pt->rclClip.xRight = std::min(pt->rclClip.xRight, ps.rclClip.xRight);
        pt->rclClip.yTop = std::min(pt->rclClip.yTop, ps.rclClip.yTop);
    }
    return true;
}

// The display palette: the default built-in palette, used for colour matching and by displays
// for windows that realized no palette of their own.
struct palette {
    BYTE ab[256][3];
    palette() { builtinPaletteColors(0, ab); }
};

const palette& thePalette() {
    static const palette p;
    return p;
}

BYTE nearestSlot(BYTE bRed, BYTE bGreen, BYTE bBlue) {
    const palette& p = thePalette();
    int iBest = 0;
    long lBest = -1;
    for (int v = 0; v < 256; ++v) {
        long dr = p.ab[v][0] - bRed, dg = p.ab[v][1] - bGreen, db = p.ab[v][2] - bBlue;
        long l = dr * dr + dg * dg + db * db;
        if (lBest < 0 || l < lBest) {
            lBest = l;
            iBest = v;
        }
    }
    return (BYTE)iBest;
}

// The palette slot of each colour table entry of a description; false if it is not usable.
bool slotTable(const BITMAPINFO2* pbmi, BYTE abSlot[256], ULONG* pcEntries) {
    if (!pbmi || pbmi->cbFix < 16 || pbmi->cbFix > sizeof(BITMAPINFOHEADER2) ||
        pbmi->cPlanes != 1 || pbmi->cBitCount != 8)
        return false;
    ULONG cEntries = 256;
    if (pbmi->cbFix >= offsetof(BITMAPINFOHEADER2, cclrUsed) + 4) {
        ULONG cUsed = reinterpret_cast<const BITMAPINFOHEADER2*>(pbmi)->cclrUsed;
        if (cUsed && cUsed <= 256)
            cEntries = cUsed;
    }
    const RGB2* pTable =
        reinterpret_cast<const RGB2*>(reinterpret_cast<const BYTE*>(pbmi) + pbmi->cbFix);
    for (ULONG i = 0; i < 256; ++i) {
        if (i >= cEntries) {
            abSlot[i] = 0;
            continue;
        }
        const RGB2& e = pTable[i];
        abSlot[i] = (e.fcOptions & PC_EXPLICIT) ? e.bBlue : nearestSlot(e.bRed, e.bGreen, e.bBlue);
    }
    *pcEntries = cEntries;
    return true;
}

LONG strideOf(ULONG cx) {
    return (LONG)(((cx * 8 + 31) / 32) * 4);
}

void clipRect(RECTL* p, const RECTL& clip) {
    p->xLeft = std::max(p->xLeft, clip.xLeft);
    p->yBottom = std::max(p->yBottom, clip.yBottom);
    p->xRight = std::min(p->xRight, clip.xRight);
    p->yTop = std::min(p->yTop, clip.yTop);
}

bool emptyRect(const RECTL& r) {
    return r.xRight <= r.xLeft || r.yTop <= r.yBottom;
}

RECTL normalised(const POINTL& a, const POINTL& b) {
    return RECTL{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

// Cells of a line from a to b, both ends included (Bresenham).
void lineCells(POINTL a, POINTL b, std::vector<std::pair<LONG, LONG>>* pCells) {
    long dx = std::labs((long)b.x - a.x), dy = -std::labs((long)b.y - a.y);
    int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    long err = dx + dy;
    LONG x = a.x, y = a.y;
    for (;;) {
        pCells->emplace_back(y, x);
        if (x == b.x && y == b.y)
            break;
        long e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

} // namespace

// ---- For the window core
// -------------------------------------------------------------------------

HDC openWindowDC(HWND hwnd) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.windowDCs.find(hwnd);
    if (it != s.windowDCs.end())
        return it->second;
    HDC hdc = newHandle(s);
    s.dcs[hdc] = dcRec{hwnd == HWND_DESKTOP ? dcKind::desktop : dcKind::window, hwnd, 0};
    s.windowDCs[hwnd] = hdc;
    return hdc;
}

HPS createPaintPS(HWND hwnd, const RECTL& rcl) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    HPS hps = newHandle(s);
    psRec ps;
    ps.hwnd = hwnd;
    ps.bClip = true;
    ps.rclClip = rcl;
    ps.bCached = true;
    s.pss[hps] = ps;
    return hps;
}

bool setPaintClip(HPS hps, HWND hwnd, const RECTL* prcl) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    if (it == s.pss.end() || it->second.bMemory || it->second.hwnd != hwnd)
        return false;
    it->second.bClip = prcl != nullptr;
    if (prcl)
        it->second.rclClip = *prcl;
    return true;
}

bool endPaint(HPS hps) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    if (it == s.pss.end() || it->second.bMemory)
        return false;
    if (it->second.bCached)
        s.pss.erase(it);
    else
        it->second.bClip = false;
    return true;
}

void windowDestroyed(HWND hwnd) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    for (auto it = s.pss.begin(); it != s.pss.end();)
        it = (!it->second.bMemory && it->second.hwnd == hwnd) ? s.pss.erase(it) : std::next(it);
    auto dc = s.windowDCs.find(hwnd);
    if (dc != s.windowDCs.end()) {
        s.dcs.erase(dc->second);
        s.windowDCs.erase(dc);
    }
}

} // namespace gpi

using namespace gpi;

// ---- Device contexts
// ------------------------------------------------------------------------------

HDC DevOpenDC(HAB, LONG lType, PCSZ, LONG, PDEVOPENDATA, HDC) {
    if (lType != OD_MEMORY)
        return DEV_ERROR;
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    HDC hdc = newHandle(s);
    s.dcs[hdc] = dcRec{dcKind::memory, 0, 0};
    return hdc;
}

HDC DevCloseDC(HDC hdc) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second.hpsAssoc)
        return DEV_ERROR;
    if (it->second.eKind != dcKind::memory)
        s.windowDCs.erase(it->second.hwnd);
    s.dcs.erase(it);
    return hdc;
}

BOOL DevQueryCaps(HDC hdc, LONG lStart, LONG lCount, PLONG alArray) {
    if (!alArray || lStart < 0 || lCount < 0)
        return FALSE;
    {
        state& s = theState();
        std::lock_guard<std::mutex> lock(s.mtx);
        if (s.dcs.find(hdc) == s.dcs.end())
            return FALSE;
    }
    for (LONG i = 0; i < lCount; ++i) {
        LONG l = 0;
        switch (lStart + i) {
        case CAPS_WIDTH:
            l = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
            break;
        case CAPS_HEIGHT:
            l = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
            break;
        case CAPS_COLOR_PLANES:
            l = 1;
            break;
        case CAPS_COLOR_BITCOUNT:
            l = 8;
            break;
        case CAPS_COLORS:
            l = 256;
            break;
        default:
            break;
        }
        alArray[i] = l;
    }
    return TRUE;
}

// ---- Presentation spaces
// ----------------------------------------------------------------------------

HPS GpiCreatePS(HAB, HDC hdc, PSIZEL, ULONG flOptions) {
    if (!(flOptions & GPIA_ASSOC))
        return GPI_ERROR;
    state& s = theState();
    HWND hwnd = 0;
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        auto it = s.dcs.find(hdc);
        if (it == s.dcs.end() || it->second.hpsAssoc || it->second.eKind == dcKind::desktop)
            return GPI_ERROR;
        hwnd = it->second.hwnd;
    }
    if (hwnd && !pm::isOwnerThread(hwnd))
        return GPI_ERROR;
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second.hpsAssoc)
        return GPI_ERROR;
    HPS hps = newHandle(s);
    psRec ps;
    ps.hdc = hdc;
    ps.bMemory = it->second.eKind == dcKind::memory;
    ps.hwnd = hwnd;
    s.pss[hps] = ps;
    it->second.hpsAssoc = hps;
    return hps;
}

BOOL GpiDestroyPS(HPS hps) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    if (it == s.pss.end() || it->second.bCached)
        return FALSE;
    if (it->second.hbm)
        if (auto bm = s.bitmaps.find(it->second.hbm); bm != s.bitmaps.end())
            bm->second->hpsSelected = 0;
    if (auto dc = s.dcs.find(it->second.hdc); dc != s.dcs.end())
        dc->second.hpsAssoc = 0;
    s.pss.erase(it);
    return TRUE;
}

// ---- Bitmaps
// ----------------------------------------------------------------------------------------

BOOL GpiQueryDeviceBitmapFormats(HPS hps, LONG lCount, PLONG alArray) {
    if (!alArray || lCount < 0)
        return FALSE;
    {
        state& s = theState();
        std::lock_guard<std::mutex> lock(s.mtx);
        if (s.pss.find(hps) == s.pss.end())
            return FALSE;
    }
    static const LONG alFormats[] = {1, 8};
    for (LONG i = 0; i < lCount; ++i)
        alArray[i] = i < 2 ? alFormats[i] : 0;
    return TRUE;
}

HBITMAP GpiCreateBitmap(HPS hps, PBITMAPINFOHEADER2 pbmpNew, ULONG flOptions, PBYTE pbInitData,
                        PBITMAPINFO2 pbmiInfoTable) {
    if (!pbmpNew || pbmpNew->cbFix < 16 || pbmpNew->cbFix > sizeof(BITMAPINFOHEADER2))
        return GPI_ERROR;
    bool bDeviceFormat =
        pbmpNew->cBitCount == 0 || (pbmpNew->cBitCount == 8 && pbmpNew->cPlanes == 1);
    // Up to 32768 by 32768 pixels: the size is checked before anything is allocated.
    if (!bDeviceFormat || pbmpNew->cx == 0 || pbmpNew->cy == 0 || pbmpNew->cx > 32768 ||
        pbmpNew->cy > 32768)
        return GPI_ERROR;
    cp::noCancelScope noCancel;
    state& s = theState();
    auto bm = std::make_shared<bitmapRec>();
    bm->cx = (LONG)pbmpNew->cx;
    bm->cy = (LONG)pbmpNew->cy;
    try {
        bm->pixels.assign((std::size_t)bm->cx * bm->cy, 0);
    } catch (const std::bad_alloc&) {
        return GPI_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (s.pss.find(hps) == s.pss.end())
            return GPI_ERROR;
    }
    if ((flOptions & CBM_INIT) && pbInitData) {
        BYTE abSlot[256];
        ULONG cEntries;
        if (!slotTable(pbmiInfoTable, abSlot, &cEntries))
            return GPI_ERROR;
        LONG cbStride = strideOf(pbmiInfoTable->cx);
        LONG cxCopy = std::min<LONG>(bm->cx, (LONG)pbmiInfoTable->cx);
        LONG cyCopy = std::min<LONG>(bm->cy, (LONG)pbmiInfoTable->cy);
        for (LONG row = 0; row < cyCopy; ++row)
            for (LONG x = 0; x < cxCopy; ++x)
                bm->pixels[(std::size_t)row * bm->cx + x] =
                    abSlot[pbInitData[(std::size_t)row * cbStride + x]];
    }
    std::lock_guard<std::mutex> lock(s.mtx);
    HBITMAP hbm = newHandle(s);
    s.bitmaps[hbm] = std::move(bm);
    return hbm;
}

HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    if (it == s.pss.end() || !it->second.bMemory)
        return HBM_ERROR;
    bitmapRec* pNew = nullptr;
    if (hbm) {
        auto bm = s.bitmaps.find(hbm);
        if (bm == s.bitmaps.end() || (bm->second->hpsSelected && bm->second->hpsSelected != hps))
            return HBM_ERROR;
        pNew = bm->second.get();
    }
    HBITMAP hbmOld = it->second.hbm;
    if (hbmOld)
        if (auto old = s.bitmaps.find(hbmOld); old != s.bitmaps.end())
            old->second->hpsSelected = 0;
    it->second.hbm = hbm;
    if (pNew)
        pNew->hpsSelected = hps;
    return hbmOld;
}

BOOL GpiDeleteBitmap(HBITMAP hbm) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto bm = s.bitmaps.find(hbm);
    if (bm == s.bitmaps.end())
        return FALSE;
    if (HPS hps = bm->second->hpsSelected)
        if (auto ps = s.pss.find(hps); ps != s.pss.end())
            ps->second.hbm = 0;
    s.bitmaps.erase(bm);
    return TRUE;
}

namespace {

// Finds the memory space's bitmap and checks the request; gpi lock held.
std::shared_ptr<bitmapRec> scanTarget(state& s, HPS hps, LONG lScanStart, LONG lScans,
                                      const void* pbBuffer, const BITMAPINFO2* pbmi,
                                      LONG* plCount) {
    auto it = s.pss.find(hps);
    if (it == s.pss.end() || !it->second.bMemory || !it->second.hbm || !pbBuffer || !pbmi ||
        lScanStart < 0 || lScans < 0)
        return nullptr;
    auto bm = s.bitmaps.find(it->second.hbm);
    if (bm == s.bitmaps.end() || lScanStart > bm->second->cy)
        return nullptr;
    *plCount = std::min(lScans, bm->second->cy - lScanStart);
    return bm->second;
}

// scanTarget under the gpi lock, which is released again: the caller then holds only the
// bitmap's own pixel lock for its copy, so painting and other bitmaps are not held up.
std::shared_ptr<bitmapRec> lockedScanTarget(HPS hps, LONG lScanStart, LONG lScans,
                                            const void* pbBuffer, const BITMAPINFO2* pbmi,
                                            LONG* plCount) {
    state& s = theState();
    cp::briefLock lock(s.mtx);
    return scanTarget(s, hps, lScanStart, lScans, pbBuffer, pbmi, plCount);
}

// The line description of the viewer and the tests: every entry PC_EXPLICIT, naming the slot
// of its own index. A table of this form is recognised by one comparison.
struct identityTable {
    RGB2 a[256];
    identityTable() {
        for (int i = 0; i < 256; ++i)
            a[i] = RGB2{(BYTE)i, 0, 0, PC_EXPLICIT};
    }
};

bool isIdentityTable(const BITMAPINFO2* pbmi) {
    static const identityTable oIdentity;
    if (!pbmi || pbmi->cbFix < 16 || pbmi->cbFix > sizeof(BITMAPINFOHEADER2) ||
        pbmi->cPlanes != 1 || pbmi->cBitCount != 8)
        return false;
    if (pbmi->cbFix >= offsetof(BITMAPINFOHEADER2, cclrUsed) + 4) {
        ULONG cUsed = reinterpret_cast<const BITMAPINFOHEADER2*>(pbmi)->cclrUsed;
        if (cUsed && cUsed < 256)
            return false;
    }
    return std::memcmp(reinterpret_cast<const BYTE*>(pbmi) + pbmi->cbFix, oIdentity.a,
                       sizeof oIdentity.a) == 0;
}

} // namespace

LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, PBITMAPINFO2 pbmi) {
    cp::noCancelScope noCancel;
    // A table that names every slot by its own index (the viewer's line description) makes
    // the write a plain copy; it is found before any lock is taken.
    BYTE abSlot[256];
    ULONG cEntries = 256;
    bool bIdentity = isIdentityTable(pbmi);
    if (!bIdentity) {
        if (!slotTable(pbmi, abSlot, &cEntries))
            return GPI_ALTERROR;
        bIdentity = cEntries == 256;
        for (int i = 0; i < 256 && bIdentity; ++i)
            bIdentity = abSlot[i] == i;
    }
    LONG lCount = 0;
    std::shared_ptr<bitmapRec> bm =
        lockedScanTarget(hps, lScanStart, lScans, pbBuffer, pbmi, &lCount);
    if (!bm)
        return GPI_ALTERROR;
    cp::briefLock lockPixels(bm->mtxPixels);
    LONG cbStride = strideOf(pbmi->cx);
    LONG cxCopy = std::min<LONG>(bm->cx, (LONG)pbmi->cx);
    for (LONG i = 0; i < lCount; ++i) {
        const BYTE* pSrc = pbBuffer + (std::size_t)i * cbStride;
        BYTE* pDst = &bm->pixels[(std::size_t)(lScanStart + i) * bm->cx];
        if (bIdentity) {
            std::memcpy(pDst, pSrc, (std::size_t)cxCopy);
            continue;
        }
        for (LONG x = 0; x < cxCopy; ++x)
            pDst[x] = abSlot[pSrc[x]];
    }
    return lCount;
}

LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, PBITMAPINFO2 pbmi) {
    cp::noCancelScope noCancel;
    BYTE abSlot[256];
    ULONG cEntries;
    if (!slotTable(pbmi, abSlot, &cEntries))
        return GPI_ALTERROR;
    // Each slot back to the first table entry that names it, else to the nearest colour.
    BYTE abIndex[256];
    bool abHave[256] = {};
    for (ULONG i = cEntries; i-- > 0;) {
        abIndex[abSlot[i]] = (BYTE)i;
        abHave[abSlot[i]] = true;
    }
    const auto& pal = gpi::thePalette();
    for (int v = 0; v < 256; ++v)
        if (!abHave[v]) {
            long lBest = -1;
            for (ULONG i = 0; i < cEntries; ++i) {
                long l = 0;
                for (int k = 0; k < 3; ++k) {
                    long d = (long)pal.ab[v][k] - pal.ab[abSlot[i]][k];
                    l += d * d;
                }
                if (lBest < 0 || l < lBest) {
                    lBest = l;
                    abIndex[v] = (BYTE)i;
                }
            }
        }
    LONG lCount = 0;
    std::shared_ptr<bitmapRec> bm =
        lockedScanTarget(hps, lScanStart, lScans, pbBuffer, pbmi, &lCount);
    if (!bm)
        return GPI_ALTERROR;
    cp::briefLock lockPixels(bm->mtxPixels);
    LONG cbStride = strideOf(pbmi->cx);
    LONG cxCopy = std::min<LONG>(bm->cx, (LONG)pbmi->cx);
    for (LONG i = 0; i < lCount; ++i) {
        const BYTE* pSrc = &bm->pixels[(std::size_t)(lScanStart + i) * bm->cx];
        BYTE* pDst = pbBuffer + (std::size_t)i * cbStride;
        for (LONG x = 0; x < cxCopy; ++x)
            pDst[x] = abIndex[pSrc[x]];
        std::memset(pDst + cxCopy, 0, cbStride - cxCopy);
    }
    return lCount;
}

// ---- Bit-block transfer
// -----------------------------------------------------------------------------

namespace {

// The pixel locks of a target and a source bitmap (either may be null), taken together.
class pixelLocks {
public:
    pixelLocks(std::mutex* pANew, std::mutex* pBNew) : pA(pANew), pB(pBNew) {
        if (pA && pB)
            std::lock(*pA, *pB);
        else if (pA)
            cp::lockBriefly(*pA);
        else if (pB)
            cp::lockBriefly(*pB);
    }
    ~pixelLocks() {
        if (pA)
            pA->unlock();
        if (pB)
            pB->unlock();
    }
    pixelLocks(const pixelLocks&) = delete;
    pixelLocks& operator=(const pixelLocks&) = delete;

private:
    std::mutex* pA;
    std::mutex* pB;
};

} // namespace

namespace {

// What a raster operation reads: the source, or only the target.
bool ropReadsSource(LONG lRop) {
    return lRop == ROP_SRCCOPY || lRop == ROP_SRCPAINT || lRop == ROP_SRCAND ||
           lRop == ROP_SRCINVERT || lRop == ROP_NOTSRCCOPY;
}

bool ropKnown(LONG lRop) {
    return ropReadsSource(lRop) || lRop == ROP_ZERO || lRop == ROP_ONE || lRop == ROP_DSTINVERT;
}

// One bit-block transfer, worked out under the table lock and then carried out row by row
// under the bitmaps' own pixel locks.
struct bltPlan {
    LONG lRop = ROP_SRCCOPY;
    bool bSource = false;
    target dst;
    target src;
    RECTL rclDst{0, 0, 0, 0}; // the whole target rectangle
    RECTL rcl{0, 0, 0, 0};    // the part of it inside the target's clip
    LONG xSrc0 = 0, ySrc0 = 0, cxSrc = 0, cySrc = 0;
    bool bStretch = false;
    // The source column of each target column of the row, or -1 outside the source (the
    // target stays there). Without stretching that is one run [xFirst, xEnd) at xOffset.
    std::vector<LONG> columns;
    LONG xOffset = 0, xFirst = 0, xEnd = 0;
};

// The target and source of the transfer and their rectangles (the caller holds the table
// lock); false for an unknown presentation space.
bool resolveBlt(state& s, HPS hpsTarget, HPS hpsSource, LONG lCount, const POINTL* aptl,
                bltPlan* p) {
    if (!resolve(s, hpsTarget, &p->dst))
        return false;
    p->rclDst = normalised(aptl[0], aptl[1]);
    p->cxSrc = p->rclDst.xRight - p->rclDst.xLeft;
    p->cySrc = p->rclDst.yTop - p->rclDst.yBottom;
    if (!p->bSource)
        return true;
    if (!resolve(s, hpsSource, &p->src))
        return false;
    if (lCount == 4) {
        RECTL rclSrc = normalised(aptl[2], aptl[3]);
        p->xSrc0 = rclSrc.xLeft;
        p->ySrc0 = rclSrc.yBottom;
        p->cxSrc = rclSrc.xRight - rclSrc.xLeft;
        p->cySrc = rclSrc.yTop - rclSrc.yBottom;
    } else {
        p->xSrc0 = aptl[2].x;
        p->ySrc0 = aptl[2].y;
    }
    return true;
}

// Clips to the target and maps the target's columns to the source's; false when nothing is
// left to do.
bool planColumns(bltPlan* p) {
    p->rcl = p->rclDst;
    clipRect(&p->rcl, p->dst.rclClip);
    if (emptyRect(p->rcl) || !p->dst.pb || (p->bSource && (p->cxSrc <= 0 || p->cySrc <= 0)))
        return false;
    LONG cxDst = p->rclDst.xRight - p->rclDst.xLeft, cyDst = p->rclDst.yTop - p->rclDst.yBottom;
    p->bStretch = p->bSource && (p->cxSrc != cxDst || p->cySrc != cyDst);
    LONG cxRow = p->rcl.xRight - p->rcl.xLeft;
    p->xOffset = p->xSrc0 + (p->rcl.xLeft - p->rclDst.xLeft);
    p->xFirst = 0;
    p->xEnd = cxRow;
    if (p->bStretch) {
        p->columns.resize((std::size_t)cxRow);
        for (LONG x = 0; x < cxRow; ++x) {
            LONG xd = p->rcl.xLeft + x - p->rclDst.xLeft;
            LONG xs = p->xSrc0 + (LONG)((long long)xd * p->cxSrc / cxDst);
            p->columns[(std::size_t)x] = xs < 0 || xs >= p->src.cx ? -1 : xs;
        }
    } else if (p->bSource) {
        p->xFirst = std::clamp<LONG>(-p->xOffset, 0, cxRow);
        p->xEnd = std::clamp<LONG>(p->src.cx - p->xOffset, p->xFirst, cxRow);
    }
    return true;
}

// The operations without a source on cx pixels of a target row.
void fillRow(BYTE* pDst, LONG cx, LONG lRop) {
    if (lRop == ROP_ZERO)
        std::memset(pDst, 0, cx);
    else if (lRop == ROP_ONE)
        std::memset(pDst, 255, cx);
    else
        for (LONG x = 0; x < cx; ++x)
            pDst[x] = GpiInvertSlot(pDst[x]);
}

// Combines the gathered source pixel b into the target pixel.
void combine(BYTE* pDst, BYTE b, LONG lRop) {
    switch (lRop) {
    case ROP_SRCCOPY:
        *pDst = b;
        break;
    case ROP_SRCPAINT:
        *pDst |= b;
        break;
    case ROP_SRCAND:
        *pDst &= b;
        break;
    case ROP_SRCINVERT:
        *pDst ^= b;
        break;
    default: // ROP_NOTSRCCOPY
        *pDst = GpiInvertSlot(b);
        break;
    }
}

// Target row y from its source row; row is scratch space of the row's width.
void copyRow(const bltPlan& p, LONG y, BYTE* pDst, std::vector<BYTE>& row) {
    LONG cyDst = p.rclDst.yTop - p.rclDst.yBottom;
    LONG ySrc = p.bStretch ? p.ySrc0 + (LONG)((long long)(y - p.rclDst.yBottom) * p.cySrc / cyDst)
                           : p.ySrc0 + (y - p.rclDst.yBottom);
    if (ySrc < 0 || ySrc >= p.src.cy)
        return;
    const BYTE* pSrcRow = p.src.pb + (std::size_t)ySrc * p.src.cbStride;
    LONG cxRow = p.rcl.xRight - p.rcl.xLeft;
    if (!p.bStretch) {
        // One run; memmove, since the same bitmap may overlap within the row.
        if (p.xEnd <= p.xFirst)
            return;
        std::size_t cb = (std::size_t)(p.xEnd - p.xFirst);
        if (p.lRop == ROP_SRCCOPY) {
            std::memmove(pDst + p.xFirst, pSrcRow + p.xOffset + p.xFirst, cb);
            return;
        }
        std::memmove(row.data() + p.xFirst, pSrcRow + p.xOffset + p.xFirst, cb);
        for (LONG x = p.xFirst; x < p.xEnd; ++x)
            combine(pDst + x, row[(std::size_t)x], p.lRop);
        return;
    }
    // Gather the source row first (the same bitmap may overlap), then combine.
    for (LONG x = 0; x < cxRow; ++x) {
        LONG xs = p.columns[(std::size_t)x];
        row[(std::size_t)x] = xs < 0 ? pDst[x] : pSrcRow[xs];
    }
    for (LONG x = 0; x < cxRow; ++x)
        if (p.columns[(std::size_t)x] >= 0)
            combine(pDst + x, row[(std::size_t)x], p.lRop);
}

// Every row of the plan, in the order that keeps an overlapping copy within one bitmap
// correct, each under the pixel locks of both bitmaps.
void runBlt(const bltPlan& p) {
    std::mutex* pmtxDst = p.dst.pMutex();
    std::mutex* pmtxSrc = p.bSource && p.src.pMutex() != pmtxDst ? p.src.pMutex() : nullptr;
    bool bSame = p.bSource && p.src.pb == p.dst.pb;
    LONG cxRow = p.rcl.xRight - p.rcl.xLeft;
    std::vector<BYTE> row;
    if (p.bSource && (p.lRop != ROP_SRCCOPY || p.bStretch))
        row.resize((std::size_t)cxRow);
    bool bUp = !(bSame && p.ySrc0 + (p.rcl.yBottom - p.rclDst.yBottom) < p.rcl.yBottom);
    for (LONG k = 0; k < p.rcl.yTop - p.rcl.yBottom; ++k) {
        LONG y = bUp ? p.rcl.yBottom + k : p.rcl.yTop - 1 - k;
        BYTE* pDst = p.dst.pb + (std::size_t)y * p.dst.cbStride + p.rcl.xLeft;
        pixelLocks locks(pmtxDst, pmtxSrc);
        if (p.bSource)
            copyRow(p, y, pDst, row);
        else
            fillRow(pDst, cxRow, p.lRop);
    }
}

} // namespace

LONG GpiBitBlt(HPS hpsTarget, HPS hpsSource, LONG lCount, PPOINTL aptlPoints, LONG lRop, ULONG) {
    if (!aptlPoints || lCount < 2 || lCount > 4)
        return GPI_ERROR;
    bltPlan plan;
    plan.lRop = lRop;
    plan.bSource = ropReadsSource(lRop);
    if (!ropKnown(lRop) || (plan.bSource && lCount < 3))
        return GPI_ERROR;
    cp::noCancelScope noCancel;
    {
        state& s = theState();
        std::lock_guard<std::mutex> lock(s.mtx);
        if (!resolveBlt(s, hpsTarget, hpsSource, lCount, aptlPoints, &plan))
            return GPI_ERROR;
    }
    // The copy runs without the table lock, row by row under the bitmaps' own locks.
    if (!planColumns(&plan))
        return GPI_OK;
    runBlt(plan);
    if (plan.dst.hwndPresent)
        pm::presentWindow(plan.dst.hwndPresent, plan.rcl);
    return GPI_OK;
}

namespace {

// Runs f on the presentation space's record under the gpi lock; FALSE for an unknown handle.
template <class F> BOOL withPs(HPS hps, F f) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    if (it == s.pss.end())
        return FALSE;
    f(it->second);
    return TRUE;
}

} // namespace

// ---- Mixes, colour and lines
// ---------------------------------------------------------------------

BOOL GpiSetMix(HPS hps, LONG lMixMode) {
    switch (lMixMode) {
    case FM_DEFAULT:
    case FM_OVERPAINT:
    case FM_OR:
    case FM_XOR:
    case FM_LEAVEALONE:
    case FM_AND:
    case FM_INVERT:
        break;
    default:
        return FALSE;
    }
    return withPs(hps,
                  [&](psRec& ps) { ps.lMix = lMixMode == FM_DEFAULT ? FM_OVERPAINT : lMixMode; });
}

LONG GpiQueryMix(HPS hps) {
    state& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    return it == s.pss.end() ? FM_ERROR : it->second.lMix;
}

BOOL GpiSetColor(HPS hps, LONG lColor) {
    if (lColor != CLR_DEFAULT && (lColor < 0 || lColor > 255))
        return FALSE;
    return withPs(hps, [&](psRec& ps) { ps.bColor = lColor == CLR_DEFAULT ? 255 : (BYTE)lColor; });
}

BOOL GpiMove(HPS hps, PPOINTL pptlPoint) {
    if (!pptlPoint)
        return FALSE;
    return withPs(hps, [&](psRec& ps) { ps.ptlCurrent = *pptlPoint; });
}

BOOL GpiQueryCurrentPosition(HPS hps, PPOINTL pptlPoint) {
    if (!pptlPoint)
        return FALSE;
    return withPs(hps, [&](psRec& ps) { *pptlPoint = ps.ptlCurrent; });
}

LONG GpiPolyLine(HPS hps, LONG lCount, PPOINTL aptlPoints) {
    if (lCount < 0 || (lCount > 0 && !aptlPoints))
        return GPI_ERROR;
    cp::noCancelScope noCancel;
    RECTL rclPresent{0, 0, 0, 0};
    HWND hwndPresent = 0;
    {
        state& s = theState();
        std::lock_guard<std::mutex> lock(s.mtx);
        auto it = s.pss.find(hps);
        if (it == s.pss.end())
            return GPI_ERROR;
        psRec& ps = it->second;
        target dst;
        if (!resolve(s, hps, &dst))
            return GPI_ERROR;
        std::vector<std::pair<LONG, LONG>> cells;
        POINTL ptl = ps.ptlCurrent;
        for (LONG i = 0; i < lCount; ++i) {
            lineCells(ptl, aptlPoints[i], &cells);
            ptl = aptlPoints[i];
        }
        ps.ptlCurrent = ptl;
        // Every covered pixel once, so that an inverting figure is its own inverse.
        std::sort(cells.begin(), cells.end());
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
        pixelLocks locks(dst.pMutex(), nullptr); // inside the table lock: that order always
        bool bAny = false;
        for (const auto& cell : cells) {
            LONG y = cell.first, x = cell.second;
            if (x < dst.rclClip.xLeft || x >= dst.rclClip.xRight || y < dst.rclClip.yBottom ||
                y >= dst.rclClip.yTop || !dst.pb)
                continue;
            BYTE& b = dst.pb[(std::size_t)y * dst.cbStride + x];
            switch (ps.lMix) {
            case FM_INVERT:
                b = GpiInvertSlot(b);
                break;
            case FM_OR:
                b |= ps.bColor;
                break;
            case FM_XOR:
                b ^= ps.bColor;
                break;
            case FM_AND:
                b &= ps.bColor;
                break;
            case FM_LEAVEALONE:
                break;
            default:
                b = ps.bColor;
                break;
            }
            if (!bAny) {
                rclPresent = RECTL{x, y, x + 1, y + 1};
                bAny = true;
            } else {
                rclPresent.xLeft = std::min(rclPresent.xLeft, x);
                rclPresent.yBottom = std::min(rclPresent.yBottom, y);
                rclPresent.xRight = std::max(rclPresent.xRight, x + 1);
                rclPresent.yTop = std::max(rclPresent.yTop, y + 1);
            }
        }
        if (bAny)
            hwndPresent = dst.hwndPresent;
    }
    if (hwndPresent)
        pm::presentWindow(hwndPresent, rclPresent);
    return GPI_OK;
}

LONG GpiLine(HPS hps, PPOINTL pptlEndPoint) {
    return GpiPolyLine(hps, 1, pptlEndPoint);
}

void GpiQueryDisplayPalette(BYTE abRGB[256][3]) {
    std::memcpy(abRGB, gpi::thePalette().ab, sizeof gpi::thePalette().ab);
}

HWND gpi::windowOfSpace(HPS hps) {
    auto& s = gpi::theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.pss.find(hps);
    if (it == s.pss.end() || it->second.bMemory)
        return NULLHANDLE;
    return it->second.hwnd;
}
