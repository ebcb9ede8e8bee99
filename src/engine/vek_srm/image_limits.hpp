// The largest images the engine supports.
//
// Pixel indices, region sizes and pair slots are 32-bit, and the size term
// of the merge test is formed from 6 * pixelCount in 32-bit arithmetic. An
// image passes when every extent fits a signed 32-bit integer and
// 6 * pixelCount does too, that is at most 357,913,941 pixels; then
// 3 * pixelCount, the largest pair slot, fits as well.
#pragma once

#include <cstdint>
#include <string>

namespace vek_srm {

inline constexpr int64_t maxExtent = 2147483647;
inline constexpr int64_t maxPixelCount = 357913941;
static_assert(6 * maxPixelCount <= INT32_MAX && 6 * (maxPixelCount + 1) > INT32_MAX);

// Empty when an image of these extents is supported; otherwise the line
// that explains why not. pixelCount is the product of the extents, which
// the caller has already formed without overflow.
inline std::string sizeProblem(const int64_t* extents, int axes, int64_t pixelCount)
{
    for (int axis = 0; axis < axes; ++axis) {
        if (extents[axis] > maxExtent)
            return "Expected extents of at most 2147483647, but got " +
                   std::to_string(extents[axis]);
    }
    if (pixelCount > maxPixelCount)
        return "Expected at most 357913941 pixels, but got " + std::to_string(pixelCount);
    return {};
}

} // namespace vek_srm
