// PM windows as nodes of the window tree: the standard window, the modeless dialog and the
// process window.
#include "classkit/pmProcess.hpp"

#include <cstdint>

namespace {

// Class names whose addresses the window fields keep.
char acPMProcessClassName[] = "PMProcessClassName";
char acDlgPMProcessClassName[] = "DlgPMProcessClassName";

// Styles and frame flags of a top-level and of a child window.
constexpr ULONG iClassStyleTop = CS_SIZEREDRAW;
constexpr ULONG iClassStyleChild =
    CS_SIZEREDRAW | CS_PARENTCLIP | CS_CLIPSIBLINGS | CS_CLIPCHILDREN;
constexpr ULONG iWindowStyleTop = WS_VISIBLE;
constexpr ULONG iWindowStyleChild = WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
constexpr ULONG iFrameFlags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON |
                              FCF_MAXBUTTON | FCF_SHELLPOSITION | FCF_TASKLIST;

// Bytes of window words that a class reserves for the binding to its object.
constexpr ULONG iWindowWordBytes = 4;

void* valueAsPointer(ULONG i) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i));
}

} // namespace

// ---- the window procedures ------------------------------------------------------------------

MRESULT treeWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    // Null while WinCreateStdWindow runs and after the object has unbound the window.
    windowTree* pWindow = static_cast<windowTree*>(WinQueryWindowPtr(hwnd, QWL_USER));
    if (pWindow == nullptr) {
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    // The handler may delete the object; it is not touched afterwards.
    MRESULT mr = pWindow->windowProc(msg, mp1, mp2);
    if (mr != nullptr) {
        return mr;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

MRESULT treeDialogProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    windowTree* pWindow = static_cast<windowTree*>(WinQueryWindowPtr(hwnd, QWL_USER));
    if (pWindow == nullptr) {
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
    }
    MRESULT mr = pWindow->windowProc(msg, mp1, mp2);
    if (mr != nullptr) {
        return mr;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// ---- windowTree -----------------------------------------------------------------------------

windowTree::windowTree(pmMsgThread* pThreadNew, int iResourceId, char* pTitle)
    : tree(&pThreadNew->structTreeWindows), construct(), pParentWindow(nullptr),
      pMsgThread(pThreadNew), chainThreads(), bFocus(0), hwndFrame(0), hwndClient(0), hWindowDC(0),
      classStyle(iClassStyleTop), windowStyle(iWindowStyleTop), pTitelBarText(pTitle),
      frameFlags(iFrameFlags), resourceId(static_cast<ULONG>(iResourceId)),
      pWindowClassName(acPMProcessClassName) {}

windowTree::windowTree(windowTree* pParentNew, int iResourceId, char* pTitle)
    : tree(pParentNew), construct(), pParentWindow(pParentNew), pMsgThread(pParentNew->pMsgThread),
      chainThreads(), bFocus(0), hwndFrame(0), hwndClient(0), hWindowDC(0),
      classStyle(iClassStyleChild), windowStyle(iWindowStyleChild), pTitelBarText(pTitle),
      frameFlags(iFrameFlags), resourceId(static_cast<ULONG>(iResourceId)),
      pWindowClassName(acPMProcessClassName) {}

windowTree::~windowTree() {
    // The windows below destroy their frames, deepest first, and delete themselves.
    this->foreach (MSG_WINDOW_DESTROY, nullptr);
    // The client window, if it still exists, gets default processing from now on. A handle
    // that no longer names this object's window is left alone.
    if (hwndClient != 0 &&
        WinQueryWindowPtr(hwndClient, QWL_USER) == static_cast<windowTree*>(this)) {
        WinSetWindowPtr(hwndClient, QWL_USER, nullptr);
    }
    // chainThreads then ends the worker threads, and the tree part deletes what is left below
    // and leaves the parent's chain.
}

void* windowTree::getChainElementMember(unsigned int iNumber) {
    switch (iNumber) {
    case MEMBER_WINDOW:
        return static_cast<windowTree*>(this);
    case MEMBER_WINDOW_MSGTHREAD:
        return pMsgThread;
    case MEMBER_WINDOW_FRAME:
        return valueAsPointer(hwndFrame);
    case MEMBER_WINDOW_CLIENT:
        return valueAsPointer(hwndClient);
    case MEMBER_WINDOW_DC:
        return valueAsPointer(hWindowDC);
    case MEMBER_WINDOW_CLASSSTYLE:
        return valueAsPointer(classStyle);
    case MEMBER_WINDOW_WINDOWSTYLE:
        return valueAsPointer(windowStyle);
    case MEMBER_WINDOW_TITLE:
        return pTitelBarText;
    case MEMBER_WINDOW_FRAMEFLAGS:
        return valueAsPointer(frameFlags);
    case MEMBER_WINDOW_RESOURCE:
        return valueAsPointer(resourceId);
    case MEMBER_WINDOW_CLASSNAME:
        return pWindowClassName;
    default:
        // 0 is the node as tree; every other number ends the program there.
        return tree::getChainElementMember(iNumber);
    }
}

int windowTree::toBeCalledPre(unsigned int iMessage, void* pParameter) {
    switch (iMessage) {
    case MSG_WINDOW_INIT:
    case MSG_WINDOW_DESTROY:
    case MSG_WINDOW_DESTRUCT:
        return 0;
    case MSG_WINDOW_CANCLOSE:
        // A window that may not close stops the query.
        return canClose() ? 0 : 1;
    default:
        return tree::toBeCalledPre(iMessage, pParameter);
    }
}

int windowTree::toBeCalledPost(unsigned int iMessage, void* pParameter) {
    switch (iMessage) {
    case MSG_WINDOW_INIT:
        if (init()) {
            return 0;
        }
        // init has rolled back; the traversal has read the next node already.
        delete this;
        return -1;
    case MSG_WINDOW_DESTROY:
        // The client's WM_DESTROY deletes the object.
        if (hwndFrame != 0) {
            WinDestroyWindow(hwndFrame);
        }
        return 0;
    case MSG_WINDOW_DESTRUCT:
        destructAll();
        return 0;
    case MSG_WINDOW_CANCLOSE:
        return 0;
    default:
        return tree::toBeCalledPost(iMessage, pParameter);
    }
}

MRESULT windowTree::windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_DESTROY:
        return WMDestroy(mp1, mp2);
    case WM_PAINT:
        return WMPaint(mp1, mp2);
    case WM_CLOSE:
        return WMClose(mp1, mp2);
    case WM_FOCUSCHANGE:
        return WMFocusChange(mp1, mp2);
    default:
        return MRVOID;
    }
}

MRESULT windowTree::WMPaint(MPARAM, MPARAM) {
    RECTL rectl = {0, 0, 0, 0};
    HPS hps = WinBeginPaint(hwndClient, NULLHANDLE, &rectl);
    doPaint(hps, &rectl);
    WinEndPaint(hps);
    return MRFROMLONG(1);
}

void windowTree::doPaint(HPS, RECTL*) {}

unsigned int windowTree::create() {
    if (!WinRegisterClass(pMsgThread->hab, pWindowClassName, treeWindowProc, classStyle,
                          iWindowWordBytes)) {
        return 0;
    }
    // Below the thread's root a window is top-level (a child of the desktop); deeper down its
    // frame is a child of the parent window's client.
    HWND hwndParentPM = HWND_DESKTOP;
    if (getDepth() > 1) {
        windowTree* pParentNode = static_cast<windowTree*>(pParent->getChainMember(MEMBER_WINDOW));
        hwndParentPM = pParentNode->hwndClient;
    }
    hwndFrame = WinCreateStdWindow(hwndParentPM, windowStyle, &frameFlags, pWindowClassName,
                                   pTitelBarText, 0, NULLHANDLE, resourceId, &hwndClient);
    hWindowDC = WinOpenWindowDC(hwndClient);
    WinSetWindowPtr(hwndClient, QWL_USER, static_cast<windowTree*>(this));
    // Shown, activated and on top; neither moved nor sized.
    WinSetWindowPos(hwndFrame, HWND_TOP, 100, 100, 200, 200, SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
    return 1;
}

MRESULT windowTree::WMClose(MPARAM, MPARAM) {
    if (canCloseHierarchy()) {
        // The client's WM_DESTROY deletes this object.
        WinDestroyWindow(hwndFrame);
    }
    // Never to the default procedure, which would post WM_QUIT.
    return MRFROMLONG(1);
}

MRESULT windowTree::WMDestroy(MPARAM, MPARAM) {
    delete this;
    return MRVOID;
}

MRESULT windowTree::WMFocusChange(MPARAM, MPARAM mp2) {
    bFocus = SHORT1FROMMP(mp2);
    chainThreads.foreach (bFocus ? MSG_THREAD_FOCUS : MSG_THREAD_BACKGROUND, nullptr);
    return MRVOID;
}

unsigned int windowTree::canClose() {
    return 1;
}

unsigned int windowTree::canCloseHierarchy() {
    return this->foreach (MSG_WINDOW_CANCLOSE, nullptr) == 0 ? 1 : 0;
}

unsigned int windowTree::initPost() {
    return 1;
}

// ---- dlgWindow ------------------------------------------------------------------------------

dlgWindow::dlgWindow(windowTree* pParentNew, HMODULE hResourceNew, int iResourceId, char* pTitle)
    : windowTree(pParentNew, iResourceId, pTitle), hResource(hResourceNew) {
    pWindowClassName = acDlgPMProcessClassName;
}

dlgWindow::~dlgWindow() {
    // Deleted while its dialog window still exists (its owner's object went, or its creator
    // gave up on it): the window goes too rather than stay on the screen unbound. Unbound
    // first, so its WM_DESTROY does not reach this object again.
    if (hwndClient != 0 &&
        WinQueryWindowPtr(hwndClient, QWL_USER) == static_cast<windowTree*>(this)) {
        WinSetWindowPtr(hwndClient, QWL_USER, nullptr);
        WinDestroyWindow(hwndClient);
    }
}

MRESULT dlgWindow::windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_COMMAND) {
        switch (SHORT1FROMMP(mp1)) {
        case DID_OK:
            return DIDOK(mp2);
        case DID_CANCEL:
            return DIDCancel(mp2);
        default:
            break;
        }
    }
    return windowTree::windowProc(msg, mp1, mp2);
}

