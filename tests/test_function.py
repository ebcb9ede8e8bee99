"""vek_srm_tools.segment against the plain reference, bit for bit, and the
invariants of its labels on real photographs.

The reference's own tests come first: with one channel it must agree with
the grey reference and with the six classes, so that comparing the function
with it means something.
"""

import threading
import zlib

import numpy as np
import pytest

import reference
from helpers import CLASSES, class_id, run, run_threads


@pytest.fixture(scope="module")
def segment():
    # Imported here and not at the top so that this file collects, and the
    # reference's own tests run, wherever the function is missing.
    from vek_srm_tools import segment

    return segment


def seed_of(case):
    """A fixed seed per case; str hashes change from run to run."""
    return zlib.crc32(repr(case).encode())


def as_tuple(seg):
    return seg.labels, seg.count, seg.sizes, seg.region_means, seg.means


FIELDS = ("labels", "count", "sizes", "region_means", "means")


def assert_same(got, want, case):
    """Two (labels, count, sizes, region_means, means) results are equal bit
    for bit, dtypes and shapes included."""
    for name, g, w in zip(FIELDS, got, want):
        if name == "count":
            assert isinstance(g, int) and g == w, f"{case}: count {g!r} != {w}"
            continue
        g = np.asarray(g)
        assert g.dtype == w.dtype and g.shape == w.shape, (
            f"{case}: {name} is {g.dtype}{g.shape}, expected {w.dtype}{w.shape}"
        )
        np.testing.assert_array_equal(g, w, err_msg=f"{case}: {name}")


def check(segment, image, q, channel_axis, case):
    want = reference.segment_channels(image, q, channel_axis)
    got = as_tuple(segment(image, q, channel_axis=channel_axis))
    assert_same(got, want, case)


