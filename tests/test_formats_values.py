"""What a file says about its pixels' values, carried by the command and
the file tools: a GeoTIFF band's scale and offset, the name of the one
channel segmented, the type and nodata of label images, the command's
own words in the function's messages, and what a result's format cannot
hold of a picture's colour profile and EXIF."""

import csv

import numpy as np
import pytest

from helpers import vek_srm_cli
from vek_srm_tools import formats, read_channels, read_image, segment, write_image
from vek_srm_tools.segmentation.errors import UnsupportedImage

tifffile = pytest.importorskip("tifffile", reason="TIFF is read with tifffile")
rasterio = pytest.importorskip("rasterio", reason="GeoTIFF is read with rasterio")
from rasterio.transform import from_origin  # noqa: E402


def halves(low, high, shape=(20, 30)):
    image = np.full(shape, low, np.int16)
    image[:, shape[1] // 2 :] = high
    return image


def write_geotiff(path, bands, scales=None, offsets=None, nodata=None, names=None):
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=bands[0].shape[0],
        width=bands[0].shape[1],
        count=len(bands),
        dtype=bands[0].dtype.name,
        crs="EPSG:32633",
        transform=from_origin(500_000, 4_600_000, 10, 10),
        nodata=nodata,
    ) as f:
        f.write(np.stack(bands))
        if scales is not None:
            f.scales, f.offsets = scales, offsets
        for i, name in enumerate(names or (), start=1):
            f.set_band_description(i, name)


def table_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


# (case, bands' stored values (left half, right half), their scales and
# offsets, the command's options, the scales and offsets the result keeps,
# and each mean column of the table with its values in the file's own)
SCALED = [
    (
        "one band in kelvin stored as hundredths",
        [(100, 2100)],
        (0.01,),
        (-273.15,),
        [],
        (0.01,),
        (-273.15,),
        {"mean": (-272.15, -252.15)},
    ),
    (
        "two bands of their own scales together",
        [(100, 2100), (1000, 3000)],
        (0.01, 2.0),
        (-273.15, 5.0),
        [],
        (0.01, 2.0),
        (-273.15, 5.0),
        {"mean_band_1": (-272.15, -252.15), "mean_band_2": (2005.0, 6005.0)},
    ),
    (
        "the second band alone keeps its own",
        [(100, 2100), (1000, 3000)],
        (0.01, 2.0),
        (-273.15, 5.0),
        ["--channel", "1"],
        (2.0,),
        (5.0,),
        {"mean": (2005.0, 6005.0)},
    ),
]


