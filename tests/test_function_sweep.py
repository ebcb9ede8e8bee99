"""Choosing Q: sweep() against separate runs, segment(regions=N), the
smallest region size (min_size) against the plain rule, and progress over
the whole call."""

import zlib

import numpy as np
import pytest

import reference
from helpers import blocks

pytest.importorskip("vek_srm_tools.segmentation", reason="the function is built")
from vek_srm_tools import segment, sweep  # noqa: E402


def seed_of(case):
    return zlib.crc32(repr(case).encode())


def smooth(rng, shape, top, noise):
    """Blocks of random levels with noise: images whose count moves with Q."""
    return blocks(rng, shape, top, noise, 5, top)


def same_segmentation(a, b, case):
    assert a.count == b.count and a.q == b.q and a.levels == b.levels, case
    for name in ("labels", "sizes", "region_means", "means"):
        x, y = getattr(a, name), getattr(b, name)
        assert x.dtype == y.dtype, f"{case}: {name}"
        np.testing.assert_array_equal(x, y, err_msg=f"{case}: {name}")


# (case, image maker, keyword arguments of segment and sweep)
def _images():
    from skimage import data

    camera = data.camera()
    rng = np.random.default_rng(17)
    mask = np.ones((120, 140), bool)
    mask[40:60, :] = False
    floats = (smooth(rng, (60, 70), 100, 4) / 100).astype(np.float32)
    floats[5, 5] = np.nan
    return {
        "camera crop": (np.ascontiguousarray(camera[100:220, 100:240]), {}),
        "astronaut colour": (
            np.ascontiguousarray(data.astronaut()[150:250, 200:300]),
            {"channel_axis": -1},
        ),
        "uint16 12-bit volume": ((smooth(rng, (6, 30, 40), 4095, 40)).astype(np.uint16), {}),
        "int16 masked": (
            (smooth(rng, (120, 140), 1800, 30) - 1000).astype(np.int16),
            {"mask": mask},
        ),
        "float32 with NaN": (floats, {"value_range": (0.0, 1.0)}),
        "uint16 clipped to percentiles": (
            (smooth(rng, (60, 70), 4095, 40)).astype(np.uint16),
            {"value_range": ("p1", "p99")},
        ),
    }


IMAGES = [
    "camera crop",
    "astronaut colour",
    "uint16 12-bit volume",
    "int16 masked",
    "float32 with NaN",
    "uint16 clipped to percentiles",
]


@pytest.fixture(scope="module")
def images():
    return _images()


QS = [256.0, 0.5, 8, 32.0, 8.0, 2048, 1 / 16]


@pytest.mark.parametrize("name", IMAGES)
def test_sweep_counts_and_segmentations_equal_separate_runs(images, name):
    image, kwargs = images[name]
    counts = sweep(image, QS, **kwargs)
    assert [q for q, _ in counts] == [float(q) for q in QS]
    assert all(isinstance(q, float) and isinstance(c, int) for q, c in counts)
    separate = [segment(image, q, **kwargs) for q in QS]
    assert [c for _, c in counts] == [s.count for s in separate], name
    assert len({c for _, c in counts}) > 3, f"{name}: the counts should vary with Q"
    for q, got, want in zip(QS, sweep(image, QS, labels=True, **kwargs), separate):
        same_segmentation(got, want, f"{name} q={q}")


def test_sweep_of_nothing_and_of_bad_values():
    image = np.zeros((5, 6), np.uint8)
    assert sweep(image, []) == []
    for bad, error in (
        (0.0, ValueError),
        (True, TypeError),
        ("8", TypeError),
        (float("nan"), ValueError),
    ):
        with pytest.raises(error):
            sweep(image, [8.0, bad])
    with pytest.raises(TypeError):
        sweep(image, [8.0], labels="yes")


