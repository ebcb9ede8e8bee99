"""Image files in and out for the segmenter, and the choice of segmenter
class. The formats themselves are in the formats package; this module
keeps what is about segmenting their pixels.

Reading happens in two steps: read_channels() returns what the file holds,
channels last, with the metadata worth carrying to an output (an ImageInfo,
the formats package's record); segmentable() then picks the channels to
segment (colour stays colour, alpha goes), and to_grey() is the one place
that turns colour into grey.
"""

import pathlib

import numpy as np

import vek_srm

from . import formats, limits
from .formats import GREY_ALPHA, RGB, RGBA, UnsupportedImage  # noqa: F401 (public)
from .formats.record import Image as ImageInfo

SAMPLE = pathlib.Path(__file__).resolve().parent / "data" / "camera.png"

ACCEPTED = limits.ENGINE_TYPES_TEXT
MAX_PIXELS = limits.MAX_PIXELS
MAX_EXTENT = limits.MAX_EXTENT
MAX_CHANNELS = limits.MAX_CHANNELS


def __getattr__(name):
    # The suffix sets as they were: what the registry reads and writes.
    if name == "SUFFIXES":
        return set(formats.readable_suffixes())
    if name == "JPEG_SUFFIXES":
        return set(formats.FORMATS[1].suffixes)
    if name == "TIFF_SUFFIXES":
        return {".tif", ".tiff"}
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def segmenter_for(image):
    """The vek_srm class for an array's dtype and number of dimensions."""
    kinds = dict(zip(limits.ENGINE_DTYPES, ("u8", "u16", "u32")))
    suffix = kinds.get(image.dtype.newbyteorder("="))
    if suffix is None:
        raise UnsupportedImage(f"pixel type {image.dtype} is not supported: accepted are "
                               f"{ACCEPTED} (or give --rescale to map the values onto uint16)")
    if image.ndim not in (2, 3):
        raise UnsupportedImage(f"expected a 2-D image or a 3-D volume, got {image.ndim} "
                               f"dimensions of shape {image.shape}")
    check_size(image.shape)
    return getattr(vek_srm, f"SRM{image.ndim}D_{suffix}")


def check_size(shape):
    """Refuses extents the engine cannot hold, in our words rather than its."""
    problem = limits.size_problem(shape)
    if problem:
        raise UnsupportedImage(problem)


def rescale(image, name=None):
    """Maps any real-valued array linearly onto 0..65535 as uint16."""
    values = np.asarray(image, dtype=np.float64)
    if not np.isfinite(values).all():
        where = f"{name}: " if name else ""
        raise UnsupportedImage(f"{where}cannot rescale an image holding NaN or infinity; "
                               "give --range LO,HI to segment the finite values")
    low, high = (values.min(), values.max()) if values.size else (0.0, 0.0)
    span = high - low or 1.0
    return np.round((values - low) / span * 65535).astype(np.uint16)


def segment_array(image, q=32.0):
    """Segments an array with the class its type and shape call for."""
    segmenter = segmenter_for(image)(image, q)
    segmenter.segment()
    return segmenter.get_result()


def segmentable(image, info, name, notices=None, grey=False):
    """(array, channel names or None): the channels of a file that are
    segmented, channels last. Alpha is not a channel to segment: it is
    dropped with a notice. With `grey`, colour becomes grey (see to_grey)."""
    if info.channels is None:
        return image, None
    if grey:
        return to_grey(image, info, name, notices), None
    keep = [i for i, c in enumerate(info.channels) if c != "alpha"]
    if len(keep) < len(info.channels) and notices is not None:
        notices.append(f"{name}: alpha channel dropped")
    if len(keep) == 1:
        return np.ascontiguousarray(image[..., keep[0]]), None
    if len(keep) > MAX_CHANNELS:
        raise UnsupportedImage(f"{name}: {len(keep)} channels; at most {MAX_CHANNELS} can be "
                               "segmented together (give --channel N to segment one)")
    channels = tuple(info.channels[i] for i in keep)
    if len(keep) < len(info.channels):
        image = image[..., keep]
    return np.ascontiguousarray(image), channels


def read_image(path, notices=None, npy_colour=True):
    """Reads PNG, JPEG, TIFF (a multi-page TIFF as a volume) or .npy as the
    grey image the segmenter takes (see to_grey); notices about what was
    changed on the way are appended to `notices`."""
    image, info = read_channels(path, npy_colour)
    return to_grey(image, info, formats.source.name(path), notices)


