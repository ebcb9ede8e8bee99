"""Image files in and out, and the choice of segmenter class.

Reading happens in two steps: read_channels() returns what the file holds,
channels last, with the metadata worth carrying to an output (ImageInfo);
segmentable() then picks the channels to segment (colour stays colour,
alpha goes), and to_grey() is the one place that turns colour into grey.
"""

import dataclasses
import pathlib
import warnings

import numpy as np

import vek_srm

from .files import atomic_write

SAMPLE = pathlib.Path(__file__).resolve().parent / "data" / "camera.png"

ACCEPTED = "uint8, uint16 and uint32"
PLAIN_SUFFIXES = {".png", ".jpg", ".jpeg"}
JPEG_SUFFIXES = {".jpg", ".jpeg"}
TIFF_SUFFIXES = {".tif", ".tiff"}
SUFFIXES = PLAIN_SUFFIXES | TIFF_SUFFIXES | {".npy"}

# The engine's limits, checked here from a file's header so that a huge file
# is refused before it is decoded.
MAX_PIXELS = 357_913_941
MAX_EXTENT = 2_147_483_647
MAX_CHANNELS = 16
# A PNG of labels holds 16 bits.
MAX_PNG_LABELS = 65_535


class UnsupportedImage(ValueError):
    """A file or array that cannot be segmented as it is; the message says why."""


@dataclasses.dataclass
class ImageInfo:
    """What a file says about its pixels beyond the array itself.

    channels: names of the last axis's entries ("grey", "alpha", "red",
    "green", "blue"), or None when the array has no channel axis.
    resolution, resolution_unit: TIFF pixels per unit in x and y and the
    TIFF ResolutionUnit value. spacing, unit: ImageJ's slice spacing and
    length unit.
    """
    channels: tuple | None = None
    resolution: tuple | None = None
    resolution_unit: int | None = None
    spacing: float | None = None
    unit: str | None = None


GREY_ALPHA = ("grey", "alpha")
RGB = ("red", "green", "blue")
RGBA = RGB + ("alpha",)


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
    check_size(image.shape)
    return getattr(vek_srm, f"SRM{image.ndim}D_{suffix}")


def check_size(shape):
    """Refuses extents the engine cannot hold, in our words rather than its."""
    pixels = int(np.prod(shape, dtype=object))
    if any(n > MAX_EXTENT for n in shape) or pixels > MAX_PIXELS:
        raise UnsupportedImage(f"{' x '.join(map(str, shape))} is {pixels:,} pixels: the "
                               f"largest image is {MAX_PIXELS:,} pixels, every extent at "
                               f"most {MAX_EXTENT:,}")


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


def segmentable(image, info, name, notices=None, grey=False):
    """(array, channel names or None): the channels of a file that are
    segmented, channels last. Alpha is not a channel to segment: it is
    dropped with a notice. With `grey`, colour becomes grey (see to_grey)."""
    if info.channels is None:
        return image, None
    if grey:
        return to_grey(image, info, name, notices), None
    keep = [i for i, c in enumerate(info.channels) if c != "alpha"]
    if len(keep) < len(info.channels) and notices is not None:
        notices.append(f"{name}: alpha channel dropped")
    if len(keep) == 1:
        return np.ascontiguousarray(image[..., keep[0]]), None
    if len(keep) > MAX_CHANNELS:
        raise UnsupportedImage(f"{name}: {len(keep)} channels; at most {MAX_CHANNELS} can be "
                               "segmented together")
    channels = tuple(info.channels[i] for i in keep)
    if len(keep) < len(info.channels):
        image = image[..., keep]
    return np.ascontiguousarray(image), channels


def read_image(path, notices=None, npy_colour=True):
    """Reads PNG, JPEG, TIFF (a multi-page TIFF as a volume) or .npy as the
    grey image the segmenter takes (see to_grey); notices about what was
    changed on the way are appended to `notices`."""
    image, info = read_channels(path, npy_colour)
    return to_grey(image, info, pathlib.Path(path).name, notices)


