"""The plan of a batch: which file is segmented into which outputs, with
which settings. Used by the command's folder batch and the Dask batch
alike, and checked as a whole before any work."""

import dataclasses
import os
import pathlib

from .. import formats
from ..formats import paths

# Lossy inputs are written in a lossless format of the same reach; JPEG
# holds 8-bit grey or colour only, so PNG always suffices. DICOM is never
# written: its volumes become NIfTI, which keeps their geometry.
OUTPUT_SUFFIX = {".jpg": ".png", ".jpeg": ".png", ".dcm": ".nii.gz"}
# Label images keep the geometry of a NIfTI input; TIFF holds the rest.
LABELS_SUFFIX = {".nii": ".labels.nii", ".nii.gz": ".labels.nii.gz", ".dcm": ".labels.nii.gz"}


class Clash(ValueError):
    """Two outputs of a plan would be one file, or an output an input."""


@dataclasses.dataclass(frozen=True)
class Settings:
    """How every file of a batch is segmented.

    levels: None (from the data), "dtype" or a number (see segment()).
    value_range: (lo, hi), each a number or a percentile as "p99.5"
    (see segment()); required for float pixels. nodata: pixels whose every
    channel holds it are not segmented (None: the file's own nodata).
    mask: a file whose nonzero pixels are segmented. channel: the one
    channel to segment, a tuple of channels to segment together in that
    order, or None for all. regions: pick Q to give about this
    many regions (q is then not used). min_size: merge regions smaller than
    this into their most similar neighbour.
    """

    q: float = 32.0
    rescale: bool = False
    npy_colour: bool = True
    grey: bool = False
    levels: object = None
    value_range: tuple | None = None
    nodata: float | None = None
    mask: str | None = None
    channel: int | tuple | None = None
    regions: int | None = None
    min_size: int = 0


def checked_settings(settings):
    """`settings` with every field checked as segment() checks its
    arguments (TypeError or ValueError naming the field), for callers that
    build a Settings in Python rather than from a command line."""
    import math
    import numbers

    from ..segmentation import checks, ranges

    if not isinstance(settings, Settings):
        raise TypeError(f"settings must be a Settings, not {type(settings).__name__}")
    for flag in ("rescale", "npy_colour", "grey"):
        checks.check_flag(getattr(settings, flag), flag)
    changes = {"q": checks.check_q(settings.q), "levels": checks.check_levels(settings.levels)}
    if settings.value_range is not None:
        changes["value_range"] = ranges.check(settings.value_range)
    if settings.nodata is not None:
        nodata = settings.nodata
        if isinstance(nodata, bool) or not isinstance(nodata, numbers.Real):
            raise TypeError(f"nodata must be a number or None, not {type(nodata).__name__}")
        changes["nodata"] = float(nodata) if not math.isnan(nodata) else math.nan
    if settings.mask is not None:
        mask = os.fspath(settings.mask)
        if not mask or not os.path.exists(mask):
            raise FileNotFoundError(f"{mask}: no such file for the mask")
        changes["mask"] = mask
    if isinstance(settings.channel, tuple):
        changes["channel"] = tuple(checks.check_count(c, "channel", 0) for c in settings.channel)
    elif settings.channel is not None:
        changes["channel"] = checks.check_count(settings.channel, "channel", 0)
    if settings.regions is not None:
        changes["regions"] = checks.check_count(settings.regions, "regions", 1)
    changes["min_size"] = checks.check_count(settings.min_size, "min_size", 0)
    return dataclasses.replace(settings, **changes)


@dataclasses.dataclass(frozen=True)
class Job:
    """One file of a batch: its outputs as paths in text, so that a job
    travels to a worker process or a Dask cluster as it is."""

    source: str
    target: str
    labels: str | None = None
    settings: Settings = Settings()
    # The region table (CSV), or None.
    table: str | None = None


def output_name(name):
    """The name an input's result gets in an output folder."""
    suffix = formats.suffix_of(name)
    return formats.stem_of(name) + OUTPUT_SUFFIX.get(suffix, suffix)


def labels_name(name):
    """The name of an input's label image in a labels folder."""
    return formats.stem_of(name) + LABELS_SUFFIX.get(formats.suffix_of(name), ".labels.tif")


def table_name(name):
    """The name of an input's region table in a tables folder."""
    return formats.stem_of(name) + ".csv"


def source_name(source):
    """An input's name for its outputs: a DICOM folder is named as its
    files are, so that its result is NIfTI."""
    path = pathlib.Path(os.fsdecode(source))
    if (
        path.is_dir()
        and formats.is_image_folder(path)
        and formats.input_format(path).kind == "dicom"
    ):
        return path.name + ".dcm"
    return path.name


def is_candidate(path):
    """A file a folder batch takes: an image by its suffix, not hidden (this
    skips dotfiles and the ._name companions macOS leaves on shared drives),
    a regular file (never a FIFO or a device) or an image folder (a zarr
    store)."""
    path = pathlib.Path(path)
    if path.name.startswith("."):
        return False
    fmt = formats.format_for(path)
    if fmt is None or not fmt.readable:
        return False
    return path.is_dir() if fmt.folder else path.is_file()


def plan_batch(sources, target, labels=None, settings=None, tables=None):
    """The jobs of a batch into folder `target`, label images into folder
    `labels` and region tables (NAME.csv) into folder `tables` if given,
    one per distinct input (the first spelling of a file
    given twice), each job's source exactly as given; raises Clash, before
    any work, for outputs that would clash, or replace, hold or lie inside
    an input (the mask of `settings` too)."""
    settings = settings or Settings()
    distinct, seen = [], set()
    for source in sources:
        key = paths.identity(source)
        if key not in seen:
            seen.add(key)
            distinct.append(source)
    jobs = []
    for source in distinct:
        name = source_name(source)
        out = pathlib.Path(target) / output_name(name)
        lab = pathlib.Path(labels) / labels_name(name) if labels is not None else None
        table = pathlib.Path(tables) / table_name(name) if tables is not None else None
        jobs.append(
            Job(
                os.fsdecode(source) if isinstance(source, bytes) else os.fspath(source),
                str(out),
                str(lab) if lab else None,
                settings,
                str(table) if table else None,
            )
        )
    for field in ("target", "labels", "table"):
        by_output = {}
        for job in jobs:
            out = getattr(job, field)
            if out is None:
                continue
            name = pathlib.Path(out).name
            if name in by_output:
                raise Clash(
                    f"{by_output[name]} and {job.source} would both be written to "
                    f"{out}; rename one of them"
                )
            by_output[name] = job.source
    outputs = (
        [("result", j.target) for j in jobs]
        + [("label image", j.labels) for j in jobs if j.labels]
        + [("region table", j.table) for j in jobs if j.table]
    )
    inputs = [j.source for j in jobs] + ([settings.mask] if settings.mask is not None else [])
    problem = paths.clashes(inputs, outputs)
    if problem:
        raise Clash(problem)
    return jobs
