"""PNG and JPEG through Pillow; 16-bit colour PNG through OpenCV, decoded
from bytes (OpenCV's own file opening crashes on some names)."""

import binascii
import os
import struct
import warnings
import zlib

import numpy as np

from . import claims
from .format import Format
from .record import GREY_ALPHA, RGB, RGBA, Image, UnsupportedImage
from .safe_open import open_input, read_bytes

FORMATS = (
    Format(
        "png",
        "PNG",
        (".png",),
        __name__,
        labels=(np.uint16,),
        volumes=False,
        channels="rgb",
        keeps=frozenset({"icc_profile", "exif"}),
    ),
    Format(
        "jpeg",
        "JPEG",
        (".jpg", ".jpeg"),
        __name__,
        labels=(),
        volumes=False,
        channels="rgb",
        keeps=frozenset({"icc_profile", "exif"}),
    ),
)
# EXIF's Orientation tag, which the reader applies to the pixels.
ORIENTATION = 0x0112
# The formats' own extents: libjpeg's and libpng's.
JPEG_MAX_EXTENT = 65_500
JPEG_MAX_EXIF = 65_533
PNG_MAX_EXTENT = 2**31 - 1


def _png_header(head):
    """(bit depth, colour type) of a PNG, or None for any other file."""
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return head[24], head[25]


def _size_check(img, header, size):
    """The decoded size the picture claims, checked before it is decoded."""
    width, height = img.size
    if header and header[0] == 16 and header[1] in (2, 4, 6):
        bands, itemsize = {2: 3, 4: 2, 6: 4}[header[1]], 2
    else:
        # A palette becomes colour and alpha.
        bands = 4 if img.mode in ("P", "PA") else len(img.getbands())
        itemsize = 2 if img.mode.startswith("I;16") else 4 if img.mode in ("I", "F") else 1
    claims.check_size((height, width, bands), "YXC", itemsize, size)


def read(path, **_):
    from PIL import Image as PILImage
    from PIL import ImageOps

    with open_input(path) as f:
        head = f.read(26)
        f.seek(0)
        PILImage.MAX_IMAGE_PIXELS = None
        with warnings.catch_warnings():
            # The size is checked below, in our words, before any decoding.
            warnings.simplefilter("ignore", PILImage.DecompressionBombWarning)
            try:
                img = PILImage.open(f)
            except PILImage.UnidentifiedImageError:
                raise UnsupportedImage(
                    "cannot read it: not an image Pillow can decode "
                    "(damaged, or another format under this suffix)"
                ) from None
        with img:
            header = _png_header(head)
            _size_check(img, header, os.fstat(f.fileno()).st_size)
            spacing = _dpi_spacing(img)
            profile = img.info.get("icc_profile")
            exif = _exif(img)
            if header and header[0] == 16 and header[1] in (2, 4, 6):
                # Pillow reads 16-bit colour and grey+alpha PNGs as 8 bits.
                # OpenCV leaves them as stored: the orientation still holds.
                pixels, channels = _read_png16(path, header[1])
            else:
                # Turned upright as viewers show it; the tag then goes, so
                # that no output is turned twice.
                if exif.get(ORIENTATION) in range(2, 9):
                    img = ImageOps.exif_transpose(img)
                    del exif[ORIENTATION]
                pixels, channels = _from_pil(img)
            exif = _exif_bytes(exif)
    record = Image(
        pixels,
        "YXC" if channels else "YX",
        channels,
        source="jpeg" if head[:2] == b"\xff\xd8" else "png",
    )
    if spacing:
        record.spacing, record.units = spacing, ("inch", "inch")
    if profile:
        record.extra["icc_profile"] = bytes(profile)
    if exif:
        record.extra["exif"] = exif
    return record


def _exif(img):
    """The picture's EXIF; none when it is damaged (Pillow's warning
    taken as the sign), which leaves the pixels readable and no output
    with half of it."""
    from PIL import Image as PILImage

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            exif = img.getexif()
            for pointer in (0x8769, 0x8825):
                if pointer in exif:
                    exif.get_ifd(pointer)
            return exif
    except Exception:
        return PILImage.Exif()


def _exif_bytes(exif):
    """EXIF as a JPEG holds it (with its camera settings), or None."""
    if not len(exif):
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return exif.tobytes()
    except Exception:
        return None


def _dpi_spacing(img):
    dpi = img.info.get("dpi")
    try:
        x, y = (float(v) for v in dpi)
    except TypeError, ValueError:
        return None
    return (1.0 / y, 1.0 / x) if x > 0 and y > 0 else None


