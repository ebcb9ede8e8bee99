// Neighbour pairs and the order in which the merge pass visits them.
//
// A pair of pixels adjacent along one axis is named by its pair slot,
// N * p + k: p is the smaller pixel index of the two and k the axis
// direction (0 along the width, 1 along the height, 2 along the depth).
// The merge pass must see the pairs by ascending key (the absolute
// difference of the two pixel values) and, for equal keys, by ascending
// slot: this order decides which regions grow first and so shapes the
// result.
//
// The order comes from a stable counting sort on the key, fed with the
// pairs in ascending slot order. For 8- and 16-bit pixels one pass over 256
// or 65536 counters does it. 32-bit keys are sorted as two 16-bit digits,
// least significant first, so time and memory stay linear in the pair count
// instead of in the 2^32 possible keys. A slot fits 32 bits: images hold at
// most 357,913,941 pixels.
//
// 8-bit orders are kept packed: within one key the slots ascend, so each is
// stored as its gap from the previous slot of that key, in one to five
// bytes (seven bits a byte, low bits first). With only 256 keys most gaps
// are short, so a pair takes about 1.4 bytes instead of 4; near the size
// limit that spares gigabytes, whose first touch is the dearest part of a
// run on a virtual machine. Wider keys spread the pairs over many more
// runs, whose gaps are longer and vary more: packing them cost more time
// than the memory saved (16-bit images 1.1x to 2x slower), so their order
// stays a plain array of slots.
//
// The image is read more than once (to count the keys, then to place the
// slots), and another thread may be writing into it meanwhile: a key may
// then differ between the passes. Every placement is bounded by the table,
// and reading the packed order yields only slots below N times the pixel
// count, so such a race can spoil the order but never reach outside a table.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "checkpoint.hpp"
#include "compiler.hpp"
#include "flat_array.hpp"
#include "pixels.hpp"

namespace vek_srm {

// Extents of the image, last axis fastest; depth is 1 for a 2-D image.
struct Extents {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 1;

    bool empty() const { return width < 1 || height < 1 || depth < 1; }
    int64_t plane() const { return static_cast<int64_t>(width) * height; }
};

// Number of pairs of an image with N axes (the depth term vanishes in 2-D).
template <int N>
inline int64_t pairCount(const Extents& e)
{
    if (e.empty())
        return 0;
    const int64_t w = e.width, h = e.height, d = e.depth;
    int64_t n = (w - 1) * h * d + w * (h - 1) * d;
    if constexpr (N == 3)
        n += w * h * (d - 1);
    return n;
}

// The two pixels that a slot names. Pairs of one key come in no particular
// direction, so the step to the second pixel is looked up rather than
// branched on: a branch here would be mispredicted for every other pair.
template <int N>
class PairDecoder {
public:
    PairDecoder(int64_t width, int64_t plane) : steps{1, width, plane} {}

    std::array<int64_t, 2> operator()(uint32_t slot) const
    {
        // Slots are never negative: unsigned division is a shift (N = 2)
        // or a multiplication (N = 3).
        const uint32_t p = slot / N;
        return {p, p + steps[slot - p * N]};
    }

