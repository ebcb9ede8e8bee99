// The order in which the merge pass visits the neighbour pairs, as the
// sort (pair_sort.hpp) leaves it.
//
// The merge pass must see the pairs by ascending key (the absolute
// difference of the two pixel values; of several channels, the largest)
// and, for equal keys, by ascending slot: this order decides which regions
// grow first and so shapes the result.
//
// 8-bit orders are kept packed: within one key the slots ascend, so each is
// stored as its gap from the previous slot of that key (gap_code.hpp). With
// only 256 keys most gaps are short, so a pair takes about 1.4 bytes instead
// of 4; near the size limit that spares gigabytes, whose first touch is the
// dearest part of a run on a virtual machine. Wider keys spread the pairs
// over many more runs, whose gaps are longer and vary more: packing them
// cost more time than the memory saved (16-bit images 1.1x to 2x slower),
// so their order stays a plain array of slots.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "flat_array.hpp"
#include "gap_code.hpp"

namespace vek_srm {

class PairOrder {
public:
    // Pairs sorted: as many as the image has.
    int64_t size() const { return pairs; }
    // Whether the order is held as packed gaps (8-bit keys).
    bool isPacked() const { return packed.size() != 0; }

    void release()
    {
        slots.release();
        packed.release();
        runStart = {};
        pairs = 0;
        limit = 0;
    }

    // A plain order of `count` slots, all zero, each below `slotLimit`;
    // `threads` (1 or 2) fault its memory in.
    FlatArray<uint32_t>& startPlain(int64_t count, uint32_t slotLimit, int threads = 1)
    {
        release();
        pairs = count;
        limit = slotLimit;
        slots.reset(static_cast<size_t>(count), threads);
        return slots;
    }

    // A packed order of `count` slots, each below `slotLimit`: key k's gaps
    // take bytes [runs[k], runs[k + 1]) of the array returned; runs ends
    // with the total.
    FlatArray<uint8_t>& startPacked(int64_t count, uint32_t slotLimit, std::vector<uint64_t> runs,
                                    int threads = 1)
    {
        release();
        pairs = count;
        limit = slotLimit;
        runStart = std::move(runs);
        packed.reset(runStart.back(), threads);
        return packed;
    }

    // Calls block(slots, n) with the slots in merge order, a few thousand at
    // a time, and checkpoint(phase, ...) after every checkpointInterval or
    // so of them. Every slot lies below N times the pixel count; only when
    // the image changed during the sort can one name a pixel past its end.
    template <class Block>
    void forEachBlock(const Checkpoint& checkpoint, Phase phase, Block&& block) const
    {
        if (!packed.size()) {
            inChunks(static_cast<int64_t>(slots.size()), checkpoint, phase,
                     [&](int64_t begin, int64_t end) { block(slots.data() + begin, end - begin); });
            return;
        }
        constexpr int64_t blockSize = 4096;
        uint32_t buffer[blockSize];
        int64_t held = 0, done = 0, sinceCheck = 0;
        auto flush = [&] {
            block(static_cast<const uint32_t*>(buffer), held);
            done += held;
            sinceCheck += held;
            held = 0;
            if (sinceCheck >= checkpointInterval) {
                sinceCheck = 0;
                checkpoint(phase, done, pairs);
            }
        };
        const uint8_t* bytes = packed.data();
        for (size_t key = 0; key + 1 < runStart.size(); ++key) {
            const uint8_t* at = bytes + runStart[key];
            const uint8_t* const end = bytes + runStart[key + 1];
            uint32_t slot = 0;
            while (at < end) {
                // Eight one-byte gaps at a time where they are (most gaps
                // of the common keys): no test per byte. Slots ascend
                // within a key, so the last one's bound holds for all.
                if (end - at >= 8 && held <= blockSize - 8) {
                    uint64_t word;
                    std::memcpy(&word, at, sizeof word);
                    if ((word & 0x8080808080808080u) == 0) {
                        uint32_t next[8];
                        for (int k = 0; k < 8; ++k) {
                            slot += static_cast<uint32_t>(at[k]);
                            next[k] = slot;
                        }
                        if (slot < limit) {
                            std::memcpy(buffer + held, next, sizeof next);
                            held += 8;
                            at += 8;
                            if (held == blockSize)
                                flush();
                            continue;
                        }
                        slot = next[0] - at[0];  // back to before the word
                    }
                }
                slot += gap_code::take(at, end);
                if (slot < limit) {
                    buffer[held++] = slot;
                    if (held == blockSize)
                        flush();
                }
            }
        }
        if (held)
            flush();
        checkpoint(phase, pairs, pairs);
    }

private:
    FlatArray<uint32_t> slots;      // 16- and 32-bit keys: the slots themselves
    FlatArray<uint8_t> packed;      // 8-bit keys: the gaps, key by key
    std::vector<uint64_t> runStart; // where each key's gaps begin in `packed`; the end last
    int64_t pairs = 0;
    uint32_t limit = 0;             // one past the image's largest slot
};

} // namespace vek_srm
