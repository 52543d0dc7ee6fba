// Window services of the platform layer: anchor blocks, message queues and the message loop,
// window classes, standard frame windows, window words, painting, capture and focus, menus and
// dialogs made from resources registered by the program, and the dialog control classes.
//
// The portable core in platform/pm owns all behaviour; a display driver (displayDriver.hpp)
// only reports input and presents pixels. Coordinates are the platform's: pixels, origin at the
// bottom-left corner of the screen or of a window, y growing upwards. Rectangles include their
// left and bottom edges and exclude their right and top edges.
//
// Threads: every thread may call WinPostMsg, WinPostQueueMsg and WinInvalidateRect (and
// WinInitialize/WinTerminate). Everything else belongs to the thread that owns the window,
// the message thread; calls from other threads are refused (FALSE, 0 or NULLHANDLE).
#pragma once

#include "platform/types.hpp"

// ---- Handles and basic records --------------------------------------------------------------
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HWND;
typedef LHANDLE HPS;
typedef LHANDLE HDC;
typedef HWND* PHWND;

typedef void* MPARAM;
typedef void* MRESULT;
typedef MPARAM* PMPARAM;

// The window procedure of a class, of a dialog or of a subclassed window.
typedef MRESULT (*PFNWP)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

struct POINTL {
    LONG x;
    LONG y;
};
typedef POINTL* PPOINTL;

struct RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
};
typedef RECTL* PRECTL;

struct SIZEL {
    LONG cx;
    LONG cy;
};
typedef SIZEL* PSIZEL;

// A queued message as WinGetMsg returns it.
struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time; // milliseconds since the layer started
    POINTL ptl; // pointer position on the screen when the message was queued
    ULONG reserved;
};
typedef QMSG* PQMSG;

// Position, size and state of a window (WinQueryWindowPos, WinSetMultWindowPos style).
struct SWP {
    ULONG fl;
    LONG cy;
    LONG cx;
    LONG y;
    LONG x;
    HWND hwndInsertBehind;
    HWND hwnd;
    ULONG ulReserved1;
    ULONG ulReserved2;
};
typedef SWP* PSWP;

// mp2 of WM_CREATE.
struct CREATESTRUCT {
    PVOID pPresParams;
    PVOID pCtlData;
    ULONG id;
    HWND hwndInsertBehind;
    HWND hwndOwner;
    LONG cy;
    LONG cx;
    LONG y;
    LONG x;
    ULONG flStyle;
    PCSZ pszText;
    PCSZ pszClass;
    HWND hwndParent;
};
typedef CREATESTRUCT* PCREATESTRUCT;

// ---- Message parameter packing --------------------------------------------------------------
// A parameter is an untyped pointer; 32-bit values live in its low 32 bits, two 16-bit values
// as low and high half of those.
#define MPVOID ((MPARAM)0)
#define MRVOID ((MRESULT)0)
#define MPFROMP(p) ((MPARAM)(p))
#define MPFROMHWND(h) ((MPARAM)(std::uintptr_t)(ULONG)(h))
#define MPFROMCHAR(c) ((MPARAM)(std::uintptr_t)(USHORT)(UCHAR)(c))
#define MPFROMSHORT(s) ((MPARAM)(std::uintptr_t)(USHORT)(s))
#define MPFROM2SHORT(s1, s2)                                                                       \
    ((MPARAM)(std::uintptr_t)((ULONG)(USHORT)(s1) | ((ULONG)(USHORT)(s2) << 16)))
#define MPFROMSH2CH(s, c1, c2)                                                                     \
    ((MPARAM)(std::uintptr_t)((ULONG)(USHORT)(s) | ((ULONG)(UCHAR)(c1) << 16) |                    \
                              ((ULONG)(UCHAR)(c2) << 24)))
#define MPFROMLONG(l) ((MPARAM)(std::uintptr_t)(ULONG)(l))

