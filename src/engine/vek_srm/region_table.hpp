// Region table: a disjoint-set forest over pixel indices.
//
// Two flat per-pixel arrays. `link` says what a pixel is: a positive entry
// marks a region root and holds the region's size; a negative entry holds
// -1 - parent, and a parent always has a smaller index. `mean` holds the
// region's mean at its root. Regions are joined by index (the smaller root
// survives), so every root is the smallest pixel index of its region.
//
// Root lookups, which the merge pass makes twice per neighbour pair, read
// only the 4-byte links; the means are read only at the two roots of a
// tested pair. Keeping the size in the root's link means that the lookup
// has already fetched it when the merge test needs it.
//
// An image of C channels keeps C means per pixel, side by side; the links
// are the same whatever the channel count.
//
// Sizes and parents fit 31 bits: images hold at most 357,913,941 pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "compiler.hpp"
#include "flat_array.hpp"
#include "pixels.hpp"

namespace vek_srm {

class RegionTable {
public:
    // Sized once, all zero: every mean reads 0.0, and no forest exists
    // until initializeRegions() has run. `threads` (1 or 2) fault the
    // memory in; `access` says whether the merge pass will look regions up
    // all over the table (see TableAccess).
    void resize(int32_t pixelCount, int channels = 1, int threads = 1,
                TableAccess access = TableAccess::inOrder)
    {
        channelCount = channels;
        tableAccess = access;
        means.reset(static_cast<size_t>(pixelCount) * static_cast<size_t>(channels), threads,
                    access);
        links.reset(static_cast<size_t>(pixelCount), threads, access);
    }

    // Hand the links or the means over to the caller, whose memory they
    // become (for labels, say), and leave the table without a forest:
    // pixelCount() reads 0 once the links are gone, until restore() sizes
    // again what was taken.
    FlatArray<int32_t> takeLinks() { return std::move(links); }
    FlatArray<double> takeMeans() { return std::move(means); }
    void restore(int32_t pixelCount, int threads = 1)
    {
        const auto count = static_cast<size_t>(pixelCount);
        if (links.size() != count)
            links.reset(count, threads, tableAccess);
        if (means.size() != count * static_cast<size_t>(channelCount))
            means.reset(count * static_cast<size_t>(channelCount), threads, tableAccess);
    }

    // Every pixel of [begin, end) becomes a region of its own, of size 1,
    // whose means are its values.
    template <class T, int C>
    void initializeRegions(const Pixels<T, C>& pixels, int64_t begin, int64_t end)
    {
        if constexpr (C == 1) {
            for (int64_t i = begin; i < end; ++i) {
                means[i] = static_cast<double>(pixels.at(i));
                links[i] = 1;
            }
        } else {
            const int channels = pixels.channels();
            for (int64_t i = begin; i < end; ++i) {
                const T* value = pixels.at(i);
                double* mean = means.data() + i * channels;
                for (int c = 0; c < channels; ++c)
                    mean[c] = static_cast<double>(value[c]);
                links[i] = 1;
            }
        }
    }

    // Follows links to the root, halving the path on the way: every visited
    // pixel is relinked to its grandparent. The grandparent lies in the same
    // region and has a smaller index still, so no root, mean or size
    // changes, but chains built by long runs of merges cannot make later
    // lookups slow.
    int64_t findRoot(int64_t p)
    {
        // Most pixels are roots or sit right below one: settle those with
        // a conditional move instead of a branch the processor cannot
        // predict.
        const int32_t link = links[p];
        const int64_t parent = selectIfPositive(link, p, int64_t{-1} - link);
        const int32_t parentLink = links[parent];
        if (parentLink > 0)
            return parent;
        links[p] = parentLink;
        return climb(-1 - parentLink);
    }

