// The pixels of an image as the engine reads them: C channels per pixel,
// interleaved (the channels of one pixel side by side), pixels in row-major
// order, last axis fastest.
//
// C is a compile-time channel count for the common cases (1 for grey, 3 for
// colour, 4 with alpha or a fourth band), or 0 for a count known only at
// run time. Grey images read exactly as a plain array of T.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace vek_srm {

// The most channels an image may have.
inline constexpr int maxChannels = 16;

// The mask keeps a key within the type's range even when another thread
// writes into the image meanwhile: the compiler may read a pixel again
// between the comparison and the subtraction, and a negative difference
// would index past the sort's tables. For a consistent image it changes
// nothing, as the difference never exceeds the type's largest value.
template <class T>
inline uint32_t pairKey(T a, T b)
{
    const uint32_t d = a < b ? static_cast<uint32_t>(b - a) : static_cast<uint32_t>(a - b);
    return d & static_cast<uint32_t>(std::numeric_limits<T>::max());
}

template <class T, int C = 1>
class Pixels {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                  std::is_same_v<T, uint32_t>);
    static_assert(C >= 0 && C <= maxChannels);

public:
    using Value = T;

    explicit Pixels(const T* data, int channels = C == 0 ? 1 : C)
        : data(data), count(C == 0 ? channels : C)
    {
    }

    // A compile-time count, where there is one, lets the compiler unroll
    // the loops over the channels.
    int channels() const { return C == 0 ? count : C; }

    // A grey pixel is its value; any other, the address of its channels.
    auto at(int64_t p) const
    {
        if constexpr (C == 1)
            return data[p];
        else
            return data + p * channels();
    }

    // The pair key: the largest difference of the two pixels over the
    // channels, so that a pair is as far apart as its most different
    // channel.
    uint32_t key(T a, T b) const { return pairKey(a, b); }
    uint32_t key(const T* a, const T* b) const
    {
        uint32_t largest = 0;
        for (int c = 0; c < channels(); ++c) {
            const uint32_t k = pairKey(a[c], b[c]);
            largest = k > largest ? k : largest;
        }
        return largest;
    }
    uint32_t keyAt(int64_t p, int64_t q) const { return key(at(p), at(q)); }

    const T* address(int64_t p) const { return data + p * channels(); }

private:
    const T* data;
    int count;
};

} // namespace vek_srm