MRESULT dlgWindow::WMPaint(MPARAM, MPARAM) {
    return MRVOID;
}

unsigned int dlgWindow::create() {
    // Modeless: WinLoadDlg returns once the dialog exists; its messages come through the
    // thread's loop. The template decides whether and where it is shown.
    hwndClient = WinLoadDlg(HWND_DESKTOP, pParentWindow->hwndClient, treeDialogProc, hResource,
                            resourceId, static_cast<windowTree*>(this));
    WinSetWindowPtr(hwndClient, QWL_USER, static_cast<windowTree*>(this));
    return 1;
}

MRESULT dlgWindow::WMClose(MPARAM, MPARAM) {
    // The default dialog procedure answers a close request with DID_CANCEL, which DIDCancel
    // handles like the Cancel button.
    return MRVOID;
}

MRESULT dlgWindow::WMDestroy(MPARAM mp1, MPARAM mp2) {
    // The window is going; the destructor must not destroy it again.
    WinSetWindowPtr(hwndClient, QWL_USER, nullptr);
    return windowTree::WMDestroy(mp1, mp2);
}

int dlgWindow::toBeCalledPost(unsigned int iMessage, void* pParameter) {
    if (iMessage == MSG_WINDOW_DESTROY) {
        // The dialog window is hwndClient (there is no frame); its WM_DESTROY deletes the
        // object. A dialog without a window stays until its parent's object goes.
        if (hwndClient != 0 &&
            WinQueryWindowPtr(hwndClient, QWL_USER) == static_cast<windowTree*>(this)) {
            WinDestroyWindow(hwndClient);
        }
        return 0;
    }
    return windowTree::toBeCalledPost(iMessage, pParameter);
}

