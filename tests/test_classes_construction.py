"""Constructing a segmenter: argument conversion, image checks, kept array."""

import gc
import sys
import weakref

import numpy as np
import pytest

import vek_srm
from helpers import run

U8 = vek_srm.SRM2D_u8


# Rejected images: (class, image, exception, message, standard-error line).
REJECTED = [
    (vek_srm.SRM2D_u8, np.zeros(4, np.uint8), IndexError, "invalid axis: 1 (ndim = 1)", ""),
    (vek_srm.SRM2D_u16, np.uint16(3), IndexError, "invalid axis: 1 (ndim = 0)", ""),
    (vek_srm.SRM3D_u8, np.zeros((2, 2), np.uint8), IndexError, "invalid axis: 2 (ndim = 2)", ""),
    (
        vek_srm.SRM2D_u8,
        np.zeros((2, 2, 2), np.uint8),
        RuntimeError,
        "Error: Expected 2D array",
        "Expected 2D array, but got 3\n",
    ),
    (
        vek_srm.SRM3D_u32,
        np.zeros((1, 2, 2, 2), np.uint32),
        RuntimeError,
        "Error: Expected 3D array",
        "Expected 3D array, but got 4\n",
    ),
    # Beyond the size limits: broadcast views, so the test needs no memory.
    (
        vek_srm.SRM2D_u8,
        np.broadcast_to(np.uint8(1), (20000, 20000)),
        RuntimeError,
        "Error: Image too large",
        "Expected at most 357913941 pixels, but got 400000000\n",
    ),
    (
        vek_srm.SRM3D_u8,
        np.broadcast_to(np.uint8(1), (0, 1, 2**31)),
        RuntimeError,
        "Error: Image too large",
        "Expected extents of at most 2147483647, but got 2147483648\n",
    ),
]


@pytest.mark.parametrize("cls, image, exc, message, line", REJECTED)
def test_rejected_image(capfd, cls, image, exc, message, line):
    with pytest.raises(exc) as info:
        cls(image, 32.0)
    assert str(info.value) == message
    assert capfd.readouterr() == ("", line)


def test_one_pixel_beyond_the_limit_is_refused():
    with pytest.raises(RuntimeError, match="too large"):
        U8(np.broadcast_to(np.uint8(0), (1, 357913942)), 1.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda img: U8(img, 32.0),
        lambda img: U8(image=img, Q=32.0),
        lambda img: U8(img, Q=32),
        lambda img: U8(img, np.float32(32)),
        lambda img: U8(img, type("F", (), {"__float__": lambda self: 32.0})()),
        lambda img: U8(img, type("I", (), {"__index__": lambda self: 32})()),
    ],
    ids=["positional", "keywords", "int", "numpy-scalar", "__float__", "__index__"],
)
def test_q_conversions_segment_alike(call):
    img = np.random.default_rng(1).integers(0, 256, (12, 12), dtype=np.uint8)
    s = call(img)
    s.segment()
    np.testing.assert_array_equal(s.get_result(), run(U8, img, 32.0))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((np.zeros((2, 2), np.uint8),), {}),
        ((np.zeros((2, 2), np.uint8), None), {}),
        ((np.zeros((2, 2), np.uint8), "32"), {}),
        ((np.zeros((2, 2), np.uint8), 32.0, 1), {}),
        ((), {"image": np.zeros((2, 2), np.uint8), "q": 32.0}),
        (([[1, 2], [3]], 32.0), {}),
        ((object(), 32.0), {}),
    ],
    ids=["no-Q", "None", "str", "extra", "lowercase-q", "ragged", "object"],
)
def test_argument_mismatch_is_type_error(capfd, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        U8(*args, **kwargs)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "q, expected",
    [
        (0.0, [[85, 85, 85]]),  # infinite bound: everything merges
        (True, [[0, 255, 0]]),  # Q = 1: 255 apart is beyond the bound
        (-1.0, [[0, 255, 0]]),  # negative bound: nothing merges
        (float("inf"), [[0, 255, 0]]),  # zero bound: only differences below 0
        (float("nan"), [[0, 255, 0]]),  # NaN bound: no test passes
    ],
)
def test_q_is_not_validated_and_follows_ieee(q, expected):
    assert run(U8, np.array([[0, 255, 0]], np.uint8), q).tolist() == expected


def test_float_image_is_cast_like_numpy():
    np.testing.assert_array_equal(run(U8, np.array([[1.7, 2.2]]), 1.0), [[1, 1]])
    # A large Q merges nothing, so the cast values show through.
    assert run(U8, np.array([[1.7, 2.2]]), 1e12).tolist() == [[1, 2]]


def test_nested_list_is_an_image():
    out = run(vek_srm.SRM2D_u16, [[1, 1, 1], [5000, 5000, 5000]], 32.0)
    assert out.dtype == np.uint16 and out.shape == (2, 3)


def test_contiguous_input_is_kept_without_copy():
    img = np.zeros((4, 4), np.uint8)
    s = U8(img, 32.0)
    img[:] = 200  # changed after construction, before segmenting
    s.segment()
    assert (s.get_result() == 200).all()


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a.T,
        lambda a: a[:, ::2],
        lambda a: a[::-1, ::-1],
        lambda a: np.frombuffer(
            b"\0" + a.astype(np.uint16).tobytes(), np.uint16, offset=1
        ).reshape(a.shape),
    ],
    ids=["transposed", "strided", "reversed", "misaligned"],
)
def test_views_are_segmented_as_they_show(view):
    base = np.random.default_rng(2).integers(0, 4, (6, 8), dtype=np.uint8)
    shown = view(base)
    cls = vek_srm.SRM2D_u16 if shown.dtype == np.uint16 else U8
    np.testing.assert_array_equal(run(cls, shown, 4.0), run(cls, np.ascontiguousarray(shown), 4.0))


def test_converted_temporary_stays_alive():
    s = U8(np.arange(12, dtype=np.float64).reshape(3, 4), 1e6)
    gc.collect()
    s.segment()
    np.testing.assert_array_equal(s.get_result(), np.arange(12).reshape(3, 4))


def test_kept_array_is_released_with_its_object():
    img = np.zeros((3, 3), np.uint8)
    before = sys.getrefcount(img)
    s = U8(img, 32.0)
    assert sys.getrefcount(img) == before + 1
    del s
    assert sys.getrefcount(img) == before
    ref = weakref.ref(img)
    del img
    assert ref() is None
