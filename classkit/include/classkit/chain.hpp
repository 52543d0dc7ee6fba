// Intrusive, doubly linked, mutex-guarded chains and their elements.
//
// Work on the members of a chain is done by numbered messages: foreach hands a number and a
// parameter to every element's toBeCalledForeachElement, and each element class acts on the
// numbers it defines and passes the others to its base class. Every element understands
// 0 (delete yourself) and 1 (move to the end of the chain given as parameter).
//
// Members are reached by number with getChainMember and getChainElementMember: a class answers
// the numbers it defines and passes the others on; the root accessors abort for every number.
#pragma once

#include "classkit/object.hpp"

class chainElement;

// The numbered messages every element understands (foreach, toBeCalledForeachElement).
enum : unsigned int {
    MSG_CHAIN_DELETE = 0, // the element deletes itself
    MSG_CHAIN_MOVE = 1,   // the element moves to the end of the chain in the parameter
};

class chain : public virtual object, public virtual mtxObject {
public:
    // First and last element, null when the chain is empty.
    chainElement* pFirst;
    chainElement* pLast;
    unsigned int iNumberOfElements;

    chain();
    // Deletes every element still in the chain (message 0).
    virtual ~chain() override;
    // Sorts in place by exchanging neighbours with the elements' laterThenThis and exchange;
    // stops after the first pass without an exchange.
    virtual void bubbleSort(unsigned int iCriterion);
    // A plain chain exposes no member: every number ends the program.
    virtual void* getChainMember(unsigned int iNumber);

    // Delivers the message to every element in order, under the chain's lock. The first
    // nonzero handler result stops the traversal and is returned; otherwise 0. A handler may
    // delete or move its own element, not the one after it.
    int foreach (unsigned int iMessage, void* pParameter);
};

class chainElement : public virtual object, public virtual mtxObject {
public:
    // The chain the element stands in, null when it stands in none.
    chain* pParent;
    chainElement* pPrev;
    chainElement* pSucc;

    // A free element.
    chainElement();
    // Appended to ch (free when ch is null).
    explicit chainElement(chain* ch);

    // A plain element exposes no member: every number ends the program.
    virtual void* getChainElementMember(unsigned int iNumber);
    // Unlinks the element from its chain.
    virtual ~chainElement() override;
    // The root message handler: 0 deletes the element, 1 moves it to the chain in pParameter;
    // any other number writes "Unknown Message Type (n) ..." to stderr and aborts.
    virtual int toBeCalledForeachElement(unsigned int iMessage, void* pParameter);
    // Links the element into ch before the first element that belongs later than it
    // (appends when there is none). An element that stands in a chain leaves it first.
    virtual void insertSorted(chain* ch, unsigned int iCriterion);
    // Nonzero when pOther belongs after this element under the criterion; by default 0.
    virtual unsigned int laterThenThis(chainElement* pOther, unsigned int iCriterion);
    // Swaps the positions of this element and pOther, in one chain or across two (a free
    // element counts as a position of its own: the other one becomes free).
    virtual void exchange(chainElement* pOther);
    // Takes the element out of its chain and appends it to ch; null leaves it free.
    virtual void move(chain* ch);
    // The element's lock: its chain's lock first, then its own mutex. This replaces the
    // mutex object's operations for the whole instance, so for a chain that is also an
    // element (a tree node) the chain side locks the path from the root down.
    virtual void getMutualExclusiveAccess() override;
    virtual void freeMutualExclusiveAccess() override;

protected:
    // Appends the element to pParent's end; the caller holds pParent's lock.
    void linkAtEnd();
    // Unlinks the element from pParent and makes it free; the caller holds pParent's lock.
    void unlinkFromParent();
};
