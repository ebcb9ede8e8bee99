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
// For 8- and 16-bit pixels the pairs are bucket-sorted: one singly linked
// list per key, threaded through a flat per-slot array. For 32-bit pixels a
// list head per key would need 2^32 heads (32 GiB, and seconds to scan even
// for a tiny image), so there the pairs are radix-sorted by key instead,
// which gives the same order in memory and time linear in the pair count.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vek_srm {

// Extents of the image, last axis fastest; depth is 1 for a 2-D image.
struct Extents {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 1;

    bool empty() const { return width < 1 || height < 1 || depth < 1; }
};

template <class T>
inline uint64_t pairKey(T a, T b)
{
    const int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
    return static_cast<uint64_t>(d < 0 ? -d : d);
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

// Calls push(slot, key) for every pair, by strictly decreasing slot: pixels
// by decreasing index, and the directions of one pixel by decreasing k.
template <int N, class T, class Push>
void forEachPairDescending(const T* v, const Extents& e, Push&& push)
{
    static_assert(N == 2 || N == 3);
    if (e.empty())
        return;
    const int64_t w = e.width;
    const int64_t plane = static_cast<int64_t>(e.width) * e.height;
    for (int32_t z = e.depth - 1; z >= 0; --z) {
        for (int32_t y = e.height - 1; y >= 0; --y) {
            const int64_t row = (static_cast<int64_t>(z) * e.height + y) * w;
            for (int32_t x = e.width - 1; x >= 0; --x) {
                const int64_t p = row + x;
                if constexpr (N == 3) {
                    if (z < e.depth - 1)
                        push(3 * p + 2, pairKey(v[p], v[p + plane]));
                }
                if (y < e.height - 1)
                    push(N * p + 1, pairKey(v[p], v[p + w]));
                if (x < e.width - 1)
                    push(N * p, pairKey(v[p], v[p + 1]));
            }
        }
    }
}

// Bucket lists: bucketHead[key] is the first slot with that key, pairNext
// links each slot to the next one of its bucket, -1 ends a list. Slots are
// pushed in decreasing order onto the list heads, so every list comes out
// ascending.
template <int N, class T>
void buildBucketLists(const T* v, const Extents& e, uint64_t levels,
                      std::vector<int64_t>& pairNext, std::vector<int64_t>& bucketHead)
{
    const int64_t slots = e.empty() ? 0 : int64_t{N} * e.width * e.height * e.depth;
    pairNext.resize(static_cast<size_t>(slots));
    bucketHead.assign(static_cast<size_t>(levels), -1);
    forEachPairDescending<N>(v, e, [&](int64_t slot, uint64_t key) {
        pairNext[slot] = bucketHead[key];
        bucketHead[key] = slot;
    });
}

// Visits the slots of the bucket lists by ascending key, then ascending slot.
template <class Visit>
void forEachBucketed(const std::vector<int64_t>& pairNext,
                     const std::vector<int64_t>& bucketHead, Visit&& visit)
{
    for (int64_t head : bucketHead)
        for (int64_t s = head; s >= 0; s = pairNext[s])
            visit(s);
}

// Sorted pairs, for 32-bit pixels: each entry packs key << 32 | slot (a
// slot fits 32 bits within the image size limit). Entries are written by
// ascending slot and then sorted by a stable LSD radix sort on the key, so
// equal keys keep their ascending slots.
template <int N, class T>
void buildSortedPairs(const T* v, const Extents& e, std::vector<uint64_t>& pairs)
{
    const int64_t n = pairCount<N>(e);
    pairs.resize(static_cast<size_t>(n));
    int64_t at = n;
    forEachPairDescending<N>(v, e, [&](int64_t slot, uint64_t key) {
        pairs[--at] = key << 32 | static_cast<uint64_t>(slot);
    });

    constexpr int digitBits = 16;
    constexpr size_t digits = size_t{1} << digitBits;
    std::vector<uint64_t> scratch(pairs.size());
    std::vector<uint64_t> offset(digits);
    for (int shift = 32; shift < 64; shift += digitBits) {
        std::fill(offset.begin(), offset.end(), 0);
        for (uint64_t x : pairs)
            ++offset[(x >> shift) & (digits - 1)];
        // A digit that is the same for every pair leaves the order as it is.
        if (!pairs.empty() && offset[(pairs[0] >> shift) & (digits - 1)] == pairs.size())
            continue;
        uint64_t sum = 0;
        for (uint64_t& c : offset) {
            const uint64_t count = c;
            c = sum;
            sum += count;
        }
        for (uint64_t x : pairs)
            scratch[offset[(x >> shift) & (digits - 1)]++] = x;
        pairs.swap(scratch);
    }
}

template <class Visit>
void forEachSorted(const std::vector<uint64_t>& pairs, Visit&& visit)
{
    for (uint64_t x : pairs)
        visit(static_cast<int64_t>(x & 0xffffffffu));
}

// The two pixels that a slot names.
template <int N>
struct PairDecoder {
    int64_t width;
    int64_t plane;

    std::array<int64_t, 2> operator()(int64_t slot) const
    {
        const int64_t p = slot / N;
        const int64_t k = slot % N;
        const int64_t step = k == 0 ? 1 : k == 1 ? width : plane;
        return {p, p + step};
    }
};

} // namespace vek_srm
