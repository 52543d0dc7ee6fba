// The server's handling of one connection, driven in-process with scripted bytes.
#include "server/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A plug-in whose lines show every parameter it received: byte k is a mix of k and the
// request, so a wrong field or a wrong order changes the bytes.
void fakeLine(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t iMaxIterations,
              std::uint8_t* pabLine, double dLimit, double dXdx, double dYdx, double dXa,
              double dYa) {
    // The request fields are weighted so that swapping two of them changes the sum. For the values
    // of request() it is 100 + 8 * 0.25 + 16 * 0.125 + 32 * -2 + 64 * 0.5 = 72, and with 7
    // iterations byte k is (k + 79) % iMaxColors. The sum must not be negative, because converting
    // a negative double to an unsigned type is undefined, and iMaxColors must not be 0.
    for (std::uint32_t k = 0; k < iSizeX; ++k)
        pabLine[k] = static_cast<std::uint8_t>(
            (k + iMaxIterations +
             static_cast<std::uint32_t>(dLimit + 8 * dXdx + 16 * dYdx + 32 * dXa + 64 * dYa)) %
            iMaxColors);
}

// Uses nothing but the width and writes a constant, so a line from this plug-in cannot be mistaken
// for the pattern of fakeLine.
void otherLine(std::uint32_t iSizeX, std::uint32_t, std::uint32_t, std::uint8_t* pabLine, double,
               double, double, double, double) {
    for (std::uint32_t k = 0; k < iSizeX; ++k)
        pabLine[k] = 0xEE;
}

// The order matters: the tests compare iPlugin with the position in this list, 0 for "fake" and 1
// for "other".
std::vector<calcPlugin> plugins() {
    return {{"fake", fakeLine}, {"other", otherLine}};
}

// The client's bytes, handed out in pieces of at most iChunk bytes per read; the server's
// writes are collected.
class scriptedIo : public connectionIo {
public:
    // iChunkNew must be at least 1, since a piece of 0 bytes would keep the loop in readBytes from
    // advancing. The default of 1048576 bytes hands out an ordinary read in one piece.
    explicit scriptedIo(std::string sInputNew, std::size_t iChunkNew = 1 << 20)
        : sInput(std::move(sInputNew)), iChunk(iChunkNew) {}
    long readBytes(void* p, std::size_t cb, readPhase ePhase) override {
        // Recorded before anything is copied, so a read that finds the input used up leaves its
        // phase here too.
        aePhases.push_back(ePhase);
        std::size_t cbDone = 0;
        // Joins pieces until cb bytes are there or the input ends. A result below cb, down to 0,
        // is therefore how the end of the input shows to the caller; this class itself never
        // returns a negative value.
        while (cbDone < cb && iPos < sInput.size()) {
            std::size_t n = std::min({cb - cbDone, iChunk, sInput.size() - iPos});
            std::memcpy(static_cast<char*>(p) + cbDone, sInput.data() + iPos, n);
            iPos += n;
            cbDone += n;
        }
        // Keeps the largest size asked for, not the size delivered, so that a request for too many
        // bytes shows even when the input was too short to fill it.
        cbMostAsked = std::max(cbMostAsked, cb);
        return static_cast<long>(cbDone);
    }
    bool writeBytes(const void* p, std::size_t cb) override {
        // A refused write is neither stored nor counted down, so once the counter is 0 the writes
        // after it fail as well.
        if (iWritesBeforeFailure == 0)
            return false;
        --iWritesBeforeFailure;
        // One element per call, which lets the tests check where one write ends and the next
        // begins, not just the joined bytes.
        asWrites.emplace_back(static_cast<const char*>(p), cb);
        return true;
    }

    std::string sInput;
    std::size_t iChunk;
    std::size_t iPos = 0;
    std::size_t cbMostAsked = 0;
    std::vector<readPhase> aePhases;
    // Large enough that writes succeed unless a test sets a smaller number.
    int iWritesBeforeFailure = 1 << 30;
    std::vector<std::string> asWrites;
};

// The doubles are exact binary fractions or whole numbers, so they take part in the sum of
// fakeLine without rounding. Tests vary only the width and the number of colours, or change a
// field afterwards.
structRequest request(std::uint32_t iSizeX, std::uint32_t iMaxColors = 256) {
    structRequest o{};
    o.iSizeX = iSizeX;
    o.iMaxIterations = 7;
    o.dLimit = 100;
    o.dXa = -2;
    o.dYa = 0.5;
    o.dXdx = 0.25;
    o.dYdx = 0.125;
    o.iMaxColors = iMaxColors;
    return o;
}

// The length is given explicitly because the encoded request contains zero bytes, at which a
// string built from the pointer alone would stop.
std::string wire(const structRequest& o) {
    unsigned char ab[cbRequest];
    encodeRequest(o, ab);
    return std::string(reinterpret_cast<char*>(ab), cbRequest);
}