#define PVOIDFROMMP(mp) ((PVOID)(mp))
#define HWNDFROMMP(mp) ((HWND)(ULONG)(std::uintptr_t)(mp))
#define CHAR1FROMMP(mp) ((UCHAR)(ULONG)(std::uintptr_t)(mp))
#define CHAR2FROMMP(mp) ((UCHAR)((ULONG)(std::uintptr_t)(mp) >> 8))
#define CHAR3FROMMP(mp) ((UCHAR)((ULONG)(std::uintptr_t)(mp) >> 16))
#define CHAR4FROMMP(mp) ((UCHAR)((ULONG)(std::uintptr_t)(mp) >> 24))
#define SHORT1FROMMP(mp) ((USHORT)(ULONG)(std::uintptr_t)(mp))
#define SHORT2FROMMP(mp) ((USHORT)((ULONG)(std::uintptr_t)(mp) >> 16))
#define LONGFROMMP(mp) ((ULONG)(std::uintptr_t)(mp))

#define MRFROMP(p) ((MRESULT)(p))
#define MRFROMSHORT(s) ((MRESULT)(std::uintptr_t)(USHORT)(s))
#define MRFROM2SHORT(s1, s2)                                                                       \
    ((MRESULT)(std::uintptr_t)((ULONG)(USHORT)(s1) | ((ULONG)(USHORT)(s2) << 16)))
#define MRFROMLONG(l) ((MRESULT)(std::uintptr_t)(ULONG)(l))
#define PVOIDFROMMR(mr) ((PVOID)(mr))
#define SHORT1FROMMR(mr) ((USHORT)(ULONG)(std::uintptr_t)(mr))
#define SHORT2FROMMR(mr) ((USHORT)((ULONG)(std::uintptr_t)(mr) >> 16))
#define LONGFROMMR(mr) ((ULONG)(std::uintptr_t)(mr))

// ---- Messages -------------------------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001  // sent; mp1 control data, mp2 PCREATESTRUCT; TRUE aborts creation
#define WM_DESTROY 0x0002 // sent to the window, then to every window below it
#define WM_ENABLE 0x0004
#define WM_SHOW 0x0005 // sent; mp1 TRUE when shown
#define WM_MOVE 0x0006
#define WM_SIZE 0x0007     // mp1 old (cx, cy), mp2 new (cx, cy)
#define WM_ACTIVATE 0x000D // mp1 TRUE when activated, mp2 the frame
#define WM_SETFOCUS 0x000F
#define WM_COMMAND 0x0020 // mp1 low: command id; mp2 low: CMDSRC_*, high: TRUE if by pointer
#define WM_SYSCOMMAND 0x0021
#define WM_HELP 0x0022  // like WM_COMMAND, from a help button
#define WM_PAINT 0x0023 // only when the queue is empty and the window is invalid
#define WM_TIMER 0x0024
#define WM_CLOSE 0x0029       // default: post WM_QUIT to the window's queue
#define WM_QUIT 0x002A        // WinGetMsg returns FALSE for it
#define WM_CONTROL 0x0030     // mp1 low: control id, high: notification code; mp2 the control
#define WM_INITDLG 0x003B     // sent to a dialog procedure; mp1 focus control, mp2 create params
#define WM_FOCUSCHANGE 0x0043 // mp1 the other window, mp2 low: fSetFocus, high: FC_* flags
#define WM_MOUSEMOVE 0x0070   // mp1 x low, y high (signed, client coordinates); mp2 high KC_*
#define WM_BUTTON1DOWN 0x0071
#define WM_BUTTON1UP 0x0072
#define WM_BUTTON1DBLCLK 0x0073
#define WM_BUTTON2DOWN 0x0074
#define WM_BUTTON2UP 0x0075
#define WM_BUTTON2DBLCLK 0x0076
#define WM_BUTTON3DOWN 0x0077
#define WM_BUTTON3UP 0x0078
#define WM_BUTTON3DBLCLK 0x0079
// The mouse wheel turned over a window: mp1 the pointer as for the mouse messages, mp2 low the
// notches (signed: above 0 away from the user), high the KC_* flags of the modifiers held.
#define WM_MOUSEWHEEL 0x0090
#define WM_CHAR 0x007A // mp1 low: KC_* flags; mp2 low: character, high: virtual key
#define WM_USER 0x1000

