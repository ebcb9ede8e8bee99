#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vek_srm/flat_array.hpp>
#include <vek_srm/merge_bound.hpp>
#include <vek_srm/merge_pass.hpp>

#include "engine_helpers.hpp"

using namespace vek_srm;

namespace {

// Sets the mapping for one test and restores the one in force before.
class WithMapping {
public:
    explicit WithMapping(PageMapping mapping) : before(pageMapping()) { setPageMapping(mapping); }
    ~WithMapping() { setPageMapping(before); }

private:
    PageMapping before;
};

std::string nameOf(PageMapping mapping)
{
    switch (mapping) {
    case PageMapping::byAccess: return "byAccess";
    case PageMapping::huge: return "huge";
    case PageMapping::plain: return "plain";
    case PageMapping::lazy: return "lazy";
    }
    return "?";
}

class Mappings : public ::testing::TestWithParam<PageMapping> {};
INSTANTIATE_TEST_SUITE_P(FlatArray, Mappings,
                         ::testing::Values(PageMapping::byAccess, PageMapping::huge,
                                           PageMapping::plain, PageMapping::lazy),
                         [](const auto& info) { return nameOf(info.param); });

bool allZero(const FlatArray<uint32_t>& a)
{
    return std::all_of(a.begin(), a.end(), [](uint32_t x) { return x == 0; });
}

// Segments a smooth image with noise: tables of 4 to 8 MiB, large enough to
// be mapped, and a forest with long paths.
std::vector<double> segmentedMeans(const std::vector<uint16_t>& v, Extents e)
{
    const auto count = static_cast<int32_t>(v.size());
    RegionTable regions;
    regions.resize(count);
    helpers::initializeRegions(regions, v.data(), count);
    PairOrder order;
    helpers::sortPairs<2>(v.data(), e, order);
    const MergeTest test(65536, mergeScaleFor(65536, 32.0), sizeTerm(count), count);
    mergeAllPairs<2>(regions, PairDecoder<2>(e.width, e.plane()), order, [&](int64_t a, int64_t b) {
        return test(regions.mean(a), regions.size(a), regions.mean(b), regions.size(b));
    });
    helpers::updateAverages(regions, count);
    return {regions.meanData(), regions.meanData() + count};
}

} // namespace

// Shrinking keeps the first elements (the tail of a mapped table goes back
// to the system), to nothing releases the table, and the table can be sized
// anew afterwards.
TEST_P(Mappings, ShrinkKeepsTheFirstElements)
{
    const WithMapping mapping(GetParam());
    const size_t n = smallestMappedTable * 2 / sizeof(uint32_t) + 5;
    for (const size_t kept : {n, n - 1, n / 3 + 1, size_t{1}, size_t{0}}) {
        FlatArray<uint32_t> a;
        a.reset(n);
        for (size_t i = 0; i < n; ++i)
            a[static_cast<int64_t>(i)] = static_cast<uint32_t>(i * 7);
        a.shrink(kept);
        ASSERT_EQ(a.size(), kept) << kept;
        for (size_t i = 0; i < kept; ++i)
            ASSERT_EQ(a[static_cast<int64_t>(i)], i * 7) << "element " << i << " of " << kept;
        a.reset(n);
        EXPECT_TRUE(allZero(a)) << kept;
    }
}

// Sizes below, at and above the smallest mapped table, one of them not a
// whole number of pages: every one reads zero to its last element, again
// after it was written and sized anew.
TEST_P(Mappings, ResetGivesZeroFilledTablesOfEverySize)
{
    const WithMapping mapping(GetParam());
    for (const size_t bytes : {size_t{4096}, smallestMappedTable - 4, smallestMappedTable,
                               smallestMappedTable * 3 + 12}) {
        const size_t n = bytes / sizeof(uint32_t);
        FlatArray<uint32_t> a;
        a.reset(n);
        ASSERT_EQ(a.size(), n) << bytes << " bytes";
        EXPECT_TRUE(allZero(a)) << bytes << " bytes";
        std::fill(a.begin(), a.end(), 0xdeadbeefu);
        a.reset(n);
        EXPECT_TRUE(allZero(a)) << bytes << " bytes, sized again";
    }
}

// A table moved between arrays is released once, the way it was allocated
// (a mapped table given to free, or a calloc'ed one to munmap, would crash
// or leak under the sanitizers).
TEST_P(Mappings, MovedTablesAreReleasedAsTheyWereAllocated)
{
    const WithMapping mapping(GetParam());
    FlatArray<uint32_t> big, small;
    big.reset(smallestMappedTable);
    small.reset(16);
    big[static_cast<int64_t>(big.size()) - 1] = 7;
    FlatArray<uint32_t> moved(std::move(big));
    EXPECT_EQ(big.size(), 0u);
    EXPECT_EQ(moved[static_cast<int64_t>(moved.size()) - 1], 7u);
    small = std::move(moved);
    EXPECT_EQ(small.size(), smallestMappedTable);
    EXPECT_EQ(small[static_cast<int64_t>(small.size()) - 1], 7u);
    moved.reset(8);
    small.release();
    EXPECT_EQ(small.data(), nullptr);
    EXPECT_TRUE(allZero(moved));
}

// The mapping decides where the tables live, never what they hold: every
// mean of a segmentation is the same under each.
TEST(FlatArray, EveryMappingSegmentsAlike)
{
    const Extents e{1024, 768, 1};
    std::vector<uint16_t> v(static_cast<size_t>(e.plane()));
    uint32_t noise = 12345;
    for (int32_t y = 0; y < e.height; ++y)
        for (int32_t x = 0; x < e.width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            v[static_cast<size_t>(y) * e.width + x] =
                static_cast<uint16_t>(x * 40 + y * 20 + (noise >> 22));
        }
    std::vector<std::vector<double>> results;
    const PageMapping mappings[] = {PageMapping::byAccess, PageMapping::huge, PageMapping::plain,
                                    PageMapping::lazy};
    for (const PageMapping m : mappings) {
        const WithMapping mapping(m);
        results.push_back(segmentedMeans(v, e));
    }
    for (size_t i = 0; i + 1 < results.size(); ++i)
        EXPECT_EQ(results[i], results.back()) << nameOf(mappings[i]) << " against calloc";
    EXPECT_GT(std::set<double>(results.back().begin(), results.back().end()).size(), 1u);
}

#ifdef __linux__
// Released memory counts as still backed for one second, and each table
// takes its bytes from what was released.
TEST(FlatArray, RecentReleasesAreTakenOnceAndExpire)
{
    detail::RecentReleases recent;
    EXPECT_FALSE(recent.take(1)) << "nothing released yet";
    recent.add(100);
    EXPECT_TRUE(recent.take(60));
    EXPECT_FALSE(recent.take(60)) << "only 40 bytes left";
    EXPECT_TRUE(recent.take(40));
    recent.add(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(recent.take(10)) << "released more than a second ago";
    recent.add(30);
    EXPECT_TRUE(recent.take(30)) << "a fresh release starts a new count";
}
#endif
