"""The vek-srm command: segment image files, one or a folder at a time."""

import argparse
import contextlib
import math
import os
import pathlib
import signal
import sys
import time
import traceback


from . import files, formats, images, pictures, workers
from .jobs import OutOfMemory, load, memory_text, segment_file
from .plan import (Clash, Settings, is_candidate, labels_name, output_name, plan_batch,
                   source_name)
from .segmentation import segment

OK, SOME_FAILED, USAGE, INTERNAL, INTERRUPTED = 0, 1, 2, 3, 130

EXIT_CODES = ("Exit codes: 0 success, 1 some files failed, 2 usage error (nothing done), "
              "3 internal error (a fault in vek-srm: please report it with the --debug "
              "output), 130 interrupted (Ctrl-C), 143 stopped by SIGTERM, 129 by SIGHUP.")

# Signals that stop the command as Ctrl-C does: batch schedulers send
# SIGTERM, a closed terminal SIGHUP.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

# A single image shows a progress bar once it has taken this long.
PROGRESS_DELAY = 2.0


class Failure(Exception):
    """An error to report in one line, without a traceback (exit 1)."""


class Usage(Exception):
    """A command line that cannot be carried out, found before any work (exit 2)."""


class Interrupted(Exception):
    """Ctrl-C (or SIGTERM, SIGHUP: `signum`), after the work was stopped and
    temporaries removed."""

    def __init__(self, text, signum=signal.SIGINT):
        super().__init__(text)
        self.signum = signum


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP (or Ctrl-C), raised where Ctrl-C would raise
    KeyboardInterrupt, so that everything that cleans up after Ctrl-C cleans
    up after these."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop_signal(signum, frame):
    # Once: the cleanup that follows is not to be cut short by a second one.
    for s in (signal.SIGINT, *STOP_SIGNALS):
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(signum)


def version():
    from importlib import metadata

    try:
        return metadata.version("vek_srm")
    except metadata.PackageNotFoundError:
        return "unknown"


def q_value(text):
    try:
        q = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"Q must be a number, got {text!r}") from None
    if not math.isfinite(q) or q <= 0:
        raise argparse.ArgumentTypeError(f"Q must be finite and greater than 0, got {text}")
    return q


def q_values(text):
    """One Q or several, separated by commas: "4,8,16"."""
    return [q_value(part.strip()) for part in text.split(",")]


def count_value(least):
    def value(text):
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"a whole number is needed, got {text!r}") from None
        if n < least:
            raise argparse.ArgumentTypeError(f"at least {least} is needed, got {n}")
        return n
    return value


