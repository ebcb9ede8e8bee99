"""Files are read as they describe themselves: pages, channels, bit depth,
orientation and physical size."""

import numpy as np
import pytest

from helpers import vek_srm_cli
from vek_srm_tools import UnsupportedImage, read_channels, read_image, segment
from vek_srm_tools.formats import RGB

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")


def planes(shape, dtype=np.uint16, seed=0):
    return np.random.default_rng(seed).integers(0, 1000, shape).astype(dtype)


def test_pages_written_one_by_one_are_a_volume_and_mixed_pages_are_refused(tmp_path):
    volume = planes((3, 10, 12))
    for page in volume:
        tifffile.imwrite(tmp_path / "pages.tif", page, append=True)
    np.testing.assert_array_equal(read_image(tmp_path / "pages.tif"), volume)
    tifffile.imwrite(tmp_path / "mixed.tif", volume[0])
    tifffile.imwrite(tmp_path / "mixed.tif", volume[1, :5], append=True)
    with pytest.raises(UnsupportedImage, match="differ in shape"):
        read_image(tmp_path / "mixed.tif")


def test_imagej_channels_are_channels_not_depth(tmp_path):
    stack = planes((4, 2, 10, 12))  # ZCYX
    tifffile.imwrite(tmp_path / "ij.tif", stack, imagej=True, metadata={"axes": "ZCYX"})
    image, info = read_channels(tmp_path / "ij.tif")
    np.testing.assert_array_equal(image, np.moveaxis(stack, 1, -1))
    assert info.channels == ("channel 0", "channel 1")
    # Segmented with its channels, and written back with them.
    done = vek_srm_cli("segment", tmp_path / "ij.tif", tmp_path / "out.tif")
    # Noise is one region: the notice that says so is all there is to say.
    assert done.returncode == 0, done.stderr
    assert done.stderr == "" or (
        done.stderr.startswith("ij.tif: 1 region at Q = 32") and done.stderr.count("\n") == 1
    ), done.stderr
    out, out_info = read_channels(tmp_path / "out.tif")
    assert out_info.channels == info.channels
    np.testing.assert_array_equal(out, segment(image, 32.0, channel_axis=-1).means)
    # Grey is for colour only: two channels of a stack have no luminance.
    done = vek_srm_cli("segment", tmp_path / "ij.tif", tmp_path / "grey.tif", "--grey")
    assert done.returncode == 1 and "2 channels that are not colour" in done.stderr
    assert not (tmp_path / "grey.tif").exists()


@pytest.mark.parametrize(
    "shape, option, out_shape, channel_axis",
    [
        ((20, 30, 3), [], (20, 30, 3), -1),  # RGB, in colour
        ((20, 30, 3), ["--grey"], (20, 30), None),  # RGB, as grey
        ((5, 20, 30, 4), [], (5, 20, 30, 3), -1),  # an RGBA volume, alpha dropped
        ((20, 30, 3), ["--npy-volume"], (20, 30, 3), None),  # a thin volume, as asked
        ((20, 3), [], (20, 3), None),  # two axes: always grey
    ],
    ids=["rgb", "rgb as grey", "rgba volume", "volume by option", "grey"],
)
def test_npy_trailing_colour_axis(tmp_path, shape, option, out_shape, channel_axis):
    data = planes(shape, np.uint8)
    np.save(tmp_path / "in.npy", data)
    done = vek_srm_cli("segment", tmp_path / "in.npy", tmp_path / "out.npy", *option)
    assert done.returncode == 0, done.stderr
    out = np.load(tmp_path / "out.npy")
    assert out.shape == out_shape
    assert ("converted to grey" in done.stderr) == ("--grey" in option)
    if channel_axis is not None:
        np.testing.assert_array_equal(out, segment(data[..., :3], 32.0, channel_axis=-1).means)


def test_16_bit_colour_png_keeps_its_bits(tmp_path):
    cv2 = pytest.importorskip("cv2")
    rgb = planes((10, 12, 3), seed=1) * 60
    cv2.imwrite(str(tmp_path / "c.png"), rgb[..., ::-1])
    image, info = read_channels(tmp_path / "c.png")
    assert info.channels == RGB
    np.testing.assert_array_equal(image, rgb)
    assert read_image(tmp_path / "c.png").dtype == np.uint16


@pytest.mark.parametrize(
    "mode, option, notice",
    [
        ("LA", [], "alpha channel dropped"),
        ("RGBA", [], "alpha channel dropped"),
        ("RGBA", ["--grey"], "colour image converted to grey, alpha channel dropped"),
    ],
)
def test_alpha_is_dropped_with_a_notice(tmp_path, mode, option, notice):
    data = planes((10, 12, len(mode)), np.uint8)
    Image.fromarray(data, mode).save(tmp_path / "a.png")
    done = vek_srm_cli("segment", tmp_path / "a.png", tmp_path / "out.png", *option)
    assert done.returncode == 0, done.stderr
    assert done.stderr.strip() == f"a.png: {notice}"
    if mode == "LA":
        np.testing.assert_array_equal(read_image(tmp_path / "a.png"), data[..., 0])


def test_jpeg_exif_orientation_is_applied(tmp_path):
    data = planes((10, 30), np.uint8)
    exif = Image.Exif()
    exif[0x0112] = 6  # stored turned: show rotated 90 degrees clockwise
    Image.fromarray(data).save(tmp_path / "r.jpg", exif=exif, quality=95)
    assert read_image(tmp_path / "r.jpg").shape == (30, 10)


@pytest.mark.parametrize(
    "dtype, axes",
    [
        (np.uint16, "ZYX"),
        (np.uint32, "ZYX"),
        (np.uint8, "ZYXS"),
        (np.uint16, "ZCYX"),
    ],
    ids=["uint16", "uint32", "rgb", "channels"],
)
def test_tiff_resolution_and_imagej_spacing_reach_the_output(tmp_path, dtype, axes):
    shape = {"ZYX": (3, 10, 12), "ZYXS": (3, 10, 12, 3), "ZCYX": (3, 2, 10, 12)}[axes]
    volume = planes(shape, dtype)
    imagej = dtype != np.uint32  # ImageJ files hold 8, 16 or 32-bit float only
    options = (
        dict(imagej=True, metadata={"axes": axes, "spacing": 2.5, "unit": "um"})
        if imagej
        else dict(photometric="minisblack")
    )
    if axes == "ZYXS":
        options["photometric"] = "rgb"
    tifffile.imwrite(
        tmp_path / "v.tif", volume, resolution=(4.0, 5.0), resolutionunit="CENTIMETER", **options
    )
    done = vek_srm_cli(
        "segment", tmp_path / "v.tif", tmp_path / "out.tif", "--labels", tmp_path / "labels.tif"
    )
    assert done.returncode == 0, done.stderr
    for name, shape in (("out.tif", volume.shape), ("labels.tif", (3, 10, 12))):
        with tifffile.TiffFile(tmp_path / name) as tiff:
            page = tiff.pages.first
            assert page.resolution == pytest.approx((4.0, 5.0)), name
            assert page.resolutionunit == tifffile.RESUNIT.CENTIMETER, name
            if imagej:
                assert tiff.imagej_metadata["spacing"] == 2.5, name
                assert tiff.imagej_metadata["unit"] == "um", name
            assert tiff.series[0].shape == shape, name
