// Absorbing small regions after the merge pass.
//
// A statistical merge keeps every region its test cannot join, however
// small: a few pixels of noise or texture stay regions of their own. Given a
// smallest size k, the region below k with the fewest pixels (of equal
// sizes, the smaller label) joins the neighbouring region whose means are
// nearest (the largest channel difference of the exact means; of equal
// differences, the smaller label), and so on, a joined region being taken
// again while it is still below k, until no region below k has a
// neighbour. Neighbours touch along an axis (4 in 2-D, 6 in 3-D); a pixel
// of label 0 (masked) is nobody's neighbour, so a region walled in by
// masked pixels stays as it is.
//
// The joined region takes the smaller label (the smaller first pixel, as a
// merge in the region table keeps the smaller root), its sizes and sums add
// up, and its means are formed again from the sums, exactly. The labels are
// then numbered again in the order of each region's first pixel.
//
// Only regions below k ever look for a neighbour, so only they get
// neighbour lists: a region that reaches k is never taken again. The lists
// hold labels as they were; a lookup in the forest of joins gives the
// region a label stands for now, and every scan of a list drops the
// entries that have come to name the same region. Joining two lists moves
// the shorter into the longer.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "region_sums.hpp"

namespace vek_srm {

// labels: row-major, of the given extents (outermost first), 1..count or 0;
// sizes (count) and sums (count x channels) by label. Rewrites all three,
// the regions numbered anew, and returns the new count. minSize 0 or 1
// changes nothing.
template <int N, class Sum>
int64_t absorbSmallRegions(int32_t* labels, const std::array<int32_t, N>& shape, int64_t count,
                           int64_t* sizes, Sum* sums, int channels, int64_t minSize,
                           const Checkpoint& checkpoint = Checkpoint())
{
    static_assert(N == 2 || N == 3);
    if (minSize <= 1 || count == 0)
        return count;
    std::vector<int64_t> size(static_cast<size_t>(count) + 1, 0);
    std::copy_n(sizes, count, size.begin() + 1);
    int64_t smallCount = 0;
    for (int64_t l = 1; l <= count; ++l)
        smallCount += size[l] < minSize;
    if (smallCount == 0)
        return count;

    // Neighbour lists of the regions below k. Runs of one boundary along a
    // row repeat the last entry: those are skipped at once, the rest when
    // the list is scanned.
    std::vector<std::vector<int32_t>> neighbours(static_cast<size_t>(count) + 1);
    auto note = [&](int32_t a, int32_t b) {
        if (a == b || a == 0 || b == 0)
            return;
        if (size[a] < minSize && (neighbours[a].empty() || neighbours[a].back() != b))
            neighbours[a].push_back(b);
        if (size[b] < minSize && (neighbours[b].empty() || neighbours[b].back() != a))
            neighbours[b].push_back(a);
    };
    const int64_t width = shape[N - 1];
    const int64_t height = shape[N - 2];
    const int64_t depth = N == 3 ? shape[0] : 1;
    const int64_t plane = width * height;
    for (int64_t z = 0; z < depth; ++z) {
        for (int64_t y = 0; y < height; ++y) {
            const int32_t* row = labels + z * plane + y * width;
            for (int64_t x = 0; x + 1 < width; ++x)
                note(row[x], row[x + 1]);
            if (y + 1 < height)
                for (int64_t x = 0; x < width; ++x)
                    note(row[x], row[x + width]);
            if (z + 1 < depth)
                for (int64_t x = 0; x < width; ++x)
                    note(row[x], row[x + plane]);
        }
    }

    // The forest of joins over labels; a root is the region's label now.
    std::vector<int32_t> parent(static_cast<size_t>(count) + 1);
    for (int64_t l = 0; l <= count; ++l)
        parent[l] = static_cast<int32_t>(l);
    auto find = [&](int32_t l) {
        while (parent[l] != l) {
            parent[l] = parent[parent[l]];
            l = parent[l];
        }
        return l;
    };
    std::vector<Sum> sum(static_cast<size_t>(count + 1) * channels);
    std::copy_n(sums, count * channels, sum.begin() + channels);
    auto meanOf = [&](int32_t l, int c) { return exactMean(sum[l * channels + c], size[l]); };

    // Smallest first, then the smaller label. Entries go stale when their
    // region joins another or grows; they are recognised by a size or a
    // root that no longer matches, and dropped.
    using Entry = std::pair<int64_t, int32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    for (int64_t l = 1; l <= count; ++l)
        if (size[l] < minSize)
            queue.emplace(size[l], static_cast<int32_t>(l));

    std::vector<int64_t> seen(static_cast<size_t>(count) + 1, -1);
    std::vector<double> means(static_cast<size_t>(channels));
    int64_t taken = 0;
    while (!queue.empty()) {
        const auto [regionSize, region] = queue.top();
        queue.pop();
        if (parent[region] != region || size[region] != regionSize)
            continue;
        if (++taken % 65536 == 0)
            checkpoint(merging, taken, smallCount);
        for (int c = 0; c < channels; ++c)
            means[c] = meanOf(region, c);
        std::vector<int32_t>& list = neighbours[region];
        size_t kept = 0;
        int32_t best = 0;
        double bestDifference = 0.0;
        for (const int32_t entry : list) {
            const int32_t other = find(entry);
            if (other == region || seen[other] == taken)
                continue;
            seen[other] = taken;
            list[kept++] = other;
            double difference = 0.0;
            for (int c = 0; c < channels; ++c)
                difference = std::max(difference, std::fabs(means[c] - meanOf(other, c)));
            if (best == 0 || difference < bestDifference ||
                (difference == bestDifference && other < best)) {
                best = other;
                bestDifference = difference;
            }
        }
        list.resize(kept);
        if (best == 0) {
            // No neighbour now, and none later: regions only join.
            std::vector<int32_t>().swap(list);
            continue;
        }
        const int32_t keep = std::min(region, best);
        const int32_t lose = std::max(region, best);
        parent[lose] = keep;
        size[keep] = size[region] + size[best];
        for (int c = 0; c < channels; ++c)
            sum[keep * channels + c] += sum[lose * channels + c];
        std::vector<int32_t>& a = neighbours[keep];
        std::vector<int32_t>& b = neighbours[lose];
        if (size[keep] < minSize) {
            // Both were below k, so both have lists.
            if (a.size() < b.size())
                a.swap(b);
            a.insert(a.end(), b.begin(), b.end());
            std::vector<int32_t>().swap(b);
            queue.emplace(size[keep], keep);
        } else {
            std::vector<int32_t>().swap(a);
            std::vector<int32_t>().swap(b);
        }
    }

    // Survivors in label order keep their relative order: numbered anew.
    std::vector<int32_t> renumbered(static_cast<size_t>(count) + 1, 0);
    int32_t next = 0;
    for (int64_t l = 1; l <= count; ++l) {
        if (parent[l] == l) {
            renumbered[l] = ++next;
            sizes[next - 1] = size[l];
            std::copy_n(sum.begin() + l * channels, channels, sums + (next - 1) * channels);
        }
    }
    for (int64_t l = 1; l <= count; ++l)
        renumbered[l] = renumbered[find(static_cast<int32_t>(l))];
    const int64_t pixels = depth * plane;
    for (int64_t i = 0; i < pixels; ++i)
        labels[i] = renumbered[labels[i]];
    return next;
}

} // namespace vek_srm
