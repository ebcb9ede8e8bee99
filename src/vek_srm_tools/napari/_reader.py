"""napari's reader for the files the vek-srm command reads and writes, with
the pixel size they carry: label images (NAME.labels.tif and other names
ending in "labels") open as Labels layers over their image."""

import os
import pathlib

import numpy as np

from .. import images

# TIFF ResolutionUnit: 2 inch, 3 centimetre; 1 (none) leaves the unit to
# ImageJ's metadata.
RESOLUTION_UNITS = {2: "inch", 3: "cm"}


def get_reader(path):
    """The reader for `path` (one path or a list of them), or None when
    vek-srm does not read one of them."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    if not paths or not all(_readable(p) for p in paths):
        return None
    return read


def _readable(path):
    path = pathlib.Path(path)
    return path.suffix.lower() in images.SUFFIXES and not path.is_dir()


def read(path):
    """[(data, options, layer type)] for napari, one per file."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    return [layer_data(p) for p in paths]


def is_labels_name(path):
    """Whether a file's name says it holds labels: NAME.labels.tif,
    NAME_labels.png, labels.npy."""
    return pathlib.Path(path).stem.lower().endswith("labels")


def layer_data(path):
    """(data, options, "image" or "labels") for one file: spacing as the
    layer's scale, colour as RGB, other channels as an axis named "c" (the
    widget segments them together), alpha dropped."""
    path = pathlib.Path(path)
    data, info = images.read_channels(path)
    channels = info.channels
    if channels is not None and "alpha" in channels and channels[:3] != images.RGB:
        # Grey and alpha: the grey.
        data = data[..., channels.index("grey")] if "grey" in channels else data
        channels = None
    spatial = data.ndim - (channels is not None)
    scale, units = _scale(info, spatial)
    options = {"name": path.stem, "scale": scale}
    if units is not None:
        options["units"] = units
    if channels is None and is_labels_name(path) and np.issubdtype(data.dtype, np.integer):
        return data, options, "labels"
    axes = ("z", "y", "x")[-spatial:]
    if channels is not None and channels[:3] == images.RGB:
        options["rgb"] = True
        options["axis_labels"] = axes
        return data, options, "image"
    if channels is not None:
        data = np.moveaxis(data, -1, 0)
        options["scale"] = (1.0,) + scale
        options["axis_labels"] = ("c",) + axes
        if units is not None:
            options["units"] = ("pixel",) + units
        options["metadata"] = {"channels": tuple(channels)}
        return data, options, "image"
    options["axis_labels"] = axes
    return data, options, "image"


def _scale(info, spatial):
    """(scale, units or None) along the spatial axes: the TIFF resolution
    in y and x, ImageJ's spacing in z; 1 where the file says nothing."""
    y = x = 1.0
    unit = info.unit
    if info.resolution and all(r > 0 for r in info.resolution):
        x, y = (1.0 / r for r in info.resolution)
        unit = unit if info.resolution_unit == 1 else RESOLUTION_UNITS.get(info.resolution_unit, unit)
    scale = (y, x)
    if spatial == 3:
        scale = (float(info.spacing) if info.spacing else 1.0,) + scale
    units = None
    if unit and _known_unit(unit):
        units = (unit,) * spatial
    return scale, units


def _known_unit(unit):
    import pint

    try:
        pint.get_application_registry().Unit(unit)
    except Exception:  # an unknown unit is left out, not an error
        return False
    return True