// Calls the plug-in directly with the fields of the request. A reply equal to this shows that the
// fields survived encoding, decoding and the order of the arguments. A width of 0 gives an empty
// string.
std::string expectedLine(const structRequest& o) {
    std::string s(o.iSizeX, '\0');
    fakeLine(o.iSizeX, o.iMaxColors, o.iMaxIterations, reinterpret_cast<std::uint8_t*>(s.data()),
             o.dLimit, o.dXdx, o.dYdx, o.dXa, o.dYa);
    return s;
}

// The length of 5 keeps the zero byte that ends the description on the wire; without it the string
// would hold four characters and the next request would be read as part of the name.
const std::string sFake("fake\0", 5);

} // namespace

// Good conversations: one reply of iSizeX bytes per request, from the plug-in named by the
// description, whatever pieces the bytes arrive in.
TEST(serverProtocol, answersEachRequestWithOneLine) {
    // Covers the edges of the accepted ranges: widths 0, 1 and iSizeXMax, and 2 as the smallest
    // number of colours. With 65536 colours the cast in fakeLine keeps the low 8 bits of each
    // value.
    std::vector<structRequest> aRequests = {request(1024),   request(1),
                                            request(0),      request(iSizeXMax, 65536),
                                            request(300, 2), request(5, 16)};
    std::string sInput = sFake;
    for (const structRequest& o : aRequests)
        sInput += wire(o);
    // Pieces of 1 and 7 bytes do not divide the 52 bytes of a request evenly into its fields,
    // while the last size never splits a read.
    for (std::size_t iChunk : {std::size_t(1), std::size_t(7), std::size_t(1 << 20)}) {
        SCOPED_TRACE(iChunk);
        scriptedIo oIo(sInput, iChunk);
        connectionResult r = serveConnection(oIo, plugins());
        EXPECT_EQ(r.eEnd, connectionEnd::closedByClient);
        // The empty request counts as an answered line although it causes no write: six lines
        // here, but five entries in asExpected.
        EXPECT_EQ(r.iLines, aRequests.size());
        EXPECT_EQ(r.iPlugin, 0);
        std::vector<std::string> asExpected;
        for (const structRequest& o : aRequests)
            if (o.iSizeX != 0)
                asExpected.push_back(expectedLine(o));
        EXPECT_EQ(oIo.asWrites, asExpected) << "one write per line, nothing else";
        EXPECT_LE(oIo.cbMostAsked, cbRequest) << "never reads beyond what it needs";
    }
    // Same protocol with the second plug-in, to show that the name selects the function and not
    // merely the first entry.
    scriptedIo oOther(std::string("other\0", 6) + wire(request(3)));
    connectionResult r = serveConnection(oOther, plugins());
    EXPECT_EQ(r.iPlugin, 1);
    ASSERT_EQ(oOther.asWrites.size(), 1u);
    EXPECT_EQ(oOther.asWrites[0], "\xEE\xEE\xEE");
}

// Input the server cannot serve ends the connection after the lines answered before it.
TEST(serverProtocol, badInputEndsTheConnection) {
    std::string sGood = wire(request(4));
    // With its zero byte this fills exactly the 1024 bytes a description may take, so it is
    // refused as unknown, not as too long. One more character, as in the case before it, moves the
    // zero to byte 1025 and changes the reason.
    std::string sDescriptionMax(cbDescriptionMax - 1, 'd');
    // iLines is also the number of writes expected, which holds because no case here has a request
    // of width 0. A null pszLog marks an end that is no refusal. Where sGood follows the bad part,
    // a server that went on reading would answer it and the counts would differ.
    struct {
        const char* pszWhat;
        std::string sInput;
        connectionEnd eEnd;
        std::uint64_t iLines;
        const char* pszLog; // part of the refusal text
    } aCases[] = {
        {"description without zero, too long", std::string(cbDescriptionMax + 500, 'x'),
         connectionEnd::descriptionTooLong, 0, "no zero byte within 1024 bytes"},
        {"description of 1024 bytes without its zero", std::string(cbDescriptionMax, 'x') + '\0',
         connectionEnd::descriptionTooLong, 0, "no zero byte within 1024 bytes"},
        {"longest description, unknown", sDescriptionMax + '\0', connectionEnd::unknownDescription,
         0, "no plug-in is \"ddd"},
        {"closed inside the description", "fak", connectionEnd::descriptionUnterminated, 0,
         "closed after 3 bytes"},
        {"unknown description", std::string("fake \0", 6) + sGood,
         connectionEnd::unknownDescription, 0, "no plug-in is \"fake \""},
        {"description in another case", std::string("FAKE\0", 5) + sGood,
         connectionEnd::unknownDescription, 0, "no plug-in is \"FAKE\""},
        {"control bytes are escaped in the log", std::string("a\nb\x01\0", 5),
         connectionEnd::unknownDescription, 0, "no plug-in is \"a\\x0Ab\\x01\""},
        {"short request", sFake + sGood + sGood.substr(0, 30), connectionEnd::shortRequest, 1,
         "request 2 refused: the client closed after 30 of 52 bytes"},
        {"line too long", sFake + sGood + wire(request(iSizeXMax + 1)) + sGood,
         connectionEnd::lineTooLong, 1, "request 2 refused: iSizeX 65537 is above 65536"},
        {"huge line", sFake + wire(request(0xFFFFFFFF)), connectionEnd::lineTooLong, 0,
         "iSizeX 4294967295 is above 65536"},
        {"one colour", sFake + wire(request(4, 1)), connectionEnd::tooFewColors, 0,
         "request 1 refused: iMaxColors 1 is below 2"},
        {"no colour", sFake + wire(request(4, 0)), connectionEnd::tooFewColors, 0,
         "iMaxColors 0 is below 2"},
        {"nothing at all", "", connectionEnd::closedByClient, 0, nullptr},
        {"description only", sFake, connectionEnd::closedByClient, 0, nullptr},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // A fresh object per case, since the read position and the collected writes belong to one
        // connection.
        scriptedIo oIo(c.sInput);
        connectionResult r = serveConnection(oIo, plugins());
        EXPECT_EQ(r.eEnd, c.eEnd);
        EXPECT_EQ(r.iLines, c.iLines);
        EXPECT_EQ(oIo.asWrites.size(), c.iLines);
        EXPECT_EQ(isRefusal(r.eEnd), c.pszLog != nullptr);
        if (c.pszLog != nullptr) {
            EXPECT_NE(refusalText(r).find(c.pszLog), std::string::npos) << refusalText(r);
            EXPECT_NE(endText(r, plugins()).find("refused"), std::string::npos);
        }
        // The bound is one full description, the requests answered and one more that was refused.
        // For the first case, with 1524 bytes of input and no line, at most 1024 + 52 = 1076 may
        // be taken.
        EXPECT_LE(oIo.iPos, cbDescriptionMax + c.iLines * cbRequest + cbRequest)
            << "reads no more than it can use";
    }
}

