// Resources registered by the program, menus and pop-up menus, dialogs from templates, the
// dialog item functions and the control classes (entry field, combination box, push button,
// static text, group box).
#include "originFlip.hpp"
#include "pmCore.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace pm;

// ---- Resources --------------------------------------------------------------------------------

BOOL WinRegisterMenuResource(HMODULE hmod, ULONG idMenu, const MENUITEMTEMPLATE* aItems,
                             ULONG cItems) {
    // A null array passes only together with a count of zero, which registers an empty menu. With
    // a count it is refused, since the loop below would read through it.
    if (!aItems && cItems)
        return FALSE;
    // The item texts are copied into strings of the resource, so the caller may free its array
    // after the call. The copying is done before the core mutex is taken, which keeps the locked
    // part to one assignment.
    menuResource res;
    for (ULONG i = 0; i < cItems; ++i)
        res.items.push_back(menuItem{aItems[i].afStyle, aItems[i].afAttribute, aItems[i].id,
                                     aItems[i].pszText ? aItems[i].pszText : ""});
    std::lock_guard<std::mutex> lock(theCore().mtx);
    // Registering the same module and id again replaces the earlier resource. Menus already loaded
    // from it keep their items, because WinLoadMenu gives each menu window its own copy.
    theCore().resources.menus[{hmod, idMenu}] = std::move(res);
    return TRUE;
}

// Checks a dialog template and stores a copy of it. Item 0 has to be the frame and the later ones
// must belong to one of four control classes. The whole template is checked before the store is
// touched, so a refused call leaves an earlier registration under the same id as it was.
BOOL WinRegisterDlgResource(HMODULE hmod, ULONG idDlg, const DLGITEMTEMPLATE* aItems,
                            ULONG cItems) {
    if (!aItems || !cItems || !aItems[0].pszClass || std::strcmp(aItems[0].pszClass, WC_FRAME))
        return FALSE;
    std::vector<dlgItem> items;
    for (ULONG i = 0; i < cItems; ++i) {
        const DLGITEMTEMPLATE& t = aItems[i];
        if (!t.pszClass)
            return FALSE;
        std::string className = t.pszClass;
        if (i > 0 && className != WC_ENTRYFIELD && className != WC_COMBOBOX &&
            className != WC_BUTTON && className != WC_STATIC)
            return FALSE;
        items.push_back(dlgItem{className, t.pszText ? t.pszText : "", t.flStyle, t.flCreateFlags,
                                t.id, t.x, t.y, t.cx, t.cy});
    }
    std::lock_guard<std::mutex> lock(theCore().mtx);
    theCore().resources.dialogs[{hmod, idDlg}] = std::move(items);
    return TRUE;
}

// ---- Menus ------------------------------------------------------------------------------------