def to_grey(image, info, name, notices=None):
    """The grey image the segmenter takes: colour becomes ITU-R 601
    luminance in its own integer type, alpha is dropped; both with a notice."""
    if info.channels is None:
        return image
    said = []
    if "alpha" in info.channels:
        said.append("alpha channel dropped")
    if info.channels[:3] == RGB:
        said.insert(0, "colour image converted to grey")
        weights = np.array([0.299, 0.587, 0.114])
        grey = image[..., :3].astype(np.float64) @ weights
        if np.issubdtype(image.dtype, np.integer):
            limits = np.iinfo(image.dtype)
            grey = np.clip(np.round(grey), limits.min, limits.max)
        grey = grey.astype(image.dtype)
    elif "grey" in info.channels:
        grey = np.ascontiguousarray(image[..., info.channels.index("grey")])
    else:
        raise UnsupportedImage(f"{name}: {len(info.channels)} channels that are not colour; "
                               "write each channel to a file of its own to segment it")
    if notices is not None and said:
        notices.append(f"{name}: {', '.join(said)}")
    return grey


def read_channels(path, npy_colour=True):
    """Reads a file as it is: (array with any channel axis last, ImageInfo).

    Multi-page TIFFs are volumes: one series with ImageJ or OME axes, or
    pages written one by one when they all share a shape and type. Colour
    axes come from the file's own metadata. A .npy of shape (..., 3) or
    (..., 4) with 3 or 4 axes is colour (RGB, RGBA) unless npy_colour is
    False; with 2 axes it is grey.
    """
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise UnsupportedImage(f"{path.name}: unknown file type {path.suffix!r}; "
                               f"accepted are {', '.join(sorted(SUFFIXES))}")
    try:
        if suffix == ".npy":
            image, info = _read_npy(path, npy_colour)
        elif suffix in TIFF_SUFFIXES:
            image, info = _read_tiff(path)
        else:
            image, info = _read_pil(path)
    except UnsupportedImage as e:
        raise UnsupportedImage(f"{path.name}: {e}") from e
    except MemoryError:
        raise
    except Exception as e:  # any decoder's complaint about a damaged file
        text = str(e).replace(f" {str(path)!r}", "").replace(str(path), path.name)
        raise UnsupportedImage(f"{path.name}: cannot read it: {text}") from e
    return image, info


def _spatial(shape, info):
    return shape[:-1] if info.channels else shape


def _read_npy(path, npy_colour):
    mapped = np.load(path, mmap_mode="r", allow_pickle=False)
    info = ImageInfo()
    if npy_colour and mapped.ndim in (3, 4) and mapped.shape[-1] in (3, 4):
        info.channels = RGB if mapped.shape[-1] == 3 else RGBA
    check_size(_spatial(mapped.shape, info))
    return np.array(mapped), info


def _read_tiff(path):
    import tifffile

    with tifffile.TiffFile(path) as tiff:
        info = ImageInfo()
        page = tiff.pages.first
        if "XResolution" in page.tags and "YResolution" in page.tags:
            info.resolution = tuple(float(v) for v in page.resolution)
            info.resolution_unit = int(page.resolutionunit)
        if tiff.is_imagej:
            meta = tiff.imagej_metadata or {}
            if "spacing" in meta:
                info.spacing = float(meta["spacing"])
            if "unit" in meta:
                info.unit = str(meta["unit"])
        series = tiff.series
        first = series[0]
        if len(series) > 1:
            # Pages written one at a time come back as one series each.
            if any(s.shape != first.shape or s.dtype != first.dtype or s.axes != first.axes
                   for s in series):
                shapes = sorted({f"{s.shape} {s.dtype}" for s in series})
                raise UnsupportedImage(f"its {len(series)} images differ in shape or type "
                                       f"({', '.join(shapes[:4])}); cannot make a volume")
            axes = "Z" + first.axes
            shape = (len(series),) + first.shape
        else:
            axes, shape = first.axes, first.shape
        image_axes, channels = _tiff_layout(axes, shape, page)
        if channels:
            info.channels = channels
        check_size(tuple(n for a, n in zip(axes, shape) if a not in "CS"))
        if len(series) > 1:
            data = np.stack([s.asarray() for s in series])
        else:
            data = first.asarray()
    return _arrange(data, axes, image_axes), info


def _tiff_layout(axes, shape, page):
    """Which axes to keep and what the channel axis holds."""
    import tifffile

    sizes = dict(zip(axes, shape))
    colour_axes = [a for a in "CS" if sizes.get(a, 1) > 1]
    if len(colour_axes) > 1:
        raise UnsupportedImage(f"axes {axes} of shape {shape}: both samples and channels")
    planes = [a for a in axes if a not in "YXCS" and sizes[a] > 1]
    if len(planes) > 1:
        raise UnsupportedImage(f"axes {axes} of shape {shape}: more than one axis besides "
                               "the channels and the plane (e.g. time and depth)")
    channels = None
    if colour_axes:
        n = sizes[colour_axes[0]]
        rgb = page.photometric == tifffile.PHOTOMETRIC.RGB
        if rgb and n in (3, 4):
            channels = RGB if n == 3 else RGBA
        elif page.photometric == tifffile.PHOTOMETRIC.MINISBLACK and n == 2 and page.extrasamples:
            channels = GREY_ALPHA
        else:
            channels = tuple(f"channel {i}" for i in range(n))
    return planes + ["Y", "X"] + colour_axes, channels


