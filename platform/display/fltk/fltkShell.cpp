// The X11 display through FLTK 1.3: the shell's dialogs. The file chooser and the message boxes
// are windows of our own made of FLTK widgets, the alarm is the X bell. Each runs FLTK's modal
// loop until the user answers; input for other windows arrives meanwhile and is reported after
// the call returns. Both sit centred on their owner inside the work area.
#include "fltkDisplay.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The work area for windows' contents: the screen's work area less the decorations a window
// manager puts around a window, so that a window the core places in it fits with its title bar
// and borders.
void fltkDisplay::workArea(LONG* px, LONG* py, LONG* pcx, LONG* pcy) {
    int x = 0, y = 0, cx = 0, cy = 0;
    Fl::screen_work_area(x, y, cx, cy);
    long alExtents[4] = {0, 0, 0, 0}; // left, right, top, bottom
    frameExtents(alExtents);
    *px = x + alExtents[0];
    *py = y + alExtents[2];
    *pcx = std::max(1L, cx - alExtents[0] - alExtents[1]);
    *pcy = std::max(1L, cy - alExtents[2] - alExtents[3]);
}

namespace {

// _NET_FRAME_EXTENTS of a window, when the window manager has set it.
bool readFrameExtents(Window xid, long* pal) {
    static Atom atomExtents = XInternAtom(fl_display, "_NET_FRAME_EXTENTS", False);
    Atom atomType = None;
    int iFormat = 0;
    unsigned long cItems = 0, cbAfter = 0;
    unsigned char* pData = nullptr;
    bool bOk = XGetWindowProperty(fl_display, xid, atomExtents, 0, 4, False, XA_CARDINAL, &atomType,
                                  &iFormat, &cItems, &cbAfter, &pData) == Success &&
               atomType == XA_CARDINAL && iFormat == 32 && cItems == 4;
    if (bOk)
        for (int i = 0; i < 4; ++i)
            pal[i] = std::max(0L, ((long*)pData)[i]);
    if (pData)
        XFree(pData);
    return bOk;
}

} // namespace

