// The merge pass: every neighbour pair, in the order the pair sort gives,
// joins the two regions that hold its pixels when they are distinct and the
// merge test accepts them. Each test sees the regions as all earlier merges
// of the pass left them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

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

// On narrower images the parents are fetched ahead only where the pairs of
// a key lie far apart, more than this many slots from one to the next on
// average: the pairs of a common key (most pairs of an 8-bit photograph)
// sweep the tables densely and find their parents in the caches already,
// while those of a 16-bit volume's keys lie hundreds of voxels apart.
inline constexpr int64_t sparseSlots = 512;

// Whether most pairs of the image have keys so rare that the merge pass
// finds them more than sparseSlots slots apart, and so looks regions up all
// over the tables rather than sweeping them. Told from the keys of a few
// thousand pairs along the width, spread evenly over the image: a key's
// share of the sample is its share of all pairs, near enough.
template <class Px>
bool pairsLieApart(const Px& px, const Extents& e)
{
    const int64_t pixels = e.plane() * e.depth;
    if (e.empty() || e.width < 2)
        return false;
    const int64_t samples = std::min<int64_t>(pixels, 16384);
    const int64_t step = pixels / samples;
    std::vector<uint32_t> keys(static_cast<size_t>(samples));
    for (int64_t i = 0; i < samples; ++i) {
        // The pair to the right, or to the left at the end of a row.
        int64_t p = i * step;
        if ((p + 1) % e.width == 0)
            --p;
        keys[static_cast<size_t>(i)] = px.keyAt(p, p + 1);
    }
    std::sort(keys.begin(), keys.end());
    int64_t apart = 0;
    for (size_t first = 0; first < keys.size();) {
        size_t last = first;
        while (last < keys.size() && keys[last] == keys[first])
            ++last;
        const auto count = static_cast<int64_t>(last - first);
        if (count * sparseSlots < samples)
            apart += count;
        first = last;
    }
    return 2 * apart > samples;
}

namespace detail {

// The merge pass over slots [begin, end) of a block of `count`. Everything
// the loop reads is a local copy, so that the compiler keeps it in
// registers across the stores into the tables.
template <bool fetchParents, int N, int C, class Accept>
void mergeRange(RegionTable& regions, const PairDecoder<N> decode, const uint32_t* slots,
                const int64_t begin, const int64_t end, const int64_t count, Accept& accept)
{
    // Pairs of one key lie scattered over the image: fetch the links and
    // means of a pair some steps before it is reached and, where parents
    // are fetched, those of the pixels' parents a few steps later, when the
    // first fetch has brought the links in. The fetches reach past `end`
    // into the rest of the block, so that the next range finds its first
    // pairs fetched.
    constexpr int64_t ahead = 32;
    constexpr int64_t parentsAhead = 16;
    const int32_t* const links = regions.linkData();
    const double* const means = regions.meanData();
    const int64_t channels = C == 0 ? regions.channels() : C;
    const int64_t pixels = regions.pixelCount();
    for (int64_t i = begin; i < end; ++i) {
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
        // Parents fetched ahead are in the caches when findRoot() branches
        // on them; elsewhere most lookups end one or two levels up, in no
        // order a branch predictor could follow.
        int64_t a, b;
        if constexpr (fetchParents) {
            a = regions.findRoot(p);
            b = regions.findRoot(q);
        } else {
            a = regions.findRootTwoLevels(p);
            b = regions.findRootTwoLevels(q);
        }
        if (a != b && accept(a, b))
            regions.template mergeRegions<C>(a, b);
    }
}

// A block on a narrow image, a range of 1024 pairs at a time: each range
// fetches parents when its pairs lie far apart (the first and last slot of
// the range, when both belong to one key; a range that spans two keys keeps
// the choice of the range before).
template <int N, int C, class Accept>
void mergeSparseOrDense(RegionTable& regions, const PairDecoder<N> decode, const uint32_t* slots,
                        const int64_t count, Accept& accept)
{
    constexpr int64_t range = 1024;
    bool sparse = false;
    for (int64_t begin = 0; begin < count; begin += range) {
        const int64_t end = std::min(count, begin + range);
        const uint32_t first = slots[begin], last = slots[end - 1];
        if (end - begin == range && last > first)
            sparse = last - first > static_cast<uint32_t>(sparseSlots * (range - 1));
        if (sparse)
            mergeRange<true, N, C>(regions, decode, slots, begin, end, count, accept);
        else
            mergeRange<false, N, C>(regions, decode, slots, begin, end, count, accept);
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
    const int64_t reach =
        decode.farthestStep() * static_cast<int64_t>(sizeof(int32_t) + channels * sizeof(double));
    if (reach > parentFetchBytes) {
        order.forEachBlock(checkpoint, merging, [&](const uint32_t* slots, int64_t count) {
            detail::mergeRange<true, N, C>(regions, decode, slots, 0, count, count, accept);
        });
    } else if (order.isPacked()) {
        // 8-bit keys: at most 256 of them, so the pairs of the common ones
        // lie close together.
        order.forEachBlock(checkpoint, merging, [&](const uint32_t* slots, int64_t count) {
            detail::mergeRange<false, N, C>(regions, decode, slots, 0, count, count, accept);
        });
    } else {
        order.forEachBlock(checkpoint, merging, [&](const uint32_t* slots, int64_t count) {
            detail::mergeSparseOrDense<N, C>(regions, decode, slots, count, accept);
        });
    }
}

} // namespace vek_srm
