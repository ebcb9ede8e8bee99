// Statistical Region Merging of 2-D images and 3-D volumes of one or more
// channels: the engine's driver.
//
// Segmenter<T, N, C> ties the region table, the merge test, the pair order
// and the merge pass together for an image of N axes and C channels of
// pixel type T (C = 0: a channel count known only at run time). It knows
// nothing of where the pixels come from: give it a pointer to row-major
// pixels, channels interleaved, and the extents; it reads them in place and
// never writes them.
//
//     vek_srm::Segmenter<uint8_t, 2> s(pixels, {height, width}, 32.0);
//     s.segment();
//     std::vector<int32_t> labels(height * width);
//     const int64_t regions = s.labelRegions(labels.data(), nullptr, nullptr);
//
// segment() runs the four steps of the algorithm; each can also be run on
// its own, in that order. A Checkpoint passed to them reports progress and
// can stop the run between chunks of work.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "checkpoint.hpp"
#include "flat_array.hpp"
#include "geometry.hpp"
#include "image_limits.hpp"
#include "merge_bound.hpp"
#include "merge_pass.hpp"
#include "pair_order.hpp"
#include "pair_sort.hpp"
#include "pixels.hpp"
#include "region_table.hpp"
#include "threads.hpp"

namespace vek_srm {

// What a caller may choose besides Q. The defaults segment every pixel with
// the pixel type's level count, as the classes do.
struct SegmenterOptions {
    // g, the number of levels in the merge bound; 0: 2^(bits of T).
    uint64_t levels = 0;
    // The pixel count in the bound's 2 ln(6 n); negative: every pixel. With
    // a mask, the number of pixels it selects; for a block of a larger
    // volume, the volume's.
    int64_t boundPixels = -1;
    // One byte per pixel, nonzero where the pixel is segmented; the others
    // stay out of every region. Read in place during merges and labelling.
    const uint8_t* mask = nullptr;
};

// Below this many pixels a sort takes about a millisecond: a second thread
// would gain less than it costs to start.
inline constexpr int64_t parallelSortPixels = int64_t{1} << 18;

// The same for setting up the regions, about 1.2 ns a pixel.
inline constexpr int64_t parallelInitPixels = int64_t{1} << 20;

template <class T, int N, int C = 1>
class Segmenter {
    static_assert(N == 2 || N == 3);

public:
    // shape lists the extents outermost first: (height, width) or
    // (depth, height, width). Q is taken as given: 0 merges every finite
    // difference, a negative Q nothing (see mergeScaleFor).
    Segmenter(const T* pixels, const std::array<int32_t, N>& shape, double Q,
              int channels = C == 0 ? 1 : C)
        : Segmenter(pixels, shape, Q, channels, SegmenterOptions{})
    {
    }

    Segmenter(const T* pixels, const std::array<int32_t, N>& shape, double Q, int channels,
              const SegmenterOptions& options)
        : pixels(pixels, channels),
          extents(toExtents(shape)),
          pixelCount(countPixels(shape)),
          levels(options.levels != 0 ? options.levels : uint64_t{1} << (8 * sizeof(T))),
          boundPixels(options.boundPixels >= 0 ? options.boundPixels : pixelCount),
          mask(options.mask),
          mergeScale(mergeScaleFor(levels, Q)),
          logTerm(sizeTerm(boundPixels)),
          mergeTest(levels, mergeScale, logTerm, boundPixels)
    {
        if (channels < 1 || channels > maxChannels || (C != 0 && channels != C))
            throw std::invalid_argument("vek_srm: unsupported channel count");
        // The tables are faulted in here, on two threads when no other call
        // runs. Tables too small for a mapping of their own skip the look
        // at the keys that would choose their pages.
        const RunningCall call;
        const bool mapped =
            static_cast<size_t>(pixelCount) * static_cast<size_t>(channels) * sizeof(double) >=
            smallestMappedTable;
        regions.resize(static_cast<int32_t>(pixelCount), channels, call.threads(),
                       mapped && pairsLieApart(this->pixels, extents) ? TableAccess::scattered
                                                                      : TableAccess::inOrder);
    }

    // A new Q for the next merge pass: the regions start again from single
    // pixels, while the pair order (which does not depend on Q) may be kept
    // from the previous run, see keepOrder().
    void setQ(double Q)
    {
        mergeScale = mergeScaleFor(levels, Q);
        mergeTest = MergeTest(levels, mergeScale, logTerm, boundPixels);
    }

    // Keeps the pair order after the merge pass, for further passes with
    // another Q, until releaseOrder(). A sweep over Q then sorts once.
    void keepOrder(bool keep) { orderKept = keep; }
    void releaseOrder() { pairOrder.release(); }

