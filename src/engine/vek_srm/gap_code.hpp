// The packed gap code of 8-bit pair orders: a slot stored as its gap from
// the slot before it in the same key, seven bits a byte, low bits first, a
// set top bit meaning that another byte follows. Gaps below 128 take one
// byte; a 32-bit gap at most five.
#pragma once

#include <cstdint>

namespace vek_srm::gap_code {

// Bytes that a gap takes packed.
inline uint64_t bytes(uint32_t gap)
{
    return 1 + uint64_t{gap >= (1u << 7)} + uint64_t{gap >= (1u << 14)} +
           uint64_t{gap >= (1u << 21)} + uint64_t{gap >= (1u << 28)};
}

// Writes a gap at out[position], advancing the position by its length.
// Bytes that would fall past `size` are dropped (a racing writer's doing:
// the sort then places more than it counted).
inline void put(uint8_t* out, uint64_t size, uint64_t& position, uint32_t gap)
{
    if (gap < 0x80) {
        if (position < size)
            out[position] = static_cast<uint8_t>(gap);
        ++position;
        return;
    }
    const uint64_t length = bytes(gap);
    if (position + length <= size) {
        for (uint64_t i = 0; i + 1 < length; ++i, gap >>= 7)
            out[position + i] = static_cast<uint8_t>(gap | 0x80);
        out[position + length - 1] = static_cast<uint8_t>(gap);
    }
    position += length;
}

// Reads the gap at `at`, never past `end`, and advances `at` beyond it. A
// run cut short (a racing writer's doing) yields a gap of the bytes there
// are.
inline uint32_t take(const uint8_t*& at, const uint8_t* end)
{
    uint32_t gap = *at++;
    if (gap >= 0x80) {
        gap &= 0x7f;
        for (int shift = 7; at < end && shift < 32; shift += 7) {
            const uint32_t byte = *at++;
            gap |= (byte & 0x7f) << shift;
            if (byte < 0x80)
                break;
        }
    }
    return gap;
}

} // namespace vek_srm::gap_code
