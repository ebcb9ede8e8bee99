#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/merge_bound.hpp>
#include <vek_srm/merge_pass.hpp>

#include "engine_helpers.hpp"

using namespace vek_srm;

namespace {

// One 8-bit merge pass, with the test calls it made.
template <int N>
struct Pass {
    RegionTable regions;
    std::vector<std::pair<int64_t, int64_t>> tested;

    // accept == nullptr runs the real merge test with the given Q.
    Pass(const std::vector<uint8_t>& v, Extents e, double Q,
         bool (*accept)(double, double) = nullptr)
    {
        const auto count = static_cast<int32_t>(v.size());
        regions.resize(count);
        helpers::initializeRegions(regions, v.data(), count);
        PairOrder order;
        helpers::sortPairs<N>(v.data(), e, order);
        const MergeTest test(256, mergeScaleFor(256, Q), sizeTerm(count), count);
        mergeAllPairs<N>(regions, PairDecoder<N>(e.width, e.plane()), order,
                         [&](int64_t a, int64_t b) {
            tested.emplace_back(a, b);
            if (accept)
                return accept(regions.mean(a), regions.mean(b));
            return test(regions.mean(a), regions.size(a), regions.mean(b), regions.size(b));
        });
    }
};

} // namespace

TEST(MergePass, EqualKeysAreDecidedBySlot)
{
    Pass<2> pass({10, 12, 14}, {3, 1, 1}, 32);
    // Slot 0 (pixels 0, 1) first; then pixel 2 meets the grown region {0, 1}.
    ASSERT_EQ(pass.tested.size(), 2u);
    EXPECT_EQ(pass.tested[0], std::make_pair(int64_t{0}, int64_t{1}));
    EXPECT_EQ(pass.tested[1], std::make_pair(int64_t{0}, int64_t{2}));
    EXPECT_EQ(pass.regions.size(0), 3u);
    EXPECT_EQ(pass.regions.mean(0), 12.0);
}

TEST(MergePass, UniformImageBecomesOneRegionRootedAtZero)
{
    Pass<2> pass(std::vector<uint8_t>(12, 200), {4, 3, 1}, 32);
    for (int64_t p = 0; p < 12; ++p)
        EXPECT_EQ(pass.regions.findRoot(p), 0);
    EXPECT_EQ(pass.regions.size(0), 12u);
    EXPECT_EQ(pass.regions.mean(0), 200.0);
    // Pairs already joined through other pairs are not tested again.
    EXPECT_EQ(pass.tested.size(), 11u);
}

TEST(MergePass, SinglePixelChangesNothing)
{
    Pass<2> pass({42}, {1, 1, 1}, 32);
    EXPECT_TRUE(pass.tested.empty());
    EXPECT_TRUE(pass.regions.isRoot(0));
    EXPECT_EQ(pass.regions.size(0), 1u);
}

TEST(MergePass, DepthPairsJoinTheSamePositionInTheNextSlice)
{
    // Two slices of 2 x 2; only the depth pairs have key 0.
    Pass<3> pass({0, 100, 200, 50, 0, 100, 200, 50}, {2, 2, 2}, 32,
                 [](double a, double b) { return a == b; });
    ASSERT_GE(pass.tested.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pass.tested[i], std::make_pair(int64_t{i}, int64_t{i + 4}));
}

// Images whose pairs the merge pass finds far apart (keys spread over
// thousands of values) against images whose common keys sweep the tables.
struct KeySpread {
    const char* name;
    int32_t width, height;
    uint32_t spread;  // values drawn from [0, spread), times `scale`
    uint16_t scale;
    bool apart;
};

class PairsLieApartCases : public ::testing::TestWithParam<KeySpread> {};

TEST_P(PairsLieApartCases, TellsScatteredKeysFromCommonOnes)
{
    const KeySpread c = GetParam();
    std::vector<uint16_t> v(static_cast<size_t>(c.width) * c.height);
    uint32_t noise = 2024;
    for (auto& x : v) {
        noise = noise * 1664525u + 1013904223u;
        x = static_cast<uint16_t>((noise >> 8) % c.spread * c.scale);
    }
    const Extents e{c.width, c.height, 1};
    EXPECT_EQ(pairsLieApart(Pixels<uint16_t>(v.data()), e), c.apart);
}

INSTANTIATE_TEST_SUITE_P(MergePass, PairsLieApartCases,
                         ::testing::Values(KeySpread{"noise16", 512, 512, 65536, 1, true},
                                           KeySpread{"noise12", 300, 200, 4096, 1, true},
                                           KeySpread{"noise8", 512, 512, 256, 1, false},
                                           KeySpread{"noise8Scaled", 512, 512, 256, 257, false},
                                           KeySpread{"fewLevels", 512, 512, 8, 1000, false},
                                           KeySpread{"oneColumn", 1, 4096, 65536, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });
