// The fractal viewer: the application process and message thread, the plug-in and pipe
// registries, the viewer window with its calculation engine and zoom, the local and remote
// calculation threads and the settings dialog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classkit/chain.hpp"
#include "classkit/object.hpp"
#include "classkit/pmProcess.hpp"
#include "classkit/process.hpp"
#include "client/liveZoom.hpp"
#include "client/preferences.hpp"
#include "client/string.hpp"
#include "common/listFile.hpp"
#include "engine/calcEngine.hpp"
#include "platform/dos.hpp"
#include "platform/gpi.hpp"
#include "platform/win.hpp"
#include "tessra/plugin.hpp"

class menuPmProcess;
class menuPmThread;
class spareThreadMaker;
class menuWindowTree;

// ---- Resources ----------------------------------------------------------------------------
#define IDM_POPUP 100         // the viewer window's pop-up menu
#define IDM_SETTINGS 101      // "Settings"
#define IDM_ZOOM_NEW 102      // "Zoom - New Window"
#define IDM_ZOOM_OLD 103      // "Zoom - Old Window"
#define IDM_BACK 104          // "Back": the view before the last zoom or settings change
#define IDM_PALETTE 105       // the submenu "Palette"
#define IDM_CYCLE 106         // "Cycle Colours"
#define IDM_SAVE 107          // "Save Picture..."
#define IDM_OPEN 108          // "Open Picture..."
#define IDM_LOCATION 109      // "Location...": the view by centre, width and rotation
#define IDM_PALETTE_FIRST 110 // the built-in palette i is item IDM_PALETTE_FIRST + i
#define IDM_PALETTE_LAST 149
#define IDM_CLOSE 150          // "Close Window": the window's close
#define IDM_QUIT 151           // "Close All": every window, and the program ends
#define IDM_PALETTE_LOAD 152   // "Load..." in the palette submenu: a palette file
#define IDD_SETTINGS 200       // dialog template "Settings"
#define IDD_SETTINGS_FRAME 100 // the dialog window of template 200
#define IDD_LIMIT 201          // "Border"
#define IDD_XA 203             // horizontal Begin
#define IDD_XE 204             // horizontal End
#define IDD_YA 205             // vertical Begin
#define IDD_YE 206             // vertical End
#define IDD_METHOD 207         // the plug-in selection
#define IDD_ITERATIONS 208     // "maximal Number Of Iterations"
#define IDD_HELP 998           // "Help"
#define IDD_LOCATION 300       // dialog template "Location"
#define IDD_LOCATION_FRAME 300 // the dialog window of template 300
#define IDD_LOC_RE 301         // the centre's real part
#define IDD_LOC_IM 302         // the centre's imaginary part
#define IDD_LOC_WIDTH 303      // the width of the bottom line
#define IDD_LOC_ROTATION 304   // the rotation in degrees
#define IDD_LOC_ITERATIONS 305 // the iteration limit
#define IDD_LOC_MESSAGE 306    // why OK did nothing
#define IDD_MESSAGE 209        // the line that says why OK did nothing

// The submenu "Colouring" and its items, after the tools.
#define IDM_COLOURING 160        // the submenu "Colouring"
#define IDM_COLOUR_BANDS 161     // "Bands": the iteration count modulo the palette
#define IDM_COLOUR_SMOOTH 162    // "Smooth": the continuous iteration count
#define IDM_COLOUR_DISTANCE 163  // "Distance": the distance estimate
#define IDM_COLOUR_DIALOG 164    // "Density and Offset..."
#define IDM_COLOUR_DEEP_NOTE 165 // the disabled note that deep views are coloured as Bands
#define IDD_COLOURING 400        // dialog template "Colouring"
#define IDD_COLOURING_FRAME 400  // the dialog window of template 400
#define IDD_COL_DENSITY 401      // slots per iteration (or per halving of the distance)
#define IDD_COL_OFFSET 402       // slots added before the wrap
#define IDD_COL_MESSAGE 403      // why OK did nothing

