"""Image files in and out: one reader and one writer per format, chosen by
suffix (two-part suffixes such as .nii.gz and .ome.tif first) or, for
folders, by what they hold; the record they share is formats.Image.

    from vek_srm_tools import formats
    image = formats.read("ct.nii.gz")            # an Image: pixels, axes, affine...
    formats.write("labels.nii.gz", image.with_pixels(labels))

Every error is an UnsupportedImage whose message names the file and says
what would work; a library's own log lines about a damaged file are kept
off the terminal.
"""

import importlib
import os
import pathlib

import numpy as np

from ..segmentation import channels as _channels
from . import dicom, geotiff, nifti, npy, pil, tiff, zarr_store
from .atomic import atomic_write
from .format import Format
from .record import (
    GENERIC_NAMES,
    GREY_ALPHA,
    RGB,
    RGBA,
    Image,
    MissingReader,
    UnsupportedImage,
    native_order,
)
from .safe_open import check_regular, kind_problem, name, quiet

__all__ = [
    "FORMATS",
    "GREY_ALPHA",
    "Format",
    "Image",
    "MissingReader",
    "RGB",
    "RGBA",
    "UnsupportedImage",
    "check_label_count",
    "check_labels_output",
    "check_output",
    "check_regular",
    "format_for",
    "input_format",
    "is_image_folder",
    "label_dtype",
    "label_record",
    "label_suffixes",
    "lost",
    "name",
    "output_format",
    "read",
    "read_channels",
    "read_image",
    "readable_suffixes",
    "stem_of",
    "suffix_of",
    "to_grey",
    "writable_suffixes",
    "write",
    "write_image",
    "write_labels",
    "write_pgm",
]

# The registry: each format module declares its formats; this is their
# order (a folder is taken for the first kind that holds it).
FORMATS = (
    pil.FORMATS + tiff.FORMATS + npy.FORMATS + nifti.FORMATS + zarr_store.FORMATS + dicom.FORMATS
)
GEOTIFF = geotiff.GEOTIFF

_BY_SUFFIX = {s: f for f in FORMATS for s in f.suffixes}


def suffix_of(path):
    """The format suffix of a path, lower case: ".nii.gz", ".ome.tif", ".png"."""
    text = os.fsdecode(path).lower().rstrip("/")
    for suffix in sorted(_BY_SUFFIX, key=len, reverse=True):
        if text.endswith(suffix) and len(text) > len(suffix):
            return suffix
    return pathlib.PurePath(text).suffix


def stem_of(path):
    """The name without its format suffix: "ct" for ct.nii.gz."""
    text = pathlib.PurePath(os.fsdecode(path)).name
    return text[: len(text) - len(suffix_of(text))] if suffix_of(text) else text


def readable_suffixes():
    return sorted(s for f in FORMATS if f.readable for s in f.suffixes)


def writable_suffixes():
    return sorted(s for f in FORMATS if f.writable for s in f.suffixes)


def label_suffixes():
    return sorted(s for f in FORMATS if f.writable and f.labels for s in f.suffixes)


def format_for(path):
    """The Format a suffix names, or None."""
    return _BY_SUFFIX.get(suffix_of(path))


def _module(fmt, path):
    if fmt.needs:
        lib, package, extra = fmt.needs
        try:
            importlib.import_module(lib)
        except ImportError:
            raise MissingReader(
                f"{name(path)}: {fmt.title} needs the Python package {lib} "
                f"(Debian: {package}; pip: vek-srm[{extra}])"
            ) from None
    return importlib.import_module(fmt.module)


def input_format(path):
    """The Format to read `path` with: by suffix, or for a folder by what it
    holds (a zarr store, DICOM slices); refuses anything else, naming what
    would be read."""
    problem = kind_problem(path, directory=True)
    if problem:
        raise UnsupportedImage(f"{name(path)}: {problem}")
    folder = os.path.isdir(path)
    fmt = format_for(path)
    if folder:
        if fmt is not None and fmt.folder:
            return fmt
        for candidate in FORMATS:
            if candidate.holds is not None and candidate.holds(path):
                return candidate
        for candidate in FORMATS:
            problem = candidate.folder_problem and candidate.folder_problem(path)
            if problem:
                raise UnsupportedImage(f"{name(path)}: {problem}")
        raise UnsupportedImage(
            f"{name(path)}: a folder that is neither a zarr store nor a DICOM series"
        )
    if fmt is None or fmt.folder:
        raise UnsupportedImage(
            f"{name(path)}: unknown file type "
            f"{pathlib.PurePath(os.fsdecode(path)).suffix!r}; accepted are "
            f"{', '.join(readable_suffixes())}"
        )
    return fmt


