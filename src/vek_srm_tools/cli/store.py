"""The segment command with --chunks: a zarr or OME-Zarr store segmented
block by block into zarr stores (batch.store does the work)."""

import pathlib
import sys

from .. import formats
from ..formats import paths
from . import report
from .exits import OK, Usage
from .signals import one_image_run

# The options of one file's work that the block-by-block path does not
# take, with what to do instead: refused, never ignored.
_NOT_TAKEN = (
    ("regions", "--regions", "give -q"),
    ("min_size", "--min-size", "leave it out"),
    ("value_range", "--range", "it is for float pixels; blocks take integer pixels"),
    ("rescale", "--rescale", "blocks take integer pixels"),
    ("grey", "--grey", "give --channel N to segment one channel"),
    ("npy_volume", "--npy-volume", "it is for .npy files"),
    ("compare", "--compare", "leave it out"),
    ("table", "--table", "write --labels and tabulate the label store"),
    ("polygons", "--polygons", "it takes a 2-D raster, not a volume in blocks"),
)


def run_store(args, qs, source):
    """Checks the command line of a block-by-block run, then runs it."""
    given = [
        option for attr, option, _ in _NOT_TAKEN if getattr(args, attr) not in (None, False, 0)
    ]
    if args.chunks is None:
        for option, value in (("--overlap", args.overlap), ("--scheduler", args.scheduler)):
            if value is not None:
                raise Usage(f"{option} goes with --chunks N: give the blocks' size")
    if given:
        option, hint = next((o, h) for _, o, h in _NOT_TAKEN if o == given[0])
        raise Usage(f"{option} is not available with --chunks: {hint}")
    if len(qs) > 1:
        raise Usage("--chunks takes one Q, not a table of several")
    if args.scheduler is not None and args.jobs is not None:
        raise Usage("--jobs sets the local threads; with --scheduler the cluster's workers run")
    fmt = formats.format_for(source)
    if fmt is None or fmt.kind != "zarr" or not source.is_dir():
        raise Usage(f"{source}: --chunks takes a zarr or OME-Zarr store as IN")
    if args.output is None or not args.output:
        raise Usage("OUT is missing: name the .zarr store to write to")
    target = pathlib.Path(args.output)
    if target.is_dir() and not formats.is_image_folder(target):
        target = target / source.name
    outputs = [("result", target)]
    labels = pathlib.Path(args.labels) if args.labels else None
    if args.labels is not None and not args.labels:
        raise Usage("the label image file has no name")
    if labels is not None:
        if labels.is_dir() and not formats.is_image_folder(labels):
            labels = labels / (formats.stem_of(source.name) + ".labels.zarr")
        outputs.append(("label image", labels))
    for role, path in outputs:
        if formats.suffix_of(path) != ".zarr":
            option = "OUT" if role == "result" else "--labels"
            raise Usage(f"{path}: --chunks writes zarr stores: name {option} NAME.zarr")
        if not path.parent.is_dir():
            raise Usage(f"{path.parent}: no such folder for the {role}")
    inputs = [source] + ([pathlib.Path(args.mask)] if args.mask is not None else [])
    problem = paths.clashes(inputs, outputs)
    if problem:
        raise Usage(problem)
    from ..batch.store import segment_store

    with one_image_run(target) as bar:
        done = segment_store(
            source,
            target,
            labels=labels,
            q=qs[0] if qs else 32.0,
            levels=args.levels,
            chunks=args.chunks,
            overlap=args.overlap or 0,
            channel=args.channel,
            nodata=args.nodata,
            mask=args.mask,
            scheduler=args.scheduler,
            jobs=args.jobs,
            progress=bar,
        )
    for line in done.notices:
        print(line, file=sys.stderr)
    if args.stats:
        print(report.describe_all([done.segmentation], done.seconds))
    return OK
