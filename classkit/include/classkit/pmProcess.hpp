// The presentation-manager process and thread classes and the window classes.
//
// pmProcess runs a pmMsgThread as its primary thread: the thread owns the message queue, the
// tree of its top-level windows and the message loop. Windows (windowTree) are nodes of that
// tree and lifecycle objects; every message for a window's client arrives through
// treeWindowProc, which finds the object through the client's first window word and calls its
// virtual windowProc. Worker threads of a window (pmWindowThread) stand in the window's
// chainThreads and follow the window's focus with their priority.
//
// Numbered messages of the window tree (foreach on a chain of windows, named below):
// MSG_WINDOW_INIT brings into service (init; a failing window deletes itself and stops the
// traversal), MSG_WINDOW_DESTROY destroys the PM windows, MSG_WINDOW_DESTRUCT takes out of
// service (destructAll), MSG_WINDOW_CANCLOSE asks whether a window may close (canClose). The
// first three reach a window's children before the window; the last asks a window before them.
// Thread chains of windows understand MSG_THREAD_BACKGROUND and MSG_THREAD_FOCUS (priority).
#pragma once

#include <cstddef>

#include "classkit/chain.hpp"
#include "classkit/object.hpp"
#include "classkit/process.hpp"
#include "classkit/tree.hpp"
#include "platform/win.hpp"

class pmProcess;
class pmThread;
class pmMsgThread;
class pmWindowThread;
class windowTree;
class dlgWindow;
class processWindow;

// Numbered messages of the window tree (foreach on a chain of windows).
enum : unsigned int {
    MSG_WINDOW_INIT = MSG_TREE_NEXT, // 4: bring into service
    MSG_WINDOW_DESTROY = 5,          // destroy the PM windows
    MSG_WINDOW_DESTRUCT = 6,         // take out of service
    MSG_WINDOW_CANCLOSE = 7,         // may the window close? nonzero stops: it may not
};
// Numbered messages of a window's thread chain (chainThreads).
enum : unsigned int {
    MSG_THREAD_BACKGROUND = 2, // the background priority
    MSG_THREAD_FOCUS = 3,      // the focus priority
};
// Member numbers of the PM process (getChainMember) and its threads (getChainElementMember).
enum : unsigned int {
    MEMBER_PMPROCESS = 2,       // the object as pmProcess
    MEMBER_PMTHREAD = 2,        // the object as pmThread
    MEMBER_PMTHREAD_HAB = 3,    // its anchor block
    MEMBER_PMMSGTHREAD = 4,     // the object as pmMsgThread
    MEMBER_PMMSGTHREAD_HMQ = 5, // its message queue
};
// Member numbers of a window (getChainElementMember; MEMBER_TREE is the node as tree).
enum : unsigned int {
    MEMBER_WINDOW = 1,           // the object as windowTree
    MEMBER_WINDOW_MSGTHREAD = 2, // pMsgThread
    MEMBER_WINDOW_FRAME = 3,     // hwndFrame
    MEMBER_WINDOW_CLIENT = 4,    // hwndClient
    MEMBER_WINDOW_DC = 5,        // hWindowDC
    MEMBER_WINDOW_CLASSSTYLE = 6,
    MEMBER_WINDOW_WINDOWSTYLE = 7,
    MEMBER_WINDOW_TITLE = 8, // pTitelBarText
    MEMBER_WINDOW_FRAMEFLAGS = 9,
    MEMBER_WINDOW_RESOURCE = 10,  // resourceId
    MEMBER_WINDOW_CLASSNAME = 11, // pWindowClassName
};

// A process whose primary thread is a PM message thread.
class pmProcess : public process {
public:
    pmProcess(int argc, char** argv);
    virtual ~pmProcess() override;
    // Makes the pmMsgThread that adopts the calling thread; 0 when it could not be made.
    virtual unsigned int create() override;
    // 2: the object as pmProcess; 0 as process; other numbers end the program.
    virtual void* getChainMember(unsigned int iNumber) override;
};

// A thread object that holds a PM anchor block.
class pmThread : public thread {
public:
    // Anchor block from WinInitialize in the constructor; 0 when none was obtained.
    HAB hab;

    // Adopts the calling thread as p's primary thread.
    explicit pmThread(pmProcess* p);
    // Starts an OS thread that waits for startThread; the object is appended to ch.
    pmThread(pmProcess* p, chain* ch);
    virtual ~pmThread() override;
    // 2: the object as pmThread; 3: hab; 0 and 1 as thread; others end the program.
    virtual void* getChainElementMember(unsigned int iNumber) override;
};

