// Exact region sums and means, absorbing small regions, and the segmenter's
// options (levels, mask, merging again with another Q).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/region_sums.hpp>
#include <vek_srm/small_regions.hpp>
#include <vek_srm/srm.hpp>

using namespace vek_srm;

namespace {

TEST(ExactMean, DividesTheSumOnce)
{
    EXPECT_EQ(exactMean(int64_t{3894}, 59), 66.0);
    EXPECT_EQ(exactMean(int64_t{-3}, 2), -1.5);
    // Beyond 2^53 the sum is no double; 2^60 + 3 over 3 is 2^60 / 3 + 1.
    const int64_t big = (int64_t{1} << 60) + 3;
    EXPECT_EQ(exactMean(big, 3), static_cast<double>((int64_t{1} << 60) / 3 + 1));
    EXPECT_EQ(exactMean(static_cast<long double>(7.5), 3), 2.5);
}

TEST(RegionSums, SkipLabelZeroAndFillItsOwnValues)
{
    // Two channels; label 0 pixels are summed nowhere and keep their values.
    const std::vector<int32_t> labels{1, 0, 2, 1};
    const std::vector<uint16_t> pixels{10, 20, 30, 40, 50, 60, 70, 80};
    std::vector<uint64_t> sums(4, 0);
    sumByLabel(labels.data(), 4, pixels.data(), 2, sums.data());
    EXPECT_EQ(sums, (std::vector<uint64_t>{80, 100, 50, 60}));
    const std::vector<uint16_t> regionValues{1, 2, 3, 4};
    std::vector<uint16_t> out(8, 0);
    fillByLabel(labels.data(), 4, pixels.data(), 2, regionValues.data(), uint16_t{0x8000},
                out.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 30 ^ 0x8000, 40 ^ 0x8000, 3, 4, 1, 2}));
}

// Runs of one label (label 0 among them, and runs that end at the last
// pixel) summed and filled as pixel by pixel, for one and several channels.
TEST(RegionSums, RunsOfALabelAgreeWithPixelByPixel)
{
    std::mt19937 rng(11);
    for (const int channels : {1, 3, 5}) {
        std::vector<int32_t> labels;
        while (labels.size() < 400) {
            const auto label = static_cast<int32_t>(rng() % 7);
            labels.insert(labels.end(), 1 + rng() % 9, label);
        }
        const auto n = static_cast<int64_t>(labels.size());
        std::vector<uint16_t> pixels(static_cast<size_t>(n * channels));
        for (auto& value : pixels)
            value = static_cast<uint16_t>(rng());
        std::vector<uint64_t> expected(6 * static_cast<size_t>(channels), 0);
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; labels[i] > 0 && c < channels; ++c)
                expected[(labels[i] - 1) * channels + c] += pixels[i * channels + c];
        std::vector<uint64_t> sums(expected.size(), 0);
        sumByLabel(labels.data(), n, pixels.data(), channels, sums.data());
        EXPECT_EQ(sums, expected) << channels << " channels";

        std::vector<uint16_t> values(expected.size());
        std::iota(values.begin(), values.end(), uint16_t{100});
        std::vector<uint16_t> out(pixels.size(), 0);
        fillByLabel(labels.data(), n, pixels.data(), channels, values.data(), uint16_t{1},
                    out.data());
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(out[i * channels + c],
                          labels[i] > 0 ? values[(labels[i] - 1) * channels + c]
                                        : pixels[i * channels + c] ^ 1)
                    << channels << " channels, pixel " << i << ", channel " << c;
    }
}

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
    const int64_t left = absorbSmallRegions<2>(labels.data(), shape, count, sizes.data(),
                                               sums.data(), 1, c.minSize);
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
        Absorbing{"taken again while small", 1, 8, {1, 1, 1, 2, 3, 4, 4, 4}, {0, 5, 6, 90}, 3,
                  {1, 1, 1, 1, 1, 2, 2, 2}},
        // Behind label 0 a region has no neighbour and stays.
        Absorbing{"walled in", 1, 5, {1, 1, 0, 2, 2}, {0, 9}, 3, {1, 1, 0, 2, 2}},
        // Neighbours along the rows and columns; 3, nearest in value, is
        // only diagonal to 2.
        Absorbing{"axis neighbours", 2, 3, {2, 1, 1, 1, 3, 3}, {0, 50, 49}, 2,
                  {1, 1, 1, 1, 2, 2}},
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

// The options of a segmenter, on a noisy 8-bit image of a few blocks.
std::vector<uint8_t> blocks(int32_t height, int32_t width, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> v(static_cast<size_t>(height) * width);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            v[y * width + x] = static_cast<uint8_t>(((x / 7 + y / 5) % 4) * 50 + random() % 12);
    return v;
}

template <class T, int N>
std::vector<int32_t> labelsOf(Segmenter<T, N>& s, size_t pixels)
{
    std::vector<int32_t> labels(pixels);
    s.labelRegions(labels.data(), nullptr, nullptr);
    return labels;
}

TEST(SegmenterOptions, MergingAgainWithAnotherQIsAFreshRun)
{
    const std::vector<uint8_t> v = blocks(30, 40, 1);
    Segmenter<uint8_t, 2> again(v.data(), {30, 40}, 1.0, 1, SegmenterOptions{});
    again.keepOrder(true);
    for (const double q : {4.0, 256.0, 0.5, 32.0}) {
        again.setQ(q);
        again.merge();
        Segmenter<uint8_t, 2> fresh(v.data(), {30, 40}, q);
        fresh.segment();
        EXPECT_EQ(labelsOf(again, v.size()), labelsOf(fresh, v.size())) << q;
        EXPECT_EQ(again.regionCount(), fresh.regionCount()) << q;
    }
    again.releaseOrder();
}

TEST(SegmenterOptions, LevelsMakeWideTypesSegmentLikeEightBits)
{
    const std::vector<uint8_t> v = blocks(20, 25, 2);
    const std::vector<uint32_t> wide(v.begin(), v.end());
    SegmenterOptions options;
    options.levels = 256;
    Segmenter<uint32_t, 2> s32(wide.data(), {20, 25}, 16.0, 1, options);
    Segmenter<uint8_t, 2> s8(v.data(), {20, 25}, 16.0);
    s32.segment();
    s8.segment();
    EXPECT_EQ(labelsOf(s32, v.size()), labelsOf(s8, v.size()));
    EXPECT_EQ(s32.levelCount(), 256u);
}

TEST(SegmenterOptions, MaskedPixelsStayOutAndCountNowhere)
{
    // A flat image whose middle column is masked: two regions, not one.
    const std::vector<uint8_t> v(5 * 7, 9);
    std::vector<uint8_t> mask(v.size(), 1);
    for (int y = 0; y < 5; ++y)
        mask[y * 7 + 3] = 0;
    SegmenterOptions options;
    options.mask = mask.data();
    options.boundPixels = 30;
    Segmenter<uint8_t, 2> s(v.data(), {5, 7}, 32.0, 1, options);
    s.segment();
    EXPECT_EQ(s.regionCount(), 2);
    std::vector<int32_t> labels(v.size());
    std::vector<int64_t> sizes(2);
    EXPECT_EQ(s.labelRegions(labels.data(), sizes.data(), nullptr), 2);
    EXPECT_EQ(sizes, (std::vector<int64_t>{15, 15}));
    for (int y = 0; y < 5; ++y) {
        EXPECT_EQ(labels[y * 7 + 3], 0);
        EXPECT_EQ(labels[y * 7], 1);
        EXPECT_EQ(labels[y * 7 + 6], 2);
    }
}

} // namespace