// Sources of WM_COMMAND (low half of mp2).
#define CMDSRC_PUSHBUTTON 1
#define CMDSRC_MENU 2
#define CMDSRC_ACCELERATOR 3
#define CMDSRC_OTHER 0

// WM_FOCUSCHANGE flags (high half of mp2).
#define FC_NOSETFOCUS 0x0001
#define FC_NOLOSEFOCUS 0x0002

// Keyboard state flags (WM_CHAR mp1 low half; high half of mp2 of mouse messages).
#define KC_NONE 0x0000
#define KC_CHAR 0x0001
#define KC_VIRTUALKEY 0x0002
#define KC_SHIFT 0x0008
#define KC_CTRL 0x0010
#define KC_ALT 0x0020
#define KC_KEYUP 0x0040

// Virtual keys (WM_CHAR mp2 high half).
#define VK_BACKSPACE 0x05
#define VK_TAB 0x06
#define VK_NEWLINE 0x08
#define VK_ESC 0x0F
#define VK_SPACE 0x10
#define VK_LEFT 0x14
#define VK_UP 0x15
#define VK_RIGHT 0x16
#define VK_DOWN 0x17
#define VK_DELETE 0x1B
#define VK_PAGEUP 0x11
#define VK_PAGEDOWN 0x12
#define VK_HOME 0x13
#define VK_ENTER 0x1E

// ---- Special windows, window styles, class styles -------------------------------------------
#define HWND_DESKTOP ((HWND)1)
#define HWND_OBJECT ((HWND)2)
#define HWND_TOP ((HWND)3)
#define HWND_BOTTOM ((HWND)4)

#define WS_VISIBLE 0x80000000UL
#define WS_DISABLED 0x40000000UL
#define WS_CLIPCHILDREN 0x20000000UL
#define WS_CLIPSIBLINGS 0x10000000UL
#define WS_PARENTCLIP 0x08000000UL
#define WS_SAVEBITS 0x04000000UL
#define WS_SYNCPAINT 0x02000000UL
#define WS_GROUP 0x00010000UL
#define WS_TABSTOP 0x00020000UL

#define CS_MOVENOTIFY 0x00000001UL
#define CS_SIZEREDRAW 0x00000004UL // a size change invalidates the whole window
#define CS_HITTEST 0x00000008UL
#define CS_PUBLIC 0x00000010UL
#define CS_FRAME 0x00000020UL
#define CS_CLIPCHILDREN 0x20000000UL
#define CS_CLIPSIBLINGS 0x10000000UL
#define CS_PARENTCLIP 0x08000000UL
#define CS_SAVEBITS 0x04000000UL
#define CS_SYNCPAINT 0x02000000UL

// Frame creation flags (WinCreateStdWindow; the frame of a dialog template).
#define FCF_TITLEBAR 0x00000001UL
#define FCF_SYSMENU 0x00000002UL
#define FCF_MENU 0x00000004UL
#define FCF_SIZEBORDER 0x00000008UL
#define FCF_MINBUTTON 0x00000010UL
#define FCF_MAXBUTTON 0x00000020UL
#define FCF_MINMAX 0x00000030UL
#define FCF_VERTSCROLL 0x00000040UL
#define FCF_HORZSCROLL 0x00000080UL
#define FCF_DLGBORDER 0x00000100UL
#define FCF_BORDER 0x00000200UL
#define FCF_SHELLPOSITION 0x00000400UL // the layer chooses a position and size on the screen
#define FCF_TASKLIST 0x00000800UL
#define FCF_NOBYTEALIGN 0x00001000UL
#define FCF_NOMOVEWITHOWNER 0x00002000UL
#define FCF_ICON 0x00004000UL
#define FCF_ACCELTABLE 0x00008000UL
#define FCF_STANDARD 0x0000CC3FUL

