// Checkpoints: how a long segmentation lets its caller report progress and
// stop it.
//
// The engine calls the checkpoint between chunks of a few million steps of
// work, never inside the per-pixel loops, so the call costs nothing
// measurable however slow the caller's side is. A caller that wants the run
// to stop (a pending Ctrl-C, a cancelled job) answers false; the engine then
// throws Interrupted and unwinds, releasing what the run allocated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>

namespace vek_srm {

// Thrown by a checkpoint whose caller asked the run to stop.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "segmentation interrupted"; }
};

// Steps of work between two checkpoints: a few milliseconds on any machine,
// far below the second a person waits for Ctrl-C to take effect.
inline constexpr int64_t checkpointInterval = int64_t{1} << 20;

class Checkpoint {
public:
    // Returns false to stop the run; `done` is the share of the whole
    // segmentation finished so far, from 0 to 1.
    using Callback = bool (*)(void* context, double done);

    Checkpoint() = default;
    Checkpoint(Callback callback, void* context) : callback(callback), context(context) {}

    // Announces that `steps` of a phase of `total` steps are done. Phases
    // are the segmentation's four steps, weighted by their usual cost.
    void operator()(int phase, int64_t steps, int64_t total) const
    {
        if (callback == nullptr)
            return;
        static constexpr double start[] = {0.0, 0.1, 0.4, 0.95, 1.0};
        const double within =
            total > 0 ? static_cast<double>(steps) / static_cast<double>(total) : 1.0;
        const double done =
            start[phase] + (start[phase + 1] - start[phase]) * std::min(within, 1.0);
        if (!callback(context, done))
            throw Interrupted();
    }

private:
    Callback callback = nullptr;
    void* context = nullptr;
};

// The phases, in the order a segmentation runs them.
enum Phase : int { initializing = 0, sortingPairs = 1, merging = 2, spreadingMeans = 3 };

// Runs body(begin, end) over [0, count) in chunks of checkpointInterval,
// passing a checkpoint between chunks.
template <class Body>
void inChunks(int64_t count, const Checkpoint& checkpoint, Phase phase, Body&& body)
{
    for (int64_t begin = 0; begin < count; begin += checkpointInterval) {
        const int64_t end = std::min(count, begin + checkpointInterval);
        body(begin, end);
        checkpoint(phase, end, count);
    }
}

} // namespace vek_srm