@pytest.mark.parametrize(
    "values, scales, offsets, args, kept_scales, kept_offsets, means",
    [c[1:] for c in SCALED],
    ids=[c[0] for c in SCALED],
)
def test_a_bands_scale_and_offset_stay_with_the_result_and_scale_the_table(
    tmp_path, values, scales, offsets, args, kept_scales, kept_offsets, means
):
    write_geotiff(tmp_path / "in.tif", [halves(*v) for v in values], scales, offsets)
    run = vek_srm_cli(
        "segment", "in.tif", "out.tif", "--labels", "lab.tif", "--table", "t.csv", *args,
        cwd=tmp_path,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    with rasterio.open(tmp_path / "out.tif") as out:
        assert (out.scales, out.offsets) == (kept_scales, kept_offsets)
        # The result's pixels are stored values, read by the same scale.
        assert sorted(np.unique(out.read(1)).tolist()) == sorted(values[int(bool(args))])
    with rasterio.open(tmp_path / "lab.tif") as lab:
        assert (lab.scales, lab.offsets) == ((1.0,), (0.0,))
    rows = table_rows(tmp_path / "t.csv")
    assert [c for c in rows[0] if c.startswith("mean")] == list(means)
    for column, want in means.items():
        got = sorted(float(r[column]) for r in rows)
        np.testing.assert_allclose(got, sorted(want), rtol=1e-12, err_msg=column)


def make_ome(path, names):
    stack = np.zeros((2, 2, 16, 16), np.uint16)  # ZCYX
    stack[:, 0, :, 8:] = 500
    stack[:, 1, 8:, :] = 900
    metadata = {"axes": "ZCYX"}
    if names:
        metadata["Channel"] = {"Name": list(names)}
    tifffile.imwrite(path, stack, ome=True, metadata=metadata)


def ome_channel_names(path):
    with tifffile.TiffFile(path) as t:
        pixels = tifffile.xml2dict(t.ome_metadata)["OME"]["Image"]["Pixels"]
    channels = pixels.get("Channel", [])
    return [c.get("Name") for c in (channels if isinstance(channels, list) else [channels])]


def zarr_labels(path):
    import json

    attrs = json.loads((path / ".zattrs").read_text())
    return [c["label"] for c in attrs.get("omero", {}).get("channels", [])]


def tiff_description_name(path):
    import json

    with tifffile.TiffFile(path) as t:
        return [json.loads(t.pages.first.description).get("channel_name")]


# (case, the input's channel names, --channel, the output, what the output
# says of its channels' names (read with the library that wrote it), the
# table's mean columns)
ONE_CHANNEL = [
    ("OME-TIFF", ("DAPI", "GFP"), "1", "o.ome.tif", ome_channel_names, ["GFP"], ["mean_GFP"]),
    ("OME-Zarr", ("DAPI", "GFP"), "1", "o.zarr", zarr_labels, ["GFP"], ["mean_GFP"]),
    ("TIFF", ("DAPI", "GFP"), "1", "o.tif", tiff_description_name, ["GFP"], ["mean_GFP"]),
    (
        "two, in the order given",
        ("DAPI", "GFP"),
        "1,0",
        "o.ome.tif",
        ome_channel_names,
        ["GFP", "DAPI"],
        ["mean_GFP", "mean_DAPI"],
    ),
    ("a channel the file leaves unnamed", None, "1", "o.zarr", zarr_labels, [], ["mean"]),
]


@pytest.mark.parametrize(
    "names, channel, out, said, want, columns",
    [c[1:] for c in ONE_CHANNEL],
    ids=[c[0] for c in ONE_CHANNEL],
)
def test_the_name_of_one_channel_segmented_is_kept(
    tmp_path, names, channel, out, said, want, columns
):
    make_ome(tmp_path / "cells.ome.tif", names)
    run = vek_srm_cli(
        "segment", "cells.ome.tif", out, "--channel", channel, "--table", "t.csv", cwd=tmp_path
    )
    assert run.returncode == 0, run.stderr
    assert said(tmp_path / out) == want
    assert [c for c in table_rows(tmp_path / "t.csv")[0] if c.startswith("mean")] == columns
    # And read back, as the input of a next run.
    back = formats.read(tmp_path / out)
    kept = list(back.channels) if "C" in back.axes else [back.extra.get("channel_name")]
    assert kept == (want or [None])


def test_a_band_picked_alone_keeps_its_description(tmp_path):
    write_geotiff(tmp_path / "in.tif", [halves(1, 2), halves(3, 9)], names=("red edge", "nir"))
    run = vek_srm_cli("segment", "in.tif", "out.tif", "--channel", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    with rasterio.open(tmp_path / "out.tif") as out:
        assert out.descriptions == ("nir",)


def masked_dem(tmp_path):
    dem = halves(100, 900)
    dem[:4] = -9999
    write_geotiff(tmp_path / "dem.tif", [dem], nodata=-9999)
    return formats.read(tmp_path / "dem.tif")


def by_command(tmp_path, record):
    run = vek_srm_cli("segment", "dem.tif", "x.tif", "--labels", "lab.tif", cwd=tmp_path)
    assert run.returncode == 0, run.stderr


def by_write_labels(tmp_path, record):
    seg = segment(record.pixels, mask=record.pixels != record.nodata)
    formats.write_labels(tmp_path / "lab.tif", seg.labels, seg.count, record)


def by_write_image(tmp_path, record):
    seg = segment(record.pixels, mask=record.pixels != record.nodata)
    write_image(tmp_path / "lab.tif", seg.labels, info=record, labels=True)


@pytest.mark.parametrize("route", [by_command, by_write_labels, by_write_image])
def test_labels_take_one_type_and_nodata_by_every_route(tmp_path, route):
    record = masked_dem(tmp_path)
    route(tmp_path, record)
    with rasterio.open(tmp_path / "lab.tif") as lab:
        assert lab.dtypes == ("uint8",) and lab.nodata == 0, route.__name__
        labels = lab.read(1)
        assert lab.crs == rasterio.crs.CRS.from_epsg(32633), route.__name__
    assert (labels[:4] == 0).all() and sorted(np.unique(labels[4:])) == [1, 2], route.__name__


@pytest.mark.parametrize(
    "labels, nodata",
    [
        (np.array([[1, 2], [2, 3]], np.int64), None),
        (np.array([[0, 2], [2, 3]], np.int64), 0),
    ],
    ids=["every pixel segmented", "a pixel left out"],
)
def test_write_image_labels_say_nodata_only_when_pixels_were_left_out(tmp_path, labels, nodata):
    info = formats.Image(
        crs=rasterio.crs.CRS.from_epsg(4326).to_wkt(),
        transform=tuple(from_origin(5, 50, 1, 1))[:6],
    )
    write_image(tmp_path / "lab.tif", labels, info, labels=True)
    with rasterio.open(tmp_path / "lab.tif") as lab:
        assert (lab.dtypes, lab.nodata) == (("uint8",), nodata)
        np.testing.assert_array_equal(lab.read(1), labels)


@pytest.mark.parametrize(
    "labels, says",
    [
        (np.array([[0.0, 1.5]]), "region numbers, 0 or more, not float64"),
        (np.array([[-1, 2]], np.int32), "not int32 values below 0"),
    ],
    ids=["float", "negative"],
)
def test_write_image_refuses_labels_that_are_no_region_numbers(tmp_path, labels, says):
    with pytest.raises(ValueError, match=says):
        write_image(tmp_path / "lab.png", labels, labels=True)
    assert not (tmp_path / "lab.png").exists()


# (case, the command's options on an image whose values are all NaN, and
# what the command says in its own words)
RANGE_WORDS = [
    ("percentiles of no values", ["--range", "p1,p99"], "--range p1,p99: no values"),
    (
        "numbers the values run beyond",
        ["--range", "0,0.5"],
        "the values run from 0.75 to 0.75, beyond --range 0.0,0.5;",
    ),
]


@pytest.mark.parametrize(
    "args, says", [c[1:] for c in RANGE_WORDS], ids=[c[0] for c in RANGE_WORDS]
)
def test_the_command_says_range_as_its_option_where_the_function_names_its_parameter(
    tmp_path, args, says
):
    image = np.full((6, 8), np.nan, np.float32)
    if "0,0.5" in args:
        image[:] = 0.75
    # A file's name that holds the parameter's is left as it is.
    np.save(tmp_path / "value_range.npy", image)
    run = vek_srm_cli("segment", "value_range.npy", "out.npy", *args, cwd=tmp_path)
    assert run.returncode == 1
    assert f"vek-srm: error: value_range.npy: {says}" in run.stderr, run.stderr
    assert "value_range (" not in run.stderr
    given = tuple(v if v.startswith("p") else float(v) for v in args[1].split(","))
    with pytest.raises(ValueError, match=r"value_range \("):
        segment(image, value_range=given)


@pytest.mark.parametrize(
    "function, which",
    [(read_image, "readable"), (read_channels, "readable"), (write_image, "writable")],
    ids=["read_image", "read_channels", "write_image"],
)
def test_the_file_tools_name_every_format_they_take(function, which):
    titles = {f.title for f in formats.FORMATS if getattr(f, which)}
    missing = [t for t in titles if t not in " ".join(function.__doc__.split())]
    assert not missing, f"{function.__name__} leaves out {missing}"


def rgb_record():
    from PIL import ImageCms

    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    pixels = np.zeros((4, 5, 3), np.uint8)
    return formats.Image(pixels, "YXC", ("red", "green", "blue"), extra={"icc_profile": profile})


EXIF = b"Exif\0\0II*\0\x08\0\0\0\0\0"

# (case, the output, what of the input's record it gets, for a label
# image or not, the notice expected (or None))
LOST = [
    ("a profile to .npy", "o.npy", {}, False, "does not hold the ICC colour profile of"),
    ("a profile to NIfTI", "o.nii.gz", {}, False, "write PNG, JPEG or TIFF to keep it"),
    (
        "a profile and EXIF to .npy",
        "o.npy",
        {"exif": EXIF},
        False,
        "the ICC colour profile and the EXIF of the input; write PNG, JPEG or TIFF to keep them",
    ),
    ("a profile to TIFF", "o.tif", {}, False, None),
    ("a profile to PNG", "o.png", {}, False, None),
    ("labels never get a profile", "o.npy", {}, True, None),
    (
        "labels keep the EXIF",
        "o.npy",
        {"exif": EXIF},
        True,
        "o.npy: NumPy .npy does not hold the EXIF of the input;",
    ),
]


@pytest.mark.parametrize(
    "out, extra, labels, says", [c[1:] for c in LOST], ids=[c[0] for c in LOST]
)
def test_lost_names_a_colour_profile_and_exif_a_result_cannot_hold(out, extra, labels, says):
    record = rgb_record()
    record.extra.update(extra)
    notice = formats.lost(out, record, labels=labels)
    if says is None:
        assert notice is None, notice
    else:
        assert notice is not None and says in notice, notice


def test_lost_names_a_band_scale_the_result_cannot_hold(tmp_path):
    write_geotiff(tmp_path / "in.tif", [halves(100, 2100)], (0.01,), (-273.15,))
    record = formats.read(tmp_path / "in.tif")
    assert formats.lost("o.tif", record) is None
    assert formats.lost("o.png", record) == (
        "o.png: PNG does not hold the CRS and transform and the band scale and offset of the "
        "input; write GeoTIFF (.tif) or zarr to keep the CRS and transform, GeoTIFF (.tif) to "
        "keep the band scale and offset"
    )
    # A label image has no scale to lose.
    assert "scale" not in formats.lost("o.png", record, labels=True)


def test_the_command_notes_the_profile_of_the_result_not_of_the_labels(tmp_path):
    from PIL import Image as PILImage

    record = rgb_record()
    pixels = np.zeros((12, 16, 3), np.uint8)
    pixels[:, 8:] = (200, 40, 10)
    PILImage.fromarray(pixels).save(tmp_path / "in.png", icc_profile=record.extra["icc_profile"])
    run = vek_srm_cli("segment", "in.png", "o.npy", "--labels", "lab.npy", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "o.npy: NumPy .npy does not hold the ICC colour profile" in run.stderr, run.stderr
    assert "lab.npy" not in run.stderr, run.stderr


def test_write_image_refuses_more_labels_than_the_format_numbers(tmp_path):
    with pytest.raises(UnsupportedImage, match="70,000 regions do not fit a PNG label image"):
        write_image(tmp_path / "lab.png", np.arange(1, 70_001).reshape(2, -1), labels=True)
    assert not (tmp_path / "lab.png").exists()


def test_lost_names_the_one_channels_name_a_result_cannot_hold():
    record = formats.Image(np.zeros((3, 4), np.uint16), "YX", extra={"channel_name": "GFP"})
    assert formats.lost("o.npy", record) == (
        "o.npy: NumPy .npy does not hold the channel names of the input; write TIFF, "
        "OME-TIFF or zarr to keep it"
    )
    assert formats.lost("o.ome.tif", record) is None
    assert formats.lost("o.npy", record, labels=True) is None


@pytest.mark.parametrize(
    "mode, args", [("RGB", ["--channel", "0"]), ("LA", [])], ids=["red of RGB", "grey of LA"]
)
def test_a_pictures_channel_kept_alone_has_no_name_to_keep(tmp_path, mode, args):
    from PIL import Image as PILImage

    pixels = np.zeros((6, 8, len(mode)), np.uint8)
    pixels[:, 4:] = 200
    PILImage.fromarray(pixels, mode).save(tmp_path / "in.png")
    run = vek_srm_cli("segment", "in.png", "o.npy", "--table", "t.csv", *args, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "channel names" not in run.stderr, run.stderr
    assert [c for c in table_rows(tmp_path / "t.csv")[0] if c.startswith("mean")] == ["mean"]


def test_a_channel_axis_of_one_named_channel_keeps_its_name(tmp_path):
    pytest.importorskip("zarr")
    pixels = np.zeros((16, 16, 1), np.uint16)
    pixels[:, 8:] = 900
    formats.write(tmp_path / "in.zarr", formats.Image(pixels, "YXC", ("GFP",)))
    run = vek_srm_cli("segment", "in.zarr", "o.ome.tif", "--table", "t.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert ome_channel_names(tmp_path / "o.ome.tif") == ["GFP"]
    assert tifffile.imread(tmp_path / "o.ome.tif").shape == (16, 16)
    assert [c for c in table_rows(tmp_path / "t.csv")[0] if c.startswith("mean")] == ["mean_GFP"]
