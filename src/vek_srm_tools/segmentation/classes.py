"""The six classes of the extension module vek_srm, chosen for an array:
the segmenter the classes' users know, with the same checks as the
function's front ends."""

from .errors import UnsupportedImage
from .limits import size_problem
from .pixel_types import ENGINE_DTYPES, ENGINE_TYPES_TEXT


def segmenter_for(image):
    """The vek_srm class for an array's dtype and number of dimensions."""
    kinds = dict(zip(ENGINE_DTYPES, ("u8", "u16", "u32")))
    suffix = kinds.get(image.dtype.newbyteorder("="))
    if suffix is None:
        raise UnsupportedImage(
            f"pixel type {image.dtype} is not supported: accepted are "
            f"{ENGINE_TYPES_TEXT} (or give --rescale to map the values onto "
            "uint16)"
        )
    if image.ndim not in (2, 3):
        raise UnsupportedImage(
            f"expected a 2-D image or a 3-D volume, got {image.ndim} "
            f"dimensions of shape {image.shape}"
        )
    problem = size_problem(image.shape)
    if problem:
        raise UnsupportedImage(problem)
    # Imported here: the six classes are the other compiled module, which
    # only their users need.
    import vek_srm

    return getattr(vek_srm, f"SRM{image.ndim}D_{suffix}")


def segment_array(image, q=32.0):
    """Segments an array with the class its type and shape call for."""
    segmenter = segmenter_for(image)(image, q)
    segmenter.segment()
    return segmenter.get_result()
