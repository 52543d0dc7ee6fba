// Line starts, strips and the local calculation of tessra-render.
#include <algorithm>
#include <thread>
#include <vector>

#include "render/render.hpp"

void addedLineStarts(const renderView* pView, double* pStarts) {
    // The same additions, in the same order, as the viewer's local calculation thread.
    double xl = pView->xa;
    double yl = pView->ya;
    for (unsigned int j = 0; j < pView->iSizeY; j++) {
        pStarts[2 * (std::size_t)j] = xl;
        pStarts[2 * (std::size_t)j + 1] = yl;
        xl = xl - pView->ydx;
        yl = yl + pView->xdx;
    }
}

void multipliedLineStart(const renderView* pView, unsigned int j, double* pX, double* pY) {
    double dLine = (double)j;
    *pX = pView->xa - pView->ydx * dLine;
    *pY = pView->ya + pView->xdx * dLine;
}

void lineStarts(const renderView* pView, double* pStarts) {
    if (!pView->bMultiplied) {
        addedLineStarts(pView, pStarts);
        return;
    }
    for (unsigned int j = 0; j < pView->iSizeY; j++)
        multipliedLineStart(pView, j, &pStarts[2 * (std::size_t)j],
                            &pStarts[2 * (std::size_t)j + 1]);
}

// The smaller of two limits wins, and iSizeX must not be 0. At 1000 by 1000 the bytes allow 33554
// rows and the split 63, so 63; at 65536 by 65536 they allow 512 and 4096, so 512.
unsigned int stripRows(unsigned int iSizeX, unsigned int iSizeY) {
    const std::size_t iStripBytes = (std::size_t)32 << 20;
    std::size_t iByBytes = std::max<std::size_t>(1, iStripBytes / iSizeX);
    // At least 16 strips when the picture has the rows, so that writing overlaps computing.
    std::size_t iBySplit = std::max<std::size_t>(1, ((std::size_t)iSizeY + 15) / 16);
    return (unsigned int)std::min(iByBytes, iBySplit);
}

void computeLocalLines(pFctCalculateFractal pFct, const renderView* pView, const double* pStarts,
                       unsigned int jFirst, unsigned int jEnd, unsigned int iThreads,
                       unsigned char* pRows, std::size_t iStride,
                       std::atomic<std::uint64_t>* pDone) {
    std::atomic<unsigned int> iNext{jFirst};
    auto work = [&]() {
        for (;;) {
            unsigned int j = iNext.fetch_add(1, std::memory_order_relaxed);
            if (j >= jEnd)
                return;
            unsigned char* pLine = pRows + (std::size_t)(jEnd - 1 - j) * iStride;
            pFct(pView->iSizeX, pView->iMaxColors, pView->iMaxIterations, pLine, pView->dLimit,
                 pView->xdx, pView->ydx, pStarts[2 * (std::size_t)j],
                 pStarts[2 * (std::size_t)j + 1]);
            pDone->fetch_add(1, std::memory_order_release);
        }
    };
    // The calling thread works too, so one thread fewer is made; an empty range still gives 1.
    unsigned int iCount = std::max(1u, std::min(iThreads, jEnd - jFirst));
    std::vector<std::thread> vThreads;
    vThreads.reserve(iCount - 1);
    for (unsigned int i = 1; i < iCount; i++)
        vThreads.emplace_back(work);
    work();
    for (std::thread& t : vThreads)
        t.join();
}
