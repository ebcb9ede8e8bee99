"""The files of four fields, made here with their own libraries, through
the command: what each file says about its pixels (affine, spacing, CRS,
transform, nodata, bands, OME sizes and channel names, OME-Zarr
multiscales) read back from every output with those libraries."""

import sys

import numpy as np
import pytest

from helpers import vek_srm_cli, write_dicom_series
from vek_srm_tools import formats, segment
from vek_srm_tools.batch.plan import plan_batch

nib = pytest.importorskip("nibabel", reason="NIfTI is read with nibabel")
rasterio = pytest.importorskip("rasterio", reason="GeoTIFF is read with rasterio")
pydicom = pytest.importorskip("pydicom", reason="DICOM is read with pydicom")
tifffile = pytest.importorskip("tifffile", reason="TIFF is read with tifffile")
zarr = pytest.importorskip("zarr", reason="zarr stores are read with zarr")

RNG = np.random.default_rng(7)


def blocks(shape, low, high, dtype, noise=20):
    """A background at `low` with a block at `high` in the middle, noisy."""
    image = np.full(shape, low, np.int64)
    middle = tuple(slice(n // 4, 3 * n // 4) for n in shape)
    image[middle] = high
    image += RNG.integers(-noise, noise + 1, shape)
    return image.astype(dtype)


def make_nifti(path):
    ct = blocks((24, 20, 8), -1000, 60, np.int16)
    affine = np.diag([-0.7, 0.8, 2.5, 1.0])  # x flipped
    affine[:3, 3] = [12.0, -30.0, 4.0]
    img = nib.Nifti1Image(ct, affine)
    img.header.set_xyzt_units("mm", "sec")
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=4)
    nib.save(img, path)
    return ct


def make_geotiff(path):
    bands = blocks((6, 30, 40), 1000, 3500, np.uint16)
    bands[:, :, :6] = 0  # outside the swath
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=30,
        width=40,
        count=6,
        dtype="uint16",
        crs="EPSG:32633",
        nodata=0,
        transform=rasterio.transform.from_origin(500000, 6e6, 10, 10),
    ) as d:
        d.write(bands)
        d.set_band_description(1, "blue")
    return bands


def make_dicom_series(folder, slices=5, slope=1, intercept=-1024):
    """A series of 12-bit slices, stored shuffled: CT by default."""
    hu = blocks((slices, 16, 18), -1000, 50, np.int16)
    stored = (hu + 1024).astype(np.uint16)
    write_dicom_series(folder, stored, RNG.permutation(slices), rescale=(slope, intercept))
    return hu


def make_ome(path):
    stack = blocks((3, 2, 24, 20), 100, 3000, np.uint16)  # ZCYX, 12 bits
    tifffile.imwrite(
        path,
        stack,
        ome=True,
        metadata={
            "axes": "ZCYX",
            "PhysicalSizeX": 0.25,
            "PhysicalSizeY": 0.25,
            "PhysicalSizeZ": 1.5,
            "Channel": {"Name": ["DAPI", "GFP"]},
        },
    )
    return np.moveaxis(stack, 1, -1)


def make_zarr(path, zarr_format=2):
    """OME-Zarr 0.4 on zarr 2, or 0.5 on zarr 3."""
    volume = blocks((2, 4, 16, 12), 200, 4000, np.uint16)  # CZYX
    group = zarr.open_group(str(path), mode="w", zarr_format=zarr_format)
    group.create_array("0", shape=volume.shape, dtype=volume.dtype)[...] = volume
    attrs = {}
    attrs["multiscales"] = [
        {
            "axes": [
                {"name": "c", "type": "channel"},
                {"name": "z", "type": "space", "unit": "micrometer"},
                {"name": "y", "type": "space", "unit": "micrometer"},
                {"name": "x", "type": "space", "unit": "micrometer"},
            ],
            "datasets": [
                {
                    "path": "0",
                    "coordinateTransformations": [
                        {"type": "scale", "scale": [1.0, 2.0, 0.5, 0.5]}
                    ],
                }
            ],
        }
    ]
    attrs["omero"] = {"channels": [{"label": "nuclei"}, {"label": "membrane"}]}
    if zarr_format == 3:
        group.attrs["ome"] = {"version": "0.5", **attrs}
    else:
        attrs["multiscales"][0]["version"] = "0.4"
        group.attrs.update(attrs)
    return np.moveaxis(volume, 0, -1)


