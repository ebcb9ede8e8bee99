// The sort of the neighbour pairs into merge order (pair_order.hpp): by
// ascending key, and for equal keys by ascending slot.
//
// Each sort is stable and counting, fed with the pairs in ascending slot
// order (forEachPair), so time and memory stay linear in the pair count:
// 8-bit keys into a packed order, 16-bit keys in one pass over 65536
// counters, 32-bit keys as two 16-bit digits, least significant first,
// instead of over the 2^32 possible keys.
//
// The image is read more than once (to count the keys, then to place the
// slots), and another thread may be writing into it meanwhile: a key may
// then differ between the passes. Every placement is bounded by the table,
// and reading the packed order yields only slots below N times the pixel
// count, so such a race can spoil the order but never reach outside a table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checkpoint.hpp"
#include "compiler.hpp"
#include "flat_array.hpp"
#include "gap_code.hpp"
#include "geometry.hpp"
#include "pair_order.hpp"

namespace vek_srm {

namespace detail {

// Turns counts per digit into the first position of each digit's run.
inline void startPositions(std::vector<uint32_t>& counts)
{
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
        const uint32_t n = c;
        c = sum;
        sum += n;
    }
}

// Stores a slot at a position, unless a key changed under a concurrent
// write pushed the position past the table.
inline void place(FlatArray<uint32_t>& to, uint32_t position, int64_t slot)
{
    if (position < to.size())
        to[position] = static_cast<uint32_t>(slot);
}

// 8-bit keys: count each key's packed bytes, then write the gaps.
template <int N, class Px>
void sortPacked(const Px& px, const Extents& e, PairOrder& order, int64_t pairs, uint32_t limit,
                const Checkpoint& checkpoint)
{
    // Per key: where its gaps go (bytes so far while counting) and its last
    // slot, side by side so that one pair touches one line.
    struct Run {
        uint64_t position = 0;
        uint32_t last = 0;
    };
    std::vector<Run> runs(256);
    forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
        Run& run = runs[key];
        run.position += gap_code::bytes(static_cast<uint32_t>(slot) - run.last);
        run.last = static_cast<uint32_t>(slot);
    });
    std::vector<uint64_t> runStart(runs.size() + 1);
    uint64_t total = 0;
    for (size_t key = 0; key < runs.size(); ++key) {
        runStart[key] = total;
        total += runs[key].position;
        runs[key] = Run{runStart[key], 0};
    }
    runStart.back() = total;
    uint8_t* const out = order.startPacked(pairs, limit, std::move(runStart)).data();
    forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
        Run& run = runs[key];
        gap_code::put(out, total, run.position, static_cast<uint32_t>(slot) - run.last);
        run.last = static_cast<uint32_t>(slot);
    });
}

// 16-bit keys: one counting pass, one placing pass.
template <int N, class Px>
void sortByKey(const Px& px, const Extents& e, PairOrder& order, int64_t pairs, uint32_t limit,
               const Checkpoint& checkpoint)
{
    FlatArray<uint32_t>& table = order.startPlain(pairs, limit);
    std::vector<uint32_t> start(size_t{1} << 16, 0);
    forEachPair<N>(px, e, checkpoint, [&](int64_t, uint32_t key) { ++start[key]; });
    startPositions(start);
    forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
        place(table, start[key]++, slot);
    });
}

// 32-bit keys: by the low 16 bits into a scratch array, then stably by the
// high 16 bits; one pass when either half is the same for every pair.
template <int N, class Px>
void sortByTwoDigits(const Px& px, const Extents& e, PairOrder& order, int64_t pairs,
                     uint32_t limit, const Checkpoint& checkpoint)
{
    FlatArray<uint32_t>& table = order.startPlain(pairs, limit);
    const auto count = static_cast<uint32_t>(table.size());
    constexpr uint32_t digits = 1u << 16;
    std::vector<uint32_t> low(digits, 0), high(digits, 0);
    forEachPair<N>(px, e, checkpoint, [&](int64_t, uint32_t key) {
        ++low[key & 0xffff];
        ++high[key >> 16];
    });
    const bool lowVaries = *std::max_element(low.begin(), low.end()) != count;
    const bool highVaries = *std::max_element(high.begin(), high.end()) != count;
    startPositions(low);
    startPositions(high);
    if (!lowVaries || !highVaries) {
        // One digit is the same for every pair: a counting pass on the
        // other is the whole sort.
        std::vector<uint32_t>& start = highVaries ? high : low;
        const int shift = highVaries ? 16 : 0;
        forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
            place(table, start[(key >> shift) & 0xffff]++, slot);
        });
        return;
    }
    // The second pass reads the keys again from the image, in the scratch
    // array's order, fetching the pixels a little ahead of their use.
    FlatArray<uint32_t> byLow;
    byLow.reset(table.size());
    forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
        place(byLow, low[key & 0xffff]++, slot);
    });
    const PairDecoder<N> decode(e.width, e.plane());
    constexpr size_t ahead = 16;
    inChunks(static_cast<int64_t>(byLow.size()), checkpoint, sortingPairs,
             [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            if (static_cast<size_t>(i) + ahead < byLow.size()) {
                const auto [p, q] = decode(byLow[i + ahead]);
                VEK_SRM_PREFETCH(px.address(p));
                VEK_SRM_PREFETCH(px.address(q));
            }
            const auto [p, q] = decode(byLow[i]);
            place(table, high[px.keyAt(p, q) >> 16]++, byLow[i]);
        }
    });
}

} // namespace detail

// Sorts every slot of the image by ascending key and then ascending slot
// into order; what order held before is gone.
template <int N, class Px>
void sortPairs(const Px& px, const Extents& e, PairOrder& order, const Checkpoint& checkpoint)
{
    using T = typename Px::Value;
    order.release();
    const int64_t pairs = pairCount<N>(e);
    if (pairs == 0)
        return;
    const auto limit = static_cast<uint32_t>(N * e.plane() * e.depth);
    if constexpr (sizeof(T) == 1)
        detail::sortPacked<N>(px, e, order, pairs, limit, checkpoint);
    else if constexpr (sizeof(T) == 2)
        detail::sortByKey<N>(px, e, order, pairs, limit, checkpoint);
    else
        detail::sortByTwoDigits<N>(px, e, order, pairs, limit, checkpoint);
}

} // namespace vek_srm
