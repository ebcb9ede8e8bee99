// The merge pass: every neighbour pair, in the order the pair sort gives,
// joins the two regions that hold its pixels when they are distinct and the
// merge test accepts them. Each test sees the regions as all earlier merges
// of the pass left them.
#pragma once

#include <cstdint>

#include "checkpoint.hpp"
#include "compiler.hpp"
#include "geometry.hpp"
#include "pair_order.hpp"
#include "region_table.hpp"

namespace vek_srm {

// Beyond this many bytes of table between a pixel and its farthest
// neighbour, the parents that lookups reach are mostly out of the nearer
// caches: fetching them ahead too pays for its extra loads. Measured on
// volumes of 8-bit pixels: a loss of about 5 % at 1.2 MiB a plane, a gain
// from 1.9 MiB (1.25x at 6 MiB).
inline constexpr int64_t parentFetchBytes = int64_t{3} << 19;

namespace detail {

// The merge pass over one block of slots. Everything the loop reads is a
// local copy, so that the compiler keeps it in registers across the stores
// into the tables.
template <bool fetchParents, int N, int C, class Accept>
void mergeBlock(RegionTable& regions, const PairDecoder<N> decode, const uint32_t* slots,
                const int64_t count, Accept& accept)
{
    // Pairs of one key lie scattered over the image: fetch the links and
    // means of a pair some steps before it is reached and, on large images,
    // those of the pixels' parents a few steps later, when the first fetch
    // has brought the links in.
    constexpr int64_t ahead = 32;
    constexpr int64_t parentsAhead = 16;
    const int32_t* const links = regions.linkData();
    const double* const means = regions.meanData();
    const int64_t channels = C == 0 ? regions.channels() : C;
    const int64_t pixels = regions.pixelCount();
    for (int64_t i = 0; i < count; ++i) {
        if (i + ahead < count) {
            const auto [p, q] = decode(slots[i + ahead]);
            VEK_SRM_PREFETCH(links + p);
            VEK_SRM_PREFETCH(links + q);
            VEK_SRM_PREFETCH(means + p * channels);
            VEK_SRM_PREFETCH(means + q * channels);
        }
        if constexpr (fetchParents) {
            if (i + parentsAhead < count) {
                const auto [p, q] = decode(slots[i + parentsAhead]);
                const int64_t pp = regions.parent(p);
                const int64_t qp = q < pixels ? regions.parent(q) : p;
                VEK_SRM_PREFETCH(links + pp);
                VEK_SRM_PREFETCH(links + qp);
                VEK_SRM_PREFETCH(means + pp * channels);
                VEK_SRM_PREFETCH(means + qp * channels);
            }
        }
        const auto [p, q] = decode(slots[i]);
        // Only a sort that raced a writer to the image yields a pair
        // reaching past it.
        if (q >= pixels)
            continue;
        const int64_t a = regions.findRoot(p);
        const int64_t b = regions.findRoot(q);
        if (a != b && accept(a, b))
            regions.template mergeRegions<C>(a, b);
    }
}

} // namespace detail

// accept(a, b) is the merge test on two distinct roots. C is the channel
// count of the region table (0: known only at run time).
template <int N, int C = 1, class Accept>
void mergeAllPairs(RegionTable& regions, const PairDecoder<N>& decode, const PairOrder& order,
                   Accept&& accept, const Checkpoint& checkpoint = Checkpoint())
{
    const int64_t channels = C == 0 ? regions.channels() : C;
    const int64_t reach = decode.farthestStep() * static_cast<int64_t>(sizeof(int32_t) +
                                                                        channels * sizeof(double));
    if (reach > parentFetchBytes) {
        order.forEachBlock(checkpoint, merging, [&](const uint32_t* slots, int64_t count) {
            detail::mergeBlock<true, N, C>(regions, decode, slots, count, accept);
        });
    } else {
        order.forEachBlock(checkpoint, merging, [&](const uint32_t* slots, int64_t count) {
            detail::mergeBlock<false, N, C>(regions, decode, slots, count, accept);
        });
    }
}

} // namespace vek_srm