def is_image_folder(path):
    """True for a folder that is one image (a zarr store, a DICOM series)."""
    if not os.path.isdir(path):
        return False
    try:
        return input_format(path).kind in ("zarr", "dicom")
    except UnsupportedImage:
        return False


def read(path, **options):
    """Reads a file or image folder as an Image. Options a reader does not
    use are ignored (npy_colour: see npy.read)."""
    fmt = input_format(path)
    module = _module(fmt, path)
    try:
        with quiet():
            record = module.read(path, **options)
    except MissingReader:
        raise
    except UnsupportedImage as e:
        # One line, naming the file once.
        text = " ".join(str(e).split())
        if text.startswith(f"{name(path)}:"):
            if text == str(e):
                raise
            raise UnsupportedImage(text) from e
        raise UnsupportedImage(f"{name(path)}: {text}") from e
    except MemoryError:
        raise
    except Exception as e:  # any decoder's complaint about a damaged file
        raise UnsupportedImage(f"{name(path)}: cannot read it: {_described(e, path)}") from e
    # Whatever order the file keeps its bytes in, the record is in ours.
    record.pixels = native_order(record.pixels, own=True)
    return record


def _described(error, path):
    text = (
        str(error)
        .replace(f" {os.fsdecode(path)!r}", "")
        .replace(os.fsdecode(path), name(path))
        .strip()
    )
    if not text or text.isdigit() or len(text) < 4:
        # tifffile says "0" of a header pointing nowhere, a KeyError its key.
        text = "the file is damaged or truncated"
    return text.splitlines()[0]


def output_format(path, what="image"):
    """The Format that writes `path`; refuses a suffix it cannot write,
    naming it and listing those it can."""
    fmt = format_for(path)
    if fmt is not None and fmt.refusal:
        raise UnsupportedImage(f"{path}: {fmt.refusal}")
    if fmt is None or not fmt.writable:
        suffix = suffix_of(path)
        said = f"{suffix!r}" if suffix else "no suffix"
        raise UnsupportedImage(
            f"{path}: vek-srm cannot write {said}; the {what} can be "
            f"written as {', '.join(writable_suffixes())}"
        )
    return fmt


def _writer_format(fmt, record_like):
    if (
        fmt.kind == "tiff"
        and record_like is not None
        and (record_like.crs is not None or record_like.transform is not None)
    ):
        return GEOTIFF
    return fmt


def check_output(path, dtype, shape, channels=None, what="image", record=None):
    """Refuses, before any work, an output that cannot hold an image of
    this type and shape (channels last, `channels` naming them)."""
    fmt = _writer_format(output_format(path, what), record)
    module = _module(fmt, path)
    # Pixels are written in this machine's byte order (see write).
    dtype = np.dtype(dtype).newbyteorder("=")
    spatial = tuple(shape[:-1] if channels else shape)
    time_axis = record is not None and "T" in record.axes
    if not fmt.volumes and len(spatial) != 2:
        raise UnsupportedImage(
            f"{path}: {fmt.title} holds a 2-D image only; write TIFF, NIfTI or .npy"
        )
    problem = module.check(path, fmt.kind, dtype, tuple(shape), channels, what)
    if problem is None and time_axis and not fmt.volumes:
        problem = f"{fmt.title} cannot hold a time axis; write TIFF or .npy"
    if problem:
        raise UnsupportedImage(f"{path}: {problem}")
    return fmt


def label_dtype(path, count):
    """The type a label image of `count` regions takes in `path`'s format;
    refuses one that cannot number them."""
    fmt = output_format(path, "label image")
    if not fmt.labels:
        raise UnsupportedImage(
            f"{path}: {fmt.title} cannot hold labels; write {', '.join(label_suffixes())}"
        )
    dtype = next((np.dtype(t) for t in fmt.labels if count <= np.iinfo(t).max), None)
    if dtype is None:
        most = np.iinfo(fmt.labels[-1]).max
        raise UnsupportedImage(
            f"{path}: {count:,} regions do not fit a {fmt.title} label "
            f"image (at most {most:,}); write the labels as TIFF or .npy"
        )
    return dtype


def write(path, record):
    """Writes an Image in the format `path` names. A file appears complete
    or not at all (atomic.atomic_write); so does a folder store. Within
    atomic.atomic_writes it appears with the block's other outputs, when
    the block ends well."""
    channels = record.channels if "C" in record.axes else None
    # A caller's big-endian array is written with its values, in our order
    # (or the format's own, as its library does it).
    record = record.with_pixels(native_order(record.pixels))
    pixels = record.ordered().pixels
    fmt = check_output(path, pixels.dtype, pixels.shape, channels, record=record)
    module = _module(fmt, path)
    if fmt.folder:
        module.write(path, record, fmt.kind, suffix_of(path))
        return
    with atomic_write(path) as f:
        module.write(f, record, fmt.kind, suffix_of(path))


