"""The segment command: a file into a file (with its label image,
comparison and statistics), or, handed on, a folder or a table of Q."""

import os
import pathlib
import sys

from .. import formats
from ..batch.pipeline import segment_file
from ..batch.plan import labels_name, output_name, source_name
from ..formats import comparison, paths, regions
from . import report
from .exits import OK, Usage
from .folder import segment_folder
from .parser import settings
from .signals import one_image_run
from .table import run_regions, run_sweep


def output_problem(role, path):
    """Why `path` cannot be written as the result, label image or
    comparison, by its suffix alone; or None."""
    fmt = formats.format_for(path)
    suffix = formats.suffix_of(path)
    said = f"{suffix!r}" if suffix else "a name without a suffix"
    if role == "comparison":
        return comparison.suffix_problem(path)
    if role == "region table":
        return regions.table_problem(path)
    if role == "region polygons":
        return regions.polygons_problem(path)
    if fmt is not None and fmt.refusal:
        return f"{path}: {fmt.refusal}"
    writable = formats.label_suffixes() if role == "label image" else formats.writable_suffixes()
    if fmt is None or not fmt.writable or suffix not in writable:
        return (
            f"{path}: vek-srm cannot write the {role} as {said}; it writes {', '.join(writable)}"
        )
    return None


def missing(name):
    """What to call an input that is not there."""
    if name.endswith(("/", os.sep)):
        return f"{name}: no such folder"
    if pathlib.PurePath(name).suffix:
        return f"{name}: no such file"
    return f"{name}: no such file or folder"


def run_segment(args):
    if not args.input:
        raise Usage("IN is empty: name a file or a folder")
    qs = [q for group in args.q or () for q in group]
    if args.regions is not None and qs:
        raise Usage("give -q or --regions, not both")
    source = pathlib.Path(args.input)
    if not source.exists():
        raise Usage(missing(args.input))
    if args.mask is not None and (not args.mask or not os.path.exists(args.mask)):
        raise Usage(f"{args.mask}: no such file for --mask")
    if any(v is not None for v in (args.chunks, args.overlap, args.scheduler)):
        from .store import run_store

        return run_store(args, qs, source)
    folder = source.is_dir() and not formats.is_image_folder(source)
    region_files = [
        o for o, given in (("--table", args.table), ("--polygons", args.polygons)) if given
    ]
    if len(qs) > 1:
        if region_files:
            takes = "takes" if len(region_files) == 1 else "take"
            raise Usage(f"{' and '.join(region_files)} {takes} one Q, not several")
        if args.output is not None:
            raise Usage(
                f"several values of Q ({', '.join(f'{q:g}' for q in qs)}) make a "
                "table, not a file: leave out OUT to see the table, or give one Q"
            )
        if folder:
            raise Usage("a table of several Q takes a single file, not a folder")
        args.q = qs[0]
        return run_sweep(args, source, qs)
    if args.output is None and args.regions is not None and not folder:
        return run_regions(args, source)
    if args.output is None:
        raise Usage(
            "OUT is missing: name the file or folder to write to (or give several "
            "Q, as -q 4,8,16, to see the regions each gives)"
        )
    if not args.output:
        raise Usage("OUT is empty: name a file or a folder")
    args.q = qs[0] if qs else 32.0
    if folder:
        single = [
            o for o, given in (("--compare", args.compare), ("--stats", args.stats)) if given
        ] + [o for o in region_files if o == "--polygons"]
        if single:
            raise Usage(
                f"{' and '.join(single)} take{'s' if len(single) == 1 else ''} a "
                "single file, not a folder"
            )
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
    if args.table is not None:
        outputs.append(("region table", pathlib.Path(args.table)))
    if args.polygons is not None:
        outputs.append(("region polygons", pathlib.Path(args.polygons)))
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
        inputs.append(pathlib.Path(args.mask))
    problem = paths.clashes(inputs, outputs)
    if problem:
        raise Usage(problem)
    if formats.suffix_of(target) in (".jpg", ".jpeg"):
        print(
            f"{target}: JPEG is lossy: the file will not hold the segmentation's exact "
            "values (write PNG or TIFF to keep them)",
            file=sys.stderr,
        )
    with one_image_run(target) as bar:
        done = segment_file(
            source,
            target,
            settings(args),
            labels=labels,
            compare=args.compare,
            progress=bar,
            table=args.table,
            polygons=args.polygons,
        )
    for line in done.notices:
        print(line, file=sys.stderr)
    if args.stats:
        print(report.describe_all(done.results, done.seconds, done.timed, done.span))
    return OK
