"""Files nobody chose: FIFOs, names that are not UTF-8, damaged files,
suffixes vek-srm cannot write, and outputs beyond a format's limits, all
refused in one line naming the file, before any work."""

import os
import subprocess

import numpy as np
import pytest

from helpers import COMMAND, vek_srm_cli
from vek_srm_tools import UnsupportedImage, formats, write_image

cv2 = pytest.importorskip("cv2", reason="16-bit colour PNG is read through OpenCV")


@pytest.mark.parametrize(
    "name, suffix",
    [
        ("cells.ome.tif", ".ome.tif"),
        ("cells.OME.TIFF", ".ome.tiff"),
        ("a.tif", ".tif"),
        ("a.b.png", ".png"),
        ("store.zarr/", ".zarr"),
        (".nii.gz", ".gz"),
        ("noext", ""),
    ],
)
def test_two_part_suffixes_come_first(name, suffix):
    assert formats.suffix_of(name) == suffix, name


def test_a_fifo_is_refused_at_once(tmp_path):
    os.mkfifo(tmp_path / "in.png")
    os.mkdir(tmp_path / "d")
    os.mkfifo(tmp_path / "d" / "x.png")
    # A reader that opened the FIFO would block: the timeout ends the test.
    single = subprocess.run(
        [str(COMMAND), "segment", "in.png", "out.png"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert single.returncode == 1
    assert single.stderr == "vek-srm: error: in.png: a FIFO (named pipe), not a regular file\n"
    with pytest.raises(UnsupportedImage, match="in.png: a FIFO"):
        formats.read(tmp_path / "in.png")
    folder = subprocess.run(
        [str(COMMAND), "segment", "d", "out"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert folder.returncode == 2 and "no images found" in folder.stderr


def write_png16(path, pixels):
    done, data = cv2.imencode(".png", pixels[..., ::-1])
    with open(path, "wb") as f:
        f.write(data.tobytes())


def write_nifti(path, pixels):
    nib = pytest.importorskip("nibabel", reason="NIfTI is written with nibabel")
    with open(path, "wb") as f:
        f.write(nib.Nifti1Image(pixels, np.eye(4)).to_bytes())


def write_geotiff(path, pixels):
    rasterio = pytest.importorskip("rasterio", reason="GeoTIFF is written with rasterio")
    from rasterio.io import MemoryFile

    with MemoryFile() as memory:
        with memory.open(
            driver="GTiff",
            height=pixels.shape[0],
            width=pixels.shape[1],
            count=1,
            dtype=pixels.dtype.name,
            crs="EPSG:32633",
            transform=rasterio.transform.from_origin(5e5, 6e6, 10, 10),
        ) as d:
            d.write(pixels, 1)
        with open(path, "wb") as f:
            f.write(memory.read())


@pytest.mark.parametrize(
    "suffix, write, pixels",
    [
        (
            ".png",
            write_png16,
            np.random.default_rng(1).integers(0, 65536, (12, 10, 3)).astype(np.uint16),
        ),
        (".nii.gz", write_nifti, np.arange(60, dtype=np.int16).reshape(3, 4, 5)),
        (".tif", write_geotiff, np.arange(30, dtype=np.uint16).reshape(5, 6)),
    ],
)
def test_a_name_that_is_not_utf8(tmp_path, suffix, write, pixels):
    # OpenCV's imread crashed on such names; nothing hands them to C code now.
    name = os.fsencode(tmp_path) + b"/\xff\xfe-x" + suffix.encode()
    write(name, pixels)
    np.testing.assert_array_equal(formats.read(os.fsdecode(name)).pixels, pixels)
    run = subprocess.run(
        [str(COMMAND).encode(), b"segment", name, b"out" + suffix.encode()],
        cwd=tmp_path,
        capture_output=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert formats.read(tmp_path / f"out{suffix}").pixels.shape == pixels.shape


@pytest.mark.parametrize(
    "name, content, says",
    [
        ("bad.tif", b"II*\0\0\0\0\0", "bad.tif: cannot read it: the file is damaged or truncated"),
        ("bad.png", b"\x89PNG\r\n\x1a\n", "bad.png: cannot read it: not an image Pillow can"),
        ("bad.npy", b"\x93NUMPY\x01\x00", "bad.npy: cannot read it"),
        ("text.jpg", b"hello", "text.jpg: cannot read it: not an image Pillow can"),
        ("cut.nii", b"\x5c\x01\x00\x00" + bytes(344), "cut.nii: cannot read it: not a NIfTI file"),
        ("cut.nii.gz", b"\x1f\x8b\x08junk", "cut.nii.gz: cannot read it: not a NIfTI file"),
        ("e.dcm", b"DICM", "e.dcm: not a DICOM file pydicom can read"),
    ],
)
def test_a_damaged_file_gives_one_line(tmp_path, name, content, says):
    (tmp_path / name).write_bytes(content)
    run = vek_srm_cli("segment", name, "out.tif", cwd=tmp_path)
    assert run.returncode == 1, name
    assert run.stderr.startswith(f"vek-srm: error: {says}"), run.stderr
    assert run.stderr.count("\n") == 1, run.stderr
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize(
    "out, says",
    [
        ("out.bmp", "out.bmp: vek-srm cannot write the result as '.bmp'; it writes .jpeg"),
        ("out", "out: vek-srm cannot write the result as a name without a suffix"),
    ],
)
def test_an_output_suffix_it_cannot_write_is_named(tmp_path, out, says):
    write_image(tmp_path / "in.png", np.zeros((4, 4), np.uint8))
    run = vek_srm_cli("segment", "in.png", out, cwd=tmp_path)
    assert run.returncode == 2 and says in run.stderr, run.stderr


@pytest.mark.parametrize(
    "shape, args, says",
    [
        ((1, 66_000), ["out.jpg"], "JPEG holds at most 65,500 per side"),
        ((1, 22_000), ["out.png", "--compare", "cmp.jpg"], "the comparison is 66,016 x 1"),
        (
            (1, 300),
            ["out.png", "--labels", "lab.jpg"],
            "lab.jpg: vek-srm cannot write the label image as '.jpg'",
        ),
    ],
)
def test_format_limits_are_checked_before_any_work(tmp_path, shape, args, says):
    np.save(
        tmp_path / "in.npy",
        np.arange(np.prod(shape), dtype=np.uint16).reshape(shape).astype(np.uint8),
    )
    run = vek_srm_cli("segment", "in.npy", *args, cwd=tmp_path)
    assert run.returncode in (1, 2) and says in run.stderr, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]
