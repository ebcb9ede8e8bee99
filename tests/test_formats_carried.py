"""What a file says about its pixels beyond sizes and names, carried by the
command to the result and the labels, and read back with the libraries
that made the input: an OME-TIFF's TIFF resolution and channel names,
ImageJ hyperstacks, a GeoTIFF's pixel-is-point, colour profiles and EXIF,
colour tables."""

import binascii
import io
import zlib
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


CM, INCH, NONE = (tifffile.RESUNIT.CENTIMETER, tifffile.RESUNIT.INCH, tifffile.RESUNIT.NONE)
# (case, physical size in X and Y, the unit written, the ResolutionUnit
# expected and the pixels a unit in the tags; tifffile writes TIFF's
# required tags as 1 a no-unit when there is no unit to name)
OME_SIZES = [
    ("quarter micrometre, the default unit", 0.25, None, CM, Fraction(40_000)),
    ("0.3 micrometres: a third, exactly", 0.3, "µm", CM, Fraction(100_000, 3)),
    ("millimetres", 0.005, "mm", CM, Fraction(2000)),
    ("nanometres", 65.0, "nm", CM, Fraction(10**7, 65)),
    ("inches", 0.01, "in", INCH, Fraction(100)),
    ("a pixel is no length", 2.0, "pixel", NONE, Fraction(1)),
    ("too small for a rational of 32 bits", 1e-6, "nm", NONE, Fraction(1)),
]


@pytest.mark.parametrize(
    "size, unit, resolution_unit, per_unit",
    [c[1:] for c in OME_SIZES],
    ids=[c[0] for c in OME_SIZES],
)
def test_an_ome_tiffs_resolution_tags_agree_with_its_physical_sizes(
    tmp_path, size, unit, resolution_unit, per_unit
):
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
            assert page.resolutionunit == resolution_unit, name
            for tag in ("XResolution", "YResolution"):
                assert Fraction(*page.tags[tag].value) == per_unit, (name, tag)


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
    image = blocks(shape, seed, 20, 200, np.uint8) if "S" in axes else blocks(shape, seed)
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
    ("ZYXS: colour, a label a plane", "ZYXS", (3, 16, 20, 3), {"spacing": 2.0}, False),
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
        "lab.tif": (axes.replace("C", "").replace("S", ""), None if per_channel else plane_labels),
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