    // Runs the merge with the current Q from single pixels again, sorting
    // the pairs only when no order is kept; leaves the merged forest (the
    // per-pixel means are not spread: labelRegions() needs only the roots).
    void merge(const Checkpoint& checkpoint = Checkpoint())
    {
        try {
            initializeRegions(checkpoint);
            if (pairOrder.size() == 0)
                initializeNeighbors(checkpoint);
            mergeAllNeighbors(checkpoint);
        } catch (...) {
            abandon();
            throw;
        }
    }

    uint64_t levelCount() const { return levels; }

    void segment(const Checkpoint& checkpoint = Checkpoint())
    {
        try {
            initializeRegions(checkpoint);
            initializeNeighbors(checkpoint);
            mergeAllNeighbors(checkpoint);
            updateAverages(checkpoint);
        } catch (...) {
            abandon();
            throw;
        }
    }

    // After a run that stopped part way: no half-merged forest is left
    // behind; the table reads as before any run, and the order's memory is
    // returned.
    void abandon()
    {
        pairOrder.release();
        regions.clear();
    }

    // Every step counts as a running call while it runs, so that another
    // call's sort keeps to one thread meanwhile.
    void initializeRegions(const Checkpoint& checkpoint = Checkpoint())
    {
        const RunningCall call;
        regions.restore(static_cast<int32_t>(pixelCount), call.threads());
        // Each pixel's entries depend on that pixel alone: two threads take
        // a half each, the calling thread reporting progress on its own.
        const int parts = pixelCount >= parallelInitPixels ? call.threads() : 1;
        const int64_t bounds[3] = {0, parts == 2 ? pixelCount / 2 : pixelCount, pixelCount};
        inParts(parts, checkpoint, [&](int part, const Checkpoint& check) {
            const int64_t first = bounds[part];
            inChunks(bounds[part + 1] - first, check, initializing,
                     [&](int64_t begin, int64_t end) {
                regions.initializeRegions(pixels, first + begin, first + end);
            });
        });
    }

    // Sorts on two threads when the image is large and no other call is
    // running (see threads.hpp); the order is the same either way.
    void initializeNeighbors(const Checkpoint& checkpoint = Checkpoint())
    {
        const RunningCall call;
        const int threads = pixelCount >= parallelSortPixels ? call.threads() : 1;
        sortPairs<N>(pixels, extents, pairOrder, checkpoint, threads);
    }

    void mergeAllNeighbors(const Checkpoint& checkpoint = Checkpoint())
    {
        const RunningCall call;
        const int channels = pixels.channels();
        const PairDecoder<N> decode(extents.width, extents.plane());
        if (mask == nullptr) {
            const auto accept = [&](int64_t a, int64_t b) { return predicate(a, b, channels); };
            mergeAllPairs<N, C>(regions, decode, pairOrder, accept, checkpoint);
        } else {
            // Masked pixels are never merged, so each stays a root of its
            // own and one look at the roots rejects every pair that holds
            // one: no region reaches into or through them. A separate
            // instantiation, so that unmasked images pay nothing for it.
            const uint8_t* const segmented = mask;
            const auto accept = [&](int64_t a, int64_t b) {
                return segmented[a] && segmented[b] && predicate(a, b, channels);
            };
            mergeAllPairs<N, C>(regions, decode, pairOrder, accept, checkpoint);
        }
        // The order is rebuilt by every run; between runs it would only
        // hold memory, unless the caller means to merge again.
        if (!orderKept)
            pairOrder.release();
    }

    void updateAverages(const Checkpoint& checkpoint = Checkpoint())
    {
        const RunningCall call;
        inChunks(regions.pixelCount(), checkpoint, spreadingMeans,
                 [&](int64_t begin, int64_t end) { regions.updateAverages(begin, end); });
    }

    // The merge test on two distinct roots.
    bool predicate(int64_t a, int64_t b) const { return predicate(a, b, pixels.channels()); }

    // Numbers the regions 1, 2, ... in the order of their roots (the
    // smallest pixel index of each), writes every pixel's number to labels
    // and returns the number of regions. When given, sizes and means receive
    // each region's pixel count and its channels' means, in label order
    // (means: `channels` values per region); they must hold as many entries
    // as regionCount() gives. Valid after the merge pass.
    // With a mask, masked pixels get label 0 and count in no region.
    int64_t labelRegions(int32_t* labels, int64_t* sizes, double* means) const
    {
        const RunningCall call;
        return numberRegions(regions.linkData(), regions.pixelCount(), labels, sizes, means);
    }

