// One connection of the calculation pipe protocol, seen from the server.
//
// The client sends the description text of the fractal it wants, with its terminating zero
// byte, once; then any number of 52-byte requests (structRequest, little-endian). The server
// answers each request with the line's iSizeX colour indices in one write. Nothing else
// crosses the wire: no greeting, no status, no closing message. Input the server cannot serve
// ends that connection.
//
// A client may open the deep extension instead (common/deepRequest.hpp): a server with deep
// views (connectionLimits::pDeepViews) reads the view, prepares or shares it, answers with a
// status and then answers 4-byte line numbers; a server without them refuses the opening as
// an unknown description, as a server that knows only shallow lines does.
#pragma once

#include "common/calcRequest.hpp"
#include "common/deepPoint.hpp"
#include "common/deepRequest.hpp"
#include "server/deepViews.hpp"
#include "tessra/plugin.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Limits that keep one connection's memory bounded.
constexpr std::size_t cbDescriptionMax = 1024; // description bytes, its zero byte included
constexpr std::uint32_t iSizeXMax = 65536;     // pixels per requested line
// Limits of a deep view on top of those: its lines, the bits and texts of its start point and
// its step's exponent.
constexpr std::uint32_t iDeepSizeYMax = 1u << 24;
constexpr std::uint32_t iDeepPrecisionMax = 4 * cchDeepDigitsMax + 64;

// A plug-in the server offers, found by its description text.
struct calcPlugin {
    std::string sDescription;
    pFctCalculateFractal pFctCalculate;
    // The deep entry: all three, or all null.
    pFctPrepareDeep pFctPrepare = nullptr;
    pFctCalculateDeepLine pFctDeepLine = nullptr;
    pFctReleaseDeep pFctRelease = nullptr;
};

// What a read is for, so that the server can bound the time of each step.
enum class readPhase {
    descriptionStart, // the description's first byte: the client may take the idle time
    description,      // the rest of the description: bounded as a whole
    requestStart,     // a request's first byte: the client may take the idle time
    request,          // the rest of a request: bounded as a whole
};

// The byte stream of one connection.
class connectionIo {
public:
    virtual ~connectionIo() = default;
    // Reads cb bytes: returns cb, or fewer when the peer closed first; -1 on an error.
    virtual long readBytes(void* pBuffer, std::size_t cb, readPhase ePhase) = 0;
    // Writes cb bytes as one unit; false when they could not all be written.
    virtual bool writeBytes(const void* pBuffer, std::size_t cb) = 0;
    // Computes one line into pabLine (iSizeX bytes); false when the client went away meanwhile
    // and the computation was ended. The server runs it killable.
    virtual bool calculate(pFctCalculateFractal pFct, const structRequest& oRequest,
                           std::uint8_t* pabLine);
    // Computes line iLine of a prepared deep view the same way.
    virtual bool calculateDeep(pFctCalculateDeepLine pFct, const void* pPrepared,
                               std::uint32_t iLine, std::uint8_t* pabLine);
    // Whether the client has gone away; asked from other threads while a deep view is
    // prepared, so that a preparation nobody waits for any more stops.
    virtual bool clientGone() { return false; }
    // A line with pixels was delivered, or a deep view is ready: real work, which restarts the
    // idle time.
    virtual void lineDelivered() {}
    // True when the server's time limits ended the last read or write.
    virtual bool timedOut() const { return false; }
};

// What the server accepts beyond the protocol's own limits.
struct connectionLimits {
    std::uint32_t iMaxIterations = 0;    // a request above it is refused; 0: no limit
    deepViewCache* pDeepViews = nullptr; // the deep views held; null: no deep extension
};

// How a connection ended.
enum class connectionEnd {
    closedByClient,          // between two requests: the normal end
    descriptionTooLong,      // no zero byte within cbDescriptionMax bytes
    descriptionUnterminated, // the client closed before the zero byte
    unknownDescription,      // no plug-in has that description
    shortRequest,            // the client closed inside a request
    lineTooLong,             // iSizeX above iSizeXMax
    tooFewColors,            // iMaxColors below 2
    tooManyIterations,       // iMaxIterations above the server's limit
    readFailed,
    writeFailed,       // the client went away before it had the whole line
    goneWhileComputed, // the client went away while its line was computed
    timedOut,          // the server's time limits ended the connection (see eTimedOutIn)
    noMemory,
    deepRefused,   // the deep view was refused (eDeepStatus says why)
    lineOutside,   // a deep line number at or past the view's iSizeY
    shortDeepView, // the client closed inside the deep view
};

// Where the time limits ended a connection.
enum class timedOutIn {
    waitingForDescription, // no byte within the idle time-out
    description,           // the description not complete in time
    waitingForRequest,     // no line asked for within the idle time-out
    request,               // a request not complete in time
    write,                 // the client did not take its line in time
};

struct connectionResult {
    connectionEnd eEnd = connectionEnd::closedByClient;
    std::uint64_t iLines = 0;  // lines answered
    std::string sDescription;  // what the client sent as its description, possibly partial
    int iPlugin = -1;          // index of the chosen plug-in, -1 before one was chosen
    std::size_t cbPartial = 0; // bytes of a short or timed-out request
    structRequest oRefused{};  // the request that was refused (lineTooLong, tooFewColors,
                               // tooManyIterations)
    timedOutIn eTimedOutIn = timedOutIn::waitingForDescription; // for timedOut
    std::uint32_t iMaxIterations = 0;                           // the limit that refused a request
    bool bDeep = false;                                         // the deep extension was opened
    bool bDeepShared = false;                                   // its view was another connection's
    deepStatus eDeepStatus = deepStatus::ready;                 // for deepRefused
    std::string sDeepReason;        // for deepRefused: which limit, in words
    std::uint32_t iRefusedLine = 0; // for lineOutside
};

// True when the connection ended because of what the client sent (a refused request).
bool isRefusal(connectionEnd eEnd);

// Serves one connection until the client closes it or sends something it cannot serve. Reads
// the description byte by byte (the requests may follow it at once), then one request after
// the other; the line buffer grows to the largest iSizeX asked for, at most iSizeXMax bytes.
connectionResult serveConnection(connectionIo& oIo, const std::vector<calcPlugin>& aPlugins,
                                 const connectionLimits& oLimits = {});
// The same, filling oResult as it goes, so that whoever ends the serving thread in the middle
// of a line knows what the connection had done.
void serveConnection(connectionIo& oIo, const std::vector<calcPlugin>& aPlugins,
                     const connectionLimits& oLimits, connectionResult& oResult);

// The description as it may be printed: control bytes and non-ASCII bytes escaped, at most
// 80 characters.
std::string printableText(const std::string& s);

// One line of text for the log: why the request was refused (for isRefusal ends).
std::string refusalText(const connectionResult& oResult);
// One line of text for the log: what the connection did and how it ended.
std::string endText(const connectionResult& oResult, const std::vector<calcPlugin>& aPlugins);
// For a timedOut end: which limit ended it, with the seconds it allowed.
std::string timeOutText(const connectionResult& oResult, unsigned iIdleSeconds,
                        unsigned iRequestSeconds);
