// The server's handling of one connection, driven in-process with scripted bytes.
#include "connection.hpp"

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
    for (std::uint32_t k = 0; k < iSizeX; ++k)
        pabLine[k] = static_cast<std::uint8_t>(
            (k + iMaxIterations +
             static_cast<std::uint32_t>(dLimit + 8 * dXdx + 16 * dYdx + 32 * dXa + 64 * dYa)) %
            iMaxColors);
}

void otherLine(std::uint32_t iSizeX, std::uint32_t, std::uint32_t, std::uint8_t* pabLine, double,
               double, double, double, double) {
    for (std::uint32_t k = 0; k < iSizeX; ++k)
        pabLine[k] = 0xEE;
}

std::vector<calcPlugin> plugins() {
    return {{"fake", fakeLine}, {"other", otherLine}};
}

// The client's bytes, handed out in pieces of at most iChunk bytes per read; the server's
// writes are collected.
class scriptedIo : public connectionIo {
public:
    explicit scriptedIo(std::string sInputNew, std::size_t iChunkNew = 1 << 20)
        : sInput(std::move(sInputNew)), iChunk(iChunkNew) {}
    long readBytes(void* p, std::size_t cb) override {
        std::size_t cbDone = 0;
        while (cbDone < cb && iPos < sInput.size()) {
            std::size_t n = std::min({cb - cbDone, iChunk, sInput.size() - iPos});
            std::memcpy(static_cast<char*>(p) + cbDone, sInput.data() + iPos, n);
            iPos += n;
            cbDone += n;
        }
        cbMostAsked = std::max(cbMostAsked, cb);
        return static_cast<long>(cbDone);
    }
    bool writeBytes(const void* p, std::size_t cb) override {
        if (iWritesBeforeFailure == 0)
            return false;
        --iWritesBeforeFailure;
        asWrites.emplace_back(static_cast<const char*>(p), cb);
        return true;
    }

    std::string sInput;
    std::size_t iChunk;
    std::size_t iPos = 0;
    std::size_t cbMostAsked = 0;
    int iWritesBeforeFailure = 1 << 30;
    std::vector<std::string> asWrites;
};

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

std::string wire(const structRequest& o) {
    unsigned char ab[cbRequest];
    encodeRequest(o, ab);
    return std::string(reinterpret_cast<char*>(ab), cbRequest);
}

std::string expectedLine(const structRequest& o) {
    std::string s(o.iSizeX, '\0');
    fakeLine(o.iSizeX, o.iMaxColors, o.iMaxIterations, reinterpret_cast<std::uint8_t*>(s.data()),
             o.dLimit, o.dXdx, o.dYdx, o.dXa, o.dYa);
    return s;
}

const std::string sFake("fake\0", 5);

} // namespace

// Good conversations: one reply of iSizeX bytes per request, from the plug-in named by the
// description, whatever pieces the bytes arrive in.
TEST(serverProtocol, answersEachRequestWithOneLine) {
    std::vector<structRequest> aRequests = {request(1024),   request(1),
                                            request(0),      request(iSizeXMax, 65536),
                                            request(300, 2), request(5, 16)};
    std::string sInput = sFake;
    for (const structRequest& o : aRequests)
        sInput += wire(o);
    for (std::size_t iChunk : {std::size_t(1), std::size_t(7), std::size_t(1 << 20)}) {
        SCOPED_TRACE(iChunk);
        scriptedIo oIo(sInput, iChunk);
        connectionResult r = serveConnection(oIo, plugins());
        EXPECT_EQ(r.eEnd, connectionEnd::closedByClient);
        EXPECT_EQ(r.iLines, aRequests.size());
        EXPECT_EQ(r.iPlugin, 0);
        std::vector<std::string> asExpected;
        for (const structRequest& o : aRequests)
            if (o.iSizeX != 0)
                asExpected.push_back(expectedLine(o));
        EXPECT_EQ(oIo.asWrites, asExpected) << "one write per line, nothing else";
        EXPECT_LE(oIo.cbMostAsked, cbRequest) << "never reads beyond what it needs";
    }
    scriptedIo oOther(std::string("other\0", 6) + wire(request(3)));
    connectionResult r = serveConnection(oOther, plugins());
    EXPECT_EQ(r.iPlugin, 1);
    ASSERT_EQ(oOther.asWrites.size(), 1u);
    EXPECT_EQ(oOther.asWrites[0], "\xEE\xEE\xEE");
}

// Input the server cannot serve ends the connection after the lines answered before it.
TEST(serverProtocol, badInputEndsTheConnection) {
    std::string sGood = wire(request(4));
    std::string sDescriptionMax(cbDescriptionMax - 1, 'd');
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
        EXPECT_LE(oIo.iPos, cbDescriptionMax + c.iLines * cbRequest + cbRequest)
            << "reads no more than it can use";
    }
}

TEST(serverProtocol, clientGoneOrReadErrorEndsTheConnection) {
    scriptedIo oGone(sFake + wire(request(8)) + wire(request(8)) + wire(request(8)));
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
        long readBytes(void* p, std::size_t cb) override {
            return iPos >= sInput.size() ? -1 : scriptedIo::readBytes(p, cb);
        }
    };
    for (std::string s : {std::string("fa"), sFake + wire(request(2))}) {
        failingIo oFail(s);
        EXPECT_EQ(serveConnection(oFail, plugins()).eEnd, connectionEnd::readFailed);
    }
}

TEST(serverProtocol, printableTextIsBounded) {
    EXPECT_EQ(printableText("simple Mandelbrot"), "simple Mandelbrot");
    EXPECT_EQ(printableText("q\"\\\xFF"), "q\\x22\\x5C\\xFF");
    std::string s = printableText(std::string(5000, 'z'));
    EXPECT_LT(s.size(), 100u);
    EXPECT_EQ(s.substr(s.size() - 3), "...");
}
