// Trees: traversal order with the pre- and post-hooks, -1 and stop values, messages 2 and 3,
// deletion of subtrees, members by number, depth, ancestors and the path lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "classkit/tree.hpp"
#include "classkitTest.hpp"

namespace {

// Exercises the tree class through a subclass, node, whose hooks and destructor append to one
// shared log, so that a test can compare the order of events as a string. Nodes are made on the
// heap and join the chain given to their constructor; deleting a root takes its whole subtree
// along. Message 10 belongs to this file alone, and the other numbers go through to the base
// class. Calls that end the program run in the child processes of death tests, so the test's own
// tree survives them.
constexpr unsigned int iMessageVisit = 10;
constexpr unsigned int iByName = 1;

// Every node writes here, whichever test made it. TreeVisit does not use the Tree fixture and
// therefore clears the log itself.
std::string sLog;

// A node that logs its hooks for message 10 and its destruction; its hook results can be set.
class node : public tree {
public:
    std::string sName;
    // The hook results apply to message 10 only; 0 lets the traversal go on.
    int iPre = 0;
    int iPost = 0;

    node(chain* parent, const char* psz) : tree(parent), sName(psz) {}
    // This body runs before the destructor of tree, so a node deleted directly logs itself before
    // its children.
    ~node() override { sLog += "~" + sName + " "; }

