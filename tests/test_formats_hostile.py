"""Files that lie: headers claiming sizes they do not hold, metadata that
is not a number a file can mean, geometry that would be guessed, stores
whose files are not files. Each small file is made with its field's own
library and refused in one line naming the file and the field, before
anything of the claimed size is allocated; or read as its library reads
it."""

import io
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from helpers import refused, vek_srm_cli
from vek_srm_tools import formats
from vek_srm_tools.batch.plan import is_candidate
from vek_srm_tools.formats import UnsupportedImage

nib = pytest.importorskip("nibabel", reason="NIfTI is made with nibabel")
pydicom = pytest.importorskip("pydicom", reason="DICOM is made with pydicom")
tifffile = pytest.importorskip("tifffile", reason="TIFF is made with tifffile")
rasterio = pytest.importorskip("rasterio", reason="GeoTIFF is made with rasterio")
zarr = pytest.importorskip("zarr", reason="zarr stores are made with zarr")
PIL = pytest.importorskip("PIL.Image", reason="PNG is made with Pillow")

RNG = np.random.default_rng(11)


# Makers of small files, each with its field's library.


def nifti_bytes(data, **fields):
    """A .nii's bytes with header fields set as written, past what nibabel
    would mend on the way out."""
    img = nib.Nifti1Image(data, np.eye(4))
    img.header.set_xyzt_units("mm", "sec")
    blob = img.to_bytes()
    header = nib.Nifti1Header.from_fileobj(io.BytesIO(blob), check=False)
    for key, value in fields.items():
        if "[" in key:
            key, index = key[:-1].split("[")
            header[key][int(index)] = value
        else:
            header[key] = value
    return header.binaryblock + blob[348:]


def nifti_header_only(shape, dtype=np.int16):
    """A header claiming `shape` and holding no voxel."""
    header = nib.Nifti1Header()
    header.set_data_shape(shape)
    header.set_data_dtype(dtype)
    return header.binaryblock + b"\0" * 4


def dicom_slice(path, pixels, **tags):
    """One slice of 16-bit CT, with `tags` set over the defaults (PixelData
    as bytes replaces the pixels)."""
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian

    meta = FileMetaDataset()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = "1.2.3.4." + str(RNG.integers(1, 10**9))
    ds = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.SeriesInstanceUID, ds.Modality = "1.2.3.9", "CT"
    ds.Rows, ds.Columns = pixels.shape
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
    ds.PixelSpacing = [0.6, 0.5]
    ds.SliceThickness = 2.0
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.ImagePositionPatient = [0.0, 0.0, 0.0]
    ds.PixelData = pixels.astype(np.uint16).tobytes()
    with warnings.catch_warnings():
        # Values outside their VR's form (a DS of "NaN") are the point.
        warnings.simplefilter("ignore", UserWarning)
        for key, value in tags.items():
            setattr(ds, key, value)
        ds.save_as(path, enforce_file_format=True)


def dicom_series(folder, heights, orientations=None):
    """Slices at the given heights along z (shuffled names)."""
    folder.mkdir()
    for k, z in enumerate(heights):
        tags = {"ImagePositionPatient": [0.0, 0.0, float(z)]}
        if orientations:
            tags["ImageOrientationPatient"] = orientations[k]
        dicom_slice(folder / f"s{k:02}.dcm", RNG.integers(0, 2000, (6, 7)), **tags)


def geotiff(path, transform, shape=(6, 7), count=1, **options):
    from rasterio.io import MemoryFile

    with MemoryFile() as memory:
        with memory.open(
            driver="GTiff",
            height=shape[0],
            width=shape[1],
            count=count,
            dtype="uint16",
            crs="EPSG:32633",
            transform=transform,
            **options,
        ) as d:
            if not options.get("sparse_ok"):
                d.write(RNG.integers(0, 4000, (count,) + shape).astype(np.uint16))
        path.write_bytes(memory.read())