// Frame styles (a dialog template's frame).
#define FS_ICON 0x00000001UL
#define FS_ACCELTABLE 0x00000002UL
#define FS_SHELLPOSITION 0x00000004UL
#define FS_TASKLIST 0x00000008UL
#define FS_NOBYTEALIGN 0x00000010UL
#define FS_NOMOVEWITHOWNER 0x00000020UL
#define FS_SYSMODAL 0x00000040UL
#define FS_DLGBORDER 0x00000080UL
#define FS_BORDER 0x00000100UL
#define FS_SCREENALIGN 0x00000200UL
#define FS_MOUSEALIGN 0x00000400UL // a dialog's x and y count from the pointer position
#define FS_SIZEBORDER 0x00000800UL

// Frame control ids.
#define FID_SYSMENU 0x8002
#define FID_TITLEBAR 0x8003
#define FID_MENU 0x8005
#define FID_CLIENT 0x8008

// Window classes of the layer. A program's own class names must not start with '#'.
#define WC_FRAME ((PCSZ) "#1")
#define WC_COMBOBOX ((PCSZ) "#2")
#define WC_BUTTON ((PCSZ) "#3")
#define WC_MENU ((PCSZ) "#4")
#define WC_STATIC ((PCSZ) "#5")
#define WC_ENTRYFIELD ((PCSZ) "#6")
#define WC_LISTBOX ((PCSZ) "#7")

// ---- Anchor block, message queue, message loop ----------------------------------------------
// The first WinInitialize of the process opens the display (displayDriver.hpp); each call
// returns a new anchor block, released by WinTerminate from any thread.
HAB WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);

// One queue per thread; cmsg is accepted and ignored (queues grow as needed). The thread that
// creates the first queue while the display is open is the display thread: its windows are
// shown by the display and its loop waits in the display driver. Destroying a queue destroys
// the windows still on it.
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);

// The next message of the calling thread's queue: posted messages first, in order; then, when
// none is left, WM_PAINT for a window with an invalid area. Blocks until one is there. FALSE
// for WM_QUIT (which is returned in *pqmsg), and when the thread has no queue.
// hwndFilter limits to that window and the windows below it, msgFirst..msgLast (both 0: all)
// to those messages.
BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast);
#define PM_REMOVE 0x0001
#define PM_NOREMOVE 0x0000
// As WinGetMsg without blocking: TRUE when a message was there.
BOOL WinPeekMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFirst, ULONG msgLast, ULONG fl);
// Calls the window procedure of the message's window; 0 for a window that no longer exists.
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);
// Any thread. Queues the message for the window's thread and wakes its loop. hwnd NULLHANDLE
// posts to the calling thread's own queue.
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinPostQueueMsg(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2);
// A direct call of the window procedure on the window's own thread; from another thread it is
// refused and returns 0.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// TRUE while the calling thread is inside a message that WinSendMsg delivered (as opposed to
// one that WinDispatchMsg delivered from the queue).
BOOL WinInSendMsg(HAB hab);

// ---- Classes and windows ---------------------------------------------------------------------
// Registering a name again replaces its procedure, style and window-word size for windows made
// afterwards. cbWindowData bytes of window words, addressed in 4-byte steps; each step holds a
// pointer or a ULONG (QWL_USER is the first).
BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle,
                      ULONG cbWindowData);

// A frame window with a client of class pszClientClass (when not null). The frame passes
// WM_CLOSE to its client. WS_VISIBLE in flStyle shows it at once. hwndParent HWND_DESKTOP makes
// a top-level window that the display shows; a frame below another window is the layer's only.
HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG flStyleClient, HMODULE hmod, ULONG idResources,
                        PHWND phwndClient);
HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y,
                     LONG cx, LONG cy, HWND hwndOwner, HWND hwndInsertBehind, ULONG id,
                     PVOID pCtlData, PVOID pPresParams);
// Sends WM_DESTROY to the window, then to every window below it, synchronously; first the
// windows it (or a window below it) owns are destroyed the same way, dialogs among them.
BOOL WinDestroyWindow(HWND hwnd);
BOOL WinIsWindow(HAB hab, HWND hwnd);
// The default processing: WM_CLOSE posts WM_QUIT to the window's queue; WM_PAINT validates.
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

