"""segment() on the data people have: the number of levels in the bound,
signed and float pixels, masks, and exact region means, against the plain
reference (tests/reference.py) and against cropped images."""

import doctest
import math
import zlib
from fractions import Fraction

import numpy as np
import pytest

import reference
from helpers import blocks

segment_module = pytest.importorskip(
    "vek_srm_tools.segmentation.function", reason="the function is built"
)
from vek_srm_tools import auto_levels, segment  # noqa: E402

FIELDS = ("labels", "count", "sizes", "region_means", "means")


def seed_of(case):
    return zlib.crc32(repr(case).encode())


def assert_same(seg, want, case):
    got = (seg.labels, seg.count, seg.sizes, seg.region_means, seg.means)
    for name, g, w in zip(FIELDS, got, want):
        if name == "count":
            assert g == w, f"{case}: count {g} != {w}"
            continue
        assert g.dtype == w.dtype and g.shape == w.shape, (
            f"{case}: {name} is {g.dtype}{g.shape}, expected {w.dtype}{w.shape}"
        )
        np.testing.assert_array_equal(g, w, err_msg=f"{case}: {name}")


def blobs(rng, shape, levels, noise):
    """Smooth blobs of `levels` grey levels plus noise: images with regions."""
    return blocks(rng, shape, levels, noise, 4, levels - 1)


def test_doctest_examples_run():
    failed, attempted = doctest.testmod(segment_module)
    assert attempted > 10 and failed == 0


# --- Levels -----------------------------------------------------------------

# (case, dtype, how the uint8-range values are placed, levels argument,
#  the g the function must report)
LEVELS_CASES = [
    ("8-bit values in uint16", np.uint16, lambda v: v, None, 256),
    ("8-bit values in uint32", np.uint32, lambda v: v, None, 256),
    ("8-bit values offset in uint16", np.uint16, lambda v: v + 40000, None, 256),
    ("8-bit values offset in uint32", np.uint32, lambda v: v + 3_000_000_000, "auto", 256),
    ("12-bit in uint16", np.uint16, lambda v: v * 16 + 15, None, 4096),
    ("scaled by 257 in uint16", np.uint16, lambda v: v * 257, None, 65536),
    ("span 257 in uint16", np.uint16, lambda v: v + (v == 255), None, 512),
    ("12-bit in uint16, type's levels", np.uint16, lambda v: v * 16, "dtype", 65536),
    ("12-bit in uint32, given levels", np.uint32, lambda v: v * 16, 1000, 1000),
    ("uint8, given levels above", np.uint8, lambda v: v, 4096, 4096),
    ("uint8, given levels below the span", np.uint8, lambda v: v, 64, 64),
]


@pytest.mark.parametrize(
    "case, dtype, place, levels, g", LEVELS_CASES, ids=[c[0] for c in LEVELS_CASES]
)
@pytest.mark.parametrize("channels", [None, 3])
def test_levels_rule_matches_reference(case, dtype, place, levels, g, channels):
    rng = np.random.default_rng(seed_of(case))
    shape = (14, 17) if channels is None else (12, 13, channels)
    values = blobs(rng, shape, 256, 6)
    values.flat[0], values.flat[1] = 0, 255  # the full 8-bit span
    image = place(values.astype(np.int64)).astype(dtype)
    axis = None if channels is None else -1
    for q in (8.0, 64.0):
        seg = segment(image, q, channel_axis=axis, levels=levels)
        assert seg.levels == g and seg.q == q, f"{case}: g={seg.levels}"
        assert_same(
            seg, reference.segment_channels(image, q, axis, levels=levels), f"{case} q={q}"
        )