def ome_claiming(path, planes_stored, description_edit):
    """An OME-TIFF of `planes_stored` time points whose OME-XML is edited
    after the fact (a claim the pages do not keep)."""
    data = RNG.integers(0, 4000, (planes_stored, 8, 8)).astype(np.uint16)
    tifffile.imwrite(path, data, ome=True, metadata={"axes": "TYX"})
    with tifffile.TiffFile(path) as t:
        xml = description_edit(t.ome_metadata)
    with tifffile.TiffWriter(path) as tw:
        for i, plane in enumerate(data):
            tw.write(plane, description=xml if i == 0 else None, metadata=None, contiguous=False)


def imagej_claiming(path, stored, claimed, **metadata):
    """An ImageJ time series of `stored` pages whose description says
    `claimed` images."""
    data = RNG.integers(0, 200, (stored, 8, 8)).astype(np.uint8)
    tifffile.imwrite(path, data, imagej=True, metadata={"axes": "TYX", **metadata})
    blob = path.read_bytes()
    for key in (b"images", b"frames"):
        old = key + b"=%d\n" % stored
        new = key + b"=%d\n" % claimed
        assert old in blob
        # The same length keeps every offset: pad the number with a space.
        blob = blob.replace(old, new[:-1] + b" " * (len(old) - len(new)) + b"\n")
    path.write_bytes(blob)


def zarr_array(path, shape, names=("t", "y", "x"), fill=True, **attrs):
    array = zarr.create_array(
        str(path),
        shape=shape,
        dtype="uint16",
        chunks=(1,) + tuple(shape[1:]),
        dimension_names=names,
        zarr_format=3,
    )
    if fill and np.prod(shape):
        array[...] = RNG.integers(0, 4000, shape).astype(np.uint16)
    return array


def ome_zarr(path, scale):
    volume = RNG.integers(0, 4000, (3, 8, 9)).astype(np.uint16)
    group = zarr.open_group(str(path), mode="w", zarr_format=2)
    group.create_array("0", shape=volume.shape, dtype=volume.dtype)[...] = volume
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": a, "type": "space"} for a in "zyx"],
            "datasets": [
                {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}
            ],
        }
    ]


# 1. What a file says about its values and geometry is applied or refused.


@pytest.mark.parametrize(
    "dtype, slope, inter, kind, value_range",
    [
        (np.int16, 1.0, -1024.0, "i", None),  # CT in Hounsfield units: integers still
        (np.uint8, 2.0, 3.0, "i", None),
        (np.uint8, 0.5, 1.25, "f", (1.25, 128.75)),  # the stored type's range, scaled
        (np.int16, 0.0, 5.0, "i", None),  # nibabel: a slope of 0 is no scaling
        (np.int16, np.nan, 5.0, "i", None),  # ...and so is one not finite
        (np.int32, 1e15, 0.0, "f", (-2147483648e15, 2147483647e15)),  # beyond int64: no wrap
    ],
    ids=["hounsfield", "integers", "fractional", "slope 0", "slope nan", "beyond int64"],
)
def test_nifti_scaling_gives_what_nibabel_gives(tmp_path, dtype, slope, inter, kind, value_range):
    info = np.iinfo(dtype)
    raw = RNG.integers(max(info.min, -3000), min(info.max, 3000), (5, 6, 4)).astype(dtype)
    raw.flat[0], raw.flat[1] = max(info.min, -3000), min(info.max, 3000)
    path = tmp_path / "scaled.nii"
    path.write_bytes(nifti_bytes(raw, scl_slope=slope, scl_inter=inter))
    record = formats.read(path)
    assert record.pixels.dtype.kind == kind, record.pixels.dtype
    np.testing.assert_array_equal(record.pixels, nib.load(path).get_fdata())
    got = record.extra.get("value_range")
    assert got == (pytest.approx(value_range) if value_range else None), got


