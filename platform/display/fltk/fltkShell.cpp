// The X11 display through FLTK 1.3: the shell's dialogs. The file chooser is FLTK's own
// (Fl_File_Chooser), message boxes are FLTK's alerts, the alarm is the X bell. Each runs
// FLTK's modal loop until the user answers; input for other windows arrives meanwhile and is
// reported after the call returns.
#include "fltkDisplay.hpp"

#include <FL/Fl.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <cstdio>
#include <cstring>
#include <string>

void fltkDisplay::workArea(LONG* px, LONG* py, LONG* pcx, LONG* pcy) {
    int x = 0, y = 0, cx = 0, cy = 0;
    Fl::screen_work_area(x, y, cx, cy);
    *px = x;
    *py = y;
    *pcx = cx;
    *pcy = cy;
}

void fltkDisplay::activateWhenViewable(Fl_Window* pWindow) {
    for (int i = 0; i < 100; ++i) {
        XWindowAttributes attributes;
        if (pWindow->shown() && XGetWindowAttributes(fl_display, fl_xid(pWindow), &attributes) &&
            attributes.map_state == IsViewable) {
            activate(pWindow);
            return;
        }
        Fl::wait(0.01);
    }
}

void fltkDisplay::focusControl(HWND hwndDialog, USHORT id, LONG ichStart, LONG ichEnd) {
    fltkWindowBase* pWindow = find(hwndDialog);
    if (pWindow && pWindow->eKind == displayWindowKind::dialog)
        static_cast<fltkDialog*>(pWindow->window())->focusControl(id, ichStart, ichEnd);
}

bool fltkDisplay::fileDialog(HWND hwndOwner, bool bSave, const char* pszTitle, const char* pszFile,
                             char* pszResult, std::size_t cbResult) {
    (void)hwndOwner;
    if (!pszResult || cbResult == 0)
        return false;
    Fl_Group::current(nullptr);
    Fl_File_Chooser chooser(pszFile && *pszFile ? pszFile : ".", "*.png",
                            bSave ? Fl_File_Chooser::CREATE : Fl_File_Chooser::SINGLE,
                            pszTitle ? pszTitle : (bSave ? "Save" : "Open"));
    chooser.preview(0);
    chooser.show();
    // The chooser's own window is the shown window with its title.
    for (Fl_Window* p = Fl::first_window(); p; p = Fl::next_window(p))
        if (p->label() && std::strcmp(p->label(), chooser.label()) == 0) {
            activateWhenViewable(p);
            break;
        }
    while (chooser.shown())
        Fl::wait();
    const char* pszChosen = chooser.count() > 0 ? chooser.value() : nullptr;
    if (!pszChosen || !*pszChosen || std::strlen(pszChosen) >= cbResult)
        return false;
    std::memcpy(pszResult, pszChosen, std::strlen(pszChosen) + 1);
    return true;
}

void fltkDisplay::messageBox(HWND hwndOwner, const char* pszTitle, const char* pszText,
                             bool bError) {
    (void)hwndOwner;
    Fl_Group::current(nullptr);
    fl_message_title(pszTitle ? pszTitle : "Tessra");
    fl_message_icon()->label(bError ? "!" : "i");
    // fl_alert and fl_message take a format: the text goes in as an argument.
    if (bError)
        fl_alert("%s", pszText ? pszText : "");
    else
        fl_message("%s", pszText ? pszText : "");
}

void fltkDisplay::alarm() {
    fl_beep(FL_BEEP_ERROR);
}