def make_zarr3(path):
    return make_zarr(path, zarr_format=3)


def nifti_meta(path):
    img = nib.load(path)
    return (
        img.affine.round(4).tolist(),
        int(img.header["qform_code"]),
        int(img.header["sform_code"]),
        img.header.get_xyzt_units(),
        np.asarray(img.dataobj).shape,
    )


def geo_meta(path):
    with rasterio.open(path) as d:
        return d.count, d.crs.to_epsg(), tuple(d.transform)[:6], d.nodata


def ome_meta(path):
    with tifffile.TiffFile(path) as t:
        record = formats.read(path)
        return t.series[0].axes, record.spacing, record.channels


def zarr_meta(path):
    group = zarr.open_group(str(path), mode="r")
    attrs = dict(group.attrs)
    attrs = attrs.get("ome", attrs) if group.metadata.zarr_format == 3 else attrs
    scale = attrs["multiscales"][0]["datasets"][0]["coordinateTransformations"][0]["scale"]
    axes = [a["name"] for a in attrs["multiscales"][0]["axes"]]
    return axes, scale, [c["label"] for c in attrs["omero"]["channels"]]


# (input, maker, output, labels, reader of the metadata)
CASES = [
    ("ct.nii.gz", make_nifti, "out.nii.gz", "lab.nii.gz", nifti_meta),
    ("geo.tif", make_geotiff, "out.tif", "lab.tif", geo_meta),
    ("cells.ome.tif", make_ome, "out.ome.tif", "lab.tif", ome_meta),
    ("cells.zarr", make_zarr, "out.zarr", "lab.tif", zarr_meta),
    ("cells3.zarr", make_zarr3, "out3.zarr", "lab.tif", zarr_meta),
]