TEST(serverProtocol, clientGoneOrReadErrorEndsTheConnection) {
    scriptedIo oGone(sFake + wire(request(8)) + wire(request(8)) + wire(request(8)));
    // The first line goes out and the second write fails, so one line counts and the third request
    // gets no answer.
    oGone.iWritesBeforeFailure = 1;
    connectionResult r = serveConnection(oGone, plugins());
    EXPECT_EQ(r.eEnd, connectionEnd::writeFailed);
    EXPECT_EQ(r.iLines, 1u);
    EXPECT_FALSE(isRefusal(r.eEnd));
    EXPECT_NE(endText(r, plugins()).find("\"fake\", 1 lines, the client went away"),
              std::string::npos)
        << endText(r, plugins());

    struct failingIo : scriptedIo {
        using scriptedIo::scriptedIo;
        // Returns -1 once the input is used up, where the base class returns 0. That is the only
        // difference between a read error and a client that closed.
        long readBytes(void* p, std::size_t cb, readPhase ePhase) override {
            return iPos >= sInput.size() ? -1 : scriptedIo::readBytes(p, cb, ePhase);
        }
    };
    // The first input fails inside the description, the second while waiting for another request
    // after one line. Both must end as a read error and not as a short or regular close.
    for (std::string s : {std::string("fa"), sFake + wire(request(2))}) {
        failingIo oFail(s);
        EXPECT_EQ(serveConnection(oFail, plugins()).eEnd, connectionEnd::readFailed);
    }
}

TEST(serverProtocol, printableTextIsBounded) {
    EXPECT_EQ(printableText("simple Mandelbrot"), "simple Mandelbrot");
    // The quotation mark and the backslash are escaped like unprintable bytes, so a name shown
    // between quotation marks in a log line contains no bare quotation mark, and a backslash there
    // always starts an escape.
    EXPECT_EQ(printableText("q\"\\\xFF"), "q\\x22\\x5C\\xFF");
    std::string s = printableText(std::string(5000, 'z'));
    // Long text is cut and ends in three dots; 5000 characters must come out as fewer than 100.
    EXPECT_LT(s.size(), 100u);
    EXPECT_EQ(s.substr(s.size() - 3), "...");
}

// Each read says what it is for, so that the server can bound each step: the description's
// first byte, its rest byte by byte, then per request its first byte and the other 51.
TEST(serverProtocol, readsSayWhatTheyAreFor) {
    scriptedIo oIo(std::string("ab\0", 3) + wire(request(2)));
    const std::vector<calcPlugin> aPlugins = {{"ab", fakeLine}};
    connectionResult r = serveConnection(oIo, aPlugins);
    EXPECT_EQ(r.eEnd, connectionEnd::closedByClient);
    // Three bytes of description give one start and two further reads, the last of them for the
    // zero byte. The request takes two reads, and the final requestStart is the one that meets the
    // end of the input.
    const std::vector<readPhase> aeExpected = {
        readPhase::descriptionStart, readPhase::description, readPhase::description,
        readPhase::requestStart,     readPhase::request,     readPhase::requestStart};
    EXPECT_EQ(oIo.aePhases, aeExpected);
}

