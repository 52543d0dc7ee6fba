// Chains and chain elements.
#include "classkit/chain.hpp"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

// ---- chain --------------------------------------------------------------------------------

chain::chain() : pFirst(nullptr), pLast(nullptr), iNumberOfElements(0) {}

// Deletion runs while foreach holds the chain's lock. The destructor of an element takes that lock
// again, which the re-entrant mutex permits, and unlinks itself, so pFirst and the count shrink as
// the walk proceeds. The mutex itself lives in a virtual base and outlasts this body.
chain::~chain() {
    // The chain owns its elements.
    this->foreach (MSG_CHAIN_DELETE, nullptr);
}

int chain::foreach (unsigned int iMessage, void* pParameter) {
    getMutualExclusiveAccess();
    // The successor is read before the handler runs, so the handler may delete or move the
    // element it was called for.
    chainElement* e = pFirst;
    chainElement* pNext = e != nullptr ? e->pSucc : nullptr;
    while (e != nullptr) {
        int iResult = e->toBeCalledForeachElement(iMessage, pParameter);
        if (iResult != 0) {
            freeMutualExclusiveAccess();
            return iResult;
        }
        // For a chain A, B, C whose handler deletes A, B was read beforehand, so the walk
        // continues there without touching A. C is then read before B's handler runs.
        e = pNext;
        pNext = e != nullptr ? e->pSucc : nullptr;
    }
    freeMutualExclusiveAccess();
    return 0;
}

// Sorting C, A, B: C is exchanged with A, then with B, giving A, B, C. The second pass compares A
// with B, exchanges nothing and ends the sort.
void chain::bubbleSort(unsigned int iCriterion) {
    getMutualExclusiveAccess();
    // The count must agree with the links: the inner loop follows pSucc n - 1 times without
    // testing for null.
    unsigned int n = iNumberOfElements;
    while (n > 1) {
        chainElement* e = pFirst;
        unsigned int bExchanged = 0;
        for (unsigned int i = 1; i < n; i++) {
            chainElement* pNext = e->pSucc;
            if (!e->laterThenThis(pNext, iCriterion)) {
                // e moves one place on and is compared next again.
                e->exchange(pNext);
                bExchanged = 1;
            } else {
                e = pNext;
            }
        }
        if (!bExchanged) {
            break;
        }
        // The pass has carried its last element to position n, so the next pass can stop one place
        // earlier. This also ends the sort when equal neighbours keep being exchanged.
        n--;
    }
    freeMutualExclusiveAccess();
}

void* chain::getChainMember(unsigned int) {
    std::abort();
}

// ---- chainElement -------------------------------------------------------------------------

chainElement::chainElement() : pParent(nullptr), pPrev(nullptr), pSucc(nullptr) {}

chainElement::chainElement(chain* ch) : pParent(ch), pPrev(nullptr), pSucc(nullptr) {
    // pParent is already set here, so the element's lock includes the lock of ch, as linkAtEnd
    // requires.
    if (ch != nullptr) {
        getMutualExclusiveAccess();
        linkAtEnd();
        freeMutualExclusiveAccess();
    }
}

chainElement::~chainElement() {
    if (pParent != nullptr) {
        getMutualExclusiveAccess();
        // Unlinking clears pParent, after which freeMutualExclusiveAccess could no longer find the
        // chain. The chain is therefore remembered and both locks are released by hand. It is null
        // if another thread freed the element before the locks were obtained.
        chain* pOld = pParent;
        unlinkFromParent();
        DosReleaseMutexSem(hMtxAccess);
        if (pOld != nullptr) {
            pOld->freeMutualExclusiveAccess();
        }
    }
}

void chainElement::linkAtEnd() {
    pPrev = pParent->pLast;
    pSucc = nullptr;
    if (pPrev != nullptr) {
        pPrev->pSucc = this;
    } else {
        pParent->pFirst = this;
    }
    pParent->pLast = this;
    pParent->iNumberOfElements++;
}

void chainElement::unlinkFromParent() {
    if (pParent == nullptr) {
        return;
    }
    if (pPrev != nullptr) {
        pPrev->pSucc = pSucc;
    } else {
        pParent->pFirst = pSucc;
    }
    if (pSucc != nullptr) {
        pSucc->pPrev = pPrev;
    } else {
        pParent->pLast = pPrev;
    }
    pParent->iNumberOfElements--;
    pParent = nullptr;
    pPrev = nullptr;
    pSucc = nullptr;
}

void* chainElement::getChainElementMember(unsigned int) {
    std::abort();
}

int chainElement::toBeCalledForeachElement(unsigned int iMessage, void* pParameter) {
    switch (iMessage) {
    case MSG_CHAIN_DELETE:
        // The object is gone after this, so the return must not touch any member.
        delete this;
        return 0;
    case MSG_CHAIN_MOVE:
        move(static_cast<chain*>(pParameter));
        return 0;
    default:
        std::fprintf(stderr,
                     "Unknown Message Type (%u) to function "
                     "\"chainElement::toBeCalledForeachElement\"\n",
                     iMessage);
        std::fflush(stderr);
        std::abort();
    }
}

