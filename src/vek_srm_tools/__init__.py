"""Statistical Region Merging for people and programs: the `segment`
function (labels, region statistics and means, grey or multichannel), and
the tools around it: reading and writing image files, pictures, region
statistics, batches and the vek-srm command.

    from vek_srm_tools import segment
    seg = segment(image, q=32.0)                   # grey 2-D image or 3-D volume
    seg = segment(rgb, q=32.0, channel_axis=-1)    # colour
    seg = segment(ct, mask=body, min_size=20)      # int16, part of the image
    counts = sweep(image, [8, 16, 32, 64])         # (q, count) pairs, one sort
    seg = segment_chunked(zarr_volume, chunks=256)  # beyond memory, in blocks on Dask

`segment` runs on the compiled module vek_srm_tools._core, which releases
the interpreter lock and is safe on a free-threaded interpreter. The file
tools are loaded on first use; segment_array and segmenter_for use the
extension module vek_srm (the six classes), which is not.

The package is in layers, each importing only those before it:
segmentation (the function and its rules), formats (files), batch (many
files, worker processes, Dask), and the front ends cli and napari.
"""

import pathlib

from .segmentation import MAX_CHANNELS, MAX_PIXELS, Segmentation

# The sample photograph the demo segments.
SAMPLE = pathlib.Path(__file__).resolve().parent / "data" / "camera.png"

# Public names and where they live, imported on first use so that
# `import vek_srm_tools` loads neither the engine nor a file library.
# ImageInfo is the older name of formats.Image.
_LAZY = {
    "auto_levels": "segmentation",
    "segment": "segmentation",
    "sweep": "segmentation",
    "segment_array": "segmentation.classes",
    "segmenter_for": "segmentation.classes",
    "segment_chunked": "batch",
    "UnsupportedImage": "formats",
    "ImageInfo": "formats:Image",
    "read_channels": "formats",
    "read_image": "formats",
    "to_grey": "formats",
    "write_image": "formats",
}

__all__ = ["MAX_CHANNELS", "MAX_PIXELS", "SAMPLE", "Segmentation", *_LAZY]


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module, _, attribute = _LAZY[name].partition(":")
        return getattr(importlib.import_module(f".{module}", __name__), attribute or name)
    raise AttributeError(f"module 'vek_srm_tools' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