#define QWL_USER 0
PVOID WinQueryWindowPtr(HWND hwnd, LONG index);
BOOL WinSetWindowPtr(HWND hwnd, LONG index, PVOID p);
ULONG WinQueryWindowULong(HWND hwnd, LONG index);
BOOL WinSetWindowULong(HWND hwnd, LONG index, ULONG ul);

#define QW_NEXT 0
#define QW_PREV 1
#define QW_TOP 2
#define QW_BOTTOM 3
#define QW_OWNER 4
#define QW_PARENT 5
HWND WinQueryWindow(HWND hwnd, LONG cmd);
HWND WinWindowFromID(HWND hwndParent, ULONG id);
// The identifier a window was created with.
ULONG WinQueryWindowId(HWND hwnd);

#define SWP_SIZE 0x0001
#define SWP_MOVE 0x0002
#define SWP_ZORDER 0x0004
#define SWP_SHOW 0x0008
#define SWP_HIDE 0x0010
#define SWP_NOREDRAW 0x0020
#define SWP_NOADJUST 0x0040
#define SWP_ACTIVATE 0x0080
#define SWP_DEACTIVATE 0x0100
#define SWP_RESTORE 0x1000
#define SWP_MAXIMIZE 0x0800
#define SWP_MINIMIZE 0x0400
// x, y: the window's bottom-left corner in its parent (the screen for a top-level frame, whose
// size is its content's: the window manager adds its decorations outside). SWP_ACTIVATE gives
// the focus to the frame's client.
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp);
BOOL WinQueryWindowRect(HWND hwnd, PRECTL prcl);
BOOL WinShowWindow(HWND hwnd, BOOL fShow);
BOOL WinIsWindowVisible(HWND hwnd);
BOOL WinSetWindowText(HWND hwnd, PCSZ pszText);
// Copies at most cchBufferMax - 1 characters and a zero; returns the number copied.
LONG WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCH pchBuffer);
LONG WinQueryWindowTextLength(HWND hwnd);
BOOL WinEnableWindow(HWND hwnd, BOOL fEnable);

// ---- Painting ---------------------------------------------------------------------------------
// Any thread: adds the rectangle (prcl null: the whole window) to the window's invalid area and
// wakes its thread's loop. The invalid area is kept as its bounding rectangle.
BOOL WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren);
BOOL WinValidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren);
BOOL WinQueryUpdateRect(HWND hwnd, PRECTL prcl);
// Sends WM_PAINT at once when the window has an invalid area.
BOOL WinUpdateWindow(HWND hwnd);
// Returns a presentation space clipped to the update rectangle (hps NULLHANDLE: a cached one;
// otherwise hps itself, a presentation space of the window's device context), stores the
// update rectangle in *prcl (when not null) and validates the window.
HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prcl);
BOOL WinEndPaint(HPS hps);
// The window's device context (the same one on every call); HWND_DESKTOP gives the screen's,
// for DevQueryCaps. A window context lives as long as its window.
HDC WinOpenWindowDC(HWND hwnd);

// ---- System values, pointer, capture, focus ------------------------------------------------
#define SV_CXSCREEN 20
#define SV_CYSCREEN 21
#define SV_CXDLGFRAME 9
#define SV_CYDLGFRAME 10
#define SV_CYTITLEBAR 30
LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue);
// The pointer's last known position on the screen.
BOOL WinQueryPointerPos(HWND hwndDesktop, PPOINTL pptl);
// While a window holds the capture, every pointer message goes to it, wherever the pointer is
// (coordinates relative to it, possibly negative). hwnd NULLHANDLE releases.
BOOL WinSetCapture(HWND hwndDesktop, HWND hwnd);
HWND WinQueryCapture(HWND hwndDesktop);
// Sends WM_FOCUSCHANGE (fSetFocus 0) to the window losing the focus, then (fSetFocus 1) to the
// window receiving it. A frame passes the focus on to its client.
BOOL WinSetFocus(HWND hwndDesktop, HWND hwndFocus);
HWND WinQueryFocus(HWND hwndDesktop);