_WHAT = {
    "affine": "the affine (orientation and origin)",
    "crs": "the CRS and transform",
    "spacing": "the pixel size",
    "channels": "the channel names",
    "time": "the time step",
    "scale": "the band scale and offset",
    "icc_profile": "the ICC colour profile",
    "exif": "the EXIF",
}
_WHERE = {
    "affine": "NIfTI",
    "crs": "GeoTIFF (.tif) or zarr",
    "spacing": "TIFF, NIfTI or zarr",
    "channels": "TIFF, OME-TIFF or zarr",
    "time": "TIFF, NIfTI or zarr",
    "scale": "GeoTIFF (.tif)",
    "icc_profile": "PNG, JPEG or TIFF",
    "exif": "PNG, JPEG or TIFF",
}


def lost(path, record, labels=False):
    """A notice naming what `record` says about its pixels that the format
    of `path` cannot hold, and where it would be kept; or None. labels=True:
    for the label image of `record`, which never gets its colour profile
    (region numbers are no colours) but keeps its EXIF."""
    fmt = format_for(path)
    if fmt is None or not fmt.writable:
        return None
    has = set()
    if record.affine is not None:
        has.add("affine")
    if record.crs is not None or record.transform is not None:
        has.add("crs")
    # A picture's dots per inch are a printer's, not a pixel size.
    if record.spacing is not None and record.units != ("inch",) * len(record.spacing):
        has.add("spacing")
    if (
        record.channels
        and "C" in record.axes
        and tuple(record.channels) not in (RGB, RGBA, GREY_ALPHA)
        and any(not str(c).startswith(GENERIC_NAMES) for c in record.channels)
    ):
        has.add("channels")
    if not labels and "C" not in record.axes and record.extra.get("channel_name"):
        has.add("channels")  # the one channel's
    if record.time_step is not None and "T" in record.axes:
        has.add("time")
    if not labels and record.colour_profile() is not None:
        has.add("icc_profile")
    if not labels and ("scales" in record.extra or "offsets" in record.extra):
        has.add("scale")
    if record.extra.get("exif"):
        has.add("exif")
    keeps = _writer_format(fmt, record).keeps
    missing = [k for k in _WHAT if k in has - keeps]
    if "crs" in missing and "spacing" in missing:
        missing.remove("spacing")  # the transform holds it
    if not missing:
        return None
    places = {}
    for k in missing:
        places.setdefault(_WHERE[k], []).append(k)
    if len(places) == 1:
        hint = f"{_WHERE[missing[0]]} to keep {'it' if len(missing) == 1 else 'them'}"
    else:
        hint = ", ".join(f"{where} to keep {_and(ks)}" for where, ks in places.items())
    return f"{path}: {fmt.title} does not hold {_and(missing)} of the input; write {hint}"


def _and(keys):
    said = [_WHAT[k] for k in keys]
    return said[0] if len(said) == 1 else ", ".join(said[:-1]) + " and " + said[-1]


# Arrays in and out without handling records: the file tools of the
# package's top level (vek_srm_tools.read_image...).


def _listed(titles):
    titles = list(dict.fromkeys(titles))
    return titles[0] if len(titles) == 1 else ", ".join(titles[:-1]) + " or " + titles[-1]


# What the file tools' docstrings say they read and write: the registry's
# own list, so that a format added there is named here too.
_READ = _listed([f.title for f in FORMATS if f.readable] + [GEOTIFF.title])
_WRITTEN = _listed([f.title for f in FORMATS if f.writable] + [GEOTIFF.title])


def _formats_said(function):
    """`function` with {read} and {written} in its docstring replaced by
    the formats the registry reads and writes."""
    if function.__doc__:
        function.__doc__ = function.__doc__.replace("{read}", _READ).replace("{written}", _WRITTEN)
    return function


@_formats_said
def read_channels(path, npy_colour=True):
    """Reads a file as it is: (array with the axes of record.axes, channels
    last, the Image record). It reads {read} (a TIFF with a coordinate
    system as GeoTIFF, a folder of DICOM slices as one volume).

    Multi-page TIFFs are volumes: one series with ImageJ or OME axes, or
    pages written one by one when they all share a shape and type; a time
    axis comes first. Colour axes come from the file's own metadata. A .npy
    of shape (..., 3) or (..., 4) with 3 or 4 axes is colour (RGB, RGBA)
    unless npy_colour is False; with 2 axes it is grey.
    """
    record = read(path, npy_colour=npy_colour)
    if "C" in record.axes and not record.axes.endswith("C"):
        record = record.ordered(record.axes.replace("C", "") + "C")
    return record.pixels, record


