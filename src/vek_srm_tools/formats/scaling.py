"""Stored values to real ones, value = stored × slope + intercept: the one
rule of DICOM's RescaleSlope and RescaleIntercept, NIfTI's scl_slope
and scl_inter, and a GeoTIFF band's scale and offset.

DICOM's and NIfTI's are applied as the file is read. A GeoTIFF keeps its
stored values and its scale beside them, through to the result, so that
the result reads as the input does; its region means are scaled here.

Integers stay integers when the slope and the intercept are integers and
every value the stored type allows maps into 64-bit integers: the
narrowest of int16 and int32 that holds the values, else int64. Anything
else is float64, with the value range the stored type allows (what the
values can span, not what they happen to span), so that a fractional
scale of a 12-bit image keeps 4096 levels of its own."""

import math

import numpy as np

from .claims import finite
from .record import UnsupportedImage

_INT64 = np.iinfo(np.int64)


def rescaled(raw, slope, inter, stored=None, fields=("slope", "intercept")):
    """(values, value range or None) of the stored values `raw` under
    `slope` and `inter`: numbers, or one per entry of raw's first axis (a
    DICOM series' slices). `stored`: the (low, high) the stored values can
    take (BitsStored); by default raw's type's. `fields` name the slope and
    intercept in messages."""
    slopes = finite(np.atleast_1d(slope), fields[0])
    inters = finite(np.atleast_1d(inter), fields[1])
    if np.all(slopes == 1) and np.all(inters == 0):
        return raw, None
    per_entry = slopes.size > 1 or inters.size > 1
    if per_entry:
        shape = (-1,) + (1,) * (raw.ndim - 1)
        slope_b, inter_b = slopes.reshape(shape), inters.reshape(shape)
    else:
        slope_b, inter_b = slopes[0], inters[0]
    integer = raw.dtype.kind in "iu"
    if integer and stored is None:
        info = np.iinfo(raw.dtype)
        stored = (int(info.min), int(info.max))
    if integer:
        pairs = list(zip(*np.broadcast_arrays(slopes, inters)))
        ends = [v * s + i for s, i in pairs for v in stored]
        if all(float(s).is_integer() and float(i).is_integer() for s, i in pairs):
            # Exact, in Python's integers: a product beyond int64 would wrap.
            whole = [int(v) * int(s) + int(i) for s, i in pairs for v in stored]
            if _INT64.min <= min(whole) and max(whole) <= _INT64.max:
                values = raw.astype(np.int64) * np.asarray(slope_b, np.int64) + np.asarray(
                    inter_b, np.int64
                )
                return _narrowest(values), None
        bounds = (float(min(ends)), float(max(ends)))
        if not all(math.isfinite(b) for b in bounds):
            raise UnsupportedImage(
                f"{fields[0]} {_one(slopes)} and {fields[1]} {_one(inters)} take the "
                "stored values beyond 64-bit floats"
            )
    else:
        bounds = None
    values = raw.astype(np.float64) * slope_b + inter_b
    return values, bounds


def _narrowest(values):
    low, high = (values.min(), values.max()) if values.size else (0, 0)
    for dtype in (np.int16, np.int32):
        info = np.iinfo(dtype)
        if info.min <= low and high <= info.max:
            return values.astype(dtype)
    return values


def _one(values):
    return f"{values[0]:g}" if values.size == 1 else f"{values.min():g} to {values.max():g}"


def band_values(values, record):
    """`values` (a region table's means: (count,), or (count, C) with the
    record's C axis) in the file's own values under the scale and offset
    each band keeps beside its stored values (a GeoTIFF's, record.extra
    "scales" and "offsets"); as they are when there are none."""
    scales = record.extra.get("scales")
    offsets = record.extra.get("offsets")
    if scales is None and offsets is None:
        return values
    values = np.asarray(values, dtype=np.float64)
    count = values.shape[-1] if values.ndim > 1 else 1
    scales = np.asarray(scales if scales is not None else (1.0,) * count, np.float64)
    offsets = np.asarray(offsets if offsets is not None else (0.0,) * count, np.float64)
    if scales.size != count or offsets.size != count:
        return values
    fields = ("band scale", "band offset")
    if values.ndim == 1:
        return rescaled(values, scales[0], offsets[0], fields=fields)[0]
    return rescaled(values.T, scales, offsets, fields=fields)[0].T
