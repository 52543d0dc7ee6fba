// The calculation engine: computes a picture of iSizeX by iSizeY pixels line by line, bottom
// line first, with a plug-in's line entry on local threads or through calculation servers, and
// hands every finished line to a line sink. It knows no window: the viewer window is one sink,
// a batch renderer that computes a large picture in strips can be another.
//
// The engine gives the work of one calculation thread (the single local thread, one of several
// local threads, one remote client); its user makes the threads, runs that work on each and
// ends them. Parameters change only between runs, when no thread of the engine runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "classkit/object.hpp"
#include "common/calcRequest.hpp"
#include "common/colouring.hpp"
#include "common/planeView.hpp"
#include "platform/dos.hpp"

// Most local calculation threads of one run.
#define CALC_MAX_THREADS 1024
// How often a remote line is written again when its read-back differs before the client gives
// up on it: a value the sink cannot hold would differ every time.
#define CALC_MAX_WRITE_TRIES 8
// How many lines a local thread computes in one call of a plug-in's lines entry at most, and by
// default (measured: docs/kernels.md, "Several lines in one call"). Few, so that the picture
// still grows line by line on the screen; fewer where lines are slow, so that a call lasts
// about CALC_CALL_MILLISECONDS at most (one line a call when a line alone takes longer).
#define CALC_MAX_LINES_PER_CALL 16
#define CALC_LINES_PER_CALL 8
#define CALC_CALL_MILLISECONDS 20
// How many requests a remote client keeps on their way to its server at once: at least the
// first, at most the second, as many between as the connection's round trip needs.
#define CALC_LINES_IN_FLIGHT 2
#define CALC_LINES_IN_FLIGHT_MAX 64

// Where the lines of a run go. Calculation threads call it concurrently, each with a line of
// its own, except that after all lines are handed out two remote clients may deliver and read
// back the same line (with the same bytes): each write and each read must be whole, as the
// bitmap's own lock makes them for a window.
class lineSink {
public:
    // Writes line iLineNo (iSizeX colour values) and makes it visible.
    virtual void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) = 0;
    // Reads line iLineNo back into pabLine (iSizeX bytes), for the compare of remote lines.
    virtual void readLine(unsigned int iLineNo, std::uint8_t* pabLine) = 0;
    // Called once in a run whose remote clients all failed to reach their pipes; on the
    // thread of the last client that failed. By default nothing.
    virtual void noPipeReached();
    // In a raw run, called with a line's kept values (iSizeX of them) before the line itself
    // is delivered. By default nothing.
    virtual void deliverRaw(unsigned int iLineNo, const rawValue* paValues);

protected:
    virtual ~lineSink() = default;
};

// The number of lines of a thread's next call of the lines entry. The lines of a call reach the
// screen only when it returns, so a call should not last much longer than a line of a slow
// view: the first call has one line, each next up to twice as many as the last, as many as fit
// in CALC_CALL_MILLISECONDS at the last call's pace, at most iMax and at least 1.
class calcLineCount {
public:
    explicit calcLineCount(unsigned int iMaxNew) : iMax(iMaxNew) {}
    unsigned int lines() const { return iNext; }
    // A call is about to start.
    void start() { tStart = std::chrono::steady_clock::now(); }
    // It has ended; it had iLines lines.
    void ended(unsigned int iLines);

private:
    unsigned int iMax;
    unsigned int iNext = 1;
    std::chrono::steady_clock::time_point tStart;
};

// The processors this process may run on (its affinity mask), at least 1.
unsigned int calcProcessorCount();

class calcEngine {
public:
    // Where the lines of a run go; set by the engine's owner before the first run.
    lineSink* pSink;
    // The run's parameters: the view (its plug-in, start point, step and limits) and the
    // picture's size and colour count.
    planeView oView;
    int iSizeX;
    int iSizeY;
    unsigned int iMaxColors;
    // How many lines a local thread computes in one call at most, 1 to CALC_MAX_LINES_PER_CALL:
    // with 2 or more, and a plug-in that has the lines entry, a thread takes up to that many
    // consecutive lines at a time (starting with one, then growing while a call stays within
    // CALC_CALL_MILLISECONDS), computes them in one call and delivers them in order when it
    // returns; with 1, or a plug-in without the lines entry, or a deep run, every line has a
    // call of the line entry of its own, as before the lines entry. Changes only between runs.
    unsigned int iLinesPerCall;
    // How the lines are coloured. Bands takes the plug-in's bytes; Smooth and Distance compute
    // with its raw entry (rawRun) and colour the kept values. A run takes it when it begins, so
    // its owner may change it while the run's threads work (for the next run).
    colouringChoice oColouring;
    // With it, a raw run computes every kept value (the distance estimate too) whatever the
    // colouring, so that its owner can change the colouring later without computing again.
    bool bAllRawValues = false;