def test_imagejs_display_of_the_channels_goes_to_the_result(tmp_path):
    """Composite, each channel's colour and range: the result shows as the
    input did; the label image, one plane of region numbers, gets none."""
    luts = [np.zeros((3, 256), np.uint8) for _ in range(2)]
    luts[0][2] = luts[1][1] = np.arange(256)  # blue, green
    display = {"mode": "composite", "LUTs": luts, "Ranges": (0.0, 4000.0, 10.0, 3000.0)}
    make_hyperstack(tmp_path / "in.tif", "ZCYX", (3, 2, 16, 20), display, 6)
    segment_cli(tmp_path, "in.tif", "out.tif", "lab.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        meta = t.imagej_metadata
        assert meta["mode"] == "composite" and meta["Ranges"] == display["Ranges"]
        assert all((got == want).all() for got, want in zip(meta["LUTs"], luts, strict=True))
    with tifffile.TiffFile(tmp_path / "lab.tif") as t:
        meta = t.imagej_metadata
        assert "LUTs" not in meta and "Ranges" not in meta and meta.get("mode") != "composite"


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_imagejs_colour_table_of_one_channel_stays_a_display(tmp_path, dtype):
    """An ImageJ image with a LUT (a palette TIFF) is segmented on its
    values, and the result keeps the LUT; the labels do not. ImageJ's LUT
    has 256 colours over the display range, whatever the type."""
    lut = np.zeros((3, 256), np.uint16)
    lut[0] = np.arange(256) * 257  # shades of red
    image = blocks((2, 16, 20), 7, 20, 200, dtype)
    tifffile.imwrite(
        tmp_path / "in.tif", image, imagej=True, colormap=lut, metadata={"axes": "ZYX"}
    )
    record = formats.read(tmp_path / "in.tif")
    assert record.axes == "ZYX" and record.pixels.dtype == dtype
    np.testing.assert_array_equal(record.pixels, image)
    segment_cli(tmp_path, "in.tif", "out.tif", "lab.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        assert t.is_imagej and t.series[0].dtype == dtype
        np.testing.assert_array_equal(t.pages.first.colormap, lut)
    with tifffile.TiffFile(tmp_path / "lab.tif") as t:
        assert t.is_imagej and t.pages.first.colormap is None


def test_a_changed_pixel_size_replaces_imagejs_own(tmp_path):
    """napari's scale over an ImageJ input: the description and the tags
    follow the record, not the input's values."""
    shape = (3, 16, 20)
    make_hyperstack(tmp_path / "in.tif", "ZYX", shape, {"spacing": 1.5, "unit": "um"}, 4)
    record = formats.read(tmp_path / "in.tif")
    assert record.spacing == (1.5, 0.25, 0.25) and record.units == ("µm",) * 3
    record.spacing, record.units = (2.0, 0.5, 0.5), ("mm",) * 3
    formats.write(tmp_path / "out.tif", record)
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        assert t.imagej_metadata["unit"] == "mm" and t.imagej_metadata["spacing"] == 2.0
        assert t.pages.first.resolution == (2.0, 2.0)
    back = formats.read(tmp_path / "out.tif")
    assert back.spacing == (2.0, 0.5, 0.5) and back.units == ("mm",) * 3


def test_labels_imagej_cannot_hold_get_their_resolution_per_centimetre(tmp_path):
    """More regions than 16 bits number: int32, which ImageJ does not
    hold; tifffile's own TIFF keeps the pixel size in its description and
    in tags a viewer reads."""
    make_hyperstack(tmp_path / "in.tif", "ZYX", (3, 16, 20), {"spacing": 1.5, "unit": "um"}, 5)
    record = formats.read(tmp_path / "in.tif")
    labels = np.arange(3 * 16 * 20, dtype=np.int64).reshape(3, 16, 20) + 1
    formats.write_labels(tmp_path / "lab.tif", labels, 70_000, record)
    with tifffile.TiffFile(tmp_path / "lab.tif") as t:
        assert not t.is_imagej and t.series[0].dtype == np.int32
        page = t.pages.first
        assert page.resolutionunit == tifffile.RESUNIT.CENTIMETER
        assert Fraction(*page.tags["XResolution"].value) == 40_000  # 0.25 µm
    back = formats.read(tmp_path / "lab.tif")
    assert back.spacing == (1.5, 0.25, 0.25) and back.units == ("µm",) * 3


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


def srgb_profile():
    from PIL import ImageCms

    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def grey_profile():
    """An ICC header of a grey display profile with no tags: all a reader
    needs to tell its colour space."""
    header = bytearray(132)
    header[0:4] = (132).to_bytes(4, "big")
    header[8:12] = bytes([2, 0x10, 0, 0])
    header[12:16], header[16:20], header[20:24], header[36:40] = b"mntr", b"GRAY", b"XYZ ", b"acsp"
    return bytes(header)


def camera_exif(orientation=None):
    exif = PILImage.Exif()
    exif[0x010F], exif[0x0110], exif[0x0132] = "Camera", "Model 1", "2026:05:04 03:02:01"
    if orientation:
        exif[0x0112] = orientation
    exif.get_ifd(0x8769)[0x829A] = 0.01  # ExposureTime
    return exif


# The EXIF tags a TIFF holds as its own (Make, Model, Orientation, DateTime).
TIFF_EXIF = (0x010F, 0x0110, 0x0112, 0x0132)


def exif_of(path):
    """{code: value} of the image's directory, and of the EXIF directory
    (empty for a TIFF, which tifffile writes none of), pointers left out."""
    if str(path).endswith(".tif"):
        with tifffile.TiffFile(path) as t:
            tags = t.pages.first.tags
            return {c: tags[c].value for c in TIFF_EXIF if c in tags}, {}
    with PILImage.open(path) as im:
        exif = im.getexif()
        ifd0 = {c: v for c, v in exif.items() if c not in (0x8769, 0x8825)}
        return ifd0, dict(exif.get_ifd(0x8769))


def profile_of(path):
    if str(path).endswith(".tif"):
        with tifffile.TiffFile(path) as t:
            return t.pages.first.iccprofile
    with PILImage.open(path) as im:
        return im.info.get("icc_profile")


def colour(seed, dtype=np.uint8):
    image = blocks((12, 16, 3), seed, 20, 200, dtype)
    image[..., 1] //= 2
    return image


def png_chunk(kind, body):
    crc = binascii.crc32(kind + body) & 0xFFFFFFFF
    return len(body).to_bytes(4, "big") + kind + body + crc.to_bytes(4, "big")


def png16_with(path, image, profile, exif):
    """A 16-bit colour PNG (OpenCV's) with iCCP and eXIf chunks added after
    its header, as Pillow cannot write 16-bit colour."""
    cv2 = pytest.importorskip("cv2", reason="16-bit colour PNG is read with OpenCV")
    data = cv2.imencode(".png", image[..., ::-1])[1].tobytes()
    extra = png_chunk(b"iCCP", b"p\0\0" + zlib.compress(profile))
    extra += png_chunk(b"eXIf", exif.tobytes()[6:])
    path.write_bytes(data[:33] + extra + data[33:])


def make_picture(path, kind, profile, exif):
    image = colour(5)
    if kind == "png16":
        png16_with(path, image.astype(np.uint16) * 257, profile, exif)
    elif kind == "tif":
        tags = [(c, "s", 0, exif[c], True) for c in (0x010F, 0x0110, 0x0132)]
        tifffile.imwrite(path, image, photometric="rgb", iccprofile=profile, extratags=tags)
    else:
        PILImage.fromarray(image).save(path, exif=exif, icc_profile=profile, quality=95)


# (case, input kind, input, output): every carrier of a profile and of EXIF
# to every other; a TIFF on either side carries the EXIF its own tags hold.
PICTURES = [
    ("jpeg to png", "jpeg", "in.jpg", "out.png"),
    ("png to jpeg", "png", "in.png", "out.jpg"),
    ("jpeg to tiff", "jpeg", "in.jpg", "out.tif"),
    ("tiff to png", "tif", "in.tif", "out.png"),
    ("tiff to tiff", "tif", "in.tif", "out.tif"),
    ("16-bit png to png", "png16", "in.png", "out.png"),
]


@pytest.mark.parametrize(
    "kind, source, out", [c[1:] for c in PICTURES], ids=[c[0] for c in PICTURES]
)
def test_the_colour_profile_and_exif_reach_the_result(tmp_path, kind, source, out):
    """The labels get the EXIF too, which says where and how the pixels were
    taken, but no profile: region numbers are no colours."""
    profile, exif = srgb_profile(), camera_exif()
    make_picture(tmp_path / source, kind, profile, exif)
    labels = "lab.tif" if out.endswith(".tif") else "lab.png"
    segment_cli(tmp_path, source, out, labels)
    ifd0, camera = exif_of(tmp_path / source)
    assert ifd0[0x010F] == "Camera", kind  # the fixture holds what is compared
    tiff = out.endswith(".tif") or kind == "tif"
    if tiff:
        ifd0, camera = {c: v for c, v in ifd0.items() if c in TIFF_EXIF}, {}
    assert profile_of(tmp_path / out) == profile, out
    assert profile_of(tmp_path / labels) is None, labels
    for name in (out, labels):
        got0, got_camera = exif_of(tmp_path / name)
        if tiff:
            got0 = {c: v for c, v in got0.items() if c in TIFF_EXIF}
        assert (got0, got_camera) == (ifd0, camera), name


@pytest.mark.parametrize(
    "case, args, want",
    [
        ("grey over a grey profile", [], "grey"),
        ("colour made grey over a colour profile", ["--grey"], None),
    ],
    ids=["grey", "made grey"],
)
def test_a_profile_of_another_colour_space_is_left_off(tmp_path, case, args, want):
    if case.startswith("grey"):
        profile = grey_profile()
        PILImage.fromarray(blocks((12, 16), 6, 20, 200, np.uint8)).save(
            tmp_path / "in.png", icc_profile=profile
        )
    else:
        profile = srgb_profile()
        PILImage.fromarray(colour(6)).save(tmp_path / "in.png", icc_profile=profile)
    segment_cli(tmp_path, "in.png", "out.png", "lab.png", *args)
    assert profile_of(tmp_path / "out.png") == (profile if want else None), case
    assert profile_of(tmp_path / "lab.png") is None, case


@pytest.mark.parametrize(
    "source, out",
    [("in.jpg", "out.png"), ("in.jpg", "out.tif"), ("in.png", "out.jpg")],
    ids=["jpeg to png", "jpeg to tiff", "png to jpeg"],
)
def test_a_picture_turned_upright_on_read_loses_its_orientation(tmp_path, source, out):
    """Orientation 6: the stored rows are the picture's columns. Read, the
    pixels are turned as viewers show them; the outputs hold them turned,
    and no tag that would turn them again."""
    image = colour(7)
    image[:3, :4] = 250  # a corner to follow
    PILImage.fromarray(image).save(tmp_path / source, exif=camera_exif(6), quality=95)
    labels = "lab.tif" if out.endswith(".tif") else "lab.png"
    segment_cli(tmp_path, source, out, labels)
    assert exif_of(tmp_path / source)[0][0x0112] == 6, source  # the fixture is turned
    assert formats.read(tmp_path / source).spatial_shape == (16, 12), source
    for name in (out, labels):
        got = formats.read(tmp_path / name)
        assert got.spatial_shape == (16, 12), name
        assert 0x0112 not in exif_of(tmp_path / name)[0], name
        assert exif_of(tmp_path / name)[0][0x010F] == "Camera", name
    # The corner went where the tag put it: top right, once.
    result = formats.read(tmp_path / out).pixels
    assert result[:4, -3:].mean() > result[-4:, :3].mean() + 40, out


def test_a_tiffs_orientation_stays_with_its_pixels_as_stored(tmp_path):
    """tifffile reads a TIFF's pixels as stored, so its Orientation tag is
    still true of them, and goes with them."""
    tifffile.imwrite(
        tmp_path / "in.tif", colour(8), photometric="rgb", extratags=[(274, "H", 1, 6, True)]
    )
    segment_cli(tmp_path, "in.tif", "out.png", "lab.png")
    for name in ("out.png", "lab.png"):
        with PILImage.open(tmp_path / name) as im:
            assert im.size == (16, 12) and im.getexif().get(0x0112) == 6, name


@pytest.mark.parametrize(
    "body",
    [
        b"garbage!",
        b"II*\x00\xff\xff\xff\x7f",  # the first directory far beyond the end
        b"MM\x00*\x00\x00\x00\x08\x00\x05\x01\x0f\x00\x02",  # a directory cut short
    ],
    ids=["not EXIF", "pointing nowhere", "cut short"],
)
def test_a_damaged_exif_leaves_the_picture_readable_and_goes(tmp_path, body):
    image = io.BytesIO()
    PILImage.fromarray(blocks((12, 16), 10, 20, 200, np.uint8)).save(image, format="PNG")
    data = image.getvalue()
    (tmp_path / "in.png").write_bytes(data[:33] + png_chunk(b"eXIf", body) + data[33:])
    run = segment_cli(tmp_path, "in.png", "out.png", "lab.png")
    assert run.stderr == ""
    for name in ("out.png", "lab.png"):
        assert exif_of(tmp_path / name) == ({}, {}), name


# A colour table of four entries, 8 bits, and indices over it with a block.
TABLE = np.array([[10, 10, 10], [200, 30, 30], [30, 200, 30], [30, 30, 200]], np.uint8)


def indices(seed):
    rng = np.random.default_rng(seed)
    image = np.where(rng.random((12, 16)) < 0.1, 2, 0).astype(np.uint8)
    image[3:9, 4:12] = 1
    image[0, :3] = 3
    return image


def palette_png(path, alpha):
    img = PILImage.fromarray(indices(9), "P")
    img.putpalette(TABLE.reshape(-1).tolist())
    if alpha:
        img.info["transparency"] = 0
        img.save(path, transparency=0)
        rgba = np.concatenate([TABLE, np.full((4, 1), 255, np.uint8)], axis=1)
        rgba[0, 3] = 0
        return "in.png", rgba[indices(9)]
    img.save(path)
    return "in.png", TABLE[indices(9)]


def palette_tiff(path, grey):
    table = np.zeros((3, 256), np.uint16)
    colours = TABLE[:, :1].repeat(3, axis=1) if grey else TABLE
    table[:, :4] = colours.T.astype(np.uint16) * 257
    tifffile.imwrite(path, indices(9), photometric="palette", colormap=table)
    expanded = colours[indices(9)]
    return "in.tif", expanded[..., 0] if grey else expanded


def geo(path, pixels, table=None, nodata=0):
    bands = pixels[np.newaxis] if pixels.ndim == 2 else np.moveaxis(pixels, -1, 0)
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=bands.shape[1],
        width=bands.shape[2],
        count=bands.shape[0],
        dtype=bands.dtype.name,
        crs="EPSG:32633",
        nodata=nodata,
        transform=rasterio.transform.from_origin(500000, 6e6, 10, 10),
    ) as d:
        d.write(bands)
        if table is not None:
            d.write_colormap(1, table)


def palette_geotiff(path, _):
    """Index 0 is nodata, transparent; the others opaque colours."""
    table = {i: (*map(int, TABLE[i]), 255) for i in range(4)}
    table[0] = (0, 0, 0, 0)
    geo(path, indices(9), table)
    expanded = TABLE[indices(9)].copy()
    expanded[indices(9) == 0] = 0  # nodata in every band
    return "in.tif", expanded


# (case, maker, its argument): each segmented as the pixels its table gives.
PALETTES = [
    ("png", palette_png, False),
    ("png with a transparent entry", palette_png, True),
    ("tiff of colours", palette_tiff, False),
    ("tiff of greys", palette_tiff, True),
    ("geotiff with nodata", palette_geotiff, None),
]


@pytest.mark.parametrize("make, arg", [c[1:] for c in PALETTES], ids=[c[0] for c in PALETTES])
def test_a_palette_image_is_segmented_as_its_colours(tmp_path, make, arg):
    """The same result and labels as the image of its colours written plainly."""
    (tmp_path / "palette").mkdir()
    (tmp_path / "plain").mkdir()
    name, expanded = make(
        tmp_path / "palette" / ("in.png" if make is palette_png else "in.tif"), arg
    )
    read = formats.read(tmp_path / "palette" / name)
    np.testing.assert_array_equal(read.pixels, expanded)
    if make is palette_geotiff:
        geo(tmp_path / "plain" / name, expanded)
    elif name.endswith(".png"):
        PILImage.fromarray(expanded).save(tmp_path / "plain" / name)
    else:
        tifffile.imwrite(
            tmp_path / "plain" / name, expanded, photometric="rgb" if expanded.ndim == 3 else None
        )
    for folder in ("palette", "plain"):
        segment_cli(tmp_path / folder, name, "out.tif", "lab.tif")
    for out in ("out.tif", "lab.tif"):
        got, want = (formats.read(tmp_path / f / out) for f in ("palette", "plain"))
        np.testing.assert_array_equal(got.pixels, want.pixels, err_msg=out)
        # A plain raster's bands have no names; the palette's colours do.
        if make is not palette_geotiff:
            assert got.channels == want.channels, out
    if make is palette_geotiff:
        for out in ("out.tif", "lab.tif"):
            with rasterio.open(tmp_path / "palette" / out) as d:
                assert d.crs.to_epsg() == 32633 and d.nodata == 0, out
        with rasterio.open(tmp_path / "palette" / "lab.tif") as d:
            assert ((d.read(1) == 0) == (indices(9) == 0)).all()


def opaque_table(entries=4):
    return {i: (*map(int, TABLE[i % 4]), 255) for i in range(entries)}


# (case, the indices, the colour table, nodata, the refusal)
PALETTE_REFUSALS = [
    (
        "a colour that is also nodata",
        indices(9),
        {**opaque_table(), 3: (0, 0, 0, 255)},
        0,
        "its colour table gives value 3 the colour 0 in every band, which is also what its "
        "nodata value 0 becomes; save the raster as values",
    ),
    (
        "a nodata value no colour can take",
        np.where(indices(9) == 3, 300, indices(9).astype(np.uint16)),
        opaque_table(301),
        300,
        "its nodata value 300 is no colour value (0 to 255): its pixels could not stay left "
        "out once coloured; save the raster as colour with a nodata value of 0 to 255",
    ),
]


@pytest.mark.parametrize(
    "pixels, table, nodata, says",
    [c[1:] for c in PALETTE_REFUSALS],
    ids=[c[0] for c in PALETTE_REFUSALS],
)
def test_a_palette_raster_that_cannot_be_told_apart_is_refused(
    tmp_path, pixels, table, nodata, says
):
    geo(tmp_path / "in.tif", pixels, table, nodata)
    run = vek_srm_cli("segment", "in.tif", "out.tif", "--labels", "lab.tif", cwd=tmp_path)
    assert (run.returncode, run.stderr) == (1, f"vek-srm: error: in.tif: {says}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif"]
