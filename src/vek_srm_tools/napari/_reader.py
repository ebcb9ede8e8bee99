"""napari's reader for the files the vek-srm command reads and writes, with
the pixel sizes they carry: label images (NAME.labels.tif and other names
ending in "labels") open as Labels layers over their image."""

import math
import os

import numpy as np

from .. import formats
from ..formats import zarr_store
from . import _layers

# Layer axis names for the record's axis letters.
AXIS_NAMES = {"T": "t", "Z": "z", "Y": "y", "X": "x", "C": "c"}
# Where each format keeps a pixel size or time step, by axis, so that a
# refusal sends the user to the field to mend.
FIELDS = {
    "ome-tiff": {"X": "PhysicalSizeX", "Y": "PhysicalSizeY", "Z": "PhysicalSizeZ"}
    | {"T": "TimeIncrement"},
    "tiff": {"X": "XResolution", "Y": "YResolution", "Z": "ImageJ spacing"}
    | {"T": "ImageJ finterval"},
    "nifti": {"X": "pixdim[1]", "Y": "pixdim[2]", "Z": "pixdim[3]", "T": "pixdim[4]"},
    "zarr": {a: f"scale of axis {a.lower()}" for a in "TZYX"},
    "dicom": {"X": "PixelSpacing", "Y": "PixelSpacing", "Z": "slice spacing"},
}


def get_reader(path):
    """The reader for `path` (one path or a list of them), or None when
    vek-srm does not read one of them."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    if not paths or not all(_readable(p) for p in paths):
        return None
    return read


def _readable(path):
    fmt = formats.format_for(path)
    return fmt is not None and fmt.readable and (fmt.folder or not os.path.isdir(path))


def read(path):
    """[(data, options, layer type)] for napari, one per file.

    A file that cannot be shown raises UnsupportedImage naming it (napari
    reports it in a notification): every file is read and checked before
    napari is handed any layer, so a failure adds none."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    layers = []
    for p in paths:
        image = layer_data(p)
        layers += [image, *stored_labels(p, image)]
    return layers


def stored_labels(path, image):
    """The label images an OME-Zarr image lists in its labels/ group (the
    command writes its segmentation there), as Labels layers over the
    image layer `image`: its scale, translate and units on their axes."""
    fmt = formats.format_for(path)
    data, options, kind = image
    if fmt is None or fmt.kind != "zarr" or kind != "image":
        return []
    spatial = data.shape[:-1] if options.get("rgb") else data.shape
    layers = []
    for folder in zarr_store.label_images(path):
        where = f"{formats.name(path)}: its labels/{folder.name}"
        try:
            record = zarr_store.read(folder)
        except formats.UnsupportedImage as e:
            raise formats.UnsupportedImage(f"{where}: {e}") from None
        labels = record.ordered("ZYX").pixels if "C" not in record.axes else None
        n = 0 if labels is None else labels.ndim
        if (
            labels is None
            or not np.issubdtype(labels.dtype, np.integer)
            or (tuple(labels.shape) != tuple(spatial[-n:]))
        ):
            raise formats.UnsupportedImage(
                f"{where} is not a label image of the image's "
                f"{' x '.join(map(str, spatial))} voxels"
            )
        own = {
            "name": f"{options['name']} {folder.name}",
            "metadata": {_layers.SOURCE_KEY: record.with_pixels(None)},
        }
        for key in ("scale", "translate", "units", "axis_labels"):
            if key in options:
                own[key] = tuple(options[key][-n:])
        layers.append((labels, own, "labels"))
    return layers


def is_labels_name(path):
    """Whether a file's name says it holds labels: NAME.labels.tif,
    NAME_labels.png, labels.npy."""
    return formats.stem_of(path).lower().endswith("labels")


def layer_data(path):
    """(data, options, "image" or "labels") for one file: its spatial axes
    in the reader's order (formats.Image.axes), named by their letters, the
    pixel sizes along them as the layer's scale (with their units when
    napari knows them), colour as RGB, other channels as a first axis named
    "c" (which the widget segments together), time before the spatial
    axes, alpha left out of grey."""
    record = formats.read(path)
    if record.channels == formats.GREY_ALPHA:
        record = record.with_pixels(
            np.take(record.pixels, 0, axis=record.axis("C")), record.axes.replace("C", ""), None
        )
    rgb = record.channels is not None and record.channels[:3] == formats.RGB
    # The voxels in the order the command and read_image take them (a
    # NIfTI volume as i, j, k), so that the widget finds the same regions;
    # only where napari wants them: time first, and colour last or other
    # channels first.
    spatial = record.spatial_axes
    record = record.ordered("T" + spatial + "C" if rgb else "CT" + spatial)
    data, axes = record.pixels, record.axes
    layer_axes = axes.replace("C", "") if rgb else axes
    scale, units = [], []
    for a in layer_axes:
        size, unit = record.spacing_of(a) if a in "ZYX" else (None, None)
        if a == "T":
            size, unit = record.time_step, record.time_unit
        if size is not None:
            _check_size(path, record.source, a, size)
        scale.append(float(size) if size else 1.0)
        units.append(unit if size and unit and _known_unit(unit) else "pixel")
    options = {
        "name": formats.stem_of(path),
        "scale": tuple(scale),
        "axis_labels": tuple(AXIS_NAMES.get(a, a.lower()) for a in layer_axes),
    }
    if any(u != "pixel" for u in units):
        options["units"] = tuple(units)
    origin = record.extra.get("translation", {})
    if any(origin.get(a) for a in layer_axes):
        options["translate"] = tuple(float(origin.get(a, 0.0)) for a in layer_axes)
    # What the file says besides its pixels, for labels saved of it.
    options["metadata"] = {_layers.SOURCE_KEY: record.with_pixels(None)}
    if record.channels is None and is_labels_name(path) and np.issubdtype(data.dtype, np.integer):
        return data, options, "labels"
    if rgb:
        options["rgb"] = True
    elif record.channels is not None:
        options["metadata"]["channels"] = tuple(record.channels)
    return data, options, "image"


def _check_size(path, source, axis, size):
    """Refuses a pixel size or time step napari cannot scale by: a zero,
    negative, infinite or NaN one would leave a layer whose extent breaks
    the viewer for every layer after it."""
    value = float(size)
    if math.isfinite(value) and value > 0:
        return
    field = FIELDS.get(source, {}).get(axis)
    what = "time step" if axis == "T" else f"pixel size along {axis}"
    raise formats.UnsupportedImage(
        f"{formats.name(path)}: the {what}"
        + (f" ({field})" if field else "")
        + f" is {value:g}; napari takes only a positive, finite size"
    )


def _known_unit(unit):
    import pint

    try:
        pint.get_application_registry().Unit(unit)
    except Exception:  # a unit napari cannot take is left out, not an error
        return False
    return True
