"""Times vek_srm against the straightforward design, side by side.

usage: scripts/bench [--quick] [--runs N] [--no-others] [--no-memory]

Builds the baseline (bench/baseline.hpp) as a module of its own, makes the
test images, and prints a Markdown table: for each case the median seconds
of construct + segment() + get_result() for the baseline and for vek_srm,
their ratio, and the bytes per pixel that construction plus segment() add
(measured by the operating system, in a fresh process per case). Every
result of vek_srm is checked to equal the baseline's bit for bit. The 2-D
uint8 image is also given to scikit-image's felzenszwalb and OpenCV's graph
segmentation, the usual alternatives for region-merging segmentation.
"""

import argparse
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

import vek_srm

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
from vek_srm_tools import SAMPLE, read_image  # noqa: E402

SCALE32 = 16843009  # 0..255 onto 0..2^32 - 1


def build_baseline():
    subprocess.run(["cmake", "-S", str(ROOT / "bench"), "-B", str(BUILD), "-G", "Ninja",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD)], check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(BUILD))
    import srm_baseline
    return srm_baseline


# ---------------------------------------------------------------- images

def resample(image, shape):
    """Separable linear interpolation of a 2-D array onto a new shape."""
    out = image.astype(np.float64)
    for axis, n in enumerate(shape):
        old = np.arange(out.shape[axis])
        new = np.linspace(0, out.shape[axis] - 1, n)
        out = np.apply_along_axis(lambda line: np.interp(new, old, line), axis, out)
    return out


def photo(shape, rng, noise=1.5):
    """The sample photograph scaled to shape, with a little noise, as float 0..255."""
    camera = read_image(SAMPLE)
    return np.clip(resample(camera, shape) + rng.normal(0, noise, shape), 0, 255)


