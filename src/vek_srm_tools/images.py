"""Image files in and out, and the choice of segmenter class."""

import pathlib

import numpy as np

import vek_srm

SAMPLE = pathlib.Path(__file__).resolve().parent / "data" / "camera.png"

ACCEPTED = "uint8, uint16 and uint32"
PLAIN_SUFFIXES = {".png", ".jpg", ".jpeg"}
TIFF_SUFFIXES = {".tif", ".tiff"}
SUFFIXES = PLAIN_SUFFIXES | TIFF_SUFFIXES | {".npy"}


class UnsupportedImage(ValueError):
    """A file or array that cannot be segmented as it is; the message says why."""


def segmenter_for(image):
    """The vek_srm class for an array's dtype and number of dimensions."""
    kinds = {np.dtype(np.uint8): "u8", np.dtype(np.uint16): "u16", np.dtype(np.uint32): "u32"}
    suffix = kinds.get(image.dtype.newbyteorder("="))
    if suffix is None:
        raise UnsupportedImage(f"pixel type {image.dtype} is not supported: accepted are "
                               f"{ACCEPTED} (or give --rescale to map the values onto uint16)")
    if image.ndim not in (2, 3):
        raise UnsupportedImage(f"expected a 2-D image or a 3-D volume, got {image.ndim} "
                               f"dimensions of shape {image.shape}")
    return getattr(vek_srm, f"SRM{image.ndim}D_{suffix}")


def rescale(image):
    """Maps any real-valued array linearly onto 0..65535 as uint16."""
    values = np.asarray(image, dtype=np.float64)
    if not np.isfinite(values).all():
        raise UnsupportedImage("cannot rescale an image holding NaN or infinity")
    low, high = (values.min(), values.max()) if values.size else (0.0, 0.0)
    span = high - low or 1.0
    return np.round((values - low) / span * 65535).astype(np.uint16)


def segment_array(image, q=32.0):
    """Segments an array with the class its type and shape call for."""
    segmenter = segmenter_for(image)(image, q)
    segmenter.segment()
    return segmenter.get_result()


def read_image(path, notices=None):
    """Reads PNG, JPEG, TIFF (a multi-page TIFF as a volume) or .npy.

    Colour images are converted to grey (luminance, keeping the bit depth),
    with a notice appended to `notices`.
    """
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise UnsupportedImage(f"{path.name}: unknown file type {path.suffix!r}; "
                               f"accepted are {', '.join(sorted(SUFFIXES))}")
    colour = False
    try:
        if suffix == ".npy":
            image = np.load(path, allow_pickle=False)
        elif suffix in TIFF_SUFFIXES:
            import tifffile
            with tifffile.TiffFile(path) as tiff:
                image = tiff.asarray()
                colour = tiff.pages[0].photometric == tifffile.PHOTOMETRIC.RGB
        else:
            from PIL import Image
            with Image.open(path) as img:
                image = _from_pil(img)
                colour = image.ndim == 3
    except Exception as e:  # any decoder's complaint about a damaged file
        raise UnsupportedImage(f"{path.name}: cannot read it: {e}") from e
    if colour:
        if image.shape[-1] not in (3, 4):  # colour planes stored one after another
            image = np.moveaxis(image, -3, -1)
        image = _grey(image)
        if notices is not None:
            notices.append(f"{path.name}: colour image converted to grey")
    return image


def _from_pil(img):
    if img.mode in ("RGB", "RGBA", "P", "CMYK", "YCbCr", "LA", "PA"):
        return np.asarray(img.convert("RGB"))
    if img.mode in ("I;16", "I;16B", "I;16L"):
        return np.asarray(img).astype(np.uint16)
    if img.mode == "1":
        return np.asarray(img.convert("L"))
    return np.asarray(img)


def _grey(rgb):
    """ITU-R 601 luminance, in the input's own integer type."""
    weights = np.array([0.299, 0.587, 0.114])
    grey = rgb[..., :3].astype(np.float64) @ weights
    if np.issubdtype(rgb.dtype, np.integer):
        info = np.iinfo(rgb.dtype)
        return np.clip(np.round(grey), info.min, info.max).astype(rgb.dtype)
    return grey.astype(rgb.dtype)


def write_image(path, image):
    """Writes an array in the format its suffix names, keeping its bit depth."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise UnsupportedImage(f"{path.name}: unknown output type {path.suffix!r}; "
                               f"accepted are {', '.join(sorted(SUFFIXES))}")
    if suffix == ".npy":
        np.save(path, image)
        return
    if suffix in TIFF_SUFFIXES:
        import tifffile
        tifffile.imwrite(path, image, photometric="minisblack")
        return
    if image.ndim != 2:
        raise UnsupportedImage(f"{path.name}: a volume can be written as TIFF or .npy only")
    from PIL import Image
    if image.dtype == np.uint8:
        Image.fromarray(image).save(path)
    elif image.dtype == np.uint16 and suffix == ".png":
        Image.fromarray(image).save(path)
    else:
        raise UnsupportedImage(f"{path.name}: {suffix[1:].upper()} cannot hold {image.dtype} "
                               "pixels; write TIFF or .npy to keep the bit depth")