    int toBeCalledPre(unsigned int iMessage, void* pParameter) override {
        if (iMessage == iMessageVisit) {
            sLog += "<" + sName + " ";
            return iPre;
        }
        // Passing other numbers on keeps the base class's reactions, such as deleting on 2 and
        // sorting on 3, under test.
        return tree::toBeCalledPre(iMessage, pParameter);
    }
    int toBeCalledPost(unsigned int iMessage, void* pParameter) override {
        if (iMessage == iMessageVisit) {
            sLog += sName + "> ";
            return iPost;
        }
        return tree::toBeCalledPost(iMessage, pParameter);
    }
    unsigned int laterThenThis(chainElement* pOther, unsigned int iCriterion) override {
        if (iCriterion == iByName) {
            // True when pOther has the greater name, which makes sorting by criterion 1 ascending:
            // M2, M1 becomes M1, M2. The cast requires every compared element to be a node.
            return static_cast<node*>(pOther)->sName > sName;
        }
        return tree::laterThenThis(pOther, iCriterion);
    }
};

// R with children A (child A1, A2) and B (child B1).
struct sample {
    // Members are initialized in the order of their declaration, so a parent must stand before its
    // children, and siblings join the chain in the order written here. There is no destructor:
    // each test deletes r itself.
    node* r = new node(nullptr, "R");
    node* a = new node(r, "A");
    node* a1 = new node(a, "A1");
    node* a2 = new node(a, "A2");
    node* b = new node(r, "B");
    node* b1 = new node(b, "B1");
    std::map<std::string, node*> byName() {
        return {{"R", r}, {"A", a}, {"A1", a1}, {"A2", a2}, {"B", b}, {"B1", b1}};
    }
};

// The children of a node as "name,name,...".
std::string children(tree* t) {
    std::string s;
    for (chainElement* e = t->pFirst; e != nullptr; e = e->pSucc) {
        // The comma is added only when a name precedes it: "M" and then "Z" give "M,Z", and a node
        // without children gives an empty string.
        s += (s.empty() ? "" : ",") + static_cast<node*>(e)->sName;
    }
    return s;
}

// Links of every chain in the subtree are consistent.
::testing::AssertionResult subtreeConsistent(tree* t) {
    std::vector<chainElement*> v;
    for (chainElement* e = t->pFirst; e != nullptr; e = e->pSucc) {
        v.push_back(e);
    }
    ::testing::AssertionResult r = chainIs(*t, v);
    if (!r) {
        return r;
    }
    for (chainElement* e : v) {
        r = subtreeConsistent(static_cast<tree*>(e));
        if (!r) {
            return r;
        }
    }
    return ::testing::AssertionSuccess();
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        sLog.clear();
        // The lock probes start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

} // namespace

TEST_F(Tree, ConstructionBuildsChainsOfChains) {
    sample s;
    EXPECT_TRUE(isFree(*s.r));
    EXPECT_TRUE(chainIs(*s.r, {s.a, s.b}));
    EXPECT_TRUE(chainIs(*s.a, {s.a1, s.a2}));
    EXPECT_TRUE(chainIs(*s.b, {s.b1}));
    delete s.r;
}

namespace {
// One traversal of the sample: pre and post map node names to hook results, and nodes not named
// keep 0. pszName becomes part of the test's name.
struct visitCase {
    const char* pszName;
    std::map<std::string, int> pre, post;
    int iResult;
    const char* pszLog;
};
class TreeVisit : public ::testing::TestWithParam<visitCase> {};
} // namespace

TEST_P(TreeVisit, DepthFirstWithHooks) {
    const visitCase& c = GetParam();
    sLog.clear();
    sample s;
    auto m = s.byName();
    for (auto& [sName, i] : c.pre) {
        // The name must be one of the sample's six: for another one operator[] would insert a null
        // pointer, which is then dereferenced.
        m[sName]->iPre = i;
    }
    for (auto& [sName, i] : c.post) {
        m[sName]->iPost = i;
    }
    // A stop value also cancels the post-hooks of the ancestors already entered: with 5 from A1's
    // post-hook the log ends at "A1> ", without "A> " and "R> ".
    EXPECT_EQ(s.r->toBeCalledForeachElement(iMessageVisit, nullptr), c.iResult);
    EXPECT_EQ(sLog, c.pszLog);
    sLog.clear();
    EXPECT_TRUE(subtreeConsistent(s.r));
    // The locks must be given back on every way out, also when a hook ended the traversal early.
    EXPECT_TRUE(isFreeElsewhere(*s.r));
    EXPECT_TRUE(isFreeElsewhere(*s.a1));
    delete s.r;
}

INSTANTIATE_TEST_SUITE_P(
    Results, TreeVisit,
    ::testing::Values(
        visitCase{"allContinue", {}, {}, 0, "<R <A <A1 A1> <A2 A2> A> <B <B1 B1> B> R> "},
        // -1 skips A's children and A's post-hook; the siblings go on; the result is 0.
        visitCase{"preMinusOneSkips", {{"A", -1}}, {}, 0, "<R <A <B <B1 B1> B> R> "},
        visitCase{
            "preMinusOneAtLeaf", {{"A1", -1}}, {}, 0, "<R <A <A1 <A2 A2> A> <B <B1 B1> B> R> "},
        // Any other value stops everything and is the result at the root.
        visitCase{"preStops", {{"A", 7}}, {}, 7, "<R <A "},
        visitCase{"postStops", {}, {{"A1", 5}}, 5, "<R <A <A1 A1> "},
        visitCase{
            "rootPostIsTheResult", {}, {{"R", 9}}, 9, "<R <A <A1 A1> <A2 A2> A> <B <B1 B1> B> R> "},
        visitCase{"rootPreMinusOne", {{"R", -1}}, {}, 0, "<R "}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

TEST_F(Tree, MessageTwoDeletesChildrenFirstAndLeavesTheChain) {
    chain x;
    node* pOther = new node(&x, "X");
    node* r = new node(&x, "R");
    node* a = new node(r, "A");
    new node(a, "A1");
    new node(r, "B");
    // This call deletes r itself, so neither r nor a may be used afterwards.
    EXPECT_EQ(r->toBeCalledForeachElement(2, nullptr), 0);
    // Post-order: A1 goes before A, and R last.
    EXPECT_EQ(sLog, "~A1 ~A ~B ~R ");
    EXPECT_TRUE(chainIs(x, {pOther}));
}

TEST_F(Tree, MessageTwoOverAChainOfRootsDeletesEveryTree) {
    chain x;
    node* r1 = new node(&x, "R1");
    new node(r1, "C1");
    node* r2 = new node(&x, "R2");
    new node(r2, "C2");
    // The chain must reach R2 although R1 was deleted during its own call.
    EXPECT_EQ(x.foreach (2, nullptr), 0);
    EXPECT_EQ(sLog, "~C1 ~R1 ~C2 ~R2 ");
    EXPECT_TRUE(chainIs(x, {}));
}

TEST_F(Tree, DeletingANodeDeletesItsSubtreeAndKeepsTheParentConsistent) {
    sample s;
    delete s.a;
    EXPECT_EQ(sLog, "~A ~A1 ~A2 ");
    EXPECT_TRUE(chainIs(*s.r, {s.b}));
    EXPECT_TRUE(subtreeConsistent(s.r));
    EXPECT_TRUE(isFreeElsewhere(*s.r));
    // Without this the second comparison would still see the deletion of A.
    sLog.clear();
    delete s.r;
    // A and its children are missing here because the first deletion took A out of R's chain, so
    // nothing is destroyed twice.
    EXPECT_EQ(sLog, "~R ~B ~B1 ");
}

TEST_F(Tree, MessageZeroAndOneActAsForEveryElement) {
    chain x, y;
    node* r = new node(&x, "R");
    new node(r, "C");
    // Message 1 moves the elements to the chain passed as parameter. Only R changes its chain; C
    // stays a child of R.
    EXPECT_EQ(x.foreach (1, static_cast<chain*>(&y)), 0); // the subtree goes along
    EXPECT_TRUE(chainIs(x, {}));
    EXPECT_TRUE(chainIs(y, {r}));
    EXPECT_EQ(children(r), "C");
    // Message 0 acts like a plain delete and logs the parent first, whereas message 2 deletes the
    // children first.
    EXPECT_EQ(y.foreach (0, nullptr), 0);
    EXPECT_EQ(sLog, "~R ~C ");
    EXPECT_TRUE(chainIs(y, {}));
}

namespace {
// Children lists, in the order of the tree below, after sorting.
struct sortCase {
    unsigned int iCriterion;
    const char* pszRoot;
    const char* pszM;
    const char* pszZ;
};
class TreeSort : public ::testing::TestWithParam<sortCase> {};

// R: Z (Z2, Z1, Z3), M (M2, M1).
struct unsorted {
    node* r = new node(nullptr, "R");
    node* z = new node(r, "Z");
    node* z2 = new node(z, "Z2");
    node* z1 = new node(z, "Z1");
    node* z3 = new node(z, "Z3");
    node* m = new node(r, "M");
    node* m2 = new node(m, "M2");
    node* m1 = new node(m, "M1");
};
} // namespace

TEST_P(TreeSort, MessageThreeSortsEveryLevel) {
    const sortCase& c = GetParam();
    unsorted t;
    // The criterion travels as the value of the pointer itself, so criterion 1 arrives as the
    // address 1 and must not be dereferenced.
    EXPECT_EQ(t.r->toBeCalledForeachElement(
                  3, reinterpret_cast<void*>(static_cast<std::uintptr_t>(c.iCriterion))),
              0);
    EXPECT_EQ(children(t.r), c.pszRoot);
    EXPECT_EQ(children(t.m), c.pszM);
    EXPECT_EQ(children(t.z), c.pszZ);
    EXPECT_TRUE(subtreeConsistent(t.r));
    delete t.r;
}

TEST_P(TreeSort, BubbleSortTreeHasTheSameEffect) {
    const sortCase& c = GetParam();
    unsorted t;
    // Uses the same expected lists as message 3, so the two ways of sorting cannot drift apart
    // unnoticed.
    t.r->bubbleSortTree(c.iCriterion);
    EXPECT_EQ(children(t.r), c.pszRoot);
    EXPECT_EQ(children(t.m), c.pszM);
    EXPECT_EQ(children(t.z), c.pszZ);
    EXPECT_TRUE(subtreeConsistent(t.r));
    delete t.r;
}

// Only Z's list tells the criteria apart: Z2,Z1,Z3 becomes Z1,Z2,Z3 by name and Z3,Z1,Z2 by the
// default ordering. The two-element lists start in descending order, so both criteria give the
// same result.
INSTANTIATE_TEST_SUITE_P(Criteria, TreeSort,
                         ::testing::Values(sortCase{iByName, "M,Z", "M1,M2", "Z1,Z2,Z3"},
                                           // The default ordering reverses every list.
                                           sortCase{0, "M,Z", "M1,M2", "Z3,Z1,Z2"}));

TEST_F(Tree, UndefinedMessagesEndTheProgram) {
    tree t(nullptr);
    // The child process must die by SIGABRT and write nothing to standard error.
    EXPECT_EXIT(t.toBeCalledForeachElement(5, nullptr), ::testing::KilledBySignal(SIGABRT),
                ::testing::IsEmpty());
    EXPECT_EXIT(t.toBeCalledForeachElement(4, nullptr), ::testing::KilledBySignal(SIGABRT),
                ::testing::IsEmpty());
    // A child deep down meets the number on the way.
    sample s;
    s.r->iPre = 0;
    EXPECT_EXIT(s.r->toBeCalledForeachElement(8, nullptr), ::testing::KilledBySignal(SIGABRT),
                ::testing::IsEmpty());
    delete s.r;
}

TEST_F(Tree, MembersByNumber) {
    sample s;
    EXPECT_EQ(s.a->getChainElementMember(0), static_cast<tree*>(s.a));
    EXPECT_EQ(s.a->getChainMember(0), static_cast<tree*>(s.a));
    // The chain the children stand in answers 0 with its node.
    chain* pChain = s.a1->pParent;
    // pParent is only a chain pointer; member 0 leads from it back to the tree node that owns the
    // chain.
    EXPECT_EQ(static_cast<tree*>(pChain->getChainMember(0)), s.a);
    EXPECT_EXIT(s.a->getChainElementMember(1), ::testing::KilledBySignal(SIGABRT),
                ::testing::IsEmpty());
    EXPECT_EXIT(s.a->getChainMember(1), ::testing::KilledBySignal(SIGABRT), ::testing::IsEmpty());
    delete s.r;
}

TEST_F(Tree, DepthAndAncestors) {
    sample s;
    chain x;
    node* pInChain = new node(&x, "X");
    node* pLone = new node(nullptr, "L");
    EXPECT_EQ(s.r->getDepth(), 0u);
    EXPECT_EQ(s.a->getDepth(), 1u);
    EXPECT_EQ(s.a1->getDepth(), 2u);
    EXPECT_EQ(pInChain->getDepth(), 0u); // a plain chain is no tree node

    EXPECT_EQ(s.r->getParent(), nullptr);
    EXPECT_EQ(s.a1->getParent(), s.a);
    EXPECT_EQ(pInChain->getParent(), nullptr);
    EXPECT_EQ(s.a1->getRoot(), s.r);
    EXPECT_EQ(s.r->getRoot(), s.r);

    // The common root is the deepest node on both paths to the root, and a node lies on its own
    // path: A1 and A2 give A rather than R, A1 and A give A, and B1 with itself gives B1. Nodes of
    // different trees give null.
    struct {
        node* p;
        node* q;
        unsigned int bSame;
        node* pCommon;
    } aCases[] = {
        {s.a1, s.a2, 1, s.a},      {s.a1, s.b1, 1, s.r},        {s.a1, s.a, 1, s.a},
        {s.a, s.a1, 1, s.a},       {s.b1, s.b1, 1, s.b1},       {s.r, s.b1, 1, s.r},
        {s.a1, pLone, 0, nullptr}, {pInChain, s.r, 0, nullptr},
    };
    for (auto& c : aCases) {
        SCOPED_TRACE(c.p->sName + " and " + c.q->sName);
        EXPECT_EQ(c.p->hasSameRoot(c.q), c.bSame);
        EXPECT_EQ(c.p->getHighestCommonRoot(c.q), c.pCommon);
    }
    // A null partner is a valid argument and counts as sharing no root.
    EXPECT_EQ(s.a->hasSameRoot(nullptr), 0u);
    EXPECT_EQ(s.a->getHighestCommonRoot(nullptr), nullptr);
    delete pLone;
    delete s.r;
}

TEST_F(Tree, NodeLockHoldsThePathFromTheRoot) {
    sample s;
    // Takes R, A and A1, the nodes from the root down to A1; one call of the free method must
    // release all three.
    s.a1->getMutualExclusiveAccess();
    EXPECT_FALSE(isFreeElsewhere(*s.r));
    EXPECT_FALSE(isFreeElsewhere(*s.a));
    EXPECT_FALSE(isFreeElsewhere(*s.a1));
    EXPECT_TRUE(isFreeElsewhere(*s.b)); // off the path
    s.a1->freeMutualExclusiveAccess();
    for (auto& [sName, p] : s.byName()) {
        SCOPED_TRACE(sName);
        EXPECT_TRUE(isFreeElsewhere(*p));
    }
    // The chain side of a node takes the same lock.
    chain* pChainA = s.a;
    pChainA->getMutualExclusiveAccess();
    EXPECT_FALSE(isFreeElsewhere(*s.r));
    pChainA->freeMutualExclusiveAccess();
    EXPECT_TRUE(isFreeElsewhere(*s.r));
    delete s.r;
}
