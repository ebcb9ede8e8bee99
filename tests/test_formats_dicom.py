"""DICOM as scanners write it: Siemens mosaics cut into their slices (and a
folder of them read as a time series), colour kept as channels whatever its
photometric interpretation, compressed pixels decoded or refused naming the
transfer syntax. The files are the real ones nibabel and pydicom ship for
their own tests, read where the toolchain installed them; a case whose file
is absent is skipped, naming it."""

import gzip
import pathlib
import re
import shutil
import warnings

import numpy as np
import pytest

from helpers import refused, vek_srm_cli
from vek_srm_tools import formats

nib = pytest.importorskip("nibabel", reason="mosaics are laid out and NIfTI read with nibabel")
pydicom = pytest.importorskip("pydicom", reason="DICOM is read with pydicom")

NICOM_DATA = pathlib.Path(nib.__file__).parent / "nicom" / "tests" / "data"
PYDICOM_DATA = pathlib.Path(pydicom.__file__).parent / "data" / "test_files"
LPS_TO_RAS = np.diag([-1.0, -1.0, 1.0, 1.0])


def shipped(folder, name):
    path = folder / name
    if not path.exists():
        pytest.skip(f"{name} is not installed in {folder}")
    return path


def copied(folder, name, target):
    """A shipped file copied to `target`, gunzipped when it is a .gz."""
    source = shipped(folder, name)
    target.parent.mkdir(parents=True, exist_ok=True)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(source, "rb") as a, open(target, "wb") as b:
        shutil.copyfileobj(a, b)
    return target


def wrapper_of(path):
    """nibabel's own wrapper of a DICOM file, its import warning (that the
    wrappers are experimental) kept from failing the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        from nibabel.nicom import dicomwrappers

        return dicomwrappers.wrapper_from_data(pydicom.dcmread(path))


# Mosaics

DWI = ("siemens_dwi_0.dcm.gz", "siemens_dwi_1000.dcm.gz")


@pytest.mark.parametrize("name", DWI)
def test_a_mosaic_is_its_slices_with_nibabels_geometry(tmp_path, name):
    path = copied(NICOM_DATA, name, tmp_path / "mosaic.dcm")
    wrapper = wrapper_of(path)
    record = formats.read(path)
    # 48 slices of 128 x 128 from a 7 x 7 grid of tiles (one row of it empty).
    assert record.axes == "ZYX" and record.pixels.shape == (48, 128, 128), record.pixels.shape
    expected = np.transpose(wrapper.get_data(), (2, 0, 1))
    np.testing.assert_array_equal(record.pixels, expected, err_msg=name)

    formats.write(tmp_path / "out.nii.gz", record)
    written = nib.load(tmp_path / "out.nii.gz")
    # nibabel's wrapper indexes (row, column, slice) in LPS; NIfTI's voxels
    # are (column, row, slice) in RAS.
    np.testing.assert_allclose(
        written.affine, LPS_TO_RAS @ wrapper.affine[:, [1, 0, 2, 3]], atol=1e-4, err_msg=name
    )
    np.testing.assert_array_equal(
        np.asanyarray(written.dataobj), np.transpose(wrapper.get_data(), (1, 0, 2))
    )
    np.testing.assert_allclose(written.header.get_zooms(), (1.796875, 1.796875, 3.0), rtol=1e-6)


def _protocol_slice_centres(ds):
    """Each slice's centre in LPS from the Siemens protocol (the ASCCONV
    part of the CSA series header's MrPhoenixProtocol): what the scanner
    was told to acquire, found without the DICOM geometry tags."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        from nibabel.nicom import csareader

        series = csareader.get_csa_header(ds, "series")
    text = series["tags"]["MrPhoenixProtocol"]["items"][0]
    body = re.search(r"### ASCCONV BEGIN.*?\n(.*?)### ASCCONV END ###", text, re.S).group(1)
    values = dict(
        (key.strip(), value.strip())
        for key, _, value in (line.partition("=") for line in body.splitlines())
    )
    count = int(values["sSliceArray.lSize"])
    return np.array(
        [
            [
                float(values.get(f"sSliceArray.asSlice[{k}].sPosition.d{axis}", 0))
                for axis in ("Sag", "Cor", "Tra")
            ]
            for k in range(count)
        ]
    )