class Parser(argparse.ArgumentParser):
    """Every error with one prefix, `vek-srm: error:`, subcommands' too."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(USAGE, f"vek-srm: error: {message}\n")


def jobs_value(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--jobs takes a whole number, got {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError("--jobs must be at least 1")
    return n


def levels_value(text):
    if text in ("auto", "dtype"):
        return None if text == "auto" else text
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--levels takes auto, dtype or a whole number, got "
                                         f"{text!r}") from None
    if not 2 <= n <= 2**32:
        raise argparse.ArgumentTypeError(f"--levels must be from 2 to 2^32, got {n}")
    return n


def range_value(text):
    try:
        low, high = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"--range takes LO,HI, two numbers, got "
                                         f"{text!r}") from None
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise argparse.ArgumentTypeError(f"--range needs finite LO < HI, got {text}")
    return low, high


def nodata_value(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--nodata takes a number (or nan), got "
                                         f"{text!r}") from None


def channel_value(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--channel takes a channel number from 0, got "
                                         f"{text!r}") from None
    if n < 0:
        raise argparse.ArgumentTypeError("--channel counts from 0")
    return n


def parser():
    common = argparse.ArgumentParser(add_help=False)
    # SUPPRESS, so that --debug after the subcommand does not reset one before it.
    common.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                        help="show tracebacks of errors")
    p = Parser(
        prog="vek-srm", parents=[common],
        description="Statistical Region Merging of grey, colour and multichannel images "
                    "and volumes.",
        epilog=EXIT_CODES)
    p.add_argument("--version", action="version", version=f"vek-srm {version()}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    seg = sub.add_parser(
        "segment", parents=[common], epilog=EXIT_CODES,
        help="segment an image file, or every image of a folder",
        description="Segments IN into OUT. Reads PNG, JPEG, TIFF (a multi-page TIFF is a "
                    "volume; ImageJ, OME-TIFF, GeoTIFF), .npy, NIfTI (.nii, .nii.gz), "
                    "DICOM (a file, or a folder of slices) and zarr / OME-Zarr stores; "
                    "writes the format OUT's suffix names, keeping the bit depth and what "
                    "the file says about its pixels (spacing, affine, CRS, nodata, channel "
                    "names). A time axis is segmented one time point at a time with one "
                    "number of levels. OUT may be an existing folder: the result goes "
                    "into it under IN's name. With a folder IN, OUT is a folder and every "
                    "image in IN is segmented into it under the same name, JPEG as PNG. "
                    "Colour is segmented in colour, alpha is dropped. "
                    "No output may be an input; files are replaced only when complete.")
    seg.add_argument("input", metavar="IN")
    seg.add_argument("output", metavar="OUT", nargs="?",
                     help="the result; left out with several Q, to see a table instead")
    seg.add_argument("-q", type=q_values, action="append", metavar="Q",
                     help="complexity, finite and above 0: smaller merges more (default "
                          "32); several, as -q 4,8,16 or -q 4 -q 8 and no OUT, print a "
                          "table of Q and the regions each gives, writing nothing")
    seg.add_argument("--regions", type=count_value(1), metavar="N",
                     help="pick the Q that gives about N regions, instead of -q; the Q "
                          "picked is shown")
    seg.add_argument("--min-size", type=count_value(0), default=0, metavar="K",
                     help="merge every region smaller than K pixels into its most similar "
                          "neighbour")
    seg.add_argument("--levels", type=levels_value, default=None, metavar="auto|dtype|N",
                     help="levels g of the merge bound: auto (default: from the span of the "
                          "values, 256 for 8-bit), dtype (the pixel type's range, as the "
                          "classes), or a number")
    seg.add_argument("--range", type=range_value, default=None, metavar="LO,HI",
                     dest="value_range",
                     help="the value range of float pixels (values outside are refused)")
    seg.add_argument("--mask", metavar="FILE",
                     help="an image of the same shape: only its nonzero pixels are "
                          "segmented; the others get label 0")
    seg.add_argument("--nodata", type=nodata_value, default=None, metavar="V",
                     help="pixels whose every channel is V are not segmented (label 0); "
                          "default: the file's own nodata value")
    seg.add_argument("--channel", type=channel_value, default=None, metavar="N",
                     help="segment channel N (from 0) alone, and write it alone")
    seg.add_argument("--rescale", action="store_true",
                     help="map 64-bit pixels, or floats without --range, linearly onto "
                          "uint16")
    seg.add_argument("--npy-volume", action="store_true",
                     help="read a .npy of shape (D, H, 3) or (D, H, 4) as a volume, not colour")
    seg.add_argument("--grey", action="store_true",
                     help="turn colour into grey (ITU-R 601 luminance) before segmenting")
    seg.add_argument("--labels", metavar="FILE",
                     help="also write the label image, every region numbered from 1: TIFF, "
                          ".npy or 16-bit PNG; for a folder IN, a folder (NAME.labels.tif)")
    seg.add_argument("--compare", metavar="FILE.png",
                     help="also write input, segmentation and boundaries side by side")
    seg.add_argument("--stats", action="store_true",
                     help="print the number of regions, their sizes and the time taken")
    seg.add_argument("--jobs", type=jobs_value, default=os.cpu_count() or 1, metavar="N",
                     help="worker processes for a folder (default: one per core)")

    demo = sub.add_parser("demo", parents=[common], epilog=EXIT_CODES,
                          help="segment the sample photograph that comes with vek-srm",
                          description="Writes the sample photograph, its segmentation and "
                                      "the comparison picture into FOLDER.")
    demo.add_argument("folder", metavar="FOLDER", nargs="?", default="vek-srm-demo")
    demo.add_argument("-q", type=q_value, default=32.0, metavar="Q",
                      help="complexity, finite and above 0: smaller merges more (default 32)")
    p.subcommands = {"segment": seg, "demo": demo}
    return p


class Bar:
    """A progress bar for one long segmentation: on a terminal only, and
    only once the work has taken PROGRESS_DELAY seconds, so quick runs and
    logs stay quiet. Called with the share of the work done."""

    WIDTH = 30

    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.start = time.monotonic()
        self.shown = False
        self.fraction = 0.0

    def __call__(self, fraction):
        # Never backwards, whatever the caller reports.
        self.fraction = fraction = max(self.fraction, min(max(fraction, 0.0), 1.0))
        if not self.shown and time.monotonic() - self.start < PROGRESS_DELAY:
            return
        self.shown = True
        filled = int(self.WIDTH * fraction)
        print(f"\r[{'#' * filled}{'-' * (self.WIDTH - filled)}] {fraction:4.0%}", end="",
              file=self.stream, flush=True)

    def close(self):
        # Wipe the bar, so that what follows starts on a clean line.
        if self.shown:
            print("\r" + " " * (self.WIDTH + 8) + "\r", end="", file=self.stream, flush=True)


class Progress:
    """A bar redrawn in place on a terminal; plain lines elsewhere (logs)."""

    def __init__(self, total, stream=None):
        self.total, self.stream = total, stream or sys.stderr
        self.tty = self.stream.isatty()

    def show(self, done, failed):
        note = f", {failed} failed" if failed else ""
        if self.tty:
            width = 30
            filled = width * done // self.total if self.total else width
            bar = "#" * filled + "-" * (width - filled)
            print(f"\r[{bar}] {done}/{self.total}{note}", end="", file=self.stream, flush=True)
        elif done:
            print(f"{done}/{self.total} done{note}", file=self.stream, flush=True)

    def end(self):
        if self.tty:
            print(file=self.stream)


def _lost(job, cause):
    """The answer for a job whose worker died."""
    return job.source, [], f"{formats.source.name(job.source)}: not segmented: {cause}"


def settings(args):
    """The plan.Settings a command line asks for."""
    return Settings(q=args.q, rescale=args.rescale, npy_colour=not args.npy_volume,
                    grey=args.grey, regions=args.regions, min_size=args.min_size,
                    levels=args.levels, value_range=args.value_range, nodata=args.nodata,
                    mask=args.mask, channel=args.channel)


def segment_folder(args):
    source, target = pathlib.Path(args.input), pathlib.Path(args.output)
    if target.exists() and not target.is_dir():
        raise Usage(f"{target}: IN is a folder, so OUT must be a folder, not a file")
    if target.exists() and files.same_file(source, target):
        raise Usage(f"{target}: the output folder is the input folder; the results would "
                    "replace the images")
    labels = pathlib.Path(args.labels) if args.labels is not None else None
    if labels is not None:
        if not labels.name:
            raise Usage("the labels folder has no name")
        if labels.exists() and not labels.is_dir():
            raise Usage(f"{labels}: IN is a folder, so --labels must be a folder, not a file")
        if labels.exists() and files.same_file(source, labels):
            raise Usage(f"{labels}: the labels folder is the input folder; a later batch "
                        "would take the labels for images")
    sources = sorted(p for p in source.iterdir() if is_candidate(p))
    if not sources:
        raise Usage(f"{source}: no images found (looked for "
                      f"{', '.join(formats.readable_suffixes())})")
    try:
        jobs = plan_batch(sources, target, labels, settings(args))
    except Clash as e:
        raise Usage(str(e)) from None
    target.mkdir(parents=True, exist_ok=True)
    if labels is not None:
        labels.mkdir(parents=True, exist_ok=True)
    failures, notices, done = [], [], 0
    start = time.perf_counter()
    progress = Progress(len(jobs))
    progress.show(0, 0)
    folders = [target] + ([labels] if labels is not None else [])

    def remove_temporaries(pids):
        files.remove_temporaries(folders, pids)

    # Processes, not threads: the classes the files are read with hold the
    # interpreter lock while they work. Each worker takes one file at a
    # time, so that one that dies loses that file alone.
    results = workers.run("vek_srm_tools.jobs:segment_job", jobs, min(args.jobs, len(jobs)),
                          _lost, remove_temporaries)
    try:
        with contextlib.closing(results):
            for _, (name, notes, error) in results:
                notices += notes
                if error:
                    failures.append(error)
                else:
                    done += 1
                progress.show(done + len(failures), len(failures))
    except KeyboardInterrupt as e:
        # The workers are stopped and their temporaries gone by now.
        progress.end()
        signum = getattr(e, "signum", signal.SIGINT)
        raise Interrupted(f"{done} of {len(jobs)} images done, into {target}",
                          signum) from None
    progress.end()
    for line in notices + failures:
        print(line, file=sys.stderr)
    print(f"{len(jobs) - len(failures)} of {len(jobs)} images segmented into {target} "
          f"in {time.perf_counter() - start:.1f} s" +
          (f"; {len(failures)} failed" if failures else ""))
    return SOME_FAILED if failures else OK


COMPARISON_SUFFIXES = (".png", ".tif", ".tiff", ".jpg", ".jpeg")


def output_problem(role, path):
    """Why `path` cannot be written as the result, label image or
    comparison, by its suffix alone; or None."""
    fmt = formats.format_for(path)
    suffix = formats.suffix_of(path)
    said = f"{suffix!r}" if suffix else "a name without a suffix"
    if role == "comparison":
        if suffix not in COMPARISON_SUFFIXES:
            return (f"{path}: the comparison is a picture; vek-srm cannot write it as {said}: "
                    f"write {', '.join(COMPARISON_SUFFIXES)}")
        return None
    if fmt is not None and fmt.refusal:
        return f"{path}: {fmt.refusal}"
    writable = formats.label_suffixes() if role == "label image" else \
        formats.writable_suffixes()
    if fmt is None or not fmt.writable or suffix not in writable:
        return (f"{path}: vek-srm cannot write the {role} as {said}; it writes "
                f"{', '.join(writable)}")
    return None


def missing(name):
    """What to call an input that is not there."""
    if name.endswith(("/", os.sep)):
        return f"{name}: no such folder"
    if pathlib.PurePath(name).suffix:
        return f"{name}: no such file"
    return f"{name}: no such file or folder"


def run_sweep(args, source, qs):
    """Prints the regions every Q gives, in the order given; writes nothing."""
    for option, given in (("--compare", args.compare), ("--labels", args.labels),
                          ("--stats", args.stats), ("--min-size", args.min_size)):
        if given:
            raise Usage(f"{option} goes with one Q, not with a table of several")
    from . import sweep

    notices = []
    name = formats.source.name(source)
    try:
        loaded = load(source, settings(args), notices)
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory while reading it") from None
    if loaded.timed:
        raise Usage(f"{name}: a table of several Q takes an image without a time axis")
    image, channels = loaded.pixels, loaded.channels
    spatial = loaded.spatial_shape
    # As segment_file asks: only the options given, the levels of the file.
    options = {key: value for key, value in (("levels", loaded.levels),
                                              ("mask", loaded.mask),
                                              ("value_range", loaded.value_range))
               if value is not None}
    try:
        start = time.perf_counter()
        counts = sweep(image, qs, channel_axis=-1 if channels else None, **options)
        seconds = time.perf_counter() - start
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory: "
                          f"{memory_text(spatial, len(channels or ()), image.itemsize)}"
                          ) from None
    for line in notices:
        print(line, file=sys.stderr)
    width = max(len(f"{q:g}") for q in qs)
    print(f"{'Q':>{max(width, 1)}}  regions")
    for q, count in counts:
        print(f"{q:>{max(width, 1)}g}  {count:>7}")
    print(f"time: {seconds:.3f} s for {len(qs)} values of Q, the pairs sorted once")
    return OK


def run_segment(args):
    if not args.input:
        raise Usage("IN is empty: name a file or a folder")
    qs = [q for group in args.q or () for q in group]
    if args.regions is not None and qs:
        raise Usage("give -q or --regions, not both")
    source = pathlib.Path(args.input)
    if not source.exists():
        raise Usage(missing(args.input))
    folder = source.is_dir() and not formats.is_image_folder(source)
    if len(qs) > 1:
        if args.output is not None:
            raise Usage(f"several values of Q ({', '.join(f'{q:g}' for q in qs)}) make a "
                        "table, not a file: leave out OUT to see the table, or give one Q")
        if folder:
            raise Usage("a table of several Q takes a single file, not a folder")
        args.q = qs[0]
        return run_sweep(args, source, qs)
    if args.output is None:
        raise Usage("OUT is missing: name the file or folder to write to (or give several "
                    "Q, as -q 4,8,16, to see the regions each gives)")
    if not args.output:
        raise Usage("OUT is empty: name a file or a folder")
    args.q = qs[0] if qs else 32.0
    if folder:
        single = [o for o, given in (("--compare", args.compare), ("--stats", args.stats))
                  if given]
        if single:
            raise Usage(f"{' and '.join(single)} take{'s' if len(single) == 1 else ''} a "
                        "single file, not a folder")
        return segment_folder(args)
    target = pathlib.Path(args.output)
    if target.is_dir() and not formats.is_image_folder(target):
        target = target / output_name(source_name(source))
    outputs = [("result", target)]
    labels = None
    if args.labels is not None:
        labels = pathlib.Path(args.labels)
        if args.labels and labels.is_dir() and not formats.is_image_folder(labels):
            labels = labels / labels_name(source_name(source))
        outputs.append(("label image", labels))
    if args.compare is not None:
        outputs.append(("comparison", pathlib.Path(args.compare)))
    for role, path in outputs:
        if not path.name:
            raise Usage(f"the {role} file has no name")
        problem = output_problem(role, path)
        if problem:
            raise Usage(problem)
        if not path.parent.is_dir():
            raise Usage(f"{path.parent}: no such folder for the {role}")
    inputs = [source]
    if args.mask is not None:
        if not args.mask or not os.path.exists(args.mask):
            raise Usage(f"{args.mask}: no such file for --mask")
        inputs.append(pathlib.Path(args.mask))
    problem = files.clashes(inputs, outputs)
    if problem:
        raise Usage(problem)
    if formats.suffix_of(target) in (".jpg", ".jpeg"):
        print(f"{target}: JPEG is lossy: the file will not hold the segmentation's exact "
              "values (write PNG or TIFF to keep them)", file=sys.stderr)
    bar = Bar() if sys.stderr.isatty() else None
    try:
        notices, text = segment_file(source, target, settings(args), labels=labels,
                                     compare=args.compare, want_stats=args.stats,
                                     progress=bar)
    except KeyboardInterrupt as e:
        raise Interrupted(f"0 of 1 images done; {target} not written",
                          getattr(e, "signum", signal.SIGINT)) from None
    finally:
        if bar:
            bar.close()
    for line in notices:
        print(line, file=sys.stderr)
    if text:
        print(text)
    return OK


def error_text(error):
    """The file first, then what went wrong: "out.png: Permission denied"
    rather than Python's "[Errno 13] Permission denied: 'out.png'"."""
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return str(error)


