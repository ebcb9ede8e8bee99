"""GeoTIFF through rasterio: a raster of one or more bands with its
coordinate system, geotransform, nodata value and band descriptions, all
carried to the result and the labels. Bands are written as the bands of
one raster (GDAL's count), never as pages. Decoded from bytes through a
MemoryFile, so GDAL never opens a user's file by name."""

import warnings

import numpy as np

from . import claims
from .format import Format
from .record import RGB, RGBA, Image, MissingReader, UnsupportedImage
from .safe_open import read_bytes

# Not in the registry: TIFF is read as GeoTIFF when it has the tags, and
# written as GeoTIFF when the record has a CRS or a transform.
GEOTIFF = Format(
    "geotiff",
    "GeoTIFF",
    (".tif", ".tiff"),
    __name__,
    needs=("rasterio", "python3-rasterio", "geotiff"),
    keeps=frozenset({"spacing", "channels", "crs", "time", "scale"}),
)

_LINEAR = {"metre": "m", "meter": "m", "m": "m", "foot": "ft", "US survey foot": "ft"}
# What of the input's profile an output keeps: its layout and compression.
_KEPT = ("compress", "predictor", "interleave", "tiled", "blockxsize", "blockysize")


def _rasterio():
    try:
        import rasterio

        return rasterio
    except ImportError:
        raise MissingReader(
            "GeoTIFF needs the Python package rasterio (Debian: "
            "python3-rasterio; pip: vek-srm[geotiff])"
        ) from None


def read(path, **_):
    rasterio = _rasterio()
    from rasterio.enums import ColorInterp
    from rasterio.io import MemoryFile

    data = read_bytes(path)
    with MemoryFile(data) as memory, warnings.catch_warnings():
        # A raster without georeferencing is read as it is: no warning.
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        with memory.open() as ds:
            # Tiles may be missing (GDAL's sparse files) or compressed: the
            # size the raster claims is checked before it is decoded.
            itemsize = max(np.dtype(t).itemsize for t in ds.dtypes)
            palette = ds.count == 1 and ds.colorinterp[0] == ColorInterp.palette
            # A palette's pixels become four bytes of colour at most.
            count = 4 if palette else ds.count
            claims.check_size((ds.height, ds.width, count), "YXC", itemsize, len(data))
            data = ds.read()
            record = Image(source="geotiff")
            record.nodata = ds.nodata
            if palette:
                _expand(record, data[0], ds.colormap(1))
            elif ds.count == 1:
                record.pixels, record.axes = data[0], "YX"
            else:
                record.pixels = np.ascontiguousarray(np.moveaxis(data, 0, -1))
                record.axes = "YXC"
                record.channels = tuple(
                    d or f"band {i + 1}" for i, d in enumerate(ds.descriptions)
                )
            if ds.crs is not None:
                record.crs = ds.crs.to_wkt()
            if ds.transform != rasterio.Affine.identity():
                record.transform = tuple(ds.transform)[:6]
                unit = None
                if ds.crs is not None:
                    try:
                        unit = _LINEAR.get(ds.crs.linear_units)
                    except Exception:
                        unit = None
                record.spacing = claims.transform_spacing(record.transform)
                record.units = (unit, unit) if unit else None
            record.extra["profile"] = {k: v for k, v in ds.profile.items() if k in _KEPT}
            record.extra["band_descriptions"] = tuple(ds.descriptions)
            scales, offsets = tuple(map(float, ds.scales)), tuple(map(float, ds.offsets))
            if not palette and (any(v != 1 for v in scales) or any(v != 0 for v in offsets)):
                # The pixels stay the stored values: a result of their
                # region means reads in the file's values under the same
                # scale, which the writer gives it again.
                record.extra["scales"], record.extra["offsets"] = scales, offsets
            # GTRasterTypeGeoKey: rasterio gives the transform of pixel
            # corners either way; the key says what a pixel's value is of.
            if ds.tags().get("AREA_OR_POINT", "").lower() == "point":
                record.extra["area_or_point"] = "Point"
    return record


