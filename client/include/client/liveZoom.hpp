// The frames of a continuous zoom: each frame reuses the columns and rows of the frame before
// that lie close to its own grid and computes the rest, so that a shallow view zooms on at
// screen rate. No window: the viewer hands in the picture and shows the frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/planeView.hpp"

// A frame's grid in pixels of the zoom's first view (its anchor): column i of the frame lies at
// x0 + i / dScale, row j at y0 + j / dScale (dScale above 1 zooms in).
struct zoomGrid {
    double x0 = 0.0;
    double y0 = 0.0;
    double dScale = 1.0;
};

// A column or row of a frame whose nearest source of the frame before lies within this many
// steps of its own grid point is reused; beyond it the line is computed.
constexpr double dReuseSteps = 0.5;
// A line that the frame's deadline leaves uncomputed falls back to its nearest source when that
// lies within this many steps, so that a pixel is never more than one step (the diagonal of
// both) off its grid point; beyond it the line is computed whatever the deadline says.
constexpr double dFallbackSteps = 0.70710678;

// One axis of a frame: where each of its n lines lies (in anchor pixels), its nearest source in
// the frame before and what becomes of it.
struct axisPlan {
    enum eUse : unsigned char { reused, optional, must };
    std::vector<double> vPos;  // the anchor position the shown line stands for
    std::vector<int> viSource; // nearest line of the frame before, -1 when it had none
    std::vector<unsigned char> veUse;
};

// Plans n lines at a0 + k / dScale against the positions of the frame before (vOld, ascending;
// NaN for a line that holds nothing usable).
void planAxis(const std::vector<double>& vOld, double a0, double dScale, int n, axisPlan* pPlan);

// Runs a job on a few threads of its own and the caller's at once; the caller waits for all.
class framePool {
public:
    explicit framePool(unsigned int iThreads);
    ~framePool();
    framePool(const framePool&) = delete;
    framePool& operator=(const framePool&) = delete;
    // Calls fn on every thread of the pool and on the caller's, and returns when all are done.
    void run(const std::function<void()>& fn);
    unsigned int threads() const { return (unsigned int)vThreads.size() + 1; }

private:
    void work();
    std::vector<std::thread> vThreads;
    std::mutex mtx;
    std::condition_variable cvWork;
    std::condition_variable cvDone;
    const std::function<void()>* pJob = nullptr;
    unsigned long iGeneration = 0;
    unsigned int iBusy = 0;
    bool bQuit = false;
};

// The frames of one continuous zoom of a shallow view.
class liveZoomFrames {
public:
    // The zoom starts from the picture pabPixels (iSizeX by iSizeY, rows bottom first, each
    // cbRow bytes) of view oAnchor; abKnown says for each row whether it holds the view's line
    // (rows not yet computed are computed in the first frame). False without memory.
    bool start(const planeView& oAnchor, int iSizeX, int iSizeY, unsigned int iMaxColors,
               const unsigned char* pabPixels, std::size_t cbRow,
               const std::vector<unsigned char>& abKnown, unsigned int iThreads);
    // Makes the frame of grid g. Lines that must be computed are; the others that should be are
    // computed until tDeadline, and those left fall back to their nearest source. With bReuseOnly
    // nothing is computed (every pixel from its nearest source: a preview).
    void frame(const zoomGrid& g, std::chrono::steady_clock::time_point tDeadline,
               bool bReuseOnly = false);
    // The last frame, in the picture's layout.
    const std::vector<unsigned char>& pixels() const { return vPixels; }
    // The largest distance of a shown pixel's plane point from its grid point in the last
    // frame, in steps of that frame, and the lines computed for it.
    double largestError() const;
    unsigned int computedLines() const { return iComputedLines; }
    // Where column i and row j of the last frame lie, in anchor pixels.
    const std::vector<double>& columns() const { return vCols; }
    const std::vector<double>& rows() const { return vRows; }
    // Ends the zoom; its threads stay for the next one.
    void end();
    // Ends the zoom and the pool's threads.
    void stop();
    ~liveZoomFrames() { stop(); }

private:
    planeView oView;
    int W = 0, H = 0;
    std::size_t cbRow = 0;
    unsigned int iMaxColors = 0;
    zoomGrid oGrid;
    double dScaleNow = 1.0; // the scale of the frame being made
    std::vector<unsigned char> vPixels, vNext;
    std::vector<double> vCols, vRows;
    std::unique_ptr<framePool> pPool;
    bool bStarted = false;
    unsigned int iComputedLines = 0;
    unsigned char computePixel(double x, double y) const;
    // Computes the pixels at the reused positions of one axis (along a row with bAlongX, else
    // along a column), the other coordinate dOther, into pbOut at cbStride bytes apart.
    static constexpr int cbRunMax = 2048;
    void computeAlong(const axisPlan& along, double dOther, bool bAlongX, unsigned char* pbOut,
                      std::size_t cbStride) const;
};
