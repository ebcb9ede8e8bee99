"""vek_srm beside the other designs and the usual segmenters, every column in
one run: a photograph, a volume and a colour photograph.

usage: scripts/bench --peers [--runs N] [--quick] [--no-others] [--no-memory]
                             [--no-previous] [--no-baseline]

For each image, every method runs once per round, in turn (each round
starting one further along), and the table gives min / median / max seconds,
the ratios to vek_srm_tools.segment() of the medians and of the worst runs,
the region count, and the peak memory that one call adds, in bytes per
pixel (in a fresh process, the method's modules already imported). The
classes, the baseline and the previous engine must give the same bits; the
function the same regions, so means at most one level above the class's.

Methods that take no volume (felzenszwalb, OpenCV's graph segmentation)
segment it slice by slice, and their region count is the sum over the
slices. OpenCV works on the pixel values themselves, so its k is scaled
with the pixel type's range (257 for 16 bits) to mean the same grey levels.
"""

import pathlib
import sys

import numpy as np

import vek_srm
from images import photo, smooth_volume
from measure import added_bytes_per_pixel, interleaved

Q = 32.0
# Felzenszwalb's graph method with the same settings in both libraries.
SIGMA, K, MIN_SIZE = 0.8, 300, 20
SLIC_SEGMENTS = 5000


def make_images(quick):
    """(name, kind, image): the first two as the main table makes them."""
    from function import colour_photo

    rng = np.random.default_rng(2026)
    side = 512 if quick else 4096
    grey = photo((side, side), rng).astype(np.uint8)
    volume = smooth_volume(32 if quick else 256, rng)
    return [
        (f"photo {grey.size / 1e6:.1f} MP uint8", "grey", grey),
        (f"volume {volume.shape[0]}^3 uint16", "volume", volume),
        (f"colour photo {side * side / 1e6:.1f} MP RGB uint8", "colour", colour_photo(side)),
    ]


def by_function(image, kind):
    from vek_srm_tools import segment

    return segment(image, Q, channel_axis=-1 if kind == "colour" else None)


def engine_class(module, image):
    cls = getattr(module, f"SRM{image.ndim}D_u{8 * image.itemsize}")
    s = cls(image, Q)
    s.segment()
    return s.get_result()


def by_class(image, kind):
    return engine_class(vek_srm, image)


def by_baseline(image, kind):
    import srm_baseline

    return srm_baseline.segment(image, Q)


def by_previous(image, kind):
    import srm_previous

    return engine_class(srm_previous, image)


def slices(fn, image, kind):
    """fn on the image, or on each slice of a volume; the region count."""
    if kind != "volume":
        return len(np.unique(fn(image)))
    return sum(len(np.unique(fn(plane))) for plane in image)


def by_felzenszwalb(image, kind):
    from skimage.segmentation import felzenszwalb

    return slices(
        lambda im: felzenszwalb(
            im,
            scale=K,
            sigma=SIGMA,
            min_size=MIN_SIZE,
            channel_axis=-1 if kind == "colour" else None,
        ),
        image,
        kind,
    )


def by_slic(image, kind):
    from skimage.segmentation import slic

    labels = slic(
        image,
        n_segments=SLIC_SEGMENTS,
        start_label=1,
        channel_axis=-1 if kind == "colour" else None,
    )
    return len(np.unique(labels))


