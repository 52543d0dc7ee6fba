// An owned, zero-terminated text copy, and a chain element that carries one. The registries of
// the viewer (plug-ins and calculation pipes) are chains of such elements.
#pragma once

#include "classkit/chain.hpp"
#include "classkit/object.hpp"

class string : public virtual object {
public:
    char* pString;        // our own copy of the text; null when the copy could not be made
    unsigned int iStrLen; // length of the text without its terminating zero

    // Copies pStringNew; a failed allocation marks the object as failed.
    string(const char* pStringNew);
    virtual ~string() override;

    // Appends pAppend to the text. Returns 1 on success; on a failed allocation (or a string
    // without text) returns 0 and keeps the text as it was.
    unsigned int concat(const char* pAppend);
};

class stringChainElement : public chainElement, public string {
public:
    // Appends the element to pChain first, then copies the text.
    stringChainElement(const char* pStringNew, chain* pChain);
    virtual ~stringChainElement() override;
};
