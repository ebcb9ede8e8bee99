"""One file's work, as the command and the batches do it: read, check every
output, segment (each time point on its own, with one number of levels for
the whole file so that time points compare), write."""

import dataclasses
import math
import time

import numpy as np

from . import formats, images, limits, pictures, stats
from .plan import Job, Settings
from .segmentation import segment

class OutOfMemory(Exception):
    """Not enough memory for one file; the text names it, its size and
    roughly what it needs."""


def memory_text(shape, channels, itemsize):
    """What an image of this spatial shape needs to be segmented, roughly:
    the engine's 14 to 36 bytes per pixel (the upper end: a failure is the
    case at hand), the labels and the means, as text."""
    pixels = math.prod(shape)
    need = pixels * (36 + 4 + itemsize * max(channels, 1))
    amount = f"{need / 1e9:.1f} GB" if need >= 1e9 else f"{float(f'{need / 1e6:.2g}'):g} MB"
    size = " x ".join(map(str, shape[::-1]))
    kind = "volume" if len(shape) == 3 else "image"
    return f"the {size} {kind} ({pixels:,} pixels) needs about {amount}"


# What segment() takes as it is; other types need --rescale.
NATIVE = limits.ENGINE_DTYPES + limits.SIGNED_DTYPES


@dataclasses.dataclass
class Loaded:
    """A file ready to segment: pixels with axes (T?, the file's own spatial
    order, C?), the record to write results with, and how to segment."""
    pixels: np.ndarray
    record: formats.Image
    channels: tuple | None
    mask: np.ndarray | None
    value_range: tuple | None
    levels: object
    name: str = ""
    auto: bool = True

    @property
    def timed(self):
        return self.record.axes.startswith("T")

    @property
    def spatial_shape(self):
        return self.record.spatial_shape


def load(path, settings, notices):
    """Reads a file and prepares it as `settings` ask: one channel, colour
    in colour unless grey, alpha dropped, the mask from --mask and the
    nodata value, the levels for the whole file."""
    name = formats.source.name(path)
    record = formats.read(path, npy_colour=settings.npy_colour)
    spatial = record.spatial_axes
    work = ("T" if "T" in record.axes else "") + spatial + ("C" if "C" in record.axes else "")
    unknown = set(record.axes) - set("TZYXC")
    if unknown or len(spatial) not in (2, 3):
        raise formats.UnsupportedImage(
            f"{name}: expected a 2-D image or a 3-D volume (with channels or time points), "
            f"got axes {record.axes} of shape {record.pixels.shape}")
    record = record.ordered(work)
    pixels, channels = record.pixels, record.channels
    if settings.channel is not None:
        if channels is None:
            raise formats.UnsupportedImage(f"{name}: --channel {settings.channel}: the image "
                                           "has one channel; leave --channel out")
        if not 0 <= settings.channel < len(channels):
            raise formats.UnsupportedImage(f"{name}: --channel {settings.channel}: the image "
                                           f"has channels 0 to {len(channels) - 1}")
        pixels = np.ascontiguousarray(pixels[..., settings.channel])
        called = channels[settings.channel]
        said = "" if called == f"channel {settings.channel}" else f" ({called})"
        notices.append(f"{name}: channel {settings.channel}{said} segmented alone")
        channels = None
    else:
        pixels, channels = images.segmentable(pixels, record, name, notices, settings.grey)
    work = work.replace("C", "") + ("C" if channels else "")
    record = record.with_pixels(pixels, work, channels)
    problem = limits.size_problem(record.spatial_shape)
    if problem:
        raise formats.UnsupportedImage(f"{name}: {problem}")

    value_range = settings.value_range
    if pixels.dtype.kind == "f" and value_range is None and not settings.rescale:
        value_range = record.extra.get("value_range")
        if value_range is None:
            finite = pixels[np.isfinite(pixels)]
            span = f"{finite.min():g} to {finite.max():g}" if finite.size else "no finite values"
            raise formats.UnsupportedImage(
                f"{name}: {pixels.dtype} pixels need a value range: give --range LO,HI "
                f"(the data spans {span}), or --rescale to map them onto uint16")
    native = pixels.dtype.newbyteorder("=") in NATIVE or (
        pixels.dtype.kind == "f" and pixels.dtype.itemsize in (4, 8) and value_range)
    if not native:
        if not settings.rescale or pixels.dtype.kind not in "biuf":
            raise formats.UnsupportedImage(
                f"{name}: pixel type {pixels.dtype} is not supported: accepted are "
                f"{limits.PIXEL_TYPES_TEXT} (or give --rescale to map the values onto uint16)")
        pixels = images.rescale(pixels, name)
        record = record.with_pixels(pixels, work, channels)
    elif value_range is not None and pixels.dtype.kind != "f":
        raise formats.UnsupportedImage(f"{name}: --range is for float pixels; {pixels.dtype} "
                                       "pixels are segmented on their own values")
    mask = _mask(record, pixels, channels, settings, name)
    levels = settings.levels
    if levels is None and "T" in work:
        # One number of levels for every time point, so that they compare:
        # the rule segment() applies, over the whole file.
        try:
            levels = _auto_levels(pixels, channels, mask, value_range)
        except (TypeError, ValueError) as e:
            raise formats.UnsupportedImage(f"{name}: {e}") from None
    return Loaded(pixels, record, channels, mask, value_range, levels, name,
                  settings.levels is None)