def _read_png16(path, colour_type):
    try:
        import cv2
    except ImportError:
        raise UnsupportedImage(
            "16-bit colour PNG needs OpenCV (Debian: python3-opencv) to be "
            "read without losing bits; convert it to TIFF"
        ) from None
    data = cv2.imdecode(np.frombuffer(read_bytes(path), np.uint8), cv2.IMREAD_UNCHANGED)
    if data is None:
        raise UnsupportedImage("cannot decode this PNG")
    if colour_type == 4:
        return data, GREY_ALPHA
    data = data[..., [2, 1, 0, 3][: data.shape[-1]]]  # OpenCV's order is BGR(A)
    return np.ascontiguousarray(data), RGB if data.shape[-1] == 3 else RGBA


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
        return np.asarray(img).astype(np.uint16), None
    return np.asarray(img), channels


def has_cv2():
    try:
        import cv2  # noqa: F401
    except ImportError:
        return False
    return True


def check(path, kind, dtype, shape, channels, what):
    """Refuses what a PNG or JPEG cannot hold, naming the way out."""
    name = kind.upper()
    spatial = shape[:-1] if channels else shape
    if len(spatial) != 2:
        return f"{name} holds a 2-D image, not {len(spatial)} dimensions; write TIFF or .npy"
    if 0 in shape:
        return f"{name} cannot hold an empty {what}; write TIFF or .npy"
    if channels and tuple(channels) != RGB:
        return (
            f"{name} cannot hold {len(channels)} channels that are not colour; write TIFF or .npy"
        )
    dtype = np.dtype(dtype)
    if not (dtype == np.uint8 or (dtype == np.uint16 and kind == "png")):
        return f"{name} cannot hold {dtype} pixels; write TIFF or .npy to keep the bit depth"
    if dtype == np.uint16 and channels and not has_cv2():
        return (
            "writing 16-bit colour PNG needs OpenCV (Debian: python3-opencv); write TIFF "
            "to keep the bit depth"
        )
    extent = JPEG_MAX_EXTENT if kind == "jpeg" else PNG_MAX_EXTENT
    if max(spatial) > extent:
        return (
            f"the {what} is {spatial[1]:,} x {spatial[0]:,} pixels; {name} holds at most "
            f"{extent:,} per side: write TIFF or .npy"
        )
    return None


def write(f, record, kind, suffix=None):
    image = record.pixels
    profile = record.colour_profile()
    exif = record.extra.get("exif")
    if image.dtype == np.uint16 and record.channels:
        import cv2

        done, data = cv2.imencode(".png", np.ascontiguousarray(image[..., ::-1]))
        if not done:
            raise UnsupportedImage("OpenCV could not encode the PNG")
        f.write(_png_with(data.tobytes(), profile, exif))
        return
    from PIL import Image as PILImage

    options = {}
    if record.source in ("png", "jpeg") and record.spacing and record.units == ("inch", "inch"):
        options["dpi"] = (1.0 / record.spacing[1], 1.0 / record.spacing[0])
    if profile:
        options["icc_profile"] = profile
    # A JPEG holds EXIF in one segment of at most 64 KiB.
    if exif and (kind == "png" or len(exif) <= JPEG_MAX_EXIF):
        options["exif"] = exif
    PILImage.fromarray(image).save(f, format="PNG" if kind == "png" else "JPEG", **options)


def _png_chunk(kind, data):
    return (
        struct.pack(">I", len(data))
        + kind
        + data
        + struct.pack(">I", binascii.crc32(kind + data) & 0xFFFFFFFF)
    )


def _png_with(png, profile, exif):
    """An encoded PNG with the colour profile (iCCP) and EXIF (eXIf)
    chunks OpenCV does not write, put after the header, before the pixels."""
    chunks = b""
    if profile:
        chunks += _png_chunk(b"iCCP", b"ICC profile\0\0" + zlib.compress(profile))
    if exif:
        chunks += _png_chunk(b"eXIf", exif[6:] if exif.startswith(b"Exif\0\0") else exif)
    # The signature (8 bytes) and IHDR (4 + 4 + 13 + 4) come first.
    end_of_header = 8 + 25
    return png[:end_of_header] + chunks + png[end_of_header:]


def write_pgm(f, image):
    """An 8-bit grey image as binary PGM, the format the C++ example reads."""
    from PIL import Image as PILImage

    PILImage.fromarray(np.asarray(image, np.uint8), "L").save(f, format="PPM")
