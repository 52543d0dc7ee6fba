// Chains and chain elements: links after every operation, foreach and its messages, members
// by number, sorting, ordered insertion, exchange and move, and the locks they leave behind.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "classkit/chain.hpp"
#include "classkitTest.hpp"

namespace {

// Message of the test's own element class: answer with the element's stop value.
constexpr unsigned int iMessageVisit = 10;
// Criterion 1: alphabetical by name; 0 is the default ordering.
constexpr unsigned int iByName = 1;

// Collects the letter of each destroyed item in order of destruction. It is global because the
// elements are gone when a test looks at the result. The Chain fixture clears it, whereas the
// parameterised suites below use other fixtures and just let it grow.
std::string sDeleted;

class item : public chainElement {
public:
    char cName;
    int iStop = 0;
    // The visit log and both counters are pointers so that all elements of a chain can write to
    // one variable in the test. Null means nothing is recorded.
    std::string* psVisits = nullptr;
    unsigned int* piComparisons = nullptr;
    unsigned int* piExchanges = nullptr;

    item(chain* ch, char c) : chainElement(ch), cName(c) {}
    ~item() override { sDeleted += cName; }

    // The element's own message is answered here with iStop, where a nonzero value ends the
    // traversal. Other numbers must reach the base class, which handles 0 (delete) and 1 (move)
    // and aborts on unknown ones.
    int toBeCalledForeachElement(unsigned int iMessage, void* pParameter) override {
        if (iMessage == iMessageVisit) {
            if (psVisits != nullptr) {
                *psVisits += cName;
            }
            return iStop;
        }
        return chainElement::toBeCalledForeachElement(iMessage, pParameter);
    }
    // Nonzero means that pOther belongs after this element: 'A' asked about 'B' gives 1, 'B' asked
    // about 'A' gives 0, and equal letters give 0. The call is counted before the criterion is
    // looked at, so comparisons in the default ordering count too.
    unsigned int laterThenThis(chainElement* pOther, unsigned int iCriterion) override {
        if (piComparisons != nullptr) {
            (*piComparisons)++;
        }
        if (iCriterion == iByName) {
            // The cast is unchecked, so a chain sorted by name may hold items only.
            return static_cast<item*>(pOther)->cName > cName;
        }
        return chainElement::laterThenThis(pOther, iCriterion);
    }
    // Only the element the call is made on counts, so swapping two elements adds one and not two.
    void exchange(chainElement* pOther) override {
        if (piExchanges != nullptr) {
            (*piExchanges)++;
        }
        chainElement::exchange(pOther);
    }
};

// Follows pSucc only and casts every element to item. Back links, parents and the count are left
// to chainIs, which is why tests use both.
std::string names(chain& ch) {
    std::string s;
    for (chainElement* e = ch.pFirst; e != nullptr; e = e->pSucc) {
        s += static_cast<item*>(e)->cName;
    }
    return s;
}

// A chain of heap elements named by the letters of s.
std::vector<chainElement*> fill(chain& ch, const char* psz) {
    std::vector<chainElement*> v;
    for (; *psz != 0; psz++) {
        // The elements are on the heap because a chain deletes what it still holds when it is
        // destroyed. The returned vector keeps creation order, so v[0] stays the first letter's
        // element however the chain is rearranged later.
        v.push_back(new item(&ch, *psz));
    }
    return v;
}

// Nothing of a chain or its elements stays locked.
::testing::AssertionResult nothingLocked(chain& ch) {
    // The probe takes the mutex from another thread, because the calling thread could re-enter a
    // mutex it still owns and would notice nothing.
    if (!isFreeElsewhere(ch)) {
        return ::testing::AssertionFailure() << "chain lock still held";
    }
    for (chainElement* e = ch.pFirst; e != nullptr; e = e->pSucc) {
        if (!isFreeElsewhere(*e)) {
            return ::testing::AssertionFailure() << "element lock still held";
        }
    }
    return ::testing::AssertionSuccess();
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override {
        // Items of an earlier test add their letters when that test's chain goes out of scope, so
        // the string has to be emptied before each test.
        sDeleted.clear();
        // The lock probes start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

} // namespace

TEST_F(Chain, ConstructionAppendsAndDestructionUnlinks) {
    chain ch;
    EXPECT_TRUE(chainIs(ch, {}));
    item* a = new item(&ch, 'A');
    EXPECT_TRUE(chainIs(ch, {a}));
    item* b = new item(&ch, 'B');
    EXPECT_TRUE(chainIs(ch, {a, b}));
    item* c = new item(&ch, 'C');
    EXPECT_TRUE(chainIs(ch, {a, b, c}));
    // The three deletions need different repairs: B in the middle joins its neighbours, A at the
    // front moves pFirst, and C as the last one left resets both ends to null.
    delete b;
    EXPECT_TRUE(chainIs(ch, {a, c}));
    delete a;
    EXPECT_TRUE(chainIs(ch, {c}));
    delete c;
    EXPECT_TRUE(chainIs(ch, {}));
    EXPECT_TRUE(nothingLocked(ch));
}

TEST_F(Chain, FreeElementTouchesNoChain) {
    chain ch;
    std::vector<chainElement*> v = fill(ch, "AB");
    item* pFree = new item(nullptr, 'F');
    EXPECT_TRUE(isFree(*pFree));
    // No chain owns this element, so the test deletes it. The chain next to it must come out
    // unchanged, including its count.
    delete pFree;
    EXPECT_TRUE(chainIs(ch, v));
}

TEST_F(Chain, ForeachOnEmptyChainCallsNothing) {
    chain ch;
    EXPECT_EQ(ch.foreach (iMessageVisit, nullptr), 0);
    EXPECT_EQ(ch.foreach (2, nullptr), 0); // no element could object to the number
}

namespace {
// One element is created for each entry of aiStops, named from 'A' on, and the entry is what its
// handler returns.
struct stopCase {
    std::vector<int> aiStops;
    int iResult;
    const char* pszVisited;
};
class ChainStop : public ::testing::TestWithParam<stopCase> {};
} // namespace

// With stops 0, 5, 0 element A returns 0 and the walk goes on, B returns 5 and ends it, and C is
// never called: foreach returns 5 and the visits are "AB". The value -1 shows that negative
// results stop it as well.
TEST_P(ChainStop, FirstNonzeroResultEndsTheTraversal) {
    const stopCase& c = GetParam();
    chain ch;
    std::string sVisits;
    std::vector<chainElement*> v;
    char cName = 'A';
    for (int iStop : c.aiStops) {
        item* p = new item(&ch, cName++);
        p->iStop = iStop;
        p->psVisits = &sVisits;
        v.push_back(p);
    }
    EXPECT_EQ(ch.foreach (iMessageVisit, nullptr), c.iResult);
    EXPECT_EQ(sVisits, c.pszVisited);
    EXPECT_TRUE(chainIs(ch, v));
    // The chain lock must be given back on the early exit too, not just after a complete walk.
    EXPECT_TRUE(nothingLocked(ch));
}

INSTANTIATE_TEST_SUITE_P(Values, ChainStop,
                         ::testing::Values(stopCase{{0, 0, 0}, 0, "ABC"},
                                           stopCase{{0, 5, 0}, 5, "AB"},
                                           stopCase{{-1, 0, 0}, -1, "A"},
                                           stopCase{{0, 0, 3}, 3, "ABC"}));

TEST_F(Chain, MessageZeroDeletesEveryElement) {
    chain ch;
    fill(ch, "ABC");
    // Each element is deleted inside its own handler, so the traversal cannot read the next link
    // from it afterwards.
    EXPECT_EQ(ch.foreach (0, nullptr), 0);
    EXPECT_EQ(sDeleted, "ABC");
    EXPECT_TRUE(chainIs(ch, {}));
}

TEST_F(Chain, DestroyingAChainDeletesItsElements) {
    // The chain is on the heap so that its destructor runs before the check. The letters show that
    // elements are deleted from first to last.
    chain* pChain = new chain;
    fill(*pChain, "ABC");
    delete pChain;
    EXPECT_EQ(sDeleted, "ABC");
}

TEST_F(Chain, MessageOneMovesEveryElementInOrder) {
    chain x, y;
    std::vector<chainElement*> vy = fill(y, "YZ");
    std::vector<chainElement*> vx = fill(x, "ABC");
    // The target chain travels as void*, from which no conversion between base classes is
    // possible, so the pointer has to be a chain* before it loses its type. The moved elements
    // line up behind Y and Z in their old order.
    EXPECT_EQ(x.foreach (1, static_cast<chain*>(&y)), 0);
    EXPECT_TRUE(chainIs(x, {}));
    EXPECT_TRUE(chainIs(y, {vy[0], vy[1], vx[0], vx[1], vx[2]}));
    EXPECT_TRUE(nothingLocked(x));
    EXPECT_TRUE(nothingLocked(y));
}

TEST_F(Chain, UnknownMessageAbortsWithItsText) {
    chain ch;
    new chainElement(&ch);
    // The death test runs the statement in a child process, so the chain in this process is
    // untouched and can be used again below.
    EXPECT_DEATH(ch.foreach (2, nullptr),
                 ::testing::HasSubstr("Unknown Message Type (2) to function "
                                      "\"chainElement::toBeCalledForeachElement\"\n"));
    chainElement e;
    // 4000000000 is above the largest signed 32-bit value, 2147483647, so this text comes out
    // right only if the number is printed as unsigned.
    EXPECT_DEATH(e.toBeCalledForeachElement(4000000000u, nullptr),
                 ::testing::HasSubstr("Unknown Message Type (4000000000) to function "
                                      "\"chainElement::toBeCalledForeachElement\"\n"));
    // A class that defines its own numbers passes the others on.
    item* p = new item(&ch, 'A');
    (void)p;
    EXPECT_DEATH(ch.foreach (11, nullptr),
                 ::testing::HasSubstr("Unknown Message Type (11) to function "
                                      "\"chainElement::toBeCalledForeachElement\"\n"));
}

TEST_F(Chain, PlainAccessorsAbortForEveryNumberWithoutMessage) {
    chain ch;
    // Declared after ch and therefore destroyed before it: the element unlinks itself, and the
    // chain never tries to delete an object on the stack.
    chainElement e(&ch);
    for (unsigned int i : {0u, 1u, 7u}) {
        // The empty matcher is applied to the child's error output, so an abort that prints a text
        // fails here.
        EXPECT_EXIT(ch.getChainMember(i), ::testing::KilledBySignal(SIGABRT), ::testing::IsEmpty());
        EXPECT_EXIT(e.getChainElementMember(i), ::testing::KilledBySignal(SIGABRT),
                    ::testing::IsEmpty());
    }
}

// ---- sorting --------------------------------------------------------------------------------

namespace {
// Letters must be unique within a case, because the test finds the elements again by their letter.
struct sortCase {
    const char* pszBefore;
    unsigned int iCriterion;
    const char* pszAfter;
    unsigned int iComparisons; // 0xFFFFFFFF: not checked
    unsigned int iExchanges;
};
class ChainSort : public ::testing::TestWithParam<sortCase> {};
} // namespace

// Neighbours are exchanged pass by pass, each pass one comparison shorter. In the default ordering
// "ABCD" becomes "BCDA" after 3 exchanges, "CDBA" after 2 more and "DCBA" after the last, 6 in
// all.
TEST_P(ChainSort, BubbleSortOrdersByExchangingNeighbours) {
    const sortCase& c = GetParam();
    chain ch;
    unsigned int iComparisons = 0, iExchanges = 0;
    std::vector<chainElement*> v = fill(ch, c.pszBefore);
    for (chainElement* e : v) {
        static_cast<item*>(e)->piComparisons = &iComparisons;
        static_cast<item*>(e)->piExchanges = &iExchanges;
    }
    ch.bubbleSort(c.iCriterion);
    EXPECT_EQ(names(ch), c.pszAfter);
    if (c.iComparisons != 0xFFFFFFFF) {
        EXPECT_EQ(iComparisons, c.iComparisons);
    }
    EXPECT_EQ(iExchanges, c.iExchanges);
    // Links, parents and count stay consistent.
    std::vector<chainElement*> vAfter;
    // Turns the expected letters back into element pointers. This proves that the elements
    // themselves changed places and the links agree in both directions, which the names alone
    // would not show.
    for (const char* psz = c.pszAfter; *psz != 0; psz++) {
        for (chainElement* e : v) {
            if (static_cast<item*>(e)->cName == *psz) {
                vAfter.push_back(e);
            }
        }
    }
    EXPECT_TRUE(chainIs(ch, vAfter));
    EXPECT_TRUE(nothingLocked(ch));
}

// For "CADB" three pairs are in the wrong order, C-A, C-B and D-B, and each exchange of neighbours
// settles one of them, hence 3 exchanges.
INSTANTIATE_TEST_SUITE_P(
    Orders, ChainSort,
    ::testing::Values(sortCase{"", iByName, "", 0, 0}, sortCase{"A", 0, "A", 0, 0},
                      // Ordered already: one pass of n - 1 comparisons.
                      sortCase{"ABCD", iByName, "ABCD", 3, 0},
                      // The default ordering asks for an exchange every time: reversed.
                      sortCase{"ABCD", 0, "DCBA", 6, 6}, sortCase{"DCBA", iByName, "ABCD", 6, 6},
                      sortCase{"CADB", iByName, "ABCD", 0xFFFFFFFF, 3},
                      sortCase{"BA", iByName, "AB", 1, 1}));

// ---- ordered insertion ------------------------------------------------------------------------

TEST_F(Chain, InsertSortedPlacesBeforeTheFirstLaterElement) {
    chain ch;
    // The elements start without a chain, so insertSorted does all the linking. The order C, A, B,
    // D covers an empty chain, the front, the middle and the end.
    item* c = new item(nullptr, 'C');
    c->insertSorted(&ch, iByName);
    EXPECT_TRUE(chainIs(ch, {c}));
    item* a = new item(nullptr, 'A');
    a->insertSorted(&ch, iByName);
    EXPECT_TRUE(chainIs(ch, {a, c}));
    item* b = new item(nullptr, 'B');
    b->insertSorted(&ch, iByName);
    EXPECT_TRUE(chainIs(ch, {a, b, c}));
    item* d = new item(nullptr, 'D');
    d->insertSorted(&ch, iByName);
    EXPECT_TRUE(chainIs(ch, {a, b, c, d}));
    // The default ordering appends.
    item* z = new item(nullptr, 'Z');
    item* y = new item(nullptr, 'Y');
    // Z goes in before Y on purpose: ending as Z, Y shows that criterion 0 ignores the names.
    z->insertSorted(&ch, 0);
    y->insertSorted(&ch, 0);
    EXPECT_TRUE(chainIs(ch, {a, b, c, d, z, y}));
    EXPECT_TRUE(nothingLocked(ch));
}

TEST_F(Chain, InsertSortedOfALinkedElementLeavesItsChainFirst) {
    chain x, y;
    std::vector<chainElement*> vx = fill(x, "ABC");
    std::vector<chainElement*> vy = fill(y, "AC");
    // B is taken out of x and lands between A and C of y. Checking both chains also verifies that
    // one count went down and the other up.
    vx[1]->insertSorted(&y, iByName);
    EXPECT_TRUE(chainIs(x, {vx[0], vx[2]}));
    EXPECT_TRUE(chainIs(y, {vy[0], vx[1], vy[1]}));
}

// ---- exchange ---------------------------------------------------------------------------------

namespace {
struct exchangeCase {
    const char* pszName;
    // The call is made on the element at a with the one at b as argument, so swapping the two
    // numbers tests the other direction.
    int a, b; // positions in "ABCDE"
    const char* pszAfter;
};
class ChainExchange : public ::testing::TestWithParam<exchangeCase> {};
} // namespace

TEST_P(ChainExchange, SwapsPositionsInOneChain) {
    const exchangeCase& c = GetParam();
    chain ch;
    std::vector<chainElement*> v = fill(ch, "ABCDE");
    v[c.a]->exchange(v[c.b]);
    EXPECT_EQ(names(ch), c.pszAfter);
    std::vector<chainElement*> vAfter;
    for (const char* psz = c.pszAfter; *psz != 0; psz++) {
        // The letter gives the index in the original chain: 'D' - 'A' is 3, so "ADCBE" expects
        // v[0], v[3], v[2], v[1], v[4].
        vAfter.push_back(v[*psz - 'A']);
    }
    EXPECT_TRUE(chainIs(ch, vAfter));
    EXPECT_TRUE(nothingLocked(ch));
}

// Neighbours are the delicate case, since each one's link points at the other and a plain swap of
// links would make an element point at itself. Pairs with A or E also have to move pFirst or
// pLast, and an element exchanged with itself must leave everything alone.
INSTANTIATE_TEST_SUITE_P(Positions, ChainExchange,
                         ::testing::Values(exchangeCase{"neighbours", 1, 2, "ACBDE"},
                                           exchangeCase{"neighboursReversed", 2, 1, "ACBDE"},
                                           exchangeCase{"firstWithSecond", 0, 1, "BACDE"},
                                           exchangeCase{"lastWithItsPredecessor", 4, 3, "ABCED"},
                                           exchangeCase{"firstAndLast", 0, 4, "EBCDA"},
                                           exchangeCase{"lastAndFirst", 4, 0, "EBCDA"},
                                           exchangeCase{"apart", 1, 3, "ADCBE"},
                                           exchangeCase{"withItself", 2, 2, "ABCDE"}),
                         [](const auto& paramInfo) {
                             // The name becomes part of the test's name, so it must be unique and
                             // consist of letters, digits or underscores.
                             return std::string(paramInfo.param.pszName);
                         });

TEST_F(Chain, ExchangeAcrossChainsSwapsParentsAndKeepsCounts) {
    chain x, y;
    std::vector<chainElement*> vx = fill(x, "ABC");
    std::vector<chainElement*> vy = fill(y, "XYZ");
    // First of x with last of y.
    vx[0]->exchange(vy[2]);
    EXPECT_TRUE(chainIs(x, {vy[2], vx[1], vx[2]}));
    EXPECT_TRUE(chainIs(y, {vy[0], vy[1], vx[0]}));
    // Middle with middle.
    vx[1]->exchange(vy[1]);
    EXPECT_TRUE(chainIs(x, {vy[2], vy[1], vx[2]}));
    EXPECT_TRUE(chainIs(y, {vy[0], vx[1], vx[0]}));
    EXPECT_TRUE(nothingLocked(x));
    EXPECT_TRUE(nothingLocked(y));

    // One-element chains.
    chain p, q;
    item* a = new item(&p, 'a');
    item* b = new item(&q, 'b');
    // Here each element is first and last at once, so both end pointers of both chains have to
    // change.
    a->exchange(b);
    EXPECT_TRUE(chainIs(p, {b}));
    EXPECT_TRUE(chainIs(q, {a}));
}

TEST_F(Chain, ExchangeWithAFreeElementHandsOverThePosition) {
    chain ch;
    std::vector<chainElement*> v = fill(ch, "ABC");
    item* f = new item(nullptr, 'F');
    // F gets B's position and parent, and B is left without links. The next exchange is called on
    // the free element instead, so either side may be the free one.
    v[1]->exchange(f);
    EXPECT_TRUE(chainIs(ch, {v[0], f, v[2]}));
    EXPECT_TRUE(isFree(*v[1]));
    v[1]->exchange(v[2]);
    EXPECT_TRUE(chainIs(ch, {v[0], f, v[1]}));
    EXPECT_TRUE(isFree(*v[2]));
    // C is in no chain any more and would not be deleted with ch.
    delete v[2];
    EXPECT_TRUE(nothingLocked(ch));
}

// ---- move -------------------------------------------------------------------------------------

TEST_F(Chain, MoveAppendsToTheOtherChain) {
    chain x, y;
    std::vector<chainElement*> vx = fill(x, "ABC");
    std::vector<chainElement*> vy = fill(y, "Y");
    vx[1]->move(&x); // own chain: nothing changes
    EXPECT_TRUE(chainIs(x, vx));
    vx[1]->move(&y);
    EXPECT_TRUE(chainIs(x, {vx[0], vx[2]}));
    EXPECT_TRUE(chainIs(y, {vy[0], vx[1]}));
    vx[0]->move(&y);
    EXPECT_TRUE(chainIs(x, {vx[2]}));
    EXPECT_TRUE(chainIs(y, {vy[0], vx[1], vx[0]}));
    // A null target only unlinks the element. As it was the last one in x, the chain must end up
    // empty with both end pointers null.
    vx[2]->move(nullptr);
    EXPECT_TRUE(chainIs(x, {}));
    EXPECT_TRUE(isFree(*vx[2]));
    vx[2]->move(nullptr); // free stays free
    EXPECT_TRUE(isFree(*vx[2]));
    // Linking the free element into x again also hands its deletion back to that chain.
    vx[2]->move(&x);
    EXPECT_TRUE(chainIs(x, {vx[2]}));
    EXPECT_TRUE(nothingLocked(x));
    EXPECT_TRUE(nothingLocked(y));
    EXPECT_TRUE(isFreeElsewhere(*vx[2]));
}

// ---- locks ------------------------------------------------------------------------------------

TEST_F(Chain, ElementLockTakesTheChainLockFirst) {
    chain ch;
    chainElement* e = new chainElement(&ch);
    e->getMutualExclusiveAccess();
    // Only the element was asked for access, yet another thread can no longer get the chain's
    // mutex. Releasing the element must release both.
    EXPECT_FALSE(isFreeElsewhere(ch));
    e->freeMutualExclusiveAccess();
    EXPECT_TRUE(isFreeElsewhere(ch));
    EXPECT_TRUE(isFreeElsewhere(*e));
}

TEST_F(Chain, ForeachHoldsTheChainLockWhileHandlersRun) {
    class prober : public chainElement {
    public:
        // Starts as false, so the test also fails if the handler is never called.
        bool bLockedElsewhere = false;
        explicit prober(chain* ch) : chainElement(ch) {}
        int toBeCalledForeachElement(unsigned int iMessage, void* p) override {
            if (iMessage == iMessageVisit) {
                // The probe asks for the mutex without waiting, so joining its thread inside the
                // handler cannot deadlock although this thread holds the lock.
                bLockedElsewhere = !isFreeElsewhere(*pParent);
                return 0;
            }
            return chainElement::toBeCalledForeachElement(iMessage, p);
        }
    };
    chain ch;
    prober* p = new prober(&ch);
    ch.foreach (iMessageVisit, nullptr);
    EXPECT_TRUE(p->bLockedElsewhere);
    EXPECT_TRUE(isFreeElsewhere(ch));
}
