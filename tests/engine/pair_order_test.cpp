#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/pair_order.hpp>

#include "engine_helpers.hpp"

using namespace vek_srm;

namespace {

// threads 2: the image sorted in two bands at once.
template <int N, class T>
std::vector<uint32_t> sorted(const std::vector<T>& v, Extents e, int threads = 1)
{
    PairOrder order;
    // A previous image's order must not survive into the next one's.
    const std::vector<T> other(60, 7);
    helpers::sortPairs<N>(other.data(), Extents{5, 4, 3}, order, threads);
    helpers::sortPairs<N>(v.data(), e, order, threads);
    return helpers::listed(order);
}

// The order by its definition: every pair listed, then sorted by (key, slot).
template <int N, class T>
std::vector<uint32_t> byDefinition(const std::vector<T>& v, Extents e)
{
    std::vector<std::pair<int64_t, int64_t>> pairs;
    const int64_t w = e.width, h = e.height, d = e.depth;
    for (int64_t z = 0; z < d; ++z)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const int64_t p = (z * h + y) * w + x;
                auto add = [&](int k, int64_t q) {
                    pairs.emplace_back(std::abs(int64_t{v[p]} - int64_t{v[q]}), N * p + k);
                };
                if (x + 1 < w)
                    add(0, p + 1);
                if (y + 1 < h)
                    add(1, p + w);
                if (N == 3 && z + 1 < d)
                    add(2, p + w * h);
            }
    std::sort(pairs.begin(), pairs.end());
    std::vector<uint32_t> order;
    for (const auto& [key, slot] : pairs)
        order.push_back(static_cast<uint32_t>(slot));
    return order;
}

template <class T>
class PairOrderTyped : public ::testing::Test {};
using PixelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t>;
TYPED_TEST_SUITE(PairOrderTyped, PixelTypes);

} // namespace

TYPED_TEST(PairOrderTyped, UniformImagesListEverySlotAscending)
{
    EXPECT_EQ(sorted<2>(std::vector<TypeParam>(6, 4), {3, 2, 1}),
              (std::vector<uint32_t>{0, 1, 2, 3, 5, 6, 8}));
    EXPECT_EQ(sorted<3>(std::vector<TypeParam>(8, 9), {2, 2, 2}),
              (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 8, 11, 12, 13, 16, 18}));
}

TYPED_TEST(PairOrderTyped, KeysAreAbsoluteDifferences)
{
    // Keys: slot 0 -> 2, slot 1 -> 0, slot 3 -> 1, slot 4 -> 3.
    EXPECT_EQ(sorted<2>(std::vector<TypeParam>{10, 12, 10, 13}, {2, 2, 1}),
              (std::vector<uint32_t>{1, 3, 0, 4}));
}

TYPED_TEST(PairOrderTyped, ImagesWithoutPairs)
{
    const std::vector<TypeParam> v(7, 1);
    for (Extents e : {Extents{1, 1, 1}, Extents{0, 7, 1}, Extents{7, 0, 1}, Extents{2, 2, 0}})
        EXPECT_TRUE(sorted<3>(v, e).empty());
}

TYPED_TEST(PairOrderTyped, SingleAxisImagesHaveOneDirection)
{
    // In two bands a single row leaves the first band empty.
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        const std::vector<TypeParam> five(5, 0);
        EXPECT_EQ(sorted<2>(five, {5, 1, 1}, threads), (std::vector<uint32_t>{0, 2, 4, 6}));
        EXPECT_EQ(sorted<2>(five, {1, 5, 1}, threads), (std::vector<uint32_t>{1, 3, 5, 7}));
        // A one-slice volume has no depth pairs, and its slots are still 3p + k.
        EXPECT_EQ(sorted<3>(std::vector<TypeParam>(4, 0), {2, 2, 1}, threads),
                  (std::vector<uint32_t>{0, 1, 4, 6}));
    }
}

TYPED_TEST(PairOrderTyped, ExtremeKeyComesLast)
{
    const TypeParam top = std::numeric_limits<TypeParam>::max();
    EXPECT_EQ(sorted<2>(std::vector<TypeParam>{top, 0, 0, 0}, {4, 1, 1}),
              (std::vector<uint32_t>{2, 4, 0}));
}

