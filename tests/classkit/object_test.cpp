// Object core: the allocator's block format, the success flag, the mutex object and the
// lifecycle with its rollback.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "classkit/chain.hpp"
#include "classkit/object.hpp"
#include "classkit/process.hpp"
#include "classkit/tree.hpp"
#include "classkitTest.hpp"
#include "faultInjection.hpp"

namespace {

// Valid only for instances that start 8 bytes into their block. With a larger alignment the size
// lies further in front.
std::uint32_t recordedSize(void* p) {
    std::uint32_t i;
    std::memcpy(&i, static_cast<unsigned char*>(p) - 8, sizeof i);
    return i;
}

bool allZero(const void* p, std::size_t n) {
    const unsigned char* pc = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; i++) {
        if (pc[i] != 0) {
            return false;
        }
    }
    return true;
}

// Shows whether a constructor ran at all, which a null result of new alone does not prove.
int iConstructorBodies = 0;

// Fields that no constructor sets.
class probe : public virtual object {
public:
    // Keep these without initialisers: the tests read them to see the zeros left by the allocator,
    // and a constructor that set them would hide a missing fill.
    int iValue;
    double dValue;
    void* pValue;
    unsigned char acBytes[200];
    probe() { iConstructorBodies++; }
};

// An alignment of 64 is above the usual default for new, so this class goes through the aligned
// form of the allocation functions.
class alignas(64) wideProbe : public virtual object {
public:
    unsigned char acBytes[100];
    wideProbe() { iConstructorBodies++; }
};

// The block handed to the release hook, kept for inspection.
// iReleasedOffset: where the instance starts in the block (8, or the alignment).
std::vector<unsigned char> abReleased;
std::size_t iReleasedOffset = 8;
// The hook has to free the block itself. It copies the block first, from its start through the
// instance, so iReleasedOffset must match the class before the delete: 8 + sizeof(probe) bytes for
// a probe, 64 + sizeof(wideProbe) for the wide one.
void keepReleasedBlock(void* pBlock) {
    std::uint32_t iSize;
    std::memcpy(&iSize, pBlock, sizeof iSize);
    const unsigned char* pc = static_cast<const unsigned char*>(pBlock);
    abReleased.assign(pc, pc + iReleasedOffset + iSize);
    std::free(pBlock);
}

class ObjectAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        iConstructorBodies = 0;
        faultCreateMutexSem.reset();
        faultCloseMutexSem.reset();
    }
    // Pending failures and the hook are global and would otherwise reach into the next test.
    void TearDown() override {
        objectFailAllocations(0);
        objectSetReleaseHook(nullptr);
        iReleasedOffset = 8;
    }
};

} // namespace

TEST_F(ObjectAllocation, BlockRecordsSizeAndIsZeroFilled) {
    // Leave a dirty block of the same size on the heap for the allocator to find again.
    void* pDirty = std::malloc(sizeof(probe) + 8);
    std::memset(pDirty, 0xA5, sizeof(probe) + 8);
    std::free(pDirty);

    // Calling the operator directly gives a block on which no constructor has run, so the zeros
    // can only come from the allocator.
    void* p = object::operator new(sizeof(probe));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(recordedSize(p), sizeof(probe));
    EXPECT_TRUE(allZero(p, sizeof(probe)));
    object::operator delete(p);

    probe* pProbe = new probe;
    ASSERT_NE(pProbe, nullptr);
    EXPECT_EQ(pProbe->isSuccessfull(), 1u);
    EXPECT_EQ(pProbe->iValue, 0);
    EXPECT_EQ(pProbe->dValue, 0.0);
    EXPECT_EQ(pProbe->pValue, nullptr);
    EXPECT_TRUE(allZero(pProbe->acBytes, sizeof pProbe->acBytes));
    // The cast to void* yields the start of the complete object, which is the address behind the
    // recorded size.
    EXPECT_EQ(recordedSize(dynamic_cast<void*>(pProbe)), sizeof(probe));
    delete pProbe;
}

TEST_F(ObjectAllocation, DeleteClearsTheRecordedSizeBeforeFreeing) {
    objectSetReleaseHook(keepReleasedBlock);
    probe* pProbe = new probe;
    ASSERT_NE(pProbe, nullptr);
    pProbe->iValue = -1;
    // Fills the instance with nonzero bytes, so that zeros in the released copy must come from the
    // delete.
    std::memset(pProbe->acBytes, 0xFF, sizeof pProbe->acBytes);
    delete pProbe;
    ASSERT_EQ(abReleased.size(), 8 + sizeof(probe));
    std::uint32_t iSize;
    std::memcpy(&iSize, abReleased.data(), sizeof iSize);
    // The size itself survives in the released block; what is cleared is the number of bytes it
    // records.
    EXPECT_EQ(iSize, sizeof(probe));
    EXPECT_TRUE(allZero(abReleased.data() + 8, sizeof(probe)));

    // A whole class line (mutex, chain links, children) is cleared the same way.
    tree* pNode = new tree(nullptr);
    ASSERT_NE(pNode, nullptr);
    delete pNode;
    ASSERT_EQ(abReleased.size(), 8 + sizeof(tree));
    EXPECT_TRUE(allZero(abReleased.data() + 8, sizeof(tree)));
}