MRESULT dlgWindow::DIDOK(MPARAM) {
    // Its WM_DESTROY deletes the object; the command does not reach the default procedure.
    WinDestroyWindow(hwndClient);
    return MRFROMLONG(1);
}

MRESULT dlgWindow::DIDCancel(MPARAM) {
    WinDestroyWindow(hwndClient);
    return MRFROMLONG(1);
}

// ---- processWindow --------------------------------------------------------------------------

processWindow::processWindow(pmMsgThread* pThreadNew, int iResourceId, char* pTitle)
    : windowTree(pThreadNew, iResourceId, pTitle) {}

processWindow::processWindow(windowTree* pParentNew, int iResourceId, char* pTitle)
    : windowTree(pParentNew, iResourceId, pTitle) {}

processWindow::~processWindow() {}

MRESULT processWindow::WMClose(MPARAM, MPARAM) {
    if (!canCloseHierarchy()) {
        return MRFROMLONG(1);
    }
    // Only the thread's top-level windows count; child windows and dialogs stand below them.
    if (pMsgThread->structTreeWindows.iNumberOfElements == 1) {
        // The last one: the default procedure posts WM_QUIT and the loop ends; the window
        // stays until the thread takes all windows out of service and destroys them.
        return MRVOID;
    }
    WinDestroyWindow(hwndFrame);
    return MRFROMLONG(1);
}
