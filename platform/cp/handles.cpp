// Handle numbers shared by every kind of handle of the layer.
#include "cpInternal.hpp"

#include <atomic>

namespace cp {

ULONG newHandleNumber() noexcept {
    static std::atomic<ULONG> iNext{iFirstHandleNumber};
    ULONG h;
    do {
        h = iNext.fetch_add(1, std::memory_order_relaxed);
    } while (h < iFirstHandleNumber); // after 2^32 handles the counter wraps past the reserved
    return h;
}

} // namespace cp