@pytest.mark.parametrize(
    "tags, says",
    [
        ({"RescaleSlope": 0}, "RescaleSlope is 0"),
        ({"RescaleSlope": "NaN"}, "RescaleSlope holds [nan]"),
        ({"PixelSpacing": [0, 0.5]}, "PixelSpacing[0] is 0"),
        ({"PixelSpacing": [0.6, "-1"]}, "PixelSpacing[1] is -1"),
        ({"SliceThickness": -2}, "SliceThickness is -2"),
        ({"ImagePositionPatient": [0, "inf", 0]}, "ImagePositionPatient holds [0.0, inf, 0.0]"),
        ({"ImageOrientationPatient": [1, 0, 0, 1, 0, 0]}, "ImageOrientationPatient is"),
        ({"PixelData": bytes(6 * 7 * 2 + 100)}, "its PixelData holds 184 bytes"),
        ({"PixelData": bytes(20)}, "holds 20 bytes"),
        ({"NumberOfFrames": 100000}, "x 6 x 7"),
    ],
    ids=lambda v: str(v)[:40],
)
def test_a_dicom_slice_that_lies_is_refused_naming_the_field(tmp_path, monkeypatch, tags, says):
    # pydicom writes what it is given; the reader is what is tested.
    monkeypatch.setattr(pydicom.config.settings, "writing_validation_mode", pydicom.config.IGNORE)
    dicom_slice(tmp_path / "x.dcm", RNG.integers(0, 2000, (6, 7)), **tags)
    refused(tmp_path / "x.dcm", says)


def test_a_dicom_rescale_beyond_64_bit_integers_does_not_wrap(tmp_path):
    stored = np.full((2, 3), 46125)
    dicom_slice(tmp_path / "x.dcm", stored, RescaleSlope="1e15", RescaleIntercept=0)
    record = formats.read(tmp_path / "x.dcm")
    assert record.pixels.dtype == np.float64
    np.testing.assert_array_equal(record.pixels, 46125e15)
    assert record.extra["value_range"] == (0.0, 65535e15)


@pytest.mark.parametrize(
    "heights, orientations, says",
    [
        ([0, 3, 6, 12, 15], None, "not evenly spaced along their normal (spacings of 3, 6 mm)"),
        ([0, 3, 6.001, 9], None, None),  # rounding in the file: one volume
        (
            [0, 3, 6],
            [[1, 0, 0, 0, 1, 0], [1, 0, 0, 0, 1, 0], [1, 0, 0, 0, 0, -1]],
            "2 orientations (ImageOrientationPatient",
        ),
    ],
    ids=["uneven", "rounded", "two orientations"],
)
def test_a_dicom_series_is_evenly_spaced_in_one_orientation(tmp_path, heights, orientations, says):
    dicom_series(tmp_path / "series", heights, orientations)
    if says is None:
        record = formats.read(tmp_path / "series")
        assert record.pixels.shape == (len(heights), 6, 7)
        assert record.spacing[0] == pytest.approx(3.0, abs=1e-3)
        return
    refused(tmp_path / "series", says)


@pytest.mark.parametrize(
    "degrees, size",
    [(0, (10.0, 10.0)), (30, (10.0, 10.0)), (90, (10.0, 10.0))],
)
def test_a_rotated_geotiff_keeps_its_pixel_size(tmp_path, degrees, size):
    transform = (
        rasterio.Affine.translation(5e5, 6e6)
        @ rasterio.Affine.rotation(degrees)
        @ rasterio.Affine.scale(10, -10)
    )
    geotiff(tmp_path / "r.tif", transform)
    assert formats.read(tmp_path / "r.tif").spacing == pytest.approx(size)


@pytest.mark.parametrize(
    "make, says",
    [
        (
            lambda p: ome_claiming(p, 3, lambda x: x.replace('SizeT="3"', 'SizeT="9"')),
            "its OME-XML claims 9 planes (SizeZ 1 × SizeC 1 × SizeT 9) and the file stores 3",
        ),
        (
            lambda p: ome_claiming(p, 3, lambda x: x.replace('SizeT="3"', 'SizeT="1000000"')),
            "claims 1,000,000 planes",
        ),
        (
            lambda p: ome_claiming(p, 3, lambda x: x.replace('SizeT="3"', 'SizeT="2"')),
            "its OME-XML describes 2 of its 3 pages; vek-srm drops no planes",
        ),
        (
            lambda p: imagej_claiming(p, 5, 2),
            "its ImageJ metadata describes 2 of its 5 pages",
        ),
    ],
    ids=["ome 9 of 3", "ome a million", "ome 2 of 3", "imagej 2 of 5"],
)
def test_planes_are_never_added_or_dropped(tmp_path, make, says):
    make(tmp_path / "t.ome.tif")
    refused(tmp_path / "t.ome.tif", says)