    // The step to the farthest neighbour: the width, or a plane in 3-D.
    int64_t farthestStep() const { return steps[N - 1]; }

private:
    std::array<int64_t, 3> steps;
};

// Calls visit(slot, key) for every pair, by strictly ascending slot: pixels
// by ascending index, the directions of one pixel by ascending k. The image
// is read in one forward sweep, with a checkpoint every few million pixels.
template <int N, class Px, class Visit>
void forEachPair(const Px& px, const Extents& e, const Checkpoint& checkpoint, Visit&& visit)
{
    static_assert(N == 2 || N == 3);
    if (e.empty())
        return;
    const int64_t w = e.width;
    const int64_t plane = e.plane();
    const int64_t total = plane * e.depth;
    // Rows between checkpoints: at least one, about checkpointInterval pixels.
    const int64_t rowsPerCheck = std::max<int64_t>(1, checkpointInterval / w);
    int64_t rows = 0;
    for (int32_t z = 0; z < e.depth; ++z) {
        const bool down = z + 1 < e.depth;
        for (int32_t y = 0; y < e.height; ++y) {
            const bool below = y + 1 < e.height;
            const int64_t row = (static_cast<int64_t>(z) * e.height + y) * w;
            for (int64_t p = row; p < row + w; ++p) {
                const auto here = px.at(p);
                if (p + 1 < row + w)
                    visit(N * p, px.key(here, px.at(p + 1)));
                if (below)
                    visit(N * p + 1, px.key(here, px.at(p + w)));
                if constexpr (N == 3) {
                    if (down)
                        visit(3 * p + 2, px.key(here, px.at(p + plane)));
                }
            }
            if (++rows == rowsPerCheck) {
                rows = 0;
                checkpoint(sortingPairs, row + w, total);
            }
        }
    }
}

template <int N, class T, class Visit>
void forEachPair(const T* v, const Extents& e, Visit&& visit)
{
    forEachPair<N>(Pixels<T>(v), e, Checkpoint(), visit);
}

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

namespace detail {

// Bytes that a gap takes packed: seven bits a byte.
inline uint64_t gapBytes(uint32_t gap)
{
    return 1 + uint64_t{gap >= (1u << 7)} + uint64_t{gap >= (1u << 14)} +
           uint64_t{gap >= (1u << 21)} + uint64_t{gap >= (1u << 28)};
}

// Writes a gap at out[position], advancing the position by its length.
// Bytes that would fall past `size` are dropped (a racing writer's doing).
inline void putGap(uint8_t* out, uint64_t size, uint64_t& position, uint32_t gap)
{
    if (gap < 0x80) {
        if (position < size)
            out[position] = static_cast<uint8_t>(gap);
        ++position;
        return;
    }
    const uint64_t length = gapBytes(gap);
    if (position + length <= size) {
        for (uint64_t i = 0; i + 1 < length; ++i, gap >>= 7)
            out[position + i] = static_cast<uint8_t>(gap | 0x80);
        out[position + length - 1] = static_cast<uint8_t>(gap);
    }
    position += length;
}

} // namespace detail

// The pairs in merge order, as the sort leaves them for the merge pass.
class PairOrder {
public:
    // Pairs sorted: as many as the image has.
    int64_t size() const { return pairs; }

    void release()
    {
        slots.release();
        packed.release();
        runStart = {};
        pairs = 0;
        limit = 0;
    }

    // Calls block(slots, n) with the slots in merge order, a few thousand at
    // a time, and checkpoint(phase, ...) after every checkpointInterval or
    // so of them. Every slot lies below N times the pixel count; only when
    // the image changed during the sort can one name a pixel past its end.
    template <class Block>
    void forEachBlock(const Checkpoint& checkpoint, Phase phase, Block&& block) const
    {
        if (!packed.size()) {
            inChunks(static_cast<int64_t>(slots.size()), checkpoint, phase,
                     [&](int64_t begin, int64_t end) { block(slots.data() + begin, end - begin); });
            return;
        }
        constexpr int64_t blockSize = 4096;
        uint32_t buffer[blockSize];
        int64_t held = 0, done = 0, sinceCheck = 0;
        auto flush = [&] {
            block(static_cast<const uint32_t*>(buffer), held);
            done += held;
            sinceCheck += held;
            held = 0;
            if (sinceCheck >= checkpointInterval) {
                sinceCheck = 0;
                checkpoint(phase, done, pairs);
            }
        };
        const uint8_t* bytes = packed.data();
        for (size_t key = 0; key + 1 < runStart.size(); ++key) {
            const uint8_t* at = bytes + runStart[key];
            const uint8_t* const end = bytes + runStart[key + 1];
            uint32_t slot = 0;
            while (at < end) {
                uint32_t gap = *at++;
                if (gap >= 0x80) {
                    gap &= 0x7f;
                    for (int shift = 7; at < end && shift < 32; shift += 7) {
                        const uint32_t byte = *at++;
                        gap |= (byte & 0x7f) << shift;
                        if (byte < 0x80)
                            break;
                    }
                }
                slot += gap;
                if (slot < limit) {
                    buffer[held++] = slot;
                    if (held == blockSize)
                        flush();
                }
            }
        }
        if (held)
            flush();
        checkpoint(phase, pairs, pairs);
    }

