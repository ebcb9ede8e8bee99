"""A table of Q and the regions each gives, for one file; nothing written."""

import sys
import time

from .. import formats, segmentation
from ..batch.pipeline import OutOfMemory, load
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
    if loaded.timed:
        raise Usage(f"{name}: a table of several Q takes an image without a time axis")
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
    try:
        start = time.perf_counter()
        counts = segmentation.sweep(image, qs, channel_axis=-1 if channels else None, **options)
        seconds = time.perf_counter() - start
    except MemoryError:
        raise OutOfMemory(
            f"{name}: out of memory: {memory_text(spatial, len(channels or ()), image.itemsize)}"
        ) from None
    for line in notices:
        print(line, file=sys.stderr)
    width = max(len(f"{q:g}") for q in qs)
    print(f"{'Q':>{max(width, 1)}}  regions")
    for q, count in counts:
        print(f"{q:>{max(width, 1)}g}  {count:>7}")
    print(f"time: {seconds:.3f} s for {len(qs)} values of Q, the pairs sorted once")
    return OK
