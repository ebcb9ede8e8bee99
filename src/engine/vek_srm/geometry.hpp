// The geometry of an image and of its neighbour pairs.
//
// A pair of pixels adjacent along one axis is named by its pair slot,
// N * p + k: p is the smaller pixel index of the two and k the axis
// direction (0 along the width, 1 along the height, 2 along the depth). A
// slot fits 32 bits: images hold at most 357,913,941 pixels.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "checkpoint.hpp"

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

// Calls visit(slot, key) for every pair whose first pixel lies in rows
// [firstRow, endRow), by strictly ascending slot: pixels by ascending index,
// the directions of one pixel by ascending k. Rows are counted through the
// whole image, z * height + y. The image is read in one forward sweep, with
// a checkpoint every few million pixels.
template <int N, class Px, class Visit>
void forEachPairInRows(const Px& px, const Extents& e, int64_t firstRow, int64_t endRow,
                       const Checkpoint& checkpoint, Visit&& visit)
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
    for (int64_t r = firstRow; r < endRow; ++r) {
        const int64_t z = r / e.height;
        const bool below = r - z * e.height + 1 < e.height;
        const bool down = z + 1 < e.depth;
        const int64_t row = r * w;
        for (int64_t p = row; p < row + w; ++p) {
            const auto here = px.at(p);
            if (p + 1 < row + w)
                visit(N * p, px.key(here, px.at(p + 1)));
            if (below)
                visit(N * p + 1, px.key(here, px.at(p + w)));
            if constexpr (N == 3) {
                if (down)
                    visit(3 * p + 2, px.key(here, px.at(p + plane)));
            } else {
                (void)down;
            }
        }
        if (++rows == rowsPerCheck) {
            rows = 0;
            checkpoint(sortingPairs, row + w, total);
        }
    }
}

// The rows of the image, counted through all its planes.
inline int64_t rowCount(const Extents& e)
{
    return e.empty() ? 0 : static_cast<int64_t>(e.height) * e.depth;
}

template <int N, class Px, class Visit>
void forEachPair(const Px& px, const Extents& e, const Checkpoint& checkpoint, Visit&& visit)
{
    forEachPairInRows<N>(px, e, 0, rowCount(e), checkpoint, visit);
}

} // namespace vek_srm
