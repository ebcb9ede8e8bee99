"""What a file says about its pixels beyond sizes and names, carried by the
command to the result and the labels, and read back with the libraries
that made the input: an OME-TIFF's TIFF resolution and channel names,
ImageJ hyperstacks, a GeoTIFF's pixel-is-point, colour profiles and EXIF,
colour tables."""

import io
from fractions import Fraction

import numpy as np
import pytest

from helpers import vek_srm_cli
from vek_srm_tools import formats

tifffile = pytest.importorskip("tifffile", reason="TIFF is read with tifffile")
rasterio = pytest.importorskip("rasterio", reason="GeoTIFF is read with rasterio")
PIL = pytest.importorskip("PIL", reason="PNG and JPEG are read with Pillow")
from PIL import Image as PILImage  # noqa: E402


def blocks(shape, seed, low=100, high=3000, dtype=np.uint16):
    """A noisy background with a brighter block in the middle."""
    rng = np.random.default_rng(seed)
    image = np.full(shape, low, np.int64)
    image[tuple(slice(n // 4, 3 * n // 4) for n in shape)] = high
    image += rng.integers(-20, 21, shape)
    return image.astype(dtype)


def segment_cli(tmp_path, source, out, labels, *args):
    run = vek_srm_cli("segment", source, out, "--labels", labels, *args, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    return run


def ome_pixels(t):
    """The first image's Pixels element as tifffile reads the OME-XML."""
    pixels = tifffile.xml2dict(t.ome_metadata)["OME"]["Image"]["Pixels"]
    channels = pixels.get("Channel", [])
    return pixels, [
        c.get("Name") for c in (channels if isinstance(channels, list) else [channels])
    ]


# (case, physical size in X and Y, the unit written, pixels a centimetre
# expected in the tags, or None for a resolution of no unit)
OME_SIZES = [
    ("quarter micrometre, the default unit", 0.25, None, Fraction(40_000)),
    ("0.3 micrometres: a third, exactly", 0.3, "µm", Fraction(100_000, 3)),
    ("millimetres", 0.005, "mm", Fraction(2000)),
    ("nanometres", 65.0, "nm", Fraction(10**7, 65)),
    ("a pixel is no length", 2.0, "pixel", None),
]


@pytest.mark.parametrize(
    "size, unit, per_cm", [c[1:] for c in OME_SIZES], ids=[c[0] for c in OME_SIZES]
)
def test_an_ome_tiffs_resolution_tags_agree_with_its_physical_sizes(tmp_path, size, unit, per_cm):
    metadata = {"axes": "ZYX", "PhysicalSizeX": size, "PhysicalSizeY": size, "PhysicalSizeZ": 2.0}
    if unit:
        for a in "XYZ":
            metadata[f"PhysicalSize{a}Unit"] = unit
    tifffile.imwrite(tmp_path / "in.ome.tif", blocks((3, 20, 24), 1), ome=True, metadata=metadata)
    segment_cli(tmp_path, "in.ome.tif", "out.ome.tif", "lab.ome.tif")
    for name in ("out.ome.tif", "lab.ome.tif"):
        with tifffile.TiffFile(tmp_path / name) as t:
            page = t.pages.first
            pixels, _ = ome_pixels(t)
            assert pixels["PhysicalSizeX"] == size and pixels["PhysicalSizeY"] == size, name
            assert pixels.get("PhysicalSizeXUnit", "µm") == (unit or "µm"), name
            if per_cm is None:
                # No unit to name: tifffile writes TIFF's required tags as 1 a no-unit.
                assert page.resolutionunit == tifffile.RESUNIT.NONE, name
                assert page.resolution == (1.0, 1.0), name
                continue
            assert page.resolutionunit == tifffile.RESUNIT.CENTIMETER, name
            for tag in ("XResolution", "YResolution"):
                assert Fraction(*page.tags[tag].value) == per_cm, (name, tag)


# (case, channel names of the input, of the result, of the labels)
OME_CHANNELS = [
    ("two channels", ["DAPI", "GFP"], ["DAPI", "GFP"], []),
    ("one channel", ["DAPI"], ["DAPI"], []),
]


@pytest.mark.parametrize(
    "names, result, labels", [c[1:] for c in OME_CHANNELS], ids=[c[0] for c in OME_CHANNELS]
)
def test_every_ome_channel_name_is_kept(tmp_path, names, result, labels):
    """A label image is no channel of the input: it gets no channel name."""
    shape = (len(names), 3, 20, 24) if len(names) > 1 else (3, 20, 24)
    axes = "CZYX" if len(names) > 1 else "ZYX"
    tifffile.imwrite(
        tmp_path / "in.ome.tif",
        blocks(shape, 2),
        ome=True,
        metadata={"axes": axes, "Channel": {"Name": names}},
    )
    segment_cli(tmp_path, "in.ome.tif", "out.ome.tif", "lab.ome.tif")
    for name, want in (("out.ome.tif", result), ("lab.ome.tif", labels)):
        with tifffile.TiffFile(tmp_path / name) as t:
            assert [n for n in ome_pixels(t)[1] if n] == want, name


def make_hyperstack(path, axes, shape, metadata, seed):
    image = blocks(shape, seed)
    tifffile.imwrite(
        path, image, imagej=True, resolution=(4.0, 4.0), metadata={"axes": axes, **metadata}
    )
    return image


def slice_labels(axes, shape, per_channel):
    """One label a plane, in ImageJ's order (T, Z, C)."""
    sizes = dict(zip(axes, shape))
    return [
        f"t{t} z{z}" + (f" c{c}" if per_channel else "")
        for t in range(sizes.get("T", 1))
        for z in range(sizes.get("Z", 1))
        for c in range(sizes.get("C", 1))
    ]


# (case, axes, shape, ImageJ metadata, slice labels named per channel)
HYPERSTACKS = [
    ("TZCYX", "TZCYX", (2, 3, 2, 16, 20), {"spacing": 1.5, "unit": "um", "finterval": 2.0}, True),
    ("ZCYX, labels shared by channels", "ZCYX", (3, 2, 16, 20), {"spacing": 0.5}, False),
    ("TYX", "TYX", (3, 16, 20), {"unit": "micron", "finterval": 0.25}, False),
    ("ZYX with no unit", "ZYX", (4, 16, 20), {}, False),
]


@pytest.mark.parametrize(
    "axes, shape, metadata, per_channel",
    [c[1:] for c in HYPERSTACKS],
    ids=[c[0] for c in HYPERSTACKS],
)
def test_an_imagej_hyperstack_is_written_back_as_one(tmp_path, axes, shape, metadata, per_channel):
    labels = slice_labels(axes, shape, per_channel)
    make_hyperstack(tmp_path / "in.tif", axes, shape, {**metadata, "Labels": labels}, 3)
    segment_cli(tmp_path, "in.tif", "out.tif", "lab.tif")
    plane_labels = slice_labels(
        axes.replace("C", ""), [n for a, n in zip(axes, shape) if a != "C"], False
    )
    # The labels' planes lose the channels; a label per channel names none of them.
    expected = {
        "out.tif": (axes, labels),
        "lab.tif": (axes.replace("C", ""), None if per_channel else plane_labels),
    }
    for name, (want_axes, want_labels) in expected.items():
        with tifffile.TiffFile(tmp_path / name) as t:
            assert t.is_imagej, name
            assert t.series[0].axes == want_axes, name
            meta = t.imagej_metadata
            for key, value in metadata.items():
                assert meta.get(key) == value, (name, key)
            assert meta.get("Labels") == want_labels, name
            assert t.pages.first.resolution == (4.0, 4.0), name
            assert t.pages.first.resolutionunit == tifffile.RESUNIT.NONE, name


def make_geotiff(path, point):
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=20,
        width=24,
        count=1,
        dtype="uint16",
        crs="EPSG:32633",
        nodata=0,
        transform=rasterio.transform.from_origin(500000, 6e6, 10, 10),
    ) as d:
        if point:
            d.update_tags(AREA_OR_POINT="Point")
        d.write(blocks((1, 20, 24), 4))


@pytest.mark.parametrize("point", [True, False], ids=["pixel is point", "pixel is area"])
def test_a_geotiffs_raster_type_is_kept_with_its_transform(tmp_path, point):
    make_geotiff(tmp_path / "geo.tif", point)
    with rasterio.open(tmp_path / "geo.tif") as d:
        transform, kind = d.transform, d.tags().get("AREA_OR_POINT")
    assert kind == ("Point" if point else "Area")
    segment_cli(tmp_path, "geo.tif", "out.tif", "lab.tif")
    for name in ("out.tif", "lab.tif"):
        with rasterio.open(tmp_path / name) as d:
            assert d.tags().get("AREA_OR_POINT") == kind, name
            assert d.transform == transform, name
            assert d.crs.to_epsg() == 32633, name
        with tifffile.TiffFile(tmp_path / name) as t:
            # GTRasterTypeGeoKey: 1 area, 2 point.
            assert t.geotiff_metadata["GTRasterTypeGeoKey"] == (2 if point else 1), name