// The process's primary thread as PM message thread: message queue, window tree, message loop.
// It must be constructed on the thread that runs its loop.
class pmMsgThread : public pmThread {
public:
    // Message queue of the thread; 0 when none was created.
    HMQ hmq;
    // Root of the thread's windows; its children are the top-level windows. Stands in no
    // chain and is no window; it owns the windows still in it.
    tree structTreeWindows;

    explicit pmMsgThread(pmProcess* p);
    virtual ~pmMsgThread() override;

    // Makes the first window object: a plain processWindow with an empty title.
    virtual unsigned int create() override;
    // Brings every window into service (message 4); when one fails, the others are taken out
    // of service again (message 6) and 0 is returned, so the loop never runs.
    virtual unsigned int initPost() override;
    // The message loop, until WM_QUIT.
    virtual void doSomething() override;
    // Every window out of service (message 6).
    virtual void destructPre() override;
    // Every PM window destroyed (message 5); the window objects delete themselves.
    virtual void destruct() override;
    // 4: the object as pmMsgThread; 5: hmq; 0 to 3 as pmThread; others end the program.
    virtual void* getChainElementMember(unsigned int iNumber) override;
};

// A worker thread owned by a window. Its priority follows the window's focus: class iClassF,
// level iValueF while the window has the focus, iClassB, iValueB while it has not. A derived
// class may store other values after this constructor; they apply from the next focus change.
class pmWindowThread : public pmThread {
public:
    // The owning window; not owned.
    windowTree* pWindow;
    unsigned int iClassF;
    unsigned int iValueF;
    unsigned int iClassB;
    unsigned int iValueB;

    // Starts the OS thread (waiting for startThread) in w's chainThreads and applies the
    // priority that matches w's focus. w's process must be a pmProcess.
    explicit pmWindowThread(windowTree* w);
    // Starts the OS thread (waiting for startThread) as a free element, in no chain, and
    // applies no priority: a thread made ahead of the work it will do, possibly on another
    // thread than the window's. Its owner moves it into w's chainThreads and applies the
    // focus priority (message 2 or 3) before startThread.
    pmWindowThread(windowTree* w, std::nullptr_t);
    virtual ~pmWindowThread() override;
    // 2: background priority; 3: focus priority (both return 0); others as thread.
    virtual int toBeCalledForeachElement(unsigned int iMessage, void* pParameter) override;
};

// One PM window (a frame with a client) as node of its message thread's window tree and as
// lifecycle object. The object deletes itself when its client receives WM_DESTROY.
class windowTree : public tree, public construct {
public:
    // Parent window of a child window; null for a top-level window. Not owned.
    windowTree* pParentWindow;
    // The message thread of the window (a child takes its parent's). Not owned.
    pmMsgThread* pMsgThread;
    // The window's worker threads; deleting the window ends them.
    chain chainThreads;
    // Nonzero while the window has the input focus (as the last WM_FOCUSCHANGE reported).
    unsigned int bFocus;
    HWND hwndFrame;
    // The window bound to the object through its first window word.
    HWND hwndClient;
    // Device context of the client; never closed by the object.
    HDC hWindowDC;
    ULONG classStyle;
    ULONG windowStyle;
    // Stored, not copied.
    char* pTitelBarText;
    ULONG frameFlags;
    ULONG resourceId;
    // Class name registered and used by create; stored, not copied.
    char* pWindowClassName;

    // A top-level window of pThreadNew (not null), appended to its structTreeWindows.
    windowTree(pmMsgThread* pThreadNew, int iResourceId, char* pTitle);
    // A child window of pParentNew (not null), appended to its chain.
    windowTree(windowTree* pParentNew, int iResourceId, char* pTitle);

    // 0: the object as tree; 1 as windowTree; 2 pMsgThread; 3 hwndFrame; 4 hwndClient;
    // 5 hWindowDC; 6 classStyle; 7 windowStyle; 8 pTitelBarText; 9 frameFlags; 10 resourceId;
    // 11 pWindowClassName. Other numbers end the program.
    virtual void* getChainElementMember(unsigned int iNumber) override;
    // Destroys the frames of the windows below (message 5), unbinds the client, ends the
    // worker threads and leaves the parent's chain. The window's own frame is not destroyed.
    virtual ~windowTree() override;
    // Hooks of messages 4 to 7; other numbers as tree.
    virtual int toBeCalledPre(unsigned int iMessage, void* pParameter) override;
    virtual int toBeCalledPost(unsigned int iMessage, void* pParameter) override;