// Posted to a viewer window by a run whose remote clients could reach none of the listed
// pipes; mp1 is the run's number.
#define WM_NOPIPEREACHED (WM_USER + 1)

// Registers the program's own resources (menu 100, dialog 200) with the window services.
// Called by the program before its first window; repeated calls are harmless.
void registerClientResources();

// ---- Registries ---------------------------------------------------------------------------

// Numbered messages of the registries (foreach on chainDLLNames and chainPipes).
enum : unsigned int {
    MSG_DLL_INSERT = 2, // a plug-in inserts its description into the list control in the parameter
    MSG_DLL_FIND = 3,   // the plug-in whose iId is in the pointer-sized cell answers itself there
    MSG_PIPE_START = 2, // a pipe starts a remote client for the window in the parameter
};
// The member number of the viewer's message thread (getChainElementMember).
enum : unsigned int {
    MEMBER_MENUPMTHREAD = 6, // the object as menuPmThread
};

// One registered fractal plug-in: loads the module, resolves its two entries and keeps them.
// Messages: MSG_DLL_INSERT inserts the description into a list control (pDummy: its window
// handle) at the position iId; MSG_DLL_FIND answers the element whose iId is in the
// pointer-sized cell pDummy points to.
class dLLName : public stringChainElement {
public:
    pluginEntries oEntries; // the plug-in's description and entries; valid while loaded
    unsigned int iId;       // position in the plug-in list file, from 0
    HMODULE hDLL;           // 0 while no module is loaded

    dLLName(const char* pString, chain* pParent, unsigned int iIdNew);
    virtual ~dLLName() override;
    virtual int toBeCalledForeachElement(unsigned int iMsg, void* pDummy) override;
};

// One registered calculation pipe. MSG_PIPE_START starts a remote client for the window pData.
class pipeName : public stringChainElement {
public:
    pipeName(const char* pString, chain* pParent);
    virtual ~pipeName() override;
    virtual int toBeCalledForeachElement(unsigned int iMsg, void* pData) override;
};

// ---- Process and message thread -----------------------------------------------------------

class menuPmProcess : public pmProcess {
public:
    chain chainPipes;    // pipeName elements, one per pipe list entry
    chain chainDLLNames; // dLLName elements, one per plug-in list entry
    // Local calculation threads per run (--threads N, by default the processors the process
    // may run on); 1 is the single thread that computes every line in order.
    unsigned int iThreads;
    // Positions in argv of the plug-in list and the pipe list (0: none), after the options.
    int iPluginListArg;
    int iPipeListArg;
    // 1 until the message loop of the message thread has been reached, so that every start-up
    // failure ends the program with 1 and a normal end with 0.
    unsigned int iExitCode;
    // The remembered choices (client/preferences.hpp): read at the start unless --defaults,
    // written whenever the user chooses again. A write that fails is told once on stderr.
    clientPreferences oPrefs;
    unsigned int bDefaults;
    bool bPrefsWriteTold = false;
    bool bPrefsNewer = false; // the file is of a later version: never written over
    // The palette the first window shows: the remembered one, else the default.
    unsigned int iStartPalette = 0;
    std::string sStartPaletteFile;
    // The remembered colouring, which every new window starts with.
    colouringChoice oStartColouring;
    ULONG aulStartPalette[256] = {};
    // Writes oPrefs, telling a failure once.
    void keepPreferences();

    menuPmProcess(int argc, char** argv);
    virtual ~menuPmProcess() override;
    virtual unsigned int create() override;
};

class menuPmThread : public pmMsgThread {
public:
    menuPmProcess* pProcess; // the process that made the thread; not owned

    menuPmThread(menuPmProcess* pProcessNew);
    virtual ~menuPmThread() override;
    virtual unsigned int create() override;
    virtual unsigned int initPost() override;
    virtual void* getChainElementMember(unsigned int n) override;
};

// The program: checks the arguments, runs the process and answers the exit code.
int clientMain(int argc, char** argv);

