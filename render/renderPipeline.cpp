// tessra-render's pipeline: the calculation threads that compute the picture strip by strip,
// locally or through the calculation servers, and compress and write each strip while the next
// is computed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/calcEngine.hpp"
#include "platform/dos.hpp"
#include "render/supersample.hpp"
#include "renderInternal.hpp"

namespace {

// ---- Progress -------------------------------------------------------------------------------

// A bar on stderr, redrawn every tenth of a second from a thread of its own.
class progressBar {
public:
    progressBar(std::atomic<std::uint64_t>* pDoneNew, std::uint64_t iTotalNew)
        : pDone(pDoneNew), iTotal(iTotalNew) {
        setProgressShown(true);
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            setProgressShown(false); // no thread to draw it: no bar, the picture all the same
        }
    }
    ~progressBar() {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mtx);
            bStop = true;
        }
        cv.notify_all();
        thread.join();
        draw();
        std::fputc('\n', stderr);
        setProgressShown(false);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mtx);
        while (!bStop) {
            draw();
            cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    void draw() {
        std::uint64_t iNow = pDone->load(std::memory_order_acquire);
        int iPercent = iTotal == 0 ? 100 : (int)(iNow * 100 / iTotal);
        char acBar[41];
        int iFilled = iPercent * 40 / 100;
        for (int i = 0; i < 40; i++)
            acBar[i] = i < iFilled ? '#' : '.';
        acBar[40] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", acBar, iPercent);
        std::fflush(stderr);
    }
    std::atomic<std::uint64_t>* pDone;
    std::uint64_t iTotal;
    std::mutex mtx;
    std::condition_variable cv;
    bool bStop = false;
    std::thread thread;
};

// ---- The calculation threads ---------------------------------------------------------------

// Spins until bReady() holds, yielding the processor now and then, for at most a short while;
// answers whether it held. A calculation thread with nothing to do waits only for another's
// line or piece, or for the hand-over to the next strip's run, far less than the time a
// sleeping thread takes to be woken on a busy machine, so the threads spin before they sleep.
template <class P> bool spinUntil(P bReady) {
    constexpr auto tLimit = std::chrono::milliseconds(2);
    const auto tEnd = std::chrono::steady_clock::now() + tLimit;
    for (unsigned int i = 0;; i++) {
        if (bReady())
            return true;
        if (i % 64 == 63) {
            if (std::chrono::steady_clock::now() >= tEnd)
                return false;
            std::this_thread::yield();
        }
    }
}

// Threads that run one task together, again and again: the calculation threads of every strip,
// made once for the whole picture, which also compress the strip before. Task i runs on thread
// i; thread 0 is the caller's.
class workerPool {
public:
    explicit workerPool(unsigned int iCountNew)
        : iCount(iCountNew), p(std::make_shared<sharedState>()) {
        vThreads.reserve(iCount - 1);
    }
    // The threads are told to end and left to it: each thread's end gives its stack's unused
    // pages back, which interrupts every processor that runs one of this program's threads, so
    // joining them one after the other kept the caller waiting; they end while the caller goes
    // on (to the file's sync, or to its next picture). They hold the state they share.
    ~workerPool() {
        tellToEnd();
        for (std::thread& t : vThreads)
            t.detach();
    }
    // Makes the threads that are not made yet; throws std::system_error, with the threads
    // ended again, when the system refuses one (by then its memory is spent on their stacks,
    // so going on with fewer would fail further on).
    void makeThreads() {
        makeThreads([] {});
    }
    // Runs task(i) on every thread and waits for all of them. Threads not made yet are made
    // now, each beginning its task at once, so that the first lines are computed while the
    // rest are made. When the system refuses one, stopTasks() makes the tasks already running
    // return, and once they have, std::system_error is thrown as by makeThreads.
    template <class F, class S> void run(F task, S stopTasks) {
        std::function<void(unsigned int)> f(task);
        sharedState& o = *p;
        {
            std::lock_guard<std::mutex> lock(o.mtx);
            o.pTask = &f;
            o.iBusy.store(iCount - 1, std::memory_order_relaxed);
            o.iGeneration.fetch_add(1, std::memory_order_release);
        }
        o.cv.notify_all();
        makeThreads(stopTasks); // on a failure, every thread has ended before this returns
        f(0);
        auto bDone = [&o] { return o.iBusy.load(std::memory_order_acquire) == 0; };
        if (!spinUntil(bDone)) {
            std::unique_lock<std::mutex> lock(o.mtx);
            o.cvDone.wait(lock, bDone);
        }
        o.pTask = nullptr;
    }
    template <class F> void run(F task) {
        run(task, [] {});
    }
    unsigned int size() const { return iCount; }

private:
    struct sharedState {
        std::mutex mtx;
        std::condition_variable cv;
        std::condition_variable cvDone;
        std::function<void(unsigned int)>* pTask = nullptr;
        std::atomic<unsigned int> iBusy{0};
        std::atomic<unsigned long long> iGeneration{0};
        std::atomic<bool> bStop{false};
    };

