// The program's own resources: the viewer window's pop-up menu and the settings dialog.
#include "client/tessra.hpp"
#include "platform/palettes.hpp"

namespace {

// The three items of the viewer's first menu, then the tools; the palette names are filled in
// from the graphics layer's built-in palettes when the menu is registered, followed by "Load..."
// for a palette file.
const MENUITEMTEMPLATE aPopupMenuStart[] = {
    {0, MIA_DISABLED, IDM_ZOOM_OLD, "Zoom - Old Window"},
    {0, MIA_DISABLED, IDM_ZOOM_NEW, "Zoom - New Window"},
    {MIS_TEXT, 0, IDM_SETTINGS, "Settings"},
    {MIS_SEPARATOR, 0, 0, nullptr},
    {MIS_TEXT, MIA_DISABLED, IDM_BACK, "Back\tBackspace"},
    {MIS_TEXT | MIS_SUBMENU, 0, IDM_PALETTE, "Palette"},
};
// These rows follow the palette names directly, so the first two still belong to the open Palette
// submenu, which the first MIT_END closes; the second MIT_END closes Colouring. The ids of Bands,
// Smooth and Distance must stay consecutive and in the order of the colouring modes, because
// menuWindowTree::updateMenu finds the item to check as IDM_COLOUR_BANDS plus the mode.
const MENUITEMTEMPLATE aPopupMenuEnd[] = {
    {MIS_SEPARATOR, 0, 0, nullptr},
    {MIS_TEXT, 0, IDM_PALETTE_LOAD, "Load..."},
    {0, 0, (USHORT)MIT_END, nullptr},
    {MIS_TEXT, 0, IDM_CYCLE, "Cycle Colours\tC"},
    {MIS_TEXT, 0, IDM_SAVE, "Save Picture...\tCtrl+S"},
    {MIS_TEXT, 0, IDM_OPEN, "Open Picture...\tCtrl+O"},
    {MIS_TEXT, 0, IDM_LOCATION, "Location...\tCtrl+L"},
    {MIS_TEXT, 0, IDM_CLOSE, "Close Window\tCtrl+W"},
    {MIS_TEXT, 0, IDM_QUIT, "Close All\tCtrl+Q"},
    {MIS_TEXT | MIS_SUBMENU, 0, IDM_COLOURING, "Colouring"},
    {MIS_TEXT, MIA_CHECKED, IDM_COLOUR_BANDS, "Bands"},
    {MIS_TEXT, 0, IDM_COLOUR_SMOOTH, "Smooth"},
    {MIS_TEXT, 0, IDM_COLOUR_DISTANCE, "Distance"},
    {MIS_SEPARATOR, 0, 0, nullptr},
    {MIS_TEXT, 0, IDM_COLOUR_DIALOG, "Density and Offset...\tCtrl+K"},
    {MIS_TEXT, MIA_DISABLED, IDM_COLOUR_DEEP_NOTE, "Deep views are coloured as Bands"},
    {0, 0, (USHORT)MIT_END, nullptr},
};

// The dialogs add to this where a button differs: BS_DEFAULT makes OK answer Enter, and BS_HELP
// makes Help send WM_HELP, which settingsDlg::windowProc answers, instead of a command.
const ULONG flButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// ES_AUTOSCROLL lets a text wider than its field scroll, which the long numbers of the Location
// dialog need.
const ULONG flEntry = WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL | ES_LEFT;
// Without WS_TABSTOP the Tab key passes the labels by. The message lines use this style too, and
// their text is set at run time.
const ULONG flText = WS_VISIBLE | WS_GROUP | SS_TEXT | DT_LEFT | DT_TOP;
const ULONG flGroup = WS_VISIBLE | SS_GROUPBOX;

// Positions and sizes in dialog units, origin at the lower left.
const DLGITEMTEMPLATE aSettingsDialog[] = {
    {WC_FRAME, "Settings",
     WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_NOBYTEALIGN | FS_DLGBORDER | FS_MOUSEALIGN,
     FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER, IDD_SETTINGS_FRAME, 7, 7, 353, 143},
    {WC_BUTTON, "OK", flButton | BS_DEFAULT, 0, DID_OK, 24, 16, 51, 14},
    {WC_BUTTON, "Cancel", flButton, 0, DID_CANCEL, 80, 16, 51, 14},
    {WC_BUTTON, "Help", flButton | BS_HELP | BS_NOPOINTERFOCUS, 0, IDD_HELP, 144, 16, 51, 14},
    {WC_COMBOBOX, "IterationMethod", WS_VISIBLE | WS_TABSTOP | WS_GROUP | CBS_DROPDOWNLIST, 0,
     IDD_METHOD, 16, 48, 192, 75},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_XA, 72, 64, 64, 12},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_XE, 144, 64, 64, 12},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_YA, 72, 48, 64, 12},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_YE, 144, 48, 64, 12},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_LIMIT, 231, 101, 65, 12},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_ITERATIONS, 232, 56, 65, 12},
    {WC_STATIC, "IterationMethod", flGroup, 0, 0, 8, 104, 208, 33},
    {WC_STATIC, "horicontal", flText, 0, 0, 16, 64, 48, 8},
    {WC_STATIC, "Coordinates", flGroup, 0, 0, 8, 40, 208, 60},
    {WC_STATIC, "vertical", flText, 0, 0, 16, 48, 45, 8},
    {WC_STATIC, "Begin", flText, 0, 0, 72, 80, 34, 10},
    {WC_STATIC, "End", flText, 0, 0, 144, 80, 24, 10},
    {WC_STATIC, "Iteration Settings", flGroup, 0, 0, 223, 40, 121, 97},
    {WC_STATIC, "Border", flText, 0, 0, 231, 117, 45, 8},
    {WC_STATIC, "maximal Number Of Iterations", flText | DT_WORDBREAK, 0, 0, 231, 72, 96, 22},
    // Empty until OK finds a field it cannot take.
    {WC_STATIC, "", flText, 0, IDD_MESSAGE, 8, 3, 336, 10},
};

