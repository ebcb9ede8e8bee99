"""The comparison picture, for people: input, segmentation and region
boundaries side by side, written through the formats' own writers."""

import numpy as np

from . import check_output, suffix_of, write
from .record import RGB, Image, UnsupportedImage

# What a comparison can be written as: pictures.
SUFFIXES = (".png", ".tif", ".tiff", ".jpg", ".jpeg")
# Between the three panels, in pixels.
COMPARISON_GAP = 8


def shape_of(height, width):
    """(height, width) of the comparison picture of a plane of this shape."""
    return height, 3 * width + 2 * COMPARISON_GAP


def suffix_problem(path):
    """Why `path` cannot be a comparison by its suffix, or None."""
    suffix = suffix_of(path)
    if suffix in SUFFIXES:
        return None
    said = f"{suffix!r}" if suffix else "a name without a suffix"
    return (
        f"{path}: the comparison is a picture; vek-srm cannot write it as {said}: "
        f"write {', '.join(SUFFIXES)}"
    )


def to_8bit(image):
    """Stretches any image onto 0..255 for display."""
    values = image.astype(np.float64)
    low, high = (values.min(), values.max()) if values.size else (0.0, 0.0)
    if high == low:
        return np.zeros(image.shape, np.uint8)
    return np.round((values - low) / (high - low) * 255).astype(np.uint8)


def boundaries(labels):
    """True where a pixel has a neighbour (left, right, up or down) in
    another region: every region's own outline, so that a boundary is two
    pixels wide, one on each side."""
    edge = np.zeros(labels.shape, bool)
    across = labels[:, :-1] != labels[:, 1:]
    edge[:, :-1] |= across
    edge[:, 1:] |= across
    across = labels[:-1, :] != labels[1:, :]
    edge[:-1, :] |= across
    edge[1:, :] |= across
    return edge


def outline_colours(means):
    """For RGB region means (N, 3) of 0..255: black where the mean is light,
    white where it is dark, so that an outline shows on every colour (one
    colour for all vanishes on regions of its own hue)."""
    light = means.astype(np.float64) @ np.array([0.299, 0.587, 0.114]) >= 128
    return np.where(light[:, np.newaxis], np.uint8(0), np.uint8(255)).astype(np.uint8)


def _shown(image, channels):
    """Grey or RGB for display: colour as it is, other channels as their mean."""
    if channels is None:
        return image
    if len(channels) == 3 and channels[:3] == ("red", "green", "blue"):
        return image
    return image.astype(np.float64).mean(axis=-1)


def comparison(image, means, labels, channels=None):
    """One RGB picture: the input, the segmentation (every region its means),
    and every region's outline drawn over the input, in black or white,
    whichever stands out from the region's mean. Colour
    stays colour; other channels show as their mean. A volume shows its
    middle slice."""
    if labels.ndim == 3:
        middle = labels.shape[0] // 2
        image, means, labels = image[middle], means[middle], labels[middle]
    image, means = _shown(image, channels), _shown(means, channels)
    # Both panels on the input's scale, so that they compare.
    low, high = (float(image.min()), float(image.max())) if image.size else (0.0, 0.0)

    def scaled(values):
        if high == low:
            return np.zeros(values.shape, np.uint8)
        return (
            np.round((values.astype(np.float64) - low) / (high - low) * 255)
            .clip(0, 255)
            .astype(np.uint8)
        )

    def rgb(values):
        return values if values.ndim == 3 else np.stack([values] * 3, axis=-1)

    shown, segmented = rgb(scaled(image)), rgb(scaled(means))
    outlined = shown.copy()
    edge = boundaries(labels)
    outlined[edge] = outline_colours(segmented[edge])
    gap = np.full((shown.shape[0], COMPARISON_GAP, 3), 255, np.uint8)
    return np.concatenate([shown, gap, segmented, gap, outlined], axis=1)


def check(path, spatial_shape):
    """Refuses, before any work, a comparison picture that cannot be made."""
    if 0 in spatial_shape:
        raise UnsupportedImage(f"{path}: the image is empty, there is nothing to compare")
    problem = suffix_problem(path)
    if problem:
        raise UnsupportedImage(problem)
    # Checked at the picture's own size: three panels side by side.
    check_output(
        path, np.uint8, shape_of(*spatial_shape[-2:]) + (3,), channels=RGB, what="comparison"
    )


def save(path, image, means, labels, channels=None):
    """Writes the comparison of an image, its means and its labels (a
    volume: its middle slice) to `path`, complete or not at all."""
    check(path, labels.shape)
    write(path, Image(comparison(image, means, labels, channels), "YXC", RGB))
