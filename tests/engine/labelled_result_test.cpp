// The labelled result: labels, sizes, exact sums and means, small regions
// absorbed and the pixel means, on images whose answers can be read off,
// and against the segmenter's own labelling on random ones.
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/srm.hpp>

using namespace vek_srm;

namespace {

template <class T>
std::vector<T> asVector(const PixelMeans<T>& means)
{
    return std::vector<T>(means.begin(), means.end());
}

std::vector<int32_t> asVector(const FlatArray<int32_t>& labels)
{
    return std::vector<int32_t>(labels.begin(), labels.end());
}

// g = 256 for every type, so that the wider types merge these small values
// as 8-bit pixels do.
SegmenterOptions eightBitLevels()
{
    SegmenterOptions options;
    options.levels = 256;
    return options;
}

template <class T>
class LabelledResultTyped : public ::testing::Test {};
using PixelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t>;
TYPED_TEST_SUITE(LabelledResultTyped, PixelTypes);

TYPED_TEST(LabelledResultTyped, TwoGreyRegions)
{
    using T = TypeParam;
    const std::vector<T> v{10, 10, 200, 200, 10, 12, 200, 201};
    LabelledSegmenter<T, 2> s(v.data(), {2, 4}, 1, eightBitLevels());
    ASSERT_EQ(s.merge(32.0), 2);
    const LabelledImage<T> r = s.result();
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(asVector(r.labels), (std::vector<int32_t>{1, 1, 2, 2, 1, 1, 2, 2}));
    EXPECT_EQ(r.sizes, (std::vector<int64_t>{4, 4}));
    EXPECT_EQ(r.sums, (std::vector<int64_t>{42, 801}));
    EXPECT_EQ(r.means, (std::vector<double>{10.5, 200.25}));
    EXPECT_EQ(r.mean(2), 200.25);
    EXPECT_EQ(r.truncatedMean(1), 10);
    EXPECT_EQ(asVector(r.pixelMeans), (std::vector<T>{10, 10, 200, 200, 10, 10, 200, 200}));
}

TYPED_TEST(LabelledResultTyped, SmallRegionsAreAbsorbedIntoTheirNeighbours)
{
    using T = TypeParam;
    // The last pixel stays a region of its own until a smallest size of 2
    // joins it to the rest; in 3-D, the same along the depth.
    const std::vector<T> v{10, 10, 10, 10, 10, 250};
    for (const int64_t minSize : {0, 2}) {
        LabelledSegmenter<T, 2> plane(v.data(), {1, 6}, 1, eightBitLevels());
        LabelledSegmenter<T, 3> volume(v.data(), {6, 1, 1}, 1, eightBitLevels());
        ASSERT_EQ(plane.merge(32.0), 2);
        ASSERT_EQ(volume.merge(32.0), 2);
        for (const LabelledImage<T>& r : {plane.result(minSize), volume.result(minSize)}) {
            if (minSize == 0) {
                EXPECT_EQ(asVector(r.labels), (std::vector<int32_t>{1, 1, 1, 1, 1, 2}));
                EXPECT_EQ(r.sizes, (std::vector<int64_t>{5, 1}));
                EXPECT_EQ(asVector(r.pixelMeans), v);
            } else {
                EXPECT_EQ(asVector(r.labels), std::vector<int32_t>(6, 1));
                EXPECT_EQ(r.sizes, (std::vector<int64_t>{6}));
                EXPECT_EQ(r.sums, (std::vector<int64_t>{300}));
                EXPECT_EQ(r.means, (std::vector<double>{50.0}));
                EXPECT_EQ(asVector(r.pixelMeans), std::vector<T>(6, 50));
            }
        }
    }
}

// Signed pixels shifted into the unsigned type by the sign bit, as the
// Python function passes them, with a masked pixel: sums and means in the
// signed values, pixel means that read back as the signed type.
TYPED_TEST(LabelledResultTyped, SignedPixelsThroughTheOffset)
{
    using T = TypeParam;
    using S = std::make_signed_t<T>;
    const T sign = T{1} << (8 * sizeof(T) - 1);
    const std::vector<S> values{-3, -3, 100, 100, -3, -2, 100, 101, 7};
    std::vector<T> v;
    for (const S value : values)
        v.push_back(static_cast<T>(static_cast<T>(value) ^ sign));
    std::vector<uint8_t> mask(v.size(), 1);
    mask[8] = 0;
    SegmenterOptions options = eightBitLevels();
    options.mask = mask.data();
    options.boundPixels = 8;
    LabelledSegmenter<T, 2> s(v.data(), {3, 3}, 1, options);
    // Rows of three: -3 -3 100 / 100 -3 -2 / 100 101 (7 masked).
    ASSERT_EQ(s.merge(32.0), 3);
    const LabelledImage<T> r = s.result(0, static_cast<int64_t>(sign));
    EXPECT_EQ(asVector(r.labels), (std::vector<int32_t>{1, 1, 2, 3, 1, 1, 3, 3, 0}));
    EXPECT_EQ(r.sizes, (std::vector<int64_t>{4, 1, 3}));
    EXPECT_EQ(r.sums, (std::vector<int64_t>{-11, 100, 301}));
    EXPECT_EQ(r.means, (std::vector<double>{-2.75, 100.0, 301.0 / 3.0}));
    EXPECT_EQ(r.truncatedMean(1), -2);
    std::vector<S> read;
    for (const T value : r.pixelMeans)
        read.push_back(static_cast<S>(value));
    EXPECT_EQ(read, (std::vector<S>{-2, -2, 100, 100, -2, -2, 100, 100, 7}));
}

// Three channels, fixed at compile time and given at run time: the regions
// differ in the last channel only.
TEST(LabelledResult, ColourRegions)
{
    const std::vector<uint8_t> v{10, 20, 30, 11, 20, 30, 10, 20, 200, 10, 20, 200,
                                 10, 20, 30, 10, 20, 30, 10, 20, 200, 10, 20, 200};
    auto check = [&](auto& s) {
        ASSERT_EQ(s.merge(32.0), 2);
        const LabelledImage<uint8_t> r = s.result();
        EXPECT_EQ(asVector(r.labels), (std::vector<int32_t>{1, 1, 2, 2, 1, 1, 2, 2}));
        EXPECT_EQ(r.channels, 3);
        EXPECT_EQ(r.sizes, (std::vector<int64_t>{4, 4}));
        EXPECT_EQ(r.sums, (std::vector<int64_t>{41, 80, 120, 40, 80, 800}));
        EXPECT_EQ(r.means, (std::vector<double>{10.25, 20, 30, 10, 20, 200}));
        EXPECT_EQ(r.sum(2, 2), 800);
        EXPECT_EQ(r.mean(1, 0), 10.25);
        EXPECT_EQ(asVector(r.pixelMeans),
                  (std::vector<uint8_t>{10, 20, 30, 10, 20, 30, 10, 20, 200, 10, 20, 200,
                                        10, 20, 30, 10, 20, 30, 10, 20, 200, 10, 20, 200}));
    };
    LabelledSegmenter<uint8_t, 2, 3> fixed(v.data(), {2, 4});
    LabelledSegmenter<uint8_t, 2, 0> given(v.data(), {2, 4}, 3);
    check(fixed);
    check(given);
}

// Float values whose steps were segmented: their own sums, exactly, and a
// masked pixel in no region.
TEST(LabelledResult, FloatValuesOfTheSteps)
{
    const std::vector<uint16_t> steps{1, 2, 80, 82, 9};
    const std::vector<double> wide{0.25, 0.5, 10.0, 10.5, -1.0};
    const std::vector<float> narrow(wide.begin(), wide.end());
    const std::vector<uint8_t> mask{1, 1, 1, 1, 0};
    SegmenterOptions options = eightBitLevels();
    options.mask = mask.data();
    options.boundPixels = 4;
    auto check = [&](const auto* values) {
        LabelledSegmenter<uint16_t, 2> s(steps.data(), {1, 5}, 1, options);
        ASSERT_EQ(s.merge(32.0), 2);
        const LabelledRegions<long double> r = s.result(values);
        EXPECT_EQ(asVector(r.labels), (std::vector<int32_t>{1, 1, 2, 2, 0}));
        EXPECT_EQ(r.sizes, (std::vector<int64_t>{2, 2}));
        EXPECT_EQ(r.sums, (std::vector<long double>{0.75L, 20.5L}));
        EXPECT_EQ(r.means, (std::vector<double>{0.375, 10.25}));
    };
    check(wide.data());
    check(narrow.data());
}

TEST(LabelledResult, EachResultNeedsAMergeOfItsOwn)
{
    const std::vector<uint8_t> v{1, 2, 3, 200, 201, 202};
    LabelledSegmenter<uint8_t, 2> s(v.data(), {2, 3});
    EXPECT_FALSE(s.hasMerged());
    EXPECT_THROW(s.result(), std::logic_error);
    s.merge(32.0);
    ASSERT_TRUE(s.hasMerged());
    const std::vector<int32_t> first = asVector(s.result().labels);
    EXPECT_FALSE(s.hasMerged());
    EXPECT_THROW(s.result(), std::logic_error);
    s.merge(32.0);
    EXPECT_EQ(asVector(s.result().labels), first);

    // A merge stopped part way leaves nothing to label.
    const Checkpoint stop([](void*, double) { return false; }, nullptr);
    EXPECT_THROW(s.merge(32.0, false, stop), Interrupted);
    EXPECT_FALSE(s.hasMerged());
    EXPECT_THROW(s.result(), std::logic_error);
}

template <class T, int Axes>
struct Kind {
    using Pixel = T;
    static constexpr int N = Axes;
};

template <class K>
class AgreesWithTheSegmenter : public ::testing::Test {};
using Kinds = ::testing::Types<Kind<uint8_t, 2>, Kind<uint16_t, 2>, Kind<uint32_t, 2>,
                               Kind<uint8_t, 3>, Kind<uint16_t, 3>, Kind<uint32_t, 3>>;
TYPED_TEST_SUITE(AgreesWithTheSegmenter, Kinds);

// Labels and sizes as the segmenter numbers them, sums and means of the
// pixels by label, pixel means their truncation; merged after a sweep of
// other values of Q that shared one sort.
TYPED_TEST(AgreesWithTheSegmenter, OnRandomImages)
{
    using T = typename TypeParam::Pixel;
    constexpr int N = TypeParam::N;
    std::array<int32_t, N> shape{};
    if constexpr (N == 2)
        shape = {24, 31};
    else
        shape = {4, 9, 11};
    const size_t count = N == 2 ? 24 * 31 : 4 * 9 * 11;
    std::mt19937 rng(17);
    std::vector<T> v(count);
    const T step = std::numeric_limits<T>::max() / 9;
    for (auto& value : v)
        value = static_cast<T>(rng() % 6 * step + rng() % 3 * (step / 40));

    for (const double q : {2.0, 32.0}) {
        Segmenter<T, N> segmenter(v.data(), shape, q);
        segmenter.segment();
        const int64_t regions = segmenter.regionCount();
        std::vector<int32_t> labels(count);
        std::vector<int64_t> sizes(static_cast<size_t>(regions));
        segmenter.labelRegions(labels.data(), sizes.data(), nullptr);

        LabelledSegmenter<T, N> s(v.data(), shape);
        for (const double other : {0.5, 400.0})
            s.merge(other, true);
        ASSERT_EQ(s.merge(q), regions) << "Q " << q;
        const LabelledImage<T> r = s.result();
        ASSERT_EQ(r.count, regions) << "Q " << q;
        EXPECT_EQ(asVector(r.labels), labels) << "Q " << q;
        EXPECT_EQ(r.sizes, sizes) << "Q " << q;
        std::vector<int64_t> sums(static_cast<size_t>(regions), 0);
        for (size_t i = 0; i < count; ++i)
            sums[labels[i] - 1] += v[i];
        EXPECT_EQ(r.sums, sums) << "Q " << q;
        // The sums stay below 2^53: one division of two exact doubles.
        for (int32_t l = 1; l <= regions; ++l)
            ASSERT_EQ(r.mean(l),
                      static_cast<double>(sums[l - 1]) / static_cast<double>(sizes[l - 1]))
                << "Q " << q << ", label " << l;
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(r.pixelMeans[i], static_cast<T>(sums[labels[i] - 1] / sizes[labels[i] - 1]))
                << "Q " << q << ", pixel " << i;
    }
}

} // namespace
