#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "merge_pass.hpp"
#include "merge_test.hpp"

using namespace vek_srm;

namespace {

// One 8-bit 2-D merge pass, with the lists it ran on and the test calls it made.
struct Pass {
    RegionTable regions;
    std::vector<int64_t> pairNext, bucketHead;
    std::vector<std::pair<int64_t, int64_t>> tested;

    Pass(const std::vector<uint8_t>& v, Extents e, double Q)
    {
        const auto count = static_cast<int32_t>(v.size());
        regions.resize(count);
        regions.initializeRegions(v.data(), count);
        buildBucketLists<2>(v.data(), e, 256, pairNext, bucketHead);
        const auto listsBefore = std::make_pair(pairNext, bucketHead);
        const double scale = mergeScaleFor(256, Q);
        const float term = sizeTerm(count);
        mergeAllPairs<2>(
            regions, PairDecoder<2>{e.width, int64_t{e.width} * e.height},
            [&](auto&& visit) { forEachBucketed(pairNext, bucketHead, visit); },
            [&](int64_t a, int64_t b) {
                tested.emplace_back(a, b);
                return mergePredicate(regions.regionMean[a], regions.regionSize[a],
                                      regions.regionMean[b], regions.regionSize[b], 256,
                                      scale, term);
            });
        EXPECT_EQ(std::make_pair(pairNext, bucketHead), listsBefore);
    }
};

} // namespace

TEST(MergePass, EqualKeysAreDecidedBySlot)
{
    Pass pass({10, 12, 14}, {3, 1, 1}, 32);
    // Slot 0 (pixels 0, 1) first; then pixel 2 meets the grown region {0, 1}.
    ASSERT_EQ(pass.tested.size(), 2u);
    EXPECT_EQ(pass.tested[0], std::make_pair(int64_t{0}, int64_t{1}));
    EXPECT_EQ(pass.tested[1], std::make_pair(int64_t{0}, int64_t{2}));
    EXPECT_EQ(pass.regions.regionSize[0], 3u);
    EXPECT_EQ(pass.regions.regionMean[0], 12.0);
}

TEST(MergePass, UniformImageBecomesOneRegionRootedAtZero)
{
    Pass pass(std::vector<uint8_t>(12, 200), {4, 3, 1}, 32);
    for (int64_t p = 0; p < 12; ++p)
        EXPECT_EQ(pass.regions.findRoot(p), 0);
    EXPECT_EQ(pass.regions.regionSize[0], 12u);
    EXPECT_EQ(pass.regions.regionMean[0], 200.0);
    // Pairs already joined through other pairs are not tested again.
    EXPECT_EQ(pass.tested.size(), 11u);
}

TEST(MergePass, SinglePixelChangesNothing)
{
    Pass pass({42}, {1, 1, 1}, 32);
    EXPECT_TRUE(pass.tested.empty());
    EXPECT_EQ(pass.regions.parentLink[0], 0);
}

TEST(MergePass, DepthPairsJoinTheSamePositionInTheNextSlice)
{
    // Two slices of 2 x 2; only the depth pairs have key 0.
    const std::vector<uint8_t> v{0, 100, 200, 50, 0, 100, 200, 50};
    RegionTable regions;
    regions.resize(8);
    regions.initializeRegions(v.data(), 8);
    std::vector<int64_t> next, head;
    buildBucketLists<3>(v.data(), {2, 2, 2}, 256, next, head);
    std::vector<std::pair<int64_t, int64_t>> joined;
    mergeAllPairs<3>(
        regions, PairDecoder<3>{2, 4}, [&](auto&& visit) { forEachBucketed(next, head, visit); },
        [&](int64_t a, int64_t b) {
            joined.emplace_back(a, b);
            return regions.regionMean[a] == regions.regionMean[b];
        });
    ASSERT_GE(joined.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(joined[i], std::make_pair(int64_t{i}, int64_t{i + 4}));
}
