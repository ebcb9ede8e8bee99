"""NumPy's .npy: any array; its axes are guessed from its shape."""

import os

import numpy as np

from . import claims
from .format import Format
from .record import RGB, RGBA, Image, UnsupportedImage
from .safe_open import open_input

FORMATS = (Format("npy", "NumPy .npy", (".npy",), __name__),)


def read(path, npy_colour=True, **_):
    """A .npy of shape (..., 3) or (..., 4) with 3 or 4 axes is colour (RGB,
    RGBA) unless npy_colour is False; with 2 axes it is grey."""
    with open_input(path) as f:
        version = np.lib.format.read_magic(f)
        reader = {
            (1, 0): np.lib.format.read_array_header_1_0,
            (2, 0): np.lib.format.read_array_header_2_0,
        }.get(version)
        if reader is None:
            raise UnsupportedImage(f".npy format version {version} is not supported")
        shape, _, dtype = reader(f)
        if dtype.hasobject:
            raise UnsupportedImage("holds Python objects, not pixels")
        colour = npy_colour and len(shape) in (3, 4) and shape[-1] in (3, 4)
        spatial = shape[:-1] if colour else shape
        axes = "ZYX"[-len(spatial) :] if 1 < len(spatial) <= 3 else _other_axes(len(spatial))
        # Stored as they are: every claimed byte must be in the file. Axes
        # beyond a time series are refused later, by what reads the record.
        named = axes if len(spatial) <= 4 else "-" * len(spatial)
        stored = os.fstat(f.fileno()).st_size - f.tell()
        claims.check_size(shape, named + ("C" if colour else ""), dtype.itemsize, stored, raw=True)
        f.seek(0)
        pixels = np.load(f, allow_pickle=False)
    channels = (RGB if shape[-1] == 3 else RGBA) if colour else None
    return Image(pixels, axes + ("C" if colour else ""), channels, source="npy")


def _other_axes(n):
    # Beyond a volume the first axis is time; the shape check refuses more.
    return "TZYX"[-n:] if n <= 4 else "?" * n


def check(path, kind, dtype, shape, channels, what):
    return None


def write(f, record, kind, suffix=None):
    np.save(f, record.pixels)
