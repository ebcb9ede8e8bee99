"""The table of regions people hand on: per region its label, size in
pixels and in physical units, the mean of every channel, bounding box and
centroid, as columns of NumPy arrays (pandas.DataFrame takes them as they
are)."""

import math
import re

import numpy as np

# Pixels per pass when summing coordinates, so that the weights of one pass
# stay small beside the labels.
_PASS_PIXELS = 1 << 22


def region_table(
    labels,
    count,
    sizes,
    region_means,
    spacing=None,
    channels=None,
    *,
    units=None,
    axes=None,
    affine=None,
):
    """{column: array} with one row per region, labels 1..count in order.

    Columns: "label", "pixels", "size" (pixels times the product of
    `spacing`, one size per spatial axis, 1 when None), "mean" for grey or
    "mean_NAME" per channel (`channels` names them; "mean_0"... without),
    "min_Z", "max_Z"... (the bounding box in pixels, max inclusive, per axis
    Z, Y, X of the labels' last axes, or as `axes` names them),
    "centroid_Z"... in pixels, and "centroid_Z_physical"... (pixels times
    spacing). `units`, one per axis or one for all, names the unit in the
    physical columns instead: "size_mm3", "centroid_Z_mm", "size_um2" (in
    plain letters). `affine`, a
    matrix of shape (M + 1, ndim + 1) taking (index..., 1) in the labels'
    axis order to M coordinates of the world and 1 (a NIfTI
    affine, a raster's geotransform), adds the centroids there:
    "world_x", "world_y", "world_z" (with the unit when one is named).
    """
    labels = np.asarray(labels)
    if axes is None:
        axes = (
            "ZYX"[-labels.ndim :] if labels.ndim <= 3 else [f"axis{i}" for i in range(labels.ndim)]
        )
    elif len(axes) != labels.ndim:
        raise ValueError(f"axes names {len(axes)} axes for labels of {labels.ndim}")
    spacing = _checked_spacing(spacing, labels.ndim)
    unit = _one_unit(units, labels.ndim)
    sizes = np.asarray(sizes, dtype=np.int64)
    size_name = f"size_{unit}{_power(labels.ndim)}" if unit else "size"
    table = {
        "label": np.arange(1, count + 1, dtype=np.int64),
        "pixels": sizes,
        size_name: sizes * math.prod(spacing),
    }
    means = np.asarray(region_means, dtype=np.float64)
    if means.ndim == 1:
        table["mean"] = means
    else:
        names = channels if channels is not None else [str(c) for c in range(means.shape[1])]
        if len(names) != means.shape[1]:
            raise ValueError(f"{len(names)} channel names for {means.shape[1]} channels")
        for c, column in enumerate(_distinct([f"mean_{name}" for name in names])):
            table[column] = means[:, c]
    lows, highs = _bounding_boxes(labels, count)
    sums = _coordinate_sums(labels, count)
    for k, axis in enumerate(axes):
        table[f"min_{axis}"] = lows[:, k]
        table[f"max_{axis}"] = highs[:, k]
    with np.errstate(invalid="ignore", divide="ignore"):
        centroids = sums / sizes[:, np.newaxis]
    for k, axis in enumerate(axes):
        table[f"centroid_{axis}"] = centroids[:, k]
    for k, axis in enumerate(axes):
        table[f"centroid_{axis}_{unit or 'physical'}"] = centroids[:, k] * spacing[k]
    if affine is not None:
        matrix = _checked_affine(affine, labels.ndim)
        world = centroids @ matrix[:, :-1].T + matrix[:, -1]
        for k in range(matrix.shape[0]):
            name = f"world_{'xyz'[k]}" if k < 3 else f"world_{k}"
            table[f"{name}_{unit}" if unit else name] = world[:, k]
    return table


