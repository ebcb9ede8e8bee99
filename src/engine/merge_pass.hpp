// The merge pass: every neighbour pair, in the order the pair lists give,
// joins the two regions that hold its pixels when they are distinct and the
// merge test accepts them. Each test sees the regions as all earlier merges
// of the pass left them.
#pragma once

#include <cstdint>

#include "pair_order.hpp"
#include "region_table.hpp"

namespace vek_srm {

// forEachSlot(visit) must call visit(slot) for every pair in merge order;
// accept(a, b) is the merge test on two distinct roots.
template <int N, class ForEachSlot, class Accept>
void mergeAllPairs(RegionTable& regions, const PairDecoder<N>& decode,
                   ForEachSlot&& forEachSlot, Accept&& accept)
{
    forEachSlot([&](int64_t slot) {
        const auto [p, q] = decode(slot);
        const int64_t a = regions.findRoot(p);
        const int64_t b = regions.findRoot(q);
        if (a != b && accept(a, b))
            regions.mergeRegions(a, b);
    });
}

} // namespace vek_srm