// Reads the arguments [--threads N] [--defaults] PLUGIN-LIST [PIPE-LIST]: the thread count (the
// processors of the affinity mask without the option), whether the remembered choices are
// left aside (--defaults, into *pbDefaults when not null) and the positions of the two lists
// (0: missing). Returns 0 for arguments that do not fit: an unknown option, N not a whole
// number from 1 to CALC_MAX_THREADS, no plug-in list or more than two lists.
unsigned int parseClientArguments(int argc, char** argv, unsigned int* piThreads, int* piPluginList,
                                  int* piPipeList, unsigned int* pbDefaults = nullptr);

// ---- Line bitmap description ----------------------------------------------------------------
// A BITMAPINFO2 cut to 16 bytes followed by 256 colour entries, each naming palette slot i.
struct lineBitmapInfo {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    RGB2 argbColor[256];
};
static_assert(sizeof(lineBitmapInfo) == 1040, "the line bitmap description is 1040 bytes");

// Fills the description for lines of iSizeX pixels.
void fillLineBitmapInfo(lineBitmapInfo* pInfo, int iSizeX);

// ---- Viewer window --------------------------------------------------------------------------

// A palette step of the colour cycling, posted by the cycling thread to the client window.
#define WM_CYCLESTEP (WM_USER + 0x40)
// The cycling thread's pace: a step every this many milliseconds at most.
#define CYCLE_STEP_MS 25
// A frame of the continuous zoom, posted by its ticker to the client window; the ticker's pace.
#define WM_ZOOMFRAME (WM_USER + 0x41)
#define ZOOM_TICK_MS 2
// The middle button held this long without a move starts the continuous zoom.
#define ZOOM_HOLD_MS 300

// A thread that posts msg to a window every ulMs milliseconds, one at a time: the next only
// after the window cleared bPending. It ends when asked (never killed: it wakes every few
// milliseconds, and a kill that met it in a wait's bookkeeping cost more than the ask).
struct windowTicker {
    HWND hwnd = NULLHANDLE;
    ULONG msg = 0;
    ULONG ulMs = 0;
    bool bRestAfterLate = true;
    std::atomic<unsigned int> bPending{0};
    // False when the thread cannot be made; true at once when it runs.
    bool start(HWND hwndNew, ULONG msgNew, ULONG ulMsNew, bool bRest);
    // Ends the thread and waits for it; nothing when none runs.
    void stop();
    bool running() const { return oThread.joinable(); }

private:
    void tickLoop();
    std::thread oThread;
    std::mutex mtx;
    std::condition_variable cv;
    bool bQuit = false;
};

// The window is its calculation engine's line sink: lines go into its bitmap and are
// invalidated there. Its view (plug-in, coordinates, limits) is the engine's.
class menuWindowTree : public lineSink, public processWindow {
public:
    calcEngine oEngine;
    HDC hdcBitmap;
    HPS hpsBitmap;
    HBITMAP hbm;
    unsigned int bCoordiantesValid;
    unsigned int eZoomState;
    int iZoomXA;
    int iZoomYA;
    int iZoomXE;
    int iZoomYE;
    HPS hZoomRectanglePS;
    HWND hwndMenu;
    menuPmProcess* pProcess;
    menuPmThread* pMsgThread;
    // The description through which every line is written into the bitmap and read back.
    lineBitmapInfo oLineInfo;
    // Numbers the runs, so that a report posted by a run that has been stopped since is
    // dropped.
    unsigned int iRun;

    // The views shown before each zoom in place and each applied settings change, the oldest
    // first; Back shows the last one again. A new window starts with its parent's.
    std::vector<planeView> vHistory;
    // Nonzero when the creator stored the view to show as it is (an opened picture), so that
    // the set-up neither zooms nor takes the defaults.
    unsigned int bViewGiven;
    // The window's own palette: the built-in palette iPalette, or the palette file
    // sPaletteFile (its absolute path; empty for a built-in one), its colours aulPaletteBase
    // before the cycle moves them.
    HPAL hpal;
    unsigned int iPalette;
    std::string sPaletteFile;
    ULONG aulPaletteBase[256];
    unsigned int bCycling;
    unsigned int iCycleOffset; // slot v shows the colour of slot 1 + (v - 1 + offset) % 255
    windowTicker oCycleTicker; // posts WM_CYCLESTEP while bCycling

