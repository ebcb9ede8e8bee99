// Zero-filled memory for the engine's large tables, faulted in with one call.
//
// Every table of a run is written in full soon after it is sized, so
// faulting it in page by page buys nothing: each 4 KiB fault taken on first
// touch costs a trap, and 16.8 million pixels take tens of thousands of
// them. MADV_POPULATE_WRITE faults a whole table in inside the kernel.
//
// Which pages, huge or plain, depends on where the memory comes from. On
// the virtual machines this engine is measured on, the host takes back
// memory the guest has freed in 2 MiB blocks (free page reporting), and a
// huge page must then be backed afresh: 2 GiB took 5 s on one thread and
// 1.4 s on two, against 0.3 to 0.6 s for plain pages, which the kernel finds
// among memory still backed. The merge pass mostly gains less than that
// from the TLB reach of huge pages: a 353 M-voxel volume faulted its 4.2 GB
// of tables in in 0.8 s instead of 4.7 to 6.2 s and merged 5 % slower. So
// by default (PageMapping::byAccess) tables get plain pages, and huge ones
// where they pay: for a region table the merge pass looks up all over (the
// keys of a wide-ranging 16-bit volume), and for memory the process freed a
// moment before, which the host still backs (RecentReleases below).
// VEK_SRM_PAGES=huge asks for huge pages everywhere, for machines where
// freed memory stays backed (bare metal).
//
// Whatever the system refuses, the table still works: a kernel without
// MADV_POPULATE_WRITE (before Linux 5.14) faults the pages in on first use,
// and other systems get calloc, as do tables too small to be worth a
// mapping of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "threads.hpp"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older headers lack the name
#endif
#endif

namespace vek_srm {

// How large tables get their memory.
enum class PageMapping {
    byAccess,  // huge or plain pages as the table and its memory ask (the default)
    huge,      // huge pages advised, faulted in at once
    plain,     // 4 KiB pages faulted in at once
    lazy,      // calloc, faulted in on first touch: other systems, small tables
};

namespace detail {
inline constexpr size_t hugePageBytes = size_t{2} << 20;

// -1 until the first table is mapped, then the mapping in force.
inline std::atomic<int> pageMappingChoice{-1};

inline PageMapping mappingFromEnvironment()
{
    // VEK_SRM_PAGES=huge, =plain or =lazy (faults left to first touch)
    // sets one mapping for every table: to compare, to rule the mapping
    // out when chasing a problem, or for a machine whose freed memory stays
    // backed.
    const char* value = std::getenv("VEK_SRM_PAGES");
    if (value && std::strcmp(value, "huge") == 0)
        return PageMapping::huge;
    if (value && std::strcmp(value, "plain") == 0)
        return PageMapping::plain;
    if (value && std::strcmp(value, "lazy") == 0)
        return PageMapping::lazy;
    return PageMapping::byAccess;
}
} // namespace detail

// The mapping for tables sized from now on; the first call reads
// VEK_SRM_PAGES.
inline PageMapping pageMapping()
{
    int choice = detail::pageMappingChoice.load(std::memory_order_relaxed);
    if (choice < 0) {
        choice = static_cast<int>(detail::mappingFromEnvironment());
        detail::pageMappingChoice.store(choice, std::memory_order_relaxed);
    }
    return static_cast<PageMapping>(choice);
}

// Sets the mapping for tables sized from now on (tables already sized keep
// theirs).
inline void setPageMapping(PageMapping mapping)
{
    detail::pageMappingChoice.store(static_cast<int>(mapping), std::memory_order_relaxed);
}

// Tables below this size come from calloc: a few faults cost less than the
// calls, and they could not hold an aligned huge page beside their ends.
inline constexpr size_t smallestMappedTable = size_t{4} << 20;

// From this size on, a table given two threads is faulted in half by each.
// The kernel zeroes every page it hands out, and a virtual machine's host
// may first have to back it: 2 GiB of plain pages took 0.58-0.66 s on one
// thread and 0.33-0.38 s on two, huge pages the host had taken back 5 s and
// 1.4 s. Below this size the thread's start would eat much of the gain.
inline constexpr size_t faultInPartsBytes = size_t{32} << 20;

namespace detail {
#ifdef __linux__
inline void faultIn(void* table, size_t length, int threads)
{
    const size_t half = length / 2 / hugePageBytes * hugePageBytes;
    if (threads < 2 || length < faultInPartsBytes || half == 0) {
        madvise(table, length, MADV_POPULATE_WRITE);
        return;
    }
    // A refusal leaves the pages to be faulted in on first use: no part
    // has anything to report.
    inParts(2, Checkpoint(), [&](int part, const Checkpoint&) {
        char* const start = static_cast<char*>(table) + (part == 0 ? 0 : half);
        madvise(start, part == 0 ? half : length - half, MADV_POPULATE_WRITE);
    });
}

// Memory this process gave back a moment ago is most likely still backed by
// the host, which takes freed memory back only some seconds later (free page
// reporting waits two): huge pages fault in from it 3.5 times faster than
// plain ones (256 MiB: 0.04 s against 0.14 s), the other way round from
// memory the host has taken back. Calls that follow one another keep their
// speed so, and a call after a pause gets plain pages. The bytes released
// within the last second are counted, and a table takes its bytes from them.
class RecentReleases {
public:
    void add(size_t bytes)
    {
        const int64_t now = nanoseconds();
        if (now - last.load(std::memory_order_relaxed) > window)
            released.store(0, std::memory_order_relaxed);
        released.fetch_add(bytes, std::memory_order_relaxed);
        last.store(now, std::memory_order_relaxed);
    }

