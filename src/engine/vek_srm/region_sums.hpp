// Exact region statistics from a labelling: every region's sum of pixel
// values per channel, and means formed from the sums with one division.
//
// The merge pass keeps running means (each merge rounds once), which is
// what its test is defined on; a result should instead report what the
// region holds. Integer pixels are summed in 64-bit integers, exact for any
// image within the size limit (357,913,941 pixels of at most 2^32 - 1 make
// less than 2^61), so a region of 59 pixels summing to 3894 has the mean
// 66.0 and not the 65.99999999999997 that a chain of running means gives.
// Floating-point pixels are summed in long double.
//
// Labels run from 1 to the region count; label 0 marks a pixel that belongs
// to no region (masked), which every function here skips.
#pragma once

#include <cstdint>

#include "pixels.hpp"

namespace vek_srm {

// sums (count x channels, zeroed by the caller) receive each region's sums
// of the raw pixel values. A region covers runs of neighbouring pixels, so
// a run is summed in a register and added to its region's entry once: an
// addition into the table for every pixel would wait on the one before
// whenever consecutive pixels share a label. C: the channel count when
// known at compile time (0: `channels` says it).
template <int C = 0, class T, class Sum>
void sumByLabel(const int32_t* labels, int64_t pixelCount, const T* pixels, int anyChannels,
                Sum* sums)
{
    const int channels = C == 0 ? anyChannels : C;
    if (channels == 1) {
        int64_t i = 0;
        while (i < pixelCount) {
            const int32_t label = labels[i];
            Sum run = 0;
            do
                run += static_cast<Sum>(pixels[i]);
            while (++i < pixelCount && labels[i] == label);
            if (label > 0)
                sums[label - 1] += run;
        }
        return;
    }
    int64_t i = 0;
    while (i < pixelCount) {
        const int32_t label = labels[i];
        Sum run[maxChannels] = {};
        do {
            const T* value = pixels + i * channels;
            for (int c = 0; c < channels; ++c)
                run[c] += static_cast<Sum>(value[c]);
        } while (++i < pixelCount && labels[i] == label);
        if (label > 0) {
            Sum* sum = sums + static_cast<int64_t>(label - 1) * channels;
            for (int c = 0; c < channels; ++c)
                sum[c] += run[c];
        }
    }
}

// The mean of an integer sum over n pixels, rounded once. Below 2^53 both
// numbers are exact doubles and the division rounds correctly; larger sums
// (32-bit pixels in regions of millions) divide in long double, whose 64-bit
// significand holds them exactly, and round to double from there.
inline double exactMean(int64_t sum, int64_t n)
{
    constexpr int64_t exact = int64_t{1} << 53;
    if (sum > -exact && sum < exact)
        return static_cast<double>(sum) / static_cast<double>(n);
    return static_cast<double>(static_cast<long double>(sum) / static_cast<long double>(n));
}

inline double exactMean(long double sum, int64_t n)
{
    return static_cast<double>(sum / static_cast<long double>(n));
}

// Every pixel's region value (regionValues: count x channels), and for a
// pixel of label 0 its own value less `offset` modulo 2^bits of T (the
// caller's offset undone), channels interleaved. C as for sumByLabel.
template <int C = 0, class T>
void fillByLabel(const int32_t* labels, int64_t pixelCount, const T* pixels, int anyChannels,
                 const T* regionValues, T offset, T* out)
{
    const int channels = C == 0 ? anyChannels : C;
    if (channels == 1) {
        // Runs of one label take one value, stored without a look-up per
        // pixel.
        int64_t i = 0;
        while (i < pixelCount) {
            const int32_t label = labels[i];
            if (label > 0) {
                const T value = regionValues[label - 1];
                do
                    out[i] = value;
                while (++i < pixelCount && labels[i] == label);
            } else {
                out[i] = static_cast<T>(pixels[i] - offset);
                ++i;
            }
        }
        return;
    }
    int64_t i = 0;
    while (i < pixelCount) {
        const int32_t label = labels[i];
        if (label > 0) {
            const T* from = regionValues + static_cast<int64_t>(label - 1) * channels;
            do {
                T* to = out + i * channels;
                for (int c = 0; c < channels; ++c)
                    to[c] = from[c];
            } while (++i < pixelCount && labels[i] == label);
        } else {
            const T* from = pixels + i * channels;
            T* to = out + i * channels;
            for (int c = 0; c < channels; ++c)
                to[c] = static_cast<T>(from[c] - offset);
            ++i;
        }
    }
}

} // namespace vek_srm