    // The lock of the remote clients' counts of a run. The threads of a run (local or remote)
    // claim lines from iLine and mark them in pabCalculated with atomic steps, no lock.
    mtxObject oMtx;
    // One byte per line, 1 once the line is delivered in the current run (2 for a short while
    // when a remote client writes it); null while no run shares its lines (allocateLines).
    // While a run's threads work, read and written only through lineFlag.
    unsigned char* pabCalculated;
    // The lowest line not yet handed out in the current run; while a run's threads work, only
    // through claimLine.
    unsigned int iLine;
    // The lines the current run hands out: iLineFirst to iLineEnd - 1. The whole picture after
    // beginRun; a part of it after beginPart.
    unsigned int iLineFirst;
    unsigned int iLineEnd;
    // The start point of every line (x then y, 2 per line), computed by one running sum before
    // a shared local run starts; null unless allocateLines asked for it.
    double* pdLineStarts;

    calcEngine();
    // Frees the line flags, the line starts and a deep view's preparation; the engine's threads
    // must have ended.
    ~calcEngine();
    calcEngine(const calcEngine&) = delete;
    calcEngine& operator=(const calcEngine&) = delete;

    // Allocates the line flags (iSizeY bytes) and, with bStarts, the line starts. 0 when the
    // memory is lacking (nothing is then allocated). A second call does nothing.
    unsigned int allocateLines(unsigned int bStarts);
    void freeLines();

    // Prepares a run before its threads start: iLine 0, every line flag 0, the line starts
    // computed, and the number of remote clients that the run will have.
    void beginRun(unsigned int iClients);
    // Prepares a run over the lines iFirst to iEnd - 1 only, with the line starts that
    // beginRun computed for the whole picture: a batch renderer computes a large picture part
    // by part this way, with every line exactly as in a run over the whole picture. The part's
    // line flags are cleared; the others are left alone.
    void beginPart(unsigned int iFirst, unsigned int iEnd, unsigned int iClients);

    // The work of the only local thread of a run: every line in order from the bottom, the
    // line start advanced by addition, each line delivered once, in order. No lock is taken.
    void computeAllLines();
    // The work of one of several local threads: claims the lowest line not handed out (an
    // atomic step on iLine, no lock; with several lines per call that many consecutive lines),
    // computes it from its precomputed start, delivers it and marks it, until every line is
    // handed out. Every line is computed once per run.
    void computeSharedLines();
    // One step of that work for a user that hands out the lines itself: computes line iLineNo
    // from its precomputed start into pabLine (iSizeX bytes), the thread killable meanwhile.
    void computeLineFromStart(unsigned int iLineNo, std::uint8_t* pabLine) const;
    // The same for the iCount lines from iFirst up, line j into pabLines + j cbLine: in calls
    // of the lines entry where the run uses it (linesPerCall above 1), else line by line.
    void computeLinesFromStart(unsigned int iFirst, unsigned int iCount, std::uint8_t* pabLines,
                               std::size_t cbLine) const;
    // How many lines the current run computes in one call at most: iLinesPerCall within its
    // bounds where the plug-in has the lines entry and the run is not deep, else 1.
    unsigned int linesPerCall() const;
    // The work of one remote client on the pipe pPipeName: with *phPipe 0, connects (*phPipe
    // is then the open pipe; the caller closes it) and names the fractal with pDescription;
    // with a pipe left open by an earlier call for the same fractal (a batch renderer's next
    // part), goes on on it. Has lines computed until none is left undelivered or the
    // conversation fails, keeping as many requests on their way as the connection's round
    // trip needs (CALC_LINES_IN_FLIGHT to CALC_LINES_IN_FLIGHT_MAX), so its server never waits
    // for it. False when the pipe could not be reached or the conversation failed (the pipe
    // is then of no further use). A deep run opens the deep extension; when the server refuses
    // it or the conversation fails later, the client computes the rest of the view itself with
    // the run's preparation (the pipe is then closed and *phPipe 0) and answers true. With
    // pfnWhileWaiting, calls it once with pContext as soon as the first requests are on their way,
    // before it waits for the first reply: work of the caller's that then overlaps the server's
    // (not called when the client asks for no line or fails before).
    bool computeRemoteLines(const char* pPipeName, const char* pDescription, HFILE* phPipe,
                            void (*pfnWhileWaiting)(void*) = nullptr, void* pContext = nullptr);

