// The interface of the small modules that the control-program tests and the kill benchmark load.
#pragma once

#include <cstdint>

// Argument of cpSpin: pure computation for iRounds rounds (0: until the thread is killed),
// storing the number of finished rounds into iProgress after each round.
struct cpSpinArgs {
    std::uint64_t iRounds;
    std::uint64_t iProgress;
    double dResult;
};

typedef void (*pFctCpSpin)(void*);
typedef const char* (*pFctCpWhere)();
