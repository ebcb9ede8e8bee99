// The segmenter: its steps, channels, stopped runs, limits and options.
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/segmenter.hpp>

#include "engine_helpers.hpp"

using namespace vek_srm;

namespace {

// Packs pixel type and number of axes into one type, because a typed test suite varies over a
// single type parameter.
template <class T, int Axes>
struct Kind {
    using Pixel = T;
    static constexpr int N = Axes;
};

// Unpacks a Kind for the tests, which reach its type and constants through TestFixture.
template <class K>
class SegmenterTest : public ::testing::Test {
protected:
    using T = typename K::Pixel;
    static constexpr int N = K::N;

    // (depth,) height, width for an image of `count` pixels laid out as
    // `rows` rows of `width`.
    static std::array<int32_t, N> shape(int32_t rows, int32_t width)
    {
        // The branch has to be settled at compile time: three values do not fit an array of two,
        // and two values in an array of three would leave the width at 0.
        if constexpr (N == 2)
            return {rows, width};
        else
            return {1, rows, width};
    }
    static T top() { return std::numeric_limits<T>::max(); }
};

using Kinds = ::testing::Types<Kind<uint8_t, 2>, Kind<uint16_t, 2>, Kind<uint32_t, 2>,
                               Kind<uint8_t, 3>, Kind<uint16_t, 3>, Kind<uint32_t, 3>>;

// Builds readable suite names from the type instead of its index; uint16_t with three axes gives
// "u16_3d".
struct KindNames {
    template <class K>
    static std::string GetName(int)
    {
        return "u" + std::to_string(8 * sizeof(typename K::Pixel)) + "_" + std::to_string(K::N) +
               "d";
    }
};
TYPED_TEST_SUITE(SegmenterTest, Kinds, KindNames);

TYPED_TEST(SegmenterTest, TwoFlatHalvesGiveTwoLabelledRegions)
{
    using T = typename TestFixture::T;
    // 3 rows of 6: left half 0, right half the type's top value, except one
    // darker pixel that rounds the right mean down.
    std::vector<T> v(18, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 3; x < 6; ++x)
            v[y * 6 + x] = TestFixture::top();
    // The right half now sums to 9 * top - 1, so its mean is top - 1/9; for 8 bits that is 254.89,
    // which truncates to 254.
    v[17] = static_cast<T>(TestFixture::top() - 1);
    Segmenter<T, TestFixture::N> s(v.data(), TestFixture::shape(3, 6), 32.0);
    s.segment();

    // The buffers below have room for two regions, so any other count must end the test before
    // they are filled.
    ASSERT_EQ(s.regionCount(), 2);
    std::vector<int32_t> labels(18);
    std::vector<int64_t> sizes(2);
    std::vector<double> means(2);
    EXPECT_EQ(s.labelRegions(labels.data(), sizes.data(), means.data()), 2);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(labels[i], i % 6 < 3 ? 1 : 2) << "pixel " << i;
    EXPECT_EQ(sizes, (std::vector<int64_t>{9, 9}));
    EXPECT_EQ(means[0], 0.0);
    // 1/9 has no exact double, hence the comparison within a few units in the last place, while
    // the left mean of 0 is compared exactly.
    EXPECT_DOUBLE_EQ(means[1], double(TestFixture::top()) - 1.0 / 9.0);
    // Filled with 1 so that a pixel of the left half that is never written cannot pass for the
    // expected 0.
    std::vector<T> out(18, 1);
    s.truncatedMeans(out.data());
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(out[i], i % 6 < 3 ? 0 : TestFixture::top() - 1) << "pixel " << i;
}

TYPED_TEST(SegmenterTest, LabelsTakenOverTheForestMatchLabelRegions)
{
    using T = typename TestFixture::T;
    std::mt19937 rng(5);
    std::vector<T> v(14 * 11);
    // Five evenly spaced values, at most 4/7 of the top, so the product fits every pixel type and
    // equal neighbours are common.
    for (auto& value : v)
        value = static_cast<T>(rng() % 5 * (TestFixture::top() / 7));
    std::vector<uint8_t> mask(v.size(), 1);
    mask[3] = mask[40] = mask[41] = 0;
    SegmenterOptions options;
    options.mask = mask.data();
    // The number of pixels the mask lets through: 154 less the three zeroed above.
    options.boundPixels = static_cast<int64_t>(v.size()) - 3;
    Segmenter<T, TestFixture::N> s(v.data(), TestFixture::shape(14, 11), 8.0, 1, options);
    s.merge();
    const int64_t count = s.regionCount();
    std::vector<int32_t> labels(v.size());
    std::vector<int64_t> sizes(static_cast<size_t>(count)), takenSizes(sizes.size());
    // Has to come before takeLabels, which gives up the forest that labelRegions reads.
    ASSERT_EQ(s.labelRegions(labels.data(), sizes.data(), nullptr), count);

    auto taken = s.takeLabels(takenSizes.data(), nullptr);
    ASSERT_EQ(taken.count, count);
    EXPECT_EQ(std::vector<int32_t>(taken.labels.begin(), taken.labels.end()), labels);
    EXPECT_EQ(takenSizes, sizes);
    // The forest went with the labels; a new merge sizes it again and gives
    // the same regions.
    EXPECT_EQ(s.regionCount(), 0);
    // No new segmenter is needed: merge starts again from the pixels, which takeLabels leaves
    // alone.
    s.merge();
    EXPECT_EQ(s.regionCount(), count);
    std::vector<int32_t> again(v.size());
    s.labelRegions(again.data(), nullptr, nullptr);
    EXPECT_EQ(again, labels);
}

TYPED_TEST(SegmenterTest, ChannelCountsAgreeWithGrey)
{
    using T = typename TestFixture::T;
    constexpr int N = TestFixture::N;
    std::mt19937 rng(7);
    std::vector<T> grey(12 * 10);
    // At most 5/9 of the top, so no value wraps in any of the pixel types.
    for (auto& value : grey)
        value = static_cast<T>(rng() % 6 * (TestFixture::top() / 9));
    // Three equal channels merge exactly as one: the same test per channel,
    // the same means.
    std::vector<T> rgb;
    for (const T value : grey)
        rgb.insert(rgb.end(), {value, value, value});

    // Generic because the four segmenters below are of different types; each has to go through the
    // same steps for the labels to be comparable.
    auto run = [](auto& segmenter) {
        segmenter.segment();
        std::vector<int32_t> labels(120);
        segmenter.labelRegions(labels.data(), nullptr, nullptr);
        return labels;
    };
    Segmenter<T, N> one(grey.data(), TestFixture::shape(12, 10), 8.0);
    // A channel count of 0 in the type leaves the number to the last constructor argument, so the
    // fixed and the runtime variants are both compared with the plain grey run.
    Segmenter<T, N, 0> runtimeOne(grey.data(), TestFixture::shape(12, 10), 8.0, 1);
    Segmenter<T, N, 3> three(rgb.data(), TestFixture::shape(12, 10), 8.0);
    Segmenter<T, N, 0> runtimeThree(rgb.data(), TestFixture::shape(12, 10), 8.0, 3);
    const std::vector<int32_t> expected = run(one);
    EXPECT_EQ(run(runtimeOne), expected);
    EXPECT_EQ(run(three), expected);
    EXPECT_EQ(run(runtimeThree), expected);

    // 120 pixels, with the three channels of a pixel side by side, so channel c of pixel i lies at
    // 3 * i + c.
    std::vector<T> greyMeans(120), rgbMeans(360);
    one.truncatedMeans(greyMeans.data());
    three.truncatedMeans(rgbMeans.data());
    for (int i = 0; i < 120; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(rgbMeans[3 * i + c], greyMeans[i]) << "pixel " << i << " channel " << c;
}

TYPED_TEST(SegmenterTest, EveryChannelMustPassTheTest)
{
    using T = typename TestFixture::T;
    // Channel 0 is flat; channel 1 steps from 0 to the top in the middle.
    std::vector<T> v;
    for (int i = 0; i < 16; ++i)
        v.insert(v.end(), {T{5}, i % 8 < 4 ? T{0} : TestFixture::top()});
    Segmenter<T, TestFixture::N, 0> both(v.data(), TestFixture::shape(2, 8), 32.0, 2);
    both.segment();
    EXPECT_EQ(both.regionCount(), 2);

    // The counterpart: channel 0 by itself merges into one region, so the split above can only
    // come from channel 1.
    std::vector<T> first(16, 5);
    Segmenter<T, TestFixture::N> alone(first.data(), TestFixture::shape(2, 8), 32.0);
    alone.segment();
    EXPECT_EQ(alone.regionCount(), 1);
}

// Counts checkpoint calls and stops the run at the given call.
struct Stopper {
    int calls = 0;
    // Call numbers start at 0, so -1 matches none and the run goes to its end.
    int stopAt = -1;
    std::vector<double> seen;

    // Static, with the object passed as an untyped context, so that it can be handed over as a
    // plain function pointer.
    static bool check(void* context, double done)
    {
        auto* self = static_cast<Stopper*>(context);
        self->seen.push_back(done);
        // Compares the number of this call before counting it: with stopAt 0 the very first call
        // returns false, which asks the run to stop, and calls still ends at 1.
        return self->calls++ != self->stopAt;
    }
};

TYPED_TEST(SegmenterTest, StoppedRunLeavesNothingBehindAndRunsAgain)
{
    using T = typename TestFixture::T;
    constexpr int N = TestFixture::N;
    std::mt19937 rng(3);
    std::vector<T> v(64 * 40);
    for (auto& value : v)
        value = static_cast<T>(rng() % 32);

    Segmenter<T, N> fresh(v.data(), TestFixture::shape(64, 40), 32.0);
    Stopper all;
    // An undisturbed run first, which yields both the number of checkpoint calls and the means
    // that every later run must reproduce.
    fresh.segment(Checkpoint(&Stopper::check, &all));
    ASSERT_GE(all.calls, 3);  // at least initializing, merging, spreading
    // Reported progress may stand still but never go back, and the last report is exactly 1.
    EXPECT_TRUE(std::is_sorted(all.seen.begin(), all.seen.end()));
    EXPECT_EQ(all.seen.back(), 1.0);
    std::vector<T> expected(v.size());
    fresh.truncatedMeans(expected.data());

    // Stops once at each call the full run made, the last included. This relies on equal input
    // producing the same number of calls; with fewer, the late stops would never be reached and
    // nothing would be thrown.
    for (int stopAt = 0; stopAt < all.calls; ++stopAt) {
        Segmenter<T, N> s(v.data(), TestFixture::shape(64, 40), 32.0);
        Stopper stopper;
        stopper.stopAt = stopAt;
        EXPECT_THROW(s.segment(Checkpoint(&Stopper::check, &stopper)), Interrupted);
        // Starts at 1, so the zeros expected below must have been written by truncatedMeans
        // itself.
        std::vector<T> out(v.size(), 1);
        s.truncatedMeans(out.data());
        EXPECT_EQ(out, std::vector<T>(v.size(), 0)) << "stopped at call " << stopAt;
        EXPECT_EQ(s.regionCount(), 0) << "stopped at call " << stopAt;
        // The same object runs again, without a checkpoint, and has to match a segmenter that was
        // never stopped.
        s.segment();
        s.truncatedMeans(out.data());
        EXPECT_EQ(out, expected) << "stopped at call " << stopAt;
    }
}

TYPED_TEST(SegmenterTest, EmptyImageHasNoRegions)
{
    using T = typename TestFixture::T;
    // With zero rows there is no pixel to read, so null is accepted for the image and, below, for
    // the outputs.
    Segmenter<T, TestFixture::N> s(nullptr, TestFixture::shape(0, 5), 32.0);
    s.segment();
    EXPECT_EQ(s.regionCount(), 0);
    EXPECT_EQ(s.labelRegions(nullptr, nullptr, nullptr), 0);
}

TEST(Segmenter, RefusesWhatItCannotHold)
{
    // A single pixel stands behind all these shapes, so the constructor must throw before it reads
    // the image. The extra parentheses around each expression keep the macro from splitting it at
    // the commas of the template arguments.
    const uint8_t pixel = 0;
    // Refused before any table is sized: 20000 x 20000 would take 4.8 GB.
    EXPECT_THROW((Segmenter<uint8_t, 2>(&pixel, {20000, 20000}, 32.0)), std::length_error);
    // The product of the three extents is close to 2^93, so a check that simply multiplied them in
    // 64 bits would overflow.
    EXPECT_THROW((Segmenter<uint8_t, 3>(&pixel, {2147483647, 2147483647, 2147483647}, 32.0)),
                 std::length_error);
    // A runtime channel count must lie from 1 to maxChannels; both sides of that range are tried.
    EXPECT_THROW((Segmenter<uint8_t, 2, 0>(&pixel, {1, 1}, 32.0, 0)), std::invalid_argument);
    EXPECT_THROW((Segmenter<uint8_t, 2, 0>(&pixel, {1, 1}, 32.0, maxChannels + 1)),
                 std::invalid_argument);
    // A count fixed in the type cannot be overridden by a different one at run time.
    EXPECT_THROW((Segmenter<uint8_t, 2, 3>(&pixel, {1, 1}, 32.0, 4)), std::invalid_argument);
    EXPECT_THROW((Segmenter<uint8_t, 2>(&pixel, {-1, 4}, 32.0)), std::invalid_argument);
}

// Pixels whose values change between reads, as when another thread writes
// into the image during the sort: every pass sees different keys. Safe to
// read from the sort's two threads at once.
template <class T>
class ChangingPixels {
public:
    using Value = T;
    explicit ChangingPixels(uint32_t seed) : state(seed) {}
    // Takes no notice of the index: even the same pixel read twice gives unrelated values.
    T at(int64_t) const
    {
        // A counter through a 32-bit finaliser: a fresh value every read.
        uint32_t x = state.fetch_add(0x9e3779b9u, std::memory_order_relaxed);
        // The counter's step is odd, so it passes through all 2^32 states before repeating, and
        // each of these operations is reversible, so distinct counters stay distinct until the
        // cast narrows them.
        x ^= x >> 16;
        x *= 0x85ebca6bu;
        x ^= x >> 13;
        x *= 0xc2b2ae35u;
        x ^= x >> 16;
        return static_cast<T>(x);
    }
    uint32_t key(T a, T b) const { return pairKey(a, b); }
    // Reads both pixels afresh, so the key of a pair in one pass says nothing about its key in the
    // next.
    uint32_t keyAt(int64_t p, int64_t q) const { return key(at(p), at(q)); }
    // The values are computed on demand, so there is no array to point into.
    const T* address(int64_t) const { return nullptr; }
    int channels() const { return 1; }

private:
    // Mutable because reading through a const image advances it. The atomic addition hands each
    // thread its own counter value; relaxed order is enough, as no other data depends on it.
    mutable std::atomic<uint32_t> state;
};

template <class T>
class RacingSort : public ::testing::Test {};
using PixelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t>;
TYPED_TEST_SUITE(RacingSort, PixelTypes);

TYPED_TEST(RacingSort, KeysChangingBetweenPassesStayInsideTheTables)
{
    // Under AddressSanitizer a placement, a read of the order or a root
    // lookup outside its table fails the run; here every slot the order
    // yields must lie below the image's slots, and a merge pass over them
    // must leave a forest of the image's pixels.
    const Extents e{37, 23, 1};
    const auto count = static_cast<int32_t>(e.plane());
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        // Odd seeds sort the image in two bands at once.
        const int threads = 1 + static_cast<int>(seed % 2);
        PairOrder order;
        sortPairs<2>(ChangingPixels<TypeParam>(seed), e, order, Checkpoint(), threads);
        // The number of pairs follows from the extents alone, so it has to come out right whatever
        // keys were read.
        EXPECT_EQ(order.size(), pairCount<2>(e));
        for (const uint32_t slot : helpers::listed(order))
            ASSERT_LT(slot, 2u * count) << "seed " << seed;
        RegionTable regions;
        regions.resize(count);
        // The racing values are needed only for the sort; the merge test below accepts every pair,
        // so the table can start from any fixed pixels.
        const std::vector<TypeParam> flat(static_cast<size_t>(count), 1);
        helpers::initializeRegions(regions, flat.data(), count);
        mergeAllPairs<2>(regions, PairDecoder<2>(e.width, e.plane()), order,
                         [](int64_t, int64_t) { return true; });
        // A merge keeps the smaller root, so no pixel may end under a root with a larger index
        // than its own.
        for (int64_t p = 0; p < count; ++p) {
            const int64_t root = regions.findRoot(p);
            ASSERT_TRUE(root >= 0 && root <= p) << "seed " << seed << ", pixel " << p;
        }
    }
}

// The options of a segmenter, on a noisy 8-bit image of a few blocks.
std::vector<uint8_t> blocks(int32_t height, int32_t width, uint32_t seed)
{
    // Blocks of 7 x 5 pixels at 0, 50, 100 or 150 plus noise of 0 to 11. The highest value is 161,
    // which fits in 8 bits, and different levels stay at least 39 apart. The seed makes the image
    // repeatable.
    std::mt19937 random(seed);
    std::vector<uint8_t> v(static_cast<size_t>(height) * width);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            v[y * width + x] = static_cast<uint8_t>(((x / 7 + y / 5) % 4) * 50 + random() % 12);
    return v;
}

// The caller passes the pixel count of the whole image, masked pixels included, since labelRegions
// writes one label for each.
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
    // The sort takes no Q, so one order of the pairs can serve every value in the loop.
    again.keepOrder(true);
    // Goes up and down, so that regions left over from a coarser or a finer run would show in the
    // labels.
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
    // The same numbers in a wider type, so that any difference in the result comes from the type
    // and not the image.
    const std::vector<uint32_t> wide(v.begin(), v.end());
    SegmenterOptions options;
    // Makes the 32-bit segmenter count 256 levels, as many as 8 bits have, instead of going by the
    // range of its own type.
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
    // 35 pixels less the 5 in the masked column; each side keeps 3 columns of 5, the 15 expected
    // below.
    options.boundPixels = 30;
    Segmenter<uint8_t, 2> s(v.data(), {5, 7}, 32.0, 1, options);
    s.segment();
    EXPECT_EQ(s.regionCount(), 2);
    std::vector<int32_t> labels(v.size());
    std::vector<int64_t> sizes(2);
    EXPECT_EQ(s.labelRegions(labels.data(), sizes.data(), nullptr), 2);
    EXPECT_EQ(sizes, (std::vector<int64_t>{15, 15}));
    for (int y = 0; y < 5; ++y) {
        // Masked pixels carry label 0, and the regions are numbered from 1 in the order their
        // first pixels appear, so the left side comes first.
        EXPECT_EQ(labels[y * 7 + 3], 0);
        EXPECT_EQ(labels[y * 7], 1);
        EXPECT_EQ(labels[y * 7 + 6], 2);
    }
}

} // namespace
