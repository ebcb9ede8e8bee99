// Region table: a disjoint-set forest over pixel indices, held in three flat
// per-pixel arrays.
//
// A pixel whose link is non-negative is a region root and its link holds its
// own index; any other pixel stores -1 - parent. Regions are joined by index
// (the smaller root survives), so every root is the smallest pixel index of
// its region. Mean and size are only meaningful at roots until
// updateAverages() spreads each root's mean over its region.
#pragma once

#include <cstdint>
#include <vector>

namespace vek_srm {

class RegionTable {
public:
    // Sized once, with placeholder values that form no forest yet: only
    // initializeRegions() may run on a table in this state.
    void resize(int32_t pixelCount)
    {
        regionMean.assign(static_cast<size_t>(pixelCount), 0.0);
        regionSize.assign(static_cast<size_t>(pixelCount), 0);
        parentLink.assign(static_cast<size_t>(pixelCount), -1);
    }

    // Every pixel becomes a region of its own whose mean is its value.
    template <class T>
    void initializeRegions(const T* pixels, int32_t pixelCount)
    {
        for (int32_t i = 0; i < pixelCount; ++i) {
            regionMean[i] = static_cast<double>(pixels[i]);
            regionSize[i] = 1;
            parentLink[i] = i;
        }
    }

    // Follows links to the root without shortening them: the tree shapes
    // stay exactly as the merges built them.
    int64_t findRoot(int64_t p) const
    {
        int64_t v = parentLink[p];
        while (v < 0)
            v = parentLink[-1 - v];
        return v;
    }

    // Joins two distinct roots. The mean is recomputed from both sums each
    // time (two products, one sum, one division) rather than updated
    // incrementally, so that every merge rounds the same way.
    void mergeRegions(int64_t a, int64_t b)
    {
        const uint64_t sa = regionSize[a];
        const uint64_t sb = regionSize[b];
        const uint64_t total = sa + sb;
        const double weightedA = static_cast<double>(sa) * regionMean[a];
        const double weightedB = static_cast<double>(sb) * regionMean[b];
        const double mean = (weightedA + weightedB) / static_cast<double>(total);
        const int64_t survivor = a < b ? a : b;
        const int64_t loser = a < b ? b : a;
        regionMean[survivor] = mean;
        regionSize[survivor] = total;
        parentLink[loser] = -1 - survivor;
    }

    // Copies each root's mean onto every pixel of its region. A root's own
    // entry is copied onto itself, so the visiting order does not matter.
    void updateAverages(int32_t pixelCount)
    {
        for (int32_t i = 0; i < pixelCount; ++i)
            regionMean[i] = regionMean[findRoot(i)];
    }

    std::vector<double> regionMean;
    std::vector<uint64_t> regionSize;
    std::vector<int64_t> parentLink;
};

} // namespace vek_srm
