"""Statistical Region Merging for people and programs: the `segment`
function (labels, region statistics and means, grey or multichannel), and
the tools around it: reading and writing image files, pictures, region
statistics, batches and the vek-srm command.

    from vek_srm_tools import segment
    seg = segment(image, q=32.0)                   # grey 2-D image or 3-D volume
    seg = segment(rgb, q=32.0, channel_axis=-1)    # colour
    seg = segment(ct, mask=body, min_size=20)      # int16, part of the image
    counts = sweep(image, [8, 16, 32, 64])         # (q, count) pairs, one sort

`segment` runs on the compiled module vek_srm_tools._core, which releases
the interpreter lock and is safe on a free-threaded interpreter. The file
tools are loaded on first use; they use the extension module vek_srm (the
six classes), which is not.
"""

from .segmentation import MAX_CHANNELS, MAX_PIXELS, Segmentation, auto_levels, segment, sweep

_FILE_TOOLS = ("SAMPLE", "ImageInfo", "UnsupportedImage", "read_channels", "read_image",
               "segment_array", "segmenter_for", "to_grey", "write_image")

__all__ = ["MAX_CHANNELS", "MAX_PIXELS", "Segmentation", "auto_levels", "segment", "sweep",
           *_FILE_TOOLS]


def __getattr__(name):
    # The file tools import vek_srm, Pillow and tifffile: only when asked for.
    if name in _FILE_TOOLS:
        from . import images
        return getattr(images, name)
    raise AttributeError(f"module 'vek_srm_tools' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