    template <class S> void makeThreads(S stopTasks) {
        try {
            while (vThreads.size() + 1 < iCount) {
                unsigned int i = (unsigned int)vThreads.size() + 1;
                vThreads.emplace_back([pState = p, i] { work(*pState, i); });
            }
        } catch (const std::system_error&) {
            // The tasks already running use the caller's objects: they end before this throws.
            stopTasks();
            tellToEnd();
            for (std::thread& t : vThreads)
                t.join();
            vThreads.clear();
            p->pTask = nullptr;
            throw;
        }
    }
    void tellToEnd() {
        {
            std::lock_guard<std::mutex> lock(p->mtx);
            p->bStop.store(true, std::memory_order_release);
        }
        p->cv.notify_all();
    }
    static void work(sharedState& o, unsigned int i) {
        unsigned long long iSeen = 0;
        auto bWanted = [&] {
            return o.bStop.load(std::memory_order_acquire) ||
                   o.iGeneration.load(std::memory_order_acquire) != iSeen;
        };
        for (;;) {
            if (!spinUntil(bWanted)) {
                std::unique_lock<std::mutex> lock(o.mtx);
                o.cv.wait(lock, bWanted);
            }
            if (o.bStop.load(std::memory_order_acquire))
                return;
            iSeen = o.iGeneration.load(std::memory_order_acquire);
            // Written before the generation changed, read after: the task of this generation.
            (*o.pTask)(i);
            if (o.iBusy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under the mutex, so that a caller between its test and its sleep hears it.
                std::lock_guard<std::mutex> lock(o.mtx);
                o.cvDone.notify_all();
            }
        }
    }
    unsigned int iCount;
    std::shared_ptr<sharedState> p;
    std::vector<std::thread> vThreads;
};

// ---- Compressing and writing ----------------------------------------------------------------

// A finished strip compressed in pieces, each piece by one of the calculation threads between
// two of its lines (so that compressing never competes with computing for the processors:
// with threads of their own, both took turns and each strip took twice as long).
class stripPieces {
public:
    // Splits a strip of iRows rows, which begins on a piece of the picture, into the picture's
    // pieces of iPerPieceNew image rows (picturePieceRows): the same pieces whatever the threads
    // or the machines that compute the picture, so that parts computed apart join into the same
    // file. With a supersampled view (oView.iSupersample K > 1) the strip's rows are samples,
    // iRows a multiple of K, and the pieces are of image rows, averaged before they are
    // compressed.
    void split(const unsigned char* pRowsNew, unsigned int iRowsNew, std::size_t iStrideNew,
               unsigned int iSizeXNew, unsigned int iPerPieceNew, const renderView& oView) {
        iFactor = std::max(1u, oView.iSupersample);
        pabRGB = oView.pabRGB;
        pRows = pRowsNew;
        iRows = iRowsNew / iFactor;
        iStride = iStrideNew;
        iSizeX = iSizeXNew / iFactor;
        iPerPiece = iPerPieceNew;
        unsigned int iPieces = (iRows + iPerPiece - 1) / iPerPiece;
        vPieces.assign(iPieces, picturePiece());
        vOk.assign(iPieces, 0);
    }
    // Compresses piece i, if there is one (task i of a pool's run, with that task's compressor).
    void compress(unsigned int i, pieceCompressor& oCompressor) {
        if (i >= vPieces.size())
            return;
        unsigned int iFirst = i * iPerPiece;
        unsigned int iCount = iRows - iFirst < iPerPiece ? iRows - iFirst : iPerPiece;
        if (iFactor > 1) {
            // The piece's image rows, averaged on this thread into a buffer it keeps.
            thread_local std::vector<unsigned char> vColours;
            std::size_t cbRow = (std::size_t)iSizeX * 3;
            vColours.resize(cbRow * iCount);
            averageSamples(pRows + (std::size_t)iFirst * iFactor * iStride, iStride, iFactor,
                           iSizeX, iCount, pabRGB, vColours.data(), cbRow);
            vOk[i] = oCompressor.compress(vColours.data(), (int)iCount, (std::ptrdiff_t)cbRow,
                                          (int)cbRow, &vPieces[i]);
            return;
        }
        vOk[i] = oCompressor.compress(pRows + (std::size_t)iFirst * iStride, (int)iCount,
                                      (std::ptrdiff_t)iStride, (int)iSizeX, &vPieces[i]);
    }
    // Writes every piece in order; false (with the stream's message) when one failed.
    bool writeTo(pictureStream* pStream) {
        for (std::size_t i = 0; i < vPieces.size(); i++) {
            if (!vOk[i]) {
                std::snprintf(pStream->acError, sizeof pStream->acError, "out of memory");
                return false;
            }
            if (pStream->writePiece(vPieces[i]) != pictureOk)
                return false;
        }
        return true;
    }
    bool empty() const { return vPieces.empty(); }
    unsigned int count() const { return (unsigned int)vPieces.size(); }
    void clear() {
        vPieces.clear();
        vOk.clear();
    }

private:
    const unsigned char* pRows = nullptr;
    unsigned int iRows = 0;   // image rows
    std::size_t iStride = 0;  // between rows of pRows
    unsigned int iSizeX = 0;  // image pixels of a row
    unsigned int iFactor = 1; // sample rows and columns to an image row and pixel
    const unsigned char (*pabRGB)[3] = nullptr;
    unsigned int iPerPiece = 1;
    std::vector<picturePiece> vPieces;
    std::vector<char> vOk;
};