@pytest.mark.parametrize("name", IMAGES)
def test_regions_picks_the_nearest_count_it_tried(images, name):
    image, kwargs = images[name]
    lowest = segment(image, 1 / 16, **kwargs).count
    highest = segment(image, 2.0**20, **kwargs).count
    assert lowest < highest, name
    for target in (lowest + (highest - lowest) // 7, (lowest + highest) // 2):
        seg = segment(image, regions=target, **kwargs)
        case = f"{name} regions={target}"
        assert 1 / 16 <= seg.q <= 2.0**20, case
        same_segmentation(seg, segment(image, seg.q, **kwargs), case)
        assert abs(seg.count - target) <= max(2, target // 50), f"{case}: got {seg.count}"
    # At or beyond the range's ends: the count there, and beyond reach the end itself.
    fewest = segment(image, regions=1, **kwargs)
    assert fewest.count == lowest and (lowest == 1 or fewest.q == 1 / 16), name
    assert segment(image, regions=10**9, **kwargs).q == 2.0**20, name


# Eight stripes 10 apart: as Q grows the count takes the values 1, 2, 3, 4
# and then 8, nothing between. 6 lies as far from 4 as from 8: the smaller
# Q wins.
@pytest.mark.parametrize(
    "target, count", [(1, 1), (2, 2), (3, 3), (4, 4), (5, 4), (6, 4), (7, 8), (8, 8), (9, 8)]
)
def test_regions_takes_the_nearest_count(target, count):
    image = np.repeat(np.arange(0, 80, 10, dtype=np.uint8), 8).reshape(8, 8)
    seg = segment(image, regions=target)
    assert seg.count == count and seg.labels.max() == count


# --- Smallest region size -------------------------------------------------


# (case, image, channel axis, mask or None)
def _small_cases():
    rng = np.random.default_rng(23)
    noisy = rng.integers(0, 256, (14, 16)).astype(np.uint8)
    mask = rng.random((14, 16)) > 0.25
    walled = np.full((9, 9), 100, np.uint8)
    walled[4, 4] = 0  # a single pixel inside a masked ring
    ring = np.ones((9, 9), bool)
    ring[3:6, 3:6] = False
    ring[4, 4] = True
    ties = np.array(
        [[0, 0, 0, 8, 8, 8], [0, 0, 4, 4, 8, 8], [0, 0, 0, 8, 8, 8]], np.uint8
    )  # 4 is 4 from both sides
    return [
        ("noise grey", noisy, None, None),
        ("noise masked", noisy, None, mask),
        ("smooth uint16", smooth(rng, (15, 17), 3000, 200).astype(np.uint16), None, None),
        ("int16 colour", (smooth(rng, (12, 13, 3), 400, 60) - 200).astype(np.int16), -1, None),
        ("volume", smooth(rng, (4, 8, 9), 255, 50).astype(np.uint8), None, None),
        ("walled pixel", walled, None, ring),
        ("equal differences", ties, None, None),
    ]


SMALL_CASES = _small_cases()


@pytest.mark.parametrize("case, image, axis, mask", SMALL_CASES, ids=[c[0] for c in SMALL_CASES])
@pytest.mark.parametrize("k", [2, 5, 30])
def test_min_size_matches_the_plain_rule(case, image, axis, mask, k):
    q = 256.0 if case != "equal differences" else 1e6
    seg = segment(image, q, channel_axis=axis, mask=mask, min_size=k)
    want = reference.segment_channels(image, q, axis, mask=mask, min_size=k)
    got = (seg.labels, seg.count, seg.sizes, seg.region_means, seg.means)
    for name, g, w in zip(("labels", "count", "sizes", "region_means", "means"), got, want):
        np.testing.assert_array_equal(g, w, err_msg=f"{case} k={k}: {name}")
    if case == "equal differences" and k == 5:
        # The pixels of 4 join the 0 side: the smaller label of two equal ties.
        assert seg.labels.tolist() == [[1, 1, 1, 2, 2, 2], [1, 1, 1, 1, 2, 2], [1, 1, 1, 2, 2, 2]]


@pytest.mark.parametrize("k", [0, 1])
def test_min_size_zero_or_one_changes_nothing(k):
    image = np.random.default_rng(3).integers(0, 256, (30, 40, 3), dtype=np.uint8)
    same_segmentation(
        segment(image, 64.0, channel_axis=-1, min_size=k),
        segment(image, 64.0, channel_axis=-1),
        f"min_size={k}",
    )


@pytest.mark.parametrize("k", [10, 200])
@pytest.mark.parametrize("masked", [False, True])
def test_min_size_invariants_on_a_photograph(k, masked):
    from skimage import data
    from skimage.measure import label as connected

    photo = data.camera()
    mask = None
    if masked:
        mask = np.ones(photo.shape, bool)
        mask[200:260, :] = False
        mask[300:303, 300:303] = False
        mask[301, 301] = True  # one pixel with no neighbour
    before = segment(photo, 256.0, mask=mask)
    seg = segment(photo, 256.0, mask=mask, min_size=k)
    case = f"k={k} masked={masked}"
    assert seg.count < before.count, case
    segmented = photo.size if mask is None else int(mask.sum())
    assert seg.sizes.sum() == segmented and (seg.labels > 0).sum() == segmented, case
    np.testing.assert_array_equal(seg.sizes, np.bincount(seg.labels.ravel())[1:], err_msg=case)
    # Numbered by first pixel, every region connected.
    _, first = np.unique(seg.labels.ravel(), return_index=True)
    assert (np.diff(first[1:] if masked else first) > 0).all(), case
    assert connected(seg.labels, connectivity=1, background=0).max() == seg.count, case
    # Exact means.
    sums = np.bincount(seg.labels.ravel(), weights=photo.ravel().astype(np.float64))[1:]
    np.testing.assert_array_equal(seg.region_means, sums / seg.sizes, err_msg=case)
    # Below k only when walled in by masked pixels or the border.
    for small in np.flatnonzero(seg.sizes < k) + 1:
        inside = seg.labels == small
        grown = inside.copy()
        grown[1:] |= inside[:-1]
        grown[:-1] |= inside[1:]
        grown[:, 1:] |= inside[:, :-1]
        grown[:, :-1] |= inside[:, 1:]
        assert set(np.unique(seg.labels[grown])) <= {0, small}, f"{case}: region {small}"
    if masked:
        assert seg.labels[301, 301] > 0 and seg.sizes[seg.labels[301, 301] - 1] == 1, case


# --- Progress -----------------------------------------------------------------

# (case, image, keyword arguments)
PROGRESS = [
    ("grey", lambda: np.random.default_rng(1).integers(0, 256, (1500, 1500), dtype=np.uint8), {}),
    (
        "colour",
        lambda: np.random.default_rng(2).integers(0, 256, (900, 900, 3), dtype=np.uint8),
        {"channel_axis": -1},
    ),
    (
        "volume",
        lambda: np.random.default_rng(3).integers(0, 4096, (12, 300, 300), dtype=np.uint16),
        {},
    ),
    (
        "regions",
        lambda: np.random.default_rng(4).integers(0, 256, (800, 900), dtype=np.uint8),
        {"regions": 5000, "q": None},
    ),
    (
        "min_size",
        lambda: np.random.default_rng(5).integers(0, 256, (1200, 1200), dtype=np.uint8),
        {"min_size": 50},
    ),
]


@pytest.mark.parametrize("case, make, kwargs", PROGRESS, ids=[c[0] for c in PROGRESS])
def test_progress_never_decreases_and_ends_at_one(case, make, kwargs):
    kwargs = dict(kwargs)
    args = () if kwargs.pop("q", 32.0) is None else (32.0,)
    seen = []
    segment(make(), *args, progress=seen.append, **kwargs)
    assert len(seen) >= 3, f"{case}: {seen}"
    assert all(0 <= a <= b for a, b in zip(seen, seen[1:])), f"{case}: {seen}"
    assert seen[-1] == 1.0 and seen.count(1.0) == 1, f"{case}: {seen}"


def test_an_exception_from_progress_stops_the_search():
    calls = []

    def stop(done):
        calls.append(done)
        if len(calls) == 2:
            raise RuntimeError("enough")

    image = np.random.default_rng(6).integers(0, 256, (1500, 1500), dtype=np.uint8)
    with pytest.raises(RuntimeError, match="enough"):
        segment(image, regions=100, progress=stop)
    assert len(calls) == 2