// Where the time limits end a connection is told apart, with what had arrived; the line that
// was computed but not taken is no delivered line.
TEST(serverProtocol, timeOutsAreReportedWhereTheyHappen) {
    // Ends the input (as the server's watch does) after cbLimit bytes, or fails the first
    // write, and reports a time-out.
    struct timingOutIo : scriptedIo {
        using scriptedIo::scriptedIo;
        // Cutting sInput makes the base class see the end of the input at cbLimit, so a read
        // across the limit returns the bytes before it and the server can report how many had
        // arrived.
        long readBytes(void* p, std::size_t cb, readPhase ePhase) override {
            if (sInput.size() > cbLimit)
                sInput.resize(cbLimit);
            // The connection ended just before the read: the read fails.
            if (bFailAtLimit && iPos >= cbLimit)
                return -1;
            return scriptedIo::readBytes(p, cb, ePhase);
        }
        // When bWrites is false the base class is not called, so the line lost to the time-out
        // does not appear in asWrites.
        bool writeBytes(const void* p, std::size_t cb) override {
            return bWrites && scriptedIo::writeBytes(p, cb);
        }
        void lineDelivered() override { ++iDelivered; }
        // Constantly true, so a short read, a failed read and a failed write must each be reported
        // as a time-out instead of a close or an error.
        bool timedOut() const override { return true; }
        std::size_t cbLimit = 1 << 20;
        bool bFailAtLimit = false;
        bool bWrites = true;
        int iDelivered = 0;
    };
    // 5 + 2 * 52 = 109 bytes. The limits in the cases are positions in this string: 3 lies inside
    // the name, 5 just behind its zero byte, 6 one byte into the first request, and 5 + 52 + 20 =
    // 77 is 20 bytes into the second.
    const std::string sTwo = sFake + wire(request(8)) + wire(request(8));
    struct {
        const char* pszWhat;
        std::size_t cbLimit;
        bool bWrites;
        timedOutIn eIn;
        std::uint64_t iLines;
        const char* pszText;
        // The default lets the rows with a plain end of input leave the flag out; the rows that
        // set it repeat the same phases with a read that returns -1.
        bool bFailAtLimit = false;
    } aCases[] = {
        {"silent client", 0, true, timedOutIn::waitingForDescription, 0,
         "ended after 600 seconds without a byte from the client"},
        {"slow description", 3, true, timedOutIn::description, 0,
         "the description was not complete within 10 seconds (3 bytes without the zero byte)"},
        {"no request", 5, true, timedOutIn::waitingForRequest, 0,
         "ended after 600 seconds in which the client asked for no line"},
        {"slow request", 5 + cbRequest + 20, true, timedOutIn::request, 1,
         "request 2 was not complete within 10 seconds (20 of 52 bytes)"},
        {"line not taken", sTwo.size(), false, timedOutIn::write, 0,
         "the client did not take the line of request 1 within 600 seconds"},
        {"after two lines", sTwo.size(), true, timedOutIn::waitingForRequest, 2,
         "ended after 600 seconds in which the client asked for no line"},
        {"failed read before the description", 0, true, timedOutIn::waitingForDescription, 0,
         "ended after 600 seconds without a byte from the client", true},
        {"failed read inside the description", 2, true, timedOutIn::description, 0,
         "the description was not complete within 10 seconds (2 bytes without the zero byte)",
         true},
        {"failed read before a request", 5, true, timedOutIn::waitingForRequest, 0,
         "ended after 600 seconds in which the client asked for no line", true},
        {"failed read inside a request", 6, true, timedOutIn::request, 0,
         "request 1 was not complete within 10 seconds (1 of 52 bytes)", true},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        timingOutIo oIo(sTwo);
        oIo.cbLimit = c.cbLimit;
        oIo.bFailAtLimit = c.bFailAtLimit;
        oIo.bWrites = c.bWrites;
        connectionResult r = serveConnection(oIo, plugins());
        EXPECT_EQ(r.eEnd, connectionEnd::timedOut);
        EXPECT_EQ(r.eTimedOutIn, c.eIn);
        EXPECT_EQ(r.iLines, c.iLines);
        // Delivery is reported once per line written. In the case of the line not taken the write
        // fails, so both numbers stay 0.
        EXPECT_EQ(oIo.iDelivered, static_cast<int>(c.iLines));
        EXPECT_FALSE(isRefusal(r.eEnd));
        // The two numbers are the limits in seconds that the text names: 600 for waiting and for
        // taking a line, 10 for completing a description or a request. The whole text is compared,
        // not a part.
        EXPECT_EQ(timeOutText(r, 600, 10), c.pszText);
        EXPECT_NE(endText(r, plugins()).find("ended by the server's time limit"),
                  std::string::npos);
    }
}