// What a strip's tasks do beside their lines: task i compresses piece i of the strip computed
// before (oCompress, empty when there is none), and task 0 first writes the strip compressed in
// the run before (oWrite, emptied once written), so the pieces reach the file in order, from
// one thread at a time, and no thread of its own waits for a processor while the calculation
// threads hold every one.
struct stripChores {
    pictureStream* pStream;
    stripPieces& oCompress;
    stripPieces& oWrite;
    std::vector<pieceCompressor>& vCompressors; // for the first tasks, kept for the whole picture
    bool bWriteFailed = false;                  // set by task 0, read once the run has returned

    void run(unsigned int i) {
        if (i == 0 && !oWrite.empty()) {
            if (!oWrite.writeTo(pStream))
                bWriteFailed = true;
            oWrite.clear();
        }
        // A strip may have more pieces than there are compressors: task i takes every
        // compressor-count-th piece from piece i.
        if (i < vCompressors.size())
            for (unsigned int j = i; j < oCompress.count(); j += (unsigned int)vCompressors.size())
                oCompress.compress(j, vCompressors[i]);
    }
};

} // namespace

unsigned int stripRows(unsigned int iSizeX, unsigned int iSizeY) {
    const std::size_t iStripBytes = (std::size_t)32 << 20;
    std::size_t iByBytes = std::max<std::size_t>(1, iStripBytes / iSizeX);
    // At least 16 strips when the picture has the rows, so that writing overlaps computing.
    std::size_t iBySplit = std::max<std::size_t>(1, ((std::size_t)iSizeY + 15) / 16);
    return (unsigned int)std::min(iByBytes, iBySplit);
}

namespace {

// What the watch of a remote run (remoteWatch) knows of one client: the connection while the
// client waits in its conversation, when a line last arrived, and whether its server fell
// silent for the time-out.
struct clientWatch {
    std::mutex mtx;
    HFILE hPipe = 0; // while the client's requests are on their way, else 0; under mtx
    std::atomic<std::int64_t> tLastLineNs{0};
    std::atomic<bool> bSilent{false};
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The watch record of the remote client that runs on this thread, if any.
thread_local clientWatch* tlsClientWatch = nullptr;

// The engine with the renderer's line sink: a line goes to its row of its strip's buffer,
// counted for the progress bar. The rows computed are iRows rows from row iTopRow (from the top
// of the picture: all of them, or one part's); strip k (iStripRows rows but the last) holds the
// lines below iSizeY - iTopRow - k iStripRows, top row first, in buffer k mod 2.
class stripEngine : public calcEngine, public lineSink {
public:
    stripEngine() { pSink = this; }
    unsigned char* apRows[2] = {nullptr, nullptr};
    unsigned int iStripRows = 1;
    unsigned int iTopRow = 0;
    unsigned int iRows = 0;
    std::size_t iStride = 0;
    std::atomic<std::uint64_t>* pDone = nullptr;
    std::atomic<bool> bNoPipe{false};
    const renderView* pView = nullptr; // the picture computed (its supersampling)

