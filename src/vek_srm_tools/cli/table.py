"""A table of Q and the regions each gives, for one file; nothing written."""

import sys
import time

from .. import formats, segmentation
from ..batch.pipeline import OutOfMemory, load, segment_loaded
from ..segmentation import series
from ..segmentation.limits import memory_text
from ..segmentation.result import regions_text
from ..segmentation.session import Session
from .exits import OK, Usage
from .parser import settings


def run_sweep(args, source, qs):
    """Prints the regions every Q gives, in the order given (after
    --min-size when given); writes nothing."""
    _refuse_outputs(args, "goes with one Q, not with a table of several")
    loaded, notices, name = _load(args, source)
    image, channels = loaded.pixels, loaded.channels
    spatial = loaded.spatial_shape
    options = _options(loaded)
    channel_axis = -1 if channels else None
    try:
        start = time.perf_counter()
        if args.min_size:
            per_point = [
                _counts_after_min_size(frame, qs, args.min_size, channel_axis, options, t)
                for t, frame in enumerate(image if loaded.timed else [image])
            ]
        elif loaded.timed:
            per_point = series.sweep_series(image, qs, channel_axis=channel_axis, **options)
        else:
            per_point = [segmentation.sweep(image, qs, channel_axis=channel_axis, **options)]
        seconds = time.perf_counter() - start
    except MemoryError:
        raise OutOfMemory(
            f"{name}: out of memory: {memory_text(spatial, len(channels or ()), image.itemsize)}"
        ) from None
    except (TypeError, ValueError) as e:
        raise formats.UnsupportedImage(f"{name}: {e}") from None
    for line in notices:
        print(line, file=sys.stderr)
    for line in _table(qs, [[count for _, count in counts] for counts in per_point]):
        print(line)
    sorts = "the pairs sorted once" + (" per time point" if loaded.timed else "")
    after = f", regions below {args.min_size:,} pixels absorbed" if args.min_size else ""
    print(f"time: {seconds:.3f} s for {len(qs)} values of Q, {sorts}{after}")
    return OK


def run_regions(args, source):
    """Prints the Q that gives about --regions N regions and the count it
    gives: a row per time point for a time series; writes nothing."""
    _refuse_outputs(args, "needs OUT to write to")
    loaded, notices, name = _load(args, source)
    start = time.perf_counter()
    try:
        results = segment_loaded(loaded, settings(args))
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory") from None
    seconds = time.perf_counter() - start
    for line in notices:
        print(line, file=sys.stderr)
    qs = [f"{seg.q:.4g}" for seg in results]
    counts = [f"{seg.count}" for seg in results]
    width = max(len("Q"), *(len(q) for q in qs))
    size = max(7, *(len(c) for c in counts))
    if loaded.timed:
        tw = max(1, len(str(len(results) - 1)))
        print(f"{'t':>{tw}}  {'Q':>{width}}  {'regions':>{size}}")
        for t, (q, count) in enumerate(zip(qs, counts)):
            print(f"{t:>{tw}}  {q:>{width}}  {count:>{size}}")
    else:
        print(f"{'Q':>{width}}  {'regions':>{size}}")
        print(f"{qs[0]:>{width}}  {counts[0]:>{size}}")
    points = f" on each of {len(results)} time points" if loaded.timed else ""
    print(f"time: {seconds:.3f} s for the Q of {regions_text(args.regions)}{points}")
    return OK


def _refuse_outputs(args, said):
    for option, given in (
        ("--compare", args.compare),
        ("--labels", args.labels),
        ("--table", args.table),
        ("--polygons", args.polygons),
        ("--stats", args.stats),
    ):
        if given:
            raise Usage(f"{option} {said}")


def _load(args, source):
    notices = []
    name = formats.name(source)
    try:
        loaded = load(source, settings(args), notices)
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory while reading it") from None
    used = loaded.value_range
    if used is not None and any(p is not None for p in used.percentiles):
        notices.append(f"{name}: range {used.text()}")
    return loaded, notices, name


def _options(loaded):
    """As segment_file asks: only the options given, the levels of the file."""
    return {
        key: value
        for key, value in (
            ("levels", loaded.levels),
            ("mask", loaded.mask),
            ("value_range", loaded.value_range),
        )
        if value is not None
    }


def _counts_after_min_size(frame, qs, min_size, channel_axis, options, t):
    """[(q, count)] of one image (a time point) after min_size, its pairs
    sorted once."""
    options = dict(options)
    mask = options.pop("mask", None)
    if mask is not None and mask.ndim > frame.ndim - (channel_axis is not None):
        mask = mask[t]
    with Session(frame, channel_axis=channel_axis, mask=mask, **options) as session:
        return [(q, session.segment(q, min_size=min_size).count) for q in qs]


# Up to this many time points get a column each; more, their total and range.
COLUMNS = 8


def _table(qs, counts):
    """The table's lines: a row per Q; one column of regions for an image,
    a column per time point for a short series, else the total over the
    time points with the fewest and most of one."""
    width = max(max(len(f"{q:g}") for q in qs), 1)
    if len(counts) == 1:
        heads = ["regions"]
        rows = [[column[0]] for column in zip(*counts)]
    elif len(counts) <= COLUMNS:
        heads = [f"t={t}" for t in range(len(counts))]
        rows = [list(column) for column in zip(*counts)]
    else:
        heads = ["regions", "fewest", "most"]
        rows = [[sum(column), min(column), max(column)] for column in zip(*counts)]
    size = max(7, *(len(h) for h in heads))
    lines = [f"{'Q':>{width}}  " + "  ".join(f"{h:>{size}}" for h in heads).rstrip()]
    for q, row in zip(qs, rows):
        lines.append(f"{q:>{width}g}  " + "  ".join(f"{n:>{size}}" for n in row))
    return lines
