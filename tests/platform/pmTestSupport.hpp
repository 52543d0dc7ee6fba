// Shared support of the window-services tests: a headless display with an anchor block and a
// message queue, a recording window class, and the comparison of message sequences.
#pragma once

#include "messageLog.hpp"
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

// The behaviour of the recording procedures, which write every message they see into the
// message log.
struct recorder {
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
    messageLog().push_back({hwnd, msg, WinInSendMsg(0) ? sent : posted});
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
    messageLog().push_back({hwnd, msg, WinInSendMsg(0) ? sent : posted});
    MRESULT mr = 0;
    if (r.hook && r.hook(hwnd, msg, mp1, mp2, &mr))
        return mr;
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Compares the logged messages of the windows in `only` (all when empty) with the expected
// ones and reports the first difference.
inline ::testing::AssertionResult sameSequence(const std::vector<logEvent>& actual,
                                               const std::vector<logEvent>& expected,
                                               const std::vector<HWND>& only = {}) {
    return sameEvents(eventsOf(actual, only), expected);
}

// A headless screen, an anchor block and a message queue for one test.
class pmFixture : public headlessLogFixture {
protected:
    explicit pmFixture(LONG cx = 1024, LONG cy = 768) : headlessLogFixture(cx, cy) {}

    void SetUp() override {
        messageLog().clear();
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
                messageLog().push_back({NULLHANDLE, WM_QUIT, posted});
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

    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    HWND hwndClient = NULLHANDLE;
};

} // namespace pmtest