def _distinct(columns):
    """`columns` with every name that occurs more than once given its
    channel's index (mean_GFP_0, mean_GFP_1): a file may name two channels
    alike, and one column must not take the other's place."""
    taken = set(columns)
    distinct = []
    for index, column in enumerate(columns):
        if columns.count(column) > 1:
            column = f"{column}_{index}"
            while column in taken:
                column += "_"
            taken.add(column)
        distinct.append(column)
    return distinct


def _power(ndim):
    return "" if ndim == 1 else str(ndim)


def _one_unit(units, ndim):
    """The one unit of every axis, or None when there is none (or several)."""
    if units is None:
        return None
    if isinstance(units, str):
        units = (units,) * ndim
    units = tuple(units)
    if len(units) != ndim:
        raise ValueError(f"units has {len(units)} values for {ndim} spatial axes")
    if len(set(units)) != 1 or not units[0]:
        return None
    return unit_name(units[0])


def unit_name(unit):
    """A unit as it goes into a column's name, or None for none: in plain
    letters, so that every tool takes the column names (um, not µm)."""
    if not unit:
        return None
    name = re.sub(r"[^0-9A-Za-z]+", "_", str(unit).replace("µ", "u").replace("μ", "u"))
    return name.strip("_") or None


def _checked_affine(affine, ndim):
    """The rows of `affine` that give coordinates (its last row, 0... 1,
    left out), as float64."""
    matrix = np.asarray(affine, dtype=np.float64)
    last = np.zeros(ndim + 1)
    last[-1] = 1
    if matrix.ndim != 2 or matrix.shape[1] != ndim + 1 or matrix.shape[0] < 2:
        raise ValueError(
            f"affine must have {ndim + 1} columns (one per spatial axis and the offset) "
            f"and a last row of 0, ..., 0, 1; got shape {matrix.shape}"
        )
    if not np.array_equal(matrix[-1], last):
        raise ValueError(f"the last row of affine must be 0, ..., 0, 1; got {matrix[-1]}")
    if not np.all(np.isfinite(matrix)):
        raise ValueError("affine must hold finite numbers")
    return matrix[:-1]


def _checked_spacing(spacing, ndim):
    if spacing is None:
        return (1.0,) * ndim
    try:
        spacing = tuple(float(s) for s in spacing)
    except TypeError, ValueError:
        raise TypeError(f"spacing must be {ndim} numbers, one per spatial axis") from None
    if len(spacing) != ndim:
        raise ValueError(f"spacing has {len(spacing)} values for {ndim} spatial axes")
    if not all(math.isfinite(s) and s > 0 for s in spacing):
        raise ValueError(f"spacing must be finite and greater than 0, got {spacing}")
    return spacing


def _bounding_boxes(labels, count):
    """(lows, highs), each (count, ndim) int64, highs inclusive."""
    from scipy import ndimage

    lows = np.zeros((count, labels.ndim), np.int64)
    highs = np.zeros((count, labels.ndim), np.int64)
    for i, box in enumerate(ndimage.find_objects(labels, max_label=count)):
        if box is not None:
            lows[i] = [s.start for s in box]
            highs[i] = [s.stop - 1 for s in box]
    return lows, highs


def _coordinate_sums(labels, count):
    """(count, ndim) float64: per region, the sum of its pixels' index along
    every axis, summed a few planes at a time."""
    sums = np.zeros((count + 1, labels.ndim))
    if labels.size == 0:
        return sums[1:]
    plane = labels[0].size if labels.ndim > 1 else 1
    step = max(1, _PASS_PIXELS // max(plane, 1))
    grids = [np.arange(n, dtype=np.float64) for n in labels.shape]
    for start in range(0, labels.shape[0], step):
        part = labels[start : start + step]
        flat = part.ravel()
        for k in range(labels.ndim):
            shape = [1] * labels.ndim
            shape[k] = -1
            coordinate = grids[k][start : start + step] if k == 0 else grids[k]
            weights = np.broadcast_to(coordinate.reshape(shape), part.shape).ravel()
            sums[:, k] += np.bincount(flat, weights=weights, minlength=count + 1)[: count + 1]
    return sums[1:]
