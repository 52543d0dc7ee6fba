// The roots of every class: the object with its success flag and allocator, the mutex object
// and the lifecycle template of active objects.
//
// All three are inherited virtually, so an instance has exactly one success flag, at most one
// mutex and at most one lifecycle, however many paths of a hierarchy lead to them.
#pragma once

#include <cstddef>
#include <new>

#include "platform/dos.hpp"

// The root class. Constructors report failure through the success flag, never by throwing;
// every instance created with new lives in a zero-filled block of the allocator below.
class object {
public:
    // 1 while every constructor that ran succeeded; 0 once one of them called setNoSuccess.
    unsigned int bSuccessfullConstructed;

    object() : bSuccessfullConstructed(1) {}
    virtual ~object();

    unsigned int isSuccessfull() const { return bSuccessfullConstructed; }
    // Called by a constructor that could not obtain a resource; the flag never returns to 1.
    void setNoSuccess() { bSuccessfullConstructed = 0; }

    // Allocation: the block is 8 bytes longer than the instance; its first 4 bytes hold the
    // instance's size, the instance starts 8 bytes in and is all zero. Null when the heap is
    // exhausted; being noexcept, a new-expression then yields null and runs no constructor.
    static void* operator new(std::size_t iSize) noexcept;
    // Release: clears the recorded size of bytes from p on, then frees the block.
    static void operator delete(void* p) noexcept;
    // Arrays use the same block format.
    static void* operator new[](std::size_t iSize) noexcept;
    static void operator delete[](void* p) noexcept;
    // Over-aligned classes get a header as long as their alignment, so the instance keeps it;
    // the size is recorded in the first 4 bytes of the block in the same way.
    static void* operator new(std::size_t iSize, std::align_val_t iAlign) noexcept;
    static void operator delete(void* p, std::align_val_t iAlign) noexcept;
    static void* operator new[](std::size_t iSize, std::align_val_t iAlign) noexcept;
    static void operator delete[](void* p, std::align_val_t iAlign) noexcept;
};

// Test hooks of the allocator.
// The next iCount allocations of object::operator new return null (0 switches it off).
void objectFailAllocations(unsigned int iCount);
// When set, operator delete hands the cleared block (its start, 8 bytes before the instance)
// to pFct instead of freeing it; pFct then owns the block and releases it with free().
typedef void (*pFctObjectRelease)(void* pBlock);
void objectSetReleaseHook(pFctObjectRelease pFct);

// One mutex semaphore per instance, re-entrant for its owner.
class mtxObject : public virtual object {
public:
    // Handle of the mutex semaphore; 0 when none could be created.
    HMTX hMtxAccess;

    mtxObject();
    virtual ~mtxObject() override;
    // Wait without time limit until this thread owns the mutex (nested requests count).
    virtual void getMutualExclusiveAccess();
    virtual void freeMutualExclusiveAccess();
};

// The lifecycle of an active object: bring into service (init), work (doSomething), take out
// of service (destructAll). The steps pair up: destructPost undoes initPre, destruct undoes
// create, destructPre undoes initPost. A failing bring-up step undoes exactly the steps that
// succeeded before it.
class construct : public virtual object {
public:
    // init; when it succeeds, doSomething and destructAll.
    virtual void run();
    // The object's work; by default nothing.
    virtual void doSomething();
    // initPre, create, initPost with rollback; 1 when the object is in service, else 0.
    virtual unsigned int init();
    virtual unsigned int initPre();
    virtual unsigned int create();
    virtual unsigned int initPost();
    virtual void destructPost();
    virtual void destructPre();
    virtual void destruct();
    // destructPre, destruct, destructPost; nothing when the object never succeeded.
    virtual void destructAll();
    virtual ~construct() override;
};
