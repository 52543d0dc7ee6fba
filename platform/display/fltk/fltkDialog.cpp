// The X11 display through FLTK 1.3: dialog windows and their controls as FLTK widgets. The core
// owns the controls' state; a widget shows it and reports what the user does to it.
#include "fltkDisplay.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

const int iFontSize = 12;

// FLTK reads '@' in a label as a symbol and, on buttons and menu items, '&' as a shortcut mark;
// the core's texts show both as they are.
std::string plainLabel(const char* psz, bool bShortcuts) {
    std::string s;
    for (const char* p = psz ? psz : ""; *p; ++p) {
        if (*p == '@' || (bShortcuts && *p == '&'))
            s += *p;
        s += *p;
    }
    return s;
}

// A group box: an engraved frame with its text set into the top edge.
class groupBox : public Fl_Widget {
public:
    groupBox(int x, int y, int cx, int cy) : Fl_Widget(x, y, cx, cy) {
        labelsize(iFontSize);
        align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    }
    void draw() override {
        fl_font(labelfont(), labelsize());
        int cyText = fl_height();
        int yFrame = y() + cyText / 2;
        draw_box(FL_ENGRAVED_FRAME, x(), yFrame, w(), std::max(h() - cyText / 2, 2), color());
        const char* psz = label();
        if (psz && *psz) {
            int cxText = 0, cyMeasured = 0;
            measure_label(cxText, cyMeasured);
            fl_color(color());
            fl_rectf(x() + 6, y(), cxText + 4, cyText);
            draw_label(x() + 8, y(), cxText, cyText, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        }
    }
};

// A push button whose text is shown as it is.
class pushButton : public Fl_Button {
public:
    pushButton(int x, int y, int cx, int cy) : Fl_Button(x, y, cx, cy) {
        clear_flag(SHORTCUT_LABEL);
    }
};

// The default button: the same, drawn as the default. Enter is the core's (the dialog reports
// it as a key), so the button does not take it as its shortcut.
class defaultButton : public Fl_Return_Button {
public:
    defaultButton(int x, int y, int cx, int cy) : Fl_Return_Button(x, y, cx, cy) {
        clear_flag(SHORTCUT_LABEL);
    }
    int handle(int iEvent) override {
        if (iEvent == FL_SHORTCUT)
            return Fl_Button::handle(iEvent);
        return Fl_Return_Button::handle(iEvent);
    }
};

} // namespace

struct fltkDialog::control {
    fltkDialog* pDialog;
    USHORT id;
    displayControlKind eKind;
    Fl_Widget* pWidget;
    // A drop-down list's items: FLTK's menu array points into aItemTexts.
    std::vector<std::string> aItemTexts;
    std::vector<Fl_Menu_Item> aMenu;
};

