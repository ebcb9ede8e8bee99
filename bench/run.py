"""Times vek_srm against the straightforward design and against the engine
before its latest round of work, side by side.

usage: scripts/bench [--quick] [--runs N] [--no-memory] [--no-previous]
                     [--no-baseline] [--only TEXT]
       scripts/bench --peers [--quick] [--runs N] [--no-others] [--no-memory]
                     [--no-previous] [--no-baseline]
       scripts/bench --adversarial | --near-limit | --function [--runs N]
       scripts/bench --regions [--quick] [--runs N]
       scripts/bench --napari [--quick] [--runs N]
       scripts/bench --startup [--runs N]
       scripts/bench --chunked [--runs N] [--chunked-side N] [--chunked-size GB]
                     [--memory-limit GB] [--chunked-block N] [--drop-labels]

Builds the baseline (bench/baseline.hpp) and the previous engine (the
commit named in bench/previous.py) as modules of their own, makes the test
images, and prints Markdown tables: for each case min / median / max seconds
of construct + segment() + get_result() for the three, run in turn round by
round; the ratios of the medians and of the worst runs; page faults per run;
and the bytes per pixel that construction plus segment() add (measured by
the operating system, in a fresh process per case). Every result is checked
to equal the baseline's bit for bit (the previous engine's where the
baseline is not run). Then the engine's phases one by one with their page
faults, and the 2-D uint8 image given to scikit-image's felzenszwalb and
OpenCV's graph segmentation, the usual alternatives.

--adversarial times images built to be slow (bench/adversarial.py);
--near-limit an 8-bit volume of about 353 million voxels against one of 8
million (about 9 GB of memory, minutes); --function the function
(bench/function.py); --regions only its table of segment(regions=N)
against one Q on camera.png and the grey photograph; --napari how fast
napari's widget answers a new Q (bench/napari_speed.py, under xvfb-run
when there is no display); --startup how long the command takes to start
from the launcher (bench/startup.py; scripts/bench runs it on the host,
where the launcher runs).
--chunked segment_chunked on a Dask cluster of worker processes here: its
speed on one and two workers against one segment() call on a volume of
--chunked-side^3 voxels, and a volume of --chunked-size GB segmented out
of core by two workers of --memory-limit GB each (bench/chunked_speed.py).
"""

import argparse
import os
import pathlib
import platform
import subprocess
import sys
import time

import numpy as np

import previous
import vek_srm
from images import SCALE32, chain_row, photo, smooth_volume, smooth_volume_u8
from measure import BUILD, added_bytes_per_pixel, interleaved, ours, spread

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_modules(with_previous):
    """The baseline module, and the previous engine's or None."""
    source = previous.extract() if with_previous else None
    if with_previous and source is None:
        print(
            f"note: no git history here, so no column for the engine at {previous.COMMIT};"
            " scripts/bench extracts it on the host\n",
            file=sys.stderr,
        )
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT / "bench"),
            "-B",
            str(BUILD),
            "-G",
            "Ninja",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DSRM_PREVIOUS_SOURCE={source or ''}",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(BUILD)], check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(BUILD))
    import srm_baseline

    if source is None:
        return srm_baseline, None
    import srm_previous

    return srm_baseline, srm_previous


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


class Checker:
    """Compares every result of a case with the first one made (all columns
    must give the same bits), and counts mismatches."""

    def __init__(self):
        self.failures = 0

    def case(self, name, cls):
        reference = []

        def check(index, result):
            if not reference:
                reference.append(result)
            elif not np.array_equal(result, reference[0]):
                print(f"MISMATCH: {name} {cls.__name__} (column {index})", file=sys.stderr)
                self.failures += 1

        return check


