#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <vek_srm/merge_bound.hpp>

using vek_srm::mergePredicate;
using vek_srm::mergeScaleFor;
using vek_srm::sizeTerm;

namespace {

constexpr uint64_t levels8 = 256;
constexpr uint64_t levels16 = 65536;
constexpr uint64_t levels32 = uint64_t{1} << 32;

struct BoundCase {
    const char* name;
    uint64_t levels;
    uint64_t size;     // of each of the two regions
    double merges;     // a difference of means that merges
    double separates;  // the next one up, which does not
};

class MergeBound : public ::testing::TestWithParam<BoundCase> {};

} // namespace

TEST(MergeConstants, ScaleFollowsLevelsAndQ)
{
    EXPECT_EQ(mergeScaleFor(levels8, 32), 1024.0);
    EXPECT_EQ(mergeScaleFor(levels16, 32), 67108864.0);
    EXPECT_EQ(mergeScaleFor(levels32, 32), std::ldexp(1.0, 58));
    EXPECT_EQ(mergeScaleFor(levels8, 256), 128.0);
    EXPECT_EQ(mergeScaleFor(levels16, 256), 8388608.0);
    EXPECT_EQ(mergeScaleFor(levels32, 256), std::ldexp(1.0, 55));
    EXPECT_EQ(mergeScaleFor(levels32, 0), std::numeric_limits<double>::infinity());
}

TEST(MergeConstants, SizeTermIsSinglePrecision)
{
    EXPECT_EQ(sizeTerm(100 * 100), 22.004199981689453f);
    EXPECT_EQ(static_cast<double>(sizeTerm(1)), 3.5835189819335938);
    EXPECT_EQ(sizeTerm(0), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isfinite(sizeTerm(357913941)));
}

TEST(MergeConstants, SizeTermTakesAnyVolumesPixelCount)
{
    // Where 6 n fits 32 bits, the term is the one formed there.
    for (const int32_t n : {1, 2, 7, 4096, 10000, 1 << 20, 123456789, 357913941}) {
        const auto m = static_cast<double>(n * 6);
        EXPECT_EQ(sizeTerm(n), static_cast<float>(2.0 * std::log(m))) << n;
    }
    // A volume of a trillion voxels: 2 ln(6e12).
    EXPECT_EQ(sizeTerm(int64_t{1000000000000}), 58.84556198120117f);
    // Past 2^31 / 6, where six times the count no longer fits 32 bits.
    EXPECT_GT(sizeTerm(int64_t{1} << 31), sizeTerm(357913941));
}

