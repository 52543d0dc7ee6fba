// One connection of the calculation pipe protocol, seen from the server.
#include "server/connection.hpp"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Serves one pipe client from its opening text to the end of the connection and turns the outcome
// into log texts. The opening text either names a plug-in, whose lines are then computed request
// by request, or opens a deep view, which is checked, prepared through a shared cache and then
// asked for line by line. Each step returns false once the connection is over, having put the
// cause into the connectionResult that all steps share. The text functions at the end work from
// that result alone, plus the plug-in list or the time limits, so whatever they print must have
// been stored there first.
std::string format(const char* pszFormat, auto... args) {
    // Longer texts are cut to 511 characters plus the zero, which snprintf always writes here.
    // Callers with text from a client shorten it first through printableText.
    char ac[512];
    // The arguments go through C varargs, so their types must match the format exactly. That is
    // why callers cast to unsigned or unsigned long long and pass strings as c_str().
    std::snprintf(ac, sizeof ac, pszFormat, args...);
    return ac;
}

} // namespace

// answerRequest takes false to mean that the client went away during the computation. This
// implementation runs the plug-in to its end on the calling thread and so has nothing but true to
// report.
bool connectionIo::calculate(pFctCalculateFractal pFct, const structRequest& o,
                             std::uint8_t* pabLine) {
    pFct(o.iSizeX, o.iMaxColors, o.iMaxIterations, pabLine, o.dLimit, o.dXdx, o.dYdx, o.dXa, o.dYa);
    return true;
}

// Same contract as calculate: false would end the connection as goneWhileComputed. pPrepared has
// to stay held by the caller for the whole call, which serveDeep ensures with its heldDeepView.
bool connectionIo::calculateDeep(pFctCalculateDeepLine pFct, const void* pPrepared,
                                 std::uint32_t iLine, std::uint8_t* pabLine) {
    pFct(pPrepared, iLine, pabLine);
    return true;
}

// Separates ends the server decided on, because of what the client sent, from closing, failures
// and time limits. The cases are the same ones refusalText has words for; a new refusal must be
// added in both places, as the default here silently counts it as none.
bool isRefusal(connectionEnd eEnd) {
    switch (eEnd) {
    case connectionEnd::descriptionTooLong:
    case connectionEnd::descriptionUnterminated:
    case connectionEnd::unknownDescription:
    case connectionEnd::shortRequest:
    case connectionEnd::lineTooLong:
    case connectionEnd::tooFewColors:
    case connectionEnd::tooManyIterations:
    case connectionEnd::deepRefused:
    case connectionEnd::lineOutside:
    case connectionEnd::shortDeepView:
        return true;
    default:
        return false;
    }
}

// Convenience form for callers that need the result just at the end. If an exception leaves the
// other overload, the result gathered here is lost, whereas a caller who passes its own object
// still has it.
connectionResult serveConnection(connectionIo& oIo, const std::vector<calcPlugin>& aPlugins,
                                 const connectionLimits& oLimits) {
    connectionResult o;
    serveConnection(oIo, aPlugins, oLimits, o);
    return o;
}

