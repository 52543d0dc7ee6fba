// libFuzzer target: one connection's bytes through the server's connection handling, with the
// real kernels and a checking plug-in behind it.
//
// Input: byte 0 picks the size of the pieces the bytes arrive in (1 to 256), byte 1 after how
// many lines the client goes away (255: never); the rest is what the client sends. Whatever
// the bytes, the handling must neither crash nor overrun, must read no more than the client
// sent, and must answer each served request with exactly one write of iSizeX bytes, each
// below iMaxColors. A deep connection (the deep opening, then its view) gets one status write
// first, and each served line number a line of its view; every view it prepared is released
// when it ends.
//
// CALCSERVER_FUZZ_SEEDS=FOLDER makes the program write a few well-formed conversations there
// as a start corpus and end.
#include "kernels/escapeTime.hpp"
#include "server/connection.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool b, const char* pszWhat) {
    if (!b) {
        std::fprintf(stderr, "connection fuzz: %s\n", pszWhat);
        std::abort();
    }
}

// A plug-in that checks what the server hands it.
void checkingLine(std::uint32_t iSizeX, std::uint32_t iMaxColors, std::uint32_t,
                  std::uint8_t* pabLine, double, double, double, double, double) {
    check(iSizeX <= iSizeXMax, "line longer than the limit reached a plug-in");
    check(iMaxColors >= 2, "fewer than 2 colours reached a plug-in");
    for (std::uint32_t k = 0; k < iSizeX; ++k)
        pabLine[k] = static_cast<std::uint8_t>(k % iMaxColors);
}

// A deep entry that checks the view the server hands it.
struct checkingView {
    std::uint32_t iSizeX;
    std::uint32_t iSizeY;
};

void* checkingPrepare(const deepView* p, const std::atomic<std::uint32_t>* pbStop) {
    check(p != nullptr && p->cbSize >= sizeof(deepView) && pbStop != nullptr,
          "a deep view without its size or stop flag");
    check(p->iSizeX >= 1 && p->iSizeX <= iSizeXMax && p->iSizeY >= 1 &&
              p->iSizeY <= iDeepSizeYMax && p->iMaxColors >= 2,
          "a deep view the server should have refused");
    check(p->iPrecision <= iDeepPrecisionMax && p->iStepExp <= iDeepExponentMax &&
              p->iStepExp >= -iDeepExponentMax,
          "deep bits or a step the server should have refused");
    check(p->pszXa != nullptr && p->pszYa != nullptr && std::strlen(p->pszXa) >= 1 &&
              std::strlen(p->pszXa) <= cchDeepDigitsMax && std::strlen(p->pszYa) >= 1 &&
              std::strlen(p->pszYa) <= cchDeepDigitsMax,
          "deep texts the server should have refused");
    // Some views cannot be prepared, as a plug-in's limits or memory make them.
    if (p->iMaxIterations % 7 == 3)
        return nullptr;
    return new checkingView{p->iSizeX, p->iSizeY};
}

void checkingDeepLine(const void* pv, std::uint32_t iLine, std::uint8_t* pabLine) {
    const checkingView* p = static_cast<const checkingView*>(pv);
    check(iLine < p->iSizeY, "a deep line outside its view reached a plug-in");
    for (std::uint32_t k = 0; k < p->iSizeX; ++k)
        pabLine[k] = static_cast<std::uint8_t>((k + iLine) % 255);
}

void checkingRelease(void* pv) {
    delete static_cast<checkingView*>(pv);
}

const std::vector<calcPlugin>& plugins() {
    static const std::vector<calcPlugin> a = {
        {"simple Mandelbrot", tessra::kernels::planesetLine},
        {"simple Julia set", tessra::kernels::orbitsetLine},
        {"fuzz", checkingLine},
        {"deep", checkingLine, checkingPrepare, checkingDeepLine, checkingRelease},
    };
    return a;
}

class fuzzIo : public connectionIo {
public:
    fuzzIo(const std::uint8_t* pabNew, std::size_t cbNew, std::size_t cbPieceNew,
           unsigned iLinesBeforeGoneNew)
        : pab(pabNew), cb(cbNew), cbPiece(cbPieceNew), iLinesBeforeGone(iLinesBeforeGoneNew) {}

    long readBytes(void* p, std::size_t cbWanted, readPhase) override {
        std::size_t cbDone = 0;
        while (cbDone < cbWanted && iPos < cb) {
            std::size_t n = std::min({cbWanted - cbDone, cbPiece, cb - iPos});
            std::memcpy(static_cast<char*>(p) + cbDone, pab + iPos, n);
            iPos += n;
            cbDone += n;
        }
        return static_cast<long>(cbDone);
    }
    bool writeBytes(const void* p, std::size_t cbWrite) override {
        if (bDeep && !bStatusWritten) {
            check(cbWrite == cbDeepStatus && !bCalculated, "a deep view's status of another kind");
            bStatusWritten = true;
            return true;
        }
        check(bCalculated, "a write without a calculated line");
        bCalculated = false;
        check(cbWrite == oLast.iSizeX, "a reply of another length than iSizeX");
        const std::uint8_t* pabLine = static_cast<const std::uint8_t*>(p);
        if (oLast.iMaxColors <= 256)
            for (std::size_t k = 0; k < cbWrite; ++k)
                check(pabLine[k] < oLast.iMaxColors, "a colour index not below iMaxColors");
        if (iWrites == iLinesBeforeGone)
            return false;
        ++iWrites;
        return true;
    }
    // The real kernels run with few iterations, so that one input stays fast.
    bool calculate(pFctCalculateFractal pFct, const structRequest& o,
                   std::uint8_t* pabLine) override {
        check(!bCalculated, "a line calculated but never written");
        check(o.iSizeX != 0 && o.iSizeX <= iSizeXMax && o.iMaxColors >= 2,
              "a request the server should have refused");
        oLast = o;
        bCalculated = true;
        pFct(o.iSizeX, o.iMaxColors, o.iMaxIterations > 16 ? 16 : o.iMaxIterations, pabLine,
             o.dLimit, o.dXdx, o.dYdx, o.dXa, o.dYa);
        return true;
    }