    // The colouring is the engine's (oEngine.oColouring), changed only while no thread runs or
    // once a raw run is complete. A raw run keeps every pixel's values here (iSizeX by iSizeY,
    // bottom line first), so that another colouring, density or offset is a recolouring of
    // the kept values, not a new computation.
    std::vector<rawValue> vRaw;
    bool bRawRun; // the current run is a raw run (its lines fill vRaw)
    // Lines of the current raw run delivered in full (values and bytes).
    std::atomic<unsigned int> iRawLines;
    std::vector<std::uint8_t> vRecolour; // the recoloured rows, kept between recolourings

    // The threads of the next run made ahead, their OS threads waiting for startThread:
    // making a thread costs about as much as computing a tenth of a fast picture, so a run of
    // several local threads, and a remote run, takes its threads from here, and the maker
    // makes new ones once the run has ended. A run with one local thread makes its own.
    chain chainSpareThreads;
    spareThreadMaker* pSpareMaker; // null for windows whose runs make their own threads
    // The current run's threads still working, plus one while the run starts them; whoever
    // brings it to 0 has the maker make the spares of the next run.
    std::atomic<unsigned int> iRunComputing;
    unsigned int iRunThreads; // threads of the current run
    bool bRunRemote;          // whether they are remote clients

    menuWindowTree(menuPmThread* pMsgThreadNew, int idResource, char* pTitle);
    virtual ~menuWindowTree() override;

