"""One file's work, as the command and the batches do it: read, check every
output, segment (each time point on its own, with one number of levels for
the whole file so that time points compare), write."""

import dataclasses
import time

import numpy as np

from .. import formats, segmentation
from ..formats import comparison, regions
from ..formats.atomic import atomic_writes
from ..segmentation import channels as channel_rules
from ..segmentation import levels as level_rules
from ..segmentation import pixel_types, ranges, series
from ..segmentation.limits import memory_text, size_problem
from ..segmentation.result import regions_text
from . import region_outputs
from .plan import Settings


class OutOfMemory(Exception):
    """Not enough memory for one file; the text names it, its size and
    roughly what it needs."""


@dataclasses.dataclass
class Loaded:
    """A file ready to segment: pixels with axes (T?, the file's own spatial
    order, C?), the record to write results with, and how to segment."""

    pixels: np.ndarray
    record: formats.Image
    channels: tuple | None
    mask: np.ndarray | None
    value_range: object  # a ranges.ValueRange, or None
    levels: object
    name: str = ""
    auto: bool = True
    # The chosen channels' values as the file holds them, when they differ
    # from `pixels` (kept only for a region table, see load).
    values: np.ndarray | None = None

    @property
    def timed(self):
        return self.record.axes.startswith("T")

    @property
    def spatial_shape(self):
        return self.record.spatial_shape


def load(path, settings, notices, keep_values=False):
    """Reads a file and prepares it as `settings` ask: one channel, colour
    in colour unless grey, alpha dropped, a type segment() takes, the mask
    from --mask and the nodata value, the levels for the whole file.
    `keep_values` keeps the file's own values too when the engine is given
    others (--rescale), for the means of a region table."""
    name = formats.name(path)
    record = formats.read(path, npy_colour=settings.npy_colour)
    # The order a mask is given in: the image's, as its reader gives it.
    given_order = record.axes.replace("C", "")
    named = _names_axes(record)
    record = _in_working_order(record, name)
    record = _channels_chosen(record, settings, name, notices)
    problem = size_problem(record.spatial_shape)
    if problem:
        raise formats.UnsupportedImage(f"{name}: {problem}")
    value_range = _value_range(record, settings, name)
    pixels = pixel_types.segmentable(
        record.pixels, value_range, rescale=settings.rescale, name=name
    )
    values = None
    if pixels is not record.pixels:
        if keep_values:
            values = record.pixels
        record = record.with_pixels(pixels, record.axes, record.channels)
    channels = record.channels if "C" in record.axes else None
    mask = _mask(record, pixels, channels, settings, name, given_order, named)
    try:
        # Once for the whole file: a time series' percentiles are those of
        # all its time points, so that each is clipped to the same values.
        value_range = series.series_range(pixels, len(channels or ()), mask, value_range)
    except (TypeError, ValueError) as e:
        raise formats.UnsupportedImage(f"{name}: {e}") from None
    levels = settings.levels
    if levels is None and record.axes.startswith("T"):
        # One number of levels for every time point, so that they compare.
        try:
            levels = series.series_levels(pixels, len(channels or ()), mask, value_range)
        except (TypeError, ValueError) as e:
            raise formats.UnsupportedImage(f"{name}: {e}") from None
    return Loaded(
        pixels,
        record,
        channels,
        mask,
        value_range,
        levels,
        name,
        settings.levels is None,
        values=values,
    )


def _in_working_order(record, name):
    """The record with its axes as the pipeline works on them: time first,
    the file's own spatial order, channels last."""
    spatial = record.spatial_axes
    unknown = set(record.axes) - set("TZYXC")
    if unknown or len(spatial) not in (2, 3):
        raise formats.UnsupportedImage(
            f"{name}: expected a 2-D image or a 3-D volume (with channels or time points), "
            f"got axes {record.axes} of shape {record.pixels.shape}"
        )
    work = ("T" if "T" in record.axes else "") + spatial + ("C" if "C" in record.axes else "")
    return record.ordered(work)


def _channels_chosen(record, settings, name, notices):
    """The record with the channels that are segmented: --channel N alone,
    else colour (or grey with --grey) without alpha."""
    channels = record.channels if "C" in record.axes else None
    if channels is None or (settings.grey and settings.channel is None):
        if settings.channel is not None:
            channel_rules.select(None, None, settings.channel, name, notices)
        pixels, channels = channel_rules.segmentable(
            record.pixels, channels, name, notices, settings.grey
        )
        return record.with_channels(pixels, None, channels)
    # The rules choose among the channels' numbers, so that what the record
    # says of each channel (its name, scale and offset) follows the pick.
    numbers = np.arange(len(channels))
    if settings.channel is not None:
        kept, names = channel_rules.select(numbers, channels, settings.channel, name, notices)
    else:
        kept, names = channel_rules.segmentable(numbers, channels, name, notices)
    kept = np.atleast_1d(kept).tolist()
    if names is None:
        pixels = np.ascontiguousarray(record.pixels[..., kept[0]])
    elif kept == list(range(len(channels))):
        pixels = np.ascontiguousarray(record.pixels)
    else:
        pixels = np.ascontiguousarray(record.pixels[..., kept])
    return record.with_channels(pixels, kept, names)


def _value_range(record, settings, name):
    """The range float pixels are segmented over: --range, else the file's
    own; refused when neither says and --rescale is not given."""
    value_range = settings.value_range
    pixels = record.pixels
    if pixels.dtype.kind == "f" and value_range is None and not settings.rescale:
        value_range = record.extra.get("value_range")
        if value_range is None:
            finite = pixels[np.isfinite(pixels)]
            span = f"{finite.min():g} to {finite.max():g}" if finite.size else "no finite values"
            raise formats.UnsupportedImage(
                f"{name}: {pixels.dtype} pixels need a value range: give --range LO,HI "
                f"(the data spans {span}), or --rescale to map them onto uint16"
            )
    return value_range


def _names_axes(record):
    """Whether a file names its axes (rather than a reader guessing them
    from the shape): NIfTI, DICOM, OME-TIFF, ImageJ TIFF, OME-Zarr."""
    return (
        record.source in ("nifti", "dicom", "ome-tiff")
        or "imagej" in record.extra
        or (record.source == "zarr" and "multiscales" in record.extra)
    )


def _mask_values(given, wanted, given_order, named, mask_name):
    """The values of the mask record `given`, their axes in the order
    `wanted` (the image's, without channels, as the pipeline has them).

    A mask is one channel. Its axes are those of the image as the image's
    reader gives them (`given_order`: NIfTI in its own i, j, k order), all
    of them or the spatial ones alone; when both files name their axes
    (`named`, a NIfTI mask over a NIfTI image), they are matched by name.
    Returns None for a mask with other axes."""
    values = given.pixels
    if "C" in given.axes:
        count = values.shape[given.axes.index("C")]
        if count != 1:
            names = ", ".join(map(str, given.channels or ()))
            raise formats.UnsupportedImage(
                f"{mask_name}: a mask is one channel; this file has {count} ({names}): "
                "save the mask as a grey image"
            )
        values = np.take(values, 0, axis=given.axes.index("C"))
    axes = given.axes.replace("C", "")
    if not (named and _names_axes(given)):
        spatial = "".join(a for a in given_order if a != "T")
        axes = {len(given_order): given_order, len(spatial): spatial}.get(values.ndim)
    if axes is None or not set(axes) <= set(wanted) or len(set(axes)) != values.ndim:
        return None
    order = "".join(a for a in wanted if a in axes)
    if order not in (wanted, wanted.replace("T", "")):
        return None
    return np.transpose(values, [axes.index(a) for a in order])


def _mask(record, pixels, channels, settings, name, given_order, named):
    """True where pixels are segmented: inside --mask, and not nodata
    (every channel equal to the nodata value, as GDAL's mask reads it)."""
    mask = None
    if settings.mask is not None:
        mask_name = formats.name(settings.mask)
        # A .npy mask is its array as it is, whatever its last axis holds.
        given = formats.read(settings.mask, npy_colour=False)
        values = _mask_values(given, record.axes.replace("C", ""), given_order, named, mask_name)
        shape = pixels.shape[:-1] if channels else pixels.shape
        spatial = shape[1:] if record.axes.startswith("T") else shape
        if values is None or values.shape not in (shape, spatial):
            have = given.pixels.shape if values is None else values.shape
            raise formats.UnsupportedImage(
                f"{mask_name}: the mask is "
                f"{' x '.join(map(str, have))}; {name} is "
                f"{' x '.join(map(str, spatial))}: give a mask of the image's shape"
            )
        mask = np.broadcast_to(values != 0, shape)
    nodata = settings.nodata if settings.nodata is not None else record.nodata
    if nodata is not None:
        if np.isnan(nodata):
            hit = np.isnan(pixels) if pixels.dtype.kind == "f" else np.zeros(pixels.shape, bool)
        else:
            hit = pixels == nodata
        if channels:
            hit = hit.all(axis=-1)
        keep = ~hit
        mask = keep if mask is None else mask & keep
    if mask is not None:
        mask = np.ascontiguousarray(mask)
    return mask


def _span(loaded):
    """(lowest, highest) of the values segmented."""
    return level_rules.value_span(loaded.pixels, len(loaded.channels or ()), loaded.mask)


def check_outputs(loaded, target, labels=None, compare=None, table=None, polygons=None):
    """Refuses, before any work, outputs that cannot hold what this file
    gives: the result, the label image (for the most regions it could
    have), the comparison, the region table and polygons."""
    record = loaded.record
    for problem in (
        table and regions.table_problem(table),
        polygons and regions.polygons_problem(polygons, record),
    ):
        if problem:
            raise formats.UnsupportedImage(problem)
    formats.check_output(
        target,
        loaded.pixels.dtype,
        record.ordered().pixels.shape,
        loaded.channels,
        "image",
        record,
    )
    spatial = record.spatial_shape
    if labels:
        formats.check_labels_output(labels, spatial)
        if record.axes.startswith("T"):
            formats.check_output(
                labels,
                np.uint8,
                (record.pixels.shape[0],) + spatial,
                None,
                "label image",
                record.as_labels(np.zeros(0, np.uint8)),
            )
    if compare:
        comparison.check(
            compare, tuple(n for a, n in zip(record.axes, record.pixels.shape) if a in "ZYX")
        )


def segment_loaded(loaded, settings, progress=None):
    """[Segmentation] of every time point (one for an image without time)."""
    # Only what was asked for, so that the plain call stays the plain call.
    options = {"q": settings.q} if settings.regions is None else {"regions": settings.regions}
    if settings.min_size:
        options["min_size"] = settings.min_size
    if loaded.value_range is not None:
        options["value_range"] = loaded.value_range
    channel_axis = -1 if loaded.channels else None
    try:
        if loaded.timed:
            return series.segment_series(
                loaded.pixels,
                channel_axis=channel_axis,
                mask=loaded.mask,
                levels=loaded.levels,
                progress=progress,
                **options,
            )
        if loaded.levels is not None:
            options["levels"] = loaded.levels
        if loaded.mask is not None:
            options["mask"] = loaded.mask
        return [
            segmentation.segment(
                loaded.pixels, channel_axis=channel_axis, progress=progress, **options
            )
        ]
    except (TypeError, ValueError) as e:
        # What the function refuses in these pixels (a value beyond
        # --range, levels out of range): the file's fault, in one line.
        raise formats.UnsupportedImage(f"{loaded.name}: {e}") from None


@dataclasses.dataclass
class Done:
    """What segmenting a file gave: notices for the user, the segmentation
    of every time point, the seconds the segmentation took, and the span
    of the values segmented."""

    notices: list
    results: list
    seconds: float
    timed: bool
    span: tuple