    bool take(size_t bytes)
    {
        if (nanoseconds() - last.load(std::memory_order_relaxed) > window)
            return false;
        size_t have = released.load(std::memory_order_relaxed);
        do {
            if (bytes > have)
                return false;
        } while (!released.compare_exchange_weak(have, have - bytes, std::memory_order_relaxed));
        return true;
    }

private:
    // Atomics without a lock: two calls releasing and taking at once can
    // only blur the count, and any count gives a sound table.
    static int64_t nanoseconds()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static constexpr int64_t window = 1'000'000'000;
    std::atomic<int64_t> last{INT64_MIN / 2};
    std::atomic<size_t> released{0};
};
inline RecentReleases recentReleases;
#endif
} // namespace detail

// How a table will be read, which decides its pages under
// PageMapping::byAccess.
enum class TableAccess {
    inOrder,    // swept in order, or by keys whose pairs lie close together
    scattered,  // looked up all over, where the TLB's reach counts
};

// A zero-filled block of at least `bytes` bytes, faulted in on up to
// `threads` threads (1 or 2). `mapped` receives the length to give
// releaseZeroed: 0 for a calloc'ed block.
inline void* allocateZeroed(size_t bytes, size_t& mapped, int threads = 1,
                            TableAccess access = TableAccess::inOrder)
{
    mapped = 0;
#ifdef __linux__
    PageMapping how = pageMapping();
    if (bytes >= smallestMappedTable && how != PageMapping::lazy) {
        if (how == PageMapping::byAccess)
            how = access == TableAccess::scattered || detail::recentReleases.take(bytes)
                      ? PageMapping::huge
                      : PageMapping::plain;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t length = (bytes + page - 1) / page * page;
        // For huge pages, reserve one more than needed and trim both ends,
        // so that the table starts on a huge-page boundary. The length
        // itself is not rounded to huge pages: the tail below 2 MiB gets
        // plain pages, and no table costs more memory than with calloc.
        const size_t reserved = how == PageMapping::huge ? length + detail::hugePageBytes : length;
        size_t got = reserved;
        void* block =
            mmap(nullptr, got, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            // Near a limit on address space the margin may be what does
            // not fit: take the table as it comes.
            got = length;
            block = mmap(nullptr, got, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED)
                throw std::bad_alloc();
        }
        const auto base = reinterpret_cast<uintptr_t>(block);
        const uintptr_t start = got == length ? base
                                              : (base + detail::hugePageBytes - 1) &
                                                    ~(uintptr_t{detail::hugePageBytes} - 1);
        if (start > base)
            munmap(block, start - base);
        if (base + got > start + length)
            munmap(reinterpret_cast<void*>(start + length), base + got - (start + length));
        void* table = reinterpret_cast<void*>(start);
        // Plain pages are asked for explicitly, since a system that gives
        // huge pages to every mapping would otherwise give them here. Either
        // call may be refused (EINVAL from a kernel that lacks it, huge
        // pages disabled): the table then falls back a step, and its fresh
        // anonymous pages read zero all the same.
        madvise(table, length, how == PageMapping::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        detail::faultIn(table, length, threads);
        mapped = length;
        return table;
    }
#endif
    (void)threads;
    (void)access;
    void* table = std::calloc(bytes, 1);
    if (!table)
        throw std::bad_alloc();
    return table;
}

// Returns the pages of a mapped block past its first `bytes` bytes (0 <
// bytes <= mapped) to the system and updates `mapped`. A calloc'ed block
// keeps its memory.
inline void shrinkZeroed(void* table, size_t& mapped, size_t bytes)
{
#ifdef __linux__
    if (mapped) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t length = (bytes + page - 1) / page * page;
        if (length < mapped) {
            munmap(static_cast<char*>(table) + length, mapped - length);
            detail::recentReleases.add(mapped - length);
            mapped = length;
        }
    }
#endif
    (void)table;
    (void)mapped;
    (void)bytes;
}

inline void releaseZeroed(void* table, size_t mapped)
{
#ifdef __linux__
    if (mapped) {
        munmap(table, mapped);
        detail::recentReleases.add(mapped);
        return;
    }
#endif
    (void)mapped;
    std::free(table);
}

} // namespace vek_srm
