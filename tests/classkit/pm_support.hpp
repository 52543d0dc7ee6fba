// Helpers of the window-framework tests: window classes that write their messages and lifecycle
// calls into the message log (messageLog.hpp, shared with the platform's tests), a process
// whose message thread makes no window of its own, and a headless-display fixture.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "classkit/pmProcess.hpp"
#include "messageLog.hpp"
#include "platform/headless.hpp"

// Lifecycle steps and other calls, numbered above every window message.
enum : ULONG {
    evCreate = 0x10000,
    evInitPost,
    evDestructPre,
    evDestruct,
    evDestructor,
    evCanClose,
    evDIDOK,
    evDIDCancel,
};

// Their names in the log's reports.
inline const bool bLifecycleNamed = [] {
    auto& names = extraEventNames();
    names[evCreate] = "create";
    names[evInitPost] = "initPost";
    names[evDestructPre] = "destructPre";
    names[evDestruct] = "destruct";
    names[evDestructor] = "destructor";
    names[evCanClose] = "canClose";
    names[evDIDOK] = "DIDOK";
    names[evDIDCancel] = "DIDCancel";
    return true;
}();

// Compares the log with the expected events and reports the first difference.
// Events whose kind is in ignore are left out of the comparison.
inline ::testing::AssertionResult eventsAre(const std::vector<logEvent>& expected,
                                            const std::vector<ULONG>& ignore = {}) {
    return sameEvents(eventsWithout(messageLog(), ignore), expected);
}

// The messages the window tests follow; the core's others (sizing, showing, activation) are
// not part of the framework's behaviour.
inline bool isLoggedMessage(ULONG msg) {
    return msg == WM_DESTROY || msg == WM_PAINT || msg == WM_CLOSE || msg == WM_COMMAND ||
           msg == WM_FOCUSCHANGE || msg == WM_INITDLG;
}

// A window class of the framework that writes its messages, lifecycle steps and destruction
// into the log under a name, and counts its live instances. Every override calls the
// framework's version, so the behaviour under test is the framework's own.
template <class base> class logged : public base {
public:
    std::string sName;
    unsigned int bMayClose = 1;
    unsigned int bInitPostResult = 1;
    RECTL rclPainted = {0, 0, 0, 0};
    unsigned int iPaints = 0;
    static inline int iLive = 0;

    template <class... args>
    logged(std::string name, args... a) : base(a...), sName(std::move(name)) {
        iLive++;
    }
    virtual ~logged() override {
        messageLog().emplace_back(sName, evDestructor, called);
        iLive--;
    }
    virtual MRESULT windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) override {
        if (isLoggedMessage(msg)) {
            messageLog().emplace_back(sName, msg,
                                      WinInSendMsg(this->pMsgThread->hab) ? sent : posted);
        }
        // The object may be gone afterwards (WM_DESTROY, closing): nothing follows the call.
        return base::windowProc(msg, mp1, mp2);
    }
    virtual void doPaint(HPS hps, RECTL* prcl) override {
        rclPainted = *prcl;
        iPaints++;
        base::doPaint(hps, prcl);
    }
    virtual unsigned int create() override {
        messageLog().emplace_back(sName, evCreate, called);
        return base::create();
    }
    virtual unsigned int initPost() override {
        messageLog().emplace_back(sName, evInitPost, called);
        if (!base::initPost()) {
            return 0;
        }
        return bInitPostResult;
    }
    virtual void destructPre() override {
        messageLog().emplace_back(sName, evDestructPre, called);
        base::destructPre();
    }
    virtual void destruct() override {
        messageLog().emplace_back(sName, evDestruct, called);
        base::destruct();
    }
    virtual unsigned int canClose() override {
        messageLog().emplace_back(sName, evCanClose, called);
        return bMayClose;
    }
};

typedef logged<windowTree> logWindow;
typedef logged<processWindow> logProcessWindow;

// A dialog that logs its two commands as well.
class logDialog : public logged<dlgWindow> {
public:
    template <class... args> logDialog(std::string name, args... a) : logged(name, a...) {}
    virtual MRESULT DIDOK(MPARAM mp2) override {
        messageLog().emplace_back(sName, evDIDOK, called);
        return logged::DIDOK(mp2);
    }
    virtual MRESULT DIDCancel(MPARAM mp2) override {
        messageLog().emplace_back(sName, evDIDCancel, called);
        return logged::DIDCancel(mp2);
    }
};

// Marks the start of the message loop in the log.
enum : ULONG { evLoop = 0x10100 };
inline const bool bLoopNamed = (extraEventNames()[evLoop] = "loop", true);

// A message thread whose create step runs the test's function (by default it makes no
// window: the tests make their own), and that logs the start of its loop.
class bareMsgThread : public pmMsgThread {
public:
    std::function<unsigned int(bareMsgThread*)> fnCreate;