// Empty requests are answered with nothing and are no work; a client gone while its line was
// computed ends the connection without a write; the iteration limit refuses what lies above it.
TEST(serverProtocol, workLimitsAndAbandonedLines) {
    struct countingIo : scriptedIo {
        using scriptedIo::scriptedIo;
        // Counts the calculations from 0 and returns false at number iGoneAt, which tells the
        // server that the client left and the line is to be dropped. The default of -1 matches no
        // calculation.
        bool calculate(pFctCalculateFractal pFct, const structRequest& o,
                       std::uint8_t* pabLine) override {
            if (iCalculations++ == iGoneAt)
                return false;
            return scriptedIo::calculate(pFct, o, pabLine);
        }
        void lineDelivered() override { ++iDelivered; }
        int iCalculations = 0;
        int iGoneAt = -1;
        int iDelivered = 0;
    };
    // Two empty requests and one of width 5: all three count as lines, but only the last is
    // delivered and written.
    countingIo oEmpty(sFake + wire(request(0)) + wire(request(0)) + wire(request(5)));
    connectionResult r = serveConnection(oEmpty, plugins());
    EXPECT_EQ(r.eEnd, connectionEnd::closedByClient);
    EXPECT_EQ(r.iLines, 3u);
    EXPECT_EQ(oEmpty.iDelivered, 1);
    EXPECT_EQ(oEmpty.asWrites.size(), 1u);

    countingIo oGone(sFake + wire(request(5)) + wire(request(5)) + wire(request(5)));
    // The second calculation is abandoned, so the first line has been written, the second is not,
    // and the third request is never answered.
    oGone.iGoneAt = 1;
    r = serveConnection(oGone, plugins());
    EXPECT_EQ(r.eEnd, connectionEnd::goneWhileComputed);
    EXPECT_EQ(r.iLines, 1u);
    EXPECT_EQ(oGone.asWrites.size(), 1u);
    EXPECT_NE(endText(r, plugins())
                  .find("\"fake\", 1 lines, the client went away while its line was computed"),
              std::string::npos);

    structRequest oMany = request(4);
    oMany.iMaxIterations = 1001;
    structRequest oEnough = request(4);
    oEnough.iMaxIterations = 1000;
    // A limit of 0 means none, and a limit admits its own value: with 1000 the request for 1000
    // iterations is served and the one for 1001 refused, while 0 and 1001 let both through.
    for (std::uint32_t iLimit : {0u, 1000u, 1001u}) {
        SCOPED_TRACE(iLimit);
        scriptedIo oIo(sFake + wire(oEnough) + wire(oMany));
        connectionLimits oLimits;
        oLimits.iMaxIterations = iLimit;
        r = serveConnection(oIo, plugins(), oLimits);
        bool bRefused = iLimit == 1000;
        EXPECT_EQ(r.eEnd,
                  bRefused ? connectionEnd::tooManyIterations : connectionEnd::closedByClient);
        EXPECT_EQ(r.iLines, bRefused ? 1u : 2u);
        if (bRefused) {
            EXPECT_TRUE(isRefusal(r.eEnd));
            EXPECT_EQ(refusalText(r),
                      "request 2 refused: iMaxIterations 1001 is above the limit 1000");
        }
    }
}

// ---- The deep extension ------------------------------------------------------------------------

