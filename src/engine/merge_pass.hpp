// The merge pass: every neighbour pair, in the order the pair sort gives,
// joins the two regions that hold its pixels when they are distinct and the
// merge test accepts them. Each test sees the regions as all earlier merges
// of the pass left them.
#pragma once

#include <cstdint>

#include "pair_order.hpp"
#include "region_table.hpp"

namespace vek_srm {

// accept(a, b) is the merge test on two distinct roots.
template <int N, class Accept>
void mergeAllPairs(RegionTable& regions, const PairDecoder<N>& decode,
                   const FlatArray<uint32_t>& order, Accept&& accept)
{
    // Pairs of one key lie scattered over the image: fetch the links of a
    // pair a few steps before it is reached.
    constexpr size_t ahead = 32;
    const int32_t* links = regions.linkData();
    const double* means = regions.meanData();
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + ahead < order.size()) {
            const auto [p, q] = decode(order[i + ahead]);
            VEK_SRM_PREFETCH(links + p);
            VEK_SRM_PREFETCH(links + q);
            VEK_SRM_PREFETCH(means + p);
            VEK_SRM_PREFETCH(means + q);
        }
        const auto [p, q] = decode(order[i]);
        const int64_t a = regions.findRoot(p);
        const int64_t b = regions.findRoot(q);
        if (a != b && accept(a, b))
            regions.mergeRegions(a, b);
    }
}

} // namespace vek_srm
