// The straightforward design of Statistical Region Merging, kept as the
// benchmark's baseline: three separate per-pixel tables, one singly linked
// list per pair key threaded through a per-slot next array, root lookups
// that never shorten a path, and two single-precision logarithms per merge
// test. For 32-bit pixels the pairs are ordered by a comparison sort of
// (key, slot). It produces the same bits as the engine; only the insides
// differ.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace srm_baseline {

// Pair slots by ascending key, then ascending slot.
template <class T, int N>
std::vector<int64_t> orderPairs(const T* v, int32_t depth, int32_t height, int32_t width)
{
    const int32_t count = width * height * depth;
    // The shift is done in 64 bits because 32-bit pixels give 2^32 levels; 8-bit pixels give 256.
    const uint64_t levels = uint64_t{1} << (8 * sizeof(T));
    // Both pixels are widened before the subtraction, so unsigned values cannot wrap: 10 and 250
    // give 240. The key stays below levels and can index bucketHead.
    auto key = [&](int64_t p, int64_t q) {
        const int64_t d = static_cast<int64_t>(v[p]) - static_cast<int64_t>(v[q]);
        return static_cast<uint64_t>(d < 0 ? -d : d);
    };
    const int64_t plane = static_cast<int64_t>(width) * height;

    std::vector<int64_t> order;
    if constexpr (sizeof(T) < 4) {
        // Slot N * p + k stands for pixel p and its next neighbour along x, y or z (k = 0, 1, 2).
        // Slots at the far borders are not pushed, so their entries are not read.
        std::vector<int64_t> pairNext(static_cast<size_t>(N) * count);
        std::vector<int64_t> bucketHead(levels, -1);
        // Each push goes to the front of its list, so pixels and the slots within a pixel are
        // visited from last to first. Walking a list then yields ascending slots.
        for (int32_t z = depth - 1; z >= 0; --z)
            for (int32_t y = height - 1; y >= 0; --y)
                for (int32_t x = width - 1; x >= 0; --x) {
                    const int64_t p = (static_cast<int64_t>(z) * height + y) * width + x;
                    auto push = [&](int64_t slot, uint64_t k) {
                        pairNext[slot] = bucketHead[k];
                        bucketHead[k] = slot;
                    };
                    if (N == 3 && z < depth - 1)
                        push(N * p + 2, key(p, p + plane));
                    if (y < height - 1)
                        push(N * p + 1, key(p, p + width));
                    if (x < width - 1)
                        push(N * p, key(p, p + 1));
                }
        order.reserve(pairNext.size());
        for (int64_t head : bucketHead)
            for (int64_t s = head; s >= 0; s = pairNext[s])
                order.push_back(s);
    } else {
        // A table with one head for each of 2^32 keys would take 32 GiB, hence the sort. Slots are
        // unique, so no two pairs compare equal and an unstable sort gives one fixed order.
        std::vector<std::pair<uint64_t, int64_t>> pairs;
        for (int64_t p = 0; p < count; ++p) {
            // With width 5 and height 4, p = 27 gives x = 2, y = 1, z = 1.
            const int64_t x = p % width, y = p / width % height, z = p / plane;
            if (x < width - 1)
                pairs.emplace_back(key(p, p + 1), N * p);
            if (y < height - 1)
                pairs.emplace_back(key(p, p + width), N * p + 1);
            if (N == 3 && z < depth - 1)
                pairs.emplace_back(key(p, p + plane), N * p + 2);
        }
        std::sort(pairs.begin(), pairs.end());
        order.reserve(pairs.size());
        for (const auto& pr : pairs)
            order.push_back(pr.second);
    }

    return order;
}

template <class T, int N>
std::vector<T> segment(const T* v, int32_t depth, int32_t height, int32_t width, double Q)
{
    const int32_t count = width * height * depth;
    const uint64_t levels = uint64_t{1} << (8 * sizeof(T));
    // For 8-bit pixels and Q = 32 this is 65536 / 64 = 1024. A larger Q lowers the bound and
    // leaves more regions.
    const double mergeScale = static_cast<double>(levels) * static_cast<double>(levels) / (Q + Q);
    const float logTerm = static_cast<float>(2.0 * std::log(static_cast<double>(count * 3 * 2)));

    std::vector<double> regionMean(count);
    std::vector<uint64_t> regionSize(count);
    std::vector<int64_t> parentLink(count);
    // A root holds its own index; a merged pixel holds -1 - parent, so even parent 0 is negative.
    for (int32_t i = 0; i < count; ++i) {
        regionMean[i] = static_cast<double>(v[i]);
        regionSize[i] = 1;
        parentLink[i] = i;
    }

    const std::vector<int64_t> order = orderPairs<T, N>(v, depth, height, width);
    const int64_t plane = static_cast<int64_t>(width) * height;

    auto findRoot = [&](int64_t p) {
        int64_t r = parentLink[p];
        while (r < 0)
            r = parentLink[-1 - r];
        return r;
    };
    // The weight n stops growing at levels while the logarithm goes on.
    auto term = [&](uint64_t n) {
        const float l = std::log(1.0f + static_cast<float>(n));
        const float m = static_cast<float>(std::min(levels, n));
        return static_cast<double>(m * l);
    };
    // The order comes from the original pixels and is not revised as means change; each pair is
    // tested once.
    for (int64_t s : order) {
        const int64_t p = s / N, k = s % N;
        const int64_t q = p + (k == 0 ? 1 : k == 1 ? width : plane);
        const int64_t a = findRoot(p), b = findRoot(q);
        if (a == b)
            continue;
        const double d = regionMean[a] - regionMean[b];
        const double lt = static_cast<double>(logTerm);
        const double termB = (term(regionSize[b]) + lt) / static_cast<double>(regionSize[b]);
        const double termA = (lt + term(regionSize[a])) / static_cast<double>(regionSize[a]);
        // Widened 0.1f differs from the double 0.1, so another literal would change result bits.
        const double bound = (termB + termA) * (static_cast<double>(0.1f) * mergeScale);
        // In a 100-pixel 8-bit image at Q = 32, two single pixels have a bound of about 2762, so a
        // difference of 52 merges and 53 does not.
        if (d * d < bound) {
            const uint64_t sa = regionSize[a], sb = regionSize[b];
            const double wa = static_cast<double>(sa) * regionMean[a];
            const double wb = static_cast<double>(sb) * regionMean[b];
            const double m = (wa + wb) / static_cast<double>(sa + sb);
            // The lower index stays root, so links lead to smaller indices and cannot form a
            // cycle. The loser's mean and size go stale; they are reached through findRoot only.
            const int64_t keep = std::min(a, b), lose = std::max(a, b);
            regionMean[keep] = m;
            regionSize[keep] = sa + sb;
            parentLink[lose] = -1 - keep;
        }
    }

    std::vector<T> out(count);
    for (int32_t i = 0; i < count; ++i) {
        const double m = regionMean[findRoot(i)];
        // The cast drops the fraction, 11.75 becoming 11. Means of 32-bit pixels can exceed
        // int32_t, so they pass through int64_t.
        out[i] = sizeof(T) == 4 ? static_cast<T>(static_cast<int64_t>(m))
                                : static_cast<T>(static_cast<int32_t>(m));
    }
    return out;
}

} // namespace srm_baseline