// The Location dialog: long fields for numbers of any length.
const DLGITEMTEMPLATE aLocationDialog[] = {
    {WC_FRAME, "Location",
     WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_NOBYTEALIGN | FS_DLGBORDER | FS_MOUSEALIGN,
     FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER, IDD_LOCATION_FRAME, 7, 7, 300, 132},
    {WC_BUTTON, "OK", flButton | BS_DEFAULT, 0, DID_OK, 8, 6, 51, 14},
    {WC_BUTTON, "Cancel", flButton, 0, DID_CANCEL, 64, 6, 51, 14},
    {WC_STATIC, "Centre, real part", flText, 0, 0, 8, 118, 140, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_LOC_RE, 8, 106, 284, 12},
    {WC_STATIC, "Centre, imaginary part", flText, 0, 0, 8, 94, 140, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_LOC_IM, 8, 82, 284, 12},
    {WC_STATIC, "Width", flText, 0, 0, 8, 70, 90, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_LOC_WIDTH, 8, 58, 136, 12},
    {WC_STATIC, "Rotation (degrees)", flText, 0, 0, 156, 70, 90, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_LOC_ROTATION, 156, 58, 136, 12},
    {WC_STATIC, "Iterations", flText, 0, 0, 8, 46, 90, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_LOC_ITERATIONS, 8, 34, 136, 12},
    {WC_STATIC, "", flText, 0, IDD_LOC_MESSAGE, 8, 22, 284, 10},
};

