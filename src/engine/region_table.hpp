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
// Sizes and parents fit 31 bits: images hold at most 357,913,941 pixels.
#pragma once

#include <cstdint>

#include "flat_array.hpp"

namespace vek_srm {

class RegionTable {
public:
    // Sized once, all zero: every mean reads 0.0, and no forest exists
    // until initializeRegions() has run.
    void resize(int32_t pixelCount)
    {
        means.reset(static_cast<size_t>(pixelCount));
        links.reset(static_cast<size_t>(pixelCount));
    }

    // Every pixel becomes a region of its own, of size 1, whose mean is its
    // value.
    template <class T>
    void initializeRegions(const T* pixels, int32_t pixelCount)
    {
        for (int32_t i = 0; i < pixelCount; ++i) {
            means[i] = static_cast<double>(pixels[i]);
            links[i] = 1;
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
        const int64_t notRoot = link >> 31;  // all ones for a link to a parent
        const int64_t parent = (p & ~notRoot) | ((-1 - link) & notRoot);
        const int32_t parentLink = links[parent];
        if (parentLink > 0)
            return parent;
        links[p] = parentLink;
        p = -1 - parentLink;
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

    // Joins two distinct roots. The mean is recomputed from both sums each
    // time (two products, one sum, one division) rather than updated
    // incrementally, so that every merge rounds the same way.
    void mergeRegions(int64_t a, int64_t b)
    {
        const int32_t sa = links[a];
        const int32_t sb = links[b];
        const double weightedA = static_cast<double>(sa) * means[a];
        const double weightedB = static_cast<double>(sb) * means[b];
        const double mean = (weightedA + weightedB) / static_cast<double>(sa + sb);
        const int64_t survivor = a < b ? a : b;
        const int64_t loser = a < b ? b : a;
        means[survivor] = mean;
        links[survivor] = sa + sb;
        links[loser] = static_cast<int32_t>(-1 - survivor);
    }

    // Gives every pixel its region's mean. Parents have smaller indices, so
    // in one ascending pass a pixel's parent already holds the region mean
    // when the pixel is reached.
    void updateAverages(int32_t pixelCount)
    {
        for (int32_t i = 0; i < pixelCount; ++i) {
            const int32_t link = links[i];
            if (link < 0)
                means[i] = means[-1 - link];
        }
    }

    double mean(int64_t p) const { return means[p]; }
    // Meaningful at roots only.
    uint32_t size(int64_t root) const { return static_cast<uint32_t>(links[root]); }
    bool isRoot(int64_t p) const { return links[p] > 0; }
    // The root's own index, or the parent of any other pixel.
    int64_t parent(int64_t p) const { return links[p] > 0 ? p : -1 - links[p]; }
    const double* meanData() const { return means.data(); }
    const int32_t* linkData() const { return links.data(); }

private:
    FlatArray<double> means;
    FlatArray<int32_t> links;
};

} // namespace vek_srm