def test_eight_bit_values_segment_alike_in_every_unsigned_type():
    """The same values, the same regions and means whatever holds them."""
    from skimage import data

    photo = np.ascontiguousarray(data.camera()[100:220, 150:300])
    want = segment(photo)
    for dtype in (np.uint16, np.uint32):
        seg = segment(photo.astype(dtype))
        assert seg.levels == 256
        for name in ("labels", "sizes", "region_means"):
            np.testing.assert_array_equal(
                getattr(seg, name), getattr(want, name), err_msg=f"{dtype.__name__} {name}"
            )
        np.testing.assert_array_equal(seg.means, want.means.astype(dtype))


def test_auto_levels_counts_only_segmented_pixels():
    image = np.full((4, 5, 2), 1000, np.uint16)
    image[0, 0] = (0, 5000)  # outside the mask
    image[3, 4] = (1000, 1300)
    inside = np.ones((4, 5), bool)
    inside[0, 0] = False
    assert auto_levels(image, channel_axis=-1) == 8192
    assert auto_levels(image, channel_axis=-1, mask=inside) == 512
    assert segment(image, channel_axis=-1, mask=inside).levels == 512
    assert auto_levels(np.zeros((3, 3), np.int16)) == 256
    assert auto_levels(np.zeros((3, 3), np.float32), value_range=(0, 1)) == 65536


# --- Signed and float pixels ----------------------------------------------


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32])
@pytest.mark.parametrize("channels", [None, 2])
def test_signed_pixels_are_the_offset_unsigned_ones(dtype, channels):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed_of((dtype.__name__, channels)))
    shape = (11, 13) if channels is None else (11, 13, channels)
    axis = None if channels is None else -1
    image = (blobs(rng, shape, 60, 3) - 30).astype(dtype)
    image.flat[0], image.flat[1] = info.min, info.max  # the whole type in one image
    unsigned = (image.astype(np.int64) - info.min).astype(f"u{image.itemsize}")
    for levels in (None, "dtype"):
        case = f"{dtype.__name__} C={channels} levels={levels}"
        seg = segment(image, 16.0, channel_axis=axis, levels=levels)
        offset = segment(unsigned, 16.0, channel_axis=axis, levels=levels)
        np.testing.assert_array_equal(seg.labels, offset.labels, err_msg=case)
        assert seg.levels == offset.levels, case
        assert seg.means.dtype == dtype, case
        assert_same(seg, reference.segment_channels(image, 16.0, axis, levels=levels), case)


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32])
def test_negative_means_truncate_toward_zero(dtype):
    image = np.array([[-1, -2, 7, 6]], dtype)
    seg = segment(image, 32.0, levels=64)  # merges the pairs of 1, not the halves
    assert seg.labels.tolist() == [[1, 1, 2, 2]]
    assert seg.region_means.tolist() == [-1.5, 6.5]
    assert seg.means.tolist() == [[-1, -1, 6, 6]]


FLOAT_CASES = [
    # (case, dtype, value_range, levels, scale of the values)
    ("float32 0..1", np.float32, (0.0, 1.0), None, 1.0),
    ("float64 -1..1 NDVI", np.float64, (-1.0, 1.0), None, 0.5),
    ("float32 256 steps", np.float32, (0, 1), 256, 1.0),
    ("float64 2^20 steps", np.float64, (-3.0, 5.0), 2**20, 4.0),
]