void chainElement::insertSorted(chain* ch, unsigned int iCriterion) {
    // An element stands in one chain at a time: a linked one leaves its chain first.
    if (pParent != nullptr) {
        move(nullptr);
    }
    if (ch == nullptr) {
        return;
    }
    // Set before locking, because getMutualExclusiveAccess chooses the chain to lock through
    // pParent.
    pParent = ch;
    getMutualExclusiveAccess();
    chainElement* e = ch->pFirst;
    // With a strict comparison, inserting 5 into 3, 5, 8 passes 3 and the equal 5 and stops at 8,
    // so equal elements keep their order of insertion.
    while (e != nullptr && !laterThenThis(e, iCriterion)) {
        e = e->pSucc;
    }
    if (e != nullptr) {
        // Before the first element that belongs later than this one.
        pSucc = e;
        pPrev = e->pPrev;
        if (pPrev != nullptr) {
            pPrev->pSucc = this;
        } else {
            ch->pFirst = this;
        }
        e->pPrev = this;
        ch->iNumberOfElements++;
    } else {
        linkAtEnd();
    }
    freeMutualExclusiveAccess();
}

// Under this default insertSorted appends, while bubbleSort exchanges at every comparison and
// turns A, B, C into C, B, A.
unsigned int chainElement::laterThenThis(chainElement*, unsigned int) {
    return 0;
}

namespace {

// The chains' first and last elements after a and b (a != b) swap their places.
void exchangeChainEnds(chainElement* a, chainElement* b) {
    chain* pChainA = a->pParent;
    chain* pChainB = b->pParent;
    if (pChainA != pChainB) {
        if (pChainA != nullptr) {
            if (pChainA->pFirst == a) {
                pChainA->pFirst = b;
            }
            if (pChainA->pLast == a) {
                pChainA->pLast = b;
            }
        }
        if (pChainB != nullptr) {
            if (pChainB->pFirst == b) {
                pChainB->pFirst = a;
            }
            if (pChainB->pLast == b) {
                pChainB->pLast = a;
            }
        }
        a->pParent = pChainB;
        b->pParent = pChainA;
    } else if (pChainA != nullptr) {
        if (pChainA->pFirst == a) {
            pChainA->pFirst = b;
        } else if (pChainA->pFirst == b) {
            pChainA->pFirst = a;
        }
        if (pChainA->pLast == a) {
            pChainA->pLast = b;
        } else if (pChainA->pLast == b) {
            pChainA->pLast = a;
        }
    }
}

// The links of a and b (a != b) and of their neighbours after they swap their places.
void exchangeLinks(chainElement* a, chainElement* b) {
    if (b == a->pPrev) {
        a->pPrev = b->pPrev;
        b->pSucc = a->pSucc;
        a->pSucc = b;
        b->pPrev = a;
    } else if (b == a->pSucc) {
        a->pSucc = b->pSucc;
        b->pPrev = a->pPrev;
        a->pPrev = b;
        b->pSucc = a;
    } else {
        chainElement* p = a->pPrev;
        a->pPrev = b->pPrev;
        b->pPrev = p;
        p = a->pSucc;
        a->pSucc = b->pSucc;
        b->pSucc = p;
    }
    // Neighbours point back at their new partners.
    for (chainElement* e : {a, b}) {
        if (e->pSucc != nullptr) {
            e->pSucc->pPrev = e;
        }
        if (e->pPrev != nullptr) {
            e->pPrev->pSucc = e;
        }
    }
}

} // namespace

void chainElement::exchange(chainElement* pOther) {
    chainElement* a = this;
    chainElement* b = pOther;
    if (b == nullptr) {
        return;
    }
    a->getMutualExclusiveAccess();
    b->getMutualExclusiveAccess();
    if (b != a) {
        exchangeChainEnds(a, b);
        exchangeLinks(a, b);
    }
    // Each lock is released once: own mutex, then the chain the element stands in now, so
    // every chain lock taken above is released as often as it was taken.
    DosReleaseMutexSem(a->hMtxAccess);
    if (a->pParent != nullptr) {
        a->pParent->freeMutualExclusiveAccess();
    }
    DosReleaseMutexSem(b->hMtxAccess);
    if (b->pParent != nullptr) {
        b->pParent->freeMutualExclusiveAccess();
    }
}

void chainElement::move(chain* ch) {
    // An element already in ch keeps its position; it is not moved to the end.
    if (ch == pParent) {
        return;
    }
    getMutualExclusiveAccess();
    chain* pOld = pParent;
    if (pOld != nullptr) {
        unlinkFromParent();
        // The old chain's lock is given back before the new chain's is requested, while the
        // element's own mutex stays held throughout.
        pOld->freeMutualExclusiveAccess();
    }
    if (ch != nullptr) {
        pParent = ch;
        ch->getMutualExclusiveAccess();
        linkAtEnd();
    }
    DosReleaseMutexSem(hMtxAccess);
    if (ch != nullptr) {
        ch->freeMutualExclusiveAccess();
    }
}

void chainElement::getMutualExclusiveAccess() {
    // The chain's lock first, then the own mutex. Should another thread have moved the
    // element meanwhile, the locks of the old chain are given back and the new one is taken.
    for (;;) {
        chain* pChain = pParent;
        if (pChain != nullptr) {
            pChain->getMutualExclusiveAccess();
        }
        DosRequestMutexSem(hMtxAccess, SEM_INDEFINITE_WAIT);
        // pParent was read before any lock was held, so it is checked again now. If the element
        // went from chain A to B during the wait, A's lock is released through pChain, not
        // pParent, and the next round locks B.
        if (pParent == pChain) {
            return;
        }
        DosReleaseMutexSem(hMtxAccess);
        if (pChain != nullptr) {
            pChain->freeMutualExclusiveAccess();
        }
    }
}

void chainElement::freeMutualExclusiveAccess() {
    DosReleaseMutexSem(hMtxAccess);
    // For a linked element the chain's lock is still held here, so another thread cannot move it
    // away before pParent is read. Code that changes pParent between taking and freeing must
    // release the locks itself, as move does.
    if (pParent != nullptr) {
        pParent->freeMutualExclusiveAccess();
    }
}