namespace {

// A deep entry whose preparation counts itself and keeps the view's texts; its lines are a
// pattern of the line number and the view, so that a wrong field or a shared view of another
// shows.
struct fakeDeepView {
    // Holds the width and a number made from the view, with no pointers into the deepView, so it
    // stays valid after the texts of that view are gone.
    std::uint32_t iSizeX;
    std::uint32_t iMix;
};
// The plug-in entries are plain functions without a context argument, so their counters are
// global. They carry over from test to test; a test sets those it compares to 0 first.
int iFakePrepares = 0;
int iFakeReleases = 0;
// Has to be set back to false after use, or later preparations in the same process fail as well.
bool bFakePrepareFails = false;

// Different factors make a swap of two fields visible. A negative iStepExp wraps modulo 2^32,
// which is well defined, but the sum of the doubles must not be negative. For a default deepCase
// the value before the texts is 120 + 150 + 1792 + 5500 + 1664 - 1190 + 8 = 8044.
std::uint32_t mixOf(const deepView* p) {
    std::uint32_t h = p->iSizeX * 3u + p->iSizeY * 5u + p->iMaxColors * 7u +
                      p->iMaxIterations * 11u + p->iPrecision * 13u +
                      static_cast<std::uint32_t>(p->iStepExp) * 17u +
                      static_cast<std::uint32_t>(p->dLimit + 2 * p->dXdxMant + 4 * p->dYdxMant);
    // Multiplying by 31 before adding each character makes the order of the characters count, so
    // two texts with the same characters in another order give different values in general.
    for (const char* psz : {p->pszXa, p->pszYa})
        for (; *psz; ++psz)
            h = h * 31u + static_cast<unsigned char>(*psz);
    return h;
}

// Counts the call before it can fail, so a failed preparation shows as one prepare without a view.
// A null result stands for failure; any other must go back through fakeRelease, which deletes it.
void* fakePrepare(const deepView* p, const std::atomic<std::uint32_t>*) {
    ++iFakePrepares;
    if (bFakePrepareFails)
        return nullptr;
    return new fakeDeepView{p->iSizeX, mixOf(p)};
}

// Only the low 8 bits are kept. Line numbers 0, 7 and 29 add 0, 149 and 215 to each byte, so the
// lines the tests ask for cannot be confused.
void fakeDeepLine(const void* pv, std::uint32_t iLine, std::uint8_t* pabLine) {
    const fakeDeepView* p = static_cast<const fakeDeepView*>(pv);
    for (std::uint32_t k = 0; k < p->iSizeX; ++k)
        pabLine[k] = static_cast<std::uint8_t>(p->iMix + iLine * 131u + k * 7u);
}

void fakeRelease(void* pv) {
    ++iFakeReleases;
    delete static_cast<fakeDeepView*>(pv);
}

// "fake" has no deep functions, which gives the tests a known name that must still be refused for
// a deep view; "deep" has position 1.
std::vector<calcPlugin> deepPlugins() {
    return {{"fake", fakeLine}, {"deep", fakeLine, fakePrepare, fakeDeepLine, fakeRelease}};
}

// The defaults form a view the server accepts, so a test changes just the field it is about. sYa
// has more digits than the 53 bits of a double can hold and would round to 1, which is why the
// coordinates travel as text.
struct deepCase {
    std::uint32_t iSizeX = 40, iSizeY = 30, iMaxColors = 256, iMaxIterations = 500;
    std::uint32_t iPrecision = 128;
    std::int64_t iStepExp = -70;
    std::string sDescription = "deep", sXa = "-0x1p-65", sYa = "0x0.fffffffffffffffffcp0";
};

// The texts are borrowed from c and not copied: the deepCase must outlive the view and its strings
// must not change while the view is in use.
deepView viewOf(const deepCase& c) {
    deepView v{};
    v.cbSize = sizeof v;
    v.iSizeX = c.iSizeX;
    v.iSizeY = c.iSizeY;
    v.iMaxColors = c.iMaxColors;
    v.iMaxIterations = c.iMaxIterations;
    v.dLimit = 4;
    v.pszXa = c.sXa.c_str();
    v.pszYa = c.sYa.c_str();
    v.iPrecision = c.iPrecision;
    v.dXdxMant = 1;
    v.dYdxMant = 0.5;
    v.iStepExp = c.iStepExp;
    return v;
}

std::string deepOpening(const deepCase& c) {
    return deepOpeningBytes(viewOf(c), c.sDescription.c_str());
}

std::string lineNumber(std::uint32_t i) {
    unsigned char ab[4];
    encodeU32(i, ab);
    return std::string(reinterpret_cast<char*>(ab), 4);
}

// A status has the same four-byte form on the wire as a line number.
std::string status(deepStatus e) {
    return lineNumber(static_cast<std::uint32_t>(e));
}

// Fills the prepared view itself instead of calling fakePrepare, so working out the expected bytes
// does not disturb the count of preparations.
std::string expectedDeepLine(const deepCase& c, std::uint32_t iLine) {
    deepView v = viewOf(c);
    fakeDeepView o{c.iSizeX, mixOf(&v)};
    std::string s(c.iSizeX, '\0');
    fakeDeepLine(&o, iLine, reinterpret_cast<std::uint8_t*>(s.data()));
    return s;
}

} // namespace

// A deep connection: the status, then each line number answered with that line of the view
// the plug-in prepared from exactly the fields sent, in any pieces; the view released when the
// connection ends.
TEST(serverDeep, answersTheLinesOfThePreparedView) {
    deepCase c;
    std::string sInput = deepOpening(c);
    // 0 and 29 are the first and last of the 30 lines; 7 comes after 29 and twice, since lines may
    // be asked for in any order and repeatedly.
    for (std::uint32_t i : {0u, 29u, 7u, 7u})
        sInput += lineNumber(i);
    for (std::size_t iChunk : {std::size_t(1), std::size_t(5), std::size_t(1 << 20)}) {
        SCOPED_TRACE(iChunk);
        iFakePrepares = iFakeReleases = 0;
        // Declared before the connection is served and alive until after it, because oLimits holds
        // only a pointer to it.
        deepViewCache oCache(2);
        connectionLimits oLimits;
        oLimits.pDeepViews = &oCache;
        scriptedIo oIo(sInput, iChunk);
        connectionResult r = serveConnection(oIo, deepPlugins(), oLimits);
        EXPECT_EQ(r.eEnd, connectionEnd::closedByClient);
        EXPECT_TRUE(r.bDeep);
        EXPECT_EQ(r.iPlugin, 1);
        EXPECT_EQ(r.iLines, 4u);
        // The status is a write of its own but no line: five writes stand against an iLines of 4.
        std::vector<std::string> asExpected = {status(deepStatus::ready), expectedDeepLine(c, 0),
                                               expectedDeepLine(c, 29), expectedDeepLine(c, 7),
                                               expectedDeepLine(c, 7)};
        EXPECT_EQ(oIo.asWrites, asExpected);
        // Four lines from one preparation, and one release when the connection ends.
        EXPECT_EQ(iFakePrepares, 1);
        EXPECT_EQ(iFakeReleases, 1);
        EXPECT_EQ(oCache.views(), 0u);
        EXPECT_NE(endText(r, deepPlugins())
                      .find("\"deep\" deep view, 4 lines, closed by the "
                            "client"),
                  std::string::npos);
    }
}