// The Colouring dialog: the density and the offset.
const DLGITEMTEMPLATE aColouringDialog[] = {
    {WC_FRAME, "Colouring",
     WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_NOBYTEALIGN | FS_DLGBORDER | FS_MOUSEALIGN,
     FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER, IDD_COLOURING_FRAME, 7, 7, 220, 84},
    {WC_BUTTON, "OK", flButton | BS_DEFAULT, 0, DID_OK, 8, 6, 51, 14},
    {WC_BUTTON, "Cancel", flButton, 0, DID_CANCEL, 64, 6, 51, 14},
    {WC_STATIC, "Density (slots per iteration)", flText, 0, 0, 8, 70, 204, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_COL_DENSITY, 8, 58, 100, 12},
    {WC_STATIC, "Offset (slots)", flText, 0, 0, 8, 46, 204, 8},
    {WC_ENTRYFIELD, "", flEntry, 0, IDD_COL_OFFSET, 8, 34, 100, 12},
    {WC_STATIC, "", flText, 0, IDD_COL_MESSAGE, 8, 22, 204, 10},
};

} // namespace

// Builds the pop-up menu in a local array, start rows, then palettes, then end rows, and registers
// it together with the three dialogs. It has to run before a window or dialog asks for one of
// these ids; settingsDlg, for instance, names IDD_SETTINGS when it is constructed.
void registerClientResources() {
    // Both counts come from the tables themselves, so rows can be added there without a change
    // here. They must stay compile-time constants, as they size the array below.
    const unsigned int cStart = sizeof(aPopupMenuStart) / sizeof(aPopupMenuStart[0]);
    const unsigned int cEnd = sizeof(aPopupMenuEnd) / sizeof(aPopupMenuEnd[0]);
    // Both ends of the id range count, hence the one added: ids 10 to 14 would make room for 5
    // palettes.
    const unsigned int cMaxPalettes = IDM_PALETTE_LAST - IDM_PALETTE_FIRST + 1;
    // Sized for the largest number of palettes; n counts the rows really filled, and only those
    // are registered. With 4 palettes that is 6 + 4 + 17 = 27 rows.
    MENUITEMTEMPLATE aMenu[cStart + cMaxPalettes + cEnd];
    unsigned int n = 0;
    // The last row copied here opens the Palette submenu, so whatever is appended next lands
    // inside it.
    for (unsigned int i = 0; i < cStart; ++i)
        aMenu[n++] = aPopupMenuStart[i];
    // The second condition keeps the ids within the palette range and the rows within the array;
    // palettes beyond it get no item. An item's id less IDM_PALETTE_FIRST is the palette's index,
    // the same rule by which updateMenu sets the check marks. The mark on palette 0 is just the
    // starting state, which updateMenu replaces with the window's own choice.
    for (unsigned int i = 0; i < builtinPaletteCount() && i < cMaxPalettes; ++i)
        aMenu[n++] = MENUITEMTEMPLATE{MIS_TEXT, (USHORT)(i == 0 ? MIA_CHECKED : 0),
                                      (USHORT)(IDM_PALETTE_FIRST + i), builtinPaletteName(i)};
    // These rows must come last, since they close the submenu that the start rows left open.
    for (unsigned int i = 0; i < cEnd; ++i)
        aMenu[n++] = aPopupMenuEnd[i];
    // The layer copies the table and its texts.
    WinRegisterMenuResource(NULLHANDLE, IDM_POPUP, aMenu, n);
    // The frame is the first row of the table and the controls follow it. The plug-in list has no
    // entries in the template: settingsDlg::initPost inserts them from the registry each time the
    // dialog is set up.
    WinRegisterDlgResource(NULLHANDLE, IDD_SETTINGS, aSettingsDialog,
                           sizeof(aSettingsDialog) / sizeof(aSettingsDialog[0]));
    WinRegisterDlgResource(NULLHANDLE, IDD_LOCATION, aLocationDialog,
                           sizeof(aLocationDialog) / sizeof(aLocationDialog[0]));
    // As with the other dialogs, the row count is taken from the table, so a control added there
    // is registered without a change here.
    WinRegisterDlgResource(NULLHANDLE, IDD_COLOURING, aColouringDialog,
                           sizeof(aColouringDialog) / sizeof(aColouringDialog[0]));
}