def _mask(record, pixels, channels, settings, name):
    """True where pixels are segmented: inside --mask, and not nodata
    (every channel equal to the nodata value, as GDAL's mask reads it)."""
    mask = None
    if settings.mask is not None:
        given = formats.read(settings.mask)
        values = given.pixels
        if "C" in given.axes:
            values = np.moveaxis(values, given.axes.index("C"), -1).any(axis=-1)
        axes = given.axes.replace("C", "")
        wanted = record.axes.replace("C", "")
        if set(axes) == set(wanted) and len(axes) == len(wanted):
            values = np.transpose(values, [axes.index(a) for a in wanted])
        shape = pixels.shape[:-1] if channels else pixels.shape
        spatial = shape[1:] if record.axes.startswith("T") else shape
        if values.shape not in (shape, spatial):
            raise formats.UnsupportedImage(
                f"{formats.source.name(settings.mask)}: the mask is "
                f"{' x '.join(map(str, values.shape))}; {name} is "
                f"{' x '.join(map(str, spatial))}: give a mask of the image's shape")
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


def _auto_levels(pixels, channels, mask, value_range):
    """The levels segment() would choose, over the whole file: every time
    point and channel together, segmented pixels only."""
    from .segmentation import auto_levels

    values = pixels
    keep = mask
    if channels:
        keep = None if mask is None else np.repeat(mask[..., np.newaxis], len(channels), -1)
    chosen = values[keep] if keep is not None else values.ravel()
    if values.dtype.kind == "f":
        chosen = chosen[~np.isnan(chosen)]
    if chosen.size == 0:
        return 256
    ends = np.array([[chosen.min(), chosen.max()]], dtype=values.dtype)
    return auto_levels(ends, value_range=value_range)


def _span(loaded):
    values = loaded.pixels
    if loaded.mask is not None:
        keep = loaded.mask if not loaded.channels else \
            np.repeat(loaded.mask[..., np.newaxis], len(loaded.channels), -1)
        values = values[keep]
    if values.dtype.kind == "f":
        values = values[~np.isnan(values)]
    return (values.min(), values.max()) if values.size else (0, 0)


def check_outputs(loaded, target, labels=None, compare=None):
    """Refuses, before any work, outputs that cannot hold what this file
    gives: the result, the label image (for the most regions it could
    have), the comparison."""
    record = loaded.record
    formats.check_output(target, loaded.pixels.dtype, record.ordered().pixels.shape,
                         loaded.channels, "image", record)
    spatial = record.spatial_shape
    if labels:
        images.check_labels_output(labels, spatial)
        if record.axes.startswith("T"):
            formats.check_output(labels, np.uint8, (record.pixels.shape[0],) + spatial, None,
                                 "label image", _label_record(record, np.zeros(0, np.uint8)))
    if compare:
        pictures.check_comparison(compare, tuple(n for a, n in zip(record.axes, record.pixels
                                                                   .shape) if a in "ZYX"))


def _label_record(record, labels, masked=False):
    out = record.with_pixels(labels, record.axes.replace("C", ""), None)
    # Label 0 is "not segmented": the labels' own nodata.
    out.nodata = 0 if masked or record.nodata is not None else None
    return out