// Random images with many ties, and for 32-bit pixels keys that exercise
// each digit alone and both digits of the two-pass sort.
TYPED_TEST(PairOrderTyped, MatchesTheDefinitionOnRandomImages)
{
    std::mt19937 rng(7);
    const uint64_t top = std::numeric_limits<TypeParam>::max();
    const std::vector<uint64_t> spreads{3, 200, 70000, top};
    const std::vector<uint64_t> steps{1, 65536, 65537};
    for (int round = 0; round < 60; ++round) {
        const Extents e{1 + static_cast<int32_t>(rng() % 9), 1 + static_cast<int32_t>(rng() % 9),
                        1 + static_cast<int32_t>(rng() % 4)};
        const uint64_t spread = std::min(spreads[round % 4], top);
        const uint64_t step = sizeof(TypeParam) == 4 ? steps[round / 4 % 3] : 1;
        std::vector<TypeParam> v(static_cast<size_t>(e.width) * e.height * e.depth);
        for (auto& x : v)
            x = static_cast<TypeParam>(rng() % (spread + 1) * step);
        // One band, and two sorted at once: the same order.
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(sorted<2>(v, {e.width, e.height, 1}, threads),
                      (byDefinition<2>(v, {e.width, e.height, 1})));
            EXPECT_EQ(sorted<3>(v, e, threads), byDefinition<3>(v, e));
            EXPECT_EQ(static_cast<int64_t>(sorted<3>(v, e, threads).size()), pairCount<3>(e));
        }
    }
}

// 8-bit orders large enough for long runs of one-byte gaps (read eight at
// a time), longer gaps of the rare keys between them, and more pairs than
// one block of the merge pass holds.
TEST(PairOrder, PackedOrdersOfLargerImagesMatchTheDefinition)
{
    std::mt19937 rng(11);
    for (const uint32_t spread : {0u, 1u, 3u, 40u}) {
        SCOPED_TRACE(spread);
        std::vector<uint8_t> v(96 * 80);
        for (auto& x : v)
            x = static_cast<uint8_t>(rng() % (spread + 1));
        const Extents e{96, 80, 1};
        EXPECT_EQ(sorted<2>(v, e), (byDefinition<2>(v, e)));
    }
}

// Slots at or past the limit (only a sort that raced a writer to the image
// places them) are dropped, also where they begin inside a word of
// one-byte gaps.
TEST(PairOrder, PackedSlotsPastTheLimitAreDropped)
{
    for (const uint32_t limit : {1u, 5u, 8u, 12u, 17u, 40u}) {
        SCOPED_TRACE(limit);
        PairOrder order;
        // One key: twenty gaps of 1 (slots 1 to 20), then a two-byte gap
        // of 200 (slot 220).
        FlatArray<uint8_t>& bytes = order.startPacked(21, limit, {0, 22});
        for (int k = 0; k < 20; ++k)
            bytes[k] = 1;
        bytes[20] = 200 % 128 + 0x80;
        bytes[21] = 200 / 128;
        std::vector<uint32_t> expected;
        for (uint32_t slot = 1; slot <= 20; ++slot)
            if (slot < limit)
                expected.push_back(slot);
        EXPECT_EQ(helpers::listed(order), expected);
    }
}

TEST(PairDecoder, SlotsNameTheirTwoPixels)
{
    const PairDecoder<2> d2(7, 35);
    EXPECT_EQ(d2(2 * 10), (std::array<int64_t, 2>{10, 11}));
    EXPECT_EQ(d2(2 * 10 + 1), (std::array<int64_t, 2>{10, 17}));
    const PairDecoder<3> d3(7, 35);
    EXPECT_EQ(d3(3 * 10), (std::array<int64_t, 2>{10, 11}));
    EXPECT_EQ(d3(3 * 10 + 1), (std::array<int64_t, 2>{10, 17}));
    EXPECT_EQ(d3(3 * 10 + 2), (std::array<int64_t, 2>{10, 45}));
}