def _arrange(data, axes, keep):
    """Drops length-1 axes not in `keep` and orders the rest as `keep`."""
    axes = list(axes)
    for i in reversed(range(len(axes))):
        if axes[i] not in keep:
            data = data.take(0, axis=i)
            del axes[i]
    return np.ascontiguousarray(np.transpose(data, [axes.index(a) for a in keep]))


def _png_header(path):
    """(bit depth, colour type) of a PNG, or None for any other file."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return head[24], head[25]


def _read_pil(path):
    from PIL import Image, ImageOps

    Image.MAX_IMAGE_PIXELS = MAX_PIXELS
    with warnings.catch_warnings():
        # The size is checked below, in our words, before any decoding.
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        try:
            img = Image.open(path)
        except Image.DecompressionBombError:
            Image.MAX_IMAGE_PIXELS = None
            with Image.open(path) as img:
                check_size((img.size[1], img.size[0]))
            raise
    with img:
        check_size((img.size[1], img.size[0]))
        header = _png_header(path)
        if header and header[0] == 16 and header[1] in (2, 4, 6):
            # Pillow reads 16-bit colour and grey+alpha PNGs as 8 bits.
            return _read_png16(path, header[1])
        img = ImageOps.exif_transpose(img)
        return _from_pil(img)


def _read_png16(path, colour_type):
    try:
        import cv2
    except ImportError:
        raise UnsupportedImage("16-bit colour PNG needs OpenCV (cv2) to be read without "
                               "losing bits; convert it to TIFF") from None
    data = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if data is None:
        raise UnsupportedImage("cannot decode this PNG")
    if colour_type == 4:
        return data, ImageInfo(channels=GREY_ALPHA)
    data = data[..., [2, 1, 0, 3][:data.shape[-1]]]  # OpenCV's order is BGR(A)
    return np.ascontiguousarray(data), ImageInfo(channels=RGB if data.shape[-1] == 3 else RGBA)


def _from_pil(img):
    mode = img.mode
    if mode == "P":
        transparent = "transparency" in img.info
        img = img.convert("RGBA" if transparent else "RGB")
        mode = img.mode
    if mode in ("CMYK", "YCbCr", "LAB", "HSV"):
        img, mode = img.convert("RGB"), "RGB"
    if mode == "PA":
        img, mode = img.convert("RGBA"), "RGBA"
    if mode == "1":
        img, mode = img.convert("L"), "L"
    channels = {"RGB": RGB, "RGBA": RGBA, "LA": GREY_ALPHA}.get(mode)
    if mode.startswith("I;16"):
        return np.asarray(img).astype(np.uint16), ImageInfo()
    return np.asarray(img), ImageInfo(channels=channels)


def _has_cv2():
    try:
        import cv2  # noqa: F401
    except ImportError:
        return False
    return True


def check_output(path, dtype, shape, channels=None, what="image"):
    """Refuses, before any work, an output that cannot hold an image of
    this type and shape: the suffix, the bit depth, the dimensions, the
    channels (names of the last axis, or None for grey)."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise UnsupportedImage(f"{path}: unknown output type {path.suffix!r}; "
                               f"accepted are {', '.join(sorted(SUFFIXES))}")
    if suffix in PLAIN_SUFFIXES:
        kind = suffix[1:].upper()
        spatial = shape[:-1] if channels else shape
        if len(spatial) != 2:
            raise UnsupportedImage(f"{path}: a volume can be written as TIFF or .npy only")
        if 0 in shape:
            raise UnsupportedImage(f"{path}: {kind} cannot hold an empty {what}; write TIFF "
                                   "or .npy")
        if channels and tuple(channels) != RGB:
            raise UnsupportedImage(f"{path}: {kind} cannot hold {len(channels)} channels that "
                                   "are not colour; write TIFF or .npy")
        dtype = np.dtype(dtype)
        if not (dtype == np.uint8 or (dtype == np.uint16 and suffix == ".png")):
            raise UnsupportedImage(f"{path}: {kind} cannot hold {dtype} pixels; write TIFF "
                                   "or .npy to keep the bit depth")
        if dtype == np.uint16 and channels and not _has_cv2():
            raise UnsupportedImage(f"{path}: writing 16-bit colour PNG needs OpenCV (cv2); "
                                   "write TIFF to keep the bit depth")