    virtual unsigned int initPre() override;
    virtual unsigned int initPost() override;
    virtual void destructPre() override;
    virtual MRESULT windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) override;
    virtual void doPaint(HPS hps, RECTL* pStructRectl) override;

    unsigned int startCalculation();
    void stopCalculation();
    // A thread of a run whose threads are made ahead, or the run's start, is done: the last
    // one has the spares of the next run made.
    void runThreadDone();
    // The spare maker, for a window whose runs have several local threads or remote clients;
    // and its end, with every spare (the calculation must be stopped).
    void startSpareMaker();
    void endSpares();
    // A spare for thread number iIndex of a run: a local thread, or with bRemote the client of
    // the pipe list's entry iIndex (null when there is none). On the maker's thread.
    pmWindowThread* newSpareThread(unsigned int iIndex, bool bRemote);
    void winInvalidate(unsigned int yi);
    void drawZoomRectangle();
    void calcZoomCoordinates();

    // The line sink: GpiSetBitmapBits and winInvalidate; GpiQueryBitmapBits; a message to
    // the window that no listed pipe could be reached.
    virtual void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override;
    virtual void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override;
    virtual void noPipeReached() override;
    // A raw run's line values, kept in vRaw.
    virtual void deliverRaw(unsigned int iLineNo, const rawValue* paValues) override;
    // On the message thread: says on stderr and in a message box that run iRunPosted reached
    // none of the listed pipes, unless another run has begun since.
    void reportNoPipeReached(unsigned int iRunPosted);

    // The current view, and the same made current (the calculation is not touched).
    const planeView& currentView() const { return oEngine.oView; }
    void setView(const planeView& view) { oEngine.oView = view; }
    // The title shows how deep the view is: "Tessra" for a shallow view, else "Tessra - " and
    // the picture's width.
    void updateTitle();
    // Remembers the current view for Back; the oldest are dropped beyond a limit. 0 when
    // memory runs out (Back then skips this view).
    unsigned int pushView();
    // Copies another window's history into this one, then pushes that window's view.
    unsigned int inheritHistory(const menuWindowTree* pFrom);
    // Back: stops the calculation, shows the last remembered view and starts again.
    void goBack();
    // Shows built-in palette iPaletteNew (keeping the cycle's position).
    void choosePalette(unsigned int iPaletteNew);
    // Shows the palette of the file pszFile (keeping the cycle's position). False with the
    // reason in pszError when the file cannot be used; nothing changes then.
    bool choosePaletteFile(const char* pszFile, char* pszError, std::size_t cbError);
    // "Load...": asks for a palette file and shows it, or tells why it cannot.
    void loadPalette();
    // Takes another window's palette (a window that is not shown yet).
    void takePaletteOf(const menuWindowTree* pFrom);
    // Shows aulPaletteBase with the cycle and checks the menu.
    void showPalette();
    // Keeps the palette shown as the user's choice for the next start (a menu choice; an
    // opened picture's palette is not one).
    void rememberPalette();
    // Starts or stops the colour cycling.
    void setCycling(unsigned int bOn);
    // One step of the cycle: every colour moves one slot.
    void cycleStep();
    // Makes c the window's colouring: a recolouring of the kept values when the current
    // picture has them all, else the picture computed again with c (or, where c cannot be
    // computed, Bands, as a deep view is, only the choice kept).
    void setColouring(const colouringChoice& c);
    // Whether vRaw holds the whole current picture.
    bool rawComplete() const;
    // Writes the whole picture again from vRaw with the current colouring, and shows it.
    void recolour();
    // The keys of the colouring (M, '*', '/', ',', '.', '<', '>'); false for other keys.
    bool colouringKey(USHORT fs, USHORT usChar);
    // The menu's Back, palette and cycling items as the window's state says.
    void updateMenu();
    void savePicture();
    void openPicture();

    // Navigation. A zoom by 2^(iEighths / 8) about the point of pixel (iX2 / 2, iY2 / 2), which
    // stays where it is; zooms less than 700 ms apart about the same point are one Back step,
    // each computed from the view before the first, so that in and out again returns to it
    // exactly.
    void zoomAbout(long iX2, long iY2, int iEighths);
    // Moves the picture by (iDx, iDy) pixels: what pixel p showed, pixel p + (iDx, iDy) shows.
    void panBy(long iDx, long iDy);
    // Home: the first view, with the window's plug-in and limits.
    void showFirstView();
    // Escape: the zoom rectangle goes, the zoom items are disabled.
    void dropZoomRectangle();
    // Panning: the middle button, or the left button with Shift, drags the picture; the old
    // picture follows the pointer, and the release shows and computes the moved view (one Back
    // step). The mouse messages while a drag goes on, and those that start one: true when
    // taken.
    bool panMouse(ULONG msg, int x, int y, USHORT fsFlags);
    void beginPan(int x, int y, int iButton);
    void movePan(int x, int y);
    void endPan(int x, int y);
    int iPanButton; // 0 while no drag goes on
    int iPanX0;
    int iPanY0;
    long iPanDx;
    long iPanDy;
    std::vector<unsigned char> vPanStart; // the picture when the drag began
    // The navigation keys of WM_CHAR; false for a key that is none of them.
    bool navigationKey(USHORT fs, USHORT usChar, USHORT usVKey);
    // The state of a burst of zoom notches: notches closer together than tBurstGap (700 ms)
    // about the same point are one zoom.
    std::chrono::milliseconds tBurstGap;
    bool bZoomBurst;
    std::chrono::steady_clock::time_point tLastNotch;
    planeView oBurstAnchor;
    int iBurstEighths;
    // Where the pointer was last seen over the window (the middle until then), for the keys
    // that zoom towards it, and how far a press of Z or X zooms, in eighths of a halving.
    int iPointerX;
    int iPointerY;
    int iZoomRate;
    long iBurstX2;
    long iBurstY2;

    // The continuous zoom: Z or X held, or the middle button held still, zooms on towards the
    // pointer by iZoomRate / 2 halvings a second. Its frames reuse the lines of the frame before
    // (oLive) while the view is shallow; a deep view's frames are ordinary runs, each started
    // when the one before has ended. The stop computes the view reached by an ordinary run.
    int iLiveSign;   // 0 while none goes on, 1 in, -1 out
    int iLiveSource; // 1 a key, 3 the middle button
    bool bLiveDeep;
    bool bLiveRunStarted;  // a deep frame's run has been started
    planeView oLiveAnchor; // the view the grid is counted from
    zoomGrid oLiveGrid;
    liveZoomFrames oLive;
    windowTicker oZoomTicker; // posts WM_ZOOMFRAME while a zoom goes on or the hold is awaited
    std::chrono::steady_clock::time_point tLiveLast;
    std::chrono::steady_clock::time_point tHoldStart;
    bool bHoldArmed; // the middle button is down and has not moved yet
    int iHoldSign;   // what the hold does: 1 zooms in, -1 (with Ctrl) out
    // How long a frame may compute before the lines that may wait fall back to their sources.
    std::chrono::microseconds tFrameBudget;
    unsigned int cLiveFrames; // frames shown by the current or last continuous zoom
    // The rows of the bitmap that hold the current view's line (set as lines are delivered),
    // and how many lines were delivered in the current run.
    std::vector<unsigned char> vLineKnown;
    std::atomic<unsigned int> cLinesDelivered;
    void startLiveZoom(int iSign, int iSource);
    void stopLiveZoom();
    // One tick: a frame, or the start of the zoom of a middle button held long enough.
    void zoomTick();
    // The view of grid g counted from view a. False when memory is lacking.
    bool gridView(const planeView& a, const zoomGrid& g, planeView* pTo) const;