def segment_loaded(loaded, settings, progress=None):
    """[Segmentation] of every time point (one for an image without time)."""
    frames = loaded.pixels if loaded.timed else loaded.pixels[np.newaxis]
    masks = (loaded.mask if loaded.timed else loaded.mask[np.newaxis]) \
        if loaded.mask is not None else [None] * len(frames)
    # Only what was asked for, so that the plain call stays the plain call.
    options = {"q": settings.q} if settings.regions is None else {"regions": settings.regions}
    if settings.min_size:
        options["min_size"] = settings.min_size
    if loaded.levels is not None:
        options["levels"] = loaded.levels
    if loaded.value_range is not None:
        options["value_range"] = loaded.value_range
    results = []
    for t, (frame, mask) in enumerate(zip(frames, masks)):
        step = None
        if progress is not None:
            def step(fraction, t=t):
                progress((t + fraction) / len(frames))
        if mask is not None:
            options["mask"] = mask
        try:
            results.append(segment(frame, channel_axis=-1 if loaded.channels else None,
                                   progress=step, **options))
        except (TypeError, ValueError) as e:
            # What the function refuses in these pixels (a value beyond
            # --range, levels out of range): the file's fault, in one line.
            raise formats.UnsupportedImage(f"{loaded.name}: {e}") from None
    return results


def segment_file(source, target, settings=None, *, labels=None, compare=None,
                 want_stats=False, progress=None):
    """Segments one file; returns (notices, statistics text or None).

    Every output is checked against the image before the work starts; a
    label file that cannot number the regions is refused before any output
    is written."""
    settings = settings or Settings()
    notices = []
    name = formats.source.name(source)
    try:
        loaded = load(source, settings, notices)
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory while reading it") from None
    check_outputs(loaded, target, labels, compare)
    record = loaded.record
    notices += [n for n in {formats.lost(target, record): 0,
                            labels and formats.lost(labels, record): 0} if n]
    try:
        start = time.perf_counter()
        results = segment_loaded(loaded, settings, progress)
        seconds = time.perf_counter() - start
        if settings.regions is not None:
            notices += [f"{name}: Q = {seg.q:.4g} gives {seg.count} regions (asked for "
                        f"{settings.regions})" for seg in results]
        most = max(r.count for r in results)
        if labels:
            images.check_label_count(labels, most)
        if loaded.timed:
            means = np.stack([r.means for r in results])
            label_image = np.stack([r.labels for r in results])
        else:
            means, label_image = results[0].means, results[0].labels
        formats.write(target, record.with_pixels(means, record.axes, loaded.channels))
        if labels:
            dtype = formats.label_dtype(labels, most)
            formats.write(labels, _label_record(record, label_image.astype(dtype, copy=False),
                                                loaded.mask is not None))
        if compare:
            _compare(compare, loaded, results)
    except MemoryError:
        need = memory_text(loaded.spatial_shape, len(loaded.channels or ()),
                           loaded.pixels.itemsize)
        raise OutOfMemory(f"{name}: out of memory: {need}") from None
    q = results[0].q if getattr(results[0], "q", None) is not None else settings.q
    notices += _flat_notice(name, loaded, results, q)
    text = None
    if want_stats:
        text = stats.describe_all(results, seconds, loaded.timed, _span(loaded))
    return notices, text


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
    pictures.save_comparison(path, np.transpose(image, image_order),
                             np.transpose(seg.means, image_order),
                             np.transpose(seg.labels, order), loaded.channels)


def _flat_notice(name, loaded, results, q):
    """One line when a non-constant image came out as one region: its
    values span few of the levels the merge bound was given."""
    flat = [t for t, r in enumerate(results) if r.count == 1]
    if not flat:
        return []
    low, high = _span(loaded)
    if low == high:
        return []
    where = f" (time point {', '.join(map(str, flat))})" if loaded.timed else ""
    levels = getattr(results[0], "levels", None) or loaded.levels
    levels = f"{levels:,}" if isinstance(levels, int) else "the default"
    said = (f"{name}: one region{where} at Q = {q:g} with {levels} levels for values "
            f"spanning {low:g} to {high:g}; ")
    if loaded.auto:
        return [said + "try a larger Q, or fewer levels with --levels N"]
    return [said + "try --levels auto (the default) or a larger Q"]


def segment_job(job):
    """One file of a batch (a plan.Job): returns (source, notices, error
    text or None); raises only KeyboardInterrupt."""
    source = job.source
    name = formats.source.name(source)
    try:
        notices, _ = segment_file(source, job.target, job.settings, labels=job.labels)
        return source, notices, None
    except OutOfMemory as e:
        return source, [], str(e)
    except (images.UnsupportedImage, OSError) as e:
        text = str(e)
        return source, [], text if name in text else f"{name}: {text}"
    except MemoryError:
        return source, [], f"{name}: not enough memory to segment it"
    except Exception as e:
        return source, [], f"{name}: {type(e).__name__}: {e}"


__all__ = ["Job", "OutOfMemory", "Settings", "load", "segment_file", "segment_job"]
