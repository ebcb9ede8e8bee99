"""Segmentation.table(): the regions' table against scikit-image's
regionprops on the same labels, in 2-D and 3-D, grey and colour."""

import numpy as np
import pytest

from vek_srm_tools import segment

measure = pytest.importorskip("skimage.measure")


def blocks(shape, seed, channels=None):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 5, tuple(-(-n // 6) for n in shape))
    image = coarse
    for axis in range(len(shape)):
        image = np.repeat(image, 6, axis=axis)
    image = image[tuple(slice(0, n) for n in shape)] * 50 + rng.integers(0, 3, shape)
    if channels:
        image = np.stack([image, 250 - image, image // 2][:channels], axis=-1)
    return image.astype(np.uint8)


@pytest.mark.parametrize(
    "shape, channels, spacing",
    [((40, 50), None, None), ((40, 50), 3, (0.5, 2.0)), ((12, 20, 18), None, (3.0, 0.5, 0.5))],
    ids=["2-D grey", "2-D colour", "3-D grey"],
)
def test_table_agrees_with_regionprops(shape, channels, spacing):
    image = blocks(shape, 5, channels)
    seg = segment(image, 32, channel_axis=-1 if channels else None)
    table = seg.table(spacing=spacing, channels=("r", "g", "b") if channels else None)
    props = measure.regionprops(seg.labels, intensity_image=image)
    axes = "ZYX"[-len(shape) :]
    scale = spacing or (1.0,) * len(shape)
    assert list(table["label"]) == [p.label for p in props] == list(range(1, seg.count + 1))
    np.testing.assert_array_equal(table["pixels"], [p.area for p in props])
    np.testing.assert_allclose(table["size"], [p.area * np.prod(scale) for p in props])
    for k, axis in enumerate(axes):
        np.testing.assert_array_equal(table[f"min_{axis}"], [p.bbox[k] for p in props])
        np.testing.assert_array_equal(
            table[f"max_{axis}"], [p.bbox[k + len(shape)] - 1 for p in props]
        )
        np.testing.assert_allclose(table[f"centroid_{axis}"], [p.centroid[k] for p in props])
        np.testing.assert_allclose(
            table[f"centroid_{axis}_physical"], [p.centroid[k] * scale[k] for p in props]
        )
    means = np.array([p.intensity_mean for p in props])
    if channels:
        for c, name in enumerate("rgb"):
            np.testing.assert_allclose(table[f"mean_{name}"], means[:, c])
    else:
        np.testing.assert_allclose(table["mean"], means)


def test_table_skips_masked_pixels_and_checks_its_arguments():
    image = blocks((30, 30), 6)
    mask = np.ones(image.shape, bool)
    mask[:, :10] = False
    seg = segment(image, mask=mask)
    table = seg.table()
    assert table["pixels"].sum() == mask.sum()
    assert table["min_X"].min() == 10
    with pytest.raises(ValueError, match="spacing has 3 values for 2 spatial axes"):
        seg.table(spacing=(1, 1, 1))
    with pytest.raises(ValueError, match="finite and greater than 0"):
        seg.table(spacing=(1, float("nan")))


def test_table_names_its_units_and_places_centroids_with_an_affine():
    image = blocks((8, 20, 18), 7)
    seg = segment(image, 32)
    # The labels' axes as a NIfTI file keeps them, i, j, k; voxel i along y.
    affine = np.array([[0, 0, 2.0, -10], [1.5, 0, 0, 5], [0, 0.5, 0, 3], [0, 0, 0, 1]])
    table = seg.table(spacing=(1.5, 0.5, 2.0), units="mm", axes="XYZ", affine=affine)
    props = measure.regionprops(seg.labels)
    centroids = np.array([p.centroid for p in props])
    world = centroids @ affine[:3, :3].T + affine[:3, 3]
    np.testing.assert_allclose(table["size_mm3"], seg.sizes * 1.5)
    np.testing.assert_allclose(table["centroid_X_mm"], centroids[:, 0] * 1.5)
    np.testing.assert_array_equal(table["min_Z"], [p.bbox[2] for p in props])
    for k, axis in enumerate("xyz"):
        np.testing.assert_allclose(table[f"world_{axis}_mm"], world[:, k], err_msg=axis)
    assert "size_um3" in seg.table(units="µm"), "µm in plain letters"
    # Units that differ between axes name no unit.
    mixed = seg.table(spacing=(1, 1, 1), units=("mm", "mm", "s"))
    assert "size" in mixed and "centroid_Z_physical" in mixed


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"affine": np.eye(3)}, "must have 4 columns"),
        ({"affine": np.ones((4, 4))}, "last row of affine must be 0, ..., 0, 1"),
        ({"affine": np.diag([1.0, np.inf, 1, 1])}, "finite numbers"),
        ({"units": ("mm", "mm")}, "units has 2 values for 3 spatial axes"),
        ({"axes": "YX"}, "axes names 2 axes for labels of 3"),
    ],
    ids=["affine shape", "affine last row", "affine not finite", "units", "axes"],
)
def test_table_refuses_arguments_that_do_not_fit(arguments, message):
    seg = segment(blocks((4, 6, 6), 8), 32)
    with pytest.raises(ValueError, match=message):
        seg.table(**arguments)


@pytest.mark.parametrize(
    "names, columns",
    [
        (("GFP", "GFP", "DAPI"), ["mean_GFP_0", "mean_GFP_1", "mean_DAPI"]),
        (("a", "a_2", "a"), ["mean_a_0", "mean_a_2", "mean_a_2_"]),
        (("", ""), ["mean__0", "mean__1"]),
    ],
    ids=["two alike", "an index a name already holds", "unnamed"],
)
def test_channels_named_alike_keep_a_column_each(names, columns):
    image = blocks((24, 30), 9, channels=len(names))
    seg = segment(image, 32, channel_axis=-1)
    table = seg.table(channels=names)
    means = [k for k in table if k.startswith("mean_")]
    assert means == columns, (names, means)
    for c, column in enumerate(columns):
        np.testing.assert_allclose(table[column], seg.region_means[:, c], err_msg=column)
