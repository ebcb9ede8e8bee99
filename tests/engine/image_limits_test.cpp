#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/geometry.hpp>
#include <vek_srm/image_limits.hpp>
#include <vek_srm/merge_bound.hpp>

using namespace vek_srm;

namespace {

std::string problemOf(std::vector<int64_t> shape)
{
    int64_t count = 1;
    for (int64_t e : shape)
        count *= e;
    return sizeProblem(shape.data(), static_cast<int>(shape.size()), count);
}

} // namespace

TEST(ImageLimits, TheLargestSupportedImagesPass)
{
    EXPECT_EQ(problemOf({18918, 18918}), "");
    EXPECT_EQ(problemOf({1, 357913941}), "");
    EXPECT_EQ(problemOf({357913941, 1, 1}), "");
    EXPECT_EQ(problemOf({0, 2147483647}), "");
}

TEST(ImageLimits, OneBeyondIsRefusedWithItsNumber)
{
    EXPECT_EQ(problemOf({1, 357913942}), "Expected at most 357913941 pixels, but got 357913942");
    EXPECT_EQ(problemOf({18919, 18919}), "Expected at most 357913941 pixels, but got 357928561");
    EXPECT_EQ(problemOf({0, 2147483648}),
              "Expected extents of at most 2147483647, but got 2147483648");
}

// At the edge every 32-bit quantity the engine forms still fits.
TEST(ImageLimits, ArithmeticAtTheEdgeStaysInRange)
{
    const auto edge = static_cast<int32_t>(maxPixelCount);
    EXPECT_TRUE(std::isfinite(sizeTerm(edge)));
    EXPECT_FLOAT_EQ(sizeTerm(edge), static_cast<float>(2 * std::log(6.0 * maxPixelCount)));
    // The largest slot of a one-pixel-wide volume, and of a single row.
    const Extents column{1, 1, edge};
    EXPECT_EQ(pairCount<3>(column), maxPixelCount - 1);
    EXPECT_LE(3 * (maxPixelCount - 1) + 2, int64_t{std::numeric_limits<int32_t>::max()});
    const Extents row{edge, 1, 1};
    EXPECT_EQ(pairCount<2>(row), maxPixelCount - 1);
    // Region sizes and links are signed 32-bit: the whole image as one
    // region, and a link to its last pixel, both fit.
    EXPECT_LE(maxPixelCount, int64_t{std::numeric_limits<int32_t>::max()});
    EXPECT_GE(-1 - (maxPixelCount - 1), int64_t{std::numeric_limits<int32_t>::min()});
}
