"""Times vek_srm_tools.segment: grey against the classes, colour against
grey, sweep() against segment(), threads and memory (other segmenters on
the same colour photograph: scripts/bench --peers).

usage: bash scripts/bench --function [--runs N] [--quick]
       bash scripts/bench --regions [--runs N] [--quick]

Prints a Markdown table of min / median / max seconds per case and the
ratios the function is held to. Every grey result is checked against the
class's: the same regions, so means at most one level apart (the function's
are truncated exact means, the class's truncated running means).
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import vek_srm
from vek_srm_tools import SAMPLE, read_image, segment, sweep


def scaled(image, shape, seed, noise=1.5):
    """An image resampled to shape (channels kept), with a little noise."""
    from skimage.transform import resize

    out = resize(
        image.astype(np.float64), shape, order=1, preserve_range=True, anti_aliasing=False
    )
    out += np.random.default_rng(seed).normal(0, noise, shape)
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


def grey_photo(side):
    return scaled(read_image(SAMPLE), (side, side), seed=1)


def colour_photo(side):
    from skimage.data import astronaut

    return scaled(astronaut(), (side, side, 3), seed=2)


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def spread(times):
    return f"{min(times):.3f} / {statistics.median(times):.3f} / {max(times):.3f}"


def by_class(image, q=32.0):
    s = vek_srm.SRM2D_u8(image, q)
    s.segment()
    return s.get_result()


def threads_throughput(images, workers):
    """Seconds to segment all images with `workers` threads."""
    parts = [images[k::workers] for k in range(workers)]
    start = time.perf_counter()
    pool = [
        threading.Thread(target=lambda part=part: [segment(i) for i in part]) for part in parts
    ]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return time.perf_counter() - start


PROBE = """
import sys
sys.path.insert(0, sys.argv[3])
from function import colour_photo, grey_photo, segment

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

side, colour = int(sys.argv[1]), sys.argv[2] == "1"
image = colour_photo(side) if colour else grey_photo(side)
# Making the photograph took temporaries: start the high-water mark again
# from what the process holds now.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
seg = segment(image, 32.0, channel_axis=-1 if colour else None)
print((status("VmHWM:") - before) / (side * side))
"""


def memory(side, colour):
    """Peak bytes per pixel that one call adds, outputs included, in a
    fresh process."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(
        [sys.executable, "-c", PROBE, str(side), "1" if colour else "0", here],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return float(out)


SWEEP_QS = (4, 8, 16, 32, 64, 128, 256, 512)


def sweep_row(grey, runs):
    """sweep() over 8 values of Q, which sorts the pairs once, against 8
    segment() calls; interleaved runs, the ratio of the medians."""
    separate, swept = [], []
    for _ in range(runs):
        separate += timed(lambda: [segment(grey, q) for q in SWEEP_QS], 1)
        swept += timed(lambda: sweep(grey, SWEEP_QS), 1)
    counts = [count for _, count in sweep(grey, SWEEP_QS)]
    assert counts == [segment(grey, q).count for q in SWEEP_QS], "sweep differs from segment"
    return (
        f"| sweep() of Q = {', '.join(map(str, SWEEP_QS))}, grey / 8 segment() calls | "
        f"{spread(swept)} / {spread(separate)} | {counts[0]} .. {counts[-1]} | "
        f"{statistics.median(swept) / statistics.median(separate):.2f}x |"
    )


REGIONS = (10, 100, 1000, 10000)


def load():
    """`uptime`'s load averages, as a string."""
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def regions_rows(photos, runs):
    """segment(regions=N) for several N against segment() at one Q (32),
    on each photograph; interleaved runs, the ratio of the medians. The
    merges column counts the searches' merges (the first sorts the pairs)."""
    from vek_srm_tools.segmentation import function, search

    merges = []

    def counted(engine, *args):
        class Counting:
            def merge(self, *a, **k):
                merges.append(None)
                return engine.merge(*a, **k)

        return search.search_q(Counting(), *args)

    print("| photograph | case | seconds min / median / max | regions | Q | merges | ratio |")
    print("|---|---|---|---|---|---|---|")
    for name, image in photos:
        cases = {None: lambda: segment(image)}
        for n in REGIONS:
            cases[n] = lambda n=n: segment(image, regions=n)
        times = {n: [] for n in cases}
        for _ in range(runs):
            for n, fn in cases.items():
                times[n] += timed(fn, 1)
        one = statistics.median(times[None])
        seg = segment(image)
        print(f"| {name} | one Q | {spread(times[None])} | {seg.count} | 32 | 1 | 1.00x |")
        for n in REGIONS:
            merges.clear()
            function.search_q, before = counted, function.search_q
            try:
                seg = segment(image, regions=n)
            finally:
                function.search_q = before
            print(
                f"| {name} | regions={n} | {spread(times[n])} | {seg.count} | {seg.q:.4g} | "
                f"{len(merges)} | {statistics.median(times[n]) / one:.2f}x |"
            )