// What the window manager puts around a window. Asked once with _NET_REQUEST_FRAME_EXTENTS for
// a window that is never shown; a manager that does not answer it is asked through the
// windows of ours it has framed. Without a window manager: nothing.
void fltkDisplay::frameExtents(long* pal) {
    if (bFrameExtentsKnown) {
        std::copy(alFrameExtents, alFrameExtents + 4, pal);
        return;
    }
    if (!bOpen || !hasWindowManager())
        return;
    for (auto& entry : mapWindows) {
        Fl_Window* pFl = entry.second->window();
        if (entry.second->eKind == displayWindowKind::standard && pFl->shown() &&
            readFrameExtents(fl_xid(pFl), alFrameExtents)) {
            bFrameExtentsKnown = true;
            std::copy(alFrameExtents, alFrameExtents + 4, pal);
            return;
        }
    }
    Window xidRoot = RootWindow(fl_display, fl_screen);
    Window xid = XCreateSimpleWindow(fl_display, xidRoot, 0, 0, 100, 100, 0, 0, 0);
    static Atom atomRequest = XInternAtom(fl_display, "_NET_REQUEST_FRAME_EXTENTS", False);
    askWindowManager(xid, atomRequest);
    for (int i = 0; i < 50 && !bFrameExtentsKnown; ++i) {
        XSync(fl_display, False);
        if (readFrameExtents(xid, alFrameExtents))
            bFrameExtentsKnown = true;
        else
            usleep(10000);
    }
    XDestroyWindow(fl_display, xid);
    XFlush(fl_display);
    if (bFrameExtentsKnown)
        std::copy(alFrameExtents, alFrameExtents + 4, pal);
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

namespace {

// The folder a chooser starts in: the folder part of the suggested name, else the current one.
std::string startFolder(const char* pszFile, std::string* psName) {
    std::string sFile = pszFile ? pszFile : "";
    std::string::size_type iSlash = sFile.rfind('/');
    *psName = iSlash == std::string::npos ? sFile : sFile.substr(iSlash + 1);
    if (iSlash != std::string::npos)
        return iSlash == 0 ? "/" : sFile.substr(0, iSlash);
    char acCwd[4096];
    return getcwd(acCwd, sizeof acCwd) ? acCwd : "/";
}

// The path a typed name stands for: as typed when absolute, "~" and "~/" from the home folder,
// anything else inside the folder shown. Nothing else of the text is changed.
std::string typedPath(const std::string& sFolder, const std::string& sTyped) {
    if (!sTyped.empty() && sTyped[0] == '/')
        return sTyped;
    if (sTyped == "~" || sTyped.compare(0, 2, "~/") == 0) {
        const char* pszHome = std::getenv("HOME");
        if (pszHome && *pszHome)
            return std::string(pszHome) + sTyped.substr(1);
    }
    return sFolder == "/" ? "/" + sTyped : sFolder + "/" + sTyped;
}

bool isFolder(const std::string& sPath) {
    struct stat st;
    return stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file chooser: the folder shown, its folders and pictures, and a name field that is a
// plain text field: no completion, nothing rewritten while the user types. The suggested name
// is selected, so typing replaces it. A click on a file takes its name, a double click on a
// folder (or Enter on a folder's name) goes into it.
class fileChooser {
public:
    fileChooser(bool bSaveNew, const char* pszTitle, const char* pszFile)
        : bSave(bSaveNew), window(560, 420, pszTitle), folderText(70, 10, 480, 25, "Folder:"),
          list(10, 45, 540, 290), nameField(90, 345, 460, 25, "File name:"),
          ok(350, 385, 95, 25, bSave ? "Save" : "Open"), cancel(455, 385, 95, 25, "Cancel") {
        std::string sName;
        sFolder = startFolder(pszFile, &sName);
        window.end();
        window.set_modal();
        window.callback(onClose, this);
        list.type(FL_HOLD_BROWSER);
        list.filter("*.png");
        list.callback(onList, this);
        nameField.value(sName.c_str());
        nameField.when(FL_WHEN_NEVER);
        ok.callback(onOk, this);
        cancel.callback(onCancel, this);
        window.resizable(list);
        show(sFolder);
    }

    // Runs until the user chooses or cancels; true with the path chosen.
    bool run(fltkDisplay* pDisplayNew, std::size_t cbMaxNew, std::string* psChosen) {
        pDisplay = pDisplayNew;
        cbMax = cbMaxNew;
        nameField.take_focus();
        nameField.position(nameField.size(), 0);
        window.show();
        pDisplay->activateWhenViewable(&window);
        nameField.take_focus();
        while (window.shown() && eEnd == end::open)
            Fl::wait(1e20);
        window.hide();
        *psChosen = sChosen;
        return eEnd == end::chosen;
    }
    Fl_Window* native() { return &window; }

private:
    enum class end { open, chosen, cancelled };

    void show(const std::string& sNew) {
        sFolder = sNew;
        folderText.value(sFolder.c_str());
        list.load(sFolder.c_str());
        // FLTK lists "../" only at times; the parent is always reachable by typing "..".
    }
    void choose() {
        std::string sTyped = nameField.value();
        if (sTyped.empty())
            return;
        std::string sPath = typedPath(sFolder, sTyped);
        if (isFolder(sPath)) {
            char acReal[4096];
            show(realpath(sPath.c_str(), acReal) ? acReal : sPath);
            nameField.value("");
            return;
        }
        if (sPath.size() >= cbMax) {
            char acText[200];
            std::snprintf(acText, sizeof acText,
                          "The path is %zu characters long; at most %zu can be used. Choose a "
                          "shorter name or folder.",
                          sPath.size(), cbMax - 1);
            pDisplay->messageBox(NULLHANDLE, window.label(), acText, true);
            return;
        }
        if (!bSave && access(sPath.c_str(), F_OK) != 0) {
            std::string sText = "There is no file \"" + sPath + "\".";
            pDisplay->messageBox(NULLHANDLE, window.label(), sText.c_str(), true);
            return;
        }
        sChosen = sPath;
        eEnd = end::chosen;
    }
    static void onOk(Fl_Widget*, void* p) { static_cast<fileChooser*>(p)->choose(); }
    static void onCancel(Fl_Widget*, void* p) {
        static_cast<fileChooser*>(p)->eEnd = end::cancelled;
    }
    // The close button and Escape.
    static void onClose(Fl_Widget*, void* p) {
        static_cast<fileChooser*>(p)->eEnd = end::cancelled;
    }
    static void onList(Fl_Widget*, void* p) {
        fileChooser* pThis = static_cast<fileChooser*>(p);
        int iLine = pThis->list.value();
        if (iLine <= 0)
            return;
        std::string sEntry = pThis->list.text(iLine);
        bool bFolder = !sEntry.empty() && sEntry.back() == '/';
        if (bFolder) {
            if (Fl::event_clicks() > 0) {
                char acReal[4096];
                std::string sPath = typedPath(pThis->sFolder, sEntry);
                pThis->show(realpath(sPath.c_str(), acReal) ? acReal : sPath);
            }
            return;
        }
        pThis->nameField.value(sEntry.c_str());
        if (Fl::event_clicks() > 0)
            pThis->choose();
    }

    bool bSave;
    Fl_Double_Window window;
    Fl_Output folderText;
    Fl_File_Browser list;
    Fl_Input nameField;
    Fl_Return_Button ok;
    Fl_Button cancel;
    std::string sFolder;
    std::string sChosen;
    end eEnd = end::open;
    fltkDisplay* pDisplay = nullptr;
    std::size_t cbMax = 0;
};

} // namespace

bool fltkDisplay::fileDialog(HWND hwndOwner, bool bSave, const char* pszTitle, const char* pszFile,
                             char* pszResult, std::size_t cbResult) {
    if (!pszResult || cbResult == 0)
        return false;
    Fl_Group::current(nullptr);
    fileChooser chooser(bSave, pszTitle ? pszTitle : (bSave ? "Save" : "Open"), pszFile);
    placeOnOwner(chooser.native(), hwndOwner);
    std::string sChosen;
    if (!chooser.run(this, cbResult, &sChosen))
        return false;
    std::memcpy(pszResult, sChosen.c_str(), sChosen.size() + 1);
    return true;
}

namespace {

// The text broken into lines no wider than cxMax pixels in the current font: at blanks where
// there are some, inside a word longer than a line (a long path) where there are none.
std::string wrapped(const char* pszText, int cxMax) {
    std::string sOut, sLine;
    auto flush = [&]() {
        if (!sOut.empty())
            sOut += '\n';
        sOut += sLine;
        sLine.clear();
    };
    const char* p = pszText;
    while (true) {
        if (*p == '\0' || *p == '\n') {
            flush();
            if (*p == '\0')
                break;
            ++p;
            continue;
        }
        // The next word with the blanks before it.
        const char* pEnd = p;
        while (*pEnd == ' ')
            ++pEnd;
        while (*pEnd && *pEnd != ' ' && *pEnd != '\n')
            ++pEnd;
        std::string sWord(p, pEnd);
        std::string sTry = sLine + sWord;
        if (fl_width(sTry.c_str()) <= cxMax) {
            sLine = sTry;
        } else {
            if (!sLine.empty()) {
                flush();
                sWord.erase(0, sWord.find_first_not_of(' '));
            }
            // A word wider than a line goes on in pieces.
            while (fl_width(sWord.c_str()) > cxMax) {
                std::size_t n = 1;
                while (n < sWord.size() && fl_width(sWord.c_str(), (int)n + 1) <= cxMax)
                    ++n;
                sLine = sWord.substr(0, n);
                flush();
                sWord.erase(0, n);
            }
            sLine = sWord;
        }
        p = pEnd;
    }
    return sOut;
}

void closeBox(Fl_Widget* pWidget, void*) {
    pWidget->window()->hide();
}

} // namespace

void fltkDisplay::placeOnOwner(Fl_Window* pWindow, HWND hwndOwner) {
    LONG xWork = 0, yWork = 0, cxWork = 0, cyWork = 0;
    workArea(&xWork, &yWork, &cxWork, &cyWork);
    int xCentre = (int)(xWork + cxWork / 2), yCentre = (int)(yWork + cyWork / 2);
    if (fltkWindowBase* pOwner = find(hwndOwner)) {
        Fl_Window* pFl = pOwner->window();
        if (pFl->shown()) {
            xCentre = pFl->x() + pFl->w() / 2;
            yCentre = pFl->y() + pFl->h() / 2;
        }
    }
    // The work area is the one for windows' contents: the decorations fit around it.
    int x = xCentre - pWindow->w() / 2, y = yCentre - pWindow->h() / 2;
    x = std::max((int)xWork, std::min(x, (int)(xWork + cxWork) - pWindow->w()));
    y = std::max((int)yWork, std::min(y, (int)(yWork + cyWork) - pWindow->h()));
    pWindow->position(x, y);
}

void fltkDisplay::messageBox(HWND hwndOwner, const char* pszTitle, const char* pszText,
                             bool bError) {
    Fl_Group::current(nullptr);
    LONG xWork = 0, yWork = 0, cxWork = 0, cyWork = 0;
    workArea(&xWork, &yWork, &cxWork, &cyWork);
    const int iMargin = 12, cxIcon = 40, cxButton = 90, cyButton = 26, iFontSize = 14;
    // Never wider than the work area, and no wider than a comfortable line.
    int cxText = std::min(560, (int)cxWork - 3 * iMargin - cxIcon);
    cxText = std::max(cxText, 100);
    fl_font(FL_HELVETICA, iFontSize);
    std::string sText = wrapped(pszText ? pszText : "", cxText);
    int cxUsed = 0, cyUsed = 0;
    fl_measure(sText.c_str(), cxUsed, cyUsed, 0);
    // Taller than the work area: the lines that fit, then an ellipsis.
    int cyMax = (int)cyWork - 3 * iMargin - cyButton;
    if (cyUsed > cyMax) {
        int cLines = std::max(1, cyMax / fl_height() - 1);
        std::size_t iAt = 0;
        for (int i = 0; i < cLines && iAt != std::string::npos; ++i)
            iAt = sText.find('\n', iAt + 1);
        if (iAt != std::string::npos)
            sText = sText.substr(0, iAt) + "\n...";
        cxUsed = 0;
        cyUsed = 0;
        fl_measure(sText.c_str(), cxUsed, cyUsed, 0);
    }
    // FLTK draws a label inside its box 3 pixels in from either side.
    cxUsed += 6;
    int cx = std::max(3 * iMargin + cxIcon + cxUsed, 2 * iMargin + cxButton);
    int cy = 3 * iMargin + std::max(cyUsed, cxIcon) + cyButton;
    Fl_Double_Window window(cx, cy, pszTitle ? pszTitle : "Tessra");
    Fl_Box icon(iMargin, iMargin, cxIcon, cxIcon, bError ? "!" : "i");
    icon.box(FL_THIN_UP_BOX);
    icon.labelfont(FL_TIMES_BOLD);
    icon.labelsize(34);
    icon.color(FL_WHITE);
    icon.labelcolor(bError ? FL_RED : FL_BLUE);
    Fl_Box text(2 * iMargin + cxIcon, iMargin, cxUsed, std::max(cyUsed, cxIcon));
    text.copy_label(sText.c_str());
    text.labelfont(FL_HELVETICA);
    text.labelsize(iFontSize);
    text.align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    Fl_Return_Button ok(cx - iMargin - cxButton, cy - iMargin - cyButton, cxButton, cyButton, "OK");
    ok.callback(closeBox);
    window.end();
    window.callback(closeBox); // the close button and Escape
    window.set_modal();
    placeOnOwner(&window, hwndOwner);
    window.show();
    activateWhenViewable(&window);
    ok.take_focus();
    while (window.shown())
        Fl::wait(1e20);
}

void fltkDisplay::alarm() {
    fl_beep(FL_BEEP_ERROR);
}
