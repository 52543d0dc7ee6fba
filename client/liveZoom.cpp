// The frames of a continuous zoom. A frame's column i stands for anchor position x0 + i / scale;
// the nearest column of the frame before is reused when it lies within half a step of that, so
// each shown pixel (i, j) shows the plane point of (column position, row position), and every
// line keeps the position it really stands for from frame to frame: the error never grows
// unseen. Lines that cannot be reused are computed, one pixel at a time at their positions.
#include "client/liveZoom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

void planAxis(const std::vector<double>& vOld, double a0, double dScale, int n, axisPlan* pPlan) {
    // The usable lines of the frame before, in order.
    std::vector<int> viValid;
    viValid.reserve(vOld.size());
    for (std::size_t k = 0; k < vOld.size(); k++)
        if (!std::isnan(vOld[k]))
            viValid.push_back((int)k);
    pPlan->vPos.assign((std::size_t)n, 0.0);
    pPlan->viSource.assign((std::size_t)n, -1);
    pPlan->veUse.assign((std::size_t)n, axisPlan::must);
    std::size_t iNear = 0;
    for (int i = 0; i < n; i++) {
        double dTarget = a0 + (double)i / dScale;
        pPlan->vPos[(std::size_t)i] = dTarget;
        if (viValid.empty())
            continue;
        // The targets ascend, and so do the sources: the nearest only moves forward.
        while (iNear + 1 < viValid.size() &&
               std::fabs(vOld[(std::size_t)viValid[iNear + 1]] - dTarget) <=
                   std::fabs(vOld[(std::size_t)viValid[iNear]] - dTarget))
            iNear++;
        int k = viValid[iNear];
        double dSteps = std::fabs(vOld[(std::size_t)k] - dTarget) * dScale;
        pPlan->viSource[(std::size_t)i] = k;
        if (dSteps <= dReuseSteps) {
            pPlan->veUse[(std::size_t)i] = axisPlan::reused;
            pPlan->vPos[(std::size_t)i] = vOld[(std::size_t)k];
        } else if (dSteps <= dFallbackSteps) {
            pPlan->veUse[(std::size_t)i] = axisPlan::optional;
        }
    }
}

// ---- the pool ---------------------------------------------------------------------------------

framePool::framePool(unsigned int iThreads) {
    for (unsigned int i = 1; i < iThreads; i++) {
        try {
            vThreads.emplace_back([this] { work(); });
        } catch (...) {
            break; // fewer threads do the same work
        }
    }
}

framePool::~framePool() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        bQuit = true;
    }
    cvWork.notify_all();
    for (std::thread& t : vThreads)
        t.join();
}

void framePool::run(const std::function<void()>& fn) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        pJob = &fn;
        iBusy = (unsigned int)vThreads.size();
        iGeneration++;
    }
    cvWork.notify_all();
    fn();
    std::unique_lock<std::mutex> lock(mtx);
    cvDone.wait(lock, [this] { return iBusy == 0; });
    pJob = nullptr;
}

void framePool::work() {
    unsigned long iSeen = 0;
    for (;;) {
        const std::function<void()>* pFn;
        {
            std::unique_lock<std::mutex> lock(mtx);
            cvWork.wait(lock, [&] { return bQuit || iGeneration != iSeen; });
            if (bQuit)
                return;
            iSeen = iGeneration;
            pFn = pJob;
        }
        (*pFn)();
        std::lock_guard<std::mutex> lock(mtx);
        if (--iBusy == 0)
            cvDone.notify_one();
    }
}

// ---- the frames -------------------------------------------------------------------------------

bool liveZoomFrames::start(const planeView& oAnchor, int iSizeX, int iSizeY,
                           unsigned int iMaxColorsNew, const unsigned char* pabPixels,
                           std::size_t cbRowNew, const std::vector<unsigned char>& abKnown,
                           unsigned int iThreads) {
    oView = oAnchor;
    W = iSizeX;
    H = iSizeY;
    cbRow = cbRowNew;
    iMaxColors = iMaxColorsNew;
    oGrid = zoomGrid{};
    try {
        vPixels.assign(pabPixels, pabPixels + cbRow * (std::size_t)H);
        vNext.assign(vPixels.size(), 0);
        vCols.resize((std::size_t)W);
        vRows.resize((std::size_t)H);
        // The pool stays from zoom to zoom: making and ending threads at every start cost
        // more than a frame.
        if (!pPool || pPool->threads() != std::max(1u, iThreads))
            pPool = std::make_unique<framePool>(std::max(1u, iThreads));
    } catch (...) {
        stop();
        return false;
    }
    bStarted = true;
    for (int i = 0; i < W; i++)
        vCols[(std::size_t)i] = i;
    for (int j = 0; j < H; j++)
        vRows[(std::size_t)j] = (std::size_t)j < abKnown.size() && abKnown[(std::size_t)j]
                                    ? (double)j
                                    : std::numeric_limits<double>::quiet_NaN();
    return true;
}