def segment_file(
    source,
    target,
    settings=None,
    *,
    labels=None,
    compare=None,
    progress=None,
    table=None,
    polygons=None,
):
    """Segments one file into `target` (and the label image `labels`, the
    comparison `compare`, the region table `table` (.csv, .parquet) and the
    region polygons `polygons` (.gpkg, .geojson)); returns what it gave, a
    Done.

    Every output is checked against the image before the work starts; a
    label file that cannot number the regions is refused before any output
    is written; the outputs are put in place together once all are
    written, and on any failure none is (existing files stay as they
    were)."""
    settings = settings or Settings()
    notices = []
    name = formats.name(source)
    try:
        loaded = load(source, settings, notices, keep_values=bool(table or polygons))
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory while reading it") from None
    check_outputs(loaded, target, labels, compare, table, polygons)
    record = loaded.record
    notices += [
        n
        for n in {
            formats.lost(target, record): 0,
            labels and formats.lost(labels, record, labels=True): 0,
        }
        if n
    ]
    try:
        start = time.perf_counter()
        results = segment_loaded(loaded, settings, progress)
        seconds = time.perf_counter() - start
        if settings.regions is not None:
            notices.append(_regions_notice(name, results, settings.regions, loaded.timed))
        most = max(r.count for r in results)
        if labels:
            formats.check_label_count(labels, most)
        if loaded.timed:
            means = np.stack([r.means for r in results])
            label_image = np.stack([r.labels for r in results])
        else:
            means, label_image = results[0].means, results[0].labels
        # All or none: an existing result stays as it was when its labels
        # or comparison cannot be written.
        with atomic_writes():
            formats.write(target, record.with_pixels(means, record.axes, loaded.channels))
            if labels:
                formats.write_labels(
                    labels, label_image, most, record, masked=loaded.mask is not None
                )
            if compare:
                _compare(compare, loaded, results)
            if table or polygons:
                region_outputs.write(loaded, results, table, polygons)
    except MemoryError:
        need = memory_text(
            loaded.spatial_shape, len(loaded.channels or ()), loaded.pixels.itemsize
        )
        raise OutOfMemory(f"{name}: out of memory: {need}") from None
    q = results[0].q if getattr(results[0], "q", None) is not None else settings.q
    notices += _notices(name, loaded, results, settings, q)
    return Done(notices, results, seconds, loaded.timed, _span(loaded))


def _regions_notice(name, results, asked, timed):
    """The Q --regions picked and the count it gave: for a time series, one
    line with the range of both over the time points."""
    if not timed or len(results) == 1:
        seg = results[0]
        point = " at time point 0" if timed else ""
        return (
            f"{name}: Q = {seg.q:.4g} gives {regions_text(seg.count)}{point} (asked for {asked})"
        )
    qs = sorted(seg.q for seg in results)
    counts = sorted(seg.count for seg in results)
    q = f"{qs[0]:.4g}" if f"{qs[0]:.4g}" == f"{qs[-1]:.4g}" else f"{qs[0]:.4g} to {qs[-1]:.4g}"
    count = (
        regions_text(counts[0])
        if counts[0] == counts[-1]
        else f"{counts[0]:,} to {regions_text(counts[-1])}"
    )
    return (
        f"{name}: Q = {q} gives {count} on each of {len(results)} time points (asked for "
        f"{asked}; without OUT, a table of every time point's)"
    )


def _compare(path, loaded, results):
    """The comparison of the first time point, its volume shown in depth
    order (Z first)."""
    record = loaded.record
    axes = record.axes[1:] if loaded.timed else record.axes
    image = loaded.pixels[0] if loaded.timed else loaded.pixels
    seg = results[0]
    spatial = [a for a in axes if a != "C"]
    order = [spatial.index(a) for a in "ZYX" if a in spatial]
    image_order = order + ([len(spatial)] if loaded.channels else [])
    comparison.save(
        path,
        np.transpose(image, image_order),
        np.transpose(seg.means, image_order),
        np.transpose(seg.labels, order),
        loaded.channels,
    )


# One region holding this share of the pixels segmented is a result that
# says little, and the notices look for why.
DOMINANT = ranges.DOMINANT
# Values filling less than this share of the range a file gives float
# pixels (its stored type's, scaled) are named as the cause.
OWN_RANGE_SHARE = 1 / 8


