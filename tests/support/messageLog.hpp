// The message log of the window tests: every test window writes the messages it receives (sent
// or posted) and, in the framework's tests, its lifecycle calls into one log; a test compares
// the log with a table of expected events and is told the first difference.
#pragma once

#include "platform/headless.hpp"
#include "platform/win.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// How an event reached its window: through WinSendMsg (or the core's own synchronous
// delivery), from the queue through the loop, or a call of a lifecycle step or destructor.
enum eventHow { sent, posted, called };

// One entry of the log. A window is named by its handle (the platform's tests) or by a name
// (the framework's tests); in an expected table a handle of 0 or an empty name matches any.
struct logEvent {
    HWND hwnd = NULLHANDLE;
    std::string who;
    ULONG what = 0;
    eventHow how = sent;

    logEvent(ULONG w, eventHow h) : what(w), how(h) {}
    logEvent(HWND hwndNew, ULONG w, eventHow h) : hwnd(hwndNew), what(w), how(h) {}
    logEvent(std::string n, ULONG w, eventHow h) : who(std::move(n)), what(w), how(h) {}
    logEvent(const char* n, ULONG w, eventHow h) : who(n), what(w), how(h) {}
};

// The log every test window writes into; tests clear it where their table starts.
inline std::vector<logEvent>& messageLog() {
    static std::vector<logEvent> log;
    return log;
}

// Names of the events that are not window messages (lifecycle calls of the framework's tests).
inline std::map<ULONG, std::string>& extraEventNames() {
    static std::map<ULONG, std::string> names;
    return names;
}

inline std::string eventName(ULONG what) {
    static const std::map<ULONG, const char*> names = {{WM_CREATE, "WM_CREATE"},
                                                       {WM_DESTROY, "WM_DESTROY"},
                                                       {WM_SIZE, "WM_SIZE"},
                                                       {WM_COMMAND, "WM_COMMAND"},
                                                       {WM_HELP, "WM_HELP"},
                                                       {WM_PAINT, "WM_PAINT"},
                                                       {WM_CLOSE, "WM_CLOSE"},
                                                       {WM_QUIT, "WM_QUIT"},
                                                       {WM_CONTROL, "WM_CONTROL"},
                                                       {WM_INITDLG, "WM_INITDLG"},
                                                       {WM_FOCUSCHANGE, "WM_FOCUSCHANGE"},
                                                       {WM_MOUSEMOVE, "WM_MOUSEMOVE"},
                                                       {WM_BUTTON1DOWN, "WM_BUTTON1DOWN"},
                                                       {WM_BUTTON1UP, "WM_BUTTON1UP"},
                                                       {WM_BUTTON2DOWN, "WM_BUTTON2DOWN"},
                                                       {WM_BUTTON2UP, "WM_BUTTON2UP"},
                                                       {WM_CHAR, "WM_CHAR"},
                                                       {WM_USER, "WM_USER"}};
    auto it = names.find(what);
    if (it != names.end())
        return it->second;
    auto extra = extraEventNames().find(what);
    if (extra != extraEventNames().end())
        return extra->second;
    char ac[32];
    std::snprintf(ac, sizeof ac, "0x%04X", static_cast<unsigned>(what));
    return ac;
}

inline std::string eventText(const logEvent& e) {
    static const char* apszHow[] = {"sent", "posted", "called"};
    char acHwnd[32] = "";
    if (e.hwnd)
        std::snprintf(acHwnd, sizeof acHwnd, "hwnd 0x%lx, ", static_cast<unsigned long>(e.hwnd));
    return "{ " + (e.who.empty() ? std::string() : e.who + ", ") + acHwnd + eventName(e.what) +
           ", " + apszHow[e.how] + " }";
}

// Compares events with the expected ones and reports the first difference.
inline ::testing::AssertionResult sameEvents(const std::vector<logEvent>& actual,
                                             const std::vector<logEvent>& expected) {
    std::size_t n = std::max(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= actual.size())
            return ::testing::AssertionFailure()
                   << "event " << i << ": expected " << eventText(expected[i]) << ", log ends";
        if (i >= expected.size())
            return ::testing::AssertionFailure()
                   << "event " << i << ": unexpected " << eventText(actual[i]);
        const logEvent& a = actual[i];
        const logEvent& e = expected[i];
        if (a.what != e.what || a.how != e.how || (e.hwnd && a.hwnd != e.hwnd) ||
            (!e.who.empty() && a.who != e.who))
            return ::testing::AssertionFailure()
                   << "event " << i << ": expected " << eventText(e) << ", got " << eventText(a);
    }
    return ::testing::AssertionSuccess();
}

// The events of the windows in hwnds (all when empty).
inline std::vector<logEvent> eventsOf(const std::vector<logEvent>& log,
                                      const std::vector<HWND>& hwnds) {
    std::vector<logEvent> v;
    for (const auto& e : log)
        if (hwnds.empty() || std::find(hwnds.begin(), hwnds.end(), e.hwnd) != hwnds.end())
            v.push_back(e);
    return v;
}

// The events whose kind is not in ignore.
inline std::vector<logEvent> eventsWithout(const std::vector<logEvent>& log,
                                           const std::vector<ULONG>& ignore) {
    std::vector<logEvent> v;
    for (const auto& e : log)
        if (std::find(ignore.begin(), ignore.end(), e.what) == ignore.end())
            v.push_back(e);
    return v;
}

// The base of the window tests' fixtures: a headless screen of cx by cy pixels, created before
// the fixture's first WinInitialize, and an empty log.
class headlessLogFixture : public ::testing::Test {
protected:
    explicit headlessLogFixture(LONG cx = 1024, LONG cy = 768) : display(cx, cy) {
        messageLog().clear();
    }

    std::vector<logEvent>& records() { return messageLog(); }

    headlessDisplay display;
};
