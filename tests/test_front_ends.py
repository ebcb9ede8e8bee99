"""One file through the three front ends, the command, the Dask batch and
napari's reader and widget functions: the same levels and the same regions,
for the rules each of them once had a copy of (a time series' levels, the
pixel types the engine lacks, the axis order the voxels are taken in)."""

import re

import numpy as np
import pytest

from helpers import vek_srm_cli, write_dicom_series
from vek_srm_tools import read_image

pytest.importorskip("distributed")
napari = pytest.importorskip("napari")

from vek_srm_tools.batch import segment_files  # noqa: E402
from vek_srm_tools.napari import _layers, _reader  # noqa: E402


def time_series():
    """Three time points whose own spans would each get other levels (512,
    4096, 65536): the series is segmented with those of the whole."""
    rng = np.random.default_rng(3)
    frames = [rng.integers(0, top, (40, 50)) // 7 * 7 for top in (300, 3000, 40000)]
    for t, frame in enumerate(frames):
        frame[10:30, 12:40] += 90 * (t + 1)
    return np.stack(frames).astype(np.uint16)


def blocks(dtype, scale=1):
    rng = np.random.default_rng(4)
    image = np.repeat(np.repeat(rng.integers(0, 6, (6, 8)), 8, 0), 8, 1) * 40
    image = image + rng.integers(0, 3, image.shape)
    return image > 100 if dtype is np.bool_ else image.astype(dtype) * dtype(scale)


CASES = {
    # name: (file name, pixels, the command's options, the batch's)
    "time series": ("series.tif", time_series(), [], {}),
    "int64 within 32 bits": ("i64.npy", blocks(np.int64), [], {}),
    "bool": ("mask.npy", blocks(np.bool_), [], {}),
    "uint64 beyond 32 bits": (
        "u64.npy",
        blocks(np.uint64, 2**40),
        ["--rescale"],
        {"rescale": True},
    ),
}


def write(path, pixels):
    if path.suffix == ".tif":
        import tifffile

        tifffile.imwrite(path, pixels, imagej=True, metadata={"axes": "TYX"})
    else:
        np.save(path, pixels)


def napari_labels(path, q):
    """Every time point's labels (one for an image) as the widget makes them
    from the layer napari's reader gives, and the levels it used."""
    ((data, options, kind),) = _reader.read(str(path))
    layer = napari.layers.Layer.create(data, options, kind)
    request = _layers.prepare(layer)
    points = data.shape[request.time_axis] if request.time_axis is not None else 1
    results = []
    for t in range(points):
        request.time_point = t
        results.append(_layers.run(request, q))
    return np.stack([r.labels for r in results]), {r.levels for r in results}


@pytest.mark.parametrize("case", list(CASES))
def test_the_command_the_batch_and_napari_agree(tmp_path, case):
    name, pixels, command_options, batch_options = CASES[case]
    path = tmp_path / name
    write(path, pixels)
    stem = name.split(".")[0]

    done = vek_srm_cli(
        "segment",
        path,
        tmp_path / f"cmd-{name}",
        "--labels",
        tmp_path / "cmd.labels.tif",
        "--stats",
        *command_options,
    )
    assert done.returncode == 0, done.stderr
    command = read_image(tmp_path / "cmd.labels.tif").reshape((-1,) + pixels.shape[-2:])
    levels = {
        int(line.split()[1].replace(",", ""))
        for line in done.stdout.splitlines()
        if line.startswith("levels:")
    }

    report = segment_files([path], tmp_path / "batch", labels=True, **batch_options)
    assert report == {str(path): None}, case
    batch = read_image(tmp_path / "batch" / f"{stem}.labels.tif").reshape(command.shape)

    shown, napari_levels = napari_labels(path, 32.0)
    np.testing.assert_array_equal(batch, command, err_msg=f"{case}: batch and command")
    np.testing.assert_array_equal(
        shown.reshape(command.shape), command, err_msg=f"{case}: napari and command"
    )
    assert napari_levels == levels, case


# One axis order for a file in every front end: the command, the function on
# read_image's array and napari's reader and widget all take the voxels in
# the reader's order (a NIfTI volume as i, j, k), so they find the same
# regions. The volumes are noise over a few blocks, whose regions depend on
# the order the voxels are taken in.


def noisy(shape, seed):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, tuple(max(n // 4, 1) for n in shape)) * 120
    for axis, n in enumerate(shape):
        coarse = np.repeat(coarse, -(-n // coarse.shape[axis]), axis)[
            (slice(None),) * axis + (slice(0, n),)
        ]
    return (coarse + rng.integers(0, 90, shape)).astype(np.int16)


def nifti_file(path, pixels):
    import nibabel

    affine = np.array([[0, 0, 1.5, -10], [0, 0.8, 0, 4], [2.0, 0, 0, 7], [0, 0, 0, 1]])
    image = nibabel.Nifti1Image(pixels, affine)
    image.header.set_xyzt_units("mm", "sec")
    nibabel.save(image, path)


def dicom_file(path, pixels):
    """A series of slices (ZYX), little-endian, written shuffled."""
    order = np.random.default_rng(5).permutation(len(pixels))
    write_dicom_series(path, pixels.astype(np.int16), order, step=2.5, first=0.0, bits=16)


def ome_tiff_file(path, pixels):
    import tifffile

    tifffile.imwrite(
        path,
        pixels,
        ome=True,
        metadata={"axes": "ZYX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, "PhysicalSizeZ": 2.0},
    )


def zarr_file(names):
    """A zarr array whose dimension names give its axes (x, y, z: the order
    a NIfTI volume has)."""

    def write(path, pixels):
        import zarr

        array = zarr.create_array(
            store=str(path), shape=pixels.shape, dtype=pixels.dtype, dimension_names=names
        )
        array[...] = pixels

    return write


AXIS_CASES = {
    # name: (file name, writer, pixels as the file holds them)
    "NIfTI 3-D": ("ct.nii.gz", nifti_file, noisy((14, 11, 6), 11)),
    "NIfTI 4-D": ("fmri.nii", nifti_file, noisy((12, 10, 5, 3), 12)),
    "DICOM series": ("ct", dicom_file, noisy((5, 12, 14), 13)),
    "OME-TIFF": ("cells.ome.tif", ome_tiff_file, noisy((5, 12, 14), 14)),
    "zarr z, y, x": ("cells.zarr", zarr_file(["z", "y", "x"]), noisy((5, 12, 14), 15)),
    "zarr x, y, z": ("vol.zarr", zarr_file(["x", "y", "z"]), noisy((14, 11, 6), 16)),
}


@pytest.mark.parametrize("case", list(AXIS_CASES))
def test_a_file_gives_the_same_regions_in_every_front_end(tmp_path, case):
    from vek_srm_tools import formats, segment

    name, write_file, pixels = AXIS_CASES[case]
    if case == "DICOM series":
        pytest.importorskip("pydicom")
    path = tmp_path / name
    write_file(path, pixels)
    record = formats.read(path)
    np.testing.assert_array_equal(record.pixels, pixels, err_msg=f"{case}: the reader")
    timed = "T" in record.axes
    # Every front end's labels in the reader's axis order, time first.
    order = ("T" if timed else "") + record.spatial_axes

    labels_path = tmp_path / (
        "cmd.labels.nii.gz" if case.startswith("NIfTI") else "cmd.labels.tif"
    )
    done = vek_srm_cli(
        "segment", path, tmp_path / "cmd.nii.gz", "--labels", labels_path, "--stats"
    )
    assert done.returncode == 0, f"{case}: {done.stderr}"
    command = formats.read(labels_path).ordered(order).pixels
    [levels] = {
        int(line.split()[1].replace(",", ""))
        for line in done.stdout.splitlines()
        if line.startswith("levels:")
    }

    image = read_image(path)
    if timed:
        frames = np.moveaxis(image, record.axes.index("T"), 0)
        results = [segment(frame, 32.0, levels=levels) for frame in frames]
    else:
        results = [segment(image, 32.0)]
    function = np.stack([r.labels for r in results])

    shown, napari_levels = napari_labels(path, 32.0)
    command = command.reshape(function.shape)
    for front_end, labels in [("function", function), ("napari", shown)]:
        assert labels.max() == command.max(), f"{case}: region count, {front_end}"
        np.testing.assert_array_equal(
            labels.reshape(command.shape), command, err_msg=f"{case}: {front_end} and command"
        )
    assert napari_levels == {levels}, case
    # napari is shown the reader's array, each axis with its own pixel size.
    ((data, options, _),) = _reader.read(str(path))
    np.testing.assert_array_equal(data, record.ordered(order).pixels, err_msg=case)
    assert "".join(options["axis_labels"]).upper() == order, case
    sizes = [record.time_step if a == "T" else record.spacing_of(a)[0] for a in order]
    assert options["scale"] == pytest.approx([s or 1.0 for s in sizes]), case


@pytest.mark.parametrize("case", ["NIfTI 3-D", "DICOM series", "zarr x, y, z"])
def test_labels_napari_saves_lie_where_the_commands_do(tmp_path, case):
    """The widget's save (and the labels writer, of the layer it shows)
    write the labels on the voxels and world positions the command's lie
    on: a NIfTI's affine maps both to the same places."""
    import nibabel

    from vek_srm_tools.napari import _writer

    name, write_file, pixels = AXIS_CASES[case]
    if case == "DICOM series":
        pytest.importorskip("pydicom")
    path = tmp_path / name
    write_file(path, pixels)
    done = vek_srm_cli(
        "segment", path, tmp_path / "cmd.tif", "--labels", tmp_path / "cmd.labels.nii.gz"
    )
    assert done.returncode == 0, f"{case}: {done.stderr}"
    command = nibabel.load(tmp_path / "cmd.labels.nii.gz")

    ((data, options, kind),) = _reader.read(str(path))
    layer = napari.layers.Layer.create(data, options, kind)
    request = _layers.prepare(layer)
    seg = _layers.run(request, 32.0)
    _layers.save_result(tmp_path / "widget.labels.nii.gz", request, seg)
    attributes = {
        "scale": request.scale,
        "units": request.units,
        "axis_labels": request.axis_labels,
        "metadata": {_layers.SOURCE_KEY: request.source},
    }
    _writer.write_labels(tmp_path / "writer.labels.nii.gz", seg.labels, attributes)
    for saved in ("widget", "writer"):
        image = nibabel.load(tmp_path / f"{saved}.labels.nii.gz")
        np.testing.assert_array_equal(
            np.asarray(image.dataobj), np.asarray(command.dataobj), err_msg=f"{case}: {saved}"
        )
        np.testing.assert_allclose(image.affine, command.affine, err_msg=f"{case}: {saved}")
        assert image.header.get_zooms() == pytest.approx(command.header.get_zooms()), case
    if case.startswith("NIfTI"):
        np.testing.assert_allclose(command.affine, nibabel.load(path).affine, err_msg=case)


# A few hot voxels set the span of an MRI's values, and so its levels: with
# the central range, p0.5 to p99.5, the command and napari's widget clip the
# same voxels to the same values and find the same tissue classes.
ANATOMICAL = "/usr/lib/python3/dist-packages/nibabel/tests/data/anatomical.nii"


def tissue_with_hot_voxels(shape, seed):
    rng = np.random.default_rng(seed)
    pixels = noisy(shape, seed).astype(np.int32) * 4 + 800
    # Fewer than 0.5 % of the voxels: beyond p99.5.
    hot = tuple(rng.integers(0, n, 4) for n in shape)
    pixels[hot] = 30_000
    return pixels.astype(np.int16)


def anatomical(path, pixels=None):
    import shutil

    shutil.copyfile(ANATOMICAL, path)


OUTLIER_CASES = {
    # name: (file name, writer, pixels as the file holds them)
    "nibabel's anatomical.nii": ("anatomical.nii", anatomical, None),
    "NIfTI 3-D": ("mri.nii.gz", nifti_file, tissue_with_hot_voxels((16, 12, 7), 21)),
    "NIfTI 4-D": ("fmri.nii", nifti_file, tissue_with_hot_voxels((12, 10, 5, 3), 22)),
}


@pytest.mark.parametrize("case", list(OUTLIER_CASES))
def test_the_percentile_range_gives_the_same_regions_in_the_command_and_napari(tmp_path, case):
    import os

    from vek_srm_tools import formats
    from vek_srm_tools.segmentation import ranges

    name, write_file, pixels = OUTLIER_CASES[case]
    if pixels is None and not os.path.exists(ANATOMICAL):
        pytest.skip(f"{ANATOMICAL} is not installed")
    path = tmp_path / name
    write_file(path, pixels)
    record = formats.read(path)
    assert ranges.outlier_hint(record.pixels) is not None, f"{case}: no outliers to clip"
    order = ("T" if "T" in record.axes else "") + record.spatial_axes

    labels_path = tmp_path / "cmd.labels.nii.gz"
    done = vek_srm_cli(
        "segment", path, tmp_path / "cmd.nii.gz", "--labels", labels_path, "--range", "p0.5,p99.5"
    )
    assert done.returncode == 0, f"{case}: {done.stderr}"
    assert "clipped to it" in done.stderr, f"{case}: {done.stderr}"
    command = formats.read(labels_path).ordered(order).pixels

    # napari: its reader's layer, segmented as the widget does with the
    # range "percentiles" at its 0.5 and 99.5, every time point in turn.
    ((data, options, kind),) = _reader.read(str(path))
    layer = napari.layers.Layer.create(data, options, kind)
    request = _layers.prepare(layer, value_range=("p0.5", "p99.5"))
    sessions = _layers.Sessions()
    points = data.shape[request.time_axis] if request.time_axis is not None else 1
    results = []
    for t in range(points):
        request.time_point = t
        results.append(_layers.run(request, 32.0, sessions=sessions))
    sessions.release()
    shown = np.stack([r.labels for r in results]).reshape(command.shape)
    np.testing.assert_array_equal(shown, command, err_msg=f"{case}: napari and command")
    assert max(r.count for r in results) > 3, f"{case}: tissue classes expected"

    # Without the range, both say the same of the outliers, each naming
    # its own way to ask for the percentiles.
    plain = vek_srm_cli("segment", path, tmp_path / "plain.nii.gz")
    assert plain.returncode == 0, f"{case}: {plain.stderr}"
    request = _layers.prepare(layer)
    request.time_point = points - 1
    notice = _layers.outlier_notice(request, _layers.run(request, 32.0))
    assert notice is not None, case
    said, napari_try = notice.split("; try ")
    # The command names every time point it found so, napari the one shown.
    command_said = re.sub(r" \(time point [\d, ]+\)", "", plain.stderr)
    said = re.sub(r" \(time point \d+\)", "", said)
    assert f"{path.name}: {said}; try --range p0.5,p99.5" in command_said, (case, plain.stderr)
    assert napari_try == 'the range "percentiles", 0.5 to 99.5', case