def _expand(record, indices, colormap):
    """A palette raster's indices replaced by their colours (GDAL's colour
    table: red, green, blue, alpha), segmented as colour: RGB, or RGBA when
    a pixel that is not nodata is not opaque. Nodata pixels become nodata
    in every band, so that they stay left out; refused when the table gives
    a pixel that is data the very same colour."""
    table = np.zeros((max(colormap, default=0) + 1, 4), np.uint8)
    for index, rgba in colormap.items():
        table[index] = rgba
    if indices.size and int(indices.max()) >= len(table):
        raise UnsupportedImage(
            f"pixel value {int(indices.max())} is beyond its colour table of {len(table)} entries"
        )
    colours = table[indices]
    nodata = record.nodata
    valid = np.ones(indices.shape, bool) if nodata is None else indices != nodata
    bands = 4 if (colours[valid][:, 3] != 255).any() else 3
    colours = np.ascontiguousarray(colours[..., :bands])
    if nodata is not None and not valid.all():
        if not (float(nodata).is_integer() and 0 <= nodata <= 255):
            raise UnsupportedImage(
                f"its nodata value {nodata:g} is no colour value (0 to 255): its pixels could "
                "not stay left out once coloured; save the raster as colour with a nodata "
                "value of 0 to 255"
            )
        same = (colours[valid] == nodata).all(axis=-1)
        if same.any():
            index = int(indices[valid][same][0])
            raise UnsupportedImage(
                f"its colour table gives value {index} the colour {int(nodata)} in every "
                f"band, which is also what its nodata value {nodata:g} becomes; save the "
                "raster as values"
            )
        colours[~valid] = int(nodata)
    record.pixels, record.axes = colours, "YXC"
    record.channels = RGB if bands == 3 else RGBA


def check(path, kind, dtype, shape, channels, what):
    spatial = shape[:-1] if channels else shape
    if len(spatial) != 2:
        return "a GeoTIFF holds 2-D rasters only; write the volume as .npy, NIfTI or an OME-TIFF"
    if np.dtype(dtype) not in [
        np.dtype(t)
        for t in (
            np.uint8,
            np.int8,
            np.uint16,
            np.int16,
            np.uint32,
            np.int32,
            np.float32,
            np.float64,
        )
    ]:
        return f"GeoTIFF cannot hold {np.dtype(dtype)} pixels"
    return None


def _nodata(value, dtype):
    """The input's nodata value, when pixels of this type can hold it."""
    if value is None:
        return None
    if np.dtype(dtype).kind == "f":
        return value
    if np.isnan(value) or not float(value).is_integer():
        return None
    info = np.iinfo(dtype)
    return value if info.min <= value <= info.max else None


def write(f, record, kind, suffix=None):
    rasterio = _rasterio()
    from rasterio.io import MemoryFile

    record = record.ordered("TZYXC")
    pixels = record.pixels
    bands = np.moveaxis(pixels, -1, 0) if "C" in record.axes else pixels[np.newaxis]
    profile = {k: v for k, v in record.extra.get("profile", {}).items() if k in _KEPT}
    profile.update(
        driver="GTiff",
        height=bands.shape[1],
        width=bands.shape[2],
        count=bands.shape[0],
        dtype=bands.dtype.name,
        nodata=_nodata(record.nodata, bands.dtype),
    )
    if record.crs is not None:
        profile["crs"] = rasterio.crs.CRS.from_wkt(record.crs)
    if record.transform is not None:
        profile["transform"] = rasterio.Affine(*record.transform)
    if bands.nbytes > 2**32 - 2**25:
        profile["BIGTIFF"] = "YES"
    if profile.get("tiled") and (
        bands.shape[1] < profile.get("blockysize", 0)
        or bands.shape[2] < profile.get("blockxsize", 0)
    ):
        profile.pop("blockxsize", None), profile.pop("blockysize", None)
    with MemoryFile() as memory, warnings.catch_warnings():
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        with memory.open(**profile) as dst:
            if record.extra.get("area_or_point") == "Point":
                # GDAL stores the tiepoint at the pixel's centre again.
                dst.update_tags(AREA_OR_POINT="Point")
            dst.write(bands)
            scales, offsets = record.extra.get("scales"), record.extra.get("offsets")
            if scales is not None and offsets is not None and len(scales) == bands.shape[0]:
                dst.scales, dst.offsets = scales, offsets
            # A single band keeps the input's name for it, or that of the
            # one band picked; labels of many bands are none of them.
            given = record.extra.get("band_descriptions", ())
            names = record.channels if "C" in record.axes else given if len(given) == 1 else ()
            if "C" not in record.axes and record.extra.get("channel_name"):
                names = (record.extra["channel_name"],)
            for i, name in enumerate(names or (), start=1):
                if name and not (name.startswith("band ") and name[5:] == str(i)):
                    dst.set_band_description(i, name)
        memory.seek(0)
        f.write(memory.read())