def write_image(path, image, info=None, channels=None):
    """Writes an array in the format its suffix names, keeping its bit depth
    and, in TIFF, the resolution and ImageJ spacing and unit of `info`.
    `channels` names the entries of the last axis (RGB, or any names for
    other channels); None for a grey image or volume.

    The file appears complete or not at all (see files.atomic_write).
    """
    path = pathlib.Path(path)
    check_output(path, image.dtype, image.shape, channels)
    suffix = path.suffix.lower()
    with atomic_write(path) as f:
        if suffix == ".npy":
            np.save(f, image)
        elif suffix in TIFF_SUFFIXES:
            _write_tiff(f, image, info or ImageInfo(), channels)
        elif image.dtype == np.uint16 and channels:
            import cv2
            done, data = cv2.imencode(".png", np.ascontiguousarray(image[..., ::-1]))
            if not done:
                raise UnsupportedImage(f"{path}: OpenCV could not encode the PNG")
            f.write(data.tobytes())
        else:
            from PIL import Image
            fmt = "PNG" if suffix == ".png" else "JPEG"
            Image.fromarray(image).save(f, format=fmt)


def label_dtype(count):
    """The smallest type that numbers `count` regions: uint8, uint16, else
    the labels' own int32."""
    for dtype in (np.uint8, np.uint16):
        if count <= np.iinfo(dtype).max:
            return np.dtype(dtype)
    return np.dtype(np.int32)


def check_labels_output(path, shape):
    """Refuses, before any work, a label file that cannot be written for an
    image of this spatial shape. A PNG is refused here only when the image
    has too many pixels to be sure; check_label_count says after the work."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix not in TIFF_SUFFIXES | {".npy", ".png"}:
        raise UnsupportedImage(f"{path}: labels are written as TIFF, .npy or 16-bit PNG, "
                               f"not {path.suffix or 'a file without a suffix'}")
    if suffix == ".png":
        check_output(path, np.uint16, shape, what="label image")


def check_label_count(path, count):
    """Refuses a PNG that cannot number `count` regions: after the work, but
    before any output is written."""
    path = pathlib.Path(path)
    if path.suffix.lower() == ".png" and count > MAX_PNG_LABELS:
        raise UnsupportedImage(f"{path}: {count:,} regions do not fit a 16-bit PNG (at most "
                               f"{MAX_PNG_LABELS:,}); write the labels as TIFF or .npy")


def write_labels(path, labels, count, info=None):
    """Writes a label image: 16-bit PNG, or TIFF and .npy in the smallest of
    uint8, uint16 and int32 that holds `count`."""
    check_label_count(path, count)
    dtype = np.dtype(np.uint16) if pathlib.Path(path).suffix.lower() == ".png" else \
        label_dtype(count)
    write_image(path, labels.astype(dtype, copy=False), info)


def _write_tiff(f, image, info, channels=None):
    import tifffile

    options = {}
    if info.resolution:
        options["resolution"] = info.resolution
        options["resolutionunit"] = info.resolution_unit
    want_imagej = info.spacing is not None or info.unit is not None
    metadata = {}
    if info.spacing is not None:
        metadata["spacing"] = info.spacing
    if info.unit is not None:
        metadata["unit"] = info.unit
    volume = "Z" if image.ndim - bool(channels) == 3 else ""
    if channels and tuple(channels) == RGB:
        # ImageJ holds RGB as 8 bits only; 16-bit colour keeps its bits
        # rather than its spacing.
        if want_imagej and image.dtype == np.uint8:
            tifffile.imwrite(f, image, imagej=True, photometric="rgb",
                             metadata={"axes": volume + "YXS", **metadata}, **options)
        else:
            tifffile.imwrite(f, image, photometric="rgb", **options)
        return
    axes = volume + "YX"
    if channels:
        # Channels as planes with a C axis, which ImageJ and our reader take
        # for channels; interleaved samples would read back as alpha.
        image = np.moveaxis(image, -1, -3)
        axes = volume + "CYX"
    if want_imagej and image.dtype in (np.uint8, np.uint16, np.float32):
        tifffile.imwrite(f, image, imagej=True, metadata={"axes": axes, **metadata}, **options)
    else:
        tifffile.imwrite(f, image, photometric="minisblack", metadata={"axes": axes}, **options)