@pytest.mark.parametrize(
    "case, dtype, value_range, levels, scale", FLOAT_CASES, ids=[c[0] for c in FLOAT_CASES]
)
@pytest.mark.parametrize("channels", [None, 3])
def test_float_pixels_match_reference(case, dtype, value_range, levels, scale, channels):
    rng = np.random.default_rng(seed_of((case, channels)))
    shape = (12, 14) if channels is None else (12, 14, channels)
    axis = None if channels is None else -1
    image = (blobs(rng, shape, 40, 2) / 39 * scale).astype(dtype)
    image[3, 4] = np.nan  # one channel is enough to mask the pixel
    seg = segment(image, 32.0, channel_axis=axis, levels=levels, value_range=value_range)
    want = reference.segment_channels(image, 32.0, axis, levels=levels, value_range=value_range)
    labels, count, sizes, region_means, means = want
    assert seg.labels[3, 4] == 0 and (seg.labels > 0).sum() == seg.labels.size - 1, case
    for name, w in (("labels", labels), ("sizes", sizes)):
        np.testing.assert_array_equal(getattr(seg, name), w, err_msg=f"{case}: {name}")
    assert seg.count == count and 1 < count, case
    # The reference's means are correctly rounded; a long double sum may be
    # one unit in the last place away.
    np.testing.assert_array_max_ulp(seg.region_means, region_means, maxulp=1)
    assert seg.means.dtype == dtype and seg.levels == (levels or 65536), case
    np.testing.assert_array_max_ulp(seg.means, means, maxulp=1)
    assert np.isnan(seg.means[3, 4]).any(), "a masked pixel keeps its own values"


def test_float_steps_round_to_nearest():
    """(v - lo) / (hi - lo) * (g - 1) is v here: ties go to the even step."""
    image = np.array([[0.0, 0.5, 1.5, 2.5, 4.0]])
    seg = segment(image, 1e6, value_range=(0, 4), levels=5)
    # Steps 0, 0, 2, 2, 4: only equal steps can merge at this Q and g.
    assert seg.labels.tolist() == [[1, 1, 2, 2, 3]]
    assert seg.region_means.tolist() == [0.25, 2.0, 4.0]


def test_exact_region_means_on_a_photograph():
    """Each region's integer sum divided once: the camera image has regions
    whose running mean falls just below an integer (3894 / 59 read as
    65.99999999999997), whose means must read 66."""
    from skimage import data

    photo = data.camera()
    seg = segment(photo)
    sums = np.zeros(seg.count + 1, dtype=object)
    np.add.at(sums, seg.labels.ravel(), photo.ravel().astype(object))
    exact = [Fraction(int(s), int(n)) for s, n in zip(sums[1:], seg.sizes)]
    assert seg.region_means.tolist() == [float(m) for m in exact]
    np.testing.assert_array_equal(
        seg.means, np.array([math.trunc(m) for m in exact])[seg.labels - 1]
    )


@pytest.mark.parametrize("dtype", [np.uint32, np.int32])
def test_exact_means_of_large_32_bit_sums(dtype):
    """Sums beyond 2^53, where a double sum would round."""
    info = np.iinfo(dtype)
    image = np.full((2100, 2100), info.max - 1, dtype)
    image[::7, ::3] = info.max
    seg = segment(image, 1.0)
    assert seg.count == 1
    total = int(image.astype(object).sum())
    assert total > 2**53
    assert seg.region_means[0] == float(Fraction(total, image.size))
    assert seg.means[0, 0] == math.trunc(Fraction(total, image.size))


# --- Masks --------------------------------------------------------------------

# (case, spatial shape, channels, the window the mask keeps)
CROPS = [
    ("grey", (40, 50), None, (slice(5, 33), slice(11, 47))),
    ("grey, one row", (40, 50), None, (slice(7, 8), slice(0, 50))),
    ("colour", (36, 44), 3, (slice(0, 20), slice(9, 30))),
    ("volume", (6, 20, 22), None, (slice(1, 5), slice(3, 17), slice(0, 15))),
    ("colour volume", (5, 16, 18), 3, (slice(2, 5), slice(0, 12), slice(4, 18))),
]


