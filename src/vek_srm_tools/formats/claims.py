"""What a file says about itself, checked before it is believed: the size
it claims against the engine's limits and against the bytes it holds,
before anything that size is allocated; its pixel sizes, steps and
affines finite (and sizes above 0); a store's files regular before any
library opens one. Every reader calls these; each refusal is one line
naming the field, which formats.read prefixes with the file's name.

The size rule: every time point's spatial shape must be one the engine
takes (limits.size_problem; a time series may be longer); an empty time
axis is refused. Pixels stored as they are (an uncompressed NIfTI, a
.npy, DICOM's native pixel data) must be in the file: a claim beyond its
byte size is refused. Pixels that are decoded (gzip, TIFF and zarr
codecs, sparse TIFF tiles, missing zarr chunks, PNG, JPEG) may claim at
most RATIO times the bytes stored, deflate's own limit being about 1032:
a file claiming more is refused unless the claim is below FLOOR, so that
a small image of one colour, which compresses to almost nothing, is
still read.
"""

import math
import os
import stat

import numpy as np

from ..segmentation.limits import size_problem
from .record import UnsupportedImage
from .safe_open import kind_problem

RATIO = 1000
FLOOR = 64 * 2**20
# The files a store may hold: an image's chunks are thousands, not millions;
# the walk ends here whatever the store holds (links included).
MAX_STORE_FILES = 1_000_000


def _said(value):
    text = " ".join(str(value).split())
    return text if len(text) <= 60 else text[:57] + "..."


def positive(value, field):
    """`value` as a float when it is a finite number above 0; otherwise
    refuses in one line naming `field`."""
    try:
        number = float(value)
    except TypeError, ValueError, OverflowError:
        number = math.nan
    if not math.isfinite(number) or number <= 0:
        raise UnsupportedImage(f"{field} is {_said(value)}; it must be a finite number above 0")
    return number


def positives(values, field):
    """Each of `values` checked by positive(), as a tuple of floats; the
    message names the entry ("PixelSpacing[1]")."""
    return tuple(positive(v, f"{field}[{i}]") for i, v in enumerate(values))


def finite(values, field):
    """`values` as a float array when every entry is a finite number;
    otherwise refuses in one line naming `field`."""
    try:
        array = np.asarray(values, dtype=float)
    except TypeError, ValueError, OverflowError:
        raise UnsupportedImage(f"{field} is {_said(values)}; it must be numbers") from None
    if not np.all(np.isfinite(array)):
        raise UnsupportedImage(
            f"{field} holds {_said(np.round(array, 6).tolist())}; it must be finite numbers"
        )
    return array


def transform_spacing(transform, field="the geotransform"):
    """(row size, column size) of a raster's affine geotransform (a, b, c,
    d, e, f): the lengths of its columns, so that a rotated raster's pixels
    keep their size; refuses one that is not finite or has a zero column."""
    a, b, _, d, e, _ = finite(tuple(transform)[:6], field)
    rows, cols = math.hypot(b, e), math.hypot(a, d)
    if rows <= 0 or cols <= 0:
        raise UnsupportedImage(
            f"{field} is {_said(tuple(float(v) for v in transform))}; "
            "its pixels have no size along one axis"
        )
    return rows, cols


def check_size(shape, axes, itemsize, stored, raw=False):
    """Refuses, before any allocation, an image whose claimed `shape`
    (named by the letters of `axes`, "?" for unnamed) the engine cannot
    take or the file cannot hold: see the module's rule. `stored`: the
    bytes the pixels come from; `raw`: they are stored as they are."""
    shape = tuple(int(n) for n in shape)
    if "T" in axes and shape[axes.index("T")] == 0:
        raise UnsupportedImage(f"claims a time series of shape {_shape(shape)} with no time point")
    spatial = tuple(n for a, n in zip(axes, shape) if a in "ZYX?")
    problem = size_problem(spatial)
    if problem:
        raise UnsupportedImage(problem)
    claimed = math.prod(shape) * int(itemsize)
    if raw and claimed > stored:
        raise UnsupportedImage(
            f"claims {_shape(shape)} pixels ({claimed:,} bytes) and holds {stored:,} bytes; "
            "the file is truncated or its header is wrong"
        )
    if claimed > max(FLOOR, RATIO * stored):
        raise UnsupportedImage(
            f"claims {_shape(shape)} pixels ({claimed:,} bytes) from {stored:,} bytes "
            f"stored, more than {RATIO:,} times as much; its header is wrong "
            "(or the pixels are almost all one value)"
        )


def _shape(shape):
    return " x ".join(map(str, shape))


def regular_files(root):
    """{path relative to `root`: size} of every file under the folder
    `root` (hidden ones too: a zarr store's metadata is .zarray), found
    with lstat before anything is opened: a FIFO, a socket, a device, a
    symlink to one or to nothing is refused in one line naming it. Folder
    links are followed once each; the walk stops at MAX_STORE_FILES."""
    files = {}
    seen = set()
    count = 0
    pending = [(os.fspath(root), "")]
    while pending:
        folder, prefix = pending.pop()
        info = os.stat(folder)
        if (info.st_dev, info.st_ino) in seen:
            continue
        seen.add((info.st_dev, info.st_ino))
        with os.scandir(folder) as entries:
            for entry in entries:
                count += 1
                if count > MAX_STORE_FILES:
                    raise UnsupportedImage(
                        f"holds more than {MAX_STORE_FILES:,} files; vek-srm reads stores of fewer"
                    )
                rel = prefix + os.fsdecode(entry.name)
                mode = entry.stat(follow_symlinks=False).st_mode
                link = stat.S_ISLNK(mode)
                if link:
                    try:
                        mode = os.stat(entry.path).st_mode
                    except OSError:
                        raise UnsupportedImage(
                            f"{rel} in the store is a symlink to nothing"
                        ) from None
                if stat.S_ISDIR(mode):
                    pending.append((entry.path, rel + "/"))
                elif stat.S_ISREG(mode):
                    files[rel] = os.stat(entry.path).st_size if link else entry.stat().st_size
                else:
                    problem = kind_problem(entry.path)
                    said = f"a symlink to {problem}" if link else problem
                    raise UnsupportedImage(f"{rel} in the store is {said}")
    return files
