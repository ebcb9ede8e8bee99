"""Byte order never matters: a file that keeps its values big-endian gives
the values and the regions of the same file kept little-endian, in the
command (its result and labels), the function on read_image's array and
napari's reader; segment() takes a big-endian array as it is, and every
writer writes one's values."""

import os

import numpy as np
import pytest

from helpers import vek_srm_cli
from vek_srm_tools import formats, read_image, segment, write_image

ORDERS = {"big": ">", "little": "<"}
# pydicom's own big-endian samples, beside the little-endian files that
# hold the same pixels (None: pydicom's decoding is the reference).
DICOM_FILES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
DICOM = {
    "DICOM big-endian MR": ("MR_small_bigendian.dcm", "MR_small.dcm"),
    "DICOM explicit big-endian MR": ("MR_small_expb.dcm", "MR_small.dcm"),
    "DICOM big-endian colour": ("SC_rgb_small_odd_big_endian.dcm", "SC_rgb_small_odd.dcm"),
    "DICOM big-endian explicit VR colour": ("ExplVR_BigEnd.dcm", None),
}


def volume():
    """int16 voxels whose high bytes matter: blocks from -900 to 900 with
    noise."""
    rng = np.random.default_rng(7)
    blocks = np.repeat(np.repeat(rng.integers(-3, 4, (4, 5, 6)), 4, 1), 4, 2) * 300
    return (blocks + rng.integers(-40, 40, blocks.shape)).astype(np.int16)


def nifti(suffix):
    def write(path, pixels, order):
        import nibabel

        image = nibabel.Nifti1Image(pixels, np.diag([0.5, 0.75, 2.0, 1.0]))
        header = image.header.as_byteswapped(order)
        image = nibabel.Nifti1Image(pixels.astype(pixels.dtype.newbyteorder(order)), None, header)
        nibabel.save(image, path.with_suffix(suffix))
        assert nibabel.load(path.with_suffix(suffix)).header.endianness == order

    return write


def tiff(ome):
    def write(path, pixels, order):
        import tifffile

        options = (
            {"ome": True, "metadata": {"axes": "ZYX"}} if ome else {"photometric": "minisblack"}
        )
        tifffile.imwrite(path, pixels, byteorder=order, **options)

    return write


def npy(path, pixels, order):
    np.save(path, pixels.astype(pixels.dtype.newbyteorder(order)))


def zarr_store(zarr_format):
    def write(path, pixels, order):
        import zarr

        if zarr_format == 2:
            options = {"dtype": pixels.dtype.newbyteorder(order)}
        else:
            from zarr.codecs import BytesCodec

            endian = {">": "big", "<": "little"}[order]
            options = {"dtype": pixels.dtype, "serializer": BytesCodec(endian=endian)}
        array = zarr.create_array(
            store=str(path), shape=pixels.shape, zarr_format=zarr_format, **options
        )
        array[...] = pixels

    return write


# name: (file name, writer, library it needs)
MADE = {
    "NIfTI": ("v.nii", nifti(".nii"), "nibabel"),
    "NIfTI gzip": ("v.nii.gz", nifti(".gz"), "nibabel"),
    "TIFF": ("v.tif", tiff(ome=False), "tifffile"),
    "OME-TIFF": ("v.ome.tif", tiff(ome=True), "tifffile"),
    "npy": ("v.npy", npy, None),
    "zarr v2": ("v.zarr", zarr_store(2), "zarr"),
    "zarr v3": ("v.zarr", zarr_store(3), "zarr"),
}
CASES = [(f"{fmt}, {order}", fmt, order) for fmt in MADE for order in ORDERS] + [
    (name, name, "big") for name in DICOM
]
IDS = [c[0] for c in CASES]


def the_file(tmp_path, fmt, order):
    """(path of the file, the values it holds, the channels' axis or None)."""
    if fmt in DICOM:
        pydicom = pytest.importorskip("pydicom")
        big, little = DICOM[fmt]
        path = os.path.join(DICOM_FILES, big)
        if not os.path.exists(path):
            pytest.skip(f"pydicom's {big} is not installed")
        if little is None:
            values = pydicom.dcmread(path).pixel_array
        else:
            values = formats.read(os.path.join(DICOM_FILES, little)).pixels
        assert values.dtype.isnative
        return path, values, -1 if values.ndim == 3 else None
    name, write, library = MADE[fmt]
    if library:
        pytest.importorskip(library)
    path = tmp_path / name
    write(path, volume(), ORDERS[order])
    return path, volume(), None


def expected(values, channel_axis):
    return segment(values, 32.0, channel_axis=channel_axis)


