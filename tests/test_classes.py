"""Segmenting and reading the result, end to end, for all six classes."""

import numpy as np
import pytest

import vek_srm
from helpers import run


def shaped(ndim, rows):
    """A 2-D array as given, or the same as a one-slice volume."""
    a = np.array(rows)
    return a if ndim == 2 else a[np.newaxis]


def test_result_before_segment_is_zeros(segmenter):
    cls, dtype, ndim = segmenter
    shape = (3, 4) if ndim == 2 else (2, 3, 4)
    out = cls(np.full(shape, 9, dtype), 32.0).get_result()
    assert out.dtype == dtype and out.shape == shape
    assert not out.any()


def test_result_layout(segmenter):
    cls, dtype, ndim = segmenter
    shape = (5, 7) if ndim == 2 else (2, 5, 7)
    s = cls(np.ones(shape, dtype), 32.0)
    assert s.segment() is None
    out = s.get_result()
    size = np.dtype(dtype).itemsize
    assert out.shape == shape
    assert out.strides == tuple(size * int(np.prod(shape[i + 1 :])) for i in range(ndim))
    assert out.flags.c_contiguous and out.flags.owndata and out.flags.writeable


def test_uniform_image_is_one_region(segmenter):
    cls, dtype, ndim = segmenter
    img = np.full((4, 4) if ndim == 2 else (3, 4, 4), 7, dtype)
    np.testing.assert_array_equal(run(cls, img), img)


@pytest.mark.parametrize(
    "rows, q, expected",
    [
        # Slot 0 (pixels 0, 1) is decided first and merges to mean 11; pixel 2
        # then joins the grown region: (2 * 11 + 14) / 3 = 12.
        ([[10, 12, 14]], 32.0, [[12, 12, 12]]),
        # Means are truncated toward zero, not rounded.
        ([[10, 13]], 32.0, [[11, 11]]),
        ([[10], [13]], 32.0, [[11], [11]]),
        # A large Q merges nothing.
        ([[10, 12, 14]], 1e30, [[10, 12, 14]]),
    ],
    ids=["row-ties", "truncation", "column", "no-merge"],
)
def test_small_images(segmenter, rows, q, expected):
    cls, dtype, ndim = segmenter
    out = run(cls, shaped(ndim, rows).astype(dtype), q)
    np.testing.assert_array_equal(out, shaped(ndim, expected))


@pytest.mark.parametrize("shape2, shape3", [((1, 1), (1, 1, 1)), ((0, 7), (2, 0, 7))])
def test_tiny_and_empty_images(segmenter, shape2, shape3):
    cls, dtype, ndim = segmenter
    img = np.full(shape2 if ndim == 2 else shape3, 5, dtype)
    out = run(cls, img)
    assert out.shape == img.shape
    np.testing.assert_array_equal(out, img)


@pytest.mark.parametrize("cls", [vek_srm.SRM2D_u32, vek_srm.SRM3D_u32])
def test_32_bit_values_above_2_to_the_31(cls):
    ndim = 2 if cls is vek_srm.SRM2D_u32 else 3
    top = np.full((3, 3) if ndim == 2 else (2, 3, 3), 4294967295, np.uint32)
    np.testing.assert_array_equal(run(cls, top), top)
    pair = shaped(ndim, [[3000000000, 3000000001]]).astype(np.uint32)
    np.testing.assert_array_equal(run(cls, pair), np.full_like(pair, 3000000000))


def test_repeated_segment_and_results_are_independent(segmenter):
    cls, dtype, ndim = segmenter
    rng = np.random.default_rng(5)
    img = rng.integers(0, 6, (9, 11) if ndim == 2 else (3, 5, 6)).astype(dtype)
    s = cls(img, 8.0)
    s.segment()
    first = s.get_result()
    s.segment()
    s.segment()
    second = s.get_result()
    assert first is not second
    np.testing.assert_array_equal(first, second)
    second[...] = 1
    img[...] = 0  # the caller's array was kept without a copy
    third = s.get_result()
    np.testing.assert_array_equal(third, first)
    s.segment()
    assert not s.get_result().any()
