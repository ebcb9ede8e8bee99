"""Sample data, so that a new user tries the widget in two clicks
(File > Open Sample > Statistical Region Merging)."""

import numpy as np

from .. import SAMPLE, formats


def photograph():
    """The demo's photograph, 512 x 512 pixels of 8 bits (its dots per inch
    are a printer's, not a pixel size)."""
    return [(formats.read(SAMPLE).pixels, {"name": "camera"}, "image")]


def volume():
    """A small synthetic volume, 48 x 96 x 96 voxels of 16 bits (2 x 0.5 x
    0.5 µm): a few balls of different brightness in a darker medium, with
    noise, the same on every call."""
    rng = np.random.default_rng(2026)
    z, y, x = np.meshgrid(
        np.arange(48) * 2.0, np.arange(96) * 0.5, np.arange(96) * 0.5, indexing="ij", sparse=True
    )
    values = np.full((48, 96, 96), 600.0)
    # (centre z, y, x in µm, radius in µm, brightness)
    for cz, cy, cx, radius, level in [
        (30.0, 14.0, 16.0, 9.0, 2600.0),
        (60.0, 30.0, 32.0, 12.0, 1800.0),
        (40.0, 34.0, 12.0, 7.0, 3400.0),
        (70.0, 12.0, 36.0, 8.0, 1200.0),
    ]:
        inside = (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= radius**2
        values[inside] = level
    values += rng.normal(0, 120, values.shape)
    data = np.clip(values, 0, 4095).astype(np.uint16)
    options = {
        "name": "balls",
        "scale": (2.0, 0.5, 0.5),
        "units": ("µm", "µm", "µm"),
        "axis_labels": ("z", "y", "x"),
    }
    return [(data, options, "image")]