// A 100 x 100 image with Q = 32.
TEST_P(MergeBound, MergesBelowTheBoundOnly)
{
    const BoundCase c = GetParam();
    const double scale = mergeScaleFor(c.levels, 32);
    const float term = sizeTerm(100 * 100);
    EXPECT_TRUE(mergePredicate(0.0, c.size, c.merges, c.size, c.levels, scale, term));
    EXPECT_TRUE(mergePredicate(c.merges, c.size, 0.0, c.size, c.levels, scale, term));
    EXPECT_FALSE(mergePredicate(0.0, c.size, c.separates, c.size, c.levels, scale, term));
    EXPECT_FALSE(mergePredicate(c.separates, c.size, 0.0, c.size, c.levels, scale, term));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MergeBound,
    ::testing::Values(BoundCase{"u8_single_pixels", levels8, 1, 68, 69},
                      BoundCase{"u8_300_pixels_capped", levels8, 300, 31.8, 31.9},
                      BoundCase{"u16_single_pixels", levels16, 1, 17453, 17454},
                      BoundCase{"u16_300_pixels", levels16, 300, 8808, 8809}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergePredicate, UsesTheSinglePrecisionTenth)
{
    // Between the bounds that 0.1f and the double 0.1 give for two pixels of
    // an 8-bit 100 x 100 image: only the single-precision factor merges.
    const double scale = mergeScaleFor(levels8, 32);
    const float term = sizeTerm(100 * 100);
    const double complexity = static_cast<double>(1.0f * std::log(2.0f));
    const double sum = 2 * (complexity + term);
    const double exact = sum * (0.1 * scale);
    const double single = sum * (static_cast<double>(0.1f) * scale);
    ASSERT_LT(exact, single);
    const double d = std::sqrt((exact + single) / 2);
    ASSERT_GT(d * d, exact);
    ASSERT_LT(d * d, single);
    EXPECT_TRUE(mergePredicate(0.0, 1, d, 1, levels8, scale, term));
}

TEST(MergePredicate, SpecialValues)
{
    const float term = sizeTerm(10000);
    // Equal means merge for any positive finite Q.
    EXPECT_TRUE(mergePredicate(77.0, 5000, 77.0, 3, levels8, mergeScaleFor(levels8, 1e6), term));
    // Q = 0: infinite bound, every finite difference merges.
    EXPECT_TRUE(mergePredicate(0.0, 9, 255.0, 9, levels8, mergeScaleFor(levels8, 0), term));
    // Negative Q: nothing merges, not even equal means.
    EXPECT_FALSE(mergePredicate(5.0, 1, 5.0, 1, levels8, mergeScaleFor(levels8, -1), term));
    // NaN anywhere: no merge.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(mergePredicate(5.0, 1, 5.0, 1, levels8, mergeScaleFor(levels8, nan), term));
    EXPECT_FALSE(mergePredicate(nan, 1, 5.0, 1, levels8, mergeScaleFor(levels8, 32), term));
}

TEST(MergePredicate, IsSymmetricInItsArguments)
{
    const float term = sizeTerm(4096);
    for (uint64_t na : {1u, 2u, 255u, 256u, 257u, 100000u}) {
        for (uint64_t nb : {1u, 3u, 300u, 70000u}) {
            for (double d : {0.0, 1.0, 5.5, 30.0, 100.0}) {
                for (uint64_t levels : {levels8, levels16, levels32}) {
                    const double scale = mergeScaleFor(levels, 16);
                    EXPECT_EQ(mergePredicate(10.0, na, 10.0 + d, nb, levels, scale, term),
                              mergePredicate(10.0 + d, nb, 10.0, na, levels, scale, term));
                }
            }
        }
    }
}

// The tabled test of one segmenter decides exactly as the closed form, for
// sizes inside and beyond its table.
TEST(MergeTest, AgreesWithTheClosedForm)
{
    for (uint64_t levels : {uint64_t{256}, uint64_t{65536}, uint64_t{1} << 32}) {
        for (double Q : {0.5, 32.0, 1000.0}) {
            const int64_t pixels = 5000000;
            const double scale = mergeScaleFor(levels, Q);
            const float term = sizeTerm(static_cast<int32_t>(pixels));
            const vek_srm::MergeTest test(levels, scale, term, pixels);
            std::mt19937_64 rng(static_cast<uint64_t>(Q * 10) + levels);
            for (int i = 0; i < 20000; ++i) {
                const uint64_t na = 1 + rng() % (i % 2 ? 100 : 200000);
                const uint64_t nb = 1 + rng() % (i % 3 ? 300 : 4000000);
                const double ma = static_cast<double>(rng() % levels);
                // Differences near the bound, where a rounding would show.
                const double bound =
                    std::sqrt(((vek_srm::regionComplexity(nb, levels) + term) / nb +
                               (term + vek_srm::regionComplexity(na, levels)) / na) *
                              0.1 * scale);
                const double mb = ma + bound * (0.999999 + (rng() % 3) * 1e-6);
                ASSERT_EQ(test(ma, na, mb, nb), mergePredicate(ma, na, mb, nb, levels, scale, term))
                    << na << " " << nb << " " << ma << " " << mb;
            }
        }
    }
}