TEST_F(ObjectAllocation, ExhaustedHeapYieldsNullWithoutConstructor) {
    // Makes the next allocation fail. A new expression skips the constructor on a null block only
    // if operator new is declared as non-throwing, so this test depends on that declaration.
    objectFailAllocations(1);
    probe* pProbe = new probe;
    EXPECT_EQ(pProbe, nullptr);
    EXPECT_EQ(iConstructorBodies, 0);
    // The hook is used up: the next allocation succeeds.
    pProbe = new probe;
    ASSERT_NE(pProbe, nullptr);
    EXPECT_EQ(iConstructorBodies, 1);
    delete pProbe;
}

TEST_F(ObjectAllocation, ExhaustedHeapYieldsNullForEveryClassLine) {
    // No mutex is created when no constructor runs.
    objectFailAllocations(6);
    EXPECT_EQ(new mtxObject, nullptr);
    EXPECT_EQ(new chain, nullptr);
    EXPECT_EQ(new chainElement(nullptr), nullptr);
    EXPECT_EQ(new tree(nullptr), nullptr);
    EXPECT_EQ(new process(0, nullptr), nullptr);
    EXPECT_EQ(new wideProbe, nullptr);
    EXPECT_EQ(faultCreateMutexSem.iCalls, 0);
    EXPECT_EQ(iConstructorBodies, 0);
}

TEST_F(ObjectAllocation, OverAlignedClassKeepsItsAlignment) {
    objectSetReleaseHook(keepReleasedBlock);
    // Must be set before the delete, because the hook uses it to work out how much to copy.
    iReleasedOffset = 64;
    wideProbe* p = new wideProbe;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_TRUE(allZero(p->acBytes, sizeof p->acBytes));
    std::memset(p->acBytes, 0xFF, sizeof p->acBytes);
    delete p;
    // The block starts one alignment before the instance and records the size.
    ASSERT_EQ(abReleased.size(), 64 + sizeof(wideProbe));
    std::uint32_t iSize;
    std::memcpy(&iSize, abReleased.data(), sizeof iSize);
    EXPECT_EQ(iSize, sizeof(wideProbe));
    EXPECT_TRUE(allZero(abReleased.data() + 64, sizeof(wideProbe)));
}

TEST_F(ObjectAllocation, ArraysUseTheSameBlocks) {
    probe* ap = new probe[3];
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(iConstructorBodies, 3);
    // The last element is checked because it lies furthest into the block. The recorded size is
    // not read here, as the compiler may store an element count in front of the array.
    EXPECT_TRUE(allZero(ap[2].acBytes, sizeof ap[2].acBytes));
    delete[] ap;
    objectFailAllocations(1);
    EXPECT_EQ(new probe[3], nullptr);
    EXPECT_EQ(iConstructorBodies, 3);
}

// ---- success flag and mutex -----------------------------------------------------------------

TEST_F(ObjectAllocation, FailedMutexCreationClearsTheFlagAndIsNotClosed) {
    // Skips no call and fails one, so only the mutex of the next object is refused and the second
    // object below gets a real one.
    faultCreateMutexSem.failAfter(0);
    mtxObject* p = new mtxObject;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isSuccessfull(), 0u);
    EXPECT_EQ(p->hMtxAccess, 0u);
    // Restarts the count, so that it covers the destructors only: still 0 after the object without
    // a mutex, then 1 after the one that has a handle.
    faultCloseMutexSem.reset();
    delete p;
    EXPECT_EQ(faultCloseMutexSem.iCalls, 0);

    p = new mtxObject;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isSuccessfull(), 1u);
    EXPECT_NE(p->hMtxAccess, 0u);
    delete p;
    EXPECT_EQ(faultCloseMutexSem.iCalls, 1);
}

TEST(ObjectFlag, SetNoSuccessIsFinal) {
    probe o;
    EXPECT_EQ(o.isSuccessfull(), 1u);
    o.setNoSuccess();
    EXPECT_EQ(o.isSuccessfull(), 0u);
    // The second call shows that the flag is cleared and not toggled.
    o.setNoSuccess();
    EXPECT_EQ(o.isSuccessfull(), 0u);
}

TEST(MutexObject, OwnerReentersAndOthersWaitForTheLastRelease) {
    mtxObject m;
    ASSERT_EQ(m.isSuccessfull(), 1u);
    m.getMutualExclusiveAccess();
    m.getMutualExclusiveAccess(); // must not block
    std::atomic<int> iStage{0};
    std::thread other([&] {
        iStage = 1;
        m.getMutualExclusiveAccess();
        iStage = 2;
        m.freeMutualExclusiveAccess();
    });
    // Waits until the other thread is running; otherwise the stage would still be 0 and the check
    // below would say nothing about the lock.
    ASSERT_TRUE(waitFor([&] { return iStage.load() == 1; }));
    m.freeMutualExclusiveAccess();
    // Still owned once: the other thread keeps waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause only gives a wrongly granted lock time to show. If the mutex counts its two
    // requests correctly, the stage is 1 whatever the timing.
    EXPECT_EQ(iStage.load(), 1);
    m.freeMutualExclusiveAccess();
    other.join();
    EXPECT_EQ(iStage.load(), 2);
    EXPECT_TRUE(isFreeElsewhere(m));
}

