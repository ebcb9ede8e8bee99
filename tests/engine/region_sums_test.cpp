// Exact region sums and means from a labelling, and every pixel filled with
// its region's value.
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/region_sums.hpp>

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
    // Less the sign bit modulo 2^16: the sign bit flipped.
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
                                        : static_cast<uint16_t>(pixels[i * channels + c] - 1))
                    << channels << " channels, pixel " << i << ", channel " << c;
    }
}

} // namespace
