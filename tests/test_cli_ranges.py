"""The command's --range with percentiles and integers, the notices that
name why one region holds nearly everything, --channel with several
channels, and tables of Q and --regions on a time series."""

import os
import shutil

import numpy as np
import pytest

from helpers import vek_srm_cli
from test_function_ranges import t1_volume
from vek_srm_tools import formats, segment
from vek_srm_tools.segmentation.series import series_levels, series_range

nib = pytest.importorskip("nibabel", reason="NIfTI is read with nibabel")


def real_t1(path):
    """nibabel's own T1 MRI, 33 x 41 x 25 big-endian int16: one voxel at
    30,393 while 99 % of them lie below 12,721."""
    from nibabel.testing import data_path

    shutil.copy(os.path.join(data_path, "anatomical.nii"), path)


def synthetic_t1(path):
    image, _ = t1_volume()
    nib.save(nib.Nifti1Image(np.ascontiguousarray(image.T), np.eye(4)), path)


@pytest.mark.parametrize("make", [real_t1, synthetic_t1], ids=["nibabel's T1", "synthetic T1"])
def test_a_t1_mri_names_the_outliers_and_a_percentile_range_keeps_its_tissues(tmp_path, make):
    make(tmp_path / "t1.nii")
    plain = vek_srm_cli("segment", "t1.nii", "plain.nii", cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert "a few outliers set the span of the values" in plain.stderr, plain.stderr
    assert plain.stderr.rstrip().endswith("try --range p0.5,p99.5"), plain.stderr
    assert "try a larger Q" not in plain.stderr

    ranged = vek_srm_cli(
        "segment", "t1.nii", "ranged.nii", "--range", "p0.5,p99.5", "--stats", cwd=tmp_path
    )
    assert ranged.returncode == 0, ranged.stderr
    voxels = formats.read(tmp_path / "t1.nii").pixels
    seg = segment(voxels, value_range=("p0.5", "p99.5"))
    np.testing.assert_array_equal(formats.read(tmp_path / "ranged.nii").pixels, seg.means)
    assert ranged.stderr.splitlines() == [
        f"t1.nii: {seg.clipped:,} voxels beyond the range {seg.value_range.text()} clipped to it"
    ]
    assert f"range: {seg.value_range.text()}, {seg.clipped:,} clipped" in ranged.stdout
    assert f"regions: {seg.count}" in ranged.stdout
    # Without the outliers the largest region is no longer nearly all of it:
    # on nibabel's T1, 65 % (21,877 of 33,825 voxels) in place of 95 %.
    assert seg.sizes.max() < 0.7 * seg.sizes.sum(), seg.sizes.max()


def spots(shape=(60, 60), count=16, seed=2):
    """Spots of 3 x 3 pixels at 200 on a background of 0."""
    rng = np.random.default_rng(seed)
    image = np.zeros(shape, np.uint8)
    cells = shape[1] // 5
    for cell in rng.choice((shape[0] // 5) * cells, count, replace=False):
        y, x = divmod(int(cell), cells)
        image[5 * y : 5 * y + 3, 5 * x : 5 * x + 3] = 200
    return image


@pytest.mark.parametrize("min_size, collapsed", [(20, True), (5, False)], ids=["20", "5"])
def test_a_result_min_size_collapsed_says_so(tmp_path, min_size, collapsed):
    image = spots()
    formats.write(tmp_path / "spots.png", formats.Image(image, "YX"))
    done = vek_srm_cli(
        "segment", "spots.png", "out.png", "--min-size", str(min_size), cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    merged = segment(image).count
    after = segment(image, min_size=min_size).count
    if not collapsed:
        assert after == merged and done.stderr == "", done.stderr
        return
    assert done.stderr.splitlines() == [
        f"spots.png: 1 region after --min-size {min_size}: the merge gave {merged} regions "
        f"at Q = 32, and every region below {min_size} pixels joined its most similar "
        "neighbour; give a smaller --min-size (or none) to keep them"
    ]


def make_bands(path):
    rng = np.random.default_rng(5)
    stack = (rng.integers(0, 4, (4, 3, 20, 16)) * 900).astype(np.uint16)  # ZCYX
    import tifffile

    tifffile.imwrite(
        path,
        stack,
        ome=True,
        metadata={"axes": "ZCYX", "Channel": {"Name": ["DAPI", "GFP", "RFP"]}},
    )
    return np.moveaxis(stack, 1, -1)


@pytest.mark.parametrize("chosen", [(2, 0), (1, 2, 0)], ids=["2,0", "1,2,0"])
def test_several_channels_are_segmented_in_the_order_given(tmp_path, chosen):
    bands = make_bands(tmp_path / "cells.ome.tif")
    said = ",".join(map(str, chosen))
    done = vek_srm_cli("segment", "cells.ome.tif", "out.ome.tif", "--channel", said, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = ("DAPI", "GFP", "RFP")
    shown = ", ".join(f"{c} ({names[c]})" for c in chosen)
    assert done.stderr == f"cells.ome.tif: channels {shown} segmented together, in this order\n"
    out = formats.read(tmp_path / "out.ome.tif")
    assert out.channels == tuple(names[c] for c in chosen)
    want = segment(bands[..., list(chosen)], channel_axis=-1).means
    np.testing.assert_array_equal(np.moveaxis(out.pixels, out.axes.index("C"), -1), want)


@pytest.mark.parametrize(
    "source, channel, error",
    [
        ("cells.ome.tif", "3", "--channel 3: the image has 3 channels, 0 to 2"),
        ("cells.ome.tif", "0,5", "--channel 0,5: the image has 3 channels, 0 to 2"),
        ("cells.ome.tif", "1,1", "--channel 1,1: name each channel once"),
        ("grey.png", "0,1", "--channel 0,1: the image has one channel"),
    ],
)
def test_channel_refusals_name_the_channel_count(tmp_path, source, channel, error):
    make_bands(tmp_path / "cells.ome.tif")
    formats.write(tmp_path / "grey.png", formats.Image(spots(), "YX"))
    done = vek_srm_cli("segment", source, "out.tif", "--channel", channel, cwd=tmp_path)
    assert done.returncode == 1 and f"{source}: {error}" in done.stderr, done.stderr
    assert not (tmp_path / "out.tif").exists()


def four_d(path, points=3):
    """A 4-D NIfTI of `points` time points, and its volumes time first."""
    volume, _ = t1_volume()
    series = np.stack([np.roll(volume, 3 * t, axis=2) for t in range(points)])
    nib.save(nib.Nifti1Image(np.ascontiguousarray(np.moveaxis(series, 0, -1)), np.eye(4)), path)
    return formats.read(path).ordered("TXYZ").pixels


def test_q_lists_with_min_size_on_a_time_series(tmp_path):
    series = four_d(tmp_path / "f.nii")
    done = vek_srm_cli(
        "segment", "f.nii", "-q", "4,64", "--min-size", "50", "--range", "p0.5,p99.5", cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    used = series_range(series, value_range=("p0.5", "p99.5"))
    levels = series_levels(series, value_range=used)
    counts = [
        [segment(frame, q, levels=levels, min_size=50, value_range=used).count for frame in series]
        for q in (4, 64)
    ]
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["Q", "t=0", "t=1", "t=2"]
    assert [line.split() for line in lines[1:-1]] == [
        [q] + [str(c) for c in row] for q, row in zip(("4", "64"), counts)
    ]
    assert lines[-1].endswith("regions below 50 pixels absorbed")
    assert done.stderr.startswith("f.nii: range ") and "(p0.5 to p99.5)" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["f.nii"]


def test_regions_without_out_print_the_q_of_every_time_point(tmp_path):
    series = four_d(tmp_path / "f.nii")
    done = vek_srm_cli("segment", "f.nii", "--regions", "6", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    levels = series_levels(series)
    results = [segment(frame, regions=6, levels=levels) for frame in series]
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["t", "Q", "regions"]
    assert [line.split() for line in lines[1:-1]] == [
        [str(t), f"{seg.q:.4g}", str(seg.count)] for t, seg in enumerate(results)
    ]
    assert lines[-1].startswith("time: ") and "of 6 regions on each of 3 time points" in lines[-1]
    assert sorted(os.listdir(tmp_path)) == ["f.nii"]
    written = vek_srm_cli("segment", "f.nii", "out.nii", "--regions", "6", cwd=tmp_path)
    assert written.returncode == 0, written.stderr
    regions = [line for line in written.stderr.splitlines() if "asked for" in line]
    assert len(regions) == 1 and "on each of 3 time points (asked for 6" in regions[0], regions


def test_values_that_span_few_levels_still_point_to_q(tmp_path):
    image = np.random.default_rng(3).integers(0, 4, (40, 40)).astype(np.uint8)
    assert segment(image).count == 1
    formats.write(tmp_path / "noise.png", formats.Image(image, "YX"))
    done = vek_srm_cli("segment", "noise.png", "out.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "noise.png: 1 region at Q = 32 with 256 levels for values spanning 0 to 3; "
        "try a larger Q, or fewer levels with --levels N"
    ]


@pytest.mark.parametrize(
    "slope, inter, says",
    [
        (0.5, 10.0, "fill little of the range the file's scaling gives its stored type"),
        (1.0, 0.0, None),  # integers stay integers: segmented over their own span
    ],
    ids=["scaled to floats", "not scaled"],
)
def test_floats_in_a_sliver_of_the_files_own_range_name_it(tmp_path, slope, inter, says):
    # Two tissues 1,900 stored levels apart in int16 with scl_slope 0.5: as
    # floats over all that int16 allows (-16,374 to 16,393.5) they are a
    # sliver of it and merge; the whole span of the values keeps them apart.
    voxels = np.full((8, 9, 4), 100, np.int16)
    voxels[:, 4:] = 2000
    image = nib.Nifti1Image(voxels, np.eye(4))
    image.header.set_slope_inter(slope, inter)
    nib.save(image, tmp_path / "scaled.nii.gz")
    plain = vek_srm_cli("segment", "scaled.nii.gz", "plain.nii.gz", cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    if says is None:
        assert plain.stderr == "", plain.stderr
        return
    assert plain.stderr.splitlines() == [
        "scaled.nii.gz: one region holds 100% of the voxels at Q = 32: the values, 60 to "
        f"1,010, {says}, -16,374 to 16,393.5, over which they are segmented; try --range p0,p100"
    ], plain.stderr
    ranged = vek_srm_cli(
        "segment", "scaled.nii.gz", "r.nii.gz", "--range", "p0,p100", cwd=tmp_path
    )
    assert ranged.returncode == 0, ranged.stderr
    np.testing.assert_array_equal(
        np.unique(formats.read(tmp_path / "r.nii.gz").pixels), [60.0, 1010.0]
    )