def regions_main(argv=None):
    p = argparse.ArgumentParser(description="segment(regions=N) against one Q")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--side", type=int, default=4096, help="side of the benchmark's photograph")
    args = p.parse_args(argv)
    print(f"{args.runs} runs, {os.cpu_count()} cores, load average {load()}\n")
    regions_rows(
        [
            ("camera.png 512 x 512", read_image(SAMPLE)),
            (f"grey photo {args.side} x {args.side}", grey_photo(args.side)),
        ],
        args.runs,
    )
    print(f"\nload average at the end {load()}")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--side", type=int, default=4096, help="side of the square photographs")
    args = p.parse_args(argv)

    grey = grey_photo(args.side)
    rgb = colour_photo(args.side)
    rgb_grey = np.ascontiguousarray(rgb[..., 1])
    difference = segment(grey).means.astype(np.int16) - by_class(grey)
    assert ((difference == 0) | (difference == 1)).all(), "function differs from class"
    mp = args.side * args.side / 1e6

    # Interleaved, so that a slow spell of the machine hits every case.
    cases = {
        "class": lambda: by_class(grey),
        "function grey": lambda: segment(grey),
        "function RGB": lambda: segment(rgb, channel_axis=-1),
        "function grey, same photo": lambda: segment(rgb_grey),
    }
    times = {name: [] for name in cases}
    for _ in range(args.runs):
        for name, fn in cases.items():
            times[name] += timed(fn, 1)
    med = {name: statistics.median(t) for name, t in times.items()}
    count_grey = segment(grey).count
    count_rgb = segment(rgb, channel_axis=-1).count

    print(
        f"photographs {args.side} x {args.side} ({mp:.1f} MP), {args.runs} runs, "
        f"{os.cpu_count()} cores\n"
    )
    print("| case | seconds min / median / max | regions | ratio |")
    print("|---|---|---|---|")
    print(f"| class construct + segment() + get_result(), grey | {spread(times['class'])} | | |")
    print(
        f"| segment(), grey, with labels | {spread(times['function grey'])} | {count_grey} "
        f"| {med['function grey'] / med['class']:.2f}x the class |"
    )
    print(
        f"| segment(), grey (green channel of the colour photo) | "
        f"{spread(times['function grey, same photo'])} | | |"
    )
    print(
        f"| segment(), RGB | {spread(times['function RGB'])} | {count_rgb} | "
        f"{med['function RGB'] / med['function grey, same photo']:.2f}x grey |"
    )

    print(sweep_row(grey, args.runs))
    print()
    regions_rows([(f"grey photo {args.side} x {args.side}", grey)], args.runs)
    print()
    print("| case | seconds min / median / max | regions | ratio |")
    print("|---|---|---|---|")

    tiles = [
        np.ascontiguousarray(grey[y : y + args.side // 2, x : x + args.side // 2])
        for y in (0, args.side // 2)
        for x in (0, args.side // 2)
    ] * 2
    one = min(threads_throughput(tiles, 1) for _ in range(2))
    two = min(threads_throughput(tiles, 2) for _ in range(2))
    print(
        f"| 8 images of {mp / 4:.1f} MP, 1 thread / 2 threads | {one:.3f} / {two:.3f} | | "
        f"throughput {one / two:.2f}x |"
    )
    print(
        f"| peak memory added, grey uint8 2-D, outputs included | "
        f"{memory(args.side, False):.1f} B/px | | |"
    )
    print(
        f"| peak memory added, RGB uint8 2-D, outputs included | "
        f"{memory(args.side, True):.1f} B/px | | |"
    )


if __name__ == "__main__":
    main()
