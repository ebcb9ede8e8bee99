"""The region table and the region polygons as files: CSV or Parquet for
the table, GeoPackage or GeoJSON for the polygons, each written complete
or not at all; and where a record's pixels lie in the world, which both
need."""

import csv
import io
import struct

import numpy as np

from .atomic import atomic_write
from .record import UnsupportedImage

TABLE_SUFFIXES = (".csv", ".parquet")
POLYGON_SUFFIXES = (".gpkg", ".geojson")
_DRIVERS = {".gpkg": "GPKG", ".geojson": "GeoJSON"}
# Where the world axes of a NIfTI or DICOM affine take each pixel axis.
_AFFINE_COLUMN = {"X": 0, "Y": 1, "Z": 2}


def _suffix(path):
    text = str(path).lower()
    return next((s for s in TABLE_SUFFIXES + POLYGON_SUFFIXES if text.endswith(s)), None)


def table_problem(path):
    """Why `path` cannot be written as a region table, or None."""
    if _suffix(path) not in TABLE_SUFFIXES:
        return f"{path}: the region table is written as .csv or .parquet"
    if _suffix(path) == ".parquet":
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            return (
                f"{path}: Parquet needs the Python package pyarrow (Debian: python3-pyarrow; "
                "pip: vek-srm[tables]); or write the table as .csv"
            )
    return None


def polygons_problem(path, record=None):
    """Why `path` cannot be written as the region polygons (of `record`,
    when given: it needs a coordinate system), or None."""
    if _suffix(path) not in POLYGON_SUFFIXES:
        return f"{path}: the region polygons are written as .gpkg or .geojson"
    for module, package in (("pyogrio", "python3-pyogrio"), ("rasterio", "python3-rasterio")):
        try:
            __import__(module)
        except ImportError:
            return (
                f"{path}: polygons need the Python package {module} (Debian: {package}; "
                "pip: vek-srm[polygons])"
            )
    if record is not None:
        if record.crs is None:
            return (
                f"{path}: the image has no coordinate system (CRS), so its regions have no "
                "place on a map: --polygons takes a raster with one, such as a GeoTIFF"
            )
        if record.axes.replace("C", "") != "YX":
            return (
                f"{path}: polygons are drawn of a 2-D raster; this image has axes "
                f"{record.axes} (T time, Z depth)"
            )
    return None


def world_affine(record):
    """(matrix, unit) taking a pixel's index along the record's spatial
    axes (in their order in `axes`), then 1, to its centre in the world,
    then 1; or (None, None) when the file does not place its pixels.

    A NIfTI or DICOM affine takes voxel centres (i, j, k: the X, Y, Z
    axes) to millimetres; a raster's geotransform takes the corners of
    pixels (column, row) to the CRS's coordinates, so a pixel's centre is
    half a pixel further."""
    spatial = record.spatial_axes
    unit = _one_unit(record.units)
    if record.affine is not None:
        affine = np.asarray(record.affine, dtype=np.float64)
        columns = [_AFFINE_COLUMN[a] for a in spatial] + [3]
        return np.vstack([affine[:3, columns], np.eye(1, len(spatial) + 1, len(spatial))]), unit
    if record.transform is not None and spatial == "YX":
        a, b, c, d, e, f = (float(v) for v in tuple(record.transform)[:6])
        matrix = np.array(
            [
                [b, a, c + (a + b) / 2],
                [e, d, f + (d + e) / 2],
                [0.0, 0.0, 1.0],
            ]
        )
        return matrix, unit
    return None, None


def _one_unit(units):
    if not units or len(set(units)) != 1 or not units[0]:
        return None
    return str(units[0])


def write_table(path, table, metadata=None):
    """Writes `table` ({column: 1-D array}) to `path` as its suffix says:
    CSV (a header row, then one row per region) or Parquet (with
    `metadata`, {text: text}, in its schema)."""
    if _suffix(path) == ".parquet":
        import pyarrow
        import pyarrow.parquet

        arrow = pyarrow.table({k: np.asarray(v) for k, v in table.items()})
        if metadata:
            arrow = arrow.replace_schema_metadata({str(k): str(v) for k, v in metadata.items()})
        with atomic_write(path) as f:
            pyarrow.parquet.write_table(arrow, f)
        return
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(table)
    # repr of a float64 is its shortest exact text: the file reads back equal.
    writer.writerows(zip(*(np.asarray(column).tolist() for column in table.values())))
    with atomic_write(path) as f:
        f.write(text.getvalue().encode())


def _ring_wkb(ring):
    points = np.asarray(ring, dtype="<f8").reshape(-1, 2)
    return struct.pack("<I", len(points)) + points.tobytes()


def _multipolygon_wkb(polygons):
    """Well-known binary of a MultiPolygon, from GeoJSON-like polygons
    (lists of rings of (x, y))."""
    parts = [struct.pack("<BII", 1, 6, len(polygons))]
    for rings in polygons:
        parts.append(struct.pack("<BII", 1, 3, len(rings)))
        parts.extend(_ring_wkb(r) for r in rings)
    return b"".join(parts)


def region_shapes(labels, transform, count):
    """{label: [polygon, ...]} of every labelled region (label 0 left out),
    each polygon its rings in the raster's coordinates: rasterio draws one
    polygon per connected part of a label."""
    from rasterio import features
    from rasterio.transform import Affine

    labels = np.ascontiguousarray(labels)
    if labels.dtype not in (np.int16, np.int32, np.uint8, np.uint16):
        if count > np.iinfo(np.int32).max:
            raise UnsupportedImage(f"{count:,} regions are too many to draw as polygons")
        labels = labels.astype(np.int32)
    affine = Affine(*transform) if transform is not None else Affine.identity()
    shapes = {}
    for geometry, value in features.shapes(labels, mask=labels != 0, transform=affine):
        shapes.setdefault(int(value), []).append(geometry["coordinates"])
    return shapes


def write_polygons(path, labels, table, record, layer="regions"):
    """Writes one MultiPolygon feature per region of `labels` (a 2-D
    label image of `record`'s raster, 0 not segmented) to `path`
    (GeoPackage or GeoJSON), with the columns of `table` (one row per
    label 1..count, its "label" column naming them) as attributes, in the
    raster's CRS. Written in memory and put in place as one file, so that
    a GeoPackage leaves neither half a file nor its -wal or -shm beside
    it."""
    import pyogrio.raw

    problem = polygons_problem(path, record)
    if problem:
        raise UnsupportedImage(problem)
    numbers = np.asarray(table["label"])
    shapes = region_shapes(labels, record.transform, int(numbers.max(initial=0)))
    keep = np.array([int(n) in shapes for n in numbers], dtype=bool)
    geometry = np.array([_multipolygon_wkb(shapes[int(n)]) for n in numbers[keep]], dtype=object)
    fields = list(table)
    data = [np.asarray(table[k])[keep] for k in fields]
    buffer = io.BytesIO()
    pyogrio.raw.write(
        buffer,
        geometry,
        data,
        fields,
        layer=layer,
        driver=_DRIVERS[_suffix(path)],
        geometry_type="MultiPolygon",
        crs=record.crs,
    )
    with atomic_write(path) as f:
        f.write(buffer.getvalue())
