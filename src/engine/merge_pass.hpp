// The merge pass: every neighbour pair, in the order the pair sort gives,
// joins the two regions that hold its pixels when they are distinct and the
// merge test accepts them. Each test sees the regions as all earlier merges
// of the pass left them.
#pragma once

#include <cstdint>

#include "checkpoint.hpp"
#include "compiler.hpp"
#include "pair_order.hpp"
#include "region_table.hpp"

namespace vek_srm {

// accept(a, b) is the merge test on two distinct roots. C is the channel
// count of the region table (0: known only at run time).
template <int N, int C = 1, class Accept>
void mergeAllPairs(RegionTable& regions, const PairDecoder<N>& decode,
                   const FlatArray<uint32_t>& order, Accept&& accept,
                   const Checkpoint& checkpoint = Checkpoint())
{
    // Pairs of one key lie scattered over the image: fetch the links of a
    // pair a few steps before it is reached.
    constexpr int64_t ahead = 32;
    const int32_t* links = regions.linkData();
    const double* means = regions.meanData();
    const int64_t channels = C == 0 ? regions.channels() : C;
    const auto count = static_cast<int64_t>(order.size());
    inChunks(count, checkpoint, merging, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            if (i + ahead < count) {
                const auto [p, q] = decode(order[i + ahead]);
                VEK_SRM_PREFETCH(links + p);
                VEK_SRM_PREFETCH(links + q);
                VEK_SRM_PREFETCH(means + p * channels);
                VEK_SRM_PREFETCH(means + q * channels);
            }
            const auto [p, q] = decode(order[i]);
            const int64_t a = regions.findRoot(p);
            const int64_t b = regions.findRoot(q);
            if (a != b && accept(a, b))
                regions.template mergeRegions<C>(a, b);
        }
    });
}

} // namespace vek_srm
