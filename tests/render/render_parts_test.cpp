// Parts and the join: the parts of a picture computed apart and joined give the file that one
// run writes, byte for byte, whatever the threads; every bad part is refused with its name and
// leaves no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "renderTestSupport.hpp"

namespace {

std::string slurp(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string& sPath, const std::string& s) {
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out << s;
}

// Renders the parts of vView one by one (with iThreads threads each) into dir and joins them
// in the order given (part numbers from 1); answers the join's result.
childResult renderAndJoin(const tempFolder& dir, const std::vector<std::string>& vView,
                          unsigned int iParts, const std::vector<unsigned int>& vOrder,
                          const char* pThreads, const std::string& sOutput) {
    std::vector<std::string> vJoin = {"--join", sOutput};
    for (unsigned int k = 1; k <= iParts; k++) {
        std::vector<std::string> v = {"--quiet", "--threads", pThreads, "--part",
                                      std::to_string(k) + "/" + std::to_string(iParts)};
        v.insert(v.end(), vView.begin(), vView.end());
        v.push_back(dir.file(("p" + std::to_string(k) + ".part").c_str()));
        childResult r = runRender(v);
        if (r.iStatus != 0)
            return r;
    }
    for (unsigned int k : vOrder)
        vJoin.push_back(dir.file(("p" + std::to_string(k) + ".part").c_str()));
    return runRender(vJoin);
}

struct partsCase {
    const char* pName;
    std::vector<std::string> vView;
    std::vector<unsigned int> vParts;
};

// The joined file is the one-machine file, for one line, odd heights, more parts than pieces
// (parts without rows), both plug-ins and a deep view; the parts given in any order.
TEST(renderParts, joinedPartsAreTheOneMachineFile) {
    const std::vector<partsCase> aCases = {
        {"one pixel", {"--size", "1x1"}, {1}},
        {"one line", {"--size", "4096x1", "--iterations", "300"}, {1}},
        {"odd height", {"--size", "333x1001", "--iterations", "400"}, {2, 3, 7}},
        {"more pieces than parts", {"--size", "2000x1999", "--iterations", "200"}, {5}},
        {"as many parts as rows", {"--size", "9x7"}, {7}},
        {"Julia-type plug-in",
         {"--plugin", "1", "--size", "131x77", "--line", "0.3,-0.9,-0.4,0.6", "--iterations", "90"},
         {3}},
        {"deep view",
         {"--size", "160x97", "--iterations", "3000", "--centre",
          "-0.743643887037158704752191506114774,0.131825904205311970493132056385139", "--width",
          "3e-25"},
         {2, 4}},
    };
    for (const partsCase& c : aCases) {
        SCOPED_TRACE(c.pName);
        tempFolder dir;
        std::vector<std::string> vOne = {"--quiet", "--threads", "1"};
        vOne.insert(vOne.end(), c.vView.begin(), c.vView.end());
        vOne.push_back(dir.file("one.png"));
        childResult r = runRender(vOne);
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
        std::string sOne = slurp(dir.file("one.png"));
        for (unsigned int iParts : c.vParts) {
            SCOPED_TRACE(iParts);
            // The parts backwards: the join orders them by their numbers.
            std::vector<unsigned int> vOrder;
            for (unsigned int k = iParts; k >= 1; k--)
                vOrder.push_back(k);
            r = renderAndJoin(dir, c.vView, iParts, vOrder, "3", dir.file("joined.png"));
            ASSERT_EQ(r.iStatus, 0) << r.sErr;
            EXPECT_TRUE(slurp(dir.file("joined.png")) == sOne) << "not the same bytes";
        }
    }
}

// Through the calculation servers (the remote rule's line starts, more pieces than clients):
// the parts computed remotely join into the file of one remote run.
TEST(renderParts, remotePartsJoinToTheRemoteFile) {
    tempFolder dir;
    {
        std::ofstream os(dir.file("plugins.lst"));
        os << PLANESET_MODULE << "\n";
    }
    calcserverChild oServer(dir.file("calc.sock"), dir.file("plugins.lst"), 3);
    {
        std::ofstream os(dir.file("pipes.lst"));
        os << dir.file("calc.sock") << "\n" << dir.file("calc.sock") << "\n";
    }
    const std::vector<std::string> vView = {"--pipes", dir.file("pipes.lst"), "--size",
                                            "500x701", "--iterations",        "700"};
    std::vector<std::string> vOne = {"--quiet"};
    vOne.insert(vOne.end(), vView.begin(), vView.end());
    vOne.push_back(dir.file("one.png"));
    childResult r = runRender(vOne);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    std::vector<std::string> vJoin = {"--join", dir.file("joined.png")};
    for (int k = 1; k <= 3; k++) {
        std::vector<std::string> v = {"--quiet", "--part", std::to_string(k) + "/3"};
        v.insert(v.end(), vView.begin(), vView.end());
        v.push_back(dir.file(("r" + std::to_string(k)).c_str()));
        vJoin.push_back(v.back());
        r = runRender(v);
        ASSERT_EQ(r.iStatus, 0) << r.sErr;
    }
    r = runRender(vJoin);
    ASSERT_EQ(r.iStatus, 0) << r.sErr;
    EXPECT_TRUE(slurp(dir.file("joined.png")) == slurp(dir.file("one.png")));
    pngPicture oPic;
    ASSERT_TRUE(readPng(dir.file("joined.png"), &oPic));
    EXPECT_EQ(oPic.mText["Tessra-Lines"], "multiplied");
}

// What --part refuses before anything is computed.
TEST(renderParts, badPartsAreRefused) {
    tempFolder dir;
    const struct {
        std::vector<std::string> vArgs;
        const char* pMessage;
    } aCases[] = {
        {{"--part", "5/5", "--size", "10x4"}, "more parts than the picture's 4 rows"},
        {{"--part", "0/3"}, "--part 0/3: give K/N"},
        {{"--part", "4/3"}, "--part 4/3: give K/N"},
        {{"--part", "1/x"}, "--part 1/x: give K/N"},
        {{"--part", "1/70000"}, "give K/N"},
        {{"--part"}, "--part needs a value"},
        {{"--part", "1/2", "--supersample", "2"}, "--part does not go with --supersample"},
    };
    for (const auto& c : aCases) {
        std::vector<std::string> v = c.vArgs;
        v.push_back(dir.file("p.part"));
        if (c.vArgs.size() == 1)
            v.pop_back();
        childResult r = runRender(v);
        EXPECT_EQ(r.iStatus, 2) << c.pMessage;
        EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
    }
    childResult r = runRender({"--quiet", "--part", "1/2", "-"});
    EXPECT_EQ(r.iStatus, 2);
    EXPECT_NE(r.sErr.find("not standard output"), std::string::npos) << r.sErr;
    EXPECT_TRUE(dir.names().empty());
}

// Every part that does not belong is refused, with a message that names it, and the output is
// neither made nor changed.
TEST(renderParts, joinRefusesPartsThatDoNotBelong) {
    tempFolder dir;
    auto part = [&dir](const char* pName, const char* pPart, std::vector<std::string> vView) {
        std::vector<std::string> v = {"--quiet", "--part", pPart};
        v.insert(v.end(), vView.begin(), vView.end());
        v.push_back(dir.file(pName));
        childResult r = runRender(v);
        EXPECT_EQ(r.iStatus, 0) << r.sErr;
        return dir.file(pName);
    };
    const std::vector<std::string> vView = {"--size", "300x900", "--iterations", "300"};
    std::string s1 = part("a1", "1/3", vView), s2 = part("a2", "2/3", vView),
                s3 = part("a3", "3/3", vView);
    std::string sOtherView = part("v2", "2/3", {"--size", "300x900", "--iterations", "301"});
    std::string sOtherSize = part("s2", "2/3", {"--size", "300x901", "--iterations", "300"});
    std::string sOtherSplit = part("n2", "2/4", vView);
    std::string sPart2 = slurp(s2);
    // Damaged copies of the second strip's file: a byte of its image data, of its header, of its
    // trailer; cut short; and a picture that is no part at all.
    auto damaged = [&](const char* pName, std::size_t iAt, bool bCut) {
        std::string s = sPart2;
        if (bCut)
            s.resize(iAt);
        else
            s[iAt] = (char)(s[iAt] ^ 0x20);
        spill(dir.file(pName), s);
        return dir.file(pName);
    };
    std::size_t iData = sPart2.size() - 512 - 100;
    std::size_t iHeader = sPart2.find("tEXt") + 12;
    std::size_t iTrailer = sPart2.size() - 512 + 20;
    std::string sBadData = damaged("d-data", iData, false);
    std::string sBadHeader = damaged("d-header", iHeader, false);
    std::string sBadTrailer = damaged("d-trailer", iTrailer, false);
    std::string sCut = damaged("d-cut", sPart2.size() - 300, true);
    childResult r = runRender({"--quiet", "--size", "300x900", dir.file("picture.png")});
    ASSERT_EQ(r.iStatus, 0);
    std::string sPicture = dir.file("picture.png");
    const struct {
        const char* pName;
        std::vector<std::string> vParts;
        std::string sMessage;
    } aCases[] = {
        {"another view", {s1, sOtherView, s3}, sOtherView + ": a part of another view or size"},
        {"another size", {s1, sOtherSize, s3}, sOtherSize + ": a part of another"},
        {"another division", {s1, s2, sOtherSplit}, sOtherSplit + ": a part of another division"},
        {"missing", {s1, s3}, "missing strip 2/3"},
        {"two missing", {s3}, "missing strips 1/3, 2/3"},
        {"repeated", {s1, s2, s2, s3}, s2 + ": strip 2/3 is given twice"},
        {"damaged data", {s1, sBadData, s3}, sBadData + ": damaged (its image data"},
        {"damaged header", {s1, sBadHeader, s3}, sBadHeader + ": damaged (its picture header)"},
        {"damaged trailer", {s1, sBadTrailer, s3}, sBadTrailer + ": damaged (its trailer)"},
        {"cut short", {s1, sCut, s3}, sCut + ": not a Tessra part file, or cut short"},
        {"not a part", {s1, sPicture, s3}, sPicture + ": not a Tessra part file"},
        {"no such file", {s1, dir.file("none"), s3}, dir.file("none") + ": No such file"},
    };
    std::vector<std::string> vBefore = dir.names();
    std::string sExisting = "an existing file";
    spill(dir.file("kept.png"), sExisting);
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pName);
        for (const std::string& sOut : {dir.file("out.png"), dir.file("kept.png")}) {
            std::vector<std::string> v = {"--join", sOut};
            v.insert(v.end(), c.vParts.begin(), c.vParts.end());
            r = runRender(v);
            EXPECT_EQ(r.iStatus, 1);
            EXPECT_NE(r.sErr.find(c.sMessage), std::string::npos) << r.sErr;
        }
        EXPECT_EQ(access(dir.file("out.png").c_str(), F_OK), -1);
        EXPECT_EQ(slurp(dir.file("kept.png")), sExisting);
        EXPECT_EQ(dir.names().size(), vBefore.size() + 1) << "a file left behind";
    }
    // The same parts whole join.
    r = runRender({"--join", dir.file("out.png"), s1, s2, s3});
    EXPECT_EQ(r.iStatus, 0) << r.sErr;
    r = runRender({"--join", dir.file("out.png")});
    EXPECT_EQ(r.iStatus, 2);
}

} // namespace