// ---- Resources registered by the program ----------------------------------------------------
// A program's menus and dialogs are tables in its own sources, registered with the layer under
// a module (NULLHANDLE: the program itself) and an identifier; registering an identifier again
// replaces it. The layer copies the tables and texts.

#define MIS_TEXT 0x0001
#define MIS_SEPARATOR 0x0004
#define MIS_SUBMENU 0x0010
#define MIA_NODISMISS 0x0020
#define MIA_FRAMED 0x1000
#define MIA_CHECKED 0x2000
#define MIA_DISABLED 0x4000
#define MIA_HILITED 0x8000
#define MIT_END ((SHORT)-1)
#define MIT_ERROR ((SHORT)-1)

// One item of a menu template, in the order the menu shows them. An item with MIS_SUBMENU
// opens a submenu: the items after it belong to that submenu, up to an entry with the id
// MIT_END (its other fields unused), which closes it.
struct MENUITEMTEMPLATE {
    USHORT afStyle;     // MIS_*
    USHORT afAttribute; // MIA_*
    USHORT id;
    PCSZ pszText;
};
BOOL WinRegisterMenuResource(HMODULE hmod, ULONG idMenu, const MENUITEMTEMPLATE* aItems,
                             ULONG cItems);

// One window of a dialog template. The first entry is the dialog window itself (class
// WC_FRAME; flCreateFlags holds its FCF_* flags, flStyle WS_* and FS_* styles); the others are
// its controls. Positions and sizes in dialog units, origin at the lower left of the dialog; a
// dialog unit is DLGUNIT_CX by DLGUNIT_CY pixels. A drop-down combination box's cy includes its
// list. The dialog's own x and y count from its parent's lower left, or from the pointer with
// FS_MOUSEALIGN.
struct DLGITEMTEMPLATE {
    PCSZ pszClass; // WC_* of the layer
    PCSZ pszText;
    ULONG flStyle;
    ULONG flCreateFlags;
    USHORT id;
    SHORT x;
    SHORT y;
    SHORT cx;
    SHORT cy;
};
#define DLGUNIT_CX 2
#define DLGUNIT_CY 2
BOOL WinRegisterDlgResource(HMODULE hmod, ULONG idDlg, const DLGITEMTEMPLATE* aItems, ULONG cItems);

// ---- Menus ----------------------------------------------------------------------------------
#define MM_INSERTITEM 0x0180
#define MM_QUERYITEMCOUNT 0x0184
#define MM_SETITEMTEXT 0x018E
#define MM_QUERYITEMTEXT 0x018B
#define MM_SETITEMATTR 0x0192   // mp1 (id, fIncludeSubmenus), mp2 (mask, value); TRUE if found
#define MM_QUERYITEMATTR 0x0193 // mp1 (id, fIncludeSubmenus), mp2 mask; the attributes & mask
#define MM_ISITEMVALID 0x01A4

// A pop-up menu window from menu resource idMenu, owned by (and a child of) hwndOwner.
HWND WinLoadMenu(HWND hwndOwner, HMODULE hmod, ULONG idMenu);

#define PU_POSITIONONITEM 0x0001
#define PU_HCONSTRAIN 0x0002
#define PU_VCONSTRAIN 0x0004
#define PU_NONE 0x0000
#define PU_MOUSEBUTTON1DOWN 0x0008
#define PU_MOUSEBUTTON2DOWN 0x0010
#define PU_MOUSEBUTTON3DOWN 0x0018
#define PU_SELECTITEM 0x0020
#define PU_MOUSEBUTTON1 0x0040
#define PU_MOUSEBUTTON2 0x0080
#define PU_MOUSEBUTTON3 0x0100
#define PU_KEYBOARD 0x0200
// Opens the menu at (x, y) of hwndParent and returns at once; the chosen item later arrives
// as WM_COMMAND (CMDSRC_MENU) to hwndOwner, posted. Disabled items cannot be chosen; a
// dismissed menu sends nothing. The display keeps the menu on the screen.
BOOL WinPopupMenu(HWND hwndParent, HWND hwndOwner, HWND hwndMenu, LONG x, LONG y, LONG idItem,
                  ULONG fs);

