// One connection of the calculation pipe protocol, seen from the server.
#include "server/connection.hpp"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

std::string format(const char* pszFormat, auto... args) {
    char ac[512];
    std::snprintf(ac, sizeof ac, pszFormat, args...);
    return ac;
}

} // namespace

bool connectionIo::calculate(pFctCalculateFractal pFct, const structRequest& o,
                             std::uint8_t* pabLine) {
    pFct(o.iSizeX, o.iMaxColors, o.iMaxIterations, pabLine, o.dLimit, o.dXdx, o.dYdx, o.dXa, o.dYa);
    return true;
}

bool isRefusal(connectionEnd eEnd) {
    switch (eEnd) {
    case connectionEnd::descriptionTooLong:
    case connectionEnd::descriptionUnterminated:
    case connectionEnd::unknownDescription:
    case connectionEnd::shortRequest:
    case connectionEnd::lineTooLong:
    case connectionEnd::tooFewColors:
    case connectionEnd::tooManyIterations:
        return true;
    default:
        return false;
    }
}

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
        if (o.sDescription.size() + 1 >= cbDescriptionMax) {
            o.eEnd = connectionEnd::descriptionTooLong;
            return false;
        }
        o.sDescription += c;
    }
}

// One request into abWire. False when the connection ended (o.eEnd says how).
bool readRequest(connectionIo& oIo, unsigned char (&abWire)[cbRequest], connectionResult& o) {
    // The first byte alone, so that the server knows when the request began: the client may
    // wait before a request, but must then send the whole of it in time.
    long n = oIo.readBytes(abWire, 1, readPhase::requestStart);
    long cbGot = n > 0 ? n : 0;
    if (n == 1) {
        long nRest = oIo.readBytes(abWire + 1, cbRequest - 1, readPhase::request);
        n = nRest < 0 ? -1 : 1 + nRest;
        cbGot = 1 + (nRest > 0 ? nRest : 0);
    }
    if (static_cast<std::size_t>(cbGot) < cbRequest && oIo.timedOut()) {
        o.eEnd = connectionEnd::timedOut;
        o.eTimedOutIn = cbGot == 0 ? timedOutIn::waitingForRequest : timedOutIn::request;
        o.cbPartial = static_cast<std::size_t>(cbGot);
        return false;
    }
    if (n < 0) {
        o.eEnd = connectionEnd::readFailed;
        return false;
    }
    if (n == 0) {
        o.eEnd = connectionEnd::closedByClient;
        return false;
    }
    if (static_cast<std::size_t>(n) < cbRequest) {
        o.eEnd = connectionEnd::shortRequest;
        o.cbPartial = static_cast<std::size_t>(n);
        return false;
    }
    return true;
}

// False when the server refuses the request (o.eEnd says why).
bool acceptRequest(const structRequest& oRequest, const connectionLimits& oLimits,
                   connectionResult& o) {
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
    if (oLimits.iMaxIterations != 0 && oRequest.iMaxIterations > oLimits.iMaxIterations) {
        o.eEnd = connectionEnd::tooManyIterations;
        o.oRefused = oRequest;
        o.iMaxIterations = oLimits.iMaxIterations;
        return false;
    }
    return true;
}

// Computes the requested line into abLine and writes it back. False when the connection ended
// (o.eEnd says how).
bool answerRequest(connectionIo& oIo, pFctCalculateFractal pFct, const structRequest& oRequest,
                   std::vector<std::uint8_t>& abLine, connectionResult& o) {
    if (abLine.size() < oRequest.iSizeX)
        abLine.resize(oRequest.iSizeX);
    if (oRequest.iSizeX == 0)
        return true;
    if (!oIo.calculate(pFct, oRequest, abLine.data())) {
        o.eEnd = connectionEnd::goneWhileComputed;
        return false;
    }
    if (!oIo.writeBytes(abLine.data(), oRequest.iSizeX)) {
        if (oIo.timedOut()) {
            o.eEnd = connectionEnd::timedOut;
            o.eTimedOutIn = timedOutIn::write;
        } else {
            o.eEnd = connectionEnd::writeFailed;
        }
        return false;
    }
    oIo.lineDelivered();
    return true;
}

} // namespace

void serveConnection(connectionIo& oIo, const std::vector<calcPlugin>& aPlugins,
                     const connectionLimits& oLimits, connectionResult& o) {
    try {
        if (!readDescription(oIo, o))
            return;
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

        std::vector<std::uint8_t> abLine;
        for (;;) {
            unsigned char abWire[cbRequest];
            if (!readRequest(oIo, abWire, o))
                return;
            structRequest oRequest = decodeRequest(abWire);
            if (!acceptRequest(oRequest, oLimits, o) ||
                !answerRequest(oIo, pFct, oRequest, abLine, o))
                return;
            ++o.iLines;
        }
    } catch (const std::bad_alloc&) {
        o.eEnd = connectionEnd::noMemory;
        return;
    }
}

std::string printableText(const std::string& s) {
    std::string sOut;
    for (unsigned char c : s) {
        if (sOut.size() >= 80) {
            sOut += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
            sOut += static_cast<char>(c);
        else
            sOut += format("\\x%02X", c);
    }
    return sOut;
}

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
        return format("request %llu refused: the client closed after %zu of %zu bytes",
                      static_cast<unsigned long long>(o.iLines + 1), o.cbPartial, cbRequest);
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
    default:
        pszHow = "closed after a refused request";
        break;
    }
    return format("%s, %llu lines, %s", sWhat.c_str(), static_cast<unsigned long long>(o.iLines),
                  pszHow);
}

std::string timeOutText(const connectionResult& o, unsigned iIdleSeconds,
                        unsigned iRequestSeconds) {
    const unsigned long long iRequest = static_cast<unsigned long long>(o.iLines + 1);
    switch (o.eTimedOutIn) {
    case timedOutIn::waitingForDescription:
        return format("ended after %u seconds without a byte from the client", iIdleSeconds);
    case timedOutIn::description:
        return format("the description was not complete within %u seconds (%zu bytes without "
                      "the zero byte)",
                      iRequestSeconds, o.sDescription.size());
    case timedOutIn::waitingForRequest:
        return format("ended after %u seconds in which the client asked for no line", iIdleSeconds);
    case timedOutIn::request:
        return format("request %llu was not complete within %u seconds (%zu of %zu bytes)",
                      iRequest, iRequestSeconds, o.cbPartial, cbRequest);
    case timedOutIn::write:
        return format("the client did not take the line of request %llu within %u seconds",
                      iRequest, iIdleSeconds);
    }
    return "";
}