private:
    // Ends the calculation and releases the bitmap, the presentation spaces, the device
    // context and the line flags; every handle is cleared, so a second call does nothing.
    void releaseResources();
    // Starts the threads of a run of iThreads local threads or, with bRemote, of one client
    // per listed pipe: the spares first, then those made here. 0 when the run failed.
    unsigned int startRunThreads(unsigned int iThreads, bool bRemote);
    void setZoomItems(unsigned int bEnable);
    void zoomMouse(ULONG msg, int x, int y);
    void zoomNewWindow();
    void zoomOldWindow();
    // Shows the old picture scaled by 2^(iEighths / 8) about (iX2 / 2, iY2 / 2) and moved by (iDx,
    // iDy) at once, then makes oNew the view and computes it.
    void showView(const planeView& oNew, long iX2, long iY2, int iEighths, long iDx, long iDy);
    void showTransformed(long iX2, long iY2, int iEighths, long iDx, long iDy);
    void showTransformedFrom(const std::vector<unsigned char>& vOld, long iX2, long iY2,
                             int iEighths, long iDx, long iDy);
    // Shows pixel (i, j) of the old picture at (aiCol[i], aiRow[j]) (slot 0 where it is -1).
    void showResampled(const std::vector<unsigned char>& vOld, const std::vector<long>& aiCol,
                       const std::vector<long>& aiRow);
    // Ends a continuous zoom without a run (the window goes).
    void endLiveZoom();
    // Whether a message ends the continuous zoom before it is handled.
    bool endsLiveZoom(ULONG msg, MPARAM mp1, MPARAM mp2) const;
    // The bitmap's rows, bottom line first, each padded to 4 bytes; false when they cannot be
    // read or memory is lacking.
    bool readBitmap(std::vector<unsigned char>* pv);
    // The window's set-up: its inverting presentation space with its palette, its bitmap (the
    // engine's size: the screen's), and the first run (the line flags, plug-in 0 unless the
    // creator gave a view, the spare maker); 0 when the run cannot start.
    void createPalette();
    void createBitmap();
    unsigned int startFirstRun();
    // WM_COMMAND and WM_CHAR: false for what the window does not handle.
    bool command(USHORT usId);
    bool key(USHORT fs, USHORT usChar, USHORT usVKey);
    // Brings up a dialog made with new (null when memory ran out); one that fails is deleted.
    void openDialog(dlgWindow* pDlg);
    // A new viewer window on this window's message thread, or null when it could not be made.
    menuWindowTree* newViewerWindow();
    // Starts pNew, its view set; a window that fails to start leaves nothing behind.
    // Answers false when it failed (pNew is gone then).
    static bool startOrDiscard(menuWindowTree* pNew);
};