    // The whole order as one list, to look at; the merge pass takes it a
    // block at a time instead.
    std::vector<uint32_t> toVector() const
    {
        std::vector<uint32_t> all;
        all.reserve(static_cast<size_t>(pairs));
        forEachBlock(Checkpoint(), merging, [&](const uint32_t* block, int64_t n) {
            all.insert(all.end(), block, block + n);
        });
        return all;
    }

private:
    template <int N, class Px>
    friend void sortPairs(const Px&, const Extents&, PairOrder&, const Checkpoint&);

    FlatArray<uint32_t> slots;      // 16- and 32-bit keys: the slots themselves
    FlatArray<uint8_t> packed;      // 8-bit keys: the gaps, key by key
    std::vector<uint64_t> runStart; // where each key's gaps begin in `packed`; the end last
    int64_t pairs = 0;
    uint32_t limit = 0;             // one past the image's largest slot
};

// Sorts every slot by ascending key and then ascending slot into order.
template <int N, class Px>
void sortPairs(const Px& px, const Extents& e, PairOrder& order, const Checkpoint& checkpoint)
{
    using T = typename Px::Value;
    order.release();
    order.pairs = pairCount<N>(e);
    if (order.pairs == 0)
        return;
    order.limit = static_cast<uint32_t>(N * e.plane() * e.depth);
    if constexpr (sizeof(T) == 1) {
        // Per key: where its gaps go (bytes so far while counting) and its
        // last slot, side by side so that one pair touches one line.
        struct Run {
            uint64_t position = 0;
            uint32_t last = 0;
        };
        std::vector<Run> runs(size_t{1} << (8 * sizeof(T)));
        forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
            Run& run = runs[key];
            run.position += detail::gapBytes(static_cast<uint32_t>(slot) - run.last);
            run.last = static_cast<uint32_t>(slot);
        });
        order.runStart.resize(runs.size() + 1);
        uint64_t total = 0;
        for (size_t key = 0; key < runs.size(); ++key) {
            order.runStart[key] = total;
            total += runs[key].position;
            runs[key] = Run{order.runStart[key], 0};
        }
        order.runStart.back() = total;
        order.packed.reset(total);
        uint8_t* const out = order.packed.data();
        forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
            Run& run = runs[key];
            detail::putGap(out, total, run.position, static_cast<uint32_t>(slot) - run.last);
            run.last = static_cast<uint32_t>(slot);
        });
    } else {
        FlatArray<uint32_t>& table = order.slots;
        table.reset(static_cast<size_t>(order.pairs));
        const auto count = static_cast<uint32_t>(table.size());
        // Stores a slot at a position, unless a key changed under a
        // concurrent write pushed the position past the table.
        auto place = [count](FlatArray<uint32_t>& to, uint32_t position, int64_t slot) {
            if (position < count)
                to[position] = static_cast<uint32_t>(slot);
        };
        if constexpr (sizeof(T) == 2) {
            std::vector<uint32_t> start(size_t{1} << 16, 0);
            forEachPair<N>(px, e, checkpoint, [&](int64_t, uint32_t key) { ++start[key]; });
            startPositions(start);
            forEachPair<N>(px, e, checkpoint, [&](int64_t slot, uint32_t key) {
                place(table, start[key]++, slot);
            });
            return;
        }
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
        // By low digit into a scratch array, then stably by high digit. The
        // second pass reads the keys again from the image, in the scratch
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
}

template <int N, class T>
void sortPairs(const T* v, const Extents& e, PairOrder& order)
{
    sortPairs<N>(Pixels<T>(v), e, order, Checkpoint());
}

} // namespace vek_srm