@pytest.mark.parametrize("case, shape, channels, window", CROPS, ids=[c[0] for c in CROPS])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16])
def test_rectangular_mask_gives_the_cropped_image(case, shape, channels, window, dtype):
    rng = np.random.default_rng(seed_of((case, dtype.__name__)))
    full = shape if channels is None else shape + (channels,)
    image = (blobs(rng, full, 200, 4) * (37 if dtype is not np.uint8 else 1)).astype(dtype)
    axis = None if channels is None else -1
    mask = np.zeros(shape, bool)
    mask[window] = True
    crop = np.ascontiguousarray(image[window])
    for q, min_size in ((8.0, 0), (64.0, 0), (64.0, 6)):
        label = f"{case} {dtype.__name__} q={q} min_size={min_size}"
        seg = segment(image, q, channel_axis=axis, mask=mask, min_size=min_size)
        want = segment(crop, q, channel_axis=axis, min_size=min_size)
        assert seg.count == want.count and seg.levels == want.levels, label
        np.testing.assert_array_equal(seg.labels[window], want.labels, err_msg=label)
        assert (seg.labels[~mask] == 0).all(), label
        np.testing.assert_array_equal(seg.sizes, want.sizes, err_msg=label)
        np.testing.assert_array_equal(seg.region_means, want.region_means, err_msg=label)
        np.testing.assert_array_equal(seg.means[window], want.means, err_msg=label)
        np.testing.assert_array_equal(seg.means[~mask], image[~mask], err_msg=label)


def test_mask_matches_reference_and_no_region_crosses_a_wall():
    """Two equal halves joined only through a masked column stay apart,
    and a scattered mask matches the plain reference."""
    image = np.full((6, 9), 50, np.uint8)
    mask = np.ones(image.shape, bool)
    mask[:, 4] = False
    image[:, 4] = 50  # equal values under the wall, too
    seg = segment(image, 1.0, mask=mask)
    assert seg.count == 2 and seg.sizes.tolist() == [24, 24]
    assert (seg.labels[:, :4] == 1).all() and (seg.labels[:, 5:] == 2).all()
    assert (seg.labels[:, 4] == 0).all()

    rng = np.random.default_rng(11)
    for dtype, channels in ((np.uint8, None), (np.uint16, 2), (np.int32, None)):
        shape = (13, 15)
        full = shape if channels is None else shape + (channels,)
        image = blobs(rng, full, 100, 3).astype(dtype)
        mask = rng.random(shape) > 0.3
        axis = None if channels is None else -1
        for q in (4.0, 64.0):
            case = f"scattered mask {dtype.__name__} C={channels} q={q}"
            assert_same(
                segment(image, q, channel_axis=axis, mask=mask),
                reference.segment_channels(image, q, axis, mask=mask),
                case,
            )


def test_everything_masked():
    image = np.arange(12, dtype=np.uint16).reshape(3, 4)
    seg = segment(image, mask=np.zeros((3, 4), bool), min_size=3)
    assert seg.count == 0 and seg.sizes.shape == (0,) and seg.region_means.shape == (0,)
    assert (seg.labels == 0).all() and seg.levels == 256
    np.testing.assert_array_equal(seg.means, image)


# --- Refused arguments --------------------------------------------------------

GREY = np.zeros((4, 5), np.uint8)
FLOATS = np.zeros((4, 5), np.float32)

