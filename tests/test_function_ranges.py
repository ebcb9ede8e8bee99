"""Value ranges in segment(): numbers and percentiles, integer pixels clipped
to the range with the levels from its span, float percentiles clipped,
what the result reports, and one range for a whole time series."""

import numpy as np
import pytest

from vek_srm_tools import auto_levels, segment
from vek_srm_tools.segmentation.series import segment_series, sweep_series


def with_outliers(dtype, seed=0, shape=(30, 40)):
    """Four flat bands with noise and a few pixels far above and below."""
    rng = np.random.default_rng(seed)
    image = np.repeat([100, 400, 700, 1000], shape[1] // 4)[np.newaxis] + rng.normal(0, 20, shape)
    spots = rng.choice(image.size, 6, replace=False)
    image.flat[spots[:3]] = 20000
    image.flat[spots[3:]] = -50 if np.dtype(dtype).kind != "u" else 0
    if np.dtype(dtype) == np.uint8:
        image = image / 5
        image.flat[spots[:3]] = 250
    return np.round(image).astype(dtype)


def t1_volume(seed=0):
    """A T1-like head: background, CSF, white and grey matter with noise,
    and eight hot voxels far above everything (tissue class per voxel too)."""
    rng = np.random.default_rng(seed)
    shape = (20, 32, 32)
    z, y, x = np.indices(shape)
    r = np.sqrt(((z - 9.5) / 10) ** 2 + ((y - 15.5) / 16) ** 2 + ((x - 15.5) / 16) ** 2)
    classes = np.select([r < 0.4, r < 0.8, r < 1.4], [1, 3, 2], 0)
    image = np.array([1000, 3000, 6000, 9000])[classes] + rng.normal(0, 300, shape)
    hot = rng.choice(image.size, 8, replace=False)
    image.flat[hot] = rng.uniform(25000, 30000, 8)
    return np.round(image).astype(np.int16), classes


RANGES = {
    "numbers": (50, 1100),
    "percentiles": ("p0.5", "p99.5"),
    "a percentile and a number": ("p1", 1100),
    "a number and a percentile": (0, "p99"),
}
INTEGER_TYPES = [np.uint8, np.uint16, np.int16, np.int32]


def resolved(image, ends, mask=None):
    values = (image if mask is None else image[mask]).ravel()
    return [float(np.percentile(values, float(v[1:]))) if isinstance(v, str) else v for v in ends]


@pytest.mark.parametrize("masked", [False, True], ids=["whole", "masked"])
@pytest.mark.parametrize("dtype", INTEGER_TYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("ends", RANGES.values(), ids=RANGES.keys())
def test_integer_pixels_are_clipped_to_the_range(ends, dtype, masked):
    image = with_outliers(dtype)
    before = image.copy()
    mask = None
    if masked:
        mask = np.ones(image.shape, bool)
        mask[:5] = False
    lo, hi = resolved(image, ends, mask)
    ilo, ihi = int(np.ceil(lo)), int(np.floor(hi))
    info = np.iinfo(dtype)
    ilo, ihi = max(ilo, int(info.min)), min(ihi, int(info.max))
    clipped = np.clip(image, ilo, ihi)
    if mask is not None:
        clipped[~mask] = image[~mask]
    span = ihi - ilo + 1
    levels = max(256, 1 << (span - 1).bit_length())
    seg = segment(image, value_range=ends, mask=mask)
    want = segment(clipped, levels=levels, mask=mask)
    case = f"{np.dtype(dtype).name} {ends} masked={masked}"
    np.testing.assert_array_equal(seg.labels, want.labels, err_msg=case)
    np.testing.assert_array_equal(seg.means, want.means, err_msg=case)
    assert seg.levels == levels, case
    assert tuple(seg.value_range) == pytest.approx((lo, hi)), case
    inside = np.ones(image.shape, bool) if mask is None else mask
    assert seg.clipped == np.count_nonzero((clipped != image) & inside), case
    assert seg.clipped > 0, case  # every table's range leaves some outlier beyond it
    np.testing.assert_array_equal(image, before, err_msg=f"{case}: the input was written to")
    assert auto_levels(image, value_range=ends, mask=mask) == levels, case


@pytest.mark.parametrize(
    "dtype, ends, levels",
    [
        (np.uint16, (100, 1123), 1024),
        (np.uint16, (100, 1124), 2048),
        (np.int16, (-1000, 3000), 4096),
        (np.uint8, (0.5, 40.5), 256),
        (np.uint8, (-1e9, 1e9), 256),
        (np.uint32, (-1e12, 1e12), 2**32),
    ],
    ids=[
        "1024 exactly",
        "one above 1024",
        "signed",
        "uint8",
        "uint8 beyond its type",
        "uint32 beyond its type",
    ],
)
def test_integer_levels_follow_the_span_of_the_range(dtype, ends, levels):
    image = np.array([[0, 5, 50, 60000 % (np.iinfo(dtype).max + 1)]]).astype(dtype)
    assert auto_levels(image, value_range=ends) == levels, (np.dtype(dtype).name, ends)
    assert segment(image, value_range=ends, levels="dtype").levels == 1 << (8 * image.itemsize)


def test_float_percentiles_clip_and_numbers_still_refuse():
    image = with_outliers(np.int32).astype(np.float32) / 7
    image[0, 0] = np.inf
    image[0, 1] = np.nan
    lo, hi = np.percentile(image[np.isfinite(image)], [1, 99])
    seg = segment(image, value_range=("p1", "p99"))
    clipped = np.clip(image, lo, hi)
    want = segment(clipped, value_range=(lo, hi))
    np.testing.assert_array_equal(seg.labels, want.labels)
    np.testing.assert_allclose(seg.region_means, want.region_means)
    finite = np.isfinite(image)
    assert seg.clipped == np.count_nonzero(finite & ((image < lo) | (image > hi))) + 1  # + inf
    assert seg.labels[0, 1] == 0 and np.isnan(seg.means[0, 1])
    # An end given as a number is the values' scale: beyond it is refused, at
    # that end only.
    with pytest.raises(ValueError, match="beyond value_range"):
        segment(image, value_range=("p1", 100.0))
    low_only = segment(np.where(finite, np.minimum(image, 150), 0), value_range=("p5", 150.0))
    assert low_only.value_range.percentiles == (5.0, None)


def test_percentiles_take_every_channel_and_the_range_is_reported():
    rng = np.random.default_rng(4)
    rgb = rng.integers(0, 4000, (20, 24, 3)).astype(np.uint16)
    rgb[..., 2] += 8000
    seg = segment(rgb, channel_axis=-1, value_range=("p10", "p90"))
    lo, hi = np.percentile(rgb, [10, 90])
    assert tuple(seg.value_range) == pytest.approx((lo, hi))
    assert seg.value_range.percentiles == (10.0, 90.0)
    assert seg.clipped == np.count_nonzero(((rgb < np.ceil(lo)) | (rgb > np.floor(hi))).any(-1))
    assert "p10 to p90" in seg.value_range.text()


def test_a_t1_volume_keeps_its_tissue_classes_with_a_percentile_range():
    image, classes = t1_volume()
    plain = segment(image)
    assert plain.sizes.max() >= 0.9 * image.size, "the outliers should merge the tissues"
    seg = segment(image, value_range=("p0.5", "p99.5"))
    for tissue, mean in enumerate([1000, 3000, 6000, 9000]):
        inside = seg.labels[classes == tissue]
        label = np.bincount(inside).argmax()
        share = np.count_nonzero(seg.labels == label) / inside.size
        region_mean = seg.region_means[label - 1]
        said = (
            f"tissue {tissue}: region {label} of mean {region_mean:.0f}, {share:.2f} of its size"
        )
        if tissue == 0:
            # The background lies in the box's eight corners, apart.
            assert abs(region_mean - mean) < 150, said
            continue
        size = np.count_nonzero(seg.labels == label)
        purity = np.count_nonzero(classes[seg.labels == label] == tissue) / size
        assert abs(region_mean - mean) < 150 and 0.9 < share < 1.1 and purity > 0.97, said


def test_min_size_leaves_the_count_of_the_merge():
    image, _ = t1_volume()
    plain = segment(image, value_range=("p0.5", "p99.5"))
    absorbed = segment(image, value_range=("p0.5", "p99.5"), min_size=100)
    assert plain.merged == plain.count
    assert absorbed.merged == plain.count and absorbed.count < plain.count
    searched = segment(image, regions=6, min_size=5000)
    assert searched.merged == segment(image, searched.q).count and searched.count == 1


def test_a_time_series_takes_one_range_over_all_time_points():
    series = np.stack([with_outliers(np.uint16, seed=t) * (t + 1) for t in range(3)])
    ends = ("p1", "p99")
    lo, hi = np.percentile(series, [1, 99])
    results = segment_series(series, value_range=ends)
    for t, seg in enumerate(results):
        assert tuple(seg.value_range) == pytest.approx((lo, hi)), t
        want = segment(np.clip(series[t], int(np.ceil(lo)), int(np.floor(hi))), levels=seg.levels)
        np.testing.assert_array_equal(seg.labels, want.labels, err_msg=f"time point {t}")
    assert len({seg.levels for seg in results}) == 1
    counts = sweep_series(series, [4, 64], value_range=ends, levels=results[0].levels)
    assert [c[1][1] for c in counts] == [
        r.count for r in segment_series(series, q=64, value_range=ends)
    ]