    bareMsgThread(pmProcess* p, std::function<unsigned int(bareMsgThread*)> fn)
        : pmMsgThread(p), fnCreate(std::move(fn)) {}
    virtual unsigned int create() override { return fnCreate ? fnCreate(this) : 1; }
    virtual void doSomething() override {
        messageLog().emplace_back("loop", evLoop, called);
        pmMsgThread::doSomething();
    }
};

class bareProcess : public pmProcess {
public:
    std::function<unsigned int(bareMsgThread*)> fnCreate;

    explicit bareProcess(std::function<unsigned int(bareMsgThread*)> fn = nullptr)
        : pmProcess(0, nullptr), fnCreate(std::move(fn)) {}
    virtual unsigned int create() override {
        pProcessThread = new bareMsgThread(this, fnCreate);
        return pProcessThread != nullptr && pProcessThread->isSuccessfull();
    }
    bareMsgThread* msgThread() { return static_cast<bareMsgThread*>(pProcessThread); }
};

// A worker that records its Linux thread id and then waits until it is ended.
class testWorker : public pmWindowThread {
public:
    std::atomic<pid_t> iTid{0};
    HEV hevNever = 0;

    explicit testWorker(windowTree* w) : pmWindowThread(w) {
        DosCreateEventSem(nullptr, &hevNever, 0, FALSE);
    }
    virtual ~testWorker() override {
        killThread();
        DosCloseEventSem(hevNever);
    }
    virtual void doSomething() override {
        iTid = static_cast<pid_t>(syscall(SYS_gettid));
        // Waits without end: the semaphore wait is where the worker is ended.
        DosWaitEventSem(hevNever, SEM_INDEFINITE_WAIT);
    }
    // Starts the worker and waits until it runs; its Linux thread id, or 0.
    pid_t startAndWait() {
        startThread();
        for (int i = 0; i < 5000 && iTid == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return iTid;
    }
};

// Dialog template 300 of the tests: a frame with OK, Cancel and a button 998.
inline void registerTestDialog() {
    static const DLGITEMTEMPLATE aItems[] = {
        {WC_FRAME, "Test dialog", WS_VISIBLE | FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU, 300, 10,
         10, 120, 60},
        {WC_BUTTON, "OK", WS_VISIBLE | BS_PUSHBUTTON | BS_DEFAULT, 0, DID_OK, 5, 5, 30, 12},
        {WC_BUTTON, "Cancel", WS_VISIBLE | BS_PUSHBUTTON, 0, DID_CANCEL, 40, 5, 30, 12},
        {WC_BUTTON, "Other", WS_VISIBLE | BS_PUSHBUTTON, 0, 998, 75, 5, 30, 12},
    };
    WinRegisterDlgResource(NULLHANDLE, 300, aItems, sizeof aItems / sizeof aItems[0]);
}

// Dispatches what the queue holds (input injected into the display included) until it is
// empty. Returns true when WM_QUIT came; it is then not dispatched and the pumping stops.
inline bool pumpMessages(HAB hab) {
    QMSG qmsg;
    while (WinPeekMsg(hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
        if (qmsg.msg == WM_QUIT) {
            return true;
        }
        WinDispatchMsg(hab, &qmsg);
    }
    return false;
}

// A headless screen and a PM process whose message thread is in service and has no window;
// the thread's loop is run by the tests where they want it. A test that hangs is ended.
class classkitFixture : public headlessLogFixture {
protected:
    headlessDisplay* pDisplay = &display;
    bareProcess* pProcess = nullptr;
    bareMsgThread* pThread = nullptr;

    void SetUp() override {
        alarm(20);
        messageLog().clear();
        pProcess = new bareProcess();
        ASSERT_NE(pProcess, nullptr);
        ASSERT_TRUE(pProcess->isSuccessfull());
        ASSERT_EQ(pProcess->init(), 1u);
        pThread = pProcess->msgThread();
        ASSERT_EQ(pThread->init(), 1u);
        registerTestDialog();
    }
    void TearDown() override {
        if (pProcess != nullptr) {
            if (pThread != nullptr) {
                pThread->destructAll();
            }
            pProcess->destructAll();
            delete pProcess;
        }
        alarm(0);
    }
    HAB hab() { return pThread->hab; }
    bool pump() { return pumpMessages(hab()); }
};

// ---- threads as the system sees them ----------------------------------------------------------

inline pid_t linuxTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Scheduling of a Linux thread: SCHED_IDLE, or SCHED_OTHER with its nice value.
struct scheduling {
    int iPolicy;
    int iNice;
};

inline scheduling schedulingOf(pid_t tid) {
    scheduling s;
    s.iPolicy = sched_getscheduler(tid);
    errno = 0;
    s.iNice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return s;
}

inline bool threadExists(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// True once the Linux thread has left /proc (at most 10 s). A join returns when the thread has
// ended; the kernel removes its /proc entry a moment after that.
inline bool threadGoneSoon(pid_t tid) {
    for (int i = 0; i < 10000; ++i) {
        if (!threadExists(tid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
