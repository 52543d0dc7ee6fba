// Painting a window from a memory bitmap.
#include "platform/paint.hpp"

#include "platform/gpi.hpp"
#include "platform/win.hpp"

// Repaints a window by copying its update rectangle from a memory bitmap. The same two corners
// serve as target and source, so the copy is never scaled and bitmap and window must share one
// coordinate origin.
LONG paintFromBitmap(HPS hps, HPS hpsBitmap, const RECTL* prcl) {
    POINTL aptl[4] = {{prcl->xLeft, prcl->yBottom},
                      {prcl->xRight, prcl->yTop},
                      {prcl->xLeft, prcl->yBottom},
                      {prcl->xRight, prcl->yTop}};
    return GpiBitBlt(hps, hpsBitmap, 4, aptl, ROP_SRCCOPY, BBO_OR);
}

LONG paintWindowFromBitmap(HWND hwnd, HPS hpsBitmap) {
    RECTL rcl;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
    if (!hps)
        return GPI_ERROR;
    LONG lResult = paintFromBitmap(hps, hpsBitmap, &rcl);
    WinEndPaint(hps);
    return lResult;
}