@_formats_said
def read_image(path, notices=None, npy_colour=True):
    """Reads {read} (a multi-page TIFF as a volume, as read_channels reads
    them) as the grey image the six classes take (see to_grey); notices
    about what was changed on the way are appended to `notices`."""
    image, record = read_channels(path, npy_colour)
    return to_grey(image, record, name(path), notices)


def to_grey(image, record, name, notices=None):
    """The grey image the six classes take, from an image whose `record`
    names its channels: colour becomes ITU-R 601 luminance in its own
    integer type, alpha is dropped; both with a notice."""
    return _channels.to_grey(image, record.channels, name, notices)


def _record(image, record, channels):
    """A record for writing `image` with the metadata of `record`."""
    spatial = image.ndim - bool(channels)
    if record is not None and record.axes and len(record.axes.replace("C", "")) == spatial:
        axes = record.axes.replace("C", "")
    else:
        axes = "TZYX"[-spatial:] if spatial <= 4 else "?" * spatial
    axes += "C" if channels else ""
    if record is None:
        return Image(image, axes, tuple(channels) if channels else None)
    out = record.with_pixels(image, axes, tuple(channels) if channels else None)
    if record.axes and record.spatial_axes != out.spatial_axes:
        out.spacing = out.units = None
    return out


@_formats_said
def write_image(path, image, info=None, channels=None, *, labels=False):
    """Writes an array as {written}, the format its suffix names, keeping its bit depth
    and what `info` (the Image record it was read with) says about the
    pixels (TIFF resolution, ImageJ spacing and unit, OME sizes and channel
    names...). `channels` names the entries of the last axis (RGB, or any
    names for other channels); None for a grey image or volume.

    labels=True: `image` is a label image (Segmentation.labels, 0 for
    pixels left out), written as the command writes one: the smallest
    integer type that numbers its regions, 0 its nodata when any pixel is
    0 or `info` has a nodata value, none of what describes the input's
    values.

    The file appears complete or not at all (see atomic.atomic_write).
    """
    if labels:
        if channels:
            raise ValueError("a label image has no channels: leave channels out")
        image = np.asarray(image)
        if image.dtype.kind not in "iub" or (image.size and image.min() < 0):
            raise ValueError(
                f"labels=True takes region numbers, 0 or more, not {image.dtype} values"
                + (" below 0" if image.dtype.kind in "iu" else "")
            )
        count = int(image.max()) if image.size else 0
        write_labels(path, image, count, info)
        return
    write(path, _record(image, info, channels))


def check_labels_output(path, shape):
    """Refuses, before any work, a label file that cannot be written for an
    image of this spatial shape (the count is checked once known, by
    check_label_count)."""
    fmt = output_format(path, "label image")
    if not fmt.labels:
        raise UnsupportedImage(
            f"{path}: labels are written as {', '.join(label_suffixes())}, not {fmt.title}"
        )
    check_output(path, fmt.labels[0], tuple(shape), None, "label image")


def check_label_count(path, count):
    """Refuses a label file that cannot number `count` regions: after the
    work, but before any output is written."""
    label_dtype(path, count)


def label_record(path, labels, count, info=None, axes=None, masked=False):
    """The Image record of a label image of `count` regions for `path`, as
    every front end writes one: the smallest integer type of its format
    that numbers them (a PNG: 16 bits); what `info`, the input's record,
    says of where the pixels lie but nothing of its values (Image.as_labels);
    `axes` the labels' own (by default the input's, without channels); and
    0, the label of pixels left out, as the labels' nodata whenever some
    may be: `masked`, an input with a nodata value, or a 0 among them."""
    labels = np.asarray(labels)
    labels = labels.astype(label_dtype(path, count), copy=False)
    if axes is not None:
        record = Image(labels, axes) if info is None else info.as_labels(labels, axes)
    else:
        record = _record(labels, None if info is None else info.as_labels(info.pixels), None)
    left_out = masked or (info is not None and info.nodata is not None) or not labels.all()
    record.nodata = 0 if left_out else None
    return record


def write_labels(path, labels, count, info=None, masked=False):
    """Writes a label image of `count` regions as label_record makes it:
    the smallest integer type of its format, 0 its nodata when pixels were
    left out."""
    write(path, label_record(path, labels, count, info, masked=masked))


def write_pgm(path, image):
    """Writes an 8-bit grey image as binary PGM (for the C++ example),
    complete or not at all."""
    with atomic_write(path) as f:
        pil.write_pgm(f, image)
