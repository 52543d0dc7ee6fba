// Graphics pieces shared by the platform tests and the palette picture: a one-line bitmap
// description whose colour table names palette slot i for value i, and an 8-bit memory bitmap
// selected into its own memory presentation space.
#pragma once

#include "platform/gpi.hpp"

#include <cstring>

namespace gpitest {

struct lineDescription {
    alignas(4) BYTE ab[1040];
    explicit lineDescription(ULONG cx, ULONG cy = 1, USHORT cBitCount = 8) {
        std::memset(ab, 0, sizeof ab);
        auto* p = reinterpret_cast<BITMAPINFO2*>(ab);
        p->cbFix = 16;
        p->cx = cx;
        p->cy = cy;
        p->cPlanes = 1;
        p->cBitCount = cBitCount;
        RGB2* pTable = reinterpret_cast<RGB2*>(ab + 16);
        for (int i = 0; i < 256; ++i)
            pTable[i] = RGB2{(BYTE)i, 0, 0, PC_EXPLICIT};
    }
    PBITMAPINFO2 get() { return reinterpret_cast<PBITMAPINFO2>(ab); }
};

// A memory device context, presentation space and 8-bit bitmap of cx by cy, released in
// reverse order.
struct memoryBitmap {
    HDC hdc = NULLHANDLE;
    HPS hps = NULLHANDLE;
    HBITMAP hbm = NULLHANDLE;
    memoryBitmap(HAB hab, LONG cx, LONG cy) {
        hdc = DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
        SIZEL sizl{0, 0};
        hps = GpiCreatePS(hab, hdc, &sizl, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        BITMAPINFOHEADER2 bmih{};
        bmih.cbFix = 64;
        bmih.cx = (ULONG)cx;
        bmih.cy = (ULONG)cy;
        bmih.cPlanes = 1;
        bmih.cBitCount = 8;
        hbm = GpiCreateBitmap(hps, &bmih, 0, nullptr, nullptr);
        GpiSetBitmap(hps, hbm);
    }
    ~memoryBitmap() {
        GpiDeleteBitmap(hbm);
        GpiDestroyPS(hps);
        DevCloseDC(hdc);
    }
    memoryBitmap(const memoryBitmap&) = delete;
    memoryBitmap& operator=(const memoryBitmap&) = delete;
};

} // namespace gpitest
