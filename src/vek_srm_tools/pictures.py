"""Pictures for people: input, segmentation and region boundaries side by side."""

import pathlib

import numpy as np

from .files import atomic_write


def to_8bit(image):
    """Stretches any image onto 0..255 for display."""
    values = image.astype(np.float64)
    low, high = (values.min(), values.max()) if values.size else (0.0, 0.0)
    if high == low:
        return np.zeros(image.shape, np.uint8)
    return np.round((values - low) / (high - low) * 255).astype(np.uint8)


def boundaries(result):
    """True where a pixel's right or lower neighbour lies in another region."""
    edge = np.zeros(result.shape, bool)
    edge[:, :-1] |= result[:, :-1] != result[:, 1:]
    edge[:-1, :] |= result[:-1, :] != result[1:, :]
    return edge


def comparison(image, result):
    """One RGB picture: the input, the segmentation, and the boundaries drawn
    in red over the input. A volume shows its middle slice."""
    if image.ndim == 3:
        image, result = image[image.shape[0] // 2], result[result.shape[0] // 2]
    shown = to_8bit(image)
    grey = np.stack([shown] * 3, axis=-1)
    # The segmentation on the input's own scale, so the two panels compare.
    low, high = float(image.min()), float(image.max())
    scaled = np.zeros(result.shape, np.uint8) if high == low else np.round(
        (result.astype(np.float64) - low) / (high - low) * 255).clip(0, 255).astype(np.uint8)
    segmented = np.stack([scaled] * 3, axis=-1)
    outlined = grey.copy()
    outlined[boundaries(result)] = (255, 0, 0)
    gap = np.full((shown.shape[0], 8, 3), 255, np.uint8)
    return np.concatenate([grey, gap, segmented, gap, outlined], axis=1)


def check_comparison(path, image_shape):
    """Refuses, before any work, a comparison picture that cannot be made."""
    from .images import UnsupportedImage, check_output

    if 0 in image_shape:
        raise UnsupportedImage(f"{path}: the image is empty, there is nothing to compare")
    suffix = pathlib.Path(path).suffix.lower()
    if suffix == ".npy":
        raise UnsupportedImage(f"{path}: a comparison is a picture: write .png, .tif or .jpg")
    check_output(path, np.uint8, image_shape[-2:] + (3,), colour=True, what="comparison")


def save_comparison(path, image, result):
    from PIL import Image

    check_comparison(path, image.shape)
    suffix = pathlib.Path(path).suffix.lower()
    fmt = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG"}.get(suffix, "TIFF")
    with atomic_write(path) as f:
        Image.fromarray(comparison(image, result)).save(f, format=fmt)