    // The labels of labelRegions(), written over the region table's links
    // and handed over with their memory, so that labelling needs none of its
    // own. The forest is gone afterwards: regionCount() reads 0 until the
    // next merge() or segment(), which size the links again.
    struct Labels {
        FlatArray<int32_t> labels;
        int64_t count;
    };
    Labels takeLabels(int64_t* sizes, double* means)
    {
        const RunningCall call;
        FlatArray<int32_t> links = regions.takeLinks();
        const auto n = static_cast<int64_t>(links.size());
        const int64_t count = numberRegions(links.data(), n, links.data(), sizes, means);
        return {std::move(links), count};
    }

    // The region table's means, handed over as memory for the caller's
    // results (pixelCount() x channels doubles, their contents no longer of
    // use once the regions are labelled): another table the size of an
    // output need not be found. Only the next merge() or segment() may
    // follow, which sizes the means again.
    FlatArray<double> takeMeans() { return regions.takeMeans(); }

    // Masked pixels excluded.
    int64_t regionCount() const
    {
        const int32_t* links = regions.linkData();
        const int64_t count = regions.pixelCount();
        if (mask == nullptr)
            return std::count_if(links, links + count, [](int32_t link) { return link > 0; });
        int64_t roots = 0;
        for (int64_t i = 0; i < count; ++i)
            roots += mask[i] && links[i] > 0;
        return roots;
    }

    // Every pixel's region means, truncated toward zero to T, channels
    // interleaved: valid after updateAverages(), all zero before any run.
    // out must hold pixel count times channels values. GCC 16 inlines this
    // into callers with a small output and, unable to bound the count,
    // warns of writes past it on paths that never run.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    void truncatedMeans(T* out) const
    {
        const double* means = regions.meanData();
        const int64_t values = pixelCount * pixels.channels();
        for (int64_t k = 0; k < values; ++k) {
            // 32-bit values pass through 64 bits so that means of 2^31 and
            // above survive.
            if constexpr (sizeof(T) == 4)
                out[k] = static_cast<T>(static_cast<int64_t>(means[k]));
            else
                out[k] = static_cast<T>(static_cast<int32_t>(means[k]));
        }
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

private:
    // labels may be links itself: a pixel's parent has a smaller index, so
    // its entry already holds its label when the pixel is reached.
    int64_t numberRegions(const int32_t* links, int64_t count, int32_t* labels, int64_t* sizes,
                          double* means) const
    {
        const int channels = pixels.channels();
        int32_t regionsSeen = 0;
        for (int64_t i = 0; i < count; ++i) {
            const int32_t link = links[i];
            if (mask != nullptr && !mask[i]) {
                // A masked pixel is a root no other pixel links to.
                labels[i] = 0;
            } else if (link > 0) {
                if (sizes)
                    sizes[regionsSeen] = link;
                if (means)
                    std::copy_n(regions.meansOf(i), channels, means + regionsSeen * channels);
                labels[i] = ++regionsSeen;
            } else {
                labels[i] = labels[-1 - link];
            }
        }
        return regionsSeen;
    }

    bool predicate(int64_t a, int64_t b, int channels) const
    {
        if constexpr (C == 1) {
            (void)channels;
            return mergeTest(regions.mean(a), regions.size(a), regions.mean(b), regions.size(b));
        } else {
            return mergeTest(regions.meansOf(a), regions.size(a), regions.meansOf(b),
                             regions.size(b), C == 0 ? channels : C);
        }
    }

    static Extents toExtents(const std::array<int32_t, N>& shape)
    {
        if constexpr (N == 2)
            return {shape[1], shape[0], 1};
        else
            return {shape[2], shape[1], shape[0]};
    }

    // Refuses, before any table is sized, an image the 32-bit indices
    // cannot address.
    static int64_t countPixels(const std::array<int32_t, N>& shape)
    {
        for (const int32_t extent : shape) {
            if (extent < 0)
                throw std::invalid_argument("vek_srm: negative image extent");
            if (extent == 0)
                return 0;
        }
        int64_t count = 1;
        for (const int32_t extent : shape) {
            // Checked at every step, so the product never overflows.
            count *= extent;
            if (count > maxPixelCount)
                throw std::length_error("vek_srm: image of more than 357913941 pixels");
        }
        return count;
    }

    Pixels<T, C> pixels;
    Extents extents;
    int64_t pixelCount;
    uint64_t levels;
    int64_t boundPixels;           // |I|: the pixels segmented, or a volume's
    const uint8_t* mask;           // nonzero where segmented; null: every pixel
    bool orderKept = false;
    double mergeScale;
    float logTerm;
    MergeTest mergeTest;
    RegionTable regions;
    PairOrder pairOrder;  // during a run
};

} // namespace vek_srm
