// The whole labelled result of a segmentation: every pixel's region label,
// each region's size and the exact sums and means of its channels, small
// regions absorbed into their neighbours, and every pixel's region mean as a
// pixel value.
//
//     vek_srm::LabelledSegmenter<uint8_t, 2> s(pixels, {height, width});
//     s.merge(32.0);
//     const vek_srm::LabelledImage<uint8_t> result = s.result();
//     // result.labels[i]: pixel i's region, 1..result.count
//     // result.mean(label): that region's mean, exactly
//
// LabelledSegmenter runs merge passes of a Segmenter and forms the result
// of the last one. Several passes may share one sort of the neighbour pairs
// (merge with keepOrder): a sweep over Q, or a search for the Q that gives a
// number of regions, sorts once and labels once at the end.
//
// The result takes over the merge's tables instead of allocating its own of
// the same sizes: the labels are written over the merged forest's links,
// the pixel means over its table of running means (the T values of a pixel
// take no more room than its doubles did). Another merge sizes both tables
// afresh.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "flat_array.hpp"
#include "region_sums.hpp"
#include "segmenter.hpp"
#include "small_regions.hpp"

namespace vek_srm {

// The labelled regions. Tables by region hold label l's entries at l - 1,
// `channels` side by side where there is one per channel.
template <class Sum>
struct LabelledRegions {
    // Per pixel, row-major: its region's label, 1..count numbered in the
    // order of each region's first pixel; 0 for a masked pixel.
    FlatArray<int32_t> labels;
    int64_t count = 0;
    int channels = 1;
    std::vector<int64_t> sizes;
    // Exact sums of the values: int64_t for the pixels as given (less the
    // caller's offset), long double for floating-point values.
    std::vector<Sum> sums;
    // Each sum divided by its region's size, rounded once.
    std::vector<double> means;

    int64_t size(int32_t label) const { return sizes[label - 1]; }
    Sum sum(int32_t label, int channel = 0) const { return sums[index(label, channel)]; }
    double mean(int32_t label, int channel = 0) const { return means[index(label, channel)]; }
    // The mean truncated toward zero, as the pixel means hold it.
    int64_t truncatedMean(int32_t label, int channel = 0) const
        requires std::is_integral_v<Sum>
    {
        return sums[index(label, channel)] / sizes[label - 1];
    }

private:
    size_t index(int32_t label, int channel) const
    {
        return static_cast<size_t>(label - 1) * static_cast<size_t>(channels) +
               static_cast<size_t>(channel);
    }
};

// Every pixel's region mean truncated toward zero, in the pixel type,
// channels interleaved; a masked pixel holds its own value. The values sit
// at the start of memory taken over from the merge's table of means.
template <class T>
class PixelMeans {
public:
    PixelMeans() = default;
    PixelMeans(FlatArray<double>&& memory, size_t size) : memory(std::move(memory)), count(size) {}

    // The memory itself, for a caller that hands the values on with it (to
    // a NumPy array that owns them, say); this object is left empty.
    FlatArray<double> takeMemory()
    {
        count = 0;
        return std::move(memory);
    }

    size_t size() const { return count; }
    T* data() { return reinterpret_cast<T*>(memory.data()); }
    const T* data() const { return reinterpret_cast<const T*>(memory.data()); }
    T operator[](int64_t k) const { return data()[k]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + count; }

private:
    FlatArray<double> memory;
    size_t count = 0;
};

// The result for the pixels' own values: the regions with int64_t sums, and
// the pixel means.
template <class T>
struct LabelledImage : LabelledRegions<int64_t> {
    PixelMeans<T> pixelMeans;
};

template <class T, int N, int C = 1>
class LabelledSegmenter {
public:
    // As for Segmenter: shape outermost first, channels interleaved (C = 0:
    // the count given here), the pixels read in place for as long as this
    // object is used.
    LabelledSegmenter(const T* pixels, const std::array<int32_t, N>& shape,
                      int channels = C == 0 ? 1 : C,
                      const SegmenterOptions& options = SegmenterOptions{})
        : segmenter(pixels, shape, 1.0, channels, options),
          pixels(pixels),
          shape(shape),
          channels(channels),
          pixelCount(countOf(shape))
    {
    }

    // Merges from single pixels with this Q and returns the region count.
    // keepOrder keeps the sorted pairs for the next merge; without it their
    // memory is returned before result() takes any of its own.
    int64_t merge(double q, bool keepOrder = false, const Checkpoint& checkpoint = Checkpoint())
    {
        // A merge stopped part way leaves nothing to label.
        merged = -1;
        segmenter.setQ(q);
        segmenter.keepOrder(keepOrder);
        segmenter.merge(checkpoint);
        merged = segmenter.regionCount();
        return merged;
    }