    // Late in a part two remote clients may deliver the same line (the same bytes): each
    // line's write and read-back stay whole under the sink's lock, as a bitmap's do. Local
    // threads claim every line once, so they write without it (a lock taken by 15 threads for
    // each line put waiters to sleep, each woken a thread wake-up later).
    void deliverLine(unsigned int iLineNo, const std::uint8_t* pabLine) override {
        {
            std::unique_lock<std::mutex> lock(mtxRows, std::defer_lock);
            if (remoteRun())
                lock.lock();
            std::memcpy(row(iLineNo), pabLine, (std::size_t)iSizeX);
        }
        pDone->fetch_add(1, std::memory_order_relaxed);
        if (tlsClientWatch != nullptr)
            tlsClientWatch->tLastLineNs.store(nowNs(), std::memory_order_relaxed);
    }
    void readLine(unsigned int iLineNo, std::uint8_t* pabLine) override {
        std::lock_guard<std::mutex> lock(mtxRows);
        std::memcpy(pabLine, row(iLineNo), (std::size_t)iSizeX);
    }
    void noPipeReached() override { bNoPipe = true; }

private:
    std::mutex mtxRows;
    unsigned char* row(unsigned int iLineNo) {
        unsigned int iFromTop = (unsigned int)iSizeY - 1 - iLineNo - iTopRow;
        unsigned int k = iFromTop / iStripRows;
        return apRows[k % 2] + (std::size_t)(iFromTop - k * iStripRows) * iStride;
    }
};

// The image rows of each of the picture's pieces (picturePieceRows of the image, whose size is
// the samples' over the supersampling).
unsigned int pieceRows(const stripEngine& oEngine) {
    const unsigned int iFactor = std::max(1u, oEngine.pView->iSupersample);
    return (unsigned int)picturePieceRows(oEngine.iSizeX / (int)iFactor,
                                          oEngine.iSizeY / (int)iFactor);
}

// The local calculation of a whole picture in one run of the pool, with no pause between the
// strips: a thread that finds no line left in a strip goes on with the next one while the
// others finish theirs (rather than every thread waiting at each strip's end for its last line).
// The lines are handed out in the file's order of the strips, each strip from its bottom line
// up, by one atomic counter. Strip k may begin only once strip k - 2, whose buffer it takes,
// is compressed; the thread that delivers a strip's last line splits it into pieces, which
// every thread takes before a line, and a strip is written as soon as it and the strips above
// it are compressed, by one thread at a time. Threads that find nothing to do wait for a strip
// to be finished or compressed: briefly spinning, then asleep.
class stripPipeline {
public:
    // One task per compressor; the engine's run is begun (its line starts computed).
    stripPipeline(stripEngine& oEngineNew, pictureStream* pStreamNew,
                  std::vector<pieceCompressor>& vCompressorsNew)
        : oEngine(oEngineNew), pStream(pStreamNew), vCompressors(vCompressorsNew),
          iLines(oEngineNew.iRows),
          iLinesAbove((unsigned int)oEngineNew.iSizeY - oEngineNew.iTopRow),
          iStripRows(oEngineNew.iStripRows),
          iStrips((iLines + oEngineNew.iStripRows - 1) / oEngineNew.iStripRows),
          aStrips(new stripState[iStrips]) {}

    // The work of task i; returns when every strip is compressed, or writing failed or memory
    // ran out (then the others return soon too).
    void work(unsigned int i) {
        try {
            steps(i < vCompressors.size() ? &vCompressors[i] : nullptr);
        } catch (const std::bad_alloc&) {
            bNoMemory.store(true);
            bFailed.store(true);
            changed();
        }
    }
    // After the run: whether every strip reached the file (false with the stream's message, or
    // after memory ran out).
    bool written() const { return !bFailed.load() && (pStream == nullptr || iWritten == iStrips); }
    bool outOfMemory() const { return bNoMemory.load(); }
    // Makes every task return soon, with the picture unwritten.
    void stop() {
        bFailed.store(true);
        changed();
    }

private:
    // pCompressor null: a thread that only computes (there are more threads than compressors).
    void steps(pieceCompressor* pCompressor) {
        // A few lines of a strip to a call where the plug-in has the lines entry.
        const unsigned int iPerCall = oEngine.linesPerCall();
        calcLineCount oCount(iPerCall);
        std::vector<std::uint8_t> vLines((std::size_t)oEngine.iSizeX * iPerCall);
        for (;;) {
            unsigned int iSeen = iChanges.load();
            if (bFailed.load())
                return;
            if (pCompressor != nullptr && compressPiece(*pCompressor))
                continue;
            unsigned int g = iNext.load();
            if (g >= iLines) {
                if (iCompressed.load() == iStrips)
                    return;
                waitForChange(iSeen);
                continue;
            }
            unsigned int k = g / iStripRows;
            if (k >= 2 && !aStrips[k - 2].bCompressed.load()) {
                waitForChange(iSeen); // the strip's buffer still holds strip k - 2
                continue;
            }
            // Consecutive lines of strip k, bottom up.
            unsigned int iLeft = k * iStripRows + rows(k) - g;
            unsigned int n = iLeft < oCount.lines() ? iLeft : oCount.lines();
            if (!iNext.compare_exchange_weak(g, g + n))
                continue;
            unsigned int iLineNo = lowestLine(k) + (g - k * iStripRows);
            oCount.start();
            oEngine.computeLinesFromStart(iLineNo, n, vLines.data(), (std::size_t)oEngine.iSizeX);
            oCount.ended(n);
            for (unsigned int j = 0; j < n; j++)
                oEngine.deliverLine(iLineNo + j, vLines.data() + (std::size_t)j * oEngine.iSizeX);
            if (aStrips[k].iDelivered.fetch_add(n) + n == rows(k))
                finishStrip(k);
        }
    }
    struct stripState {
        std::atomic<unsigned int> iDelivered{0};
        std::atomic<bool> bFinished{false};    // every line delivered; the pieces are split
        unsigned int iPieces = 0;              // set before bFinished, never changed after
        std::atomic<unsigned int> iClaimed{0}; // pieces handed out
        std::atomic<unsigned int> iPiecesDone{0};
        std::atomic<bool> bCompressed{false}; // the buffer is free again
        stripPieces oPieces;
    };

