"""The benchmark's images, made from the sample photograph or from formulas."""

import numpy as np

from vek_srm_tools import SAMPLE, read_image

SCALE32 = 16843009  # 0..255 onto 0..2^32 - 1


def resample(image, shape):
    """Separable linear interpolation of a 2-D array onto a new shape."""
    out = image.astype(np.float64)
    for axis, n in enumerate(shape):
        old = np.arange(out.shape[axis])
        new = np.linspace(0, out.shape[axis] - 1, n)
        out = np.apply_along_axis(lambda line: np.interp(new, old, line), axis, out)
    return out


def photo(shape, rng, noise=1.5):
    """The sample photograph scaled to shape, with a little noise, as float 0..255."""
    camera = read_image(SAMPLE)
    return np.clip(resample(camera, shape) + rng.normal(0, noise, shape), 0, 255)


BLOBS = [(0.3, -0.2, 0.1, 0.4, 0.5), (-0.4, 0.4, -0.3, 0.3, -0.3), (0.0, 0.0, 0.6, 0.25, 0.4)]


def smooth_field(z, y, x):
    """Three Gaussian blobs on a gradient, 0 to 1, on coordinates in -1..1."""
    f = 0.3 + 0.2 * x
    for cz, cy, cx, r, a in BLOBS:
        f = f + a * np.exp(-((z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2) / r**2)
    return np.clip(f, 0, 1)


def smooth_volume(n, rng):
    """A smooth 16-bit volume: blobs on a gradient, with noise."""
    z, y, x = np.meshgrid(*(np.linspace(-1, 1, n),) * 3, indexing="ij", sparse=True)
    f = smooth_field(z, y, x) * 60000 + rng.normal(0, 300, (n, n, n))
    return np.clip(f, 0, 65535).astype(np.uint16)


def smooth_volume_u8(shape, rng):
    """The same kind of volume in 8 bits and any shape, made a slab at a
    time so that a volume near the size limit needs no float copy of itself."""
    depth, height, width = shape
    out = np.empty(shape, np.uint8)
    zs = np.linspace(-1, 1, depth)
    y = np.linspace(-1, 1, height)[:, None]
    x = np.linspace(-1, 1, width)[None, :]
    step = 16
    for z0 in range(0, depth, step):
        z = zs[z0 : z0 + step, None, None]
        f = smooth_field(z, y[None], x[None]) * 60000 + rng.normal(0, 300, (len(z), height, width))
        out[z0 : z0 + step] = np.clip(f, 0, 65535).astype(np.uint16) >> 8
    return out


def chain_row(width, top):
    """Neighbour differences all distinct and falling from left to right:
    merges run leftward one pixel at a time and build chains as long as the row."""
    diffs = np.maximum(
        np.linspace(top, 1, width - 1).astype(np.int64), np.arange(width - 1, 0, -1)
    )
    signs = np.where(np.arange(width - 1) % 2 == 0, 1, -1)
    return np.concatenate([[0], np.cumsum(signs * diffs)])