namespace {

// The description: byte by byte up to its zero, since the first request may follow in the
// same packet and a read must never take bytes beyond the zero. False when the connection
// ended (o.eEnd says how).
bool readDescription(connectionIo& oIo, connectionResult& o) {
    for (;;) {
        char c;
        // The phase tells the reader whether the client has yet to begin or is already in the
        // middle of its text, so that different time limits can apply.
        long n = oIo.readBytes(
            &c, 1, o.sDescription.empty() ? readPhase::descriptionStart : readPhase::description);
        // The time limits end the connection under a read, or just before one (which then
        // fails).
        if (n <= 0 && oIo.timedOut()) {
            o.eEnd = connectionEnd::timedOut;
            o.eTimedOutIn = o.sDescription.empty() ? timedOutIn::waitingForDescription
                                                   : timedOutIn::description;
            return false;
        }
        // Tested after the time limit, because a read that the limit broke off may also report an
        // error and would otherwise be logged as a failed read.
        if (n < 0) {
            o.eEnd = connectionEnd::readFailed;
            return false;
        }
        if (n == 0) {
            // Closing before the first byte is no refusal: a server that checks whether the
            // name is taken connects and closes like that.
            o.eEnd = o.sDescription.empty() ? connectionEnd::closedByClient
                                            : connectionEnd::descriptionUnterminated;
            return false;
        }
        if (c == '\0')
            return true;
        // One place is kept for the zero byte: if the maximum were 8, seven characters would be
        // stored and an eighth one that is not zero would end the connection.
        if (o.sDescription.size() + 1 >= cbDescriptionMax) {
            o.eEnd = connectionEnd::descriptionTooLong;
            return false;
        }
        o.sDescription += c;
    }
}

// One request of cb bytes into pabWire. False when the connection ended (o.eEnd says how).
bool readRequest(connectionIo& oIo, unsigned char* abWire, std::size_t cb, connectionResult& o) {
    // The first byte alone, so that the server knows when the request began: the client may
    // wait before a request, but must then send the whole of it in time.
    long n = oIo.readBytes(abWire, 1, readPhase::requestStart);
    long cbGot = n > 0 ? n : 0;
    if (n == 1) {
        // This call is expected to gather all the remaining bytes; fewer mean that the client
        // closed or the time ran out. With cb = 4 and 2 bytes from this read, n becomes 3 and the
        // request counts as short.
        long nRest = oIo.readBytes(abWire + 1, cb - 1, readPhase::request);
        n = nRest < 0 ? -1 : 1 + nRest;
        // cbGot is kept beside n because n turns to -1 when the second read fails, while the time
        // limit's report still needs the byte that did arrive.
        cbGot = 1 + (nRest > 0 ? nRest : 0);
    }
    // A complete request is served even if the limit has expired meanwhile, hence the test of
    // cbGot against cb before timedOut is asked.
    if (static_cast<std::size_t>(cbGot) < cb && oIo.timedOut()) {
        o.eEnd = connectionEnd::timedOut;
        o.eTimedOutIn = cbGot == 0 ? timedOutIn::waitingForRequest : timedOutIn::request;
        o.cbPartial = static_cast<std::size_t>(cbGot);
        return false;
    }
    if (n < 0) {
        o.eEnd = connectionEnd::readFailed;
        return false;
    }
    // No byte of a new request has come, so the client closed between two requests, which is the
    // normal end and no refusal.
    if (n == 0) {
        o.eEnd = connectionEnd::closedByClient;
        return false;
    }
    if (static_cast<std::size_t>(n) < cb) {
        o.eEnd = connectionEnd::shortRequest;
        o.cbPartial = static_cast<std::size_t>(n);
        return false;
    }
    return true;
}

// False when the server refuses the request (o.eEnd says why).
bool acceptRequest(const structRequest& oRequest, const connectionLimits& oLimits,
                   connectionResult& o) {
    // Has to come before answerRequest, which sizes its buffer by iSizeX. A width of 0 passes here
    // and is dealt with there.
    if (oRequest.iSizeX > iSizeXMax) {
        o.eEnd = connectionEnd::lineTooLong;
        o.oRefused = oRequest;
        return false;
    }
    if (oRequest.iMaxColors < 2) {
        o.eEnd = connectionEnd::tooFewColors;
        o.oRefused = oRequest;
        return false;
    }
    // A limit of 0 means that there is none.
    if (oLimits.iMaxIterations != 0 && oRequest.iMaxIterations > oLimits.iMaxIterations) {
        o.eEnd = connectionEnd::tooManyIterations;
        o.oRefused = oRequest;
        // The limit is copied because refusalText sees just the result and not the limits.
        o.iMaxIterations = oLimits.iMaxIterations;
        return false;
    }
    return true;
}

// Declared ahead because answerRequest, which comes before the definition, uses it.
bool writeLine(connectionIo& oIo, const std::uint8_t* pabLine, std::uint32_t cb,
               connectionResult& o);

// Computes the requested line into abLine and writes it back. False when the connection ended
// (o.eEnd says how).
bool answerRequest(connectionIo& oIo, pFctCalculateFractal pFct, const structRequest& oRequest,
                   std::vector<std::uint8_t>& abLine, connectionResult& o) {
    // The buffer grows and never shrinks, so a run of requests of equal width allocates once.
    // After a wider line it may be longer than the present one, which is why iSizeX and not its
    // size decides how much is written.
    if (abLine.size() < oRequest.iSizeX)
        abLine.resize(oRequest.iSizeX);
    // An empty line is answered with no bytes at all: the plug-in is not called, yet the caller
    // counts the request among the lines.
    if (oRequest.iSizeX == 0)
        return true;
    if (!oIo.calculate(pFct, oRequest, abLine.data())) {
        o.eEnd = connectionEnd::goneWhileComputed;
        return false;
    }
    return writeLine(oIo, abLine.data(), oRequest.iSizeX, o);
}

// Writes a computed line. False when the connection ended (o.eEnd says how).
bool writeLine(connectionIo& oIo, const std::uint8_t* pabLine, std::uint32_t cb,
               connectionResult& o) {
    if (!oIo.writeBytes(pabLine, cb)) {
        if (oIo.timedOut()) {
            o.eEnd = connectionEnd::timedOut;
            o.eTimedOutIn = timedOutIn::write;
        } else {
            o.eEnd = connectionEnd::writeFailed;
        }
        return false;
    }
    // Reported after the whole line has been written, since this is what starts the idle time
    // anew.
    oIo.lineDelivered();
    return true;
}

// Reads cb bytes of the deep view; false when the connection ended (o.eEnd says how).
bool readDeepPart(connectionIo& oIo, void* pBuffer, std::size_t cb, connectionResult& o) {
    // A part of zero bytes is complete without a read. The phase is the one of the plain
    // description, so the result's bDeep has to tell the two apart in timeOutText.
    long n = cb == 0 ? 0 : oIo.readBytes(pBuffer, cb, readPhase::description);
    if (static_cast<std::size_t>(n > 0 ? n : 0) == cb)
        return true;
    if (oIo.timedOut()) {
        o.eEnd = connectionEnd::timedOut;
        o.eTimedOutIn = timedOutIn::description;
    } else {
        // A count below cb without an error means that the client closed inside the view; 0 bytes
        // count as that too, because the opening text has already announced a view.
        o.eEnd = n < 0 ? connectionEnd::readFailed : connectionEnd::shortDeepView;
    }
    return false;
}

// Whether a text is a number's characters only, as the deep entry reads them.
bool numberText(const std::string& s) {
    // This checks the characters and not the grammar: "1.5e-3" passes, but so does "--e". The zero
    // byte needs its own test because strchr finds the terminator of the list when asked for it.
    for (char c : s)
        if (std::strchr("0123456789abcdefABCDEFxXpP+-.", c) == nullptr || c == '\0')
            return false;
    return !s.empty();
}

// Why the server does not take the view, in words; empty when it does.
std::string deepLimitText(const deepHeader& h, const connectionLimits& oLimits) {
    // Unlike in a plain request, a width of 0 is refused here. These checks run before anything is
    // allocated by the header's values, so the later buffer sizes rest on them.
    if (h.iSizeX == 0 || h.iSizeX > iSizeXMax)
        return format("iSizeX %u is not from 1 to %u", unsigned(h.iSizeX), unsigned(iSizeXMax));
    if (h.iSizeY == 0 || h.iSizeY > iDeepSizeYMax)
        return format("iSizeY %u is not from 1 to %u", unsigned(h.iSizeY), unsigned(iDeepSizeYMax));
    if (h.iMaxColors < 2)
        return format("iMaxColors %u is below 2", unsigned(h.iMaxColors));
    if (oLimits.iMaxIterations != 0 && h.iMaxIterations > oLimits.iMaxIterations)
        return format("iMaxIterations %u is above the limit %u", unsigned(h.iMaxIterations),
                      unsigned(oLimits.iMaxIterations));
    if (h.iPrecision > iDeepPrecisionMax)
        return format("iPrecision %u is above %u", unsigned(h.iPrecision),
                      unsigned(iDeepPrecisionMax));
    if (h.iStepExp > iDeepExponentMax || h.iStepExp < -iDeepExponentMax)
        return format("iStepExp %lld is beyond %lld", static_cast<long long>(h.iStepExp),
                      iDeepExponentMax);
    // The lengths count the bytes without a terminator, hence a highest length one below
    // cbDescriptionMax, the same as readDescription allows.
    if (h.cbDescription == 0 || h.cbDescription >= cbDescriptionMax)
        return format("the description's length %u is not from 1 to %zu", unsigned(h.cbDescription),
                      cbDescriptionMax - 1);
    if (h.cbXa == 0 || h.cbXa > cchDeepDigitsMax || h.cbYa == 0 || h.cbYa > cchDeepDigitsMax)
        return format("the start point's texts (%u and %u bytes) are not from 1 to %zu bytes",
                      unsigned(h.cbXa), unsigned(h.cbYa), cchDeepDigitsMax);
    return "";
}

// Writes the status of the deep view; false when the connection ended (o.eEnd says how).
bool writeDeepStatus(connectionIo& oIo, deepStatus e, connectionResult& o) {
    unsigned char ab[cbDeepStatus];
    encodeU32(static_cast<std::uint32_t>(e), ab);
    if (oIo.writeBytes(ab, sizeof ab))
        return true;
    o.eEnd = oIo.timedOut() ? connectionEnd::timedOut : connectionEnd::writeFailed;
    // Set on a failed write as well, where it has no effect, since eTimedOutIn matters just when
    // eEnd is timedOut.
    o.eTimedOutIn = timedOutIn::write;
    return false;
}

// Refuses the deep view with eStatus: the status, then the end of the connection.
void refuseDeep(connectionIo& oIo, deepStatus eStatus, std::string sReason, connectionResult& o) {
    // If the status cannot be delivered, the result keeps the write's failure or time-out as the
    // end, and the refusal with its reason is not recorded.
    if (!writeDeepStatus(oIo, eStatus, o))
        return;
    o.eEnd = connectionEnd::deepRefused;
    o.eDeepStatus = eStatus;
    o.sDeepReason = std::move(sReason);
}

// The view a user holds, left when its frame goes (also when a kill unwinds it).
struct heldDeepView {
    deepViewCache* pCache = nullptr;
    deepViewCache::entry* pEntry = nullptr;
    ~heldDeepView() {
        if (pEntry != nullptr)
            pCache->release(pEntry);
    }
};

// A deep connection after its opening text: the view, its status, then its lines.
void serveDeep(connectionIo& oIo, const std::vector<calcPlugin>& aPlugins,
               const connectionLimits& oLimits, connectionResult& o) {
    // Set before the first read, so that even an early end is described as that of a deep view.
    o.bDeep = true;
    unsigned char abHeader[cbDeepHeader];
    if (!readDeepPart(oIo, abHeader, sizeof abHeader, o))
        return;
    const deepHeader h = decodeDeepHeader(abHeader);
    // Must precede the reading of the rest: the lengths in the header decide how much memory is
    // taken and how many bytes are awaited.
    std::string sLimit = deepLimitText(h, oLimits);
    if (!sLimit.empty()) {
        refuseDeep(oIo, deepStatus::outOfLimits, sLimit, o);
        return;
    }
    // The view's bytes as they came are its key: the same view from another client shares it.
    std::string sKey(reinterpret_cast<const char*>(abHeader), sizeof abHeader);
    // The sum is formed in std::size_t. With lengths 10, 20 and 30 it is 60, and behind the header
    // the description starts at 0, the first number at 10 and the second at 30.
    const std::size_t cbRest = std::size_t(h.cbDescription) + h.cbXa + h.cbYa;
    sKey.resize(sizeof abHeader + cbRest);
    if (!readDeepPart(oIo, &sKey[sizeof abHeader], cbRest, o))
        return;
    std::string sDescription = sKey.substr(sizeof abHeader, h.cbDescription);
    std::string sXa = sKey.substr(sizeof abHeader + h.cbDescription, h.cbXa);
    std::string sYa = sKey.substr(sizeof abHeader + h.cbDescription + h.cbXa, h.cbYa);
    // Replaces the opening text, so that the result names the plug-in the client asked for.
    o.sDescription = sDescription;
    // The loop relies on iPlugin being negative at the start and stops at the first match. A
    // plug-in with the right description but no prepare function is passed over, so a later one of
    // the same name may still serve.
    for (std::size_t i = 0; i < aPlugins.size() && o.iPlugin < 0; ++i)
        if (aPlugins[i].sDescription == sDescription && aPlugins[i].pFctPrepare != nullptr)
            o.iPlugin = static_cast<int>(i);
    if (o.iPlugin < 0) {
        refuseDeep(
            oIo, deepStatus::noDeepEntry,
            format("no plug-in with the deep entry is \"%s\"", printableText(sDescription).c_str()),
            o);
        return;
    }
    // Done before the texts reach the plug-in as C strings: a zero byte within one would cut it
    // short there, and numberText rejects it.
    if (!numberText(sXa) || !numberText(sYa)) {
        refuseDeep(oIo, deepStatus::outOfLimits, "the start point's texts are not numbers", o);
        return;
    }
    const calcPlugin& oPlugin = aPlugins[o.iPlugin];
    // The braces zero every member that is not set below.
    deepView v{};
    v.cbSize = sizeof v;
    v.iSizeX = h.iSizeX;
    v.iSizeY = h.iSizeY;
    v.iMaxColors = h.iMaxColors;
    v.iMaxIterations = h.iMaxIterations;
    v.dLimit = h.dLimit;
    // These pointers borrow from the local strings, which therefore must not be changed or go out
    // of scope while the view is in use.
    v.pszXa = sXa.c_str();
    v.pszYa = sYa.c_str();
    v.iPrecision = h.iPrecision;
    v.dXdxMant = h.dXdxMant;
    v.dYdxMant = h.dYdxMant;
    v.iStepExp = h.iStepExp;
    // Declared before acquire, so that every later return, and an exception too, gives the entry
    // back.
    heldDeepView oHeld;
    oHeld.pCache = oLimits.pDeepViews;
    deepStatus eStatus = deepStatus::ready;
    bool bGone = false;
    // Preparing can take long, so the callback lets the cache find out whether the client is still
    // there. Three outcomes follow: the client has gone, no entry with the reason in eStatus, or
    // an entry to be released.
    oHeld.pEntry = oLimits.pDeepViews->acquire(
        sKey, oPlugin.pFctPrepare, oPlugin.pFctRelease, v, [&oIo] { return oIo.clientGone(); },
        &eStatus, &bGone, &o.bDeepShared);
    // Tested before the null entry, because a client that has gone is to be sent no status.
    if (bGone) {
        o.eEnd = connectionEnd::goneWhileComputed;
        return;
    }
    if (oHeld.pEntry == nullptr) {
        refuseDeep(oIo, eStatus,
                   eStatus == deepStatus::busy ? "the server holds as many deep views as it may"
                                               : "the plug-in could not prepare it",
                   o);
        return;
    }
    // The client gets this status before any line, so it must be written before the first request
    // is read.
    if (!writeDeepStatus(oIo, deepStatus::ready, o))
        return;
    // The preparation was work for the client: the idle time starts anew.
    oIo.lineDelivered();
    // The key is not needed after acquire, while the connection may stay open for long. clear
    // alone would keep the capacity, so shrink_to_fit asks for the memory to be given back.
    sKey.clear();
    sKey.shrink_to_fit();
    // Belongs to the cache entry and is used just as long as oHeld keeps that entry.
    const void* pPrepared = deepViewCache::prepared(oHeld.pEntry);
    // The width is fixed by the view, so one buffer serves all lines, and it is never empty
    // because width 0 was refused above.
    std::vector<std::uint8_t> abLine(h.iSizeX);
    for (;;) {
        unsigned char abWire[cbDeepLineRequest];
        if (!readRequest(oIo, abWire, sizeof abWire, o))
            return;
        std::uint32_t iLine = decodeU32(abWire);
        if (iLine >= h.iSizeY) {
            o.eEnd = connectionEnd::lineOutside;
            o.iRefusedLine = iLine;
            return;
        }
        if (!oIo.calculateDeep(oPlugin.pFctDeepLine, pPrepared, iLine, abLine.data())) {
            o.eEnd = connectionEnd::goneWhileComputed;
            return;
        }
        if (!writeLine(oIo, abLine.data(), h.iSizeX, o))
            return;
        ++o.iLines;
    }
}

} // namespace