    stripEngine& oEngine;
    pictureStream* pStream;
    std::vector<pieceCompressor>& vCompressors;
    const unsigned int iLines;      // the rows to compute
    const unsigned int iLinesAbove; // one above the top row to compute
    const unsigned int iStripRows;
    const unsigned int iStrips;
    std::unique_ptr<stripState[]> aStrips;
    std::atomic<unsigned int> iNext{0};         // the next line to hand out, in strip order
    std::atomic<unsigned int> iCompressFrom{0}; // strips above it have all pieces handed out
    std::atomic<unsigned int> iCompressed{0};
    std::atomic<bool> bWriting{false};
    std::atomic<unsigned int> iWritten{0}; // strips written; changed by the holder of bWriting
    std::atomic<bool> bFailed{false};
    std::atomic<bool> bNoMemory{false};
    // Bumped whenever a strip is finished or compressed or writing failed; sleepers wait on it.
    std::atomic<unsigned int> iChanges{0};
    std::atomic<unsigned int> iSleepers{0};
    std::mutex mtxSleep;
    std::condition_variable cvSleep;

    unsigned int rows(unsigned int k) const {
        return k + 1 < iStrips ? iStripRows : iLines - k * iStripRows;
    }
    unsigned int lowestLine(unsigned int k) const { return iLinesAbove - k * iStripRows - rows(k); }

    void changed() {
        iChanges.fetch_add(1);
        if (iSleepers.load() != 0) {
            std::lock_guard<std::mutex> lock(mtxSleep);
            cvSleep.notify_all();
        }
    }
    void waitForChange(unsigned int iSeen) {
        auto bChanged = [this, iSeen] { return iChanges.load() != iSeen; };
        if (spinUntil(bChanged))
            return;
        std::unique_lock<std::mutex> lock(mtxSleep);
        iSleepers.fetch_add(1);
        cvSleep.wait(lock, bChanged);
        iSleepers.fetch_sub(1);
    }

    // The thread that delivered strip k's last line: its pieces are handed out from now on.
    void finishStrip(unsigned int k) {
        stripState& o = aStrips[k];
        if (pStream != nullptr)
            o.oPieces.split(oEngine.apRows[k % 2], rows(k), oEngine.iStride,
                            (unsigned int)oEngine.iSizeX, pieceRows(oEngine), *oEngine.pView);
        o.iPieces = o.oPieces.count();
        o.bFinished.store(true);
        if (o.iPieces == 0)
            stripCompressed(k);
        else
            changed();
    }
    // Compresses a piece of the highest finished strip that has one left (a strip may finish
    // before the one above it); false when none has.
    bool compressPiece(pieceCompressor& oCompressor) {
        unsigned int kEnd = std::min(iStrips, iNext.load() / iStripRows + 1);
        for (unsigned int k = iCompressFrom.load(); k < kEnd; k++) {
            stripState& o = aStrips[k];
            if (!o.bFinished.load())
                continue;
            if (o.iClaimed.load() >= o.iPieces) {
                // Every piece handed out: the strips above it are passed over from now on,
                // once they all are.
                unsigned int kSeen = k;
                iCompressFrom.compare_exchange_strong(kSeen, k + 1);
                continue;
            }
            unsigned int iPiece = o.iClaimed.fetch_add(1);
            if (iPiece >= o.iPieces)
                continue;
            o.oPieces.compress(iPiece, oCompressor);
            if (o.iPiecesDone.fetch_add(1) + 1 == o.iPieces)
                stripCompressed(k);
            return true;
        }
        return false;
    }
    void stripCompressed(unsigned int k) {
        aStrips[k].bCompressed.store(true);
        iCompressed.fetch_add(1);
        if (pStream != nullptr)
            writeCompressed();
        changed();
    }
    // Writes the compressed strips that are next in the file; a thread that finds another
    // writing leaves it to that one, which looks again once it has let go.
    void writeCompressed() {
        for (;;) {
            if (bWriting.exchange(true))
                return;
            for (unsigned int k = iWritten.load();
                 k < iStrips && aStrips[k].bCompressed.load() && !bFailed.load(); k++) {
                stripState& o = aStrips[k];
                if (!o.oPieces.writeTo(pStream))
                    bFailed.store(true);
                o.oPieces.clear();
                iWritten.store(k + 1);
            }
            bWriting.store(false);
            if (bFailed.load()) {
                changed();
                return;
            }
            // A strip compressed while this thread wrote may have found bWriting taken.
            unsigned int iNextStrip = iWritten.load();
            if (iNextStrip >= iStrips || !aStrips[iNextStrip].bCompressed.load())
                return;
        }
    }
};

// Watches the remote clients of a strip's run from a thread of its own, so that no client
// waits on a connection that is of no more use: once every line of the part is delivered
// (by others: an extra client waiting in a busy server's backlog, a server that never
// answers), the connections of the clients still waiting are closed, and the clients end; a
// client whose server sent no line for the time-out is cut off as well, and not asked again
// in this picture, its lines left to the others.
class remoteWatch {
public:
    remoteWatch(stripEngine& oEngineNew, std::vector<clientWatch>& vClientsNew,
                unsigned int iTimeoutSeconds)
        : oEngine(oEngineNew), vClients(vClientsNew),
          iTimeoutNs((std::int64_t)iTimeoutSeconds * 1000000000) {
        thread = std::thread([this] { run(); });
    }
    ~remoteWatch() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            bStop = true;
        }
        cv.notify_all();
        thread.join();
    }
    void beginPart(unsigned int iFirstNew, unsigned int iEndNew) {
        std::lock_guard<std::mutex> lock(mtx);
        iFirst = iFirstNew;
        iEnd = iEndNew;
        bPart = true;
    }
    void endPart() {
        std::lock_guard<std::mutex> lock(mtx);
        bPart = false;
    }

private:
    // How often the watch looks: a client it ends waited at most this long for nothing.
    static constexpr std::chrono::milliseconds tLook{20};