def _notices(name, loaded, results, settings, q):
    """What the result says about the way it was asked for: the values a
    range clipped, and when one region holds nearly everything, why (what
    --min-size absorbed, a few outliers setting the levels, values that
    span few of them)."""
    said = []
    what = "voxels" if len(loaded.spatial_shape) == 3 else "pixels"
    clipped = sum(getattr(r, "clipped", 0) for r in results)
    if clipped and loaded.value_range is not None:
        said.append(
            f"{name}: {clipped:,} {what} beyond the range "
            f"{loaded.value_range.text()} clipped to it"
        )
    collapsed = [
        (t, r)
        for t, r in enumerate(results)
        if len(r.sizes) and r.sizes.max() >= DOMINANT * r.sizes.sum()
    ]
    if not collapsed:
        return said
    where = ""
    if loaded.timed:
        where = f" (time point {', '.join(str(t) for t, _ in collapsed)})"
    by_min_size = [
        (t, r)
        for t, r in collapsed
        if settings.min_size > 1 and getattr(r, "merged", None) not in (None, r.count)
    ]
    if by_min_size:
        t, r = by_min_size[0]
        point = f" at time point {t}" if loaded.timed else ""
        said.append(
            f"{name}: {regions_text(r.count)} after --min-size {settings.min_size}"
            f"{point}: the merge gave {regions_text(r.merged)} at Q = {r.q:g}, and "
            f"every region below {settings.min_size:,} {what} joined its most similar "
            "neighbour; give a smaller --min-size (or none) to keep them"
        )
        return said
    share = max(r.sizes.max() / r.sizes.sum() for _, r in collapsed)
    channels = len(loaded.channels or ())
    outlier = None
    if loaded.value_range is None and loaded.auto:
        outlier = ranges.outlier_notice(
            loaded.pixels,
            channels,
            loaded.mask,
            share=share,
            q=q,
            levels=getattr(results[0], "levels", None) or loaded.levels,
            what=what + where,
            suggestion=f"--range p{ranges.CENTRAL[0]:g},p{ranges.CENTRAL[1]:g}",
        )
    if outlier is not None:
        said.append(f"{name}: {outlier}")
        return said
    own = loaded.value_range if settings.value_range is None else None
    if own is not None:
        # Float pixels segmented over the file's own range: that of its
        # stored type under its scaling (NIfTI's scl_slope, DICOM's rescale),
        # which the values may fill only a sliver of.
        low, high = _span(loaded)
        if low < high and high - low < OWN_RANGE_SHARE * (own.hi - own.lo):
            said.append(
                f"{name}: one region holds {share:.0%} of the {what}{where} at Q = {q:g}: "
                f"the values, {low:,.6g} to {high:,.6g}, fill little of the range the "
                f"file's scaling gives its stored type, {own.lo:,.6g} to {own.hi:,.6g}, "
                "over which they are segmented; try --range p0,p100"
            )
            return said
    flat = [t for t, r in enumerate(results) if r.count == 1]
    if not flat:
        return said
    low, high = _span(loaded)
    if low == high:
        return said
    where = f" (time point {', '.join(map(str, flat))})" if loaded.timed else ""
    levels = getattr(results[0], "levels", None) or loaded.levels
    levels = f"{levels:,}" if isinstance(levels, int) else "the default"
    line = (
        f"{name}: {regions_text(1)}{where} at Q = {q:g} with {levels} levels for values "
        f"spanning {low:g} to {high:g}; "
    )
    if loaded.auto:
        return said + [line + "try a larger Q, or fewer levels with --levels N"]
    return said + [line + "try --levels auto (the default) or a larger Q"]


def segment_job(job):
    """One file of a batch (a plan.Job): returns (source, notices, error
    text or None); raises only KeyboardInterrupt."""
    source = job.source
    name = formats.name(source)
    try:
        done = segment_file(source, job.target, job.settings, labels=job.labels, table=job.table)
        return source, done.notices, None
    except OutOfMemory as e:
        return source, [], str(e)
    except (formats.UnsupportedImage, OSError) as e:
        text = str(e)
        return source, [], text if name in text else f"{name}: {text}"
    except MemoryError:
        return source, [], f"{name}: not enough memory to segment it"
    except Exception as e:
        return source, [], f"{name}: {type(e).__name__}: {e}"


__all__ = [
    "Done",
    "Loaded",
    "OutOfMemory",
    "load",
    "segment_file",
    "segment_job",
    "segment_loaded",
]
