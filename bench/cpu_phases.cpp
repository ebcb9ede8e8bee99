// The engine's four steps timed one by one in CPU time of the calling
// thread, side by side with the previous engine (bench/previous.py), on a
// raw image file. CPU time, unlike the time on the clock, hardly moves when
// other jobs share the machine, so small differences show; the calling
// thread's time is the critical path when the sort runs in two bands.
//
//   python3 bench/previous.py     # extracts the previous engine
//   scripts/env bash -c 'cd bench && ../build/venv/bin/python -c "
//   import numpy as np; from images import photo, smooth_volume
//   rng = np.random.default_rng(2026)
//   photo((4096, 4096), rng).astype(np.uint8).tofile(\"../build/photo.u8\")
//   smooth_volume(256, rng).tofile(\"../build/volume.u16\")"'
//   scripts/env g++ -std=c++20 -O3 -DNDEBUG -ffp-contract=off -pthread
//       -Isrc/engine -Ibuild bench/cpu_phases.cpp -o build/cpu_phases   (one line)
//   scripts/env build/cpu_phases 7 build/photo.u8 u8 4096 4096
//   scripts/env build/cpu_phases 3 build/volume.u16 u16 256 256 256
//
// VEK_SRM_THREADS=1 in the environment keeps the new engine on one thread.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <vek_srm/segmenter.hpp>

#include "bench/previous/engine/srm.hpp"

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class Segmenter>
std::array<double, 4> phases(Segmenter& s)
{
    std::array<double, 4> t{};
    double start = cpuSeconds();
    auto mark = [&](int k) {
        const double now = cpuSeconds();
        t[k] = now - start;
        start = now;
    };
    s.initializeRegions();
    mark(0);
    s.initializeNeighbors();
    mark(1);
    s.mergeAllNeighbors();
    mark(2);
    s.updateAverages();
    mark(3);
    return t;
}

double median(std::vector<double> x)
{
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

template <class T, int N>
int compare(const char* file, const std::array<int32_t, N>& shape, int runs)
{
    size_t n = 1;
    for (const int32_t extent : shape)
        n *= static_cast<size_t>(extent);
    std::vector<T> image(n);
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(image.data()),
                 static_cast<std::streamsize>(n * sizeof(T)))) {
        std::fprintf(stderr, "%s: cannot read %zu pixels\n", file, n);
        return 1;
    }
    std::vector<std::array<double, 4>> before, after;
    std::vector<T> a(n), b(n);
    for (int run = 0; run < runs; ++run) {
        // Each engine's tables go before the other's are sized: memory still
        // held by one would make the other's first touch dearer.
        {
            vek_srm_previous::Segmenter<T, N> previous(image.data(), shape, 32.0);
            before.push_back(phases(previous));
            previous.truncatedMeans(a.data());
        }
        {
            vek_srm::Segmenter<T, N> current(image.data(), shape, 32.0);
            after.push_back(phases(current));
            current.truncatedMeans(b.data());
        }
        if (a != b) {
            std::fprintf(stderr, "%s: the results differ\n", file);
            return 1;
        }
    }
    const char* names[] = {"initialise", "sort", "merge pass", "spread"};
    std::printf("| phase | previous CPU s | vek_srm CPU s | ratio |\n|---|---|---|---|\n");
    for (int k = 0; k < 4; ++k) {
        std::vector<double> x, y;
        for (int run = 0; run < runs; ++run) {
            x.push_back(before[run][k]);
            y.push_back(after[run][k]);
        }
        std::printf("| %s | %.4f | %.4f | %.2fx |\n", names[k], median(x), median(y),
                    median(x) / median(y));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string type = argc > 3 ? argv[3] : "";
    if (argc == 6 && type == "u8")
        return compare<uint8_t, 2>(argv[2], {std::atoi(argv[4]), std::atoi(argv[5])},
                                   std::atoi(argv[1]));
    if (argc == 7 && type == "u16")
        return compare<uint16_t, 3>(argv[2],
                                    {std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])},
                                    std::atoi(argv[1]));
    std::fprintf(stderr, "usage: cpu_phases RUNS FILE u8 HEIGHT WIDTH\n"
                         "       cpu_phases RUNS FILE u16 DEPTH HEIGHT WIDTH\n");
    return 2;
}
