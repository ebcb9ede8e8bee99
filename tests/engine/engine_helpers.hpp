// Shortcuts over the engine for the tests and the benchmark: whole-image
// forms of steps the engine runs in chunks, and the pair order as one list.
#pragma once

#include <cstdint>
#include <vector>

#include <vek_srm/checkpoint.hpp>
#include <vek_srm/geometry.hpp>
#include <vek_srm/pair_order.hpp>
#include <vek_srm/pair_sort.hpp>
#include <vek_srm/pixels.hpp>
#include <vek_srm/region_table.hpp>

namespace vek_srm::helpers {

template <int N, class T>
void sortPairs(const T* v, const Extents& e, PairOrder& order, int threads = 1)
{
    vek_srm::sortPairs<N>(Pixels<T>(v), e, order, Checkpoint(), threads);
}

// The whole order in merge order; the merge pass takes it a block at a time.
inline std::vector<uint32_t> listed(const PairOrder& order)
{
    std::vector<uint32_t> all;
    all.reserve(static_cast<size_t>(order.size()));
    order.forEachBlock(Checkpoint(), merging, [&](const uint32_t* block, int64_t n) {
        all.insert(all.end(), block, block + n);
    });
    return all;
}

template <class T>
void initializeRegions(RegionTable& regions, const T* pixels, int32_t pixelCount)
{
    regions.initializeRegions(Pixels<T>(pixels), 0, pixelCount);
}

inline void updateAverages(RegionTable& regions, int32_t pixelCount)
{
    regions.updateAverages(0, pixelCount);
}

} // namespace vek_srm::helpers