def run_demo(args):
    folder = pathlib.Path(args.folder)
    folder.mkdir(parents=True, exist_ok=True)
    image = images.read_image(images.SAMPLE)
    seg = segment(image, args.q)
    images.write_image(folder / "input.png", image)
    # The same photograph as a binary PGM, the input of the C++ example.
    with files.atomic_write(folder / "input.pgm") as f:
        f.write(b"P5\n%d %d\n255\n" % (image.shape[1], image.shape[0]))
        f.write(image.astype("u1").tobytes())
    images.write_image(folder / "segmented.png", seg.means)
    pictures.save_comparison(folder / "comparison.png", image, seg.means, seg.labels)
    print(f"sample photograph {image.shape[1]} x {image.shape[0]}, Q = {args.q:g}: wrote "
          f"{folder / 'input.png'}, {folder / 'segmented.png'} and "
          f"{folder / 'comparison.png'} (and input.pgm for the C++ example)")
    return OK


def stopped_text(signum, detail):
    how = "interrupted" if signum == signal.SIGINT else \
        f"stopped by {signal.Signals(signum).name}"
    return f"vek-srm: {how}{': ' + detail if detail else ''}"


@contextlib.contextmanager
def stop_signals():
    """Ctrl-C, SIGTERM and SIGHUP raise Stopped while the command runs; the
    handlers before are back afterwards (main() may be called in a program)."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    # A signal ignored when the command started (SIGINT for a job started
    # with & by a script, SIGHUP under nohup) stays ignored.
    caught = [s for s in (signal.SIGINT, *STOP_SIGNALS)
              if signal.getsignal(s) is not signal.SIG_IGN]
    before = {s: signal.signal(s, _stop_signal) for s in caught}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    debug = getattr(args, "debug", False)
    try:
        with stop_signals():
            return run_segment(args) if args.command == "segment" else run_demo(args)
    except Usage as e:
        p.subcommands[args.command].print_usage(sys.stderr)
        print(f"vek-srm: error: {e}", file=sys.stderr)
        return USAGE
    except (KeyboardInterrupt, Interrupted) as e:
        signum = getattr(e, "signum", signal.SIGINT)
        detail = str(e) if isinstance(e, Interrupted) else ""
        print(stopped_text(signum, detail), file=sys.stderr)
        return 128 + signum
    except MemoryError as e:
        if debug:
            traceback.print_exc()
        print(f"vek-srm: error: out of memory ({type(e).__name__})", file=sys.stderr)
        return SOME_FAILED
    except (Failure, OutOfMemory, images.UnsupportedImage, OSError) as e:
        if debug:
            traceback.print_exc()
        print(f"vek-srm: error: {error_text(e)}", file=sys.stderr)
        return SOME_FAILED
    except Exception as e:
        if debug:
            traceback.print_exc()
        print(f"vek-srm: internal error: {type(e).__name__}: {e} (run with --debug for "
              "the traceback)", file=sys.stderr)
        return INTERNAL