namespace {

void inputChanged(Fl_Widget* pWidget, void* pData) {
    auto* pControl = static_cast<fltkDialog::control*>(pData);
    fltkDialog* pDialog = pControl->pDialog;
    if (pDialog->bUpdating)
        return;
    pDialog->pDisplay->queue(fltkReport::eKind::controlTextEdited, pDialog->hwnd, pControl->id, 0,
                             0, 0, static_cast<Fl_Input*>(pWidget)->value());
}

void choiceChanged(Fl_Widget* pWidget, void* pData) {
    auto* pControl = static_cast<fltkDialog::control*>(pData);
    fltkDialog* pDialog = pControl->pDialog;
    if (pDialog->bUpdating)
        return;
    pDialog->pDisplay->queue(fltkReport::eKind::controlSelected, pDialog->hwnd, pControl->id,
                             static_cast<Fl_Choice*>(pWidget)->value());
}

void buttonPressed(Fl_Widget*, void* pData) {
    auto* pControl = static_cast<fltkDialog::control*>(pData);
    fltkDialog* pDialog = pControl->pDialog;
    if (pDialog->bUpdating)
        return;
    pDialog->pDisplay->queue(fltkReport::eKind::controlPressed, pDialog->hwnd, pControl->id);
}

void dialogCallback(Fl_Widget*, void* pData) {
    auto* pDialog = static_cast<fltkDialog*>(pData);
    // Only the window manager's close button (FL_CLOSE); Escape also arrives here.
    if (Fl::event() == FL_CLOSE && pDialog->bSysMenu)
        pDialog->pDisplay->queue(fltkReport::eKind::closeAsked, pDialog->hwnd);
}

// Puts a drop-down list's items into its widget; the selection follows.
void setItems(fltkDialog::control& c, const displayControlState& state) {
    auto* pChoice = static_cast<Fl_Choice*>(c.pWidget);
    std::vector<std::string> aTexts;
    for (ULONG i = 0; i < state.cItems; ++i)
        aTexts.push_back(plainLabel(state.apszItems ? state.apszItems[i] : "", true));
    if (aTexts != c.aItemTexts || c.aMenu.empty()) {
        c.aItemTexts = std::move(aTexts);
        c.aMenu.assign(c.aItemTexts.size() + 1, Fl_Menu_Item{});
        for (std::size_t i = 0; i < c.aItemTexts.size(); ++i)
            c.aMenu[i].text = c.aItemTexts[i].c_str();
        pChoice->menu(c.aMenu.data());
    }
    if (state.iSelected >= 0 && (ULONG)state.iSelected < c.aItemTexts.size())
        pChoice->value((int)state.iSelected);
    else
        pChoice->value((const Fl_Menu_Item*)nullptr);
}

} // namespace

fltkDialog::fltkDialog(fltkDisplay* pDisplayNew, HWND hwndNew, const displayWindowDesc& desc)
    : Fl_Double_Window(desc.x, desc.y, std::max<LONG>(desc.cx, 1), std::max<LONG>(desc.cy, 1)),
      fltkWindowBase(pDisplayNew, hwndNew, desc) {
    end();
    force_position(1);
    copy_label(desc.pszTitle ? desc.pszTitle : "");
    xclass("tessra");
    size_range(w(), h(), w(), h());
    callback(dialogCallback, this);
}

// The widgets are children of the window and go with it.
fltkDialog::~fltkDialog() = default;

int fltkDialog::handle(int iEvent) {
    if (iEvent == FL_PUSH)
        pDisplay->focusOnClick(this);
    // Enter and Escape are the dialog's keys, whichever widget has the focus: the core's
    // default dialog procedure presses the default button or cancels.
    if (iEvent == FL_KEYBOARD || iEvent == FL_SHORTCUT) {
        int iKey = Fl::event_key();
        USHORT usVk = iKey == FL_Enter      ? VK_NEWLINE
                      : iKey == FL_KP_Enter ? VK_ENTER
                      : iKey == FL_Escape   ? VK_ESC
                                            : 0;
        if (usVk) {
            USHORT fs = KC_VIRTUALKEY | heldModifierFlags();
            pDisplay->queue(fltkReport::eKind::keyPressed, hwnd, 0, usVk, fs);
            return 1;
        }
    }
    return Fl_Double_Window::handle(iEvent);
}

void fltkDialog::resize(int x, int y, int cx, int cy) {
    Fl_Double_Window::resize(x, y, cx, cy);
    resized(x, y, cx, cy);
}

