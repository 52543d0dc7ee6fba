// The one turn between the platform's coordinates (origin at the bottom-left, y growing
// upwards) and the native ones of the displays (origin at the top-left, y growing downwards),
// inside a height cy (a window's, a dialog's or the screen's). Each flip is its own inverse.
#pragma once

#include "platform/win.hpp"

// A pixel row y.
inline LONG flipRow(LONG cy, LONG y) {
    return cy - 1 - y;
}

// The start of a span of cySpan pixels that starts at y: where it starts counted from the other
// edge. With cySpan 0 it turns an edge coordinate (the end of a span) as well.
inline LONG flipSpan(LONG cy, LONG y, LONG cySpan) {
    return cy - (y + cySpan);
}

// A rectangle [xLeft, xRight) x [yBottom, yTop) in the other convention.
inline RECTL flipRect(LONG cy, const RECTL& rcl) {
    return RECTL{rcl.xLeft, flipSpan(cy, rcl.yTop, 0), rcl.xRight, flipSpan(cy, rcl.yBottom, 0)};
}
