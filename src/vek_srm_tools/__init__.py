"""Tools around vek_srm: reading and writing image files, choosing the
segmenter class, pictures for people, region statistics and batches.

The extension module vek_srm itself stays exactly its six classes; all of
this lives beside it.
"""

from .images import (
    SAMPLE,
    ImageInfo,
    UnsupportedImage,
    read_channels,
    read_image,
    segment_array,
    segmenter_for,
    to_grey,
    write_image,
)

__all__ = ["SAMPLE", "ImageInfo", "UnsupportedImage", "read_channels", "read_image",
           "segment_array", "segmenter_for", "to_grey", "write_image"]