    // Whether result() may follow: a merge has run to its end and no
    // result has been taken from it since.
    bool hasMerged() const { return merged >= 0; }

    // Returns the memory of an order kept by keepOrder.
    void releaseOrder() { segmenter.releaseOrder(); }

    // The last merge's regions, those below minSize pixels absorbed (see
    // small_regions.hpp). offset is subtracted from every pixel value, so
    // that sums and means are in the caller's units: 2^(bits - 1) for
    // signed pixels shifted into the unsigned type of their width, at most
    // 2^32 either way. The pixel means are those values modulo 2^bits (the
    // signed type's values, bit for bit), a masked pixel's value less the
    // offset the same way. The checkpoint hears of the absorbing.
    LabelledImage<T> result(int64_t minSize = 0, int64_t offset = 0,
                            const Checkpoint& checkpoint = Checkpoint())
    {
        LabelledImage<T> r;
        label(r);
        r.sums.assign(static_cast<size_t>(r.count) * channels, 0);
        sumByLabel<C>(r.labels.data(), pixelCount, pixels, channels, r.sums.data());
        if (offset != 0)
            for (size_t k = 0; k < r.sums.size(); ++k)
                r.sums[k] -= r.sizes[k / channels] * offset;
        absorb(r, minSize, checkpoint);

        const size_t values = r.sums.size();
        r.means.resize(values);
        // Two's complement wraps a negative mean into the unsigned type's
        // bits, which read back as the signed type's.
        std::vector<T> truncated(values);
        for (size_t k = 0; k < values; ++k) {
            const int64_t n = r.sizes[k / channels];
            r.means[k] = exactMean(r.sums[k], n);
            truncated[k] = static_cast<T>(r.sums[k] / n);
        }
        // The sums came from the pixels: the running means are of no more
        // use, and their memory holds the pixel means with room to spare.
        FlatArray<double> memory = segmenter.takeMeans();
        T* out = reinterpret_cast<T*>(memory.data());
        fillByLabel<C>(r.labels.data(), pixelCount, pixels, channels, truncated.data(),
                       static_cast<T>(offset), out);
        const size_t filled = static_cast<size_t>(pixelCount) * channels;
        memory.shrink((filled * sizeof(T) + sizeof(double) - 1) / sizeof(double));
        r.pixelMeans = PixelMeans<T>(std::move(memory), filled);
        return r;
    }

    // The same for the floating-point values whose steps were segmented
    // (the pixels, as many values as those): their sums in long double, and
    // no pixel means.
    template <class F>
    LabelledRegions<long double> result(const F* values, int64_t minSize = 0,
                                        const Checkpoint& checkpoint = Checkpoint())
    {
        static_assert(std::is_floating_point_v<F>);
        LabelledRegions<long double> r;
        label(r);
        r.sums.assign(static_cast<size_t>(r.count) * channels, 0.0L);
        sumByLabel<C>(r.labels.data(), pixelCount, values, channels, r.sums.data());
        absorb(r, minSize, checkpoint);
        r.means.resize(r.sums.size());
        for (size_t k = 0; k < r.means.size(); ++k)
            r.means[k] = exactMean(r.sums[k], r.sizes[k / channels]);
        return r;
    }

private:
    static int64_t countOf(const std::array<int32_t, N>& shape)
    {
        // The segmenter has refused negative and oversized extents.
        int64_t count = 1;
        for (const int32_t extent : shape)
            count *= extent;
        return count;
    }

    template <class Sum>
    void label(LabelledRegions<Sum>& r)
    {
        if (merged < 0)
            throw std::logic_error("vek_srm: result() needs a merge() before it");
        r.channels = channels;
        r.sizes.resize(static_cast<size_t>(merged));
        // The forest becomes the labels: a new merge must come first.
        merged = -1;
        auto taken = segmenter.takeLabels(r.sizes.data(), nullptr);
        r.labels = std::move(taken.labels);
        r.count = taken.count;
    }

    template <class Sum>
    void absorb(LabelledRegions<Sum>& r, int64_t minSize, const Checkpoint& checkpoint) const
    {
        r.count = absorbSmallRegions<N>(r.labels.data(), shape, r.count, r.sizes.data(),
                                        r.sums.data(), channels, minSize, checkpoint);
        r.sizes.resize(static_cast<size_t>(r.count));
        r.sums.resize(static_cast<size_t>(r.count) * channels);
    }

    Segmenter<T, N, C> segmenter;
    const T* pixels;
    std::array<int32_t, N> shape;
    int channels;
    int64_t pixelCount;
    int64_t merged = -1;
};

} // namespace vek_srm