def random_image(rng, dtype, shape, spread):
    """spread None: the type's full range; else that many + 1 levels, spaced
    widely in the wider types so that ties stay ties but differences are big."""
    top = int(np.iinfo(dtype).max)
    if spread is None:
        return rng.integers(0, top, shape, dtype=dtype, endpoint=True)
    img = rng.integers(0, spread, shape, dtype=dtype, endpoint=True)
    return (img * (top // (4 * spread) if top > 255 else 1)).astype(dtype)


def with_channels(grey_shape, channels, axis):
    """The array shape for a spatial shape with `channels` inserted at `axis`."""
    if channels is None:
        return tuple(grey_shape)
    shape = list(grey_shape)
    position = axis if axis >= 0 else len(shape) + 1 + axis
    shape.insert(position, channels)
    return tuple(shape)


def photo_crop(name, rows, cols):
    from skimage import data

    return np.ascontiguousarray(getattr(data, name)()[rows, cols])


SCALE = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009}


# --- The reference itself -------------------------------------------------


@pytest.mark.parametrize("cls, dtype, ndim", CLASSES, ids=[class_id(c) for c in CLASSES])
def test_reference_with_one_channel_is_the_grey_algorithm(cls, dtype, ndim):
    """With the type's levels and running means, grey and one channel on
    either end give the classes' results and the grey reference's, and the
    same regions."""
    rng = np.random.default_rng(seed_of(cls.__name__))
    shapes = [(7, 8), (1, 9), (13, 11)] if ndim == 2 else [(3, 4, 5), (1, 5, 4)]
    for shape in shapes:
        for spread in (4, 40, None):
            for q in (2.0, 32.0):
                case = f"{cls.__name__} {shape} spread={spread} q={q}"
                img = random_image(rng, dtype, shape, spread)
                grey = reference.segment_channels(img, q, levels="dtype", running=True)
                np.testing.assert_array_equal(grey[4], run(cls, img, q), err_msg=case)
                np.testing.assert_array_equal(grey[4], reference.segment(img, q), err_msg=case)
                for axis in (0, -1):
                    one = reference.segment_channels(
                        np.expand_dims(img, axis), q, axis, levels="dtype", running=True
                    )
                    labels, count, sizes, region_means, means = one
                    assert_same(
                        (labels, count, sizes, region_means[:, 0], np.squeeze(means, axis)),
                        grey,
                        f"{case} axis={axis}",
                    )


@pytest.mark.parametrize("channels", [2, 3, 5])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
def test_reference_with_equal_channels_is_the_grey_algorithm(dtype, channels):
    """Equal channels have the grey key and pass the grey test in every channel."""
    rng = np.random.default_rng(seed_of((dtype.__name__, channels)))
    for shape in [(9, 10), (3, 4, 6)]:
        for spread in (4, None):
            case = f"{dtype.__name__} {shape} spread={spread} C={channels}"
            img = random_image(rng, dtype, shape, spread)
            labels, count, sizes, region_means, means = reference.segment_channels(
                np.stack([img] * channels, axis=-1), 16.0, -1
            )
            grey = reference.segment_channels(img, 16.0)
            assert_same((labels, count, sizes), grey[:3], case)
            for c in range(channels):
                np.testing.assert_array_equal(region_means[:, c], grey[3], err_msg=case)
                np.testing.assert_array_equal(means[..., c], grey[4], err_msg=case)


def test_reference_channel_order_does_not_matter():
    rng = np.random.default_rng(5)
    img = random_image(rng, np.uint8, (10, 12, 3), None)
    order = [2, 0, 1]
    a = reference.segment_channels(img, 32.0, -1)
    b = reference.segment_channels(img[..., order], 32.0, -1)
    assert_same(b, (a[0], a[1], a[2], a[3][:, order], a[4][..., order]), "permuted channels")
    assert a[1] > 1, "the image should not collapse into one region"


# --- Both the reference and the function --------------------------------


@pytest.fixture(params=["reference", "function"])
def implementation(request):
    if request.param == "reference":
        return lambda image, q, channel_axis=None: reference.segment_channels(
            image, q, channel_axis
        )
    segment = request.getfixturevalue("segment")
    return lambda image, q, channel_axis=None: as_tuple(
        segment(image, q, channel_axis=channel_axis)
    )


# Two uint8 pixels side by side, two channels, q = 32: the bound for two
# single pixels in a 2-pixel image is 0.1 * 65536 / 64 * 2 * (ln 2 + 2 ln 12),
# about 1159, so a channel difference of 34 passes and 35 does not.
@pytest.mark.parametrize(
    "right, merged",
    [
        ((30, 30), True),  # each channel passes though their sum of squares would not
        ((34, 0), True),
        ((0, 35), False),  # one failing channel is enough to keep them apart
        ((34, 35), False),
        ((255, 0), False),
    ],
    ids=str,
)
def test_every_channel_must_pass(implementation, right, merged):
    img = np.array([[[0, 0], right]], dtype=np.uint8)
    labels, count, sizes, region_means, means = implementation(img, 32.0, -1)
    if merged:
        assert count == 1 and labels.tolist() == [[1, 1]] and sizes.tolist() == [2]
        assert region_means.tolist() == [[right[0] / 2, right[1] / 2]]
        assert means.tolist() == [[[right[0] // 2, right[1] // 2]] * 2]
    else:
        assert count == 2 and labels.tolist() == [[1, 2]] and sizes.tolist() == [1, 1]
        np.testing.assert_array_equal(means, img)


def test_pairs_are_ordered_by_their_largest_channel_difference(implementation):
    """Pixels (0,0) (6,6) (14,6) at q = 400: the left pair has the smaller
    largest difference (6 < 8) though the larger sum (12 > 8), so it merges
    first, and the merged mean (3,3) is then too far from (14,6). Taken the
    other way round, the right pair would merge first and keep (0,0) apart."""
    img = np.array([[[0, 0], [6, 6], [14, 6]]], dtype=np.uint8)
    scale = 0.1 * 256 * 256 / 800
    log_term = 2 * np.log(18)
    single = scale * 2 * (np.log(2) + log_term)
    single_and_pair = scale * ((np.log(2) + log_term) + (2 * np.log(3) + log_term) / 2)
    assert 8**2 < single and 10**2 > single_and_pair and 11**2 > single_and_pair
    labels, count, sizes, region_means, means = implementation(img, 400.0, -1)
    assert labels.tolist() == [[1, 1, 2]], labels.tolist()
    assert region_means.tolist() == [[3.0, 3.0], [14.0, 6.0]]


# --- The function against the reference ----------------------------------

# (spatial shape, channels, channel axis): grey, one channel, channels first,
# last, in the middle, and negative axes.
LAYOUTS = [
    ((7, 8), None, None),
    ((1, 9), None, None),
    ((9, 1), None, None),
    ((7, 8), 1, -1),
    ((7, 8), 2, 0),
    ((6, 7), 3, -1),
    ((6, 7), 3, 1),
    ((5, 6), 4, -2),
    ((6, 5), 2, 2),
    ((3, 4, 5), None, None),
    ((1, 4, 5), None, None),
    ((3, 4, 5), 1, 0),
    ((3, 4, 5), 2, -1),
    ((2, 4, 5), 3, 1),
    ((3, 3, 4), 4, 2),
    ((2, 3, 5), 3, -3),
]


def layout_id(layout):
    shape, channels, axis = layout
    return "x".join(map(str, shape)) + ("" if channels is None else f"-C{channels}@{axis}")


@pytest.mark.parametrize("layout", LAYOUTS, ids=layout_id)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
def test_random_images_match_reference(segment, dtype, layout):
    spatial, channels, axis = layout
    shape = with_channels(spatial, channels, axis)
    rng = np.random.default_rng(seed_of((dtype.__name__, layout)))
    for spread in (1, 4, 40, None):
        for q in (1.0, 8.0, 64.0):
            for trial in range(2):
                img = random_image(rng, dtype, shape, spread)
                check(
                    segment,
                    img,
                    q,
                    axis,
                    f"{dtype.__name__} {layout_id(layout)} spread={spread} q={q} #{trial}",
                )


@pytest.mark.parametrize("channels", [7, 16])
def test_many_channels_match_reference(segment, channels):
    rng = np.random.default_rng(channels)
    for dtype in (np.uint8, np.uint16):
        for spread in (3, None):
            img = random_image(rng, dtype, (6, 7, channels), spread)
            check(segment, img, 8.0, -1, f"{dtype.__name__} C={channels} spread={spread}")


@pytest.mark.parametrize("channels", [None, 3])
def test_volumes_with_wide_planes_match_reference(segment, channels):
    """Planes holding more than 1.5 MiB of tables, where the merge pass also
    fetches the pixels' parents ahead: 2 x 380 x 380 grey, 2 x 250 x 250
    colour."""
    rng = np.random.default_rng(380)
    side = 380 if channels is None else 250
    img = random_image(rng, np.uint8, with_channels((2, side, side), channels, -1), 6)
    check(segment, img, 32.0, None if channels is None else -1, f"wide planes C={channels}")


def test_full_range_32_bit_values_match_reference(segment):
    """Values above 2^31, differences near 2^32, and channels that disagree."""
    rng = np.random.default_rng(32)
    top = 2**32 - 1
    for case in range(6):
        img = rng.choice(
            np.array([0, 1, 2**31 - 1, 2**31, 2**31 + 1, top - 1, top], dtype=np.uint32), (5, 6, 3)
        )
        check(segment, img, 4.0, -1, f"extremes #{case}")
        check(segment, img[..., 0], 4.0, None, f"extremes grey #{case}")
    img = rng.integers(2**31, top, (4, 4, 5), dtype=np.uint32, endpoint=True)
    check(segment, img, 1000.0, None, "upper half 3-D")


VIEWS = {
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "little-endian": lambda a: a.astype(a.dtype.newbyteorder("<")),
    "strided": lambda a: np.repeat(np.repeat(a, 2, 0), 3, 1)[::2, ::3],
    "reversed": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "transposed": lambda a: np.ascontiguousarray(a.swapaxes(0, 1)).swapaxes(0, 1),
    "fortran": np.asfortranarray,
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
    "channel-strided": lambda a: np.repeat(a, 2, -1)[..., ::2],
}


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
def test_any_byte_order_and_layout_give_the_same_result(segment, dtype, view):
    rng = np.random.default_rng(seed_of((dtype.__name__, view)))
    for channels, axis in ((None, None), (3, -1), (2, 0)):
        img = random_image(rng, dtype, with_channels((6, 7), channels, axis), 30)
        seen = VIEWS[view](img)
        np.testing.assert_array_equal(seen, img)
        case = f"{dtype.__name__} {view} C={channels}@{axis}"
        # Always against the native, contiguous image: a view must not change
        # what is segmented, and means come back in native byte order.
        want = reference.segment_channels(img, 8.0, axis)
        got = as_tuple(segment(seen, 8.0, channel_axis=axis))
        assert_same(got, want, case)
        if view == "read-only":
            assert not seen.flags.writeable


@pytest.mark.parametrize("name", ["astronaut", "chelsea"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
def test_colour_photograph_crops_match_reference(segment, name, dtype):
    crop = photo_crop(name, slice(120, 150), slice(160, 196)).astype(dtype) * dtype(SCALE[dtype])
    for q in (8.0, 32.0):
        check(segment, crop, q, -1, f"{name} {dtype.__name__} q={q}")
    check(segment, np.moveaxis(crop, -1, 0), 32.0, 0, f"{name} {dtype.__name__} channels first")
    volume = np.stack([crop[:12, :14], crop[2:14, 1:15], crop[4:16, 2:16]])
    check(segment, volume, 32.0, -1, f"{name} {dtype.__name__} volume")


@pytest.mark.parametrize("cls, dtype, ndim", CLASSES, ids=[class_id(c) for c in CLASSES])
def test_grey_results_are_the_classes_results(segment, cls, dtype, ndim):
    """With levels="dtype", the regions the classes find: the function's
    labels are the reference's, whose running means are the classes'
    results bit for bit; its means are the exact ones."""
    rng = np.random.default_rng(seed_of(cls.__name__))
    photo = photo_crop("camera", slice(200, 240), slice(150, 196)).astype(dtype) * dtype(
        SCALE[dtype]
    )
    images = [
        photo if ndim == 2 else np.stack([photo[:20, :24], photo[3:23, 2:26], photo[6:26, 4:28]])
    ]
    images += [
        random_image(rng, dtype, (12, 13) if ndim == 2 else (3, 5, 6), s) for s in (4, None)
    ]
    for k, img in enumerate(images):
        for q in (4.0, 32.0):
            case = f"{cls.__name__} image {k} q={q}"
            seg = segment(img, q, levels="dtype")
            running = reference.segment_channels(img, q, levels="dtype", running=True)
            np.testing.assert_array_equal(running[4], run(cls, img, q), err_msg=case)
            np.testing.assert_array_equal(seg.labels, running[0], err_msg=case)
            assert seg.means.dtype == dtype and seg.levels == 1 << (8 * img.itemsize), case
            assert_same(as_tuple(seg), reference.segment_channels(img, q, levels="dtype"), case)


# --- Labels on whole photographs ------------------------------------------


def label_means(labels, count, image, channel_axis):
    pixels = image[..., None] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    flat = labels.ravel()
    columns = [
        np.bincount(flat, weights=pixels[..., c].ravel().astype(np.float64), minlength=count + 1)[
            1:
        ]
        for c in range(pixels.shape[-1])
    ]
    sums = np.stack(columns, axis=-1)
    means = sums / np.bincount(flat, minlength=count + 1)[1:, None]
    return means[:, 0] if channel_axis is None else means


def photograph(name):
    """(image, channel axis) of a whole photograph, in several layouts and types."""
    from skimage import data

    astronaut, chelsea = data.astronaut(), data.chelsea()
    return {
        "astronaut colour": lambda: (astronaut, -1),
        "astronaut channels first uint16": lambda: (
            np.moveaxis(astronaut, -1, 0).astype(np.uint16) * 257,
            0,
        ),
        "chelsea colour": lambda: (chelsea, -1),
        "camera grey": lambda: (data.camera(), None),
        "astronaut grey uint32": lambda: (astronaut[..., 1].astype(np.uint32) * 16843009, None),
        "chelsea colour volume": lambda: (
            np.stack([chelsea[:100, :120], chelsea[5:105, 7:127], chelsea[10:110, 14:134]]),
            -1,
        ),
    }[name]()


PHOTOGRAPHS = [
    "astronaut colour",
    "astronaut channels first uint16",
    "chelsea colour",
    "camera grey",
    "astronaut grey uint32",
    "chelsea colour volume",
]


@pytest.mark.parametrize("q", [8.0, 64.0])
@pytest.mark.parametrize("name", PHOTOGRAPHS)
def test_label_invariants_on_photographs(segment, name, q):
    from skimage.measure import label, regionprops

    image, axis = photograph(name)
    case = f"{name} q={q}"
    seg = segment(image, q, channel_axis=axis)
    spatial = image.shape if axis is None else np.delete(image.shape, axis)
    count, labels, sizes = seg.count, seg.labels, seg.sizes
    assert labels.dtype == np.int32 and labels.shape == tuple(spatial), case
    assert sizes.dtype == np.int64 and sizes.shape == (count,), case
    assert seg.region_means.dtype == np.float64, case
    assert seg.means.shape == image.shape and seg.means.dtype == image.dtype, case
    assert 1 < count < labels.size, f"{case}: {count} regions"

    # Regions numbered in the order of their first pixel, sizes by label.
    flat = labels.ravel()
    values, first = np.unique(flat, return_index=True)
    np.testing.assert_array_equal(values, np.arange(1, count + 1), err_msg=case)
    assert (np.diff(first) > 0).all(), f"{case}: labels not numbered by first pixel"
    np.testing.assert_array_equal(sizes, np.bincount(flat)[1:], err_msg=case)
    assert sizes.sum() == labels.size, case

    # Exact means, and every pixel its region's means truncated.
    np.testing.assert_allclose(
        seg.region_means, label_means(labels, count, image, axis), rtol=1e-9, atol=0, err_msg=case
    )
    expected = np.trunc(seg.region_means[labels - 1]).astype(image.dtype)
    if axis is not None:
        expected = np.moveaxis(expected, -1, axis)
    np.testing.assert_array_equal(seg.means, expected, err_msg=case)

    # Every region connected: relabelling by connectivity splits none.
    assert label(labels, connectivity=1).max() == count, f"{case}: a region is not connected"

    props = regionprops(labels)
    assert [p.label for p in props] == list(range(1, count + 1)), case
    assert [p.area for p in props] == sizes.tolist(), case


# --- Refused input ----------------------------------------------------------

# (make, words the message must hold: what was given and what would work)
BAD_DTYPES = {
    "bool": (lambda: np.eye(6, 8, dtype=bool), ("bool", "uint8", "mask")),
    "uint64": (lambda: np.arange(48, dtype=np.uint64).reshape(6, 8), ("uint64", "uint32")),
    "int64": (lambda: np.arange(48, dtype=np.int64).reshape(6, 8), ("int64", "int32", "float64")),
    "float16": (lambda: np.ones((6, 8), np.float16), ("float16", "float32", "value_range")),
    "object": (lambda: np.arange(48).reshape(6, 8).astype(object), ("object", "uint8")),
    "complex": (lambda: np.ones((6, 8), np.complex64), ("complex64", "value_range")),
    "float64 without a range": (
        lambda: np.linspace(0, 1, 48).reshape(6, 8),
        ("float64", "value_range"),
    ),
    "float32 without a range": (
        lambda: np.full((6, 8), 7, np.float32),
        ("float32", "value_range"),
    ),
}


@pytest.mark.parametrize("channel_axis", [None, -1])
@pytest.mark.parametrize("case", BAD_DTYPES)
def test_other_pixel_types_are_refused(segment, case, channel_axis, capfd):
    make, words = BAD_DTYPES[case]
    image = make()
    if channel_axis is not None:
        image = np.stack([image] * 3, axis=-1)
    with pytest.raises(TypeError) as info:
        segment(image, 32.0, channel_axis=channel_axis)
    message = str(info.value)
    for word in words:
        assert word in message, f"{case}: {word} missing from {message!r}"
    assert capfd.readouterr() == ("", ""), case


@pytest.mark.parametrize(
    "q", [0.0, -1.0, -0.0, float("nan"), float("inf"), -float("inf")], ids=repr
)
def test_q_must_be_finite_and_positive(segment, q, capfd):
    for image, axis in ((np.zeros((4, 5), np.uint8), None), (np.zeros((4, 5, 3), np.uint16), -1)):
        with pytest.raises(ValueError):
            segment(image, q, channel_axis=axis)
    assert capfd.readouterr() == ("", "")


# (case, array shape, channel axis, exception, text the message must hold)
SHAPE_ERRORS = [
    ("1-D", (9,), None, ValueError, None),
    ("0-D", (), None, ValueError, None),
    ("4-D", (2, 3, 4, 5), None, ValueError, "segment each time point of a series on its own"),
    ("1-D with channels", (9, 3), -1, ValueError, None),
    ("4-D with channels", (2, 3, 4, 5, 3), -1, ValueError, "each time point"),
    ("no channels", (5, 6, 0), -1, ValueError, None),
    ("17 channels", (5, 6, 17), -1, ValueError, "16"),
    ("17 channels first", (17, 5, 6), 0, ValueError, "16"),
    ("a grey picture as channels", (5, 512), -1, ValueError, "a 2-D array is a grey image"),
    ("axis too large", (5, 6, 3), 3, np.exceptions.AxisError, None),
    ("axis too negative", (5, 6, 3), -4, np.exceptions.AxisError, None),
]


@pytest.mark.parametrize(
    "name, shape, axis, error, text", SHAPE_ERRORS, ids=[s[0] for s in SHAPE_ERRORS]
)
def test_shapes_and_channel_counts_outside_the_limits_are_refused(
    segment, name, shape, axis, error, text, capfd
):
    with pytest.raises(error) as info:
        segment(np.zeros(shape, np.uint8), 32.0, channel_axis=axis)
    if text is not None:
        assert text in str(info.value), f"{name}: {text} missing from {info.value}"
    assert capfd.readouterr() == ("", ""), name


def test_nothing_is_printed(segment, capfd):
    rng = np.random.default_rng(9)
    segment(rng.integers(0, 255, (40, 50, 3), dtype=np.uint8), 32.0, channel_axis=-1)
    segment(rng.integers(0, 65535, (5, 20, 30), dtype=np.uint16), 2.0)
    assert capfd.readouterr() == ("", "")


# --- Threads ----------------------------------------------------------------


def test_threads_match_sequential_results(segment):
    rng = np.random.default_rng(4)
    from skimage import data

    photo = data.astronaut()
    images = []
    for i in range(8):
        if i % 2:
            images.append((random_image(rng, np.uint16, (160, 170, 3), 50), -1))
        else:
            images.append((np.ascontiguousarray(photo[i * 30 : i * 30 + 200, 40:260]), -1))
    images[3] = (images[3][0][..., 0].copy(), None)
    expected = [as_tuple(segment(img, 16.0, channel_axis=axis)) for img, axis in images]
    results = [None] * len(images)

    def work(t):
        for k in (2 * t, 2 * t + 1):
            img, axis = images[k]
            results[k] = as_tuple(segment(img, 16.0, channel_axis=axis))

    run_threads(work, 4)
    for k, (got, want) in enumerate(zip(results, expected)):
        assert_same(got, want, f"image {k}")


def assert_valid(seg, image, channel_axis, case):
    """What holds for any image, whatever values the pixels had."""
    spatial = image.shape if channel_axis is None else np.delete(image.shape, channel_axis)
    labels = seg.labels
    assert labels.shape == tuple(spatial) and labels.dtype == np.int32, case
    assert labels.min() == 1 and labels.max() == seg.count, case
    np.testing.assert_array_equal(seg.sizes, np.bincount(labels.ravel())[1:], err_msg=case)
    assert seg.sizes.sum() == labels.size and (seg.sizes > 0).all(), case
    assert seg.means.shape == image.shape and seg.means.dtype == image.dtype, case
    top = np.iinfo(image.dtype).max
    assert np.isfinite(seg.region_means).all(), case
    assert (seg.region_means >= 0).all() and (seg.region_means <= top).all(), case


@pytest.mark.parametrize(
    "dtype, channels, channel_axis",
    [(np.uint16, 3, -1), (np.uint8, None, None), (np.uint32, 2, 0)],
    ids=["uint16-C3", "uint8-grey", "uint32-C2-first"],
)
def test_writing_into_the_input_during_a_call_is_harmless(segment, dtype, channels, channel_axis):
    rng = np.random.default_rng(seed_of(dtype.__name__))
    shape = with_channels((300, 320), channels, channel_axis)
    image = random_image(rng, dtype, shape, None)
    stop = threading.Event()

    def write(_):
        writer_rng = np.random.default_rng(77)
        flat = image.reshape(-1)
        while not stop.is_set():
            start = int(writer_rng.integers(0, flat.size - 4096))
            flat[start : start + 4096] = writer_rng.integers(
                0, np.iinfo(dtype).max, 4096, dtype=dtype, endpoint=True
            )

    def read(_):
        try:
            for k in range(6):
                assert_valid(
                    segment(image, 16.0, channel_axis=channel_axis),
                    image,
                    channel_axis,
                    f"{dtype.__name__} call {k}",
                )
        finally:
            stop.set()

    run_threads(lambda i: (read if i == 0 else write)(i), 2)