    void run() {
        std::unique_lock<std::mutex> lock(mtx);
        while (!bStop) {
            cv.wait_for(lock, tLook);
            if (bStop || !bPart)
                continue;
            bool bComplete = true;
            for (unsigned int j = iFirst; j < iEnd && bComplete; j++)
                bComplete = std::atomic_ref<unsigned char>(oEngine.pabCalculated[j])
                                .load(std::memory_order_acquire) == 1;
            std::int64_t tNow = nowNs();
            for (clientWatch& c : vClients) {
                std::lock_guard<std::mutex> lockClient(c.mtx);
                if (c.hPipe == 0)
                    continue;
                bool bSilent = iTimeoutNs > 0 &&
                               tNow - c.tLastLineNs.load(std::memory_order_relaxed) > iTimeoutNs;
                if (!bComplete && !bSilent)
                    continue;
                if (bSilent && !bComplete)
                    c.bSilent = true;
                // The client's read ends at once; its own close of the handle finds it gone.
                DosClose(c.hPipe);
                c.hPipe = 0;
            }
        }
    }

    stripEngine& oEngine;
    std::vector<clientWatch>& vClients;
    const std::int64_t iTimeoutNs;
    std::mutex mtx;
    std::condition_variable cv;
    bool bStop = false;
    bool bPart = false;
    unsigned int iFirst = 0;
    unsigned int iEnd = 0;
    std::thread thread;
};

// The work of remote client i in a strip's run: its conversation with its server, the chores
// done while its first requests are computed (done before them, they kept every server waiting
// at each strip's start), or after the client, when it asked for no line or failed first.
void runRemoteClient(stripEngine* pEngine, const renderCalculation* pCalc, HFILE* phPipe,
                     clientWatch* pWatch, stripChores* pChores, unsigned int i) {
    struct choresOfTask {
        stripChores* p;
        clientWatch* pWatch;
        HFILE* phPipe;
        unsigned int i;
        bool bDone;
    } oChores{pChores, pWatch, phPipe, i, false};
    auto doChores = [](void* pv) {
        choresOfTask& o = *static_cast<choresOfTask*>(pv);
        // The connection is open and the first requests are on their way: watched from now on.
        {
            std::lock_guard<std::mutex> lock(o.pWatch->mtx);
            o.pWatch->hPipe = *o.phPipe;
        }
        o.p->run(o.i);
        o.pWatch->tLastLineNs.store(nowNs(), std::memory_order_relaxed);
        o.bDone = true;
    };
    if (!pWatch->bSilent) {
        pWatch->tLastLineNs.store(nowNs(), std::memory_order_relaxed);
        tlsClientWatch = pWatch;
        bool bOk = pEngine->computeRemoteLines(pCalc->apPipes[i], pCalc->pDescription, phPipe,
                                               doChores, &oChores);
        tlsClientWatch = nullptr;
        bool bCut = false;
        {
            std::lock_guard<std::mutex> lock(pWatch->mtx);
            bCut = oChores.bDone && pWatch->hPipe == 0;
            pWatch->hPipe = 0;
        }
        if ((!bOk || bCut) && *phPipe != 0) {
            DosClose(*phPipe);
            *phPipe = 0;
        }
    }
    if (!oChores.bDone)
        pChores->run(i);
}