MRESULT pm::menuProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    // Finds the first item with the id, so of two items sharing an id the later one cannot be
    // reached by these messages. The pointer leads into w->menu and holds only until that list is
    // changed.
    auto findItem = [&](USHORT id) -> menuItem* {
        for (auto& item : w->menu)
            if (item.id == id)
                return &item;
        return nullptr;
    };
    switch (msg) {
    case MM_SETITEMATTR: {
        menuItem* p = findItem(SHORT1FROMMP(mp1));
        if (!p)
            return MRFROMLONG(FALSE);
        // The low word of mp2 chooses the bits to change and the high word gives their new values;
        // bits outside the mask are kept. With attributes 0x6000, mask 0x4000 and value 0, the
        // result is 0x2000.
        USHORT mask = SHORT1FROMMP(mp2), value = SHORT2FROMMP(mp2);
        p->afAttribute = (USHORT)((p->afAttribute & ~mask) | (value & mask));
        return MRFROMLONG(TRUE);
    }
    case MM_QUERYITEMATTR: {
        menuItem* p = findItem(SHORT1FROMMP(mp1));
        // A missing item answers 0, the same as an item with none of the asked bits set.
        // MM_ISITEMVALID or the result of MM_SETITEMATTR is needed to tell the two apart.
        return MRFROMSHORT(p ? p->afAttribute & SHORT1FROMMP(mp2) : 0);
    }
    case MM_QUERYITEMCOUNT:
        return MRFROMSHORT(w->menu.size());
    case MM_ISITEMVALID: {
        menuItem* p = findItem(SHORT1FROMMP(mp1));
        return MRFROMLONG(p && !(p->afAttribute & MIA_DISABLED));
    }
    case MM_SETITEMTEXT: {
        menuItem* p = findItem(SHORT1FROMMP(mp1));
        if (!p)
            return MRFROMLONG(FALSE);
        p->text = mp2 ? (const char*)mp2 : "";
        return MRFROMLONG(TRUE);
    }
    case MM_QUERYITEMTEXT: {
        menuItem* p = findItem(SHORT1FROMMP(mp1));
        // The high word of mp1 is the buffer size, terminator included, read as a signed number.
        // Zero or a negative size answers 0 and leaves the buffer untouched.
        SHORT cch = (SHORT)SHORT2FROMMP(mp1);
        if (!p || !mp2 || cch <= 0)
            return MRFROMSHORT(0);
        // One character is kept back for the terminator. With cch 5 and the text "Open file", n is
        // 4: "Open" is copied, the zero goes to index 4, and 4 is returned.
        SHORT n = (SHORT)std::min<std::size_t>(p->text.size(), (std::size_t)cch - 1);
        std::memcpy(mp2, p->text.data(), n);
        ((char*)mp2)[n] = '\0';
        return MRFROMSHORT(n);
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// Makes a menu window from a registered resource and returns its handle, or NULLHANDLE when the
// resource is unknown or the window cannot be made. The menu is not shown here; WinPopupMenu does
// that.
HWND WinLoadMenu(HWND hwndOwner, HMODULE hmod, ULONG idMenu) {
    menuResource res;
    {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        auto it = theCore().resources.menus.find({hmod, idMenu});
        if (it == theCore().resources.menus.end())
            return NULLHANDLE;
        // The resource is copied so that the mutex can be released before the window is made. The
        // copy then moves into the window, and later changes to its attributes or texts do not
        // reach the resource or other menus loaded from it.
        res = it->second;
    }
    HWND hwndParent = hwndOwner ? hwndOwner : HWND_OBJECT;
    auto w = createWindowInternal(hwndParent, windowKind::menu, WC_MENU, menuProc, 0, 4, "", 0, 0,
                                  0, 0, 0, hwndOwner, idMenu);
    if (!w)
        return NULLHANDLE;
    w->menu = std::move(res.items);
    return w->hwnd;
}

// Hands the menu to the display driver and returns whether it could be started, not what was
// chosen. The choice is reported to the input sink's menuEnded with the token given out here, and
// from there it goes to hwndOwner as WM_COMMAND.
BOOL WinPopupMenu(HWND hwndParent, HWND hwndOwner, HWND hwndMenu, LONG x, LONG y, LONG, ULONG) {
    auto& c = theCore();
    auto parent = findOwn(hwndParent);
    auto menu = findOwn(hwndMenu);
    if (!parent || !menu || menu->eKind != windowKind::menu || !findOwn(hwndOwner))
        return FALSE;
    std::shared_ptr<window> top;
    POINTL ptlParent;
    {
        // The parent's ancestors and position are read under one lock, so that the top-level
        // window and the screen origin belong to the same moment.
        std::lock_guard<std::mutex> lock(c.mtx);
        top = topLevelOf(parent);
        ptlParent = screenOrigin(*parent);
    }
    // The menu is placed relative to a native window, so a parent whose top-level window has none
    // cannot show a pop-up.
    displayDriver* pDriver = driverHere();
    if (!top || !top->bNative || !pDriver)
        return FALSE;
    // From the parent's coordinates to the native window's, top-left origin.
    LONG xNative = ptlParent.x + x - top->x;
    LONG yNative = top->y + flipRow(top->cy, ptlParent.y + y);
    // The driver's items borrow their text pointers from the menu window's own strings. The menu
    // list therefore has to stay unchanged until popupMenu has returned.
    std::vector<displayMenuItem> items;
    for (const auto& item : menu->menu)
        items.push_back(displayMenuItem{
            item.id, item.text.c_str(), (item.afAttribute & MIA_DISABLED) != 0,
            (item.afAttribute & MIA_CHECKED) != 0, (item.afStyle & MIS_SEPARATOR) != 0,
            (item.afStyle & MIS_SUBMENU) != 0, item.id == (USHORT)MIT_END});
    ULONG ulToken;
    {
        std::lock_guard<std::mutex> lock(c.mtx);
        // The record is written before the driver is called, so an end reported during the call
        // already finds its token. Starting another pop-up overwrites the record, and a late end
        // of the earlier one then no longer matches in menuEnded.
        ulToken = c.input.ulNextToken++;
        c.input.popup = popupRec{ulToken, hwndMenu, hwndOwner};
    }
    if (!pDriver->popupMenu(ulToken, top->hwnd, xNative, yNative, items.data(),
                            (ULONG)items.size())) {
        std::lock_guard<std::mutex> lock(c.mtx);
        // The mutex was free during the driver call, so another pop-up may have replaced the
        // record meanwhile. It is cleared only while it still holds this call's token.
        if (c.input.popup.ulToken == ulToken)
            c.input.popup = popupRec{};
        return FALSE;
    }
    return TRUE;
}

// ---- Controls
// ------------------------------------------------------------------------------------

namespace {

// Inserts a text into a combination box's list and returns the index it got, or LIT_ERROR for a
// negative position that is none of the LIT_ codes tested here. A null text becomes an empty item.
LONG insertItem(window& w, LONG iPos, const char* pszText) {
    std::string text = pszText ? pszText : "";
    LONG cItems = (LONG)w.ctl.items.size();
    if (iPos == LIT_SORTASCENDING || iPos == LIT_SORTDESCENDING) {
        bool bAscending = iPos == LIT_SORTASCENDING;
        iPos = 0;
        // The scan stops at the first item that sorts after the new one, so the result is sorted
        // only if the list was. Inserting "Banana" ascending into "Apple", "Mango" gives index 1.
        // Equal texts are passed over, which puts a duplicate behind the ones already there. The
        // comparison is std::string's, so case matters.
        while (iPos < cItems &&
               (bAscending ? w.ctl.items[iPos] <= text : w.ctl.items[iPos] >= text))
            ++iPos;
    } else if (iPos == LIT_END || iPos > cItems) {
        // A position beyond the end is treated as the end: 9 in a list of three items becomes 3.
        iPos = cItems;
    } else if (iPos < 0) {
        return LIT_ERROR;
    }
    w.ctl.items.insert(w.ctl.items.begin() + iPos, text);
    // The selection is an index, so it has to move along with its item. With item 2 selected, an
    // insertion at 1 makes it 3, while an insertion at 3 leaves it at 2.
    if (w.ctl.iSelected >= iPos)
        ++w.ctl.iSelected;
    return iPos;
}

} // namespace

namespace {

// A key that a control does not use goes to its dialog: Enter and Escape among others.
MRESULT passKeyToDialog(const std::shared_ptr<window>& w, MPARAM mp1, MPARAM mp2) {
    // The key is sent, not posted, so that the dialog's answer about having used it returns to
    // whoever sent it to the control. A control whose parent is not a dialog answers FALSE.
    auto dlg = find(w->hwndParent);
    if (dlg && dlg->eKind == windowKind::dialog)
        return sendMsg(dlg, WM_CHAR, mp1, mp2);
    return MRFROMLONG(FALSE);
}

// The procedures of the control classes. Each keeps its control's state in the core's window
// record and shows it through updateNativeControl.

MRESULT entryFieldProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    if (msg == WM_CHAR)
        return passKeyToDialog(w, mp1, mp2);
    // The range is kept in the record whether or not the field has the focus. It is passed on to
    // the display at once only when the field has the focus.
    if (msg == EM_SETSEL) {
        w->ctl.ichSelStart = SHORT1FROMMP(mp1);
        w->ctl.ichSelEnd = SHORT2FROMMP(mp1);
        if (WinQueryFocus(HWND_DESKTOP) == hwnd)
            showControlFocus(w);
        return MRFROMLONG(TRUE);
    }
    if (msg == EM_QUERYSEL)
        return MRFROM2SHORT(w->ctl.ichSelStart, w->ctl.ichSelEnd);
    if (msg == EM_SETTEXTLIMIT) {
        // The whole of mp1: limits above 65535 characters hold numbers of any length.
        w->ctl.cchLimit = (ULONG)LONGFROMMP(mp1);
        // A lower limit also cuts the text already there: with limit 4, "12345" becomes "1234".
        // Text typed by the user is cut to the same limit in the sink's controlTextEdited.
        if (w->text.size() > w->ctl.cchLimit)
            w->text.resize(w->ctl.cchLimit);
        updateNativeControl(w);
        return MRFROMLONG(TRUE);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

MRESULT pushButtonProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    if (msg == WM_CHAR)
        return passKeyToDialog(w, mp1, mp2);
    // The common path of a mouse press, reported through controlPressed, and of Enter, sent by
    // dialogKey. A disabled button ignores the click here, so the callers need not test for it.
    if (msg == BM_CLICK) {
        if (!w->bEnabled)
            return MRVOID;
        // The owner gets the command, or the parent when there is no owner. It is posted, so the
        // click returns before the dialog procedure acts on it and possibly ends the dialog.
        // BS_HELP turns the command into WM_HELP with the same parameters.
        auto owner = find(w->hwndOwner ? w->hwndOwner : w->hwndParent);
        if (owner)
            postToQueue(owner->pQueue, owner->hwnd, (w->flStyle & BS_HELP) ? WM_HELP : WM_COMMAND,
                        MPFROMSHORT(w->id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, TRUE), false);
        return MRVOID;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// LM_DELETEITEM: the item at i goes; the selection follows its item.
MRESULT deleteComboItem(const std::shared_ptr<window>& w, LONG i) {
    LONG cItems = (LONG)w->ctl.items.size();
    // An index outside the list deletes nothing and answers with the unchanged count.
    if (i < 0 || i >= cItems)
        return MRFROMSHORT(cItems);
    w->ctl.items.erase(w->ctl.items.begin() + i);
    // With item 3 selected, deleting item 1 makes the selection 2; deleting item 3 itself leaves
    // none; deleting an item behind the selection changes nothing.
    if (w->ctl.iSelected == i)
        w->ctl.iSelected = LIT_NONE;
    else if (w->ctl.iSelected > i)
        --w->ctl.iSelected;
    updateNativeControl(w);
    return MRFROMSHORT(w->ctl.items.size());
}

// LM_SELECTITEM: selects item i (bSelect) or takes its selection away; LIT_NONE clears it.
MRESULT selectComboItem(const std::shared_ptr<window>& w, LONG i, bool bSelect) {
    if (i == LIT_NONE) {
        w->ctl.iSelected = LIT_NONE;
    } else {
        // A bad index is refused before anything is changed, so the old selection and text remain.
        // Taking the selection from an item that does not have it succeeds and leaves the real
        // selection alone.
        if (i < 0 || i >= (LONG)w->ctl.items.size())
            return MRFROMLONG(FALSE);
        if (bSelect)
            w->ctl.iSelected = i;
        else if (w->ctl.iSelected == i)
            w->ctl.iSelected = LIT_NONE;
    }
    // The control's text is derived from the selection on each successful call, so clearing the
    // selection empties the text too.
    w->text = w->ctl.iSelected >= 0 ? w->ctl.items[w->ctl.iSelected] : std::string();
    updateNativeControl(w);
    return MRFROMLONG(TRUE);
}

// LM_QUERYITEMTEXT: copies item i, cut to cch - 1 characters and terminated, to pszText.
MRESULT queryComboItemText(const window& w, LONG i, LONG cch, char* pszText) {
    if (i < 0 || i >= (LONG)w.ctl.items.size() || !pszText || cch <= 0)
        return MRFROMSHORT(0);
    LONG n = std::min<LONG>((LONG)w.ctl.items[i].size(), cch - 1);
    std::memcpy(pszText, w.ctl.items[i].data(), n);
    pszText[n] = '\0';
    return MRFROMSHORT(n);
}

MRESULT comboBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    if (msg == WM_CHAR)
        return passKeyToDialog(w, mp1, mp2);
    // Counted before the message is handled, so it is valid for the range checks below but not
    // after an insertion or deletion.
    LONG cItems = (LONG)w->ctl.items.size();
    switch (msg) {
    case LM_QUERYITEMCOUNT:
        return MRFROMSHORT(cItems);
    case LM_INSERTITEM: {
        // The cast to SHORT restores the sign: a low word of 0xFFFF becomes -1 instead of 65535.
        // Without it the negative LIT_ codes would be taken for large positions. The same holds
        // for the other index messages here.
        LONG iPos = insertItem(*w, (SHORT)SHORT1FROMMP(mp1), (const char*)mp2);
        updateNativeControl(w);
        return MRFROMLONG(iPos);
    }
    case LM_DELETEITEM:
        return deleteComboItem(w, (SHORT)SHORT1FROMMP(mp1));
    case LM_DELETEALL:
        w->ctl.items.clear();
        w->ctl.iSelected = LIT_NONE;
        // In a drop-down list the text is that of the selected item and goes with it. The other
        // styles keep their text when the list is emptied.
        if (w->flStyle & CBS_DROPDOWNLIST)
            w->text.clear();
        updateNativeControl(w);
        return MRFROMLONG(TRUE);
    case LM_SELECTITEM:
        return selectComboItem(w, (SHORT)SHORT1FROMMP(mp1), mp2 != 0);
    case LM_QUERYSELECTION: {
        // One selection at most: it is found when it lies after the start position.
        LONG iAfter = (SHORT)SHORT1FROMMP(mp1);
        // With item 2 selected, a query starting after 0 returns 2 and one starting after 2
        // returns LIT_NONE. A caller that passes the last result back in therefore comes to an
        // end.
        if (w->ctl.iSelected >= 0 && (iAfter == LIT_FIRST || w->ctl.iSelected > iAfter))
            return MRFROMSHORT(w->ctl.iSelected);
        return MRFROMSHORT(LIT_NONE);
    }
    case LM_SETITEMTEXT: {
        LONG i = (SHORT)SHORT1FROMMP(mp1);
        if (i < 0 || i >= cItems)
            return MRFROMLONG(FALSE);
        w->ctl.items[i] = mp2 ? (const char*)mp2 : "";
        // The text repeats the selected item, so renaming that item has to rename the text as
        // well.
        if (w->ctl.iSelected == i)
            w->text = w->ctl.items[i];
        updateNativeControl(w);
        return MRFROMLONG(TRUE);
    }
    case LM_QUERYITEMTEXTLENGTH: {
        LONG i = (SHORT)SHORT1FROMMP(mp1);
        // A bad index answers LIT_ERROR, so that it differs from the 0 of an empty item.
        return MRFROMSHORT(i >= 0 && i < cItems ? (LONG)w->ctl.items[i].size() : LIT_ERROR);
    }
    case LM_QUERYITEMTEXT:
        return queryComboItemText(*w, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1),
                                  (char*)mp2);
    default:
        break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Static texts and group boxes: text only.
MRESULT staticProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto w = findOwn(hwnd);
    if (!w)
        return MRVOID;
    if (msg == WM_CHAR)
        return passKeyToDialog(w, mp1, mp2);
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace

// Gives createDialogControl the procedure for a kind of control. Kinds without a case of their own
// get staticProc, so a new control class with behaviour needs a case here as well as in kindOf and
// displayKindOf.
PFNWP pm::controlProcOf(windowKind eKind) {
    switch (eKind) {
    case windowKind::entryField:
        return entryFieldProc;
    case windowKind::pushButton:
        return pushButtonProc;
    case windowKind::comboBox:
        return comboBoxProc;
    default:
        return staticProc;
    }
}

// ---- Dialogs ----------------------------------------------------------------------------------

namespace {

// The last return also catches unknown class names. WinRegisterDlgResource refuses those
// beforehand, so in templates it stands for WC_STATIC alone; a class added there has to be added
// here too.
windowKind kindOf(const std::string& className) {
    if (className == WC_ENTRYFIELD)
        return windowKind::entryField;
    if (className == WC_COMBOBOX)
        return windowKind::comboBox;
    if (className == WC_BUTTON)
        return windowKind::pushButton;
    return windowKind::staticText;
}

// Chooses the widget the driver shows for a control. Combination boxes of either style become
// drop-down lists. Group boxes have no window kind of their own and are told from plain texts by
// the low four bits of the style.
displayControlKind displayKindOf(const window& w) {
    switch (w.eKind) {
    case windowKind::entryField:
        return displayControlKind::entryField;
    case windowKind::comboBox:
        return displayControlKind::dropDownList;
    case windowKind::pushButton:
        return displayControlKind::pushButton;
    default:
        return (w.flStyle & 0x000F) == SS_GROUPBOX ? displayControlKind::groupBox
                                                   : displayControlKind::staticText;
    }
}

} // namespace

namespace {

// A dialog template with what placing it needs, read under the core mutex.
struct dlgTemplate {
    std::vector<dlgItem> items; // the frame first, then the controls
    LONG cxScreen = 0, cyScreen = 0;
    POINTL ptlPointer{0, 0};
};

bool readTemplate(HMODULE hmod, ULONG idDlg, dlgTemplate* pTemplate) {
    auto& c = theCore();
    std::lock_guard<std::mutex> lock(c.mtx);
    auto it = c.resources.dialogs.find({hmod, idDlg});
    // An empty template counts as missing, because placeDialog and WinLoadDlg read items[0]
    // without a test.
    if (it == c.resources.dialogs.end() || it->second.empty())
        return false;
    // The items, the screen size and the pointer are copied under one lock. The rest of the
    // loading works on these copies and can create windows and send messages without holding the
    // mutex.
    pTemplate->items = it->second;
    pTemplate->cxScreen = c.display.cxScreen;
    pTemplate->cyScreen = c.display.cyScreen;
    pTemplate->ptlPointer = c.input.ptlPointer;
    return true;
}

// The dialog's rectangle in pixels: a top-level dialog with FS_MOUSEALIGN is placed relative to
// the pointer, and every top-level dialog is kept on the screen.
RECTL placeDialog(const dlgTemplate& t, bool bTop) {
    const dlgItem& frameItem = t.items[0];
    // The template counts in dialog units; from here on sizes and positions are pixels with the
    // origin at the bottom left.
    LONG cx = frameItem.cx * DLGUNIT_CX, cy = frameItem.cy * DLGUNIT_CY;
    LONG x = frameItem.x * DLGUNIT_CX, y = frameItem.y * DLGUNIT_CY;
    if (bTop) {
        if (frameItem.flStyle & FS_MOUSEALIGN) {
            x += t.ptlPointer.x;
            y += t.ptlPointer.y;
        }
        // On a screen 1024 wide, a dialog 300 wide at x 900 moves to 724. One 1200 wide gives
        // min(900, -176) and then 0, so a dialog too large for the screen keeps its left and
        // bottom edges visible. A dialog inside another window is not moved.
        x = std::max<LONG>(0, std::min(x, t.cxScreen - cx));
        y = std::max<LONG>(0, std::min(y, t.cyScreen - cy));
    }
    return RECTL{x, y, x + cx, y + cy};
}

// The native window of a top-level dialog, in front of its owner's native window.
void showNativeDialog(displayDriver* pDriver, const std::shared_ptr<window>& dlg, HWND hwndOwner,
                      const RECTL& rcl, LONG cyScreen) {
    LONG cx = rcl.xRight - rcl.xLeft, cy = rcl.yTop - rcl.yBottom;
    displayWindowDesc desc{};
    desc.eKind = displayWindowKind::dialog;
    desc.pszTitle = dlg->text.c_str();
    desc.x = rcl.xLeft;
    // The driver counts rows from the top and wants the upper edge, so the height takes part in
    // the conversion and not just the bottom edge.
    desc.y = flipSpan(cyScreen, rcl.yBottom, cy);
    // A template with no width or height still gets a native window of one pixel, while the core's
    // record keeps the size it was given.
    desc.cx = std::max<LONG>(cx, 1);
    desc.cy = std::max<LONG>(cy, 1);
    desc.bSysMenu = dlg->flFrame & FCF_SYSMENU;
    desc.bSizeable = dlg->flFrame & FCF_SIZEBORDER;
    desc.hwndOwner = NULLHANDLE;
    // The native owner is the owner's top-level window, since the owner itself may be a client or
    // a control without a native window. Without a native one the dialog is made unowned.
    if (auto owner = find(hwndOwner)) {
        std::lock_guard<std::mutex> lock(theCore().mtx);
        if (auto top = topLevelOf(owner); top && top->bNative)
            desc.hwndOwner = top->hwnd;
    }
    // When the driver fails, the dialog goes on as a window of the core alone: createDialogControl
    // tests this flag and makes no widgets.
    dlg->bNative = pDriver->createWindow(dlg->hwnd, desc);
}

// One control of the template: the window, its WM_CREATE, and its widget on a native dialog
// (pDriver null: none). Null when it could not be made.
std::shared_ptr<window> createDialogControl(const std::shared_ptr<window>& dlg, const dlgItem& item,
                                            LONG cyDialog, displayDriver* pDriver) {
    LONG cxItem = item.cx * DLGUNIT_CX, cyItem = item.cy * DLGUNIT_CY;
    LONG xItem = item.x * DLGUNIT_CX, yItem = item.y * DLGUNIT_CY;
    windowKind eKind = kindOf(item.className);
    auto control = createWindowInternal(dlg->hwnd, eKind, item.className, controlProcOf(eKind), 0,
                                        4, item.text.c_str(), item.flStyle, xItem, yItem, cxItem,
                                        cyItem, dlg->hwnd, item.id);
    if (!control)
        return nullptr;
    // A drop-down list shows its selected item, and there is none yet, so the template's text is
    // dropped. This comes before the text is handed to WM_CREATE and to the driver.
    if (control->eKind == windowKind::comboBox && (control->flStyle & CBS_DROPDOWNLIST))
        control->text.clear();
    CREATESTRUCT cs{};
    cs.id = item.id;
    cs.cx = cxItem;
    cs.cy = cyItem;
    cs.x = xItem;
    cs.y = yItem;
    cs.flStyle = item.flStyle;
    cs.pszText = control->text.c_str();
    cs.pszClass = control->className.c_str();
    cs.hwndParent = cs.hwndOwner = dlg->hwnd;
    // WM_CREATE is sent before the widget exists, so what its handling changes in the record is
    // already in the state passed to createControl. The strings in cs belong to the control and
    // are borrowed for the call.
    sendMsg(control, WM_CREATE, MPVOID, &cs);
    if (dlg->bNative && pDriver) {
        displayControlDesc desc{};
        desc.eKind = displayKindOf(*control);
        desc.id = item.id;
        desc.x = xItem;
        desc.y = flipSpan(cyDialog, yItem, cyItem);
        desc.cx = cxItem;
        desc.cy = cyItem;
        desc.bDefault = control->eKind == windowKind::pushButton && (item.flStyle & BS_DEFAULT);
        desc.bHelp = control->eKind == windowKind::pushButton && (item.flStyle & BS_HELP);
        desc.bTabStop = item.flStyle & WS_TABSTOP;
        desc.bWordBreak = control->eKind == windowKind::staticText && (item.flStyle & DT_WORDBREAK);
        desc.cchLimit = control->ctl.cchLimit;
        // Declared outside the call so that the pointers gathered for the list items last until
        // createControl has returned.
        std::vector<const char*> texts;
        pDriver->createControl(dlg->hwnd, desc, controlState(*control, &texts));
    }
    return control;
}

} // namespace

// Reads the template, places and makes the dialog window (native when top-level), makes its
// controls, sends WM_INITDLG with the first tab stop, and shows the dialog when the template
// says so.
HWND WinLoadDlg(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg,
                PVOID pCreateParams) {
    dlgTemplate t;
    if (!readTemplate(hmod, idDlg, &t))
        return NULLHANDLE;
    // The caller needs a message queue, and an owner that is named has to be found. Both are
    // checked before a window is made, so nothing has to be undone.
    if (!currentQueue() || (hwndOwner && !findOwn(hwndOwner)))
        return NULLHANDLE;
    const dlgItem& frameItem = t.items[0];
    bool bTop = !hwndParent || hwndParent == HWND_DESKTOP;
    RECTL rcl = placeDialog(t, bTop);
    LONG cy = rcl.yTop - rcl.yBottom;
    // Made without WS_VISIBLE even when the template asks for it. The controls are created and
    // WM_INITDLG fills them in first, so the user does not watch the dialog being built.
    auto dlg =
        createWindowInternal(bTop ? HWND_DESKTOP : hwndParent, windowKind::dialog, WC_FRAME,
                             pfnDlgProc ? pfnDlgProc : WinDefDlgProc, 0, 4, frameItem.text.c_str(),
                             frameItem.flStyle & ~WS_VISIBLE, rcl.xLeft, rcl.yBottom,
                             rcl.xRight - rcl.xLeft, cy, hwndOwner, frameItem.id);
    if (!dlg)
        return NULLHANDLE;
    // Has to be set before showNativeDialog, which reads the system menu and border flags from it.
    // The native window in turn has to exist before the loop below, which puts widgets on it.
    dlg->flFrame = frameItem.flCreateFlags;
    displayDriver* pDriver = bTop ? driverHere() : nullptr;
    if (pDriver)
        showNativeDialog(pDriver, dlg, hwndOwner, rcl, t.cyScreen);
    HWND hwndFocus = NULLHANDLE;
    for (std::size_t i = 1; i < t.items.size(); ++i) {
        auto control = createDialogControl(dlg, t.items[i], cy, pDriver);
        // The first tab stop in template order is offered as the focus window in WM_INITDLG. A
        // control that could not be made is skipped and the dialog continues without it.
        if (control && !hwndFocus && (t.items[i].flStyle & WS_TABSTOP))
            hwndFocus = control->hwnd;
    }
    sendMsg(dlg, WM_INITDLG, MPFROMHWND(hwndFocus), pCreateParams);
    if (!WinIsWindow(0, dlg->hwnd))
        return NULLHANDLE; // destroyed by its own WM_INITDLG
    if (frameItem.flStyle & WS_VISIBLE) {
        setVisible(dlg, true);
        if (dlg->bNative && pDriver)
            pDriver->raiseWindow(dlg->hwnd, true);
    }
    return dlg->hwnd;
}

ULONG WinProcessDlg(HWND hwndDlg) {
    auto dlg = findOwn(hwndDlg);
    if (!dlg || dlg->eKind != windowKind::dialog)
        return DID_ERROR;
    // Cleared so that a dialog dismissed earlier can be run again.
    dlg->dialog.bDismissed = false;
    setVisible(dlg, true);
    QMSG qmsg;
    // The queue is read without a filter, so the thread's other windows keep getting their
    // messages while the dialog runs. The loop ends on a dismissal or on the dialog's destruction;
    // dlg holds the record, so both flags can still be read after the window is gone.
    while (!dlg->dialog.bDismissed && !dlg->bDestroySent) {
        if (!WinGetMsg(0, &qmsg, NULLHANDLE, 0, 0)) {
            // WM_QUIT ends the dialog and stays in the queue for the outer loop.
            WinPostQueueMsg(currentQueue()->hmq, WM_QUIT, qmsg.mp1, qmsg.mp2);
            return DID_ERROR;
        }
        WinDispatchMsg(0, &qmsg);
    }
    // A dialog that was dismissed and then destroyed still returns its result. One destroyed
    // without a dismissal returns DID_ERROR.
    return dlg->bDestroySent && !dlg->dialog.bDismissed ? DID_ERROR : dlg->dialog.ulResult;
}

// Loads, runs and destroys a dialog in one call. A dialog that cannot be loaded returns DID_ERROR,
// the same value WinProcessDlg gives when its loop is cut short.
ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg,
                PVOID pCreateParams) {
    HWND hwnd = WinLoadDlg(hwndParent, hwndOwner, pfnDlgProc, hmod, idDlg, pCreateParams);
    if (!hwnd)
        return DID_ERROR;
    ULONG ulResult = WinProcessDlg(hwnd);
    WinDestroyWindow(hwnd);
    return ulResult;
}

BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult) {
    auto dlg = findOwn(hwndDlg);
    if (!dlg || dlg->eKind != windowKind::dialog)
        return FALSE;
    // Dismissing records the result and hides the dialog but does not destroy it, so its controls
    // can still be queried. WinProcessDlg sees the flag once the current message has been
    // dispatched.
    dlg->dialog.bDismissed = true;
    dlg->dialog.ulResult = usResult;
    setVisible(dlg, false);
    return TRUE;
}

namespace {

// The dialog's enabled default push button (BS_DEFAULT), or null.
std::shared_ptr<window> defaultButtonOf(const std::shared_ptr<window>& dlg) {
    // The first match among the children wins. A disabled default button is passed over, and Enter
    // then counts as unused.
    for (HWND hwnd : dlg->children) {
        auto w = find(hwnd);
        if (w && w->eKind == windowKind::pushButton && (w->flStyle & BS_DEFAULT) && w->bEnabled)
            return w;
    }
    return nullptr;
}

// Enter presses the default button; Escape cancels the dialog. TRUE when the key was used.
MRESULT dialogKey(HWND hwndDlg, const std::shared_ptr<window>& dlg, MPARAM mp1, MPARAM mp2) {
    USHORT fs = SHORT1FROMMP(mp1);
    USHORT usVk = SHORT2FROMMP(mp2);
    // Only the press of a virtual key without Ctrl or Alt is handled. Releases are dropped so that
    // one keystroke does not act twice; Shift makes no difference.
    if ((fs & KC_KEYUP) || !(fs & KC_VIRTUALKEY) || (fs & (KC_CTRL | KC_ALT)))
        return MRFROMLONG(FALSE);
    switch (usVk) {
    case VK_NEWLINE:
    case VK_ENTER:
        if (auto button = defaultButtonOf(dlg)) {
            // The button posts the command itself, so Enter takes the same way as a mouse click
            // and respects the button's BS_HELP style and id.
            WinSendMsg(button->hwnd, BM_CLICK, MPVOID, MPVOID);
            return MRFROMLONG(TRUE);
        }
        return MRFROMLONG(FALSE);
    case VK_ESC:
        // Posted as a command, not dismissed directly, so a dialog procedure can handle DID_CANCEL
        // itself and keep the dialog open.
        WinPostMsg(hwndDlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
        return MRFROMLONG(TRUE);
    default:
        return MRFROMLONG(FALSE);
    }
}

} // namespace

// The default handling of a dialog. A dialog procedure passes on to it what it does not handle,
// and WinLoadDlg uses it directly when no procedure is given.
MRESULT WinDefDlgProc(HWND hwndDlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto dlg = findOwn(hwndDlg);
    if (!dlg)
        return MRVOID;
    switch (msg) {
    case WM_CHAR:
        return dialogKey(hwndDlg, dlg, mp1, mp2);
    case WM_CLOSE:
        // A close from the system menu or the window manager works as Cancel.
        WinPostMsg(hwndDlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
        return MRVOID;
    case WM_COMMAND:
        // A command that reaches this point ends the dialog with the command's id as the result. A
        // procedure that wants a button to leave the dialog open has to handle WM_COMMAND itself
        // and not pass it on.
        WinDismissDlg(hwndDlg, SHORT1FROMMP(mp1));
        return MRVOID;
    case WM_INITDLG:
        return MRFROMLONG(FALSE);
    default:
        return WinDefWindowProc(hwndDlg, msg, mp1, mp2);
    }
}

// ---- Dialog items ------------------------------------------------------------------------------

BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText) {
    HWND hwnd = WinWindowFromID(hwndDlg, idItem);
    return hwnd ? WinSetWindowText(hwnd, pszText) : FALSE;
}

ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG cchBufferMax, PSZ pchBuffer) {
    // Emptied first, so that a missing item leaves the caller with an empty string instead of old
    // contents.
    if (pchBuffer && cchBufferMax > 0)
        pchBuffer[0] = '\0';
    HWND hwnd = WinWindowFromID(hwndDlg, idItem);
    return hwnd ? (ULONG)WinQueryWindowText(hwnd, cchBufferMax, pchBuffer) : 0;
}

BOOL WinSetDlgItemShort(HWND hwndDlg, ULONG idItem, USHORT usValue, BOOL fSigned) {
    char szText[16];
    // The same 16 bits give different texts: 0xFFFF is written as "-1" when signed and as "65535"
    // otherwise. The longest, "-32768", fits the buffer easily.
    if (fSigned)
        std::snprintf(szText, sizeof szText, "%d", (int)(SHORT)usValue);
    else
        std::snprintf(szText, sizeof szText, "%u", (unsigned)usValue);
    return WinSetDlgItemText(hwndDlg, idItem, szText);
}

// Reads an item's text as a 16-bit number: leading blanks, one optional sign, then digits to the
// end. On failure *psResult is left as it was.
BOOL WinQueryDlgItemShort(HWND hwndDlg, ULONG idItem, PSHORT psResult, BOOL fSigned) {
    HWND hwnd = WinWindowFromID(hwndDlg, idItem);
    if (!hwnd || !psResult)
        return FALSE;
    char szText[64];
    LONG cch = WinQueryWindowText(hwnd, sizeof szText, szText);
    // A text that fills the buffer may have been cut, and a cut number must not be taken for the
    // whole one.
    if (cch >= (LONG)sizeof szText - 1)
        return FALSE; // longer than any number in range
    const char* p = szText;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = *p == '-';
        // Without fSigned a minus sign is refused outright, even for "-0".
        if (bNegative && !fSigned)
            return FALSE;
        ++p;
    }
    if (*p < '0' || *p > '9')
        return FALSE;
    long lValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        lValue = lValue * 10 + (*p - '0');
        // Tested after each digit, so the value cannot overflow however long the text is: before
        // the next digit it is at most 65536, and after it at most 655369.
        if (lValue > 65536)
            return FALSE;
    }
    // Whatever follows the digits makes the text invalid, a trailing blank included: " 12" is read
    // as 12, but "12 " is refused.
    if (*p)
        return FALSE;
    if (bNegative)
        lValue = -lValue;
    // Signed, "-32768" passes and "40000" is refused. Unsigned, "40000" passes and is stored as
    // the same 16 bits, which a SHORT shows as -25536; the caller casts it back to USHORT.
    if (fSigned ? (lValue < -32768 || lValue > 32767) : lValue > 65535)
        return FALSE;
    *psResult = (SHORT)(USHORT)lValue;
    return TRUE;
}

MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2) {
    HWND hwnd = WinWindowFromID(hwndDlg, idItem);
    return hwnd ? WinSendMsg(hwnd, msg, mp1, mp2) : MRVOID;
}