def test_a_mosaics_affine_puts_each_slice_where_the_protocol_placed_it(tmp_path):
    # Independent of nibabel's geometry: the protocol's slice centres. The
    # centre of an even matrix of N lies at voxel N / 2 in Siemens' frame.
    path = copied(NICOM_DATA, DWI[0], tmp_path / "mosaic.dcm")
    centres = _protocol_slice_centres(pydicom.dcmread(path))
    record = formats.read(path)
    count, rows, columns = record.pixels.shape
    assert len(centres) == count == pydicom.dcmread(path)[0x0019, 0x100A].value
    voxels = np.array([[columns / 2, rows / 2, k, 1.0] for k in range(count)])
    found = (record.affine @ voxels.T).T[:, :3]
    np.testing.assert_allclose(found, (LPS_TO_RAS[:3, :3] @ centres.T).T, atol=0.01)


def test_a_folder_of_mosaics_is_a_time_series(tmp_path):
    folder = tmp_path / "series"
    # Named against their order in time: AcquisitionNumber orders them.
    copied(NICOM_DATA, DWI[0], folder / "b.dcm")
    copied(NICOM_DATA, DWI[1], folder / "a.dcm")
    record = formats.read(folder)
    assert record.axes == "TZYX" and record.pixels.shape == (2, 48, 128, 128)
    for t, name in enumerate(("b.dcm", "a.dcm")):
        np.testing.assert_array_equal(
            record.pixels[t], formats.read(folder / name).pixels, err_msg=f"time point {t}"
        )
    assert record.time_step == pytest.approx(6.6) and record.time_unit == "s"
    np.testing.assert_allclose(record.affine, formats.read(folder / "a.dcm").affine)
    formats.write(tmp_path / "out.nii.gz", record)
    assert nib.load(tmp_path / "out.nii.gz").shape == (128, 128, 48, 2)