// Fills the caller's object as it goes, so the plug-in and the number of lines reached can still
// be read after an exception. The object should come in fresh: the description is appended to and
// iPlugin must be negative.
void serveConnection(connectionIo& oIo, const std::vector<calcPlugin>& aPlugins,
                     const connectionLimits& oLimits, connectionResult& o) {
    try {
        if (!readDescription(oIo, o))
            return;
        // Without a cache the opening text has no special meaning and is looked up like any other
        // description.
        if (oLimits.pDeepViews != nullptr && o.sDescription == szDeepOpening) {
            serveDeep(oIo, aPlugins, oLimits, o);
            return;
        }
        // The first plug-in with an exactly equal description wins; the comparison respects case
        // and blanks.
        for (std::size_t i = 0; i < aPlugins.size(); ++i) {
            if (aPlugins[i].sDescription == o.sDescription) {
                o.iPlugin = static_cast<int>(i);
                break;
            }
        }
        if (o.iPlugin < 0) {
            o.eEnd = connectionEnd::unknownDescription;
            return;
        }
        const pFctCalculateFractal pFct = aPlugins[o.iPlugin].pFctCalculate;

        // Kept outside the loop so that its memory is reused from request to request.
        std::vector<std::uint8_t> abLine;
        for (;;) {
            unsigned char abWire[cbRequest];
            if (!readRequest(oIo, abWire, cbRequest, o))
                return;
            structRequest oRequest = decodeRequest(abWire);
            if (!acceptRequest(oRequest, oLimits, o) ||
                !answerRequest(oIo, pFct, oRequest, abLine, o))
                return;
            // Counts answered requests, so a refused or broken one is number iLines + 1 in the
            // texts below.
            ++o.iLines;
        }
    } catch (const std::bad_alloc&) {
        // Other exceptions pass through to the caller. The lines already counted in o remain.
        o.eEnd = connectionEnd::noMemory;
        return;
    }
}