// ---- Dialogs --------------------------------------------------------------------------------
#define DID_OK 1
#define DID_CANCEL 2
#define DID_ERROR 0xFFFF

// Makes the dialog of template idDlg (hmod NULLHANDLE: the program's own) with pfnDlgProc as
// its window procedure and returns once it exists (modeless). The controls' WM_CREATE and then
// WM_INITDLG (mp2 pCreateParams) reach the dialog procedure before it returns; a template with
// WS_VISIBLE is shown after WM_INITDLG. NULLHANDLE when the template is missing.
HWND WinLoadDlg(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg,
                PVOID pCreateParams);
// Runs a nested message loop until the dialog is dismissed; returns the dismiss result.
ULONG WinProcessDlg(HWND hwndDlg);
// Load, process and destroy in one call.
ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg,
                PVOID pCreateParams);
// Hides the dialog and ends WinProcessDlg with usResult; the window stays until destroyed.
BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult);
// The default dialog processing: WM_CLOSE posts WM_COMMAND DID_CANCEL to the dialog (so a
// close from the window manager works as Cancel); WM_COMMAND dismisses the dialog with the
// command id; WM_CHAR of Enter presses the default button (BS_DEFAULT, as BM_CLICK) and of
// Escape posts WM_COMMAND DID_CANCEL. The rest as WinDefWindowProc. A control passes the keys
// it does not use to its dialog.
MRESULT WinDefDlgProc(HWND hwndDlg, ULONG msg, MPARAM mp1, MPARAM mp2);

BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText);
// Copies at most cchBufferMax - 1 characters and a zero; returns the number copied (0 for an
// empty field or a missing item).
ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG cchBufferMax, PSZ pchBuffer);
// Writes the decimal form of usValue (as a signed 16-bit number when fSigned).
BOOL WinSetDlgItemShort(HWND hwndDlg, ULONG idItem, USHORT usValue, BOOL fSigned);
// Reads a decimal number: optional leading blanks, an optional sign ('-' only when fSigned),
// digits, nothing after them, in range (0..65535, or -32768..32767 when fSigned). FALSE and
// *psResult untouched otherwise.
BOOL WinQueryDlgItemShort(HWND hwndDlg, ULONG idItem, PSHORT psResult, BOOL fSigned);
MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2);

// ---- Message boxes, alarms and file dialogs -------------------------------------------------
#define MB_OK 0x0000
#define MB_OKCANCEL 0x0001
#define MB_ICONEXCLAMATION 0x0020
#define MB_ICONASTERISK 0x0030
#define MB_ICONHAND 0x0040
#define MB_INFORMATION MB_ICONASTERISK
#define MB_WARNING MB_ICONEXCLAMATION
#define MB_ERROR MB_ICONHAND
#define MB_MOVEABLE 0x4000
#define MB_APPLMODAL 0x0000
#define MBID_OK 1
#define MBID_CANCEL 2
#define MBID_ERROR 0xFFFF
// Shows pszText in a modal message box titled pszCaption (null: "Error") over hwndOwner's window
// and returns when the user closes it: MBID_OK (the only button the display offers; MB_OK and
// MB_OKCANCEL both show OK), or MBID_ERROR without a display or on another thread.
ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                    ULONG flStyle);

#define WA_WARNING 0
#define WA_NOTE 1
#define WA_ERROR 2
// A short sound of the display (the display thread; elsewhere FALSE).
BOOL WinAlarm(HWND hwndDesktop, ULONG rgfType);