@pytest.mark.parametrize("case, fmt, order", CASES, ids=IDS)
def test_the_reader_and_the_function_see_the_values(tmp_path, case, fmt, order):
    path, values, channel_axis = the_file(tmp_path, fmt, order)
    record = formats.read(path)
    assert record.pixels.dtype.isnative, f"{case}: {record.pixels.dtype}"
    assert record.pixels.dtype == values.dtype.newbyteorder("="), case
    np.testing.assert_array_equal(record.pixels, values, err_msg=case)
    grey = read_image(path)
    assert grey.dtype.isnative, case
    want = expected(values, channel_axis)
    seg = segment(record.pixels, 32.0, channel_axis=channel_axis)
    assert seg.count == want.count, case
    np.testing.assert_array_equal(seg.labels, want.labels, err_msg=case)


@pytest.mark.parametrize("case, fmt, order", CASES, ids=IDS)
def test_the_command_writes_the_result_and_labels_of_the_values(tmp_path, case, fmt, order):
    path, values, channel_axis = the_file(tmp_path, fmt, order)
    # The result in the input's format where it is written, the labels too.
    suffix = ".tif" if fmt in DICOM else formats.suffix_of(path)
    out, labels = tmp_path / f"out{suffix}", tmp_path / f"out.labels{suffix}"
    done = vek_srm_cli("segment", path, out, "--labels", labels)
    assert done.returncode == 0, f"{case}: {done.stderr}"
    want = expected(values, channel_axis)
    means = formats.read(out).ordered(formats.read(path).axes)
    np.testing.assert_array_equal(means.pixels, want.means, err_msg=f"{case}: result")
    spatial = formats.read(path).spatial_axes
    got = formats.read(labels).ordered(spatial).pixels
    np.testing.assert_array_equal(got, want.labels, err_msg=f"{case}: labels")


@pytest.mark.parametrize("case, fmt, order", CASES, ids=IDS)
def test_napari_is_handed_the_values_in_this_machines_order(tmp_path, case, fmt, order):
    pytest.importorskip("napari")
    from vek_srm_tools.napari import _reader

    path, values, channel_axis = the_file(tmp_path, fmt, order)
    ((data, options, kind),) = _reader.read(str(path))
    assert data.dtype.isnative, f"{case}: {data.dtype}"
    np.testing.assert_array_equal(data, values, err_msg=case)
    assert kind == "image" and options.get("rgb", False) == (channel_axis is not None), case


@pytest.mark.parametrize(
    "dtype, value_range",
    [
        (">i2", None),
        (">u2", None),
        (">i4", None),
        (">u4", None),
        (">f4", (-1000.0, 1000.0)),
        (">f8", (-1000.0, 1000.0)),
    ],
)
@pytest.mark.parametrize("channels", [None, 3], ids=["grey", "three channels"])
def test_segment_takes_a_big_endian_array_as_it_is(dtype, value_range, channels):
    rng = np.random.default_rng(9)
    shape = (24, 30) + ((channels,) if channels else ())
    native = (rng.integers(0, 6, shape) * 150 + rng.integers(0, 40, shape)).astype(
        np.dtype(dtype).newbyteorder("=")
    )
    big = native.astype(dtype)
    axis = -1 if channels else None
    seg = segment(big, 32.0, channel_axis=axis, value_range=value_range)
    want = segment(native, 32.0, channel_axis=axis, value_range=value_range)
    case = f"{dtype}, {channels} channels"
    assert seg.count == want.count, case
    np.testing.assert_array_equal(seg.labels, want.labels, err_msg=case)
    np.testing.assert_array_equal(seg.means, want.means, err_msg=case)
    np.testing.assert_array_equal(seg.region_means, want.region_means, err_msg=case)


# suffix: the big-endian array written
WRITTEN = {
    ".tif": volume().astype(">i2"),
    ".ome.tif": volume().astype(">i2"),
    ".npy": volume().astype(">i2"),
    ".nii": volume().astype(">i2"),
    ".nii.gz": volume().astype(">f4"),
    ".zarr": volume().astype(">i2"),
    ".png": (volume()[0].astype(np.int32) + 1000).astype(">u2"),
}


@pytest.mark.parametrize("suffix", list(WRITTEN))
def test_every_writer_writes_a_big_endian_arrays_values(tmp_path, suffix):
    array = WRITTEN[suffix]
    before = array.copy()
    path = tmp_path / f"out{suffix}"
    write_image(path, array)
    # Read back in the order a bare array is taken in (depth, rows, columns).
    np.testing.assert_array_equal(formats.read(path).ordered().pixels, before, err_msg=suffix)
    np.testing.assert_array_equal(array, before, err_msg=f"{suffix}: the caller's array")