def test_the_command_segments_a_mosaic_as_a_volume(tmp_path):
    # Not the tiled picture: labels over 48 slices, on nibabel's geometry.
    path = copied(NICOM_DATA, DWI[0], tmp_path / "mosaic.dcm")
    done = vek_srm_cli("segment", path, "out.nii.gz", "--labels", "labels.nii.gz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    labels = nib.load(tmp_path / "labels.nii.gz")
    assert labels.shape == (128, 128, 48)
    np.testing.assert_allclose(
        labels.affine, LPS_TO_RAS @ wrapper_of(path).affine[:, [1, 0, 2, 3]], atol=1e-4
    )


def _moved(path, target, **tags):
    ds = pydicom.dcmread(path)
    for key, value in tags.items():
        setattr(ds, key, value)
    ds.save_as(target)


@pytest.mark.parametrize(
    "second, says",
    [
        (
            {"ImagePositionPatient": [-805.0, -825.019119, -60.0]},
            "b.dcm lies elsewhere than a.dcm",
        ),
        ({"AcquisitionNumber": 1, "InstanceNumber": 1}, "two mosaics share AcquisitionNumber"),
        ({"ImageType": ["ORIGINAL", "PRIMARY"]}, "holds 1 Siemens mosaic and 1 other file"),
    ],
    ids=["moved", "same-time", "mixed"],
)
def test_a_folder_of_mosaics_that_is_not_one_series_in_time_is_refused(tmp_path, second, says):
    folder = tmp_path / "series"
    first = copied(NICOM_DATA, DWI[0], folder / "a.dcm")
    _moved(first, folder / "b.dcm", **({"AcquisitionNumber": 2, "InstanceNumber": 2} | second))
    refused(folder, says)


def test_a_mosaic_whose_tiles_do_not_fit_its_picture_is_refused(tmp_path):
    # nibabel's own 0.dcm: 48 slices of a 7 x 7 grid claimed over 256 x 256.
    path = copied(NICOM_DATA, "0.dcm", tmp_path / "0.dcm")
    refused(path, "48 slices in a 7 x 7 grid", "256 x 256")


def test_a_mosaic_without_its_siemens_header_is_refused(tmp_path):
    path = copied(NICOM_DATA, DWI[0], tmp_path / "mosaic.dcm")
    ds = pydicom.dcmread(path)
    del ds[0x0029, 0x1010]  # the CSA image header, where the slice count is
    ds.save_as(path)
    refused(path, "ImageType says MOSAIC", "NumberOfImagesInMosaic")


# The size checks before anything is decoded


@pytest.mark.parametrize(
    "folder, name, shape",
    [(NICOM_DATA, DWI[0], (48, 128, 128)), (PYDICOM_DATA, "MR_small_RLE.dcm", (64, 64))],
    ids=["mosaic", "rle"],
)
def test_the_size_is_checked_before_decoding(tmp_path, monkeypatch, folder, name, shape):
    from vek_srm_tools.formats import claims

    path = copied(folder, name, tmp_path / "in.dcm")
    seen = []

    def too_big(spatial):
        seen.append(tuple(spatial))
        return "too big for the engine"

    def decoded(self):
        raise AssertionError("decoded before its size was checked")

    monkeypatch.setattr(claims, "size_problem", too_big)
    monkeypatch.setattr(pydicom.dataset.Dataset, "pixel_array", property(decoded))
    refused(path, "too big for the engine")
    # The mosaic as the volume it becomes, not its tiled picture.
    assert seen == [shape]


# Colour

RGB_TWIN = "SC_rgb_rle.dcm"  # RLE: lossless, so the reference picture


@pytest.mark.parametrize(
    "name, worst",
    [
        ("SC_rgb_jpeg_gdcm.dcm", 0),  # JPEG lossless, RGB
        ("SC_rgb_gdcm_KY.dcm", 0),  # JPEG 2000
        ("SC_rgb_rle_2frame.dcm", 0),  # two frames, the first this picture
        ("SC_ybr_full_422_uncompressed.dcm", 3),  # native YBR_FULL_422
        ("SC_rgb_dcmtk_+eb+cr.dcm", 3),  # JPEG baseline kept as RGB
        ("SC_rgb_dcmtk_+eb+cy+n2.dcm", 3),  # JPEG baseline as YBR_FULL
        ("SC_rgb_dcmtk_+eb+cy+s2.dcm", 3),  # JPEG baseline as YBR_FULL_422
        ("SC_rgb_dcmtk_+eb+cy+np.dcm", 5),  # YBR_FULL_422, no subsampling
        ("SC_rgb_jpeg_lossy_gdcm.dcm", 5),  # JPEG baseline, YBR_FULL
        ("SC_rgb_jls_lossy_sample.dcm", 3),  # JPEG-LS near-lossless
    ],
)
def test_colour_is_red_green_blue_channels_whatever_its_encoding(name, worst):
    # Unconverted YBR read as RGB is ~90 levels away on average; lossy
    # codecs a few.
    reference = formats.read(shipped(PYDICOM_DATA, RGB_TWIN)).pixels
    record = formats.read(shipped(PYDICOM_DATA, name))
    assert record.channels == formats.RGB and record.axes[-1] == "C", (name, record.axes)
    pixels = record.pixels[0] if record.axes == "ZYXC" else record.pixels
    assert pixels.shape == reference.shape == (100, 100, 3), (name, pixels.shape)
    difference = np.abs(pixels.astype(float) - reference.astype(float)).mean()
    assert difference <= worst, (name, difference)


def test_a_folder_of_colour_slices_is_a_colour_volume(tmp_path):
    source = shipped(PYDICOM_DATA, RGB_TWIN)
    (tmp_path / "series").mkdir()
    for k in range(3):
        _moved(source, tmp_path / "series" / f"s{k}.dcm", ImagePositionPatient=[0, 0, 2.0 - k])
    record = formats.read(tmp_path / "series")
    assert record.axes == "ZYXC" and record.channels == formats.RGB
    assert record.pixels.shape == (3, 100, 100, 3)
    np.testing.assert_array_equal(record.pixels[1], formats.read(source).pixels)


def test_a_palette_is_looked_up_in_the_files_own_tables():
    path = shipped(PYDICOM_DATA, "examples_palette.dcm")
    record = formats.read(path)
    ds = pydicom.dcmread(path)
    indices = ds.pixel_array.astype(np.int64)
    expected = []
    for colour in ("Red", "Green", "Blue"):
        count, first, bits = getattr(ds, f"{colour}PaletteColorLookupTableDescriptor")
        table = np.frombuffer(
            getattr(ds, f"{colour}PaletteColorLookupTableData"), f"<u{bits // 8}"
        )
        expected.append(table[np.clip(indices - first, 0, (count or 65536) - 1)])
    assert record.axes == "YXC" and record.channels == formats.RGB
    np.testing.assert_array_equal(record.pixels, np.stack(expected, axis=-1))


@pytest.mark.parametrize(
    "name, nifti_shape, dtype",
    [
        ("SC_rgb_rle.dcm", (100, 100), "RGB24"),
        ("SC_rgb_rle_2frame.dcm", (100, 100, 2), "RGB24"),
        ("SC_rgb_rle_16bit.dcm", (100, 100, 1, 1, 3), "uint16"),
        ("examples_palette.dcm", (800, 350, 1, 1, 3), "uint16"),
    ],
)
def test_a_colour_dicom_to_nifti_keeps_colour_off_the_spatial_axes(
    tmp_path, name, nifti_shape, dtype
):
    record = formats.read(shipped(PYDICOM_DATA, name))
    formats.write(tmp_path / "out.nii.gz", record)
    img = nib.load(tmp_path / "out.nii.gz")
    stored = img.get_data_dtype()
    said = "RGB24" if stored.names == ("R", "G", "B") else str(stored)
    assert (img.shape, said) == (nifti_shape, dtype), name
    back = formats.read(tmp_path / "out.nii.gz")
    assert back.axes[-1] == "C" and back.pixels.shape[-1] == 3, (name, back.axes)
    np.testing.assert_array_equal(
        back.pixels.reshape(-1, 3), record.ordered("XYZC").pixels.reshape(-1, 3), err_msg=name
    )


@pytest.mark.parametrize(
    "axes, shape, dtype, nifti_shape",
    [
        ("YXC", (5, 4, 3), np.uint8, (4, 5)),
        ("TYXC", (3, 5, 4, 3), np.uint8, (4, 5, 1, 3)),
        ("TZYXC", (3, 2, 5, 4, 3), np.uint8, (4, 5, 2, 3)),
        ("YXC", (5, 4, 3), np.float32, (4, 5, 1, 1, 3)),
        ("TYXC", (3, 5, 4, 3), np.uint16, (4, 5, 1, 3, 3)),
    ],
)
def test_colour_in_nifti_keeps_its_time_points_and_channels_apart(
    tmp_path, axes, shape, dtype, nifti_shape
):
    pixels = np.random.default_rng(5).integers(0, 200, shape).astype(dtype)
    timed = "T" in axes
    record = formats.Image(
        pixels,
        axes,
        formats.RGB,
        spacing=(0.5,) * (len(axes) - 1 - timed),
        units=("mm",) * (len(axes) - 1 - timed),
        time_step=2.0 if timed else None,
        time_unit="s" if timed else None,
    )
    formats.write(tmp_path / "out.nii", record)
    assert nib.load(tmp_path / "out.nii").shape == nifti_shape, axes
    back = formats.read(tmp_path / "out.nii")
    assert back.time_step == record.time_step, axes
    got = back.ordered("XYZTC")
    if "Z" in got.axes and "Z" not in axes:  # a 2-D image as a volume of one slice
        assert got.pixels.shape[2] == 1, (axes, got.axes)
        got = got.with_pixels(got.pixels[:, :, 0], got.axes.replace("Z", ""))
    assert got.axes == record.ordered("XYZTC").axes, (axes, got.axes)
    np.testing.assert_array_equal(got.pixels, record.ordered("XYZTC").pixels, err_msg=axes)


def test_the_command_segments_a_colour_dicom_into_a_colour_nifti_and_flat_labels(tmp_path):
    source = shipped(PYDICOM_DATA, "SC_rgb_rle.dcm")
    done = vek_srm_cli("segment", source, "out.nii.gz", "--labels", "labels.nii.gz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out, labels = nib.load(tmp_path / "out.nii.gz"), nib.load(tmp_path / "labels.nii.gz")
    assert out.shape == labels.shape == (100, 100), (out.shape, labels.shape)
    assert out.get_data_dtype().names == ("R", "G", "B")
    # The picture's ten bands of colour: no region spans two of them.
    assert len(np.unique(np.asanyarray(labels.dataobj))) == 10


# Compressed transfer syntaxes

MR_TWIN = "MR_small.dcm"


@pytest.mark.parametrize(
    "name",
    ["MR_small_RLE.dcm", "MR_small_jp2klossless.dcm", "MR_small_jpeg_ls_lossless.dcm"],
)
def test_a_lossless_syntax_decodes_to_its_uncompressed_twin(name):
    twin = formats.read(shipped(PYDICOM_DATA, MR_TWIN))
    record = formats.read(shipped(PYDICOM_DATA, name))
    np.testing.assert_array_equal(record.pixels, twin.pixels, err_msg=name)
    assert record.pixels.dtype == twin.pixels.dtype, name
    np.testing.assert_allclose(record.affine, twin.affine, err_msg=name)
    assert record.spacing == twin.spacing, name


@pytest.mark.parametrize(
    "name, shape, dtype",
    [
        ("JPEG2000.dcm", (1024, 256), np.int16),  # JPEG 2000, lossy
        ("693_J2KI.dcm", (512, 512), np.int16),
        ("JPEGLSNearLossless_16.dcm", (50, 10), np.uint16),
        ("SC_rgb_jpeg.dcm", (256, 256, 3), np.uint8),  # JPEG baseline
        ("image_dfl.dcm", (512, 512), np.uint8),  # deflated
    ],
)
def test_a_lossy_or_twinless_syntax_decodes_to_the_size_it_claims(name, shape, dtype):
    path = shipped(PYDICOM_DATA, name)
    record = formats.read(path)
    assert (record.pixels.shape, record.pixels.dtype) == (shape, np.dtype(dtype)), name
    # Not one value everywhere: something was decoded.
    assert np.ptp(record.pixels) > 0, name


@pytest.mark.parametrize(
    "name", ["JPEG-lossy.dcm", "JPGExtended.dcm"], ids=["jpeg-lossy", "jpg-extended"]
)
def test_twelve_bit_jpeg_no_decoder_reads_is_refused_naming_its_syntax(name):
    # JPEG Extended at 12 bits: neither Pillow nor pydicom's GDCM plugin.
    refused(
        shipped(PYDICOM_DATA, name),
        "cannot decode its pixels",
        "JPEG Extended (Process 2 and 4) (1.2.840.10008.1.2.4.51)",
    )


@pytest.mark.parametrize(
    "uid, says",
    [
        (
            "1.2.840.10008.1.2.4.201",
            "High-Throughput JPEG 2000 Image Compression (Lossless Only) "
            "(1.2.840.10008.1.2.4.201), which none of pydicom's decoders installed here reads",
        ),
        ("1.2.826.0.1.3680043.2.1143.99", "transfer syntax 1.2.826.0.1.3680043.2.1143.99"),
    ],
    ids=["htj2k", "private"],
)
def test_a_syntax_without_a_decoder_is_refused_before_decoding(tmp_path, monkeypatch, uid, says):
    from pydicom.encaps import encapsulate

    ds = pydicom.dcmread(shipped(PYDICOM_DATA, MR_TWIN))
    ds.file_meta.TransferSyntaxUID = uid
    ds.PixelData = encapsulate([b"\xff\x4f\xff\x51" + b"\0" * 60])
    ds["PixelData"].VR = "OB"
    ds.save_as(tmp_path / "x.dcm", enforce_file_format=True)

    def decoded(self):
        raise AssertionError("decoded")

    monkeypatch.setattr(pydicom.dataset.Dataset, "pixel_array", property(decoded))
    refused(tmp_path / "x.dcm", says, "decompress it first")


# Geometry: what the file says of where its pixels lie, and nothing made up


def test_an_rt_dose_grid_is_spaced_by_its_frame_offsets():
    # rtdose.dcm: 15 planes 5 mm apart (GridFrameOffsetVector) of 10 x 10
    # voxels of 10 mm; no SliceThickness to fall back on.
    path = shipped(PYDICOM_DATA, "rtdose.dcm")
    ds = pydicom.dcmread(path)
    record = formats.read(path)
    assert record.axes == "ZYX" and record.spacing == (5.0, 10.0, 10.0), record.spacing
    position = np.array(ds.ImagePositionPatient, dtype=float)
    offsets = np.array(ds.GridFrameOffsetVector, dtype=float)
    for frame, row, column in [(0, 0, 0), (14, 3, 7), (6, 9, 2)]:
        lps = position + [column * 10.0, row * 10.0, offsets[frame]]
        world = record.affine @ [column, row, frame, 1.0]
        np.testing.assert_allclose(world, LPS_TO_RAS @ np.append(lps, 1.0), err_msg=str(frame))


@pytest.mark.parametrize(
    "name, spacing",
    [
        ("examples_ybr_color.dcm", None),  # ultrasound: no position, no pixel size
        ("SC_rgb_small_odd.dcm", (33.333333, 33.333333)),  # a pixel size, no position
        ("SC_rgb_rle_2frame.dcm", None),  # two frames, no spacing between them
    ],
)
def test_a_file_that_does_not_place_its_pixels_gets_no_made_up_geometry(tmp_path, name, spacing):
    path = shipped(PYDICOM_DATA, name)
    record = formats.read(path)
    assert record.affine is None, name
    if spacing is None:
        assert record.spacing is None and record.units is None, (name, record.spacing)
    else:
        np.testing.assert_allclose(record.spacing[-2:], spacing, err_msg=name)
    table = tmp_path / "regions.csv"
    done = vek_srm_cli("segment", path, tmp_path / "out.tif", "--table", table)
    assert done.returncode == 0, done.stderr
    header = table.read_text().splitlines()[0].split(",")
    assert not [c for c in header if c.startswith("world_")], (name, header)
    assert ("size" in header) == (spacing is None), (name, header)
    assert "TIFF does not hold the affine" not in done.stderr, (name, done.stderr)


@pytest.mark.parametrize(
    "offsets, says",
    [
        ([0.0, 5.0, 5.0], "repeats or turns back"),
        ([0.0, 5.0, 12.0], "not evenly spaced"),
        ([0.0, 5.0], "2 offsets for 3 frames"),
    ],
)
def test_frame_offsets_that_do_not_make_one_volume_are_refused(tmp_path, offsets, says):
    source = pydicom.dcmread(shipped(PYDICOM_DATA, "rtdose.dcm"))
    rows, columns = int(source.Rows), int(source.Columns)
    frame = rows * columns * int(source.BitsAllocated) // 8
    source.PixelData = source.PixelData[: 3 * frame]
    source.NumberOfFrames = 3
    source.GridFrameOffsetVector = offsets
    target = tmp_path / "dose.dcm"
    source.save_as(target)
    refused(target, "GridFrameOffsetVector", says)


def test_a_folder_slice_without_a_position_is_refused_naming_it(tmp_path):
    source = shipped(PYDICOM_DATA, "CT_small.dcm")
    (tmp_path / "series").mkdir()
    _moved(source, tmp_path / "series" / "s0.dcm", ImagePositionPatient=[0, 0, 0])
    unplaced = pydicom.dcmread(source)
    del unplaced.ImagePositionPatient
    unplaced.SOPInstanceUID = "1.2.3.4.5"
    unplaced.save_as(tmp_path / "series" / "s1.dcm")
    refused(tmp_path / "series", "s1.dcm has no ImagePositionPatient")


def _enhanced(target, heights, frames, slope=2, intercept=-1000):
    """CT_small's header as an enhanced multi-frame file: every frame's
    position in its own functional group (at `heights` along z), pixel size,
    orientation and rescale in the shared one, none at the top level."""
    from pydicom.dataset import Dataset
    from pydicom.sequence import Sequence

    ds = pydicom.dcmread(shipped(PYDICOM_DATA, "CT_small.dcm"))
    spacing, dtype = [float(v) for v in ds.PixelSpacing], ds.pixel_array.dtype
    for key in ("ImagePositionPatient", "ImageOrientationPatient", "PixelSpacing"):
        delattr(ds, key)
    for key in ("SliceThickness", "SpacingBetweenSlices", "RescaleSlope", "RescaleIntercept"):
        if key in ds:
            delattr(ds, key)

    def item(**tags):
        one = Dataset()
        for key, value in tags.items():
            setattr(one, key, value)
        return Sequence([one])

    shared = Dataset()
    shared.PlaneOrientationSequence = item(ImageOrientationPatient=[1, 0, 0, 0, 1, 0])
    shared.PixelMeasuresSequence = item(PixelSpacing=spacing, SliceThickness=9.0)
    shared.PixelValueTransformationSequence = item(
        RescaleSlope=slope, RescaleIntercept=intercept, RescaleType="HU"
    )
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    own = []
    for z in heights:
        frame = Dataset()
        frame.PlanePositionSequence = item(ImagePositionPatient=[-158.0, -179.0, z])
        own.append(frame)
    ds.PerFrameFunctionalGroupsSequence = Sequence(own)
    ds.NumberOfFrames = len(heights)
    ds.PixelData = np.ascontiguousarray(frames, dtype=dtype).tobytes()
    ds.save_as(target)
    return spacing


def test_an_enhanced_multi_frame_file_is_placed_by_its_functional_groups(tmp_path):
    rng = np.random.default_rng(7)
    frames = rng.integers(0, 1000, (3, 128, 128)).astype(np.int16)
    heights = [10.0, 0.0, 5.0]  # stored out of order along z
    spacing = _enhanced(tmp_path / "enhanced.dcm", heights, frames)
    record = formats.read(tmp_path / "enhanced.dcm")
    assert record.axes == "ZYX", record.axes
    order = np.argsort(heights)
    np.testing.assert_array_equal(record.pixels, frames[order].astype(np.int64) * 2 - 1000)
    np.testing.assert_allclose(record.spacing, [5.0, *spacing])
    for frame, row, column in [(0, 0, 0), (2, 5, 9)]:
        lps = [-158.0 + column * spacing[1], -179.0 + row * spacing[0], 5.0 * frame]
        world = record.affine @ [column, row, frame, 1.0]
        np.testing.assert_allclose(world, LPS_TO_RAS @ [*lps, 1.0], err_msg=str(frame))


@pytest.mark.parametrize(
    "heights, says",
    [
        ([0.0, 5.0, 5.0], "two frames share a position"),
        ([0.0, 5.0, 12.0], "not evenly spaced"),
    ],
)
def test_enhanced_frames_that_are_not_one_stack_are_refused(tmp_path, heights, says):
    frames = np.zeros((3, 128, 128), np.int16)
    _enhanced(tmp_path / "enhanced.dcm", heights, frames)
    refused(tmp_path / "enhanced.dcm", says)


def test_an_enhanced_segmentation_keeps_its_shared_pixel_size_and_position():
    # liver_1frame.dcm: one frame of a DICOM SEG, its geometry only in
    # functional groups.
    path = shipped(PYDICOM_DATA, "liver_1frame.dcm")
    ds = pydicom.dcmread(path)
    shared = ds.SharedFunctionalGroupsSequence[0]
    spacing = [float(v) for v in shared.PixelMeasuresSequence[0].PixelSpacing]
    position = ds.PerFrameFunctionalGroupsSequence[0].PlanePositionSequence[0]
    record = formats.read(path)
    np.testing.assert_allclose(record.spacing, spacing)
    lps = np.array(position.ImagePositionPatient, dtype=float)
    np.testing.assert_allclose(record.affine @ [0, 0, 0, 1.0], LPS_TO_RAS @ [*lps, 1.0])


def test_an_rt_dose_grid_is_read_in_gray_and_the_command_says_how_to_segment_it(tmp_path):
    path = shipped(PYDICOM_DATA, "rtdose.dcm")
    ds = pydicom.dcmread(path)
    record = formats.read(path)
    np.testing.assert_allclose(record.pixels, ds.pixel_array * float(ds.DoseGridScaling))
    shutil.copy(path, tmp_path / "dose.dcm")
    plain = vek_srm_cli("segment", "dose.dcm", "plain.nii.gz", cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert plain.stderr.rstrip().endswith("try --range p0,p100"), plain.stderr
    table = tmp_path / "dose.csv"
    ranged = vek_srm_cli(
        "segment", "dose.dcm", "dose.nii.gz", "--range", "p0,p100", "--table", table, cwd=tmp_path
    )
    assert ranged.returncode == 0, ranged.stderr
    rows = table.read_text().splitlines()
    means = sorted(float(r.split(",")[rows[0].split(",").index("mean")]) for r in rows[1:])
    # The grid's five dose levels, in Gy (stored 795,000 to 1,254,000 times 1e-6).
    assert len(means) == 5 and 0.79 < means[0] and means[-1] < 1.26, means