#define CCHMAXPATH 260
#define FDS_CENTER 0x00000001UL
#define FDS_OPEN_DIALOG 0x00000100UL
#define FDS_SAVEAS_DIALOG 0x00000200UL
// The file dialog's description: the caller fills cbSize, fl (FDS_OPEN_DIALOG or
// FDS_SAVEAS_DIALOG), pszTitle and szFullFile (where to start: a folder ending in '/' or a
// file); WinFileDlg answers lReturn (DID_OK or DID_CANCEL) and, for DID_OK, the chosen file in
// szFullFile. The other fields are kept for their callers and not used.
struct FILEDLG {
    ULONG cbSize;
    ULONG fl;
    ULONG ulUser;
    LONG lReturn;
    LONG lSRC;
    PSZ pszTitle;
    PSZ pszOKButton;
    PFNWP pfnDlgProc;
    PSZ pszIType;
    PSZ* papszITypeList;
    PSZ pszIDrive;
    PSZ* papszIDriveList;
    HMODULE hMod;
    CHAR szFullFile[CCHMAXPATH];
    PSZ* papszFQFilename;
    ULONG ulFQFCount;
    USHORT usDlgId;
    SHORT x;
    SHORT y;
    SHORT sEAType;
};
typedef FILEDLG* PFILEDLG;
// Shows the display's file chooser, modal, and returns when the user chose or cancelled: the
// owner's window (hwndOwner, not NULLHANDLE) on success, NULLHANDLE for a bad description or
// without a display; the answer is in pfild->lReturn and szFullFile.
HWND WinFileDlg(HWND hwndParent, HWND hwndOwner, PFILEDLG pfild);

// ---- Control classes ------------------------------------------------------------------------
// Push button (WC_BUTTON): pressing it posts WM_COMMAND (id, CMDSRC_PUSHBUTTON) to its owner,
// the dialog; a BS_HELP button posts WM_HELP instead.
#define BS_PUSHBUTTON 0x0000
#define BS_HELP 0x0100
#define BS_NOPOINTERFOCUS 0x0800
#define BS_DEFAULT 0x0400
#define BM_CLICK 0x0120 // presses the button as the user would

// Static (WC_STATIC).
#define SS_TEXT 0x0001
#define SS_GROUPBOX 0x0005
#define DT_LEFT 0x0000
#define DT_CENTER 0x0100
#define DT_RIGHT 0x0200
#define DT_TOP 0x0000
#define DT_VCENTER 0x0400
#define DT_BOTTOM 0x0800
#define DT_MNEMONIC 0x2000
#define DT_WORDBREAK 0x4000

// Entry field (WC_ENTRYFIELD). Its text is its window text; the user's edits arrive from the
// display and notify the owner with WM_CONTROL (id, EN_CHANGE).
#define ES_LEFT 0x0000
#define ES_CENTER 0x0001
#define ES_RIGHT 0x0002
#define ES_AUTOSCROLL 0x0004
#define ES_MARGIN 0x0008
#define ES_READONLY 0x0040
#define EM_SETSEL 0x0142       // mp1 (first, one past the last) character selected
#define EM_QUERYSEL 0x0141     // the selection as (first, one past the last)
#define EM_SETTEXTLIMIT 0x0143 // mp1 the new limit (default 1023 characters)
#define EN_CHANGE 0x0004

// Combination box (WC_COMBOBOX) and its list messages.
#define CBS_SIMPLE 0x0001
#define CBS_DROPDOWN 0x0002
#define CBS_DROPDOWNLIST 0x0004
#define CBN_LBSELECT 3 // WM_CONTROL notification: the user selected an item

#define LM_QUERYITEMCOUNT 0x0160
#define LM_INSERTITEM 0x0161 // mp1 position (LIT_END, LIT_SORT*), mp2 text; the position used
#define LM_SETTOPINDEX 0x0162
#define LM_DELETEITEM 0x0163
#define LM_SELECTITEM 0x0164     // mp1 position (LIT_NONE: deselect), mp2 TRUE to select
#define LM_QUERYSELECTION 0x0165 // mp1 LIT_FIRST or a position to search after; LIT_NONE if none
#define LM_SETITEMTEXT 0x0166
#define LM_QUERYITEMTEXTLENGTH 0x0167
#define LM_QUERYITEMTEXT 0x0168 // mp1 (position, buffer size), mp2 buffer; the length copied
#define LM_DELETEALL 0x016E

#define LIT_CURSOR (-4)
#define LIT_ERROR (-3)
#define LIT_MEMERROR (-2)
#define LIT_NONE (-1)
#define LIT_FIRST (-1)
#define LIT_END (-1)
#define LIT_SORTASCENDING (-2)
#define LIT_SORTDESCENDING (-3)
