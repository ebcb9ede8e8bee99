// Absorbing small regions into their nearest neighbours.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/small_regions.hpp>

using namespace vek_srm;

namespace {

// One case of absorbing: labels of a small image, its grey values per label
// (size and sum follow from the labels), the smallest size, the result.
struct Absorbing {
    const char* name;
    int32_t height, width;
    std::vector<int32_t> labels;
    std::vector<int64_t> valueOf;  // per label, the value of each of its pixels
    int64_t minSize;
    std::vector<int32_t> expected;
};

class AbsorbTest : public ::testing::TestWithParam<Absorbing> {};

TEST_P(AbsorbTest, FollowsTheRule)
{
    const Absorbing& c = GetParam();
    std::vector<int32_t> labels = c.labels;
    const int64_t count = static_cast<int64_t>(c.valueOf.size());
    std::vector<int64_t> sizes(count, 0), sums(count, 0);
    for (const int32_t l : labels) {
        if (l > 0) {
            sizes[l - 1] += 1;
            sums[l - 1] += c.valueOf[l - 1];
        }
    }
    const int64_t total = std::accumulate(sizes.begin(), sizes.end(), int64_t{0});
    const std::array<int32_t, 2> shape{c.height, c.width};
    const int64_t left =
        absorbSmallRegions<2>(labels.data(), shape, count, sizes.data(), sums.data(), 1, c.minSize);
    EXPECT_EQ(labels, c.expected) << c.name;
    int32_t highest = 0;
    for (const int32_t l : labels)
        highest = std::max(highest, l);
    ASSERT_EQ(left, highest) << c.name;
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.begin() + left, int64_t{0}), total) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbsorbTest,
    ::testing::Values(
        // 2 lies 2 from 0 and 2 from 4: the smaller label takes it.
        Absorbing{"tie to the smaller label", 1, 5, {1, 1, 2, 3, 3}, {0, 2, 4}, 2, {1, 1, 1, 2, 2}},
        // 3 is nearer to 4 (label 3) than to 0 (label 1).
        Absorbing{"nearest mean", 1, 5, {1, 1, 2, 3, 3}, {0, 3, 4}, 2, {1, 1, 2, 2, 2}},
        // Label 2 (one pixel) goes first and joins 3; the pair, still below
        // 3 pixels, is taken again and joins 1.
        Absorbing{"taken again while small",
                  1,
                  8,
                  {1, 1, 1, 2, 3, 4, 4, 4},
                  {0, 5, 6, 90},
                  3,
                  {1, 1, 1, 1, 1, 2, 2, 2}},
        // Behind label 0 a region has no neighbour and stays.
        Absorbing{"walled in", 1, 5, {1, 1, 0, 2, 2}, {0, 9}, 3, {1, 1, 0, 2, 2}},
        // Neighbours along the rows and columns; 3, nearest in value, is
        // only diagonal to 2.
        Absorbing{"axis neighbours", 2, 3, {2, 1, 1, 1, 3, 3}, {0, 50, 49}, 2, {1, 1, 1, 1, 2, 2}},
        Absorbing{"one changes nothing", 1, 4, {1, 2, 3, 4}, {0, 1, 2, 3}, 1, {1, 2, 3, 4}}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(AbsorbVolume, NeighboursAcrossPlanes)
{
    // Two planes of 1 x 2: label 1 (one pixel, plane 0) touches 3 across the
    // planes and 2 within its plane; its value is nearer to 3's.
    std::vector<int32_t> labels{1, 2, 3, 2};
    std::vector<int64_t> sizes{1, 2, 1};
    std::vector<int64_t> sums{10, 200, 12};
    const int64_t left = absorbSmallRegions<3>(labels.data(), std::array<int32_t, 3>{2, 1, 2}, 3,
                                               sizes.data(), sums.data(), 1, 2);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(labels, (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_EQ(sizes[0], 2);
    EXPECT_EQ(sums[0], 22);
}

} // namespace