void liveZoomFrames::end() {
    bStarted = false;
}

void liveZoomFrames::stop() {
    bStarted = false;
    pPool.reset();
}

// The pixel of anchor position (x, y): the plane point as the deep entry defines it for the
// anchor's grid, iterated by the line entry for one pixel.
unsigned char liveZoomFrames::computePixel(double x, double y) const {
    double px = oView.xa + x * oView.xdx - y * oView.ydx;
    double py = oView.ya + x * oView.ydx + y * oView.xdx;
    std::uint8_t b = 0;
    oView.pPlugin->pFctCalculate(1, iMaxColors, oView.iMaxIterations, &b, oView.dLimit, oView.xdx,
                                 oView.ydx, px, py);
    return b;
}

void liveZoomFrames::computeAlong(const axisPlan& along, double dOther, bool bAlongX,
                                  unsigned char* pbOut, std::size_t cbStride) const {
    const std::vector<double>& vPos = along.vPos;
    int n = (int)vPos.size();
    // The line entry adds its step once a pixel, each sum rounded: a run stays short enough that
    // those roundings stay below a hundredth of a step.
    double dStep = std::hypot(oView.xdx, oView.ydx) / dScaleNow;
    double dCoord = std::fabs(oView.xa) + std::fabs(oView.ya) + 1.0;
    double dRunMax = 0.01 * dStep / (std::numeric_limits<double>::epsilon() * dCoord);
    int iRunMax = (int)std::clamp(dRunMax, 1.0, (double)cbRunMax);
    std::uint8_t ab[cbRunMax];
    int k = 0;
    while (k < n) {
        if (along.veUse[(std::size_t)k] != axisPlan::reused) {
            k++;
            continue;
        }
        // Evenly spaced reused positions (lines of one earlier frame) are one call.
        int e = k + 1;
        if (e < n && along.veUse[(std::size_t)e] == axisPlan::reused) {
            double d0 = vPos[(std::size_t)e] - vPos[(std::size_t)k];
            while (e < n && e - k < iRunMax && along.veUse[(std::size_t)e] == axisPlan::reused &&
                   std::fabs(vPos[(std::size_t)e] - vPos[(std::size_t)e - 1] - d0) <=
                       1e-7 * d0 + 2 * std::numeric_limits<double>::epsilon() *
                                       std::fabs(vPos[(std::size_t)e]))
                e++;
        }
        int cRun = e - k;
        double d = cRun > 1 ? (vPos[(std::size_t)e - 1] - vPos[(std::size_t)k]) / (cRun - 1) : 0.0;
        double x = bAlongX ? vPos[(std::size_t)k] : dOther;
        double y = bAlongX ? dOther : vPos[(std::size_t)k];
        // The step along a row is (xdx, ydx), along a column (-ydx, xdx).
        double dXdx = bAlongX ? d * oView.xdx : -d * oView.ydx;
        double dYdx = bAlongX ? d * oView.ydx : d * oView.xdx;
        oView.pPlugin->pFctCalculate(
            (std::uint32_t)cRun, iMaxColors, oView.iMaxIterations, ab, oView.dLimit, dXdx, dYdx,
            oView.xa + x * oView.xdx - y * oView.ydx, oView.ya + x * oView.ydx + y * oView.xdx);
        for (int r = 0; r < cRun; r++)
            pbOut[(std::size_t)(k + r) * cbStride] = ab[r];
        k = e;
    }
}

void liveZoomFrames::frame(const zoomGrid& g, std::chrono::steady_clock::time_point tDeadline,
                           bool bReuseOnly) {
    if (!pPool || !bStarted)
        return;
    dScaleNow = g.dScale;
    axisPlan oCols, oRows;
    planAxis(vCols, g.x0, g.dScale, W, &oCols);
    planAxis(vRows, g.y0, g.dScale, H, &oRows);
    if (bReuseOnly || !oView.pPlugin || !oView.pPlugin->pFctCalculate) {
        for (axisPlan* p : {&oCols, &oRows})
            for (std::size_t i = 0; i < p->veUse.size(); i++)
                if (p->viSource[i] >= 0) {
                    p->veUse[i] = axisPlan::reused;
                    p->vPos[i] = (p == &oCols ? vCols : vRows)[(std::size_t)p->viSource[i]];
                }
    }
    std::vector<unsigned char> abColFresh0(oCols.veUse), abRowFresh0(oRows.veUse);

    // The lines to compute, those that must be first; a row's item fills its pixels in the
    // reused columns, a column's item those in the reused rows, and the crossings of computed
    // lines are filled once the deadline has decided which lines are computed.
    struct item {
        bool bRow;
        int k;
        unsigned char eUse;
    };
    std::vector<item> vItems;
    for (int i = 0; i < W; i++)
        if (oCols.veUse[(std::size_t)i] != axisPlan::reused)
            vItems.push_back({false, i, oCols.veUse[(std::size_t)i]});
    for (int j = 0; j < H; j++)
        if (oRows.veUse[(std::size_t)j] != axisPlan::reused)
            vItems.push_back({true, j, oRows.veUse[(std::size_t)j]});
    std::stable_partition(vItems.begin(), vItems.end(),
                          [](const item& it) { return it.eUse == axisPlan::must; });
    std::vector<unsigned char> abDone(vItems.size(), 0);
    std::atomic<std::size_t> iNext{0};
    unsigned char* pbNext = vNext.data();
    pPool->run([&] {
        for (;;) {
            std::size_t n = iNext.fetch_add(1, std::memory_order_relaxed);
            if (n >= vItems.size())
                return;
            const item& it = vItems[n];
            if (it.eUse == axisPlan::optional && std::chrono::steady_clock::now() >= tDeadline)
                return; // every item after this one is optional too
            if (it.bRow)
                computeAlong(oCols, oRows.vPos[(std::size_t)it.k], true,
                             pbNext + (std::size_t)it.k * cbRow, 1);
            else
                computeAlong(oRows, oCols.vPos[(std::size_t)it.k], false,
                             pbNext + (std::size_t)it.k, cbRow);
            abDone[n] = 1;
        }
    });
    iComputedLines = 0;
    for (std::size_t n = 0; n < vItems.size(); n++) {
        if (abDone[n]) {
            iComputedLines++;
            continue;
        }
        axisPlan& p = vItems[n].bRow ? oRows : oCols;
        std::size_t k = (std::size_t)vItems[n].k;
        p.veUse[k] = axisPlan::reused;
        p.vPos[k] = (vItems[n].bRow ? vRows : vCols)[(std::size_t)p.viSource[k]];
    }

    std::atomic<int> iNextRow{0};
    const unsigned char* pbOld = vPixels.data();
    pPool->run([&] {
        for (;;) {
            int j = iNextRow.fetch_add(1, std::memory_order_relaxed);
            if (j >= H)
                return;
            std::size_t uj = (std::size_t)j;
            bool bRowFresh = oRows.veUse[uj] != axisPlan::reused;
            bool bRowFresh0 = abRowFresh0[uj] != axisPlan::reused;
            unsigned char* pRow = pbNext + uj * cbRow;
            int l = oRows.viSource[uj];
            const unsigned char* pOld = l >= 0 ? pbOld + (std::size_t)l * cbRow : nullptr;
            for (int i = 0; i < W; i++) {
                std::size_t ui = (std::size_t)i;
                bool bColFresh = oCols.veUse[ui] != axisPlan::reused;
                bool bColFresh0 = abColFresh0[ui] != axisPlan::reused;
                if (!bRowFresh && !bColFresh) {
                    int k = oCols.viSource[ui];
                    pRow[i] = pOld && k >= 0 ? pOld[k] : 0;
                } else if ((bRowFresh && !bColFresh0) || (bColFresh && !bRowFresh0)) {
                    continue; // the line's own item filled it
                } else {
                    pRow[i] = computePixel(oCols.vPos[ui], oRows.vPos[uj]);
                }
            }
        }
    });
    vPixels.swap(vNext);
    vCols.swap(oCols.vPos);
    vRows.swap(oRows.vPos);
    oGrid = g;
}

double liveZoomFrames::largestError() const {
    double ex = 0.0, ey = 0.0;
    for (int i = 0; i < W; i++)
        ex = std::max(ex, std::fabs(vCols[(std::size_t)i] - (oGrid.x0 + i / oGrid.dScale)));
    for (int j = 0; j < H; j++)
        ey = std::max(ey, std::fabs(vRows[(std::size_t)j] - (oGrid.y0 + j / oGrid.dScale)));
    return std::hypot(ex, ey) * oGrid.dScale;
}
