#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "region_table.hpp"

using vek_srm::RegionTable;

namespace {

RegionTable tableOf(const std::vector<uint8_t>& pixels)
{
    RegionTable t;
    t.resize(static_cast<int32_t>(pixels.size()));
    t.initializeRegions(pixels.data(), static_cast<int32_t>(pixels.size()));
    return t;
}

template <class T>
class RegionTableTyped : public ::testing::Test {};
using PixelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t>;
TYPED_TEST_SUITE(RegionTableTyped, PixelTypes);

} // namespace

TEST(RegionTable, ResizeLeavesPlaceholders)
{
    RegionTable t;
    t.resize(3);
    EXPECT_EQ(t.regionMean, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(t.regionSize, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(t.parentLink, (std::vector<int64_t>{-1, -1, -1}));
}

TYPED_TEST(RegionTableTyped, EveryPixelStartsAsItsOwnRegion)
{
    const TypeParam top = std::numeric_limits<TypeParam>::max();
    const std::vector<TypeParam> pixels{0, 7, top};
    RegionTable t;
    t.resize(3);
    t.initializeRegions(pixels.data(), 3);
    for (int64_t p = 0; p < 3; ++p) {
        EXPECT_EQ(t.findRoot(p), p);
        EXPECT_EQ(t.regionSize[p], 1u);
    }
    // Exact, and never negative, also for 4294967295.
    EXPECT_EQ(t.regionMean, (std::vector<double>{0.0, 7.0, static_cast<double>(top)}));
    const auto before = t.regionMean;
    t.updateAverages(3);
    EXPECT_EQ(t.regionMean, before);
}

TEST(RegionTable, SmallerRootSurvivesAndLoserKeepsStaleEntries)
{
    RegionTable t = tableOf({1, 2, 3, 4, 5, 6, 7, 8});
    t.mergeRegions(7, 2);
    EXPECT_EQ(t.parentLink[7], -3);
    EXPECT_EQ(t.parentLink[2], 2);
    EXPECT_EQ(t.regionSize[2], 2u);
    EXPECT_EQ(t.regionMean[2], 5.5);
    EXPECT_EQ(t.regionMean[7], 8.0);
    EXPECT_EQ(t.regionSize[7], 1u);
    EXPECT_EQ(t.findRoot(7), 2);
}

TEST(RegionTable, MeanIsSizeWeighted)
{
    RegionTable t = tableOf({10, 20, 20, 20});
    t.mergeRegions(1, 2);
    t.mergeRegions(1, 3);
    t.mergeRegions(0, 1);
    EXPECT_EQ(t.regionSize[0], 4u);
    EXPECT_EQ(t.regionMean[0], 17.5);
}

TEST(RegionTable, MergeIsSymmetric)
{
    RegionTable a = tableOf({3, 9, 4});
    RegionTable b = tableOf({3, 9, 4});
    a.mergeRegions(0, 2);
    b.mergeRegions(2, 0);
    a.mergeRegions(0, 1);
    b.mergeRegions(1, 0);
    EXPECT_EQ(a.regionMean, b.regionMean);
    EXPECT_EQ(a.regionSize, b.regionSize);
    EXPECT_EQ(a.parentLink, b.parentLink);
}

TEST(RegionTable, LookupsFollowLinksWithoutShorteningThem)
{
    RegionTable t = tableOf({0, 0, 0});
    t.mergeRegions(1, 2);
    t.mergeRegions(0, 1);
    EXPECT_EQ(t.findRoot(2), 0);
    EXPECT_EQ(t.parentLink[2], -2);
    EXPECT_EQ(t.parentLink[1], -1);
}

TEST(RegionTable, UpdateAveragesSpreadsRootMeansAndIsIdempotent)
{
    RegionTable t = tableOf({10, 13, 50, 60});
    t.mergeRegions(0, 1);
    t.mergeRegions(2, 3);
    t.updateAverages(4);
    EXPECT_EQ(t.regionMean, (std::vector<double>{11.5, 11.5, 55.0, 55.0}));
    t.updateAverages(4);
    EXPECT_EQ(t.regionMean, (std::vector<double>{11.5, 11.5, 55.0, 55.0}));
}

TEST(RegionTable, EmptyImageIsANoOp)
{
    RegionTable t;
    t.resize(0);
    t.initializeRegions(static_cast<const uint8_t*>(nullptr), 0);
    t.updateAverages(0);
    EXPECT_TRUE(t.regionMean.empty());
}
