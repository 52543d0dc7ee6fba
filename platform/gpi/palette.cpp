// Palettes: tables of 256 colours that windows realize as their own. Pixels hold slots, so a
// palette change only presents the windows again; nothing is redrawn or recomputed. One lock
// guards the palettes, the spaces' selections and the windows' realized palettes; it is never
// held while a window is presented.
#include "cpShared.hpp"
#include "gpiInternal.hpp"
#include "platform/palettes.hpp"
#include "surfaceShared.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

typedef std::array<ULONG, 256> entries;

struct paletteState {
    std::mutex mtx;
    std::unordered_map<HPAL, entries> palettes;
    std::unordered_map<HPS, HPAL> selected; // spaces with a palette selected
    // Client windows with a palette of their own: the palette and the entries the window shows,
    // copied when it realized the palette and when the palette was animated.
    struct realization {
        HPAL hpal;
        entries shown;
    };
    std::unordered_map<HWND, realization> realized;
};

paletteState& theState() {
    static paletteState* p = new paletteState; // never destroyed, like the other tables
    return *p;
}

void presentWhole(HWND hwnd) {
    pm::presentWindow(hwnd, RECTL{0, 0, 0x3FFFFFFF, 0x3FFFFFFF});
}

bool validRange(ULONG ulFormat, ULONG ulStart, ULONG ulCount, const ULONG* aul) {
    return ulFormat == LCOLF_CONSRGB && ulStart <= 256 && ulCount <= 256 - ulStart &&
           (aul || ulCount == 0);
}

} // namespace

const ULONG* gpi::windowPalette(HWND hwnd) {
    auto& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.realized.find(hwnd);
    // Map nodes stay where they are until erased, so the entries may be read after unlocking.
    return it == s.realized.end() ? nullptr : it->second.shown.data();
}

HPAL GpiCreatePalette(HAB, ULONG, ULONG ulFormat, ULONG ulCount, PULONG aulTable) {
    if (!validRange(ulFormat, 0, ulCount, aulTable))
        return NULLHANDLE;
    entries e{};
    for (ULONG i = 0; i < ulCount; ++i)
        e[i] = aulTable[i] & 0x00FFFFFFUL;
    auto& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    HPAL hpal = cp::newHandleNumber();
    s.palettes.emplace(hpal, e);
    return hpal;
}

BOOL GpiDeletePalette(HPAL hpal) {
    auto& s = theState();
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (!s.palettes.erase(hpal))
            return FALSE;
        for (auto it = s.selected.begin(); it != s.selected.end();)
            it = it->second == hpal ? s.selected.erase(it) : std::next(it);
        for (auto it = s.realized.begin(); it != s.realized.end();)
            if (it->second.hpal == hpal) {
                windows.push_back(it->first);
                it = s.realized.erase(it);
            } else {
                ++it;
            }
    }
    for (HWND hwnd : windows)
        presentWhole(hwnd);
    return TRUE;
}

HPAL GpiSelectPalette(HPS hps, HPAL hpal) {
    if (!gpi::windowOfSpace(hps))
        return (HPAL)PAL_ERROR;
    auto& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    if (hpal && !s.palettes.count(hpal))
        return (HPAL)PAL_ERROR;
    HPAL hpalOld = NULLHANDLE;
    auto it = s.selected.find(hps);
    if (it != s.selected.end()) {
        hpalOld = it->second;
        s.selected.erase(it);
    }
    if (hpal)
        s.selected[hps] = hpal;
    return hpalOld;
}

HPAL GpiQueryPalette(HPS hps) {
    auto& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.selected.find(hps);
    return it == s.selected.end() ? NULLHANDLE : it->second;
}

LONG GpiQueryPaletteInfo(HPAL hpal, HPS, ULONG, ULONG ulStart, ULONG ulCount, PULONG aulArray) {
    if (!validRange(LCOLF_CONSRGB, ulStart, ulCount, aulArray))
        return PAL_ERROR;
    auto& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.palettes.find(hpal);
    if (it == s.palettes.end())
        return PAL_ERROR;
    std::memcpy(aulArray, it->second.data() + ulStart, sizeof(ULONG) * ulCount);
    return (LONG)ulCount;
}

namespace {

// Writes entries; with pWindows, also into the windows that show the palette, which it
// answers. False for a bad call.
bool setEntries(HPAL hpal, ULONG ulFormat, ULONG ulStart, ULONG ulCount, const ULONG* aulTable,
                std::vector<HWND>* pWindows) {
    if (!validRange(ulFormat, ulStart, ulCount, aulTable))
        return false;
    auto& s = theState();
    std::lock_guard<std::mutex> lock(s.mtx);
    auto it = s.palettes.find(hpal);
    if (it == s.palettes.end())
        return false;
    for (ULONG i = 0; i < ulCount; ++i)
        it->second[ulStart + i] = aulTable[i] & 0x00FFFFFFUL;
    if (pWindows)
        for (auto& [hwnd, r] : s.realized)
            if (r.hpal == hpal) {
                r.shown = it->second;
                pWindows->push_back(hwnd);
            }
    return true;
}

} // namespace

BOOL GpiSetPaletteEntries(HPAL hpal, ULONG ulFormat, ULONG ulStart, ULONG ulCount,
                          PULONG aulTable) {
    return setEntries(hpal, ulFormat, ulStart, ulCount, aulTable, nullptr) ? TRUE : FALSE;
}

BOOL GpiAnimatePalette(HPAL hpal, ULONG ulFormat, ULONG ulStart, ULONG ulCount, PULONG aulTable) {
    std::vector<HWND> windows;
    if (!setEntries(hpal, ulFormat, ulStart, ulCount, aulTable, &windows))
        return FALSE;
    // presentWindow shows only windows of the calling thread; others show the new colours at
    // their next present.
    for (HWND hwnd : windows)
        presentWhole(hwnd);
    return TRUE;
}

LONG WinRealizePalette(HWND hwnd, HPS hps, PULONG pcclr) {
    HWND hwndClient = pm::clientOfFrame(hwnd);
    if (!hwndClient || !pm::isOwnerThread(hwndClient))
        return PAL_ERROR;
    entries eDefault;
    builtinPaletteEntries(0, eDefault.data());
    auto& s = theState();
    ULONG cChanged = 0;
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        auto sel = s.selected.find(hps);
        HPAL hpal = sel == s.selected.end() ? NULLHANDLE : sel->second;
        auto old = s.realized.find(hwndClient);
        const entries& eOld = old != s.realized.end() ? old->second.shown : eDefault;
        const entries& eNew = hpal ? s.palettes[hpal] : eDefault;
        for (int i = 0; i < 256; ++i)
            cChanged += eOld[i] != eNew[i];
        if (hpal)
            s.realized[hwndClient] = paletteState::realization{hpal, eNew};
        else
            s.realized.erase(hwndClient);
    }
    presentWhole(hwndClient);
    if (pcclr)
        *pcclr = cChanged;
    return (LONG)cChanged;
}