def by_opencv(image, kind):
    import cv2

    k = K * (np.iinfo(image.dtype).max // 255)
    graph = cv2.ximgproc.segmentation.createGraphSegmentation(sigma=SIGMA, k=k, min_size=MIN_SIZE)
    return slices(graph.processImage, image, kind)


# (name, kinds of image it takes, call, whether it is one of the others)
METHODS = [
    ("vek_srm_tools.segment()", ("grey", "volume", "colour"), by_function, False),
    ("vek_srm class", ("grey", "volume"), by_class, False),
    ("baseline (the straightforward design)", ("grey", "volume"), by_baseline, False),
    ("previous engine", ("grey", "volume"), by_previous, False),
    ("scikit-image felzenszwalb", ("grey", "volume", "colour"), by_felzenszwalb, True),
    ("scikit-image slic", ("grey", "volume", "colour"), by_slic, True),
    ("OpenCV GraphSegmentation", ("grey", "volume", "colour"), by_opencv, True),
]
SETTINGS = (
    f"Q = {Q:g}; felzenszwalb(scale={K}, sigma={SIGMA}, min_size={MIN_SIZE}); OpenCV"
    f" createGraphSegmentation(sigma={SIGMA}, k={K}, min_size={MIN_SIZE}), k times 257"
    f" on 16 bits; slic(n_segments={SLIC_SEGMENTS}, start_label=1)"
)

SLICED = (by_felzenszwalb, by_opencv)
ENGINES = (by_class, by_baseline, by_previous)

MEMORY_SETUP = """
sys.path.insert(0, {bench!r})
import peers
peers.{fn}(np.zeros({small}, image.dtype), {kind!r})  # imports what it needs
"""


def label(method, kind, image, previous_version):
    name, _, fn, _ = method
    if fn is by_class:
        name = f"vek_srm.SRM{image.ndim}D_u{8 * image.itemsize}"
    if fn is by_previous:
        name += f" ({previous_version})"
    if fn in SLICED and kind == "volume":
        name += ", slice by slice"
    return name


def memory_cell(method, kind, image):
    """Bytes per pixel that one call adds, in a fresh process."""
    fn = method[2]
    channels = image.shape[-1] if kind == "colour" else 1
    small = (8,) * (image.ndim - (channels > 1)) + ((channels,) if channels > 1 else ())
    setup = MEMORY_SETUP.format(
        bench=str(pathlib.Path(__file__).resolve().parent), fn=fn.__name__, small=small, kind=kind
    )
    return added_bytes_per_pixel(
        image, f"peers.{fn.__name__}(image, {kind!r})", setup, pixels=image.size // channels
    )


def compare(images, runs, previous_version=None, baseline=True, others=True, memory=True):
    """Prints the table of images from make_images; the previous engine's
    rows only with its version. Returns the number of results that differ."""
    chosen = [
        m
        for m in METHODS
        if (others or not m[3])
        and (m[2] is not by_previous or previous_version)
        and (m[2] is not by_baseline or baseline)
    ]
    failures = 0
    if others:
        import cv2
        import skimage

        print(f"scikit-image {skimage.__version__}, OpenCV {cv2.__version__}; {SETTINGS}\n")
    print(
        f"Seconds min / median / max of {runs} runs, every method in turn round by round;"
        " time against segment()'s, of the medians / of the worst runs; regions; peak memory"
        " one call adds, bytes per pixel."
    )
    for name, kind, image in images:
        print(f"\n{name}:\n")
        print("| method | seconds | against segment() | regions | bytes/pixel |")
        print("|---|---|---|---|---|")
        methods = [m for m in chosen if kind in m[1]]
        first = {}

        def check(index, result):
            nonlocal failures
            fn = methods[index][2]
            engine = next((first[i] for i in first if methods[i][2] in ENGINES), None)
            if fn in ENGINES and engine is not None and not np.array_equal(result, engine):
                print(f"MISMATCH: {name}, {methods[index][0]}", file=sys.stderr)
                failures += 1
            first.setdefault(index, result)

        spreads = interleaved([lambda fn=m[2]: fn(image, kind) for m in methods], runs, check)
        engine = next((first[i] for i in first if methods[i][2] in ENGINES), None)
        if engine is not None:
            difference = first[0].means.astype(np.int64) - engine
            if not ((difference == 0) | (difference == 1)).all():
                print(f"MISMATCH: {name}, segment() against the classes", file=sys.stderr)
                failures += 1
        ours = spreads[0]
        for index, (method, t) in enumerate(zip(methods, spreads)):
            result = first.pop(index)
            regions = (
                result.count if index == 0 else "as segment()" if method[2] in ENGINES else result
            )
            ratio = (
                "1.00x"
                if index == 0
                else f"{t.median / ours.median:.2f}x / {t.max / ours.max:.2f}x"
            )
            bytes_ = f"{memory_cell(method, kind, image):.1f}" if memory else "n/a"
            print(
                f"| {label(method, kind, image, previous_version)} | {t.cell()} | {ratio} |"
                f" {regions} | {bytes_} |",
                flush=True,
            )
    return failures
