#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "pair_order.hpp"

using namespace vek_srm;

namespace {

struct Lists {
    std::vector<int64_t> pairNext;
    std::vector<int64_t> bucketHead;
};

template <int N, class T>
Lists bucketed(const std::vector<T>& v, Extents e)
{
    Lists l;
    buildBucketLists<N>(v.data(), e, uint64_t{1} << (8 * sizeof(T)), l.pairNext, l.bucketHead);
    return l;
}

std::vector<int64_t> listOf(const Lists& l, uint64_t key)
{
    std::vector<int64_t> slots;
    for (int64_t s = l.bucketHead[key]; s >= 0; s = l.pairNext[s])
        slots.push_back(s);
    return slots;
}

template <int N, class T>
std::vector<int64_t> bucketOrder(const std::vector<T>& v, Extents e)
{
    const Lists l = bucketed<N>(v, e);
    std::vector<int64_t> order;
    forEachBucketed(l.pairNext, l.bucketHead, [&](int64_t s) { order.push_back(s); });
    return order;
}

template <int N, class T>
std::vector<int64_t> sortedOrder(const std::vector<T>& v, Extents e)
{
    std::vector<uint64_t> pairs;
    buildSortedPairs<N>(v.data(), e, pairs);
    std::vector<int64_t> order;
    forEachSorted(pairs, [&](int64_t s) { order.push_back(s); });
    return order;
}

} // namespace

TEST(BucketLists, UniformTwoByThree)
{
    const Lists l = bucketed<2>(std::vector<uint8_t>(6, 4), {3, 2, 1});
    EXPECT_EQ(l.pairNext.size(), 12u);
    EXPECT_EQ(l.bucketHead.size(), 256u);
    EXPECT_EQ(listOf(l, 0), (std::vector<int64_t>{0, 1, 2, 3, 5, 6, 8}));
    for (uint64_t key = 1; key < 256; ++key)
        EXPECT_EQ(l.bucketHead[key], -1);
}

TEST(BucketLists, UniformTwoCubed)
{
    const Lists l = bucketed<3>(std::vector<uint16_t>(8, 9), {2, 2, 2});
    EXPECT_EQ(l.pairNext.size(), 24u);
    EXPECT_EQ(listOf(l, 0), (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 8, 11, 12, 13, 16, 18}));
}

TEST(BucketLists, KeysAreAbsoluteDifferences)
{
    const Lists l = bucketed<2>(std::vector<uint8_t>{10, 12, 10, 13}, {2, 2, 1});
    EXPECT_EQ(listOf(l, 0), std::vector<int64_t>{1});
    EXPECT_EQ(listOf(l, 1), std::vector<int64_t>{3});
    EXPECT_EQ(listOf(l, 2), std::vector<int64_t>{0});
    EXPECT_EQ(listOf(l, 3), std::vector<int64_t>{4});
    for (uint64_t key = 4; key < 256; ++key)
        EXPECT_EQ(l.bucketHead[key], -1);
}

TEST(BucketLists, ExtremeKeyIsTheLastBucket)
{
    const Lists l = bucketed<2>(std::vector<uint8_t>{255, 0}, {2, 1, 1});
    EXPECT_EQ(listOf(l, 255), std::vector<int64_t>{0});
    std::vector<uint64_t> pairs;
    const std::vector<uint32_t> wide{0, 4294967295u};
    buildSortedPairs<2>(wide.data(), {2, 1, 1}, pairs);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0] >> 32, 4294967295u);
    EXPECT_EQ(pairs[0] & 0xffffffffu, 0u);
}

TEST(BucketLists, ImagesWithoutPairs)
{
    for (Extents e : {Extents{1, 1, 1}, Extents{0, 7, 1}, Extents{7, 0, 1}}) {
        const Lists l = bucketed<2>(std::vector<uint8_t>(7, 1), e);
        for (int64_t head : l.bucketHead)
            EXPECT_EQ(head, -1);
    }
    const Lists l = bucketed<3>(std::vector<uint8_t>(4, 1), {2, 2, 0});
    for (int64_t head : l.bucketHead)
        EXPECT_EQ(head, -1);
}

TEST(BucketLists, SingleAxisImagesHaveOneDirection)
{
    const std::vector<uint8_t> five(5, 0);
    EXPECT_EQ(bucketOrder<2>(five, {5, 1, 1}), (std::vector<int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(bucketOrder<2>(five, {1, 5, 1}), (std::vector<int64_t>{1, 3, 5, 7}));
    // A one-slice volume has no depth pairs, and its slots are still 3p + k.
    const std::vector<uint8_t> four(4, 0);
    EXPECT_EQ(bucketOrder<3>(four, {2, 2, 1}), (std::vector<int64_t>{0, 1, 4, 6}));
}

TEST(BucketLists, RebuildGivesTheSameLists)
{
    const std::vector<uint8_t> v{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
    Lists l = bucketed<2>(v, {4, 3, 1});
    const Lists first = l;
    buildBucketLists<2>(v.data(), {4, 3, 1}, 256, l.pairNext, l.bucketHead);
    EXPECT_EQ(l.bucketHead, first.bucketHead);
    for (uint64_t key = 0; key < 256; ++key)
        EXPECT_EQ(listOf(l, key), listOf(first, key));
}

// The radix-sorted pairs of the 32-bit types must give exactly the order of
// the bucket lists: by key, then by slot.
TEST(SortedPairs, SameOrderAsBucketLists)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const Extents e{1 + static_cast<int32_t>(rng() % 9), 1 + static_cast<int32_t>(rng() % 9),
                        1 + static_cast<int32_t>(rng() % 4)};
        const uint32_t spread = round % 2 ? 65535 : 5;
        std::vector<uint16_t> v(static_cast<size_t>(e.width) * e.height * e.depth);
        for (auto& x : v)
            x = static_cast<uint16_t>(rng() % (spread + 1));
        const std::vector<uint32_t> wide(v.begin(), v.end());
        const std::vector<uint32_t> shifted = [&] {
            std::vector<uint32_t> s(v.begin(), v.end());
            for (auto& x : s)
                x *= 65537u;  // keys spread over both 16-bit digits
            return s;
        }();
        EXPECT_EQ(sortedOrder<2>(wide, {e.width, e.height, 1}),
                  bucketOrder<2>(v, {e.width, e.height, 1}));
        EXPECT_EQ(sortedOrder<3>(wide, e), bucketOrder<3>(v, e));
        EXPECT_EQ(sortedOrder<3>(shifted, e), bucketOrder<3>(v, e));
        EXPECT_EQ(static_cast<int64_t>(bucketOrder<3>(v, e).size()), pairCount<3>(e));
    }
}

TEST(PairDecoder, SlotsNameTheirTwoPixels)
{
    const PairDecoder<2> d2{7, 35};
    EXPECT_EQ(d2(2 * 10), (std::array<int64_t, 2>{10, 11}));
    EXPECT_EQ(d2(2 * 10 + 1), (std::array<int64_t, 2>{10, 17}));
    const PairDecoder<3> d3{7, 35};
    EXPECT_EQ(d3(3 * 10), (std::array<int64_t, 2>{10, 11}));
    EXPECT_EQ(d3(3 * 10 + 1), (std::array<int64_t, 2>{10, 17}));
    EXPECT_EQ(d3(3 * 10 + 2), (std::array<int64_t, 2>{10, 45}));
}