std::string printableText(const std::string& s) {
    std::string sOut;
    // Taken as unsigned, since a negative char would print as more than two hex digits in the
    // escape.
    for (unsigned char c : s) {
        // Tested before each character, so exactly 80 plain characters stay without dots. An
        // escape begun at 79 still fits whole, which makes 83 plus the dots, 86 at most.
        if (sOut.size() >= 80) {
            sOut += "...";
            break;
        }
        // Backslash and quote are escaped although printable, so that an escape can't be confused
        // with sent text and the quotes around the result stay unambiguous: a quote becomes \x22,
        // a line feed \x0A.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
            sOut += static_cast<char>(c);
        else
            sOut += format("\\x%02X", c);
    }
    return sOut;
}

// Empty for an end that isRefusal does not count as a refusal. The numbers come from oRefused,
// which acceptRequest fills for its three cases alone.
std::string refusalText(const connectionResult& o) {
    const structRequest& r = o.oRefused;
    switch (o.eEnd) {
    case connectionEnd::descriptionTooLong:
        return format("description refused: no zero byte within %zu bytes", cbDescriptionMax);
    case connectionEnd::descriptionUnterminated:
        return format("description refused: the client closed after %zu bytes without the "
                      "zero byte",
                      o.sDescription.size());
    case connectionEnd::unknownDescription:
        return format("description refused: no plug-in is \"%s\"",
                      printableText(o.sDescription).c_str());
    case connectionEnd::shortRequest:
        // With 3 lines answered this speaks of request 4. bDeep picks the full size, because the
        // two kinds of request differ in length.
        return format("request %llu refused: the client closed after %zu of %zu bytes",
                      static_cast<unsigned long long>(o.iLines + 1), o.cbPartial,
                      o.bDeep ? cbDeepLineRequest : cbRequest);
    case connectionEnd::deepRefused:
        return format("deep view refused (status %u): %s", unsigned(o.eDeepStatus),
                      o.sDeepReason.c_str());
    case connectionEnd::lineOutside:
        return format("request %llu refused: line %u is outside the deep view",
                      static_cast<unsigned long long>(o.iLines + 1), unsigned(o.iRefusedLine));
    case connectionEnd::shortDeepView:
        return "deep view refused: the client closed before the whole view";
    case connectionEnd::lineTooLong:
        return format("request %llu refused: iSizeX %u is above %u",
                      static_cast<unsigned long long>(o.iLines + 1), unsigned(r.iSizeX),
                      unsigned(iSizeXMax));
    case connectionEnd::tooFewColors:
        return format("request %llu refused: iMaxColors %u is below 2",
                      static_cast<unsigned long long>(o.iLines + 1), unsigned(r.iMaxColors));
    case connectionEnd::tooManyIterations:
        return format("request %llu refused: iMaxIterations %u is above the limit %u",
                      static_cast<unsigned long long>(o.iLines + 1), unsigned(r.iMaxIterations),
                      unsigned(o.iMaxIterations));
    default:
        return "";
    }
}

