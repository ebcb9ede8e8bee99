"""Whatever a caller passes, the module answers with a result or with the
exception its rules name: never a crash, never a stray line of output."""

import warnings

import numpy as np
import pytest

import reference
import vek_srm
from helpers import CLASSES

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

MISMATCH = "incompatible constructor arguments"


def converted(obj, dtype):
    """What NumPy's forced cast makes of obj, or None where NumPy refuses."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.array(obj, dtype=dtype)
        except TypeError, ValueError, OverflowError:
            return None


def check_call(capfd, cls, dtype, ndim, obj, q):
    """Calls the class as a user would and checks the outcome against the rules."""
    capfd.readouterr()
    image = converted(obj, dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if image is None:
            with pytest.raises(TypeError, match=MISMATCH):
                cls(obj, q)
            assert capfd.readouterr() == ("", "")
            return
        if image.ndim < ndim:
            with pytest.raises(IndexError) as info:
                cls(obj, q)
            assert str(info.value) == f"invalid axis: {ndim - 1} (ndim = {image.ndim})"
            assert capfd.readouterr() == ("", "")
            return
        if image.ndim > ndim:
            with pytest.raises(RuntimeError) as info:
                cls(obj, q)
            assert str(info.value) == f"Error: Expected {ndim}D array"
            assert capfd.readouterr() == ("", f"Expected {ndim}D array, but got {image.ndim}\n")
            return
        s = cls(obj, q)
    assert not s.get_result().any()
    assert s.segment() is None
    out = s.get_result()
    np.testing.assert_array_equal(out, reference.segment(image, float(q)))
    assert out.dtype == dtype and out.flags.c_contiguous
    assert capfd.readouterr() == ("", "")


# Every dtype family NumPy has, in both byte orders where that means anything.
DTYPES = [np.dtype(c) for c in "?bBhHiIlLqQefdgFDG"]
DTYPES += [d.newbyteorder() for d in DTYPES if d.itemsize > 1]


@st.composite
def array_inputs(draw, ndim):
    """Arrays of any dtype and 0 to 4 dimensions, mostly the class's own
    number, as plain arrays or as odd views."""
    dtype = draw(st.sampled_from(DTYPES))
    dims = draw(st.sampled_from([0, 1, ndim, ndim, ndim, ndim, ndim + 1, 4]))
    shape = draw(hnp.array_shapes(min_dims=dims, max_dims=dims, min_side=0, max_side=6))
    # Floats stay within 0..255: NumPy's own casts of negative or too large
    # floats to unsigned integers are undefined in C and may differ between
    # its loops, which would make the expected image itself uncertain.
    real = st.floats(0, 255, width=min(64, 8 * dtype.itemsize // (2 if dtype.kind == "c" else 1)))
    elements = {"f": real, "c": st.builds(complex, real, real)}.get(dtype.kind)
    a = draw(hnp.arrays(dtype, shape, elements=elements))
    view = draw(
        st.sampled_from(["plain", "transposed", "reversed", "read-only", "broadcast", "strided"])
    )
    if view == "transposed":
        a = a.T
    elif view == "reversed":
        a = a[(slice(None, None, -1),) * a.ndim]
    elif view == "read-only":
        a.flags.writeable = False
    elif view == "broadcast" and a.ndim:
        a = np.broadcast_to(a[..., :1], a.shape)
    elif view == "strided" and a.ndim:
        a = a[..., ::2]
    return a


@st.composite
def q_values(draw):
    return draw(
        st.one_of(
            st.floats(allow_nan=True, allow_infinity=True),
            st.integers(-(10**6), 10**6),
            st.booleans(),
            st.sampled_from([np.float32(8), np.int64(3), np.float64(1e300), 0.0, -0.0]),
        )
    )


@pytest.mark.parametrize("cls, dtype, ndim", CLASSES, ids=[c[0].__name__ for c in CLASSES])
@settings(
    max_examples=100,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(data=st.data())
def test_any_array_and_q(capfd, cls, dtype, ndim, data):
    obj = data.draw(array_inputs(ndim), label="image")
    q = data.draw(q_values(), label="Q")
    check_call(capfd, cls, dtype, ndim, obj, q)


@settings(
    max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    obj=st.recursive(
        st.integers(-300, 300) | st.floats(-1e3, 1e3) | st.booleans(),
        lambda inner: st.lists(inner, max_size=4),
        max_leaves=30,
    )
)
def test_any_nested_list(capfd, obj):
    check_call(capfd, vek_srm.SRM2D_u8, np.uint8, 2, obj, 16.0)


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


NAMED = {
    "none": None,
    "string": "image",
    "bytes": b"\x01\x02\x03",
    "bytearray": bytearray(b"\x01\x02"),
    "memoryview 2-D": memoryview(np.arange(6, dtype=np.uint8).reshape(2, 3)),
    "memoryview 1-D": memoryview(b"abc"),
    "numpy scalar": np.uint8(7),
    "ragged": [[1, 2, 3], [4, 5]],
    "object array": np.array([[1, "x"], [None, 2.5]], dtype=object),
    "object ints": np.array([[1, 2], [3, 4]], dtype=object),
    "structured": np.zeros((2, 2), dtype=[("a", "u1"), ("b", "f4")]),
    "datetime": np.array([["2020-01-01", "2021-06-30"]], dtype="M8[D]"),
    "timedelta": np.array([[1, 2], [3, 4]], dtype="m8[s]"),
    "strings": np.array([["1", "2"], ["3", "x"]]),
    "numeric strings": np.array([["1", "2"], ["3", "4"]]),
    "huge ints": [[2**70, 1]],
    "negative ints": [[-1, 5]],
    "nan floats": np.array([[np.nan, np.inf], [-np.inf, 1.0]]),
}


@pytest.mark.parametrize("name", NAMED)
@pytest.mark.parametrize(
    "cls, dtype, ndim", CLASSES[:3] + CLASSES[3:4], ids=[c[0].__name__ for c in CLASSES[:4]]
)
def test_named_inputs(capfd, name, cls, dtype, ndim):
    check_call(capfd, cls, dtype, ndim, NAMED[name], 32.0)


@pytest.mark.parametrize("q", [None, "32", RaisingFloat(), [32.0], object(), 1j])
def test_unusable_q_is_an_argument_mismatch(capfd, q):
    with pytest.raises(TypeError, match=MISMATCH):
        vek_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), q)
    assert capfd.readouterr() == ("", "")
