// Region table: a disjoint-set forest over pixel indices.
//
// Each pixel has one 16-byte record holding its region's mean, size and
// link side by side, so that a root lookup and the merge test touch one
// cache line per region instead of three. A pixel whose link is
// non-negative is a region root and its link holds its own index; any
// other pixel stores -1 - parent, and a parent always has a smaller index.
// Regions are joined by index (the smaller root survives), so every root is
// the smallest pixel index of its region. Mean and size are only meaningful
// at roots until updateAverages() spreads each root's mean over its region.
//
// Sizes and links fit 32 bits: images hold at most 357,913,941 pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace vek_srm {

struct Region {
    double mean;
    uint32_t size;
    int32_t link;
};
static_assert(sizeof(Region) == 16);

class RegionTable {
public:
    // Sized once, with placeholder values that form no forest yet: only
    // initializeRegions() may run on a table in this state.
    void resize(int32_t pixelCount)
    {
        regions.assign(static_cast<size_t>(pixelCount), Region{0.0, 0, -1});
    }

    // Every pixel becomes a region of its own whose mean is its value.
    template <class T>
    void initializeRegions(const T* pixels, int32_t pixelCount)
    {
        for (int32_t i = 0; i < pixelCount; ++i)
            regions[i] = Region{static_cast<double>(pixels[i]), 1, i};
    }

    // Follows links to the root, halving the path on the way: every visited
    // pixel is relinked to its grandparent. The grandparent lies in the same
    // region and has a smaller index still, so no root, mean or size
    // changes, but chains built by long runs of merges cannot make later
    // lookups slow.
    int64_t findRoot(int64_t p)
    {
        int32_t link = regions[p].link;
        while (link < 0) {
            const int32_t parent = -1 - link;
            const int32_t grandLink = regions[parent].link;
            if (grandLink >= 0)
                return parent;
            regions[p].link = grandLink;
            p = -1 - grandLink;
            link = regions[p].link;
        }
        return link;
    }

    // Joins two distinct roots. The mean is recomputed from both sums each
    // time (two products, one sum, one division) rather than updated
    // incrementally, so that every merge rounds the same way.
    void mergeRegions(int64_t a, int64_t b)
    {
        Region& ra = regions[a];
        Region& rb = regions[b];
        const uint32_t total = ra.size + rb.size;
        const double weightedA = static_cast<double>(ra.size) * ra.mean;
        const double weightedB = static_cast<double>(rb.size) * rb.mean;
        const double mean = (weightedA + weightedB) / static_cast<double>(total);
        Region& survivor = a < b ? ra : rb;
        Region& loser = a < b ? rb : ra;
        survivor.mean = mean;
        survivor.size = total;
        loser.link = static_cast<int32_t>(-1 - (a < b ? a : b));
    }

    // Gives every pixel its region's mean. Parents have smaller indices, so
    // in one ascending pass a pixel's parent already holds the region mean
    // when the pixel is reached.
    void updateAverages(int32_t pixelCount)
    {
        for (int32_t i = 0; i < pixelCount; ++i) {
            const int32_t link = regions[i].link;
            if (link < 0)
                regions[i].mean = regions[-1 - link].mean;
        }
    }

    double mean(int64_t p) const { return regions[p].mean; }
    uint32_t size(int64_t p) const { return regions[p].size; }
    int32_t link(int64_t p) const { return regions[p].link; }
    const Region* data() const { return regions.data(); }

private:
    std::vector<Region> regions;
};

} // namespace vek_srm