@pytest.mark.parametrize("name, make, out, labels, meta", CASES, ids=[c[0] for c in CASES])
def test_metadata_reaches_the_result_and_the_labels(tmp_path, name, make, out, labels, meta):
    make(tmp_path / name)
    run = vek_srm_cli("segment", name, out, "--labels", labels, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert meta(tmp_path / out) == meta(tmp_path / name), name
    original, labelled = formats.read(tmp_path / name), formats.read(tmp_path / labels)
    assert labelled.spatial_shape == original.spatial_shape, name
    if name.endswith(".nii.gz") or name == "geo.tif":
        # The labels keep the geometry, as integers of one band.
        got, want = meta(tmp_path / labels), meta(tmp_path / name)
        assert got[:3] == want[:3] or (got[0] == 1 and got[1:3] == want[1:3]), name
        assert labelled.pixels.dtype.kind in "iu"


def test_nifti_ct_in_hounsfield_units_is_segmented_as_signed(tmp_path):
    ct = make_nifti(tmp_path / "ct.nii.gz")
    run = vek_srm_cli("segment", "ct.nii.gz", "out.nii.gz", "--stats", cwd=tmp_path)
    assert run.returncode == 0 and "levels: 2,048" in run.stdout, run.stdout + run.stderr
    out = np.asarray(nib.load(tmp_path / "out.nii.gz").dataobj)
    assert out.dtype == np.int16
    np.testing.assert_array_equal(out, segment(ct).means)


@pytest.mark.parametrize(
    "slope, intercept, dtype",
    [
        (1, -1024, np.int16),  # CT: Hounsfield units, exact integers
        (0.5, 1.25, np.float64),  # a fractional scale: floats over the stored bits' range
    ],
)
def test_a_dicom_series_is_one_volume_in_its_units(tmp_path, slope, intercept, dtype):
    hu = make_dicom_series(tmp_path / "series", slope=slope, intercept=intercept)
    values = ((hu + 1024) * slope + intercept).astype(dtype)
    run = vek_srm_cli("segment", "series", "ct.nii.gz", "--labels", "lab.npy", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    img = nib.load(tmp_path / "ct.nii.gz")
    # Written as x, y, z: the slices in order of position, in their units.
    out = np.asarray(img.dataobj)
    assert out.dtype == dtype and out.shape == hu.shape[::-1]
    options = {} if dtype == np.int16 else {"value_range": (intercept, 4095 * slope + intercept)}
    np.testing.assert_array_equal(out.T, segment(values, **options).means)
    np.testing.assert_allclose(img.header.get_zooms(), (0.5, 0.6, 3.0))
    # LPS to RAS: x and y turn over; the first slice at z = -40.
    np.testing.assert_allclose(img.affine[:3, 3], (10.0, 20.0, -40.0))
    refused = vek_srm_cli("segment", "series", "out.dcm", cwd=tmp_path)
    assert refused.returncode == 2 and "does not write DICOM" in refused.stderr
    # In a batch too, the series' result is NIfTI named after its folder.
    (job,) = plan_batch([tmp_path / "series"], tmp_path / "out")
    assert job.target == str(tmp_path / "out" / "series.nii.gz")


def test_geotiff_bands_stay_bands_and_nodata_is_label_0(tmp_path):
    bands = make_geotiff(tmp_path / "geo.tif")
    run = vek_srm_cli("segment", "geo.tif", "out.tif", "--labels", "lab.tif", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    with rasterio.open(tmp_path / "lab.tif") as d:
        labels = d.read(1)
    outside = (bands == 0).all(axis=0)
    assert outside.any() and (labels[outside] == 0).all() and (labels[~outside] > 0).all()
    with rasterio.open(tmp_path / "out.tif") as d:
        assert d.count == 6 and d.descriptions[0] == "blue"
        np.testing.assert_array_equal(d.read()[:, outside], 0)


@pytest.mark.parametrize(
    "args, masked",
    [
        (["--nodata", "1000"], lambda image: image == 1000),
        (
            ["--mask", "mask.npy"],
            lambda image: np.arange(image.size).reshape(image.shape) % 3 == 0,
        ),
    ],
)
def test_mask_and_nodata_leave_pixels_out(tmp_path, args, masked):
    image = blocks((20, 24), 1000, 1200, np.uint16, noise=0)
    out_of_it = masked(image)
    np.save(tmp_path / "in.npy", image)
    np.save(tmp_path / "mask.npy", (~out_of_it).astype(np.uint8))
    run = vek_srm_cli("segment", "in.npy", "out.npy", "--labels", "lab.npy", *args, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    labels = np.load(tmp_path / "lab.npy")
    expected = segment(image, mask=~out_of_it)
    np.testing.assert_array_equal(labels, expected.labels)
    assert (labels[out_of_it] == 0).all() and (labels[~out_of_it] > 0).all()


def write_mask(path, mask, kind):
    """`mask` (axes X, Y, Z as nibabel gives a NIfTI volume) as a file of
    `kind`."""
    if kind == "npy":
        np.save(path, mask)
    elif kind == "npy, reversed":
        np.save(path, mask.T)
    elif kind == "nifti":
        nib.save(nib.Nifti1Image(mask, np.eye(4)), path)
    elif kind == "ome-tiff":  # named axes, Z first
        tifffile.imwrite(path, np.ascontiguousarray(mask.T), ome=True, metadata={"axes": "ZYX"})


# (case, the mask file, what becomes of it): over the NIfTI volume of
# make_nifti, whose reader gives it as i, j, k.
NIFTI_MASKS = [
    ("npy in the image's order", "mask.npy", "npy", None),
    ("nifti over nifti", "mask.nii.gz", "nifti", None),
    ("ome-tiff matched by its axis names", "mask.ome.tif", "ome-tiff", None),
    (
        "npy in another order",
        "mask.npy",
        "npy, reversed",
        "mask.npy: the mask is 8 x 20 x 24; ct.nii.gz is 24 x 20 x 8: "
        "give a mask of the image's shape",
    ),
]


@pytest.mark.parametrize(
    "name, kind, refused", [c[1:] for c in NIFTI_MASKS], ids=[c[0] for c in NIFTI_MASKS]
)
def test_a_mask_is_in_the_images_axis_order_as_its_reader_gives_it(tmp_path, name, kind, refused):
    ct = make_nifti(tmp_path / "ct.nii.gz")
    inside = np.zeros(ct.shape, np.uint8)
    inside[:10, 5:, 2:] = 1  # x (i) below 10, as nibabel indexes it
    write_mask(tmp_path / name, inside, kind)
    run = vek_srm_cli(
        "segment",
        "ct.nii.gz",
        "out.nii.gz",
        "--labels",
        "lab.nii.gz",
        "--mask",
        name,
        cwd=tmp_path,
    )
    if refused:
        assert run.returncode == 1 and run.stderr == f"vek-srm: error: {refused}\n"
        return
    assert run.returncode == 0, run.stderr
    labels = np.asanyarray(nib.load(tmp_path / "lab.nii.gz").dataobj)
    np.testing.assert_array_equal(labels, segment(ct, mask=inside != 0).labels)


@pytest.mark.parametrize("kind", ["npy", "nifti"])
@pytest.mark.parametrize("time_points", [True, False], ids=["per time point", "for all"])
def test_a_time_series_mask_follows_the_images_order(tmp_path, kind, time_points):
    """A NIfTI series is X, Y, Z, T as read; the pipeline puts T first, and
    the mask goes with it."""
    series = blocks((10, 9, 4, 3), 100, 900, np.int16)
    nib.save(nib.Nifti1Image(series, np.eye(4)), tmp_path / "t.nii.gz")
    inside = np.zeros(series.shape if time_points else series.shape[:3], np.uint8)
    inside[:6, 3:] = 1
    if time_points:
        inside[..., 1] = 0  # time point 1 left out whole
    mask_name = "m.nii.gz" if kind == "nifti" else "m.npy"
    write_mask(tmp_path / mask_name, inside, kind)
    run = vek_srm_cli(
        "segment",
        "t.nii.gz",
        "out.nii.gz",
        "--labels",
        "lab.nii.gz",
        "--mask",
        mask_name,
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    labels = np.asanyarray(nib.load(tmp_path / "lab.nii.gz").dataobj)
    assert labels.shape == series.shape
    outside = inside == 0 if time_points else (inside == 0)[..., np.newaxis]
    outside = np.broadcast_to(outside, series.shape)
    assert (labels[outside] == 0).all() and (labels[~outside] > 0).all()


@pytest.mark.parametrize(
    "mode, refused",
    [
        ("L", None),
        ("1", None),
        ("LA", "mask.png: a mask is one channel; this file has 2 (grey, alpha)"),
        ("RGB", "mask.png: a mask is one channel; this file has 3 (red, green, blue)"),
        ("RGBA", "mask.png: a mask is one channel; this file has 4 (red, green, blue, alpha)"),
    ],
    ids=["L", "1", "LA", "RGB", "RGBA"],
)
def test_a_mask_is_one_channel(tmp_path, mode, refused):
    """Its alpha is not taken for it, nor any of its colours."""
    from PIL import Image

    image = blocks((20, 24), 1000, 1200, np.uint16)
    np.save(tmp_path / "in.npy", image)
    inside = np.zeros((20, 24), np.uint8)
    inside[5:, :12] = 255
    # From grey: LA and RGBA are opaque everywhere, so an alpha taken for
    # the mask would take every pixel.
    Image.fromarray(inside).convert(mode).save(tmp_path / "mask.png")
    run = vek_srm_cli(
        "segment", "in.npy", "out.npy", "--labels", "lab.npy", "--mask", "mask.png", cwd=tmp_path
    )
    if refused:
        assert run.returncode == 1, run.stderr
        assert run.stderr == f"vek-srm: error: {refused}: save the mask as a grey image\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy", "mask.png"]
        return
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(
        np.load(tmp_path / "lab.npy"), segment(image, mask=inside != 0).labels
    )


def test_a_time_series_is_segmented_per_time_point_with_one_level_count(tmp_path):
    series = blocks((3, 2, 16, 20), 100, 900, np.uint16)  # TZYX
    series[2] += 3000  # the last time point reaches higher: g is the whole file's
    tifffile.imwrite(tmp_path / "t.tif", series, imagej=True, metadata={"axes": "TZYX"})
    run = vek_srm_cli(
        "segment", "t.tif", "out.tif", "--labels", "lab.tif", "--stats", cwd=tmp_path
    )
    assert run.returncode == 0, run.stderr
    assert "levels: 4,096" in run.stdout and "time point 2: regions" in run.stdout
    with tifffile.TiffFile(tmp_path / "lab.tif") as t:
        assert t.series[0].axes == "TZYX"
        labels = t.asarray()
    for k in range(3):
        np.testing.assert_array_equal(labels[k], segment(series[k], levels=4096).labels, k)


def test_one_channel_alone(tmp_path):
    stack = make_ome(tmp_path / "cells.ome.tif")
    run = vek_srm_cli("segment", "cells.ome.tif", "gfp.ome.tif", "--channel", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = formats.read(tmp_path / "gfp.ome.tif")
    assert out.axes == "ZYX"
    np.testing.assert_array_equal(out.pixels, segment(stack[..., 1]).means)
    beyond = vek_srm_cli("segment", "cells.ome.tif", "x.tif", "--channel", "2", cwd=tmp_path)
    assert beyond.returncode == 1 and "has 2 channels, 0 to 1" in beyond.stderr


@pytest.mark.parametrize(
    "args, says",
    [
        ([], "float32 pixels need a value range: give --range LO,HI (the data spans"),
        (["--range", "0,0.5"], "beyond --range 0.0,0.5"),
        (["--range", "-1,1"], None),
    ],
)
def test_float_pixels_need_a_range_and_nan_is_left_out(tmp_path, args, says):
    ndvi = RNG.uniform(-0.2, 0.9, (12, 14)).astype(np.float32)
    ndvi[:2] = np.nan
    np.save(tmp_path / "ndvi.npy", ndvi)
    run = vek_srm_cli("segment", "ndvi.npy", "out.npy", "--labels", "lab.npy", *args, cwd=tmp_path)
    if says:
        assert run.returncode == 1 and says in run.stderr and "ndvi.npy" in run.stderr
        return
    assert run.returncode == 0, run.stderr
    labels = np.load(tmp_path / "lab.npy")
    assert (labels[:2] == 0).all() and (labels[2:] > 0).all()


def test_the_levels_used_and_a_one_region_notice(tmp_path):
    stack = blocks((40, 40), 100, 3000, np.uint16)  # 12 bits in 16
    np.save(tmp_path / "s.npy", stack)
    auto = vek_srm_cli("segment", "s.npy", "a.npy", "--stats", cwd=tmp_path)
    assert "levels: 4,096" in auto.stdout and auto.stderr == ""
    flat = vek_srm_cli(
        "segment", "s.npy", "d.npy", "--stats", "--levels", "dtype", "-q", "1", cwd=tmp_path
    )
    assert flat.returncode == 0 and "regions: 1\n" in flat.stdout
    assert (
        flat.stderr.count("\n") == 1
        and "65,536 levels" in flat.stderr
        and "--levels auto" in flat.stderr
    )


@pytest.mark.parametrize(
    "name, make, out, says",
    [
        (
            "ct.nii.gz",
            make_nifti,
            "out.tif",
            "out.tif: TIFF does not hold the affine (orientation "
            "and origin) of the input; write NIfTI to keep it",
        ),
        (
            "geo.tif",
            make_geotiff,
            "out.npy",
            "out.npy: NumPy .npy does not hold the CRS and "
            "transform and the channel names of the input",
        ),
        ("cells.ome.tif", make_ome, "out.tif", None),
    ],
)
def test_what_an_output_cannot_hold_is_said(tmp_path, name, make, out, says):
    make(tmp_path / name)
    run = vek_srm_cli("segment", name, out, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    if says is None:
        assert run.stderr == ""
    else:
        assert says in run.stderr and run.stderr.count("\n") == 1, run.stderr


@pytest.mark.parametrize(
    "module, suffix, package",
    [
        ("nibabel", ".nii.gz", "python3-nibabel"),
        ("zarr", ".zarr", "python3-zarr"),
        ("pydicom", ".dcm", "python3-pydicom"),
    ],
)
def test_a_missing_library_is_named(tmp_path, monkeypatch, module, suffix, package):
    path = tmp_path / f"x{suffix}"
    (path.mkdir() if suffix == ".zarr" else path.write_bytes(b"0"))
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(
        formats.MissingReader,
        match=f"x{suffix}: .* needs the Python package {module} \\(Debian: {package}",
    ):
        formats.read(path)


def test_a_zarr_store_is_replaced_whole_and_a_plain_folder_never(tmp_path):
    make_zarr(tmp_path / "cells.zarr")
    (tmp_path / "notes.zarr").mkdir()
    (tmp_path / "notes.zarr" / "mine.txt").write_text("keep")
    for _ in range(2):  # the second run replaces the first's store
        run = vek_srm_cli("segment", "cells.zarr", "out.zarr", cwd=tmp_path)
        assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cells.zarr", "notes.zarr", "out.zarr"]
    refused = vek_srm_cli("segment", "cells.zarr", "notes.zarr", cwd=tmp_path)
    assert (
        refused.returncode == 1 and "notes.zarr: exists and is not a zarr store" in refused.stderr
    )
    assert (tmp_path / "notes.zarr" / "mine.txt").read_text() == "keep"