def to_grey(image, info, name, notices=None):
    """The grey image the segmenter takes: colour becomes ITU-R 601
    luminance in its own integer type, alpha is dropped; both with a notice."""
    if info.channels is None:
        return image
    said = []
    if "alpha" in info.channels:
        said.append("alpha channel dropped")
    if tuple(info.channels[:3]) == RGB:
        said.insert(0, "colour image converted to grey")
        weights = np.array([0.299, 0.587, 0.114])
        grey = image[..., :3].astype(np.float64) @ weights
        if np.issubdtype(image.dtype, np.integer):
            limits_ = np.iinfo(image.dtype)
            grey = np.clip(np.round(grey), limits_.min, limits_.max)
        grey = grey.astype(image.dtype)
    elif "grey" in info.channels:
        grey = np.ascontiguousarray(image[..., info.channels.index("grey")])
    else:
        raise UnsupportedImage(f"{name}: {len(info.channels)} channels that are not colour; "
                               "give --channel N to segment one of them")
    if notices is not None and said:
        notices.append(f"{name}: {', '.join(said)}")
    return grey


def read_channels(path, npy_colour=True):
    """Reads a file as it is: (array with the axes of info.axes, channels
    last, ImageInfo).

    Multi-page TIFFs are volumes: one series with ImageJ or OME axes, or
    pages written one by one when they all share a shape and type; a time
    axis comes first. Colour axes come from the file's own metadata. A .npy
    of shape (..., 3) or (..., 4) with 3 or 4 axes is colour (RGB, RGBA)
    unless npy_colour is False; with 2 axes it is grey.
    """
    record = formats.read(path, npy_colour=npy_colour)
    if "C" in record.axes and not record.axes.endswith("C"):
        record = record.ordered(record.axes.replace("C", "") + "C")
    return record.pixels, record


def _record(image, info, channels):
    """A record for writing `image` with the metadata of `info`."""
    spatial = image.ndim - bool(channels)
    if info is not None and info.axes and len(info.axes.replace("C", "")) == spatial:
        axes = info.axes.replace("C", "")
    else:
        axes = "TZYX"[-spatial:] if spatial <= 4 else "?" * spatial
    axes += "C" if channels else ""
    if info is None:
        return ImageInfo(image, axes, tuple(channels) if channels else None)
    record = info.with_pixels(image, axes, tuple(channels) if channels else None)
    if info.axes and info.spatial_axes != record.spatial_axes:
        record.spacing = record.units = None
    return record


def check_output(path, dtype, shape, channels=None, what="image", info=None):
    """Refuses, before any work, an output that cannot hold an image of
    this type and shape: the suffix, the bit depth, the dimensions, the
    channels (names of the last axis, or None for grey)."""
    formats.check_output(path, dtype, shape, channels, what, info)


def write_image(path, image, info=None, channels=None):
    """Writes an array in the format its suffix names, keeping its bit depth
    and what `info` says about the pixels (TIFF resolution, ImageJ spacing
    and unit, OME sizes and channel names...). `channels` names the entries
    of the last axis (RGB, or any names for other channels); None for a
    grey image or volume.

    The file appears complete or not at all (see files.atomic_write).
    """
    formats.write(path, _record(image, info, channels))


def label_dtype(count):
    """The smallest type that numbers `count` regions: uint8, uint16, else
    the labels' own int32."""
    return limits.label_dtype(count)


def check_labels_output(path, shape, info=None):
    """Refuses, before any work, a label file that cannot be written for an
    image of this spatial shape (the count is checked once known, by
    check_label_count)."""
    fmt = formats.output_format(path, "label image")
    if not fmt.labels:
        raise UnsupportedImage(f"{path}: labels are written as "
                               f"{', '.join(formats.label_suffixes())}, not {fmt.title}")
    formats.check_output(path, fmt.labels[0], tuple(shape), None, "label image")


def check_label_count(path, count):
    """Refuses a label file that cannot number `count` regions: after the
    work, but before any output is written."""
    formats.label_dtype(path, count)


def write_labels(path, labels, count, info=None):
    """Writes a label image in the smallest integer type of its format that
    holds `count` (a PNG: 16 bits)."""
    dtype = formats.label_dtype(path, count)
    write_image(path, labels.astype(dtype, copy=False), info)
