"""Pictures for people: input, segmentation and region boundaries side by side."""

import numpy as np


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


def save_comparison(path, image, result):
    from PIL import Image
    Image.fromarray(comparison(image, result)).save(path)