// ---- Calculation threads --------------------------------------------------------------------

// The local calculation: calls the plug-in for every line, bottom line first. With bShared
// the thread is one of several that claim the window's lines through its line flags.
class calcThread : public pmWindowThread {
public:
    menuWindowTree* pWindow;
    unsigned int bShared;

    calcThread(menuWindowTree* pWindowNew, unsigned int bSharedNew = 0);
    // One of several threads of a run, made ahead as a free element with no priority set: its
    // owner moves it into the window's chainThreads and sets the priority before startThread.
    calcThread(menuWindowTree* pWindowNew, std::nullptr_t);
    virtual ~calcThread() override;
    virtual void doSomething() override;
};

// A remote calculation client: has lines computed by the server at one pipe.
class clientThread : public pmWindowThread {
public:
    HFILE hPipe;
    char* pPipeName;
    menuWindowTree* pWindow;

    clientThread(menuWindowTree* pWindowNew, const char* pPipeNameNew);
    // Made ahead as a free element with no priority set, as calcThread's spares are.
    clientThread(menuWindowTree* pWindowNew, const char* pPipeNameNew, std::nullptr_t);
    virtual ~clientThread() override;
    virtual void doSomething() override;

private:
    void keepPipeName(menuWindowTree* pWindowNew, const char* pPipeNameNew);
};

// ---- Settings dialog ------------------------------------------------------------------------

class settingsDlg : public dlgWindow {
public:
    menuWindowTree* pParent;
    char* pStrXa;
    char* pStrXe;
    char* pStrYa;
    char* pStrYe;
    char* pStrLimit;

    settingsDlg(menuWindowTree* pParentNew);
    virtual ~settingsDlg() override;
    virtual unsigned int initPost() override;
    // Help (WM_HELP) shows what the fields mean; the rest as a dialog.
    virtual MRESULT windowProc(ULONG msg, MPARAM mp1, MPARAM mp2) override;
    virtual MRESULT DIDOK(MPARAM mp2) override;
};

// The Location dialog: the view by its centre, width, rotation and iteration limit. Fields the
// user did not edit keep the view's exact values.
class locationDlg : public dlgWindow {
public:
    menuWindowTree* pParent;
    std::string asShown[5]; // the texts the dialog wrote, in field order

    locationDlg(menuWindowTree* pParentNew);
    virtual ~locationDlg() override;
    virtual unsigned int initPost() override;
    virtual MRESULT DIDOK(MPARAM mp2) override;

private:
    // Says in the dialog why OK did nothing, selects the field and gives it the focus.
    void refuse(ULONG idField, const char* pszWhat, const char* pszProblem);
};

// The Colouring dialog: the density and the offset of the continuous colourings.
class colouringDlg : public dlgWindow {
public:
    menuWindowTree* pParent;

    colouringDlg(menuWindowTree* pParentNew);
    virtual ~colouringDlg() override;
    virtual unsigned int initPost() override;
    virtual MRESULT DIDOK(MPARAM mp2) override;
};

// A field OK cannot take: the reason in the dialog's message line idMessage, the field selected
// with the focus, and a beep, so the user sees why the dialog stays open.
void refuseDlgField(HWND hwndDlg, ULONG idMessage, ULONG idField, const char* pszWhy);

// The shortest decimal text that reads back to d, as the Location and Colouring dialogs show
// numbers.
std::string shortText(double d);

// Writes dValue in the "%e" form into the field and hands the text to the caller (*ppStr, the
// caller frees it with free()). Returns 0 when the copy cannot be made; the field is untouched.
ULONG WinSetDlgItemDouble(HWND hWndDlg, ULONG iItemID, double dValue, char** ppStr);
// Reads the field into pBuffer (at least 64 bytes) and converts it. Returns 1 only when the whole
// text is a finite number.
ULONG WinQueryDlgItemDouble(HWND hwndDlg, ULONG iItemID, double* pd, char* pBuffer);