def test_an_imagej_time_series_keeps_its_frame_interval(tmp_path):
    series = RNG.integers(0, 200, (3, 8, 8)).astype(np.uint8)
    tifffile.imwrite(
        tmp_path / "t.tif", series, imagej=True, metadata={"axes": "TYX", "finterval": 0.25}
    )
    record = formats.read(tmp_path / "t.tif")
    assert (record.axes, record.time_step, record.time_unit) == ("TYX", 0.25, "s")
    formats.write(tmp_path / "out.tif", record.with_pixels(series[::-1].copy()))
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        assert t.imagej_metadata["finterval"] == 0.25
    assert formats.read(tmp_path / "out.tif").time_step == 0.25


def test_a_folder_of_images_and_one_dicom_file_is_not_a_series(tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    for k in range(2):
        PIL.fromarray(RNG.integers(0, 255, (9, 8)).astype(np.uint8)).save(folder / f"p{k}.png")
    dicom_slice(folder / "ct.dcm", RNG.integers(0, 2000, (6, 7)))
    (folder / ".hidden").write_text("a dotfile is neither")
    with pytest.raises(UnsupportedImage) as caught:
        formats.input_format(folder)
    assert str(caught.value) == (
        "mixed: a folder of 1 DICOM file and 2 other files (p0.png, p1.png); "
        "a DICOM series is read from a folder that holds it alone"
    )
    assert not formats.is_image_folder(folder)
    assert sorted(p.name for p in folder.iterdir() if is_candidate(p)) == [
        "ct.dcm",
        "p0.png",
        "p1.png",
    ]
    # A batch over the folder takes each file as it is.
    run = vek_srm_cli("segment", "mixed", "out", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "ct.nii.gz",
        "p0.png",
        "p1.png",
    ]


# 2. Metadata numbers that are not finite or not above 0: one line each.


def _nifti(**fields):
    return lambda p: p.write_bytes(
        nifti_bytes(RNG.integers(0, 100, (4, 5, 3)).astype(np.int16), **fields)
    )


def _nifti4d(**fields):
    return lambda p: p.write_bytes(
        nifti_bytes(RNG.integers(0, 100, (4, 5, 3, 2)).astype(np.int16), **fields)
    )


def _ome(**sizes):
    data = RNG.integers(0, 4000, (2, 8, 9)).astype(np.uint16)
    return lambda p: tifffile.imwrite(p, data, ome=True, metadata={"axes": "ZYX", **sizes})


def _imagej(**metadata):
    data = RNG.integers(0, 200, (2, 8, 9)).astype(np.uint8)
    return lambda p: tifffile.imwrite(
        p, data, imagej=True, resolution=(2.0, 2.0), metadata={"unit": "um", **metadata}
    )


METADATA = [
    ("a.ome.tif", _ome(PhysicalSizeX=-0.5), "OME PhysicalSizeX is -0.5"),
    ("b.ome.tif", _ome(PhysicalSizeZ=float("nan")), "OME PhysicalSizeZ is nan"),
    ("c.ome.tif", _ome(PhysicalSizeY=0), "OME PhysicalSizeY is 0"),
    ("d.ome.tif", _ome(TimeIncrement=-1.0), "OME TimeIncrement is -1.0"),
    ("a.nii", _nifti(**{"pixdim[1]": 0.0}), "pixdim[1] (the voxel size along x) is 0.0"),
    ("b.nii", _nifti(**{"pixdim[2]": np.inf}), "pixdim[2] (the voxel size along y) is inf"),
    ("c.nii", _nifti(**{"pixdim[3]": -2.0}), "pixdim[3] (the voxel size along z) is -2.0"),
    ("d.nii", _nifti4d(**{"pixdim[4]": np.nan}), "pixdim[4] (the time step) is nan"),
    ("e.nii", _nifti(**{"srow_x[1]": np.nan, "sform_code": 2}), "the sform's srow_x holds"),
    ("f.nii", _nifti(qoffset_y=np.inf, qform_code=1), "qoffset_y holds inf"),
    ("g.nii", _nifti(scl_slope=2.0, scl_inter=np.inf), "scl_inter holds inf"),
    ("a.tif", _imagej(spacing=0.0), "ImageJ's spacing is 0.0"),
    ("b.tif", _imagej(spacing=-1.5), "ImageJ's spacing is -1.5"),
    (
        "c.tif",
        lambda p: tifffile.imwrite(
            p,
            np.zeros((2, 4, 4), np.uint8),
            imagej=True,
            metadata={"axes": "TYX", "finterval": -1.0},
        ),
        "ImageJ's finterval is -1.0",
    ),
    ("a.zarr", lambda p: ome_zarr(p, [1.0, 0.0, 0.5]), "the OME-Zarr scale of axis y is 0.0"),
    ("b.zarr", lambda p: ome_zarr(p, [-2.0, 1.0, 0.5]), "the OME-Zarr scale of axis z is -2.0"),
    ("c.zarr", lambda p: ome_zarr(p, [1.0, "x", 0.5]), "the OME-Zarr scale is"),
    ("d.zarr", lambda p: ome_zarr(p, [1.0, 0.5]), "has 2 entries for 3 axes"),
    (
        "d.tif",
        lambda p: geotiff(p, rasterio.Affine(10, 0, 5e5, 0, 0, 6e6)),
        "its pixels have no size along one axis",
    ),
]


@pytest.mark.parametrize(
    "name, make, says", METADATA, ids=[f"{c[0]} {c[2][:30]}" for c in METADATA]
)
def test_metadata_that_is_no_size_is_refused_naming_the_field(tmp_path, name, make, says):
    make(tmp_path / name)
    refused(tmp_path / name, says)


@pytest.mark.parametrize(
    "name, make, says",
    [
        *(c for c in METADATA if c[0] in ("a.ome.tif", "a.nii", "a.zarr")),
        ("x.dcm", None, "PixelSpacing[0] is 0"),
    ],
    ids=["ome", "nifti", "zarr", "dicom"],
)
def test_the_command_refuses_them_in_one_line(tmp_path, name, make, says):
    if make is None:
        dicom_slice(tmp_path / name, RNG.integers(0, 2000, (6, 7)), PixelSpacing=[0, 1])
    else:
        make(tmp_path / name)
    run = vek_srm_cli("segment", name, "out.tif", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith(f"vek-srm: error: {name}: ") and says in run.stderr, run.stderr
    assert run.stderr.count("\n") == 1, run.stderr
    assert not (tmp_path / "out.tif").exists()


# 3. Sizes a file claims, checked before anything that size is allocated.


def _npy_claiming(shape, dtype="<u1"):
    def make(path):
        header = {"descr": dtype, "fortran_order": False, "shape": shape}
        with open(path, "wb") as f:
            np.lib.format.write_array_header_1_0(f, header)
            f.write(b"\0" * 64)

    return make


def _zarr_time_points(count):
    return lambda p: zarr_array(p, (count, 64, 64), fill=False)


def _gz(blob):
    import gzip

    return gzip.compress(blob, mtime=0)


def _big_png(path):
    """A PNG of 16000 x 16000 RGBA pixels, written row by row from zeros:
    a 1 GB claim from a file of a few hundred kilobytes."""
    import struct
    import zlib

    def chunk(kind, data):
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    width = height = 16000
    compressor = zlib.compressobj(9)
    row = b"\0" + bytes(width * 4)
    data = b"".join(compressor.compress(row) for _ in range(height)) + compressor.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")
    )


SIZES = [
    (
        "header.nii",
        lambda p: p.write_bytes(nifti_header_only((2000, 2000, 80))),
        "claims 2000 x 2000 x 80 pixels (640,000,000 bytes) and holds 352 bytes",
    ),
    (
        "header.nii.gz",
        lambda p: p.write_bytes(_gz(nifti_header_only((1000, 1000, 300)))),
        "claims 1000 x 1000 x 300 pixels (600,000,000 bytes) from",
    ),
    (
        "cube.nii",
        lambda p: p.write_bytes(nifti_header_only((32767, 32767, 32767))),
        "32767 x 32767 x 32767 is 35,181,150,961,663 pixels: the largest image is 357,913,941",
    ),
    (
        "empty.nii",
        lambda p: p.write_bytes(nifti_header_only((4, 4, 4, 0))),
        "claims a time series of shape 4 x 4 x 4 x 0 with no time point",
    ),
    (
        "million.ome.tif",
        lambda p: ome_claiming(p, 3, lambda x: x.replace('SizeT="3"', 'SizeT="1000000"')),
        "claims 1,000,000 planes",
    ),
    (
        "sparse.tif",
        lambda p: geotiff(
            p,
            rasterio.Affine(10, 0, 5e5, 0, -10, 6e6),
            shape=(15000, 15000),
            count=8,
            tiled=True,
            sparse_ok=True,
            compress="deflate",
        ),
        "claims 15000 x 15000 x 8 pixels (3,600,000,000 bytes) from",
    ),
    ("bomb.png", _big_png, "claims 16000 x 16000 x 4 pixels (1,024,000,000 bytes) from"),
    (
        "claims.npy",
        _npy_claiming((50, 100, 1000, 1000)),
        "claims 50 x 100 x 1000 x 1000 pixels (5,000,000,000 bytes) and holds 64 bytes",
    ),
    ("none.npy", _npy_claiming((0, 2, 8, 8)), "with no time point"),
    ("times.zarr", _zarr_time_points(1_000_000), "claims 1000000 x 64 x 64 pixels"),
    ("none.zarr", _zarr_time_points(0), "claims a time series of shape 0 x 64 x 64"),
]


@pytest.mark.parametrize("name, make, says", SIZES, ids=[c[0] for c in SIZES])
def test_a_claimed_size_the_file_cannot_hold_is_refused(tmp_path, name, make, says):
    make(tmp_path / name)
    refused(tmp_path / name, says)


def test_a_nifti_that_nibabel_refuses_keeps_its_reason(tmp_path):
    blob = bytearray(nifti_header_only((4, 4, 4)))
    blob[344:348] = b"n+9\0"  # not NIfTI's magic
    (tmp_path / "m.nii").write_bytes(bytes(blob))
    text = refused(tmp_path / "m.nii", "not a NIfTI file nibabel can read (")
    assert "()" not in text, text


def test_reading_the_claims_stays_within_the_bytes_stored(tmp_path):
    # In a process whose address space has room for the libraries and
    # little more, each claim is refused in words, never by MemoryError.
    made = [c for c in SIZES if c[0] in ("header.nii.gz", "million.ome.tif", "sparse.tif")]
    made += [c for c in SIZES if c[0] in ("bomb.png", "claims.npy", "times.zarr")]
    for name, make, _ in made:
        make(tmp_path / name)
    small = tmp_path / "small"
    small.mkdir()
    warm = {
        "s.nii.gz": lambda p: nib.save(
            nib.Nifti1Image(np.zeros((2, 2, 2), np.int16), np.eye(4)), p
        ),
        "s.ome.tif": lambda p: tifffile.imwrite(p, np.zeros((2, 4, 4), np.uint8), ome=True),
        "s.tif": lambda p: geotiff(p, rasterio.Affine(10, 0, 5e5, 0, -10, 6e6)),
        "s.png": lambda p: PIL.fromarray(np.zeros((4, 4), np.uint8)).save(p),
        "s.npy": lambda p: np.save(p, np.zeros((4, 4), np.uint8)),
        "s.zarr": lambda p: zarr_array(p, (2, 4, 4)),
    }
    for name, make in warm.items():
        make(small / name)
    script = textwrap.dedent(
        f"""
        import resource, sys
        from vek_srm_tools import formats
        for name in {sorted(warm)!r}:  # every library and its threads loaded
            formats.read({str(small)!r} + "/" + name)
        status = open("/proc/self/status").read()
        size = int(status.split("VmSize:")[1].split()[0]) * 1024
        room = size + 768 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (room, room))
        for name in {[c[0] for c in made]!r}:
            try:
                formats.read({str(tmp_path)!r} + "/" + name)
                print(name, "read")
            except formats.UnsupportedImage as e:
                print(name, "refused")
            except MemoryError:
                print(name, "MemoryError")
        """
    )
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:-1] == [f"{c[0]} refused" for c in made], run.stdout


