"""What vek_srm can segment and what its files can hold, in one place: the
pixel types, the engine's size limits, and every file format's limits that
are checked before any work."""

import math

import numpy as np

from . import _core

# The pixel types the engine and the six classes work on.
ENGINE_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))
ENGINE_TYPES_TEXT = "uint8, uint16 and uint32"
# What segment() takes besides: signed integers exactly, floats with a range.
SIGNED_DTYPES = (np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.int32))
FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))
PIXEL_TYPES_TEXT = "uint8, uint16, uint32, int8, int16, int32, and float32/64 with --range"

MAX_CHANNELS = _core.max_channels
MAX_PIXELS = _core.max_pixels
MAX_EXTENT = 2**31 - 1

# File formats' own extents: libjpeg's and libpng's.
JPEG_MAX_EXTENT = 65_500
PNG_MAX_EXTENT = 2**31 - 1
# A classic TIFF addresses 4 GiB; past this (with room for tags and
# offsets) tifffile must write BigTIFF.
TIFF_CLASSIC_BYTES = 2**32 - 2**25
# The comparison picture: three panels side by side, 8 pixels apart.
COMPARISON_GAP = 8


def comparison_shape(height, width):
    """(height, width) of the comparison picture of a plane of this shape."""
    return height, 3 * width + 2 * COMPARISON_GAP


def size_problem(shape):
    """Why the engine cannot hold an image of this spatial shape, or None."""
    pixels = math.prod(int(n) for n in shape)
    if any(n > MAX_EXTENT for n in shape) or pixels > MAX_PIXELS:
        return (f"{' x '.join(map(str, shape))} is {pixels:,} pixels: the largest image is "
                f"{MAX_PIXELS:,} pixels, every extent at most {MAX_EXTENT:,}")
    return None


def label_dtype(count, allowed=(np.uint8, np.uint16, np.int32)):
    """The smallest of `allowed` integer types that numbers `count` regions,
    or None."""
    for dtype in allowed:
        if count <= np.iinfo(dtype).max:
            return np.dtype(dtype)
    return None
