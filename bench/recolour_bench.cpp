// A viewer window's recolouring after a change of density or mode: a 1920 by 1080 window on the
// headless display, computed once in Smooth, then each change timed from setColouring (the
// kept values coloured, the bitmap written, the window invalidated) until the repaint is done,
// the changes alternating between density and mode. Medians with the lowest and highest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "viewerHarness.hpp"

int main() {
    viewerHarness oViewer;
    if (!oViewer.open(PLANESET_MODULE, {}, 1920, 1080, 4)) {
        std::fprintf(stderr, "cannot start the viewer\n");
        return 1;
    }
    oViewer.pumpToEnd();
    menuWindowTree* pW = oViewer.pWindow;
    pW->setColouring(colouringChoice{colouringMode::smooth, 4.0, 0.0});
    oViewer.pumpToEnd();
    if (!pW->rawComplete()) {
        std::fprintf(stderr, "the raw run did not complete\n");
        return 1;
    }
    const colouringChoice aSteps[] = {{colouringMode::smooth, 16.0, 0.0},
                                      {colouringMode::distance, 16.0, 0.0},
                                      {colouringMode::distance, 8.0, 0.0},
                                      {colouringMode::smooth, 8.0, 0.0}};
    std::vector<double> adColour, adPainted;
    for (int r = 0; r < 40; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        pW->setColouring(aSteps[r % 4]);
        const auto t1 = std::chrono::steady_clock::now();
        const auto tPainted = oViewer.pumpToEnd();
        adColour.push_back(std::chrono::duration<double>(t1 - t0).count() * 1e3);
        adPainted.push_back(std::chrono::duration<double>(tPainted - t0).count() * 1e3);
    }
    auto report = [](const char* psz, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%-52s %6.2f ms (%.2f-%.2f), %zu changes\n", psz, v[v.size() / 2], v.front(),
                    v.back(), v.size());
    };
    report("recolour 1920x1080: setColouring (bitmap written)", adColour);
    report("recolour 1920x1080: until repainted", adPainted);
    return 0;
}