@pytest.mark.parametrize(
    "name, make, says",
    [c for c in SIZES if c[0] in ("header.nii", "million.ome.tif", "sparse.tif", "times.zarr")],
    ids=["nifti", "ome-tiff", "geotiff", "zarr"],
)
def test_the_command_refuses_a_claim_in_one_line(tmp_path, name, make, says):
    make(tmp_path / name)
    run = vek_srm_cli("segment", name, "out.tif", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith(f"vek-srm: error: {name}: ") and says in run.stderr, run.stderr
    assert run.stderr.count("\n") == 1, run.stderr


# 4. A store's files are files: nothing else is opened, nothing blocks.


def _store(path):
    zarr_array(path, (2, 4, 4))
    return path


def _fifo(target):
    def make(path):
        _store(path)
        os.unlink(path / target)
        os.mkfifo(path / target)

    return make


def _link(target, to):
    def make(path):
        _store(path)
        os.unlink(path / target)
        os.symlink(to, path / target)

    return make


STORES = [
    (
        "chunk fifo",
        _fifo("c/1/0/0"),
        "c/1/0/0 in the store is a FIFO (named pipe), not a regular file",
    ),
    ("metadata fifo", _fifo("zarr.json"), "zarr.json in the store is a FIFO (named pipe)"),
    (
        "chunk to /dev/zero",
        _link("c/0/0/0", "/dev/zero"),
        "c/0/0/0 in the store is a symlink to a character device, not a regular file",
    ),
    (
        "metadata to /dev/zero",
        _link("zarr.json", "/dev/zero"),
        "zarr.json in the store is a symlink to a character device",
    ),
    (
        "chunk to nothing",
        _link("c/0/0/0", "/nonexistent/chunk"),
        "c/0/0/0 in the store is a symlink to nothing",
    ),
]


@pytest.mark.parametrize("case, make, says", STORES, ids=[c[0] for c in STORES])
def test_a_store_file_that_is_not_a_file_is_refused_before_any_open(tmp_path, case, make, says):
    make(tmp_path / "s.zarr")
    # Through the command: a reader that opened the FIFO or read /dev/zero
    # would block or fill memory, and the run's timeout would end the test.
    run = vek_srm_cli("segment", "s.zarr", "out.tif", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert run.stderr == f"vek-srm: error: s.zarr: {says}\n" or (
        run.stderr.startswith(f"vek-srm: error: s.zarr: {says}") and run.stderr.count("\n") == 1
    ), run.stderr


def test_a_v2_store_whose_zarray_is_a_fifo_is_refused(tmp_path):
    group = zarr.open_group(str(tmp_path / "v2.zarr"), mode="w", zarr_format=2)
    group.create_array("0", shape=(4, 4), dtype="uint8")[...] = 1
    os.unlink(tmp_path / "v2.zarr" / "0" / ".zarray")
    os.mkfifo(tmp_path / "v2.zarr" / "0" / ".zarray")
    run = vek_srm_cli("segment", "v2.zarr", "out.tif", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stderr == (
        "vek-srm: error: v2.zarr: 0/.zarray in the store is a FIFO (named pipe), "
        "not a regular file\n"
    )


def test_a_store_whose_folders_link_in_a_loop_is_walked_once(tmp_path):
    store = _store(tmp_path / "s.zarr")
    os.symlink("..", store / "c" / "loop")
    record = formats.read(store)
    assert record.pixels.shape == (2, 4, 4)
