"""The region table and polygons of one file's segmentation: the
regions' sizes and centroids in the file's own units and places, their
means in the file's own values (not those the engine was given, and under
a band's scale and offset), named by channel."""

import re

import numpy as np

from ..formats import regions, scaling
from ..segmentation.region_table import region_table, unit_name


def _column_name(text):
    return re.sub(r"[^0-9A-Za-z]+", "_", str(text)).strip("_") or "channel"


def _means(labels, count, sizes, values, channels):
    """Each region's mean of `values` (the pixels as the file holds them),
    (count,) or (count, C)."""
    flat = labels.ravel()
    with np.errstate(invalid="ignore", divide="ignore"):
        if not channels:
            sums = np.bincount(flat, weights=values.ravel(), minlength=count + 1)
            return sums[1 : count + 1] / sizes
        columns = [
            np.bincount(flat, weights=values[..., c].ravel(), minlength=count + 1)[1 : count + 1]
            for c in range(values.shape[-1])
        ]
        return np.stack(columns, axis=1) / sizes[:, np.newaxis]


def table_of(loaded, results):
    """{column: array}: a row per region, and per time point of a series
    (its "time" column first, then "time_UNIT" when the file gives the
    step)."""
    record = loaded.record
    spatial = record.spatial_axes
    matrix, _ = regions.world_affine(record)
    spacing = record.spacing
    units = record.units if spacing is not None else None
    channels = [_column_name(c) for c in loaded.channels] if loaded.channels else None
    # One channel of a file that names it: its column says which.
    alone = record.extra.get("channel_name") if not loaded.channels else None
    values = loaded.values if loaded.values is not None else loaded.pixels
    parts = []
    for t, seg in enumerate(results):
        sizes = np.asarray(seg.sizes, dtype=np.int64)
        means = seg.region_means
        if values is not loaded.pixels:
            own = values[t] if loaded.timed else values
            means = _means(seg.labels, seg.count, sizes, own, loaded.channels)
        means = scaling.band_values(means, record)
        if alone:
            means = np.asarray(means)[:, np.newaxis]
        table = region_table(
            seg.labels,
            seg.count,
            sizes,
            means,
            spacing,
            [_column_name(alone)] if alone else channels,
            units=units,
            axes=spatial,
            affine=matrix,
        )
        if loaded.timed:
            rows = np.full(seg.count, t, dtype=np.int64)
            timed = {"time": rows}
            if record.time_step is not None:
                unit = unit_name(record.time_unit)
                key = f"time_{unit}" if unit else "time_physical"
                timed[key] = rows * float(record.time_step)
            table = timed | table
        parts.append(table)
    if len(parts) == 1:
        return parts[0]
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def metadata_of(loaded):
    """What a Parquet table says of itself besides its columns."""
    record = loaded.record
    said = {"source": loaded.name, "axes": record.spatial_axes}
    if record.units:
        said["units"] = ",".join(str(u) for u in record.units)
    if record.crs:
        said["crs"] = record.crs
    return said


def write(loaded, results, table_path=None, polygons_path=None):
    """Writes the table and the polygons asked for (within the caller's
    atomic_writes, so that they appear with the other outputs)."""
    table = table_of(loaded, results)
    if table_path is not None:
        regions.write_table(table_path, table, metadata_of(loaded))
    if polygons_path is not None:
        regions.write_polygons(polygons_path, results[0].labels, table, loaded.record)