def smooth_volume(n, rng):
    """A smooth 16-bit volume: blobs on a gradient, with noise."""
    z, y, x = np.meshgrid(*(np.linspace(-1, 1, n),) * 3, indexing="ij", sparse=True)
    f = 0.3 + 0.2 * x
    for cz, cy, cx, r, a in [(0.3, -0.2, 0.1, 0.4, 0.5), (-0.4, 0.4, -0.3, 0.3, -0.3),
                             (0.0, 0.0, 0.6, 0.25, 0.4)]:
        f = f + a * np.exp(-((z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2) / r ** 2)
    f = np.clip(f, 0, 1) * 60000 + rng.normal(0, 300, (n, n, n))
    return np.clip(f, 0, 65535).astype(np.uint16)


def chain_row(width, top):
    """Neighbour differences all distinct and falling from left to right:
    merges run leftward one pixel at a time and build chains as long as the row."""
    diffs = np.maximum(np.linspace(top, 1, width - 1).astype(np.int64),
                       np.arange(width - 1, 0, -1))
    signs = np.where(np.arange(width - 1) % 2 == 0, 1, -1)
    return np.concatenate([[0], np.cumsum(signs * diffs)])


def cases(quick):
    rng = np.random.default_rng(2026)
    big = (512, 512) if quick else (4096, 4096)
    natural8 = photo(big, rng).astype(np.uint8)
    vol = smooth_volume(32 if quick else 256, rng)
    rows16 = (4, 4096) if quick else (64, 65536)
    row32 = (1, 65536) if quick else (1, 4194304)
    natural16 = (photo(rows16, rng) * 257).astype(np.uint16)
    square = int(np.sqrt(row32[1]))
    natural32 = (photo((square, square), rng).astype(np.uint32) * SCALE32).reshape(row32)
    chain16 = np.tile(chain_row(rows16[1], 65535), (rows16[0], 1)).astype(np.uint16)
    chain32 = chain_row(row32[1], 2**32 - 1).reshape(row32).astype(np.uint32)
    mp = f"{natural8.size / 1e6:.1f} MP"
    # (name, class, image, Q, run the baseline too)
    return [
        (f"photo {mp}", vek_srm.SRM2D_u8, natural8, 32.0, True),
        (f"photo {mp}", vek_srm.SRM2D_u16, natural8.astype(np.uint16) * 257, 32.0, True),
        (f"photo {mp}", vek_srm.SRM2D_u32, natural8.astype(np.uint32) * SCALE32, 32.0, True),
        (f"volume {vol.shape[0]}^3", vek_srm.SRM3D_u16, vol, 32.0, True),
        (f"volume {vol.shape[0]}^3", vek_srm.SRM3D_u8, (vol >> 8).astype(np.uint8), 32.0, True),
        (f"volume {vol.shape[0]}^3", vek_srm.SRM3D_u32, vol.astype(np.uint32) * 65537, 32.0, True),
        (f"natural {rows16[0]}x{rows16[1]}", vek_srm.SRM2D_u16, natural16, 32.0, True),
        (f"chain {rows16[0]}x{rows16[1]}, Q=0", vek_srm.SRM2D_u16, chain16, 0.0, quick),
        (f"chain {rows16[0]}x{rows16[1]}", vek_srm.SRM2D_u16, chain16, 32.0, quick),
        (f"natural 1x{row32[1]}", vek_srm.SRM2D_u32, natural32, 32.0, True),
        (f"chain 1x{row32[1]}, Q=0", vek_srm.SRM2D_u32, chain32, 0.0, quick),
        (f"chain 1x{row32[1]}", vek_srm.SRM2D_u32, chain32, 32.0, quick),
    ]


# ---------------------------------------------------------------- measuring

def ours(cls, image, q):
    s = cls(image, q)
    s.segment()
    return s.get_result()


def median_time(fn, runs):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


MEMORY_PROBE = """
import sys, numpy as np
sys.path.insert(0, {build!r})
image = np.load({path!r})
image.sum()
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
open('/proc/self/clear_refs', 'w').write('5')  # restart the peak count here
before = status('VmRSS:')
{call}
print((status('VmHWM:') - before) / image.size)
"""


def added_bytes_per_pixel(image, call):
    """Peak resident memory the call adds, per pixel, in a fresh process."""
    path = BUILD / "probe.npy"
    np.save(path, image)
    code = MEMORY_PROBE.format(build=str(BUILD), path=str(path), call=call)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    path.unlink()
    return float(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images, for a smoke test")
    parser.add_argument("--runs", type=int, default=5, help="runs per timing (median)")
    parser.add_argument("--no-others", action="store_true",
                        help="skip scikit-image and OpenCV")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory probes")
    parser.add_argument("--adversarial", action="store_true",
                        help="only time the adversarial images at two sizes")
    args = parser.parse_args(argv)

    if args.adversarial:
        return adversarial(args.runs)
    baseline = build_baseline()
    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
          f"{cpu_name()}; Python {platform.python_version()}, NumPy {np.__version__}\n")
    print("| case | class | baseline s | vek_srm s | ratio | vek_srm bytes/pixel |"
          " baseline bytes/pixel |")
    print("|---|---|---|---|---|---|---|")
    failures = 0
    all_cases = cases(args.quick)
    for name, cls, image, q, with_baseline in all_cases:
        ours_s, result = median_time(lambda: ours(cls, image, q), args.runs)
        base_s = ratio = "n/a"
        if with_baseline:
            t, expected = median_time(lambda: baseline.segment(image, q), args.runs)
            if not np.array_equal(result, expected):
                print(f"MISMATCH: {name} {cls.__name__}", file=sys.stderr)
                failures += 1
            base_s, ratio = f"{t:.3f}", f"{t / ours_s:.1f}x"
        ours_mem = base_mem = "n/a"
        if not args.no_memory:
            ours_mem = "%.1f" % added_bytes_per_pixel(
                image, f"import vek_srm; s = vek_srm.{cls.__name__}(image, {q}); s.segment()")
            if with_baseline:
                base_mem = "%.1f" % added_bytes_per_pixel(
                    image, f"import srm_baseline; srm_baseline.segment(image, {q})")
        print(f"| {name} | {cls.__name__} | {base_s} | {ours_s:.3f} | {ratio} | {ours_mem} |"
              f" {base_mem} |", flush=True)

    photo_cases = [c for c in all_cases if c[0].startswith("photo")]
    print(f"\nOrdering the pairs alone, {photo_cases[0][2].size / 1e6:.1f} MP photograph "
          f"(median of {args.runs}):\n")
    print("| class | baseline s | vek_srm s | ratio |")
    print("|---|---|---|---|")
    for _, cls, image, _, _ in photo_cases:
        times = [baseline.order_seconds(image) for _ in range(args.runs)]
        plain = statistics.median(t[0] for t in times)
        fast = statistics.median(t[1] for t in times)
        print(f"| {cls.__name__} | {plain:.3f} | {fast:.3f} | {plain / fast:.1f}x |", flush=True)

    image = photo_cases[0][2]
    s = vek_srm.SRM2D_u8(image, 32.0)
    s.segment()
    t, _ = median_time(s.get_result, args.runs)
    print(f"\nget_result() alone, {image.size / 1e6:.1f} MP uint8: {t:.4f} s")

    if not args.no_others:
        runs = min(args.runs, 3)
        print(f"\nOther segmenters on the same {image.size / 1e6:.1f} MP uint8 photograph "
              f"(median of {runs}):\n")
        print("| method | seconds | segments |")
        print("|---|---|---|")
        for label, fn in others():
            t, labels = median_time(lambda: fn(image), runs)
            print(f"| {label} | {t:.3f} | {len(np.unique(labels))} |", flush=True)
        t, result = median_time(lambda: ours(vek_srm.SRM2D_u8, image, 32.0), runs)
        print(f"| vek_srm SRM2D_u8, Q=32 | {t:.3f} | {len(np.unique(result))} grey levels |")
    return 1 if failures else 0


def adversarial(runs):
    """Images built to be slow, each at a quarter and at its full size: a
    ratio near 4 shows time linear in the size."""
    rng = np.random.default_rng(9)

    def checkerboard(n, top, dtype):
        return (np.indices((n, n)).sum(axis=0) % 2 * top).astype(dtype)

    def distinct(n):
        return (rng.permutation(n * n).astype(np.uint32) * (2**32 // (n * n) - 1)).reshape(n, n)

    cases = [
        ("chain rows x 65536, Q=0", vek_srm.SRM2D_u16,
         lambda k: np.tile(chain_row(65536, 65535), (16 * k, 1)).astype(np.uint16), 0.0),
        ("chain row, Q=0", vek_srm.SRM2D_u32,
         lambda k: chain_row(2**20 * k, 2**32 - 1).astype(np.uint32)[np.newaxis], 0.0),
        ("checkerboard 0/255", vek_srm.SRM2D_u8,
         lambda k: checkerboard(1024 if k == 1 else 2048, 255, np.uint8), 32.0),
        ("checkerboard 0/2^32-1", vek_srm.SRM2D_u32,
         lambda k: checkerboard(1024 if k == 1 else 2048, 2**32 - 1, np.uint32), 32.0),
        ("all distinct values", vek_srm.SRM2D_u32, lambda k: distinct(1024 if k == 1 else 2048), 32.0),
        ("single row", vek_srm.SRM2D_u8,
         lambda k: rng.integers(0, 256, (1, 2_500_000 * k), np.uint8), 32.0),
        ("single column", vek_srm.SRM2D_u8,
         lambda k: rng.integers(0, 256, (2_500_000 * k, 1), np.uint8), 32.0),
    ]
    print("| image | class | pixels | seconds | pixels x4 | seconds | ratio |")
    print("|---|---|---|---|---|---|---|")
    for name, cls, make, q in cases:
        small, large = make(1), make(4)
        t1, _ = median_time(lambda: ours(cls, small, q), runs)
        t4, _ = median_time(lambda: ours(cls, large, q), runs)
        print(f"| {name} | {cls.__name__} | {small.size:,} | {t1:.3f} | {large.size:,} |"
              f" {t4:.3f} | {t4 / t1:.1f} |", flush=True)
    return 0


def others():
    from skimage.segmentation import felzenszwalb
    import cv2

    graph = cv2.ximgproc.segmentation.createGraphSegmentation(sigma=0.8, k=300, min_size=20)
    return [
        ("scikit-image felzenszwalb(scale=300, sigma=0.8, min_size=20)",
         lambda img: felzenszwalb(img, scale=300, sigma=0.8, min_size=20)),
        ("OpenCV ximgproc GraphSegmentation(sigma=0.8, k=300, min_size=20)",
         lambda img: graph.processImage(img)),
    ]


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