// aPlugins must be the list the connection was served with, since iPlugin is an index into it.
std::string endText(const connectionResult& o, const std::vector<calcPlugin>& aPlugins) {
    std::string sWhat;
    if (o.iPlugin >= 0) {
        sWhat += '"';
        sWhat += printableText(aPlugins[o.iPlugin].sDescription);
        sWhat += '"';
    } else {
        sWhat += "no plug-in";
    }
    const char* pszHow = "";
    switch (o.eEnd) {
    case connectionEnd::closedByClient:
        pszHow = "closed by the client";
        break;
    case connectionEnd::readFailed:
        pszHow = "reading failed";
        break;
    case connectionEnd::writeFailed:
        pszHow = "the client went away before it had the whole line";
        break;
    case connectionEnd::goneWhileComputed:
        pszHow = "the client went away while its line was computed; the computation ended";
        break;
    case connectionEnd::timedOut:
        pszHow = "ended by the server's time limit";
        break;
    case connectionEnd::noMemory:
        pszHow = "out of memory";
        break;
    // The refusals land here together; refusalText gives the particular reason.
    default:
        pszHow = "closed after a refused request";
        break;
    }
    return format("%s%s, %llu lines, %s", sWhat.c_str(),
                  o.bDeep ? (o.bDeepShared ? " deep view (shared)" : " deep view") : "",
                  static_cast<unsigned long long>(o.iLines), pszHow);
}

