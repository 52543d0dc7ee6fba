// Trees of chains.
#include "classkit/tree.hpp"

#include <cstdint>
#include <cstdlib>

tree::tree(chain* parent) : chainElement(parent), chain() {}

tree::~tree() {
    // The children are deleted and the node leaves its parent's chain while the node is still
    // whole and the path from the root is locked, so no traversal meets a half-destroyed node.
    getMutualExclusiveAccess();
    chain* pOld = pParent;
    this->foreach (MSG_CHAIN_DELETE, nullptr);
    unlinkFromParent();
    DosReleaseMutexSem(hMtxAccess);
    if (pOld != nullptr) {
        pOld->freeMutualExclusiveAccess();
    }
}

void* tree::getChainElementMember(unsigned int iNumber) {
    if (iNumber == MEMBER_TREE) {
        return static_cast<tree*>(this);
    }
    return chainElement::getChainElementMember(iNumber);
}

void* tree::getChainMember(unsigned int iNumber) {
    return getChainElementMember(iNumber);
}

int tree::toBeCalledForeachElement(unsigned int iMessage, void* pParameter) {
    if (iMessage == MSG_CHAIN_DELETE || iMessage == MSG_CHAIN_MOVE) {
        return chainElement::toBeCalledForeachElement(iMessage, pParameter);
    }
    int iResult = toBeCalledPre(iMessage, pParameter);
    if (iResult == -1) {
        // Children and post-hook skipped; the enclosing traversal goes on.
        return 0;
    }
    if (iResult != 0) {
        return iResult;
    }
    iResult = this->foreach (iMessage, pParameter);
    if (iResult != 0) {
        return iResult;
    }
    return toBeCalledPost(iMessage, pParameter);
}

int tree::toBeCalledPre(unsigned int iMessage, void* pParameter) {
    switch (iMessage) {
    case MSG_TREE_DESTROY:
        return 0;
    case MSG_TREE_SORT:
        bubbleSort(static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(pParameter)));
        return 0;
    default:
        // No class of this node defines the number.
        std::abort();
    }
}

int tree::toBeCalledPost(unsigned int iMessage, void*) {
    if (iMessage == MSG_TREE_DESTROY) {
        delete this;
    }
    return 0;
}

void tree::bubbleSortTree(unsigned int iCriterion) {
    toBeCalledForeachElement(MSG_TREE_SORT,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(iCriterion)));
}

tree* tree::getParent() {
    return dynamic_cast<tree*>(pParent);
}

unsigned int tree::getDepth() {
    unsigned int iDepth = 0;
    for (tree* p = getParent(); p != nullptr; p = p->getParent()) {
        iDepth++;
    }
    return iDepth;
}

tree* tree::getRoot() {
    tree* pNode = this;
    for (tree* p = getParent(); p != nullptr; p = p->getParent()) {
        pNode = p;
    }
    return pNode;
}

unsigned int tree::hasSameRoot(tree* pOther) {
    return pOther != nullptr && getRoot() == pOther->getRoot();
}

tree* tree::getHighestCommonRoot(tree* pOther) {
    if (pOther == nullptr) {
        return nullptr;
    }
    // Bring both nodes to the same depth, then climb in step until they meet.
    tree* a = this;
    tree* b = pOther;
    unsigned int iDepthA = a->getDepth();
    unsigned int iDepthB = b->getDepth();
    for (; iDepthA > iDepthB; iDepthA--) {
        a = a->getParent();
    }
    for (; iDepthB > iDepthA; iDepthB--) {
        b = b->getParent();
    }
    while (a != b) {
        a = a->getParent();
        b = b->getParent();
    }
    return a;
}