# (case, image, keyword arguments, exception, words the message must hold)
REFUSED = [
    ("q bool", GREY, {"q": True}, TypeError, "q"),
    (
        "channel_axis bool",
        np.zeros((4, 5, 3), np.uint8),
        {"channel_axis": True},
        TypeError,
        "channel_axis",
    ),
    ("levels bool", GREY, {"levels": True}, TypeError, "levels"),
    ("levels float", GREY, {"levels": 256.0}, TypeError, "levels"),
    ("levels word", GREY, {"levels": "type"}, ValueError, "dtype"),
    ("levels 1", GREY, {"levels": 1}, ValueError, "2"),
    ("levels above 2^32", GREY, {"levels": 2**32 + 1}, ValueError, "2**32"),
    ("min_size bool", GREY, {"min_size": True}, TypeError, "min_size"),
    ("min_size negative", GREY, {"min_size": -1}, ValueError, "min_size"),
    ("min_size above int64", GREY, {"min_size": 2**63}, ValueError, "min_size must be at most"),
    (
        "min_size a huge NumPy integer",
        GREY,
        {"min_size": np.uint64(2**64 - 1)},
        ValueError,
        "2^63 - 1",
    ),
    ("regions bool", GREY, {"regions": True}, TypeError, "regions"),
    ("regions 0", GREY, {"regions": 0}, ValueError, "regions"),
    ("regions above int64", GREY, {"regions": 10**30}, ValueError, "regions must be at most"),
    ("q and regions", GREY, {"q": 32.0, "regions": 5}, TypeError, "regions"),
    ("mask not bool", GREY, {"mask": np.ones((4, 5), np.uint8)}, TypeError, "bool"),
    ("mask of another shape", GREY, {"mask": np.ones((5, 4), bool)}, ValueError, "(5, 4)"),
    (
        "mask with a channel axis",
        np.zeros((4, 5, 3), np.uint8),
        {"channel_axis": -1, "mask": np.ones((4, 5, 3), bool)},
        ValueError,
        "spatial",
    ),
    (
        "integer range without two whole numbers",
        GREY,
        {"value_range": (2.2, 2.8)},
        ValueError,
        "fewer than two uint8",
    ),
    ("integer range beyond the type", GREY, {"value_range": (300, 400)}, ValueError, "0 to 255"),
    ("percentile above 100", GREY, {"value_range": ("p1", "p101")}, ValueError, "p0 to p100"),
    ("percentile not a number", GREY, {"value_range": ("pten", 9)}, ValueError, "p0 to p100"),
    ("percentiles reversed", GREY, {"value_range": ("p90", "p10")}, ValueError, "below"),
    ("range end a word", GREY, {"value_range": ("low", 9)}, TypeError, "'p99.5'"),
    ("range a string", GREY, {"value_range": "p1,p99"}, TypeError, "pair"),
    (
        "percentiles of a constant image",
        GREY,
        {"value_range": ("p1", "p99")},
        ValueError,
        "gives 0 to 0",
    ),
    (
        "percentile of no values",
        FLOATS,
        {"value_range": ("p1", 1), "mask": np.zeros((4, 5), bool)},
        ValueError,
        "no values",
    ),
    ("mixed range infinite", FLOATS, {"value_range": ("p1", np.inf)}, ValueError, "finite"),
    ("value_range reversed", FLOATS, {"value_range": (1, 0)}, ValueError, "lo < hi"),
    ("value_range infinite", FLOATS, {"value_range": (0, np.inf)}, ValueError, "finite"),
    ("value_range not a pair", FLOATS, {"value_range": 1.0}, TypeError, "pair"),
    (
        "levels dtype on floats",
        FLOATS,
        {"value_range": (0, 1), "levels": "dtype"},
        ValueError,
        "float",
    ),
    (
        "float values beyond the range",
        np.array([[0.5, 1.25]], np.float32),
        {"value_range": (0, 1)},
        ValueError,
        "1.25",
    ),
    (
        "infinite float value",
        np.array([[0.5, -np.inf]]),
        {"value_range": (0, 1)},
        ValueError,
        "-inf",
    ),
]


@pytest.mark.parametrize("case, image, kwargs, error, words", REFUSED, ids=[c[0] for c in REFUSED])
def test_bad_arguments_are_refused(case, image, kwargs, error, words, capfd):
    with pytest.raises(error) as info:
        segment(image, **kwargs)
    assert words in str(info.value), f"{case}: {words!r} missing from {info.value}"
    assert capfd.readouterr() == ("", ""), case


def test_masked_values_may_lie_outside_the_range():
    image = np.array([[0.25, -9999.0, 0.75]], np.float32)
    seg = segment(image, value_range=(0, 1), mask=image > -9999)
    assert seg.labels.tolist() == [[1, 0, 2]] and seg.means[0, 1] == -9999.0