// Computes the lines iFirst..iEnd-1 into the engine's strip through one remote client per
// pipe; false (with the message printed) when the clients left lines undelivered.
// The clients' connections stay open from strip to strip (apPipes[i] belongs to client i; 0
// before its first strip and after a failed conversation, which the next strip retries).
// Each task also does its share of the chores (compressing and writing the strips before).
bool computeRemoteStrip(stripEngine* pEngine, const renderCalculation* pCalc, workerPool* pPool,
                        HFILE* ahPipes, std::vector<clientWatch>& vWatches, remoteWatch* pWatch,
                        stripChores* pChores, unsigned int iFirst, unsigned int iEnd) {
    pEngine->beginPart(iFirst, iEnd, pCalc->iPipes);
    pWatch->beginPart(iFirst, iEnd);
    pPool->run([pEngine, pCalc, ahPipes, &vWatches, pChores](unsigned int i) {
        runRemoteClient(pEngine, pCalc, &ahPipes[i], &vWatches[i], pChores, i);
    });
    pWatch->endPart();
    unsigned int iMissing = 0;
    for (unsigned int j = iFirst; j < iEnd; j++)
        if (pEngine->pabCalculated[j] == 0)
            iMissing++;
    if (iMissing == 0)
        return true;
    if (pEngine->bNoPipe)
        failure("none of the calculation pipes could be reached%s%s", "");
    else
        failure("the calculation servers left %s lines undelivered%s",
                std::to_string(iMissing).c_str());
    return false;
}

} // namespace

namespace {

// The engine's view and line starts, and the two strip buffers; false when memory is lacking.
bool setUpEngine(const renderCalculation* pCalc, const renderView* pView, unsigned int iStrip,
                 stripEngine* pEngine, std::unique_ptr<unsigned char[]> apBuffers[2]) {
    std::size_t iStride = pView->iSizeX;
    std::size_t iBufferBytes = (std::size_t)iStrip * iStride;
    apBuffers[0].reset(new (std::nothrow) unsigned char[iBufferBytes]);
    apBuffers[1].reset(new (std::nothrow) unsigned char[iBufferBytes]);

    stripEngine& oEngine = *pEngine;
    oEngine.oView = pView->oView;
    oEngine.iSizeX = (int)pView->iSizeX;
    oEngine.iSizeY = (int)pView->iSizeY;
    oEngine.iMaxColors = pView->iMaxColors;
    oEngine.oColouring = pView->oColouring;
    if (!apBuffers[0] || !apBuffers[1] || !oEngine.allocateLines(1))
        return false;
    // Every line start once, before the first strip: by the running sum from the bottom line,
    // or, for a local picture of the remote rule, as the engine's remote requests form them.
    oEngine.beginRun(0);
    if (pView->bMultiplied && pCalc->iPipes == 0)
        for (unsigned int j = 0; j < pView->iSizeY; j++) {
            structRequest oRequest;
            oEngine.fillRequest(j, &oRequest);
            oEngine.pdLineStarts[2 * (std::size_t)j] = oRequest.dXa;
            oEngine.pdLineStarts[2 * (std::size_t)j + 1] = oRequest.dYa;
        }
    // A deep view is prepared here, before any thread runs (memory for its reference); through
    // the servers only by a client whose server refuses it, when it needs it.
    if (pCalc->iPipes == 0 && !oEngine.prepareDeep())
        return false;
    oEngine.iStride = iStride;
    oEngine.iStripRows = iStrip;
    oEngine.pView = pView;
    oEngine.iTopRow = pView->iParts != 0 ? pView->iPartTop : 0;
    oEngine.iRows = pView->iParts != 0 ? pView->iPartRows : pView->iSizeY;
    oEngine.apRows[0] = apBuffers[0].get();
    oEngine.apRows[1] = apBuffers[1].get();
    return true;
}

int threadsRefused(std::unique_ptr<progressBar>& pBar, unsigned int iThreads,
                   const std::system_error& e) {
    pBar.reset();
    return failure("cannot make %s calculation threads: %s", std::to_string(iThreads).c_str(),
                   e.what());
}

// Every line of the picture in one run of the pool (the engine's run begun), which makes the
// threads as it goes.
int renderLocal(stripEngine& oEngine, workerPool& oPool, pictureStream* pStream,
                std::vector<pieceCompressor>& vCompressors, std::unique_ptr<progressBar>& pBar) {
    stripPipeline oPipeline(oEngine, pStream, vCompressors);
    try {
        oPool.run([&oPipeline](unsigned int i) { oPipeline.work(i); },
                  [&oPipeline] { oPipeline.stop(); });
    } catch (const std::system_error& e) {
        return threadsRefused(pBar, oPool.size(), e);
    }
    pBar.reset();
    if (oPipeline.outOfMemory())
        return failure("not enough memory for strips of %s rows%s",
                       std::to_string(oEngine.iStripRows).c_str());
    return oPipeline.written() ? 0 : 1;
}

// Through the servers strip by strip, one client per task of the pool: the strip computed
// last, compressed by the next run's tasks; the strip compressed by the last run, written by
// the next run's first task (each empty when there is none).
int renderRemote(stripEngine& oEngine, const renderCalculation* pCalc, workerPool& oPool,
                 pictureStream* pStream, std::vector<pieceCompressor>& vCompressors,
                 std::unique_ptr<progressBar>& pBar) {
    std::vector<HFILE> vPipes(pCalc->iPipes, 0);
    // Every task of the pool has ended when a strip's run returns, so nothing uses the
    // pipes when they are closed.
    struct pipesCloser {
        std::vector<HFILE>& v;
        ~pipesCloser() {
            for (HFILE h : v)
                if (h != 0)
                    DosClose(h);
        }
    } oCloser{vPipes};
    // The clients are all made before the first strip: a client cannot be stopped while
    // it talks to its server.
    try {
        oPool.makeThreads();
    } catch (const std::system_error& e) {
        return threadsRefused(pBar, oPool.size(), e);
    }
    std::vector<clientWatch> vWatches(pCalc->iPipes);
    remoteWatch oWatch(oEngine, vWatches, pCalc->iPipeTimeout);
    const unsigned int iStrip = oEngine.iStripRows;
    const unsigned int iSizeX = (unsigned int)oEngine.iSizeX;
    stripPieces oBefore, oCompressed;
    // One above the strip's top line, down to the lowest line to compute.
    unsigned int iTop = (unsigned int)oEngine.iSizeY - oEngine.iTopRow;
    const unsigned int iBottom = iTop - oEngine.iRows;
    for (unsigned int k = 0; iTop > iBottom; k++) {
        unsigned int iRows = iTop - iBottom < iStrip ? iTop - iBottom : iStrip;
        stripChores oChores{pStream, oBefore, oCompressed, vCompressors};
        if (!computeRemoteStrip(&oEngine, pCalc, &oPool, vPipes.data(), vWatches, &oWatch, &oChores,
                                iTop - iRows, iTop))
            return 1;
        if (oChores.bWriteFailed)
            return 1;
        // The strip before is compressed now (its rows' buffer is free for the next
        // strip), the one before that written.
        std::swap(oCompressed, oBefore);
        if (pStream != nullptr)
            oBefore.split(oEngine.apRows[k % 2], iRows, oEngine.iStride, iSizeX, pieceRows(oEngine),
                          *oEngine.pView);
        iTop -= iRows;
    }
    // The last strip: compressed by the pool alone (whose first task writes the strip
    // before), then written.
    if (!oBefore.empty() || !oCompressed.empty()) {
        stripChores oChores{pStream, oBefore, oCompressed, vCompressors};
        oPool.run([&oChores](unsigned int i) { oChores.run(i); });
        if (oChores.bWriteFailed || (!oBefore.empty() && !oBefore.writeTo(pStream)))
            return 1;
    }
    return 0;
}

} // namespace

