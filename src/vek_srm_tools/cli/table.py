"""A table of Q and the regions each gives, for one file; nothing written."""

import sys
import time

from .. import formats, segmentation
from ..batch.pipeline import OutOfMemory, load
from ..segmentation import series
from ..segmentation.limits import memory_text
from .exits import OK, Usage
from .parser import settings


def run_sweep(args, source, qs):
    """Prints the regions every Q gives, in the order given; writes nothing."""
    for option, given in (
        ("--compare", args.compare),
        ("--labels", args.labels),
        ("--stats", args.stats),
        ("--min-size", args.min_size),
    ):
        if given:
            raise Usage(f"{option} goes with one Q, not with a table of several")
    notices = []
    name = formats.name(source)
    try:
        loaded = load(source, settings(args), notices)
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory while reading it") from None
    image, channels = loaded.pixels, loaded.channels
    spatial = loaded.spatial_shape
    # As segment_file asks: only the options given, the levels of the file.
    options = {
        key: value
        for key, value in (
            ("levels", loaded.levels),
            ("mask", loaded.mask),
            ("value_range", loaded.value_range),
        )
        if value is not None
    }
    channel_axis = -1 if channels else None
    try:
        start = time.perf_counter()
        if loaded.timed:
            per_point = series.sweep_series(image, qs, channel_axis=channel_axis, **options)
        else:
            per_point = [segmentation.sweep(image, qs, channel_axis=channel_axis, **options)]
        seconds = time.perf_counter() - start
    except MemoryError:
        raise OutOfMemory(
            f"{name}: out of memory: {memory_text(spatial, len(channels or ()), image.itemsize)}"
        ) from None
    for line in notices:
        print(line, file=sys.stderr)
    for line in _table(qs, [[count for _, count in counts] for counts in per_point]):
        print(line)
    sorts = "the pairs sorted once" + (" per time point" if loaded.timed else "")
    print(f"time: {seconds:.3f} s for {len(qs)} values of Q, {sorts}")
    return OK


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