    // The dispatcher: WM_DESTROY, WM_PAINT, WM_CLOSE and WM_FOCUSCHANGE go to their handlers,
    // every other message returns 0 (default processing).
    virtual MRESULT windowProc(ULONG msg, MPARAM mp1, MPARAM mp2);
    // Begins the paint, calls doPaint with the update rectangle, ends it; returns 1.
    virtual MRESULT WMPaint(MPARAM mp1, MPARAM mp2);
    // Draws the window's content; by default nothing.
    virtual void doPaint(HPS hps, RECTL* rect);
    // Registers the class and makes the frame and client window, bound and shown; 0 only when
    // the class cannot be registered.
    virtual unsigned int create() override;
    // Destroys the frame when every window below may close; returns 1 either way.
    virtual MRESULT WMClose(MPARAM mp1, MPARAM mp2);
    // Deletes the object; returns 0.
    virtual MRESULT WMDestroy(MPARAM mp1, MPARAM mp2);
    // Records the focus and sets the workers' priorities; returns 0.
    virtual MRESULT WMFocusChange(MPARAM mp1, MPARAM mp2);
    // Whether this window may close; by default 1.
    virtual unsigned int canClose();
    // Whether every window below this one may close (message 7 to the children).
    virtual unsigned int canCloseHierarchy();
    // Set-up after the PM window exists and is bound; by default 1.
    virtual unsigned int initPost() override;

    windowTree* getParentWindow() { return pParentWindow; }
};

// A modeless dialog from a dialog template, owned by its parent window. hwndClient is the
// dialog window; hwndFrame stays 0. OK and Cancel go to DIDOK and DIDCancel, whose defaults
// destroy the dialog window (the object then deletes itself). A close request (system menu,
// window manager) works as Cancel. When the owner goes, the dialog window goes with it.
class dlgWindow : public windowTree {
public:
    // Module of the dialog template; 0 for the program's own resources.
    HMODULE hResource;

    // A dialog of template iResourceId in module hResourceNew below pParentNew (not null).
    dlgWindow(windowTree* pParentNew, HMODULE hResourceNew, int iResourceId, char* pTitle);
    // Destroys the dialog window when it still exists and is bound to this object.
    virtual ~dlgWindow() override;

    // DID_OK and DID_CANCEL to their handlers; everything else as windowTree.
    virtual MRESULT windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) override;
    // 0: the default dialog procedure paints the dialog.
    virtual MRESULT WMPaint(MPARAM mp1, MPARAM mp2) override;
    // Makes the dialog window with WinLoadDlg and binds it; returns 1.
    virtual unsigned int create() override;
    // 0: the default dialog procedure turns the close request into DID_CANCEL.
    virtual MRESULT WMClose(MPARAM mp1, MPARAM mp2) override;
    // Unbinds the dialog window, then deletes the object; returns 0.
    virtual MRESULT WMDestroy(MPARAM mp1, MPARAM mp2) override;
    // Message 5 destroys the dialog window; other numbers as windowTree.
    virtual int toBeCalledPost(unsigned int iMessage, void* pParameter) override;

    // The DID_OK command: destroys the dialog window and returns 1.
    virtual MRESULT DIDOK(MPARAM mp2);
    // The DID_CANCEL command: destroys the dialog window and returns 1.
    virtual MRESULT DIDCancel(MPARAM mp2);
};

// A window whose closing, when it is the last top-level window of its thread, ends the
// message loop.
class processWindow : public windowTree {
public:
    processWindow(pmMsgThread* pThreadNew, int iResourceId, char* pTitle);
    processWindow(windowTree* pParentNew, int iResourceId, char* pTitle);
    virtual ~processWindow() override;
    // Nothing when a window below may not close; the last top-level window lets the default
    // procedure post WM_QUIT (returns 0); any other is destroyed (returns 1).
    virtual MRESULT WMClose(MPARAM mp1, MPARAM mp2) override;
};

// The window procedure of every class that windowTree::create registers.
MRESULT treeWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// The dialog procedure that dlgWindow::create gives to WinLoadDlg.
MRESULT treeDialogProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