// Refusals: a status that says why and the end of the connection, nothing prepared, the view
// freed; a server without deep views ends the opening as the unknown description it is to a
// server that knows only shallow lines.
TEST(serverDeep, refusesWhatItCannotServe) {
    struct refusal {
        const char* pszWhat;
        deepCase c;
        std::uint32_t iMaxIterations;
        deepStatus eStatus;
        const char* pszLog;
    };
    // Takes a valid default view and lets the given function spoil one field, so that each refusal
    // can have only that reason.
    auto with = [](auto f) {
        deepCase c;
        f(c);
        return c;
    };
    // The third value is the server's iteration limit, with 0 for none; a limit of 499 refuses the
    // default of 500. The text that is too long still has the form of a hexadecimal number, so its
    // length alone is at fault, whereas "1 OR 2" is short enough and fails as a number.
    std::vector<refusal> aCases = {
        {"a plug-in without the deep entry", with([](deepCase& c) { c.sDescription = "fake"; }), 0,
         deepStatus::noDeepEntry, "no plug-in with the deep entry is \"fake\""},
        {"an unknown plug-in", with([](deepCase& c) { c.sDescription = "none"; }), 0,
         deepStatus::noDeepEntry, "no plug-in with the deep entry is \"none\""},
        {"a line too long", with([](deepCase& c) { c.iSizeX = iSizeXMax + 1; }), 0,
         deepStatus::outOfLimits, "iSizeX 65537"},
        {"no lines", with([](deepCase& c) { c.iSizeY = 0; }), 0, deepStatus::outOfLimits,
         "iSizeY 0"},
        {"one colour", with([](deepCase& c) { c.iMaxColors = 1; }), 0, deepStatus::outOfLimits,
         "iMaxColors 1"},
        {"iterations above the limit", deepCase{}, 499, deepStatus::outOfLimits,
         "iMaxIterations 500 is above the limit 499"},
        {"too many bits", with([](deepCase& c) { c.iPrecision = iDeepPrecisionMax + 1; }), 0,
         deepStatus::outOfLimits, "iPrecision"},
        {"a step too small", with([](deepCase& c) { c.iStepExp = -iDeepExponentMax - 1; }), 0,
         deepStatus::outOfLimits, "iStepExp"},
        {"a text too long",
         with([](deepCase& c) { c.sXa = "0x1p-6" + std::string(cchDeepDigitsMax, '0'); }), 0,
         deepStatus::outOfLimits, "texts"},
        {"an empty text", with([](deepCase& c) { c.sYa = ""; }), 0, deepStatus::outOfLimits,
         "texts"},
        {"a text that is no number", with([](deepCase& c) { c.sXa = "1 OR 2"; }), 0,
         deepStatus::outOfLimits, "not numbers"},
    };
    for (const refusal& o : aCases) {
        SCOPED_TRACE(o.pszWhat);
        iFakePrepares = 0;
        deepViewCache oCache(2);
        connectionLimits oLimits;
        oLimits.pDeepViews = &oCache;
        oLimits.iMaxIterations = o.iMaxIterations;
        // A line number follows the opening, so a server that went on after the refusal would
        // write more than the single status compared below.
        scriptedIo oIo(deepOpening(o.c) + lineNumber(0));
        connectionResult r = serveConnection(oIo, deepPlugins(), oLimits);
        EXPECT_EQ(r.eEnd, connectionEnd::deepRefused);
        EXPECT_EQ(r.eDeepStatus, o.eStatus);
        EXPECT_EQ(oIo.asWrites, std::vector<std::string>{status(o.eStatus)});
        EXPECT_TRUE(isRefusal(r.eEnd));
        EXPECT_NE(refusalText(r).find(o.pszLog), std::string::npos) << refusalText(r);
        EXPECT_EQ(iFakePrepares, 0);
        EXPECT_EQ(oCache.views(), 0u);
    }

    // A preparation that fails: its status, and nothing held.
    iFakePrepares = iFakeReleases = 0;
    // The view itself is valid here; the plug-in returns null, so the failure comes after the
    // checks, and the cache must not keep an entry for it.
    bFakePrepareFails = true;
    deepViewCache oCache(2);
    connectionLimits oLimits;
    oLimits.pDeepViews = &oCache;
    scriptedIo oFailing(deepOpening(deepCase{}) + lineNumber(0));
    connectionResult r = serveConnection(oFailing, deepPlugins(), oLimits);
    bFakePrepareFails = false;
    EXPECT_EQ(r.eDeepStatus, deepStatus::prepareFailed);
    EXPECT_EQ(oFailing.asWrites, std::vector<std::string>{status(deepStatus::prepareFailed)});
    EXPECT_EQ(iFakePrepares, 1);
    EXPECT_EQ(oCache.views(), 0u);

    // Without deep views: the opening is a description no plug-in has, nothing is written.
    scriptedIo oOld(deepOpening(deepCase{}) + lineNumber(0));
    // Without the limits argument there is no view cache, so the opening text is looked up as an
    // ordinary plug-in name. Not even a status is written.
    r = serveConnection(oOld, deepPlugins());
    EXPECT_EQ(r.eEnd, connectionEnd::unknownDescription);
    EXPECT_TRUE(oOld.asWrites.empty());
    EXPECT_EQ(r.sDescription, szDeepOpening);
}