bool fltkDialog::addControl(const displayControlDesc& desc, const displayControlState& state) {
    auto pControl = std::make_unique<control>();
    control& c = *pControl;
    c.pDialog = this;
    c.id = desc.id;
    c.eKind = desc.eKind;
    int x = desc.x, y = desc.y, cx = std::max<LONG>(desc.cx, 1), cy = std::max<LONG>(desc.cy, 1);

    begin();
    switch (desc.eKind) {
    case displayControlKind::entryField: {
        auto* p = new Fl_Input(x, y, cx, cy);
        p->textsize(iFontSize);
        p->maximum_size(desc.cchLimit ? (int)desc.cchLimit : 1023);
        p->when(FL_WHEN_CHANGED);
        p->callback(inputChanged, &c);
        c.pWidget = p;
        break;
    }
    case displayControlKind::dropDownList: {
        // The rectangle includes the opened list: the closed widget sits at its top.
        int cyClosed = std::min(cy, 12 * DLGUNIT_CY);
        auto* p = new Fl_Choice(x, y, cx, cyClosed);
        p->textsize(iFontSize);
        p->labelsize(iFontSize);
        p->callback(choiceChanged, &c);
        c.pWidget = p;
        break;
    }
    case displayControlKind::pushButton: {
        Fl_Button* p = desc.bDefault ? static_cast<Fl_Button*>(new defaultButton(x, y, cx, cy))
                                     : new pushButton(x, y, cx, cy);
        p->labelsize(iFontSize);
        p->callback(buttonPressed, &c);
        if (!desc.bTabStop)
            p->visible_focus(0);
        c.pWidget = p;
        break;
    }
    case displayControlKind::staticText: {
        auto* p = new Fl_Box(FL_NO_BOX, x, y, cx, cy, nullptr);
        p->labelsize(iFontSize);
        p->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP |
                 (desc.bWordBreak ? FL_ALIGN_WRAP | FL_ALIGN_TOP : 0));
        c.pWidget = p;
        break;
    }
    case displayControlKind::groupBox:
        c.pWidget = new groupBox(x, y, cx, cy);
        break;
    }
    end();
    apControls.push_back(std::move(pControl));
    updateControl(c.id, state, &c);
    return true;
}

void fltkDialog::focusControl(USHORT id, LONG ichStart, LONG ichEnd) {
    for (auto& pControl : apControls)
        if (pControl->id == id) {
            pControl->pWidget->take_focus();
            if (pControl->eKind == displayControlKind::entryField) {
                auto* pInput = static_cast<Fl_Input*>(pControl->pWidget);
                int cch = pInput->size();
                int iStart = (int)std::clamp<LONG>(ichStart, 0, cch);
                int iEnd = (int)std::clamp<LONG>(ichEnd, 0, cch);
                // The cursor at the end of the selection, the mark at its start.
                pInput->position(iEnd, iStart);
            }
            return;
        }
}

void fltkDialog::updateControl(USHORT id, const displayControlState& state) {
    auto it = std::find_if(apControls.begin(), apControls.end(),
                           [id](const std::unique_ptr<control>& p) { return p->id == id; });
    if (it != apControls.end())
        updateControl(id, state, it->get());
}

void fltkDialog::updateControl(USHORT, const displayControlState& state, control* pControl) {
    control& c = *pControl;
    Fl_Widget* p = c.pWidget;
    bUpdating = true;
    switch (c.eKind) {
    case displayControlKind::entryField: {
        auto* pInput = static_cast<Fl_Input*>(p);
        const char* psz = state.pszText ? state.pszText : "";
        if (state.cchLimit != 0 && (int)state.cchLimit != pInput->maximum_size())
            pInput->maximum_size((int)state.cchLimit);
        // The core echoes the user's edits back: an unchanged text keeps the cursor.
        if (std::strcmp(pInput->value(), psz) != 0)
            pInput->value(psz);
        break;
    }
    case displayControlKind::dropDownList:
        setItems(c, state);
        break;
    case displayControlKind::pushButton:
        p->copy_label(plainLabel(state.pszText, false).c_str());
        break;
    case displayControlKind::staticText:
    case displayControlKind::groupBox:
        p->copy_label(plainLabel(state.pszText, false).c_str());
        break;
    }
    if (state.bEnabled)
        p->activate();
    else
        p->deactivate();
    if (state.bVisible)
        p->show();
    else
        p->hide();
    bUpdating = false;
    redraw();
}