def ratio(slow, fast):
    return f"{slow.median / fast.median:.2f}x / {slow.max / fast.max:.2f}x"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images, for a smoke test")
    parser.add_argument("--runs", type=int, default=5, help="runs per timing")
    parser.add_argument(
        "--no-others", action="store_true", help="with --peers: skip scikit-image and OpenCV"
    )
    parser.add_argument("--no-memory", action="store_true", help="skip the memory probes")
    parser.add_argument(
        "--no-previous", action="store_true", help="skip the previous engine's column"
    )
    parser.add_argument(
        "--no-baseline",
        action="store_true",
        help="skip the baseline (results are then checked against the previous engine)",
    )
    parser.add_argument(
        "--only", metavar="TEXT", help="only the cases whose name or class contains TEXT"
    )
    parser.add_argument(
        "--adversarial", action="store_true", help="only time the adversarial images at two sizes"
    )
    parser.add_argument(
        "--near-limit",
        action="store_true",
        help="only time an 8-bit volume near the size limit (about 9 GB)",
    )
    parser.add_argument(
        "--peers",
        action="store_true",
        help="only time vek_srm (function and classes) against the baseline, the"
        " previous engine, scikit-image and OpenCV on a photograph, a volume"
        " and a colour photograph, side by side; then the engine's phases",
    )
    parser.add_argument(
        "--function",
        action="store_true",
        help="only time vek_srm_tools.segment: grey against the classes, colour,"
        " sweep(), threads and memory",
    )
    parser.add_argument(
        "--regions",
        action="store_true",
        help="only time segment(regions=N) for several N against one Q, on camera.png and"
        " the function's grey photograph",
    )
    parser.add_argument(
        "--napari",
        action="store_true",
        help="only time napari's widget: from a new Q to the first visible update and to the"
        " full result, and the event loop's longest stall",
    )
    parser.add_argument(
        "--startup",
        action="store_true",
        help="only time the command's start-up from the launcher: --version and a small PNG",
    )
    parser.add_argument(
        "--chunked",
        action="store_true",
        help="only time segment_chunked on a local Dask cluster: speed on 1 and 2 workers,"
        " and a volume out of core on workers of limited memory",
    )
    parser.add_argument(
        "--chunked-side",
        type=int,
        default=384,
        metavar="N",
        help="with --chunked: the side of the speed volume (default 384)",
    )
    parser.add_argument(
        "--chunked-size",
        type=float,
        default=12.0,
        metavar="GB",
        help="with --chunked: the size of the out-of-core volume (default 12; 0 skips it)",
    )
    parser.add_argument(
        "--memory-limit",
        type=float,
        default=1.5,
        metavar="GB",
        help="with --chunked: each worker's memory limit out of core (default 1.5)",
    )
    parser.add_argument(
        "--chunked-block",
        type=int,
        default=256,
        metavar="N",
        help="with --chunked: the blocks' side out of core (default 256)",
    )
    parser.add_argument(
        "--chunked-folder",
        metavar="PATH",
        default=str(ROOT / "build" / "chunked"),
        help="with --chunked: where its volumes and labels go (default build/chunked)",
    )
    parser.add_argument(
        "--drop-labels",
        action="store_true",
        help="with --chunked: out of core, segment every block again (keep_labels=False)",
    )
    args = parser.parse_args(argv)

    if args.startup:
        import startup

        return startup.main(["--runs", str(args.runs)])

    if args.chunked:
        import chunked_speed

        options = ["--runs", str(args.runs), "--chunked-side", str(args.chunked_side)]
        options += ["--chunked-size", str(args.chunked_size)]
        options += ["--memory-limit", str(args.memory_limit)]
        options += ["--chunked-block", str(args.chunked_block)]
        options += ["--chunked-folder", args.chunked_folder]
        options += ["--drop-labels"] if args.drop_labels else []
        options += ["--no-speed"] if args.chunked_side == 0 else []
        options += ["--no-out-of-core"] if args.chunked_size == 0 else []
        return chunked_speed.main(options)

    if args.napari:
        import napari_speed

        return napari_speed.main(["--runs", str(args.runs)] + (["--quick"] if args.quick else []))

    if args.regions:
        import function

        return function.regions_main(
            ["--runs", str(args.runs)] + (["--side", "1024"] if args.quick else [])
        )

    if args.function:
        import function

        return function.main(
            ["--runs", str(args.runs)] + (["--side", "1024"] if args.quick else [])
        )

    if args.adversarial:
        from adversarial import adversarial

        return adversarial(args.runs)
    baseline, before = build_modules(not args.no_previous)
    print(
        f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
        f"{cpu_name()}; Python {platform.python_version()}, NumPy {np.__version__}; "
        f"pages: {os.environ.get('VEK_SRM_PAGES', 'by access')}; {args.runs} runs; "
        f"{time.strftime('%Y-%m-%d %H:%M')}, load average {os.getloadavg()[0]:.1f}\n"
    )
    if args.near_limit:
        return near_limit(baseline, before, args.runs)
    if args.peers:
        import peers

        images = peers.make_images(args.quick)
        failures = peers.compare(
            images,
            args.runs,
            previous.COMMIT if before else None,
            not args.no_baseline,
            not args.no_others,
            not args.no_memory,
        )
        phases(
            baseline,
            [(name.split()[0], image) for name, kind, image in images if kind != "colour"],
            args.runs,
        )
        print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
        return 1 if failures else 0

    checker = Checker()
    all_cases = cases(args.quick)
    chosen = [c for c in all_cases if not args.only or args.only in f"{c[0]} {c[1].__name__}"]
    print("Seconds, min / median / max; ratios of the medians / of the worst runs.\n")
    print("| case | class | baseline s | previous s | vek_srm s | vs baseline | vs previous |")
    print("|---|---|---|---|---|---|---|")
    rows = []
    for name, cls, image, q, with_baseline in chosen:
        with_baseline = with_baseline and not args.no_baseline
        fns = []
        if with_baseline:
            fns.append(("baseline", lambda: baseline.segment(image, q)))
        if before is not None:
            fns.append(("previous", lambda: ours(getattr(before, cls.__name__), image, q)))
        fns.append(("vek_srm", lambda: ours(cls, image, q)))
        found = dict(
            zip(
                [f[0] for f in fns],
                interleaved([f[1] for f in fns], args.runs, checker.case(name, cls)),
            )
        )
        base, prev, new = found.get("baseline"), found.get("previous"), found["vek_srm"]
        print(
            f"| {name} | {cls.__name__} | {base.cell() if base else 'n/a'} |"
            f" {prev.cell() if prev else 'n/a'} | {new.cell()} |"
            f" {ratio(base, new) if base else 'n/a'} | {ratio(prev, new) if prev else 'n/a'} |",
            flush=True,
        )
        rows.append((name, cls, image, q, with_baseline, found))

    print(
        "\nPage faults per run (median) and the peak memory that construction plus"
        " segment() add, in bytes per pixel.\n"
    )
    print(
        "| case | class | faults baseline | faults previous | faults vek_srm |"
        " bytes/pixel baseline | bytes/pixel previous | bytes/pixel vek_srm |"
    )
    print("|---|---|---|---|---|---|---|---|")
    for name, cls, image, q, with_baseline, found in rows:
        memory = {}
        if not args.no_memory:
            call = f"import vek_srm; s = vek_srm.{cls.__name__}(image, {q}); s.segment()"
            memory["vek_srm"] = added_bytes_per_pixel(image, call)
            if before is not None:
                memory["previous"] = added_bytes_per_pixel(
                    image, call.replace("vek_srm", "srm_previous")
                )
            if with_baseline:
                memory["baseline"] = added_bytes_per_pixel(
                    image, f"import srm_baseline; srm_baseline.segment(image, {q})"
                )
        cells = [
            f"{found[k].faults:,.0f}" if k in found else "n/a"
            for k in ("baseline", "previous", "vek_srm")
        ]
        cells += [
            f"{memory[k]:.1f}" if k in memory else "n/a"
            for k in ("baseline", "previous", "vek_srm")
        ]
        print(f"| {name} | {cls.__name__} | " + " | ".join(cells) + " |", flush=True)

    if args.only:
        return 1 if checker.failures else 0
    photo_cases = [c for c in all_cases if c[0].startswith("photo")]
    image = photo_cases[0][2]
    volume = next(c[2] for c in all_cases if c[1] is vek_srm.SRM3D_u16)
    phases(baseline, [("photo", image), ("volume", volume)], args.runs)

    print(
        f"\nOrdering the pairs alone, {image.size / 1e6:.1f} MP photograph "
        f"(median of {args.runs}):\n"
    )
    print("| class | baseline s | vek_srm s | ratio |")
    print("|---|---|---|---|")
    for _, cls, img, _, _ in photo_cases:
        times = [baseline.order_seconds(img) for _ in range(args.runs)]
        plain = sorted(t[0] for t in times)[len(times) // 2]
        fast = sorted(t[1] for t in times)[len(times) // 2]
        print(f"| {cls.__name__} | {plain:.3f} | {fast:.3f} | {plain / fast:.1f}x |", flush=True)

    s = vek_srm.SRM2D_u8(image, 32.0)
    s.segment()
    t, _ = spread(s.get_result, args.runs)
    print(f"\nget_result() alone, {image.size / 1e6:.1f} MP uint8: {t.median:.4f} s")

    if checker.failures:
        print(f"{checker.failures} results differ", file=sys.stderr)
    return 1 if checker.failures else 0


def phases(baseline, images, runs, mappings=("plain", "huge")):
    """The engine's steps timed one by one, by default with plain pages (what
    the engine mostly chooses) and with huge pages, run in turn."""
    print(
        f"\nThe engine's phases (median of {runs}; seconds and page faults), with the"
        f" tables {' or '.join(mappings)}:\n"
    )
    print("| image | phase | " + " | ".join(f"{m} s | {m} faults" for m in mappings) + " |")
    print("|---|---|" + "---|---|" * len(mappings))
    for label, image in images:
        table = {}
        for _ in range(runs):
            for m in mappings:
                for name, seconds, faults in baseline.phase_seconds(image, 32.0, m):
                    table.setdefault(name, {}).setdefault(m, []).append((seconds, faults))
        for name, by_mapping in table.items():
            cells = []
            for m in mappings:
                seconds = sorted(s for s, _ in by_mapping[m])[len(by_mapping[m]) // 2]
                faults = sorted(f for _, f in by_mapping[m])[len(by_mapping[m]) // 2]
                cells.append(f"{seconds:.3f} | {faults:,}")
            print(
                f"| {label} {image.size / 1e6:.1f} M | {name} | " + " | ".join(cells) + " |",
                flush=True,
            )


def near_limit(baseline, before, runs):
    """Time per voxel of a volume just under the size limit against one of 8
    million voxels of the same kind, for the previous engine and vek_srm;
    then the engine's phases on the large volume."""
    rng = np.random.default_rng(353)
    print(
        "| volume | voxels | previous s | vek_srm s | vs previous |"
        " previous ns/voxel | vek_srm ns/voxel |"
    )
    print("|---|---|---|---|---|---|---|")
    failures = 0
    per_voxel = {}
    shapes = [(200, 200, 200), (700, 710, 710)]
    for shape in shapes:
        image = smooth_volume_u8(shape, rng)
        fns = ([lambda: ours(before.SRM3D_u8, image, 32.0)] if before else []) + [
            lambda: ours(vek_srm.SRM3D_u8, image, 32.0)
        ]
        reference = []

        def check(_, result):
            nonlocal failures
            if not reference:
                reference.append(result)
            elif not np.array_equal(result, reference[0]):
                print(f"MISMATCH: near-limit volume {shape}", file=sys.stderr)
                failures += 1

        spreads = interleaved(fns, runs, check)
        reference.clear()
        new = spreads[-1]
        prev = spreads[0] if before else None
        ns = [f"{s.median / image.size * 1e9:.0f}" if s else "n/a" for s in (prev, new)]
        per_voxel[shape] = [s.median / image.size if s else None for s in (prev, new)]
        print(
            f"| {'x'.join(map(str, shape))} | {image.size:,} |"
            f" {prev.cell() if prev else 'n/a'} | {new.cell()} |"
            f" {ratio(prev, new) if prev else 'n/a'} | {ns[0]} | {ns[1]} |",
            flush=True,
        )
        if shape != shapes[-1]:
            del image  # the large one stays for the phases
    small, large = per_voxel.values()
    growth = [f"{b / a:.2f}" if a else "n/a" for a, b in zip(small, large)]
    print(f"\ntime per voxel, large over small: previous {growth[0]}, vek_srm {growth[1]}")
    phases(baseline, [("volume", image)], 1, mappings=("plain",))
    return 1 if failures else 0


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
