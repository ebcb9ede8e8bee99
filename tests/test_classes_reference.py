"""The module against a plain reference of the algorithm, bit for bit."""

import numpy as np
import pytest

import reference
from helpers import CLASSES, chain_row, class_id, run

SHAPES = {2: [(1, 9), (9, 1), (7, 8), (13, 11)], 3: [(1, 4, 5), (3, 4, 5), (4, 3, 6)]}

# Value ranges: many ties (a few levels), a moderate spread, and the type's
# full range (including 32-bit values above 2^31).
SPREADS = [4, 40, None]


@pytest.mark.parametrize("cls, dtype, ndim", CLASSES, ids=[class_id(c) for c in CLASSES])
@pytest.mark.parametrize("q", [1.0, 4.0, 32.0, 256.0])
def test_random_images_match_reference(cls, dtype, ndim, q):
    top = np.iinfo(dtype).max
    # One fixed seed per image, named in the failure, so that any failing
    # image can be made again on its own.
    for case, (shape, spread, repeat) in enumerate(
        (shape, spread, repeat)
        for shape in SHAPES[ndim]
        for spread in SPREADS
        for repeat in range(3)
    ):
        seed = 1000 * ndim + 100 * np.dtype(dtype).itemsize + case
        rng = np.random.default_rng(seed)
        hi = top if spread is None else spread
        img = rng.integers(0, hi, shape, dtype=dtype, endpoint=True)
        if spread is not None and top > 255:
            img = (img * (top // (4 * spread))).astype(dtype)  # same ties, wider steps
        np.testing.assert_array_equal(
            run(cls, img, q),
            reference.segment(img, q),
            err_msg=f"seed={seed} {shape} spread={spread} q={q}",
        )


@pytest.mark.parametrize("cls, dtype, ndim", CLASSES, ids=[class_id(c) for c in CLASSES])
def test_smooth_ramps_with_noise_match_reference(cls, dtype, ndim):
    """Gradual images grow large regions, where the size-capped term matters."""
    rng = np.random.default_rng(11)
    shape = (24, 26) if ndim == 2 else (4, 10, 12)
    top = float(np.iinfo(dtype).max)
    grid = np.indices(shape).sum(axis=0) / sum(shape)
    img = np.clip(grid * top * 0.8 + rng.normal(0, top * 0.02, shape), 0, top).astype(dtype)
    for q in (2.0, 32.0):
        np.testing.assert_array_equal(run(cls, img, q), reference.segment(img, q))


WIDE = [c for c in CLASSES if c[2] == 3 and c[1] != np.uint32]


@pytest.mark.parametrize("cls, dtype, ndim", WIDE, ids=[class_id(c) for c in WIDE])
def test_volumes_with_wide_planes_match_reference(cls, dtype, ndim):
    """Planes of 380 x 380 pixels hold more than 1.5 MiB of tables: the merge
    pass then also fetches the pixels' parents ahead."""
    rng = np.random.default_rng(380 + np.dtype(dtype).itemsize)
    img = rng.integers(0, 6, (2, 380, 380), dtype=dtype, endpoint=True)
    np.testing.assert_array_equal(
        run(cls, img, 32.0), reference.segment(img, 32.0), err_msg=f"{cls.__name__}"
    )


@pytest.mark.parametrize("cls, dtype, ndim", CLASSES, ids=[class_id(c) for c in CLASSES])
def test_chain_images_match_reference(cls, dtype, ndim):
    row = chain_row(50, min(int(np.iinfo(dtype).max), 10**6))
    assert row.min() >= 0 and row.max() <= np.iinfo(dtype).max
    assert (np.diff(np.abs(np.diff(row))) < 0).all()
    # The mirrored row runs its chain the other way.
    img = np.stack([row, row[::-1], row]).astype(dtype)
    if ndim == 3:
        img = np.stack([img, img[::-1]])
    for q in (0.0, 32.0):
        np.testing.assert_array_equal(run(cls, img, q), reference.segment(img, q))


@pytest.mark.parametrize("q", [8.0, 32.0])
def test_photograph_crops_match_reference(q):
    """Real image content, in every class (2-D crops, and a stack as a volume)."""
    from vek_srm_tools import SAMPLE, read_image

    photo = read_image(SAMPLE)
    crop = photo[200:236, 150:190]
    volume = np.stack([photo[300:316, 40:60], photo[302:318, 40:60], photo[304:320, 40:60]])
    for cls, dtype, ndim in CLASSES:
        scale = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009}[dtype]
        img = (crop if ndim == 2 else volume).astype(dtype) * dtype(scale)
        np.testing.assert_array_equal(run(cls, img, q), reference.segment(img, q))
