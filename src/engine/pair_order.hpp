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
// The order is produced as one flat array of slots by a stable counting
// sort on the key, fed with the pairs in ascending slot order. For 8- and
// 16-bit pixels one pass over 256 or 65536 counters does it. 32-bit keys
// are sorted as two 16-bit digits, least significant first, so time and
// memory stay linear in the pair count instead of in the 2^32 possible keys.
// A slot fits 32 bits: images hold at most 357,913,941 pixels.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "flat_array.hpp"

namespace vek_srm {

// Extents of the image, last axis fastest; depth is 1 for a 2-D image.
struct Extents {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 1;

    bool empty() const { return width < 1 || height < 1 || depth < 1; }
    int64_t plane() const { return static_cast<int64_t>(width) * height; }
};

template <class T>
inline uint32_t pairKey(T a, T b)
{
    return a < b ? static_cast<uint32_t>(b - a) : static_cast<uint32_t>(a - b);
}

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

private:
    std::array<int64_t, 3> steps;
};

// Calls visit(slot, key) for every pair, by strictly ascending slot: pixels
// by ascending index, the directions of one pixel by ascending k. The image
// is read in one forward sweep.
template <int N, class T, class Visit>
void forEachPair(const T* v, const Extents& e, Visit&& visit)
{
    static_assert(N == 2 || N == 3);
    if (e.empty())
        return;
    const int64_t w = e.width;
    const int64_t plane = e.plane();
    for (int32_t z = 0; z < e.depth; ++z) {
        const bool down = z + 1 < e.depth;
        for (int32_t y = 0; y < e.height; ++y) {
            const bool below = y + 1 < e.height;
            const int64_t row = (static_cast<int64_t>(z) * e.height + y) * w;
            for (int64_t p = row; p < row + w; ++p) {
                const T here = v[p];
                if (p + 1 < row + w)
                    visit(N * p, pairKey(here, v[p + 1]));
                if (below)
                    visit(N * p + 1, pairKey(here, v[p + w]));
                if constexpr (N == 3) {
                    if (down)
                        visit(3 * p + 2, pairKey(here, v[p + plane]));
                }
            }
        }
    }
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

// Fills order with every slot, by ascending key and then ascending slot.
template <int N, class T>
void sortPairs(const T* v, const Extents& e, FlatArray<uint32_t>& order)
{
    order.reset(static_cast<size_t>(pairCount<N>(e)));
    if constexpr (sizeof(T) < 4) {
        std::vector<uint32_t> start(size_t{1} << (8 * sizeof(T)), 0);
        forEachPair<N>(v, e, [&](int64_t, uint32_t key) { ++start[key]; });
        startPositions(start);
        forEachPair<N>(v, e, [&](int64_t slot, uint32_t key) {
            order[start[key]++] = static_cast<uint32_t>(slot);
        });
    } else {
        constexpr uint32_t digits = 1u << 16;
        std::vector<uint32_t> low(digits, 0), high(digits, 0);
        forEachPair<N>(v, e, [&](int64_t, uint32_t key) {
            ++low[key & 0xffff];
            ++high[key >> 16];
        });
        const auto count = static_cast<uint32_t>(order.size());
        const bool lowVaries = count && *std::max_element(low.begin(), low.end()) != count;
        const bool highVaries = count && *std::max_element(high.begin(), high.end()) != count;
        startPositions(low);
        startPositions(high);
        if (!lowVaries || !highVaries) {
            // One digit is the same for every pair: a counting pass on the
            // other is the whole sort.
            std::vector<uint32_t>& start = highVaries ? high : low;
            const int shift = highVaries ? 16 : 0;
            forEachPair<N>(v, e, [&](int64_t slot, uint32_t key) {
                order[start[(key >> shift) & 0xffff]++] = static_cast<uint32_t>(slot);
            });
            return;
        }
        // By low digit into a scratch array, then stably by high digit. The
        // second pass reads the keys again from the image, in the scratch
        // array's order, fetching the pixels a little ahead of their use.
        FlatArray<uint32_t> byLow;
        byLow.reset(order.size());
        forEachPair<N>(v, e, [&](int64_t slot, uint32_t key) {
            byLow[low[key & 0xffff]++] = static_cast<uint32_t>(slot);
        });
        const PairDecoder<N> decode(e.width, e.plane());
        constexpr size_t ahead = 16;
        for (size_t i = 0; i < byLow.size(); ++i) {
            if (i + ahead < byLow.size()) {
                const auto [p, q] = decode(byLow[i + ahead]);
                VEK_SRM_PREFETCH(v + p);
                VEK_SRM_PREFETCH(v + q);
            }
            const auto [p, q] = decode(byLow[i]);
            order[high[pairKey(v[p], v[q]) >> 16]++] = byLow[i];
        }
    }
}

} // namespace vek_srm