    // The same lookup for a pass that sweeps the pixels densely, as the
    // common keys of a photograph do. There about a third of the pixels sit
    // two levels below their root and most of the rest one, in no order the
    // processor can predict, so both levels are taken without a branch (the
    // halving store goes to a scratch word when there is nothing to halve);
    // a branch remains only for the few pixels deeper still. Where the
    // pixels lie far apart and their parents are fetched ahead, the branch
    // of findRoot() costs less than the extra load.
    int64_t findRootTwoLevels(int64_t p)
    {
        const int32_t link = links[p];
        const int64_t parent = selectIfPositive(link, p, int64_t{-1} - link);
        const int32_t parentLink = links[parent];
        const int64_t grandparent = selectIfPositive(parentLink, parent, int64_t{-1} - parentLink);
        const int32_t grandparentLink = links[grandparent];
        int32_t scratch;
        *selectIfPositive(parentLink, &scratch, &links[p]) = parentLink;
        if (grandparentLink > 0) [[likely]]
            return grandparent;
        return climb(grandparent);
    }

    // Joins two distinct roots. The mean is recomputed from both sums each
    // time (two products, one sum, one division) rather than updated
    // incrementally, so that every merge rounds the same way.
    // C is the channel count when fixed at compile time, 0 when it is known
    // only at run time; every channel is averaged as a grey mean is.
    template <int C = 1>
    void mergeRegions(int64_t a, int64_t b)
    {
        const int32_t sa = links[a];
        const int32_t sb = links[b];
        const int64_t survivor = a < b ? a : b;
        const int64_t loser = a < b ? b : a;
        const int channels = C == 0 ? channelCount : C;
        double* meanA = means.data() + a * channels;
        double* meanB = means.data() + b * channels;
        double* kept = means.data() + survivor * channels;
        for (int c = 0; c < channels; ++c) {
            const double weightedA = static_cast<double>(sa) * meanA[c];
            const double weightedB = static_cast<double>(sb) * meanB[c];
            kept[c] = (weightedA + weightedB) / static_cast<double>(sa + sb);
        }
        links[survivor] = sa + sb;
        links[loser] = static_cast<int32_t>(-1 - survivor);
    }

    // Gives every pixel of [begin, end) its region's means. Parents have
    // smaller indices, so in one ascending pass a pixel's parent already
    // holds the region means when the pixel is reached.
    void updateAverages(int64_t begin, int64_t end)
    {
        const int channels = channelCount;
        for (int64_t i = begin; i < end; ++i) {
            const int32_t link = links[i];
            if (link >= 0)
                continue;
            const int64_t parent = -1 - link;
            if (channels == 1) {
                means[i] = means[parent];
            } else {
                for (int c = 0; c < channels; ++c)
                    means[i * channels + c] = means[parent * channels + c];
            }
        }
    }

    int channels() const { return channelCount; }
    int64_t pixelCount() const { return static_cast<int64_t>(links.size()); }
    double mean(int64_t p) const { return means[p]; }
    // The means of a pixel's channels (of its region, at a root).
    const double* meansOf(int64_t p) const { return means.data() + p * channelCount; }
    // Meaningful at roots only.
    uint32_t size(int64_t root) const { return static_cast<uint32_t>(links[root]); }
    bool isRoot(int64_t p) const { return links[p] > 0; }
    // The root's own index, or the parent of any other pixel.
    int64_t parent(int64_t p) const { return links[p] > 0 ? p : -1 - links[p]; }
    const double* meanData() const { return means.data(); }
    const int32_t* linkData() const { return links.data(); }

    // Back to the state of a fresh table: all zero, no forest.
    void clear()
    {
        std::fill(means.begin(), means.end(), 0.0);
        std::fill(links.begin(), links.end(), 0);
    }

private:
    // The rest of a lookup from a pixel below the root, halving as it goes.
    int64_t climb(int64_t p)
    {
        for (;;) {
            const int32_t up = links[p];
            if (up > 0)
                return p;
            const int64_t next = -1 - up;
            const int32_t nextLink = links[next];
            if (nextLink > 0)
                return next;
            links[p] = nextLink;
            p = -1 - nextLink;
        }
    }

    FlatArray<double> means;
    FlatArray<int32_t> links;
    int channelCount = 1;
    TableAccess tableAccess = TableAccess::inOrder;
};

} // namespace vek_srm
