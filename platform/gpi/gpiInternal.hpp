// What the palette calls need of the rest of the graphics part. Not installed.
#pragma once

#include "platform/gpi.hpp"

namespace gpi {

// The window a presentation space draws on; NULLHANDLE for a memory space or an unknown one.
HWND windowOfSpace(HPS hps);

} // namespace gpi
