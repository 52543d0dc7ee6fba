// Square roots in extended range, for prepare (they call sqrt, which the line entry must not).
#pragma once

#include "extendedFloat.hpp"

#include <cmath>

namespace tessra::deep {

inline fx squareRoot(const fx& a) {
    if (a.m <= 0.0)
        return {0.0, iZeroExp};
    const bool bOdd = (a.e & 1) != 0;
    return normalized(std::sqrt(bOdd ? 2.0 * a.m : a.m), (a.e - (bOdd ? 1 : 0)) / 2);
}

// |a|.
inline fx magnitude(const cfx& a) {
    return squareRoot(norm(a));
}

} // namespace tessra::deep