// A view cut short, a line outside the view, a line request cut short: the connection ends
// with the view released.
TEST(serverDeep, badInputAfterTheOpening) {
    deepCase c;
    const std::string sOpening = deepOpening(c);
    struct badCase {
        const char* pszWhat;
        std::string sInput;
        connectionEnd eEnd;
        std::uint64_t iLines;
    };
    std::vector<badCase> aCases = {
        {"the header cut short", sOpening.substr(0, sizeof szDeepOpening + 10),
         connectionEnd::shortDeepView, 0},
        {"the texts cut short", sOpening.substr(0, sOpening.size() - 1),
         connectionEnd::shortDeepView, 0},
        {"a line outside", sOpening + lineNumber(3) + lineNumber(30), connectionEnd::lineOutside,
         1},
        {"a line request cut short", sOpening + lineNumber(3) + lineNumber(4).substr(0, 3),
         connectionEnd::shortRequest, 1},
    };
    for (const badCase& o : aCases) {
        SCOPED_TRACE(o.pszWhat);
        iFakeReleases = iFakePrepares = 0;
        deepViewCache oCache(2);
        connectionLimits oLimits;
        oLimits.pDeepViews = &oCache;
        scriptedIo oIo(o.sInput);
        connectionResult r = serveConnection(oIo, deepPlugins(), oLimits);
        EXPECT_EQ(r.eEnd, o.eEnd);
        EXPECT_EQ(r.iLines, o.iLines);
        EXPECT_TRUE(isRefusal(r.eEnd));
        EXPECT_FALSE(refusalText(r).empty());
        // Compares the two counters instead of fixed numbers, so the check fits both the cases cut
        // short before a view was prepared and those that end with one in use.
        EXPECT_EQ(iFakeReleases, iFakePrepares);
        EXPECT_EQ(oCache.views(), 0u);
    }
}

// The cache: one preparation for every user of the same view, released by the last one to
// leave; a different view is prepared of its own, up to the bound, beyond which it is busy.
TEST(serverDeep, viewsAreSharedAndBounded) {
    iFakePrepares = iFakeReleases = 0;
    deepViewCache oCache(2);
    deepCase c1, c2, c3;
    bool bShared = true;
    c2.sXa = "-0x1p-64";
    c3.iMaxIterations = 501;
    // The bytes of the opening identify the view: equal bytes must lead to the same entry. bGone
    // starts as true, so the check passes only if acquire sets it to false itself.
    auto acquire = [&](const deepCase& c, deepStatus* pStatus) {
        deepView v = viewOf(c);
        bool bGone = true;
        deepViewCache::entry* p = oCache.acquire(
            deepOpening(c), fakePrepare, fakeRelease, v, [] { return false; }, pStatus, &bGone,
            &bShared);
        EXPECT_FALSE(bGone);
        return p;
    };
    deepStatus e;
    deepViewCache::entry* pA = acquire(c1, &e);
    EXPECT_FALSE(bShared);
    // The same view again: the pointer is the same and nothing new is prepared, but this second
    // acquire needs a release of its own.
    deepViewCache::entry* pB = acquire(c1, &e);
    EXPECT_TRUE(bShared);
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(pA, pB);
    EXPECT_EQ(iFakePrepares, 1);
    deepViewCache::entry* pC = acquire(c2, &e);
    EXPECT_FALSE(bShared);
    ASSERT_NE(pC, nullptr);
    EXPECT_NE(pC, pA);
    EXPECT_EQ(iFakePrepares, 2);
    // A third distinct view exceeds the bound of 2, so the result is null with the status busy,
    // and the two views held are left as they were.
    EXPECT_EQ(acquire(c3, &e), nullptr);
    EXPECT_EQ(e, deepStatus::busy);
    EXPECT_EQ(oCache.views(), 2u);
    // pA and pB are one entry with two users. The first release leaves it in place, the second
    // frees it.
    oCache.release(pA);
    EXPECT_EQ(iFakeReleases, 0);
    oCache.release(pB);
    EXPECT_EQ(iFakeReleases, 1);
    // The release of the first view made room, so the view refused as busy before is now accepted.
    deepViewCache::entry* pD = acquire(c3, &e);
    ASSERT_NE(pD, nullptr);
    oCache.release(pC);
    oCache.release(pD);
    // One release for each of the three distinct views, though four acquires succeeded.
    EXPECT_EQ(iFakeReleases, 3);
    EXPECT_EQ(oCache.views(), 0u);
}
