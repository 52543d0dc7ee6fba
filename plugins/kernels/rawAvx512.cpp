// The raw kernel's second step in vectors of 8 doubles (avx512).
#include "rawKernel.hpp"

namespace tessra::kernels {

namespace {

#define RAW_LANES 8
#define RAW_VECTORS 3
typedef double vd __attribute__((vector_size(RAW_LANES * 8)));
typedef long long vm __attribute__((vector_size(RAW_LANES * 8)));
#include "rawLanes.inc"

} // namespace

TESSRA_RAW_KERNEL void rawLanesAvx512(bool bPlane, std::uint32_t iSizeX,
                                      std::uint32_t iMaxIterations, rawPixel* paLine, double dLimit,
                                      std::uint32_t fFlags) {
    allLanes(bPlane, iSizeX, iMaxIterations, paLine, dLimit, fFlags);
}

} // namespace tessra::kernels
