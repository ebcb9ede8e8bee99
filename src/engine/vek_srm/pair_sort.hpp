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
#include "threads.hpp"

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

// The rows of each part: the image cut in `parts` (1 or 2) bands of
// about equal height. Pairs whose first pixel lies in a band are that
// band's, so every slot of one band is below every slot of the next.
struct Bands {
    int64_t bounds[3];

    Bands(const Extents& e, int parts)
    {
        const int64_t rows = rowCount(e);
        bounds[0] = 0;
        bounds[1] = parts == 2 ? rows / 2 : rows;
        bounds[2] = rows;
    }
};

// 8-bit keys on one thread: count each key's packed bytes, then write the
// gaps.
template <int N, class Px>
void sortPackedAlone(const Px& px, const Extents& e, PairOrder& order, int64_t pairs,
                     uint32_t limit, const Checkpoint& checkpoint)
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

// 8-bit keys: count each key's packed bytes, then write the gaps. In two
// parts, the bands are counted and written at the same time, the second
// band's gaps going after the first's within each key: only the first gap
// of a key in the second band depends on the first band (on its last slot
// of that key), and it is added once both counts are in.
template <int N, class Px>
void sortPacked(const Px& px, const Extents& e, PairOrder& order, int64_t pairs, uint32_t limit,
                const Checkpoint& checkpoint, int parts)
{
    constexpr size_t keys = 256;
    if (parts < 2) {
        sortPackedAlone<N>(px, e, order, pairs, limit, checkpoint);
        return;
    }
    const Bands bands(e, parts);
    // Per band and key: bytes so far while counting, then where the gaps
    // go; the last slot; the first slot. Side by side, so that one pair
    // touches one line.
    struct Run {
        uint64_t position = 0;
        uint64_t end = 0;
        uint32_t last = 0;
        uint32_t first = 0;
        bool seen = false;
    };
    std::vector<Run> runs(2 * keys);
    inParts(parts, checkpoint, [&](int part, const Checkpoint& check) {
        Run* const own = runs.data() + part * keys;
        forEachPairInRows<N>(px, e, bands.bounds[part], bands.bounds[part + 1], check,
                             [&](int64_t slot, uint32_t key) {
            Run& run = own[key];
            const auto s = static_cast<uint32_t>(slot);
            if (part == 0 || run.seen)
                run.position += gap_code::bytes(s - run.last);
            else
                run.first = s;
            run.seen = true;
            run.last = s;
        });
    });
    std::vector<uint64_t> runStart(keys + 1);
    uint64_t total = 0;
    for (size_t key = 0; key < keys; ++key) {
        Run& first = runs[key];
        Run& second = runs[keys + key];
        runStart[key] = total;
        if (second.seen)
            second.position += gap_code::bytes(second.first - first.last);
        const uint64_t firstBytes = first.position;
        const uint64_t secondBytes = second.position;
        // The second band continues from the first band's last slot.
        second = Run{total + firstBytes, total + firstBytes + secondBytes, first.last, 0, false};
        first = Run{total, total + firstBytes, 0, 0, false};
        total += firstBytes + secondBytes;
    }
    runStart.back() = total;
    uint8_t* const out = order.startPacked(pairs, limit, std::move(runStart), parts).data();
    inParts(parts, checkpoint, [&](int part, const Checkpoint& check) {
        Run* const own = runs.data() + part * keys;
        forEachPairInRows<N>(px, e, bands.bounds[part], bands.bounds[part + 1], check,
                             [&](int64_t slot, uint32_t key) {
            Run& run = own[key];
            gap_code::put(out, run.end, run.position, static_cast<uint32_t>(slot) - run.last);
            run.last = static_cast<uint32_t>(slot);
        });
    });
}

// 16-bit keys: one counting pass, one placing pass; in two parts, each band
// places its pairs of a key after the first band's.
template <int N, class Px>
void sortByKey(const Px& px, const Extents& e, PairOrder& order, int64_t pairs, uint32_t limit,
               const Checkpoint& checkpoint, int parts)
{
    constexpr size_t keys = size_t{1} << 16;
    FlatArray<uint32_t>& table = order.startPlain(pairs, limit, parts);
    const Bands bands(e, parts);
    std::vector<uint32_t> start(static_cast<size_t>(parts) * keys, 0);
    inParts(parts, checkpoint, [&](int part, const Checkpoint& check) {
        uint32_t* const count = start.data() + part * keys;
        forEachPairInRows<N>(px, e, bands.bounds[part], bands.bounds[part + 1], check,
                             [&](int64_t, uint32_t key) { ++count[key]; });
    });
    if (parts < 2) {
        startPositions(start);
        forEachPair<N>(px, e, checkpoint,
                       [&](int64_t slot, uint32_t key) { place(table, start[key]++, slot); });
        return;
    }
    // Each band's positions of a key end where the next band's begin, so
    // that even a racing writer cannot make two threads write one entry.
    std::vector<uint32_t> end(2 * keys);
    uint32_t sum = 0;
    for (size_t key = 0; key < keys; ++key) {
        for (size_t part = 0; part < 2; ++part) {
            const uint32_t n = start[part * keys + key];
            start[part * keys + key] = sum;
            sum += n;
            end[part * keys + key] = std::min(sum, static_cast<uint32_t>(table.size()));
        }
    }
    inParts(parts, checkpoint, [&](int part, const Checkpoint& check) {
        uint32_t* const next = start.data() + part * keys;
        const uint32_t* const stop = end.data() + part * keys;
        forEachPairInRows<N>(px, e, bands.bounds[part], bands.bounds[part + 1], check,
                             [&](int64_t slot, uint32_t key) {
            const uint32_t position = next[key]++;
            if (position < stop[key])
                table[position] = static_cast<uint32_t>(slot);
        });
    });
}

// 32-bit keys: by the low 16 bits into a scratch array, then stably by the
// high 16 bits; one pass when either half is the same for every pair.
template <int N, class Px>
void sortByTwoDigits(const Px& px, const Extents& e, PairOrder& order, int64_t pairs,
                     uint32_t limit, const Checkpoint& checkpoint, int threads)
{
    FlatArray<uint32_t>& table = order.startPlain(pairs, limit, threads);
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
    byLow.reset(table.size(), threads);
    forEachPair<N>(px, e, checkpoint,
                   [&](int64_t slot, uint32_t key) { place(byLow, low[key & 0xffff]++, slot); });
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
// into order; what order held before is gone. threads: 1, or 2 to sort two
// bands of the image at once (8- and 16-bit keys), with the same result,
// and to fault the order's memory in.
template <int N, class Px>
void sortPairs(const Px& px, const Extents& e, PairOrder& order, const Checkpoint& checkpoint,
               int threads = 1)
{
    using T = typename Px::Value;
    order.release();
    const int64_t pairs = pairCount<N>(e);
    if (pairs == 0)
        return;
    const auto limit = static_cast<uint32_t>(N * e.plane() * e.depth);
    if constexpr (sizeof(T) == 1)
        detail::sortPacked<N>(px, e, order, pairs, limit, checkpoint, threads);
    else if constexpr (sizeof(T) == 2)
        detail::sortByKey<N>(px, e, order, pairs, limit, checkpoint, threads);
    else
        detail::sortByTwoDigits<N>(px, e, order, pairs, limit, checkpoint, threads);
}

} // namespace vek_srm
