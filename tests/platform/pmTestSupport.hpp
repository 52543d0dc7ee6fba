// Shared support of the window-services tests: a headless display with an anchor block and a
// message queue, a recording window class, and the comparison of message sequences.
#pragma once

#include "platform/gpi.hpp"
#include "platform/headless.hpp"
#include "platform/win.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pmtest {

enum delivery { sent, posted };

struct msgRecord {
    HWND hwnd;
    ULONG msg;
    delivery eHow;
};

inline std::string msgName(ULONG msg) {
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
    auto it = names.find(msg);
    if (it != names.end())
        return it->second;
    std::ostringstream os;
    os << "0x" << std::hex << msg;
    return os.str();
}

// The recording of every message the recording procedures see.
struct recorder {
    std::vector<msgRecord> records;
    // Per-message behaviour of the procedures; the default processing when not set or when
    // the hook returns false.
    std::function<bool(HWND, ULONG, MPARAM, MPARAM, MRESULT*)> hook;
    static recorder& get() {
        static recorder r;
        return r;
    }
};

inline MRESULT recordingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    recorder& r = recorder::get();
    r.records.push_back({hwnd, msg, WinInSendMsg(0) ? sent : posted});
    MRESULT mr = 0;
    if (r.hook && r.hook(hwnd, msg, mp1, mp2, &mr))
        return mr;
    if (msg == WM_PAINT) {
        RECTL rcl;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
        WinEndPaint(hps);
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

inline MRESULT recordingDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    recorder& r = recorder::get();
    r.records.push_back({hwnd, msg, WinInSendMsg(0) ? sent : posted});
    MRESULT mr = 0;
    if (r.hook && r.hook(hwnd, msg, mp1, mp2, &mr))
        return mr;
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Compares the recorded messages of the windows in `only` (all when empty) with the expected
// ones and reports the first difference.
inline ::testing::AssertionResult sameSequence(const std::vector<msgRecord>& actual,
                                               const std::vector<msgRecord>& expected,
                                               const std::vector<HWND>& only = {}) {
    std::vector<msgRecord> seen;
    for (const auto& r : actual)
        if (only.empty() || std::find(only.begin(), only.end(), r.hwnd) != only.end())
            seen.push_back(r);
    auto describe = [](const msgRecord& r) {
        std::ostringstream os;
        os << "{" << msgName(r.msg) << ", " << (r.eHow == sent ? "sent" : "posted") << ", hwnd 0x"
           << std::hex << r.hwnd << "}";
        return os.str();
    };
    std::size_t n = std::max(seen.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= seen.size())
            return ::testing::AssertionFailure()
                   << "message " << i << ": expected " << describe(expected[i]) << ", got none";
        if (i >= expected.size())
            return ::testing::AssertionFailure()
                   << "message " << i << ": expected none, got " << describe(seen[i]);
        const auto& a = seen[i];
        const auto& e = expected[i];
        if (a.hwnd != e.hwnd || a.msg != e.msg || a.eHow != e.eHow)
            return ::testing::AssertionFailure()
                   << "message " << i << ": expected " << describe(e) << ", got " << describe(a);
    }
    return ::testing::AssertionSuccess();
}

// A headless screen, an anchor block and a message queue for one test.
class pmFixture : public ::testing::Test {
protected:
    explicit pmFixture(LONG cx = 1024, LONG cy = 768) : display(cx, cy) {}

    void SetUp() override {
        recorder::get().records.clear();
        recorder::get().hook = nullptr;
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hmq, NULLHANDLE);
        ASSERT_TRUE(WinRegisterClass(hab, "recorder", recordingProc, CS_SIZEREDRAW, 4));
    }

    void TearDown() override {
        recorder::get().hook = nullptr;
        if (hmq)
            WinDestroyMsgQueue(hmq);
        if (hab)
            WinTerminate(hab);
    }

    // Dispatches every message there is; false when WM_QUIT came (recorded as posted to 0).
    bool pump() {
        QMSG qmsg;
        while (WinPeekMsg(hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
            if (qmsg.msg == WM_QUIT) {
                recorder::get().records.push_back({NULLHANDLE, WM_QUIT, posted});
                return false;
            }
            WinDispatchMsg(hab, &qmsg);
        }
        return true;
    }

    HWND makeWindow(PCSZ pszTitle = "Test", ULONG flFrame = FCF_TITLEBAR | FCF_SYSMENU |
                                                            FCF_SIZEBORDER | FCF_SHELLPOSITION) {
        HWND hwndClientNew = NULLHANDLE;
        HWND hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flFrame, "recorder",
                                            pszTitle, 0, NULLHANDLE, 0, &hwndClientNew);
        hwndClient = hwndClientNew;
        return hwndFrame;
    }

    std::vector<msgRecord>& records() { return recorder::get().records; }

    headlessDisplay display;
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    HWND hwndClient = NULLHANDLE;
};

} // namespace pmtest
