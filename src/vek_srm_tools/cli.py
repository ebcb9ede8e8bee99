"""The vek-srm command: segment image files, one or a folder at a time."""

import argparse
import concurrent.futures
import os
import pathlib
import sys
import time
import traceback

import numpy as np

from . import images, pictures, stats

OK, SOME_FAILED, USAGE = 0, 1, 2


class Failure(Exception):
    """An error to report in one line, without a traceback."""


def parser():
    p = argparse.ArgumentParser(
        prog="vek-srm",
        description="Statistical Region Merging of grey-level images and volumes.",
        epilog="Exit codes: 0 success, 1 some files failed, 2 usage error.")
    p.add_argument("--debug", action="store_true", help="show tracebacks of errors")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    seg = sub.add_parser(
        "segment", help="segment an image file, or every image of a folder",
        description="Segments IN into OUT. Reads PNG, JPEG, TIFF (a multi-page TIFF is a "
                    "volume) and .npy (2-D or 3-D); writes the format OUT's suffix names, "
                    "keeping the bit depth. With a folder IN, OUT is a folder and every "
                    "image in IN is segmented into it with the same name.")
    seg.add_argument("input", metavar="IN")
    seg.add_argument("output", metavar="OUT")
    seg.add_argument("-q", type=float, default=32.0, metavar="Q",
                     help="complexity: smaller merges more (default 32)")
    seg.add_argument("--rescale", action="store_true",
                     help="map signed, float or 64-bit pixels linearly onto uint16")
    seg.add_argument("--compare", metavar="FILE.png",
                     help="also write input, segmentation and boundaries side by side")
    seg.add_argument("--stats", action="store_true",
                     help="print the number of regions, their sizes and the time taken")
    seg.add_argument("--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                     help="worker processes for a folder (default: one per core)")

    demo = sub.add_parser("demo", help="segment the sample photograph that comes with vek-srm",
                          description="Writes the sample photograph, its segmentation and "
                                      "the comparison picture into FOLDER.")
    demo.add_argument("folder", metavar="FOLDER", nargs="?", default="vek-srm-demo")
    demo.add_argument("-q", type=float, default=32.0, metavar="Q",
                      help="complexity: smaller merges more (default 32)")
    return p


def load(path, rescale, notices):
    image = images.read_image(path, notices)
    try:
        images.segmenter_for(image)
    except images.UnsupportedImage:
        if not rescale or image.dtype.kind not in "biuf" or image.ndim not in (2, 3):
            raise
        image = images.rescale(image)
    return image


def segment_file(source, target, q, rescale=False, compare=None, want_stats=False):
    """Segments one file; returns (notices, statistics text or None)."""
    notices = []
    image = load(source, rescale, notices)
    start = time.perf_counter()
    result = images.segment_array(image, q)
    seconds = time.perf_counter() - start
    images.write_image(target, result)
    if compare:
        pictures.save_comparison(compare, image, result)
    return notices, stats.describe(result, seconds) if want_stats else None


def segment_job(job):
    """One file of a batch, (source, target, q, rescale): never raises, and
    returns (source, notices, error text or None)."""
    source, target, q, rescale = job
    try:
        notices, _ = segment_file(source, target, q, rescale)
        return source, notices, None
    except images.UnsupportedImage as e:
        return source, [], str(e)
    except Exception as e:
        return source, [], f"{type(e).__name__}: {e}"


def progress(done, total, failed):
    width = 30
    filled = width * done // total if total else width
    bar = "#" * filled + "-" * (width - filled)
    note = f", {failed} failed" if failed else ""
    print(f"\r[{bar}] {done}/{total}{note}", end="", file=sys.stderr, flush=True)


def segment_folder(args):
    source, target = pathlib.Path(args.input), pathlib.Path(args.output)
    files = sorted(p for p in source.iterdir()
                   if p.is_file() and p.suffix.lower() in images.SUFFIXES)
    if not files:
        raise Failure(f"{source}: no images found (looked for {', '.join(sorted(images.SUFFIXES))})")
    target.mkdir(parents=True, exist_ok=True)
    jobs = [(str(f), str(target / f.name), args.q, args.rescale) for f in files]
    failures, notices = [], []
    start = time.perf_counter()
    # Processes, not threads: the module holds the interpreter lock while it
    # works.
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        progress(0, len(jobs), 0)
        for done, (name, notes, error) in enumerate(pool.map(segment_job, jobs), 1):
            notices += notes
            if error:
                failures.append(f"{name}: {error}")
            progress(done, len(jobs), len(failures))
    print(file=sys.stderr)
    for line in notices + failures:
        print(line, file=sys.stderr)
    print(f"{len(jobs) - len(failures)} of {len(jobs)} images segmented into {target} "
          f"in {time.perf_counter() - start:.1f} s" +
          (f"; {len(failures)} failed" if failures else ""))
    return SOME_FAILED if failures else OK


def run_segment(args):
    if args.jobs < 1:
        raise argparse.ArgumentTypeError("--jobs must be at least 1")
    if pathlib.Path(args.input).is_dir():
        if args.compare or args.stats:
            raise argparse.ArgumentTypeError("--compare and --stats take a single file")
        return segment_folder(args)
    if not pathlib.Path(args.input).exists():
        raise Failure(f"{args.input}: no such file")
    notices, text = segment_file(args.input, args.output, args.q, args.rescale,
                                 args.compare, args.stats)
    for line in notices:
        print(line, file=sys.stderr)
    if text:
        print(text)
    return OK


def run_demo(args):
    folder = pathlib.Path(args.folder)
    folder.mkdir(parents=True, exist_ok=True)
    image = images.read_image(images.SAMPLE)
    result = images.segment_array(image, args.q)
    images.write_image(folder / "input.png", image)
    images.write_image(folder / "segmented.png", result)
    pictures.save_comparison(folder / "comparison.png", image, result)
    print(f"sample photograph {image.shape[1]} x {image.shape[0]}, Q = {args.q:g}: wrote "
          f"{folder / 'input.png'}, {folder / 'segmented.png'} and "
          f"{folder / 'comparison.png'}")
    return OK


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    try:
        return run_segment(args) if args.command == "segment" else run_demo(args)
    except argparse.ArgumentTypeError as e:
        p.print_usage(sys.stderr)
        print(f"vek-srm: error: {e}", file=sys.stderr)
        return USAGE
    except (Failure, images.UnsupportedImage, OSError, MemoryError, RuntimeError) as e:
        if args.debug:
            traceback.print_exc()
        print(f"vek-srm: error: {e}", file=sys.stderr)
        return SOME_FAILED


if __name__ == "__main__":
    sys.exit(main())
