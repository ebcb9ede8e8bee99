"""napari's writer for Labels layers, into the formats that keep a pixel
size (OME-TIFF, TIFF, NIfTI, zarr): File > Save Selected Layers... with
vek-srm, or viewer.layers.save(path, plugin="vek-srm")."""

import numpy as np

from .. import formats
from . import _layers


def write_labels(path, data, attributes):
    """Writes one Labels layer's data to `path` with the layer's scale as
    its pixel size (and time step), its units, and what the file its image
    was read from says (see _layers.labels_record). Returns [path]."""
    labels = np.asarray(data)
    if labels.dtype.kind not in "iu" or (labels.size and labels.min() < 0):
        raise formats.UnsupportedImage(
            f"{formats.name(path)}: labels are written as non-negative integers, "
            f"not {labels.dtype} with negative values"
        )
    count = int(labels.max()) if labels.size else 0
    metadata = attributes.get("metadata") or {}
    record = _layers.labels_record(
        path,
        labels,
        count,
        attributes.get("scale"),
        attributes.get("units"),
        attributes.get("axis_labels"),
        metadata.get(_layers.SOURCE_KEY),
    )
    formats.write(path, record)
    return [str(path)]
