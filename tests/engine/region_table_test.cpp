/*
 * Exercises a union-find table over pixels: which root survives a merge, how size and mean follow
 * it, and which parent links a lookup rewrites. A table is sized with resize, filled by
 * initializeRegions and only then merged, since a merge combines the sizes and means already
 * stored at its two roots. Merges bring the surviving root up to date and leave the loser's
 * entries stale until updateAverages copies the root means out. Lookups shorten paths as they go,
 * so the expected links depend on which lookups ran before.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/region_table.hpp>

#include "engine_helpers.hpp"

using vek_srm::RegionTable;
namespace helpers = vek_srm::helpers;

namespace {

RegionTable tableOf(const std::vector<uint8_t>& pixels)
{
    RegionTable t;
    t.resize(static_cast<int32_t>(pixels.size()));
    helpers::initializeRegions(t, pixels.data(), static_cast<int32_t>(pixels.size()));
    return t;
}

template <class T>
class RegionTableTyped : public ::testing::Test {};
using PixelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t>;
TYPED_TEST_SUITE(RegionTableTyped, PixelTypes);

// Reads the stored entry of each pixel without going to its root, so stale means of merged pixels
// stay visible to the caller.
std::vector<double> means(const RegionTable& t, int n)
{
    std::vector<double> m;
    for (int p = 0; p < n; ++p)
        m.push_back(t.mean(p));
    return m;
}

// Reads the raw links; going through findRoot here would shorten the very chains the tests
// compare.
std::vector<int64_t> parents(const RegionTable& t, int n)
{
    std::vector<int64_t> l;
    for (int p = 0; p < n; ++p)
        l.push_back(t.parent(p));
    return l;
}

} // namespace

TEST(RegionTable, ResizeLeavesZeroMeans)
{
    RegionTable t;
    t.resize(3);
    EXPECT_EQ(means(t, 3), (std::vector<double>{0.0, 0.0, 0.0}));
}

TYPED_TEST(RegionTableTyped, EveryPixelStartsAsItsOwnRegion)
{
    const TypeParam top = std::numeric_limits<TypeParam>::max();
    const std::vector<TypeParam> pixels{0, 7, top};
    RegionTable t;
    t.resize(3);
    helpers::initializeRegions(t, pixels.data(), 3);
    for (int64_t p = 0; p < 3; ++p) {
        EXPECT_EQ(t.findRoot(p), p);
        EXPECT_EQ(t.size(p), 1u);
    }
    // Exact, and never negative, also for 4294967295.
    EXPECT_EQ(means(t, 3), (std::vector<double>{0.0, 7.0, static_cast<double>(top)}));
    // With no merges every pixel is its own root, so spreading the root means must change nothing.
    helpers::updateAverages(t, 3);
    EXPECT_EQ(means(t, 3), (std::vector<double>{0.0, 7.0, static_cast<double>(top)}));
}

TEST(RegionTable, SmallerRootSurvivesAndLoserKeepsStaleEntries)
{
    RegionTable t = tableOf({1, 2, 3, 4, 5, 6, 7, 8});
    // The larger index comes first, so parent 2 shows that the index decides the root, not the
    // argument order. The mean becomes (3 + 8) / 2 = 5.5 at pixel 2, while pixel 7 keeps its 8.0.
    t.mergeRegions(7, 2);
    EXPECT_EQ(t.parent(7), 2);
    EXPECT_TRUE(t.isRoot(2));
    EXPECT_FALSE(t.isRoot(7));
    EXPECT_EQ(t.size(2), 2u);
    EXPECT_EQ(t.mean(2), 5.5);
    EXPECT_EQ(t.mean(7), 8.0);
    EXPECT_EQ(t.findRoot(7), 2);
}

TEST(RegionTable, MeanIsSizeWeighted)
{
    RegionTable t = tableOf({10, 20, 20, 20});
    // The first two merges build a region of three pixels with mean 20. Joining the single 10
    // gives (1 * 10 + 3 * 20) / 4 = 17.5; a plain average of the two means would give 15.
    t.mergeRegions(1, 2);
    t.mergeRegions(1, 3);
    t.mergeRegions(0, 1);
    EXPECT_EQ(t.size(0), 4u);
    EXPECT_EQ(t.mean(0), 17.5);
}

TEST(RegionTable, MergeIsSymmetric)
{
    RegionTable a = tableOf({3, 9, 4});
    RegionTable b = tableOf({3, 9, 4});
    a.mergeRegions(0, 2);
    b.mergeRegions(2, 0);
    // The final mean is 16 / 3, which no double holds exactly, so the equality below also asks for
    // the same rounding in both argument orders.
    a.mergeRegions(0, 1);
    b.mergeRegions(1, 0);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(a.mean(p), b.mean(p));
        EXPECT_EQ(a.size(p), b.size(p));
        EXPECT_EQ(a.parent(p), b.parent(p));
    }
}

TEST(RegionTable, LookupsHalveLongPathsAndKeepTheRoot)
{
    RegionTable t = tableOf({0, 0, 0, 0, 0});
    // The chain 4 -> 3 -> 2 -> 1 -> 0, as merges from the right build it.
    for (int64_t p = 3; p >= 0; --p)
        t.mergeRegions(p, p + 1);
    EXPECT_EQ(parents(t, 5), (std::vector<int64_t>{0, 0, 1, 2, 3}));
    // The walk goes 4, 2, 0 and never visits 3, whose link therefore stays at 2.
    EXPECT_EQ(t.findRoot(4), 0);
    // 4 now skips to 2, and 2 to 0: every visited pixel to its grandparent.
    EXPECT_EQ(parents(t, 5), (std::vector<int64_t>{0, 0, 0, 2, 2}));
    for (int64_t p = 0; p < 5; ++p)
        EXPECT_EQ(t.findRoot(p), 0);
    EXPECT_EQ(t.size(0), 5u);
}

TEST(RegionTable, UpdateAveragesSpreadsRootMeansAndIsIdempotent)
{
    // The pairs average 11.5 and 55, and together 133 / 4 = 33.25, which a double holds exactly.
    RegionTable t = tableOf({10, 13, 50, 60});
    t.mergeRegions(0, 1);
    t.mergeRegions(2, 3);
    t.mergeRegions(0, 2);
    helpers::updateAverages(t, 4);
    EXPECT_EQ(means(t, 4), (std::vector<double>{33.25, 33.25, 33.25, 33.25}));
    // A second pass must read the roots again and not accumulate anything from the entries the
    // first one wrote.
    helpers::updateAverages(t, 4);
    EXPECT_EQ(means(t, 4), (std::vector<double>{33.25, 33.25, 33.25, 33.25}));
}

TEST(RegionTable, EmptyImageIsANoOp)
{
    RegionTable t;
    t.resize(0);
    // The cast gives the call its pixel type, which a bare nullptr lacks.
    helpers::initializeRegions(t, static_cast<const uint8_t*>(nullptr), 0);
    helpers::updateAverages(t, 0);
    EXPECT_EQ(t.meanData(), nullptr);
}

// A lookup from every depth of one chain: from a root, one step below it,
// two, and deeper, every visited pixel is relinked to its grandparent and
// nothing else changes, whichever of the two lookups walks it.
TEST(RegionTable, LookupsFromEveryDepthHalveThePathTheyWalk)
{
    for (const bool twoLevels : {false, true}) {
        for (int64_t start = 0; start < 6; ++start) {
            // Built anew for each start, because a lookup alters the links the next one would
            // walk.
            RegionTable t = tableOf({0, 0, 0, 0, 0, 0});
            for (int64_t p = 4; p >= 0; --p)
                t.mergeRegions(p, p + 1);  // the chain 5 -> 4 -> ... -> 0
            std::vector<int64_t> expected = parents(t, 6);
            // From 5 the walk relinks 5 to 3 and 3 to 1, then ends; 4 and 2 are skipped and keep
            // their links. Pixel 1 needs no entry, as its grandparent is the root it already
            // points to.
            for (int64_t p = start; p > 1; p -= 2)
                expected[p] = p - 2;
            const int64_t root = twoLevels ? t.findRootTwoLevels(start) : t.findRoot(start);
            EXPECT_EQ(root, 0) << "from " << start << ", two levels " << twoLevels;
            EXPECT_EQ(parents(t, 6), expected) << "from " << start << ", two levels " << twoLevels;
            EXPECT_EQ(t.size(0), 6u) << "from " << start << ", two levels " << twoLevels;
        }
    }
}

// The conditional move behind the lookups: positive values only choose the
// first, zero and the extremes included, for integers and pointers alike.
TEST(RegionTable, SelectIfPositiveChoosesOnStrictlyPositiveValues)
{
    // Only the addresses of these two matter.
    int32_t first = 0, second = 0;
    for (const int32_t value : {std::numeric_limits<int32_t>::min(), -2, -1, 0, 1, 2,
                                std::numeric_limits<int32_t>::max()}) {
        const bool positive = value > 0;
        // 2^40 does not fit in 32 bits and -7 needs its sign, so a choice made in too narrow a
        // type would show.
        EXPECT_EQ(vek_srm::selectIfPositive(value, int64_t{-7}, int64_t{1} << 40),
                  positive ? int64_t{-7} : int64_t{1} << 40)
            << value;
        EXPECT_EQ(vek_srm::selectIfPositive(value, &first, &second), positive ? &first : &second)
            << value;
    }
}