// Meant for results whose eEnd is timedOut. The idle seconds go with waiting for the client to
// begin and with writing a line, the request seconds with a description, view or request already
// begun.
std::string timeOutText(const connectionResult& o, unsigned iIdleSeconds,
                        unsigned iRequestSeconds) {
    const unsigned long long iRequest = static_cast<unsigned long long>(o.iLines + 1);
    switch (o.eTimedOutIn) {
    case timedOutIn::waitingForDescription:
        return format("ended after %u seconds without a byte from the client", iIdleSeconds);
    case timedOutIn::description:
        // readDeepPart reports the same phase as the plain description, and here a count of bytes
        // without the zero would make no sense.
        if (o.bDeep)
            return format("the deep view was not complete within %u seconds", iRequestSeconds);
        return format("the description was not complete within %u seconds (%zu bytes without "
                      "the zero byte)",
                      iRequestSeconds, o.sDescription.size());
    case timedOutIn::waitingForRequest:
        return format("ended after %u seconds in which the client asked for no line", iIdleSeconds);
    case timedOutIn::request:
        return format("request %llu was not complete within %u seconds (%zu of %zu bytes)",
                      iRequest, iRequestSeconds, o.cbPartial,
                      o.bDeep ? cbDeepLineRequest : cbRequest);
    case timedOutIn::write:
        return format("the client did not take the line of request %llu within %u seconds",
                      iRequest, iIdleSeconds);
    }
    return "";
}