    // Whether the current run computes with the plug-in's deep entry: a deep view of a plug-in
    // that has one. A deep view of a plug-in without it is computed with doubles.
    bool deepRun() const { return oView.isDeep() && oView.pPlugin && oView.pPlugin->hasDeep(); }
    // Whether a run begun now computes with the plug-in's raw entry: a colouring other than
    // Bands of a shallow view, with a plug-in that has the entry. Other runs give Bands.
    bool rawRun() const {
        return !oColouring.isBands() && !oView.isDeep() && oView.pPlugin && oView.pPlugin->hasRaw();
    }
    // Asks a deep view's preparation under way to stop. Called by the owner before it ends the
    // run's threads, so that a thread in the preparation (which is not killable) ends at once.
    void requestStop() { bDeepStop.store(1); }
    // With a deep run: the preparation of the run's view, made by the first thread that asks,
    // waited for by the others. False when it failed or was stopped (the thread then has no
    // lines to compute). True at once for other runs.
    bool prepareDeep();

    // The request for line iLineNo of the current parameters.
    void fillRequest(unsigned int iLineNo, structRequest* pRequest) const;
    // Whether remote clients deliver the current run's lines (beginRun or beginPart said so):
    // late in a run two of them may deliver the same line, while local threads deliver each
    // line once.
    bool remoteRun() const { return iClients > 0; }
    // The most requests a remote client of the current run had on their way at once.
    unsigned int mostInFlight() const { return iMostInFlight.load(std::memory_order_relaxed); }

private:
    unsigned int iClients; // remote clients of the current run
    // The current run's colouring, and whether it is a raw run, taken from oColouring and
    // rawRun() when the run began.
    colouringChoice oRunColouring;
    bool bRunRaw = false;
    unsigned int iClientsUnreached; // of them, those that could not reach their pipe
    std::atomic<unsigned int> iMostInFlight;

    // The deep entry's preparation of the current run's view: 0 none, 1 under way, 2 ready,
    // 3 failed; posted on hevDeep when it has ended. Released when the next run begins.
    std::atomic<unsigned int> eDeep;
    std::atomic<std::uint32_t> bDeepStop;
    void* pDeepPrepared;
    const pluginEntries* pDeepPlugin; // the plug-in that made pDeepPrepared
    HEV hevDeep;

    void clientUnreached();
    void noteInFlight(unsigned int n) {
        unsigned int iOld = iMostInFlight.load(std::memory_order_relaxed);
        while (n > iOld &&
               !iMostInFlight.compare_exchange_weak(iOld, n, std::memory_order_relaxed)) {
        }
    }
    // The deep entry's view of the current run; sXa and sYa hold its texts. False when memory
    // is lacking.
    bool deepViewOf(deepView* pDeep, std::string& sXa, std::string& sYa) const;
    void releaseDeep();
    // A new run: the last run's preparation released, a deep run's semaphore made and reset.
    void resetDeep();
    void computeLine(unsigned int iLineNo, double dXa, double dYa, std::uint8_t* pabLine) const;
    // Computes the iLines lines in apLines (their buffers and start points) in one call of the
    // lines entry, the thread killable meanwhile.
    void computeLines(unsigned int iLines, const fractalLine* apLines) const;
    // A raw run's line: the raw entry, the kept values to the sink, the line coloured into
    // pabLine. False when its buffers cannot be had (the line is then computed as Bands).
    bool computeRawLine(unsigned int iLineNo, double dXa, double dYa, std::uint8_t* pabLine) const;
    // The lowest line not handed out, taken with one atomic step; iLineEnd when every line of
    // the run is handed out.
    unsigned int claimLine();
    // Up to iCount consecutive lines not handed out, taken with one atomic step: answers the
    // first, with *piClaimed the number taken (0, and iLineEnd, when none is left).
    unsigned int claimLines(unsigned int iCount, unsigned int* piClaimed);
    // computeSharedLines with iPerCall lines a call into the buffers at pabLines.
    void computeSharedBatches(unsigned int iPerCall, std::uint8_t* pabLines);
    std::atomic_ref<unsigned char> lineFlag(unsigned int iLineNo) {
        return std::atomic_ref<unsigned char>(pabCalculated[iLineNo]);
    }
};

// The request for line iLineNo of the engine's current parameters.
inline void fillRequest(const calcEngine* pEngine, unsigned int iLineNo, structRequest* pRequest) {
    pEngine->fillRequest(iLineNo, pRequest);
}
