// Handle numbers shared by every kind of handle of the layer.
#include "cpInternal.hpp"

#include <atomic>

namespace cp {

ULONG newHandleNumber() noexcept {
    static std::atomic<ULONG> iNext{1};
    ULONG h;
    do {
        h = iNext.fetch_add(1, std::memory_order_relaxed);
    } while (h == 0); // after 2^32 handles the counter wraps; 0 is never a handle
    return h;
}

} // namespace cp
