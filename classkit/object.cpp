// The object core: allocator, mutex object and lifecycle.
#include "classkit/object.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Instance offset inside a block of the plain format.
constexpr std::size_t iHeaderSize = 8;

std::atomic<unsigned int> iFailingAllocations{0};
std::atomic<pFctObjectRelease> pFctRelease{nullptr};

// Consumes one pending failure of the test hook; nonzero when this allocation must fail.
unsigned int allocationMustFail() {
    unsigned int iPending = iFailingAllocations.load(std::memory_order_relaxed);
    while (iPending != 0) {
        if (iFailingAllocations.compare_exchange_weak(iPending, iPending - 1)) {
            return 1;
        }
    }
    return 0;
}

// Allocates a block with iOffset header bytes before the instance (iAlign 0: plain heap).
void* allocateBlock(std::size_t iSize, std::size_t iOffset, std::size_t iAlign) {
    if (allocationMustFail()) {
        return nullptr;
    }
    // The size is recorded in 32 bits; anything larger cannot be described.
    if (iSize > UINT32_MAX) {
        return nullptr;
    }
    std::size_t iTotal = iSize + iOffset;
    unsigned char* pBlock;
    if (iAlign == 0) {
        pBlock = static_cast<unsigned char*>(std::malloc(iTotal));
    } else {
        iTotal = (iTotal + iAlign - 1) / iAlign * iAlign;
        pBlock = static_cast<unsigned char*>(std::aligned_alloc(iAlign, iTotal));
    }
    if (pBlock == nullptr) {
        return nullptr;
    }
    std::uint32_t iRecorded = static_cast<std::uint32_t>(iSize);
    std::memcpy(pBlock, &iRecorded, sizeof iRecorded);
    std::memset(pBlock + iOffset, 0, iSize);
    return pBlock + iOffset;
}

// Clears the recorded size of bytes of the instance, then releases its block.
void releaseBlock(void* p, std::size_t iOffset) {
    if (p == nullptr) {
        return;
    }
    unsigned char* pBlock = static_cast<unsigned char*>(p) - iOffset;
    std::uint32_t iRecorded;
    std::memcpy(&iRecorded, pBlock, sizeof iRecorded);
    // explicit_bzero: the clearing must survive although the block is freed right after.
    explicit_bzero(p, iRecorded);
    pFctObjectRelease pFct = pFctRelease.load();
    if (pFct != nullptr) {
        pFct(pBlock);
    } else {
        std::free(pBlock);
    }
}

std::size_t alignedOffset(std::align_val_t iAlign) {
    std::size_t i = static_cast<std::size_t>(iAlign);
    return i < iHeaderSize ? iHeaderSize : i;
}

} // namespace

void objectFailAllocations(unsigned int iCount) {
    iFailingAllocations.store(iCount);
}

void objectSetReleaseHook(pFctObjectRelease pFct) {
    pFctRelease.store(pFct);
}

object::~object() {}

void* object::operator new(std::size_t iSize) noexcept {
    return allocateBlock(iSize, iHeaderSize, 0);
}

void object::operator delete(void* p) noexcept {
    releaseBlock(p, iHeaderSize);
}

void* object::operator new[](std::size_t iSize) noexcept {
    return allocateBlock(iSize, iHeaderSize, 0);
}

void object::operator delete[](void* p) noexcept {
    releaseBlock(p, iHeaderSize);
}

void* object::operator new(std::size_t iSize, std::align_val_t iAlign) noexcept {
    std::size_t iOffset = alignedOffset(iAlign);
    return allocateBlock(iSize, iOffset, iOffset);
}

void object::operator delete(void* p, std::align_val_t iAlign) noexcept {
    releaseBlock(p, alignedOffset(iAlign));
}

void* object::operator new[](std::size_t iSize, std::align_val_t iAlign) noexcept {
    std::size_t iOffset = alignedOffset(iAlign);
    return allocateBlock(iSize, iOffset, iOffset);
}

void object::operator delete[](void* p, std::align_val_t iAlign) noexcept {
    releaseBlock(p, alignedOffset(iAlign));
}

// ---- mtxObject ----------------------------------------------------------------------------

mtxObject::mtxObject() : hMtxAccess(0) {
    // A private, unnamed semaphore, initially unowned.
    if (DosCreateMutexSem(nullptr, &hMtxAccess, 0, FALSE) != NO_ERROR) {
        hMtxAccess = 0;
        setNoSuccess();
    }
}

mtxObject::~mtxObject() {
    DosEnterCritSec();
    if (hMtxAccess != 0) {
        DosCloseMutexSem(hMtxAccess);
        hMtxAccess = 0;
    }
    DosExitCritSec();
}

void mtxObject::getMutualExclusiveAccess() {
    DosRequestMutexSem(hMtxAccess, SEM_INDEFINITE_WAIT);
}

void mtxObject::freeMutualExclusiveAccess() {
    DosReleaseMutexSem(hMtxAccess);
}

// ---- construct ----------------------------------------------------------------------------

void construct::run() {
    // A failed bring-up has already undone itself.
    if (init()) {
        doSomething();
        destructAll();
    }
}

void construct::doSomething() {}

unsigned int construct::init() {
    if (!isSuccessfull()) {
        return 0;
    }
    if (!initPre()) {
        return 0;
    }
    if (!create()) {
        destructPost();
        return 0;
    }
    if (initPost()) {
        return 1;
    }
    // initPost failed and undid itself; undo create and initPre.
    destruct();
    destructPost();
    return 0;
}

unsigned int construct::initPre() {
    return 1;
}

unsigned int construct::create() {
    return 1;
}

unsigned int construct::initPost() {
    return 1;
}

void construct::destructPost() {}

void construct::destructPre() {}

void construct::destruct() {}

void construct::destructAll() {
    if (!isSuccessfull()) {
        return;
    }
    destructPre();
    destruct();
    destructPost();
}

construct::~construct() {}
