// How many threads a call uses, and running work in two parts.
//
// A call uses a second thread only for work whose parts can be computed
// apart with the same result (the pair sort, setting up the regions,
// faulting in the memory of large tables), and only while no other call of
// this module is running: a program that already keeps both cores busy
// with one call each is never slowed by a third and fourth thread. Setting
// the environment variable VEK_SRM_THREADS=1 keeps every call on its
// calling thread.
//
// The count of running calls is kept per loaded module (each Python
// extension module holds its own copy of these headers).
#pragma once

#include <atomic>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "checkpoint.hpp"

namespace vek_srm {

// 2 on a machine of two or more cores, unless VEK_SRM_THREADS says 1.
inline int threadLimit()
{
    static const int limit = [] {
        const char* setting = std::getenv("VEK_SRM_THREADS");
        if (setting != nullptr && setting[0] == '1' && setting[1] == '\0')
            return 1;
        return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    }();
    return limit;
}

// Marks a call as running for as long as it lives.
class RunningCall {
public:
    RunningCall() : others(running().fetch_add(1, std::memory_order_relaxed)) {}
    ~RunningCall() { running().fetch_sub(1, std::memory_order_relaxed); }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

    // The threads this call may use: all there are while it is alone.
    int threads() const { return others == 0 ? threadLimit() : 1; }

private:
    static std::atomic<int>& running()
    {
        static std::atomic<int> count{0};
        return count;
    }

    int others;
};

// Runs part(0, checkpoint) on the calling thread and, when parts is 2,
// part(1, Checkpoint()) on a second thread at the same time; returns when
// both are done. Only the calling thread reports progress or can be
// stopped: a caller's checkpoint may call back into an interpreter bound to
// that thread. When the first part throws, the second is waited for before
// the exception leaves. The second part must not throw. Without a thread
// to be had, the parts run one after the other.
template <class Part>
void inParts(int parts, const Checkpoint& checkpoint, Part&& part)
{
    if (parts < 2) {
        part(0, checkpoint);
        return;
    }
    std::thread worker;
    try {
        worker = std::thread([&part] { part(1, Checkpoint()); });
    } catch (const std::system_error&) {
        part(0, checkpoint);
        part(1, Checkpoint());
        return;
    }
    try {
        part(0, checkpoint);
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
}

} // namespace vek_srm
