// Trees of chains: a node stands in its parent's chain and holds its children as a chain.
//
// A message delivered to a node becomes a depth-first traversal: toBeCalledPre on the node,
// then the message to each child in chain order, then toBeCalledPost. A pre-hook result of -1
// skips the node's children and post-hook; any other nonzero result stops the traversal.
// Messages of the tree: 2 destroys the subtree children first, 3 sorts every node's children
// (criterion in the parameter). Derived classes add numbers from 4 on.
#pragma once

#include "classkit/chain.hpp"

// The numbered messages of a tree, after those of every element.
enum : unsigned int {
    MSG_TREE_DESTROY = 2, // destroys the subtree, children first
    MSG_TREE_SORT = 3,    // sorts every node's children; the criterion is the parameter
    MSG_TREE_NEXT = 4,    // the first number left to derived classes
};
// The member number of a tree node.
enum : unsigned int {
    MEMBER_TREE = 0, // the node itself, as tree
};

class tree : public chainElement, public chain {
public:
    // Appended to parent's chain; null makes a root.
    explicit tree(chain* parent);

    // 0: the node itself (as tree). Other numbers end the program.
    virtual void* getChainElementMember(unsigned int iNumber) override;
    // Deletes the children (and so their subtrees), then leaves the parent's chain.
    virtual ~tree() override;
    // The traversal step: 0 and 1 as for every element, others through the hooks.
    virtual int toBeCalledForeachElement(unsigned int iMessage, void* pParameter) override;

    // The hook before the children: 2 returns 0; 3 sorts the children with the criterion in
    // pParameter and returns 0; any other number ends the program.
    virtual int toBeCalledPre(unsigned int iMessage, void* pParameter);
    // The hook after the children, whose result is the node's result: 2 deletes the node;
    // every other number returns 0.
    virtual int toBeCalledPost(unsigned int iMessage, void* pParameter);
    // Sorts the children of this node and of every descendant (message 3 to this node).
    virtual void bubbleSortTree(unsigned int iCriterion);
    // The same answers as getChainElementMember.
    virtual void* getChainMember(unsigned int iNumber) override;

    // Number of ancestor nodes, 0 for a root (and for a node standing in a plain chain).
    unsigned int getDepth();
    // The node whose chain this node stands in; null for a root.
    tree* getParent();
    // The topmost ancestor; the node itself when it is a root.
    tree* getRoot();
    // Nonzero when pOther belongs to the same tree as this node.
    unsigned int hasSameRoot(tree* pOther);
    // The nearest node that is this node or one of its ancestors and at the same time pOther
    // or one of its ancestors; null when the two nodes belong to different trees.
    tree* getHighestCommonRoot(tree* pOther);
};