    bool calculateDeep(pFctCalculateDeepLine pFct, const void* pPrepared, std::uint32_t iLine,
                       std::uint8_t* pabLine) override {
        check(bDeep && bStatusWritten && !bCalculated, "a deep line before its status");
        const checkingView* p = static_cast<const checkingView*>(pPrepared);
        oLast = structRequest{};
        oLast.iSizeX = p->iSizeX;
        oLast.iMaxColors = 255;
        bCalculated = true;
        pFct(pPrepared, iLine, pabLine);
        return true;
    }

    bool bDeep = false; // the input opens the deep extension
    bool bStatusWritten = false;
    const std::uint8_t* pab;
    std::size_t cb;
    std::size_t cbPiece;
    unsigned iLinesBeforeGone;
    std::size_t iPos = 0;
    unsigned iWrites = 0;
    bool bCalculated = false;
    structRequest oLast{};
};

void writeSeed(const std::string& sFolder, const char* pszName, const std::string& s) {
    std::string sPath = sFolder + "/" + pszName;
    if (FILE* p = std::fopen(sPath.c_str(), "wb")) {
        std::fwrite(s.data(), 1, s.size(), p);
        std::fclose(p);
    }
}

void writeSeeds(const char* pszFolder) {
    auto request = [](std::uint32_t iSizeX, std::uint32_t iMaxColors) {
        structRequest o{};
        o.iSizeX = iSizeX;
        o.iMaxIterations = 64;
        o.dLimit = 100;
        o.dXa = -2;
        o.dYa = -1;
        o.dXdx = 3.0 / 1023;
        o.dYdx = 0.001;
        o.iMaxColors = iMaxColors;
        unsigned char ab[cbRequest];
        encodeRequest(o, ab);
        return std::string(reinterpret_cast<char*>(ab), cbRequest);
    };
    std::string sHeader("\x34\xFF", 2);
    writeSeed(pszFolder, "mandelbrot",
              sHeader + std::string("simple Mandelbrot\0", 18) + request(64, 256) + request(3, 16));
    writeSeed(pszFolder, "julia",
              std::string("\x01\x01", 2) + std::string("simple Julia set\0", 17) +
                  request(40, 256) + request(40, 256));
    deepView v{};
    v.cbSize = sizeof v;
    v.iSizeX = 40;
    v.iSizeY = 30;
    v.iMaxColors = 256;
    v.iMaxIterations = 500;
    v.dLimit = 4;
    v.pszXa = "-0x1p-65";
    v.pszYa = "0x0.fffffffffffffffffcp0";
    v.iPrecision = 128;
    v.dXdxMant = 1;
    v.dYdxMant = 0.5;
    v.iStepExp = -70;
    auto line = [](std::uint32_t i) {
        unsigned char ab[4];
        encodeU32(i, ab);
        return std::string(reinterpret_cast<char*>(ab), 4);
    };
    writeSeed(pszFolder, "deep",
              sHeader + deepOpeningBytes(v, "deep") + line(0) + line(29) + line(30));
    v.iMaxIterations = 3;
    writeSeed(pszFolder, "deep-unprepared", sHeader + deepOpeningBytes(v, "deep") + line(1));
    writeSeed(pszFolder, "deep-shallow-plug-in",
              std::string("\x05\xFF", 2) + deepOpeningBytes(v, "fuzz") + line(1));
    writeSeed(pszFolder, "checking",
              sHeader + std::string("fuzz\0", 5) + request(100, 65536) + request(0, 2) +
                  request(65536, 2).substr(0, 30));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* psz = std::getenv("CALCSERVER_FUZZ_SEEDS")) {
        writeSeeds(psz);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pab, std::size_t cb) {
    if (cb < 2)
        return 0;
    fuzzIo oIo(pab + 2, cb - 2, std::size_t(pab[0]) + 1, pab[1] == 0xFF ? ~0u : pab[1]);
    oIo.bDeep = cb - 2 >= sizeof szDeepOpening &&
                std::memcmp(pab + 2, szDeepOpening, sizeof szDeepOpening) == 0;
    deepViewCache oViews(2);
    connectionLimits oLimits;
    oLimits.pDeepViews = &oViews;
    connectionResult r = serveConnection(oIo, plugins(), oLimits);
    check(oViews.views() == 0, "a deep view left held after its connection");
    check(r.bDeep == oIo.bDeep, "a deep opening not taken as one");
    check(oIo.iPos <= oIo.cb, "read beyond the input");
    check(!oIo.bCalculated || r.eEnd == connectionEnd::writeFailed,
          "a calculated line was not written");
    if (r.eEnd == connectionEnd::closedByClient)
        check(oIo.iPos == oIo.cb, "ended before the client's bytes did");
    check(r.sDescription.size() < cbDescriptionMax, "description longer than its limit");
    if (isRefusal(r.eEnd))
        check(!refusalText(r).empty(), "a refusal without its text");
    check(!endText(r, plugins()).empty(), "a connection without its log text");
    return 0;
}
