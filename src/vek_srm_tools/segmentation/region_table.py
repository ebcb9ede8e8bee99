"""The table of regions people hand on: per region its label, size in
pixels and in physical units, the mean of every channel, bounding box and
centroid, as columns of NumPy arrays (pandas.DataFrame takes them as they
are)."""

import math

import numpy as np

# Pixels per pass when summing coordinates, so that the weights of one pass
# stay small beside the labels.
_PASS_PIXELS = 1 << 22


def region_table(labels, count, sizes, region_means, spacing=None, channels=None):
    """{column: array} with one row per region, labels 1..count in order.

    Columns: "label", "pixels", "size" (pixels times the product of
    `spacing`, one size per spatial axis, 1 when None), "mean" for grey or
    "mean_NAME" per channel (`channels` names them; "mean_0"... without),
    "min_Z", "max_Z"... (the bounding box in pixels, max inclusive, per axis
    Z, Y, X of the labels' last axes), "centroid_Z"... in pixels, and
    "centroid_Z_physical"... (pixels times spacing).
    """
    labels = np.asarray(labels)
    axes = "ZYX"[-labels.ndim :] if labels.ndim <= 3 else [f"axis{i}" for i in range(labels.ndim)]
    spacing = _checked_spacing(spacing, labels.ndim)
    sizes = np.asarray(sizes, dtype=np.int64)
    table = {
        "label": np.arange(1, count + 1, dtype=np.int64),
        "pixels": sizes,
        "size": sizes * math.prod(spacing),
    }
    means = np.asarray(region_means, dtype=np.float64)
    if means.ndim == 1:
        table["mean"] = means
    else:
        names = channels if channels is not None else [str(c) for c in range(means.shape[1])]
        if len(names) != means.shape[1]:
            raise ValueError(f"{len(names)} channel names for {means.shape[1]} channels")
        for c, name in enumerate(names):
            table[f"mean_{name}"] = means[:, c]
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
        table[f"centroid_{axis}_physical"] = centroids[:, k] * spacing[k]
    return table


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