// ---- lifecycle ------------------------------------------------------------------------------

namespace {

// Logs the lifecycle steps in the order they are called. The three set-up steps return preset
// values, so a test can make any one of them fail with 0.
class recorder : public construct {
public:
    std::vector<std::string> asCalls;
    unsigned int iPre = 1, iCreate = 1, iPost = 1;

    void doSomething() override { asCalls.push_back("doSomething"); }
    unsigned int initPre() override {
        asCalls.push_back("initPre");
        return iPre;
    }
    unsigned int create() override {
        asCalls.push_back("create");
        return iCreate;
    }
    unsigned int initPost() override {
        asCalls.push_back("initPost");
        return iPost;
    }
    void destructPost() override { asCalls.push_back("destructPost"); }
    void destructPre() override { asCalls.push_back("destructPre"); }
    void destruct() override { asCalls.push_back("destruct"); }
};

struct lifecycleCase {
    const char* pszName;
    unsigned int bSuccess; // the object's flag
    unsigned int iPre, iCreate, iPost;
    unsigned int iInit; // expected result of init
    std::vector<std::string> asInit;
    std::vector<std::string> asRun;
};

// Has to stay above the table that copies it, since objects in one source file are initialised in
// order of definition.
const std::vector<std::string> asFullRun = {"initPre",     "create",   "initPost",    "doSomething",
                                            "destructPre", "destruct", "destructPost"};

// The rollback pairs the steps: destructPost undoes initPre and destruct undoes create. A failed
// create therefore leads to destructPost alone, a failed initPost to destruct and destructPost,
// and a failed initPre to nothing. The last case returns 7, 0xFFFFFFFF and 2, yet init still
// answers 1.
const lifecycleCase aLifecycleCases[] = {
    {"flag0", 0, 1, 1, 1, 0, {}, {}},
    {"initPreFails", 1, 0, 1, 1, 0, {"initPre"}, {"initPre"}},
    {"createFails",
     1,
     1,
     0,
     1,
     0,
     {"initPre", "create", "destructPost"},
     {"initPre", "create", "destructPost"}},
    {"initPostFails",
     1,
     1,
     1,
     0,
     0,
     {"initPre", "create", "initPost", "destruct", "destructPost"},
     {"initPre", "create", "initPost", "destruct", "destructPost"}},
    {"allSucceed", 1, 1, 1, 1, 1, {"initPre", "create", "initPost"}, asFullRun},
    {"anyNonzeroIsSuccess", 1, 7, 0xFFFFFFFF, 2, 1, {"initPre", "create", "initPost"}, asFullRun},
};

class Lifecycle : public ::testing::TestWithParam<lifecycleCase> {};

} // namespace

TEST_P(Lifecycle, InitRollsBackExactlyTheStepsThatSucceeded) {
    const lifecycleCase& c = GetParam();
    recorder r;
    if (!c.bSuccess) {
        r.setNoSuccess();
    }
    r.iPre = c.iPre;
    r.iCreate = c.iCreate;
    r.iPost = c.iPost;
    EXPECT_EQ(r.init(), c.iInit);
    EXPECT_EQ(r.asCalls, c.asInit);
}

// run calls init itself, so it is not called here. After a failure the log equals that of init
// alone: no doSomething and no second take-down.
TEST_P(Lifecycle, RunWorksOnlyAfterASuccessfulInit) {
    const lifecycleCase& c = GetParam();
    recorder r;
    if (!c.bSuccess) {
        r.setNoSuccess();
    }
    r.iPre = c.iPre;
    r.iCreate = c.iCreate;
    r.iPost = c.iPost;
    r.run();
    EXPECT_EQ(r.asCalls, c.asRun);
}

INSTANTIATE_TEST_SUITE_P(Steps, Lifecycle, ::testing::ValuesIn(aLifecycleCases),
                         [](const auto& paramInfo) {
                             return std::string(paramInfo.param.pszName);
                         });

TEST(LifecycleTakeDown, DestructAllRunsTheStepsInOrderOnlyWithTheFlagSet) {
    recorder r;
    // Called without init before it: the take-down depends on the success flag alone and not on
    // which steps have run.
    r.destructAll();
    EXPECT_EQ(r.asCalls, (std::vector<std::string>{"destructPre", "destruct", "destructPost"}));
    recorder rFailed;
    rFailed.setNoSuccess();
    rFailed.destructAll();
    EXPECT_TRUE(rFailed.asCalls.empty());
}

TEST(LifecycleTakeDown, DefaultStepsSucceed) {
    construct c;
    EXPECT_EQ(c.initPre(), 1u);
    EXPECT_EQ(c.create(), 1u);
    EXPECT_EQ(c.initPost(), 1u);
    EXPECT_EQ(c.init(), 1u);
}