int renderStrips(const renderCalculation* pCalc, const renderView* pView, pictureStream* pStream,
                 bool bProgress) {
    unsigned int iStrip = stripRows(pView->iSizeX, pView->iSizeY);
    // A strip holds whole pieces of the picture (so that every strip is split on the picture's
    // pieces), of whole image rows when supersampled (K sample rows each), or the whole picture.
    const unsigned int iFactor = std::max(1u, pView->iSupersample);
    const std::size_t iUnit =
        (std::size_t)iFactor * (std::size_t)picturePieceRows((int)(pView->iSizeX / iFactor),
                                                             (int)(pView->iSizeY / iFactor));
    iStrip = (unsigned int)std::min<std::size_t>((iStrip + iUnit - 1) / iUnit * iUnit,
                                                 std::max(iFactor, pView->iSizeY));
    std::unique_ptr<unsigned char[]> apBuffers[2];
    stripEngine oEngine;
    if (!setUpEngine(pCalc, pView, iStrip, &oEngine, apBuffers))
        return failure("not enough memory for strips of %s rows%s", std::to_string(iStrip).c_str(),
                       pView->oView.isDeep() ? " and the deep view's reference" : "");
    std::atomic<std::uint64_t> iDone{0};
    oEngine.pDone = &iDone;
    std::unique_ptr<progressBar> pBar;
    if (bProgress)
        pBar.reset(new progressBar(&iDone, oEngine.iRows));
    int iResult = 0;
    {
        const unsigned int iThreads =
            pCalc->iPipes > 0 ? pCalc->iPipes : std::max(1u, pCalc->iThreads);
        workerPool oPool(iThreads);
        // A compressor (its deflate state, its output buffer) and a piece of each strip for
        // each task, but no more than there are processors: the memory stays what the strips
        // need, whatever the number of threads (1024 threads had made 1024 of each).
        std::vector<pieceCompressor> vCompressors(std::min(oPool.size(), calcProcessorCount()));
        if (pCalc->iPipes == 0)
            return renderLocal(oEngine, oPool, pStream, vCompressors, pBar);
        iResult = renderRemote(oEngine, pCalc, oPool, pStream, vCompressors, pBar);
    }
    pBar.reset();
    return iResult;
}
