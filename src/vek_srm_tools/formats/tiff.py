"""TIFF through tifffile: plain, ImageJ hyperstacks and OME-TIFF.

A multi-page TIFF is a volume: one series with ImageJ or OME axes, or pages
written one by one when they all share a shape and type. A time axis is
kept. A TIFF with GeoTIFF tags is handed to the GeoTIFF reader."""

import os
import warnings
import xml.etree.ElementTree as ElementTree
from fractions import Fraction

import numpy as np

from . import claims
from .format import Format
from .record import GREY_ALPHA, RGB, Image, UnsupportedImage
from .safe_open import open_input

FORMATS = (
    Format(
        "ome-tiff",
        "OME-TIFF",
        (".ome.tif", ".ome.tiff"),
        __name__,
        keeps=frozenset({"spacing", "channels", "time", "icc_profile", "exif"}),
    ),
    Format(
        "tiff",
        "TIFF",
        (".tif", ".tiff"),
        __name__,
        keeps=frozenset({"spacing", "channels", "crs", "time", "icc_profile", "exif"}),
    ),
)
# A classic TIFF addresses 4 GiB; past this (with room for tags and
# offsets) tifffile must write BigTIFF.
TIFF_CLASSIC_BYTES = 2**32 - 2**25

# GeoKeyDirectory, ModelPixelScale, ModelTiepoint, ModelTransformation.
GEO_TAGS = (34735, 33550, 33922, 34264)

# OME's default unit of physical sizes, and the spellings ImageJ uses.
OME_UNIT = "µm"
# OME's symbol of the inch (a picture's dots per inch), "inch" in a record.
OME_INCH = "in"
_IMAGEJ_UNITS = {"micron": "µm", "um": "µm", "\\u00B5m": "µm"}
# Units of length in centimetres: the TIFF resolution of an OME-TIFF is
# written per centimetre, the one metric unit ResolutionUnit names.
_CENTIMETRES = {
    "km": Fraction(100_000),
    "m": Fraction(100),
    "dm": Fraction(10),
    "cm": Fraction(1),
    "mm": Fraction(1, 10),
    "µm": Fraction(1, 10**4),
    "nm": Fraction(1, 10**7),
    "Å": Fraction(1, 10**8),
    "pm": Fraction(1, 10**10),
}
_RATIONAL_MAX = 2**32 - 1
# The ImageJ metadata carried back: spacing, unit, frame interval and the
# slice labels (one a plane, planes in ImageJ's order T, Z, C).
_IMAGEJ_KEPT = ("spacing", "unit", "finterval", "Labels")
# How ImageJ shows the channels: composite or not, each channel's display
# range and colour table; kept for an output of the same channels.
_IMAGEJ_DISPLAY = ("mode", "Ranges", "LUTs")
# The EXIF tags that are TIFF tags of the image's own directory, which
# tifffile writes: Make, Model, Orientation, DateTime, Artist,
# HostComputer, Copyright. The EXIF directory of camera settings (34665)
# is one tifffile cannot write, and is not read from a TIFF either.
EXIF_TIFF_TAGS = {271: "s", 272: "s", 274: "H", 306: "s", 315: "s", 316: "s", 33432: "s"}


def is_geotiff(path):
    import tifffile

    try:
        with open_input(path) as f, tifffile.TiffFile(f) as tiff:
            tags = tiff.pages.first.tags
            return any(code in tags for code in GEO_TAGS)
    except UnsupportedImage:
        raise
    except Exception:
        return False


def read(path, **_):
    import tifffile

    with open_input(path) as f, tifffile.TiffFile(f) as tiff:
        page = tiff.pages.first
        if any(code in page.tags for code in GEO_TAGS):
            geo = True
        else:
            geo = False
            record = _read(tiff, page, os.fstat(f.fileno()).st_size)
    if geo:
        from . import geotiff

        return geotiff.read(path)
    return record


def _read(tiff, page, size):
    record = Image(source="tiff")
    if page.iccprofile:
        record.extra["icc_profile"] = bytes(page.iccprofile)
    exif = _exif_of(page)
    if exif:
        record.extra["exif"] = exif
    if "XResolution" in page.tags and "YResolution" in page.tags:
        record.extra["resolution"] = tuple(float(v) for v in page.resolution)
        record.extra["resolution_unit"] = int(page.resolutionunit)
    imagej = {}
    if tiff.is_imagej:
        meta = tiff.imagej_metadata or {}
        imagej = {k: meta[k] for k in _IMAGEJ_KEPT if k in meta}
        record.extra["imagej"] = imagej
        display = {k: meta[k] for k in _IMAGEJ_DISPLAY if k in meta}
        if display and isinstance(meta.get("channels"), int):
            record.extra["imagej_display"] = (meta["channels"], display)
        if page.colormap is not None:
            # One channel's LUT: how its values are shown, not its values
            # (a palette in 8 bits; in 16, grey with a colour map).
            record.extra["imagej_lut"] = np.asarray(page.colormap, np.uint16)
    ome = _ome_pixels(tiff.ome_metadata) if tiff.is_ome else None
    if ome and ome["planes"] > len(tiff.pages):
        # Before tifffile lays out the series: it would list every plane
        # claimed and fill the missing ones with zeros.
        raise UnsupportedImage(
            f"its OME-XML claims {ome['planes']:,} planes ({ome['said']}) and the file "
            f"stores {len(tiff.pages):,}; vek-srm adds no planes"
        )
    series = tiff.series
    first = series[0]
    _check_pages(tiff, series, ome)
    if len(series) > 1 and not tiff.is_ome:
        # Pages written one at a time come back as one series each.
        if any(
            s.shape != first.shape or s.dtype != first.dtype or s.axes != first.axes
            for s in series
        ):
            shapes = sorted({f"{s.shape} {s.dtype}" for s in series})
            raise UnsupportedImage(
                f"its {len(series)} images differ in shape or type "
                f"({', '.join(shapes[:4])}); cannot make a volume"
            )
        axes = "I" + first.axes
        shape = (len(series),) + first.shape
    else:
        axes, shape = first.axes, first.shape
    keep, source_axes, channels = _layout(axes, shape, page, ome)
    ours = "".join(source_axes.get(a, "?" if n > 1 else "-") for a, n in zip(axes, shape))
    claims.check_size(shape, ours, np.dtype(first.dtype).itemsize, size)
    table = _colour_table(tiff, page)
    if table is not None:
        # The colours a pixel becomes, checked as the indices were.
        colours = (table.shape[0],) if table.ndim == 2 else ()
        claims.check_size(shape + colours, ours + "C" * len(colours), table.itemsize, size)
    if len(series) > 1 and not tiff.is_ome:
        data = np.stack([s.asarray() for s in series])
    else:
        data = first.asarray()
    record.pixels = _arrange(data, axes, keep)
    record.axes = "".join(source_axes[a] for a in keep)
    record.channels = channels
    if table is not None:
        _expand(record, table)
    if "Labels" in imagej:
        _slice_labels(record, imagej, source_axes.get("S") == "C")
    if ome:
        record.source = "ome-tiff"
        record.extra["ome"] = ome
        if channels is None and len(ome["channels"]) == 1 and ome["channels"][0]:
            # One channel is no C axis; its name is kept beside the pixels.
            record.extra["channel_name"] = ome["channels"][0]
        _ome_spacing(record, ome)
    elif tiff.is_shaped and tiff.shaped_metadata:
        _shaped(record, tiff.shaped_metadata[0])
    else:
        _imagej_spacing(record, imagej)
    return record


def _exif_of(page):
    """The EXIF tags of a TIFF's first page as EXIF bytes (Pillow's
    encoding, as a JPEG holds them), so that every writer takes one form.
    The pixels are as stored: an Orientation tag stays true of them."""
    tags = {}
    for code in EXIF_TIFF_TAGS:
        if code in page.tags:
            value = page.tags[code].value
            tags[code] = int(value) if code == 274 else str(value)
    if not tags:
        return None
    try:
        from PIL import Image as PILImage
    except ImportError:
        return None
    exif = PILImage.Exif()
    for code, value in tags.items():
        exif[code] = value
    return exif.tobytes()


def _exif_tags(exif):
    """tifffile's extratags for the TIFF tags among EXIF bytes."""
    if not exif:
        return []
    from PIL import Image as PILImage

    tags = PILImage.Exif()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            tags.load(exif)
    except Exception:
        return []  # damaged: the pixels are written without it
    out = []
    for code, kind in EXIF_TIFF_TAGS.items():
        value = tags.get(code)
        if value is None:
            continue
        if kind == "s":
            text = str(value).rstrip("\0")
            if text.isascii():
                out.append((code, "s", 0, text, True))
        elif isinstance(value, int) and 0 < value < 2**16:
            out.append((code, "H", 1, value, True))
    return out


def _colour_table(tiff, page):
    """A palette TIFF's colour table as the values its indices become:
    (3, entries) of red, green and blue, in 8 bits when every entry is a
    multiple of 257 (as 8-bit colours are stored), else 16; (entries,) for
    a table of greys. None for a TIFF of values, and for ImageJ's, whose
    table is a display choice (a LUT) over measured values."""
    import tifffile

    if page.photometric != tifffile.PHOTOMETRIC.PALETTE or page.colormap is None:
        return None
    if tiff.is_imagej:
        return None
    table = np.asarray(page.colormap, np.uint16)
    if table.ndim != 2 or table.shape[0] != 3:
        raise UnsupportedImage(f"its colour table has shape {table.shape}, not 3 x entries")
    if (table % 257 == 0).all():
        table = (table // 257).astype(np.uint8)
    if (table == table[:1]).all():
        return np.ascontiguousarray(table[0])
    return table


def _expand(record, table):
    """A palette image's indices replaced by their colours (or greys),
    which is what its pixels show and what is segmented."""
    if "C" in record.axes:
        raise UnsupportedImage("a palette image with several channels; a palette indexes one")
    indices = record.pixels
    entries = table.shape[-1]
    if indices.size and int(indices.max()) >= entries:
        raise UnsupportedImage(
            f"pixel value {int(indices.max())} is beyond its colour table of {entries} entries"
        )
    if table.ndim == 1:
        record.pixels = table[indices]
        return
    record.pixels = np.ascontiguousarray(table.T[indices])
    record.axes += "C"
    record.channels = RGB


def _check_pages(tiff, series, ome):
    """Refuses a file whose metadata leaves out planes it stores, or points
    at planes it does not store: vek-srm reads a file whole or not at all."""
    used = series[:1] if ome or tiff.is_imagej else series
    if any(p is None for s in used for p in s.pages):
        missing = sum(p is None for s in used for p in s.pages)
        raise UnsupportedImage(
            f"its OME-XML points at {missing:,} planes the file does not store; "
            "vek-srm adds no planes"
        )
    count = sum(len(s.pages) for s in used)
    if count >= len(tiff.pages):
        return
    # Pages beyond the series: thumbnails and reduced levels are not data.
    full = sum(1 for p in tiff.pages if not (getattr(p, "subfiletype", 0) or 0) & 0b101)
    if full > count:
        kind = "OME-XML" if ome else "ImageJ metadata" if tiff.is_imagej else "layout"
        said = f"describes {count:,} of its {full:,} pages"
        if ome and len(series) > 1:
            said = (
                f"describes {len(series)} images; vek-srm reads one image a file, "
                f"here {count:,} of {full:,} pages"
            )
        raise UnsupportedImage(f"its {kind} {said}; vek-srm drops no planes: save the stack again")


def _shaped(record, meta):
    """Spacing, time step and channel names of a TIFF vek-srm wrote."""
    spacing, units = meta.get("spacing"), meta.get("units")
    if isinstance(spacing, list) and len(spacing) == len(record.spatial_axes):
        record.spacing = claims.positives(spacing, "spacing")
        if isinstance(units, list) and len(units) == len(spacing):
            record.units = tuple(units)
    if meta.get("time_step") is not None and "T" in record.axes:
        record.time_step = claims.positive(meta["time_step"], "time_step")
        record.time_unit = meta.get("time_unit")
    names = meta.get("channels")
    if (
        isinstance(names, list)
        and record.channels
        and len(names) == len(record.channels)
        and record.channels[0] == "channel 0"
    ):
        record.channels = tuple(str(n) for n in names)
    if isinstance(meta.get("channel_name"), str) and "C" not in record.axes:
        record.extra["channel_name"] = meta["channel_name"]


def _layout(axes, shape, page, ome):
    """(file axes to keep in our order, file axis -> our letter, channel names)."""
    import tifffile

    sizes = dict(zip(axes, shape))
    colour_axes = [a for a in "CS" if sizes.get(a, 1) > 1]
    if len(colour_axes) > 1:
        raise UnsupportedImage(f"axes {axes} of shape {shape}: both samples and channels")
    ours = {"Y": "Y", "X": "X"}
    if colour_axes:
        ours[colour_axes[0]] = "C"
    for a in axes:
        if a in "YXCS" or sizes[a] == 1:
            continue
        letter = "T" if a == "T" else "Z" if a == "Z" else None
        if letter is None:
            # Planes with no name of their own (pages, ImageJ's I, OME's Q)
            # are depth unless the file has a depth axis already.
            letter = "Z" if "Z" not in ours.values() and not (sizes.get("Z", 1) > 1) else "T"
        if letter in ours.values():
            raise UnsupportedImage(
                f"axes {axes} of shape {shape}: more than a time axis and "
                "a depth axis besides the channels and the plane"
            )
        ours[a] = letter
    keep = sorted(ours, key=lambda a: "TZYXC".index(ours[a]))
    channels = None
    if colour_axes:
        n = sizes[colour_axes[0]]
        rgb = page.photometric == tifffile.PHOTOMETRIC.RGB
        if rgb and n in (3, 4):
            channels = RGB if n == 3 else RGB + ("alpha",)
        elif page.photometric == tifffile.PHOTOMETRIC.MINISBLACK and n == 2 and page.extrasamples:
            channels = GREY_ALPHA
        elif ome and len(ome.get("channels", ())) == n and all(ome["channels"]):
            channels = tuple(ome["channels"])
        else:
            channels = tuple(f"channel {i}" for i in range(n))
    return keep, ours, channels


def _arrange(data, axes, keep):
    """Drops axes not in `keep` (of length 1) and orders the rest as `keep`."""
    axes = list(axes)
    for i in reversed(range(len(axes))):
        if axes[i] not in keep:
            data = data.take(0, axis=i)
            del axes[i]
    return np.ascontiguousarray(np.transpose(data, [axes.index(a) for a in keep]))


def _imagej_spacing(record, imagej):
    """Pixel sizes from the TIFF resolution and ImageJ's spacing and unit:
    only when ImageJ names a unit, for a plain TIFF's resolution is mostly
    a printer's."""
    if "finterval" in imagej and "T" in record.axes:
        # ImageJ's frame interval is in seconds, with or without a unit of length.
        record.time_step = claims.positive(imagej["finterval"], "ImageJ's finterval")
        record.time_unit = "s"
    unit = imagej.get("unit")
    resolution = record.extra.get("resolution")
    if not unit or not resolution:
        return
    unit = _IMAGEJ_UNITS.get(unit, unit)
    x, y = (claims.positive(v, f"{a}Resolution") for v, a in zip(resolution, "XY"))
    sizes = {"Y": 1.0 / y, "X": 1.0 / x}
    if "spacing" in imagej:
        sizes["Z"] = claims.positive(imagej["spacing"], "ImageJ's spacing")
    spatial = record.spatial_axes
    if all(a in sizes for a in spatial):
        record.spacing = tuple(sizes[a] for a in spatial)
        record.units = (unit,) * len(spatial)


def _ome_pixels(xml):
    """Physical sizes, units, time increment and channel names of an
    OME-XML's first image, and the XML itself."""
    try:
        root = ElementTree.fromstring(xml)
    except ElementTree.ParseError, TypeError, ValueError:
        return None
    pixels = root.find(".//{*}Image/{*}Pixels")
    if pixels is None:
        return None
    ome = {"xml": xml, "sizes": {}, "units": {}}
    for a in "XYZ":
        value = pixels.get(f"PhysicalSize{a}")
        if value is not None:
            ome["sizes"][a] = claims.positive(value, f"OME PhysicalSize{a}")
            unit = pixels.get(f"PhysicalSize{a}Unit", OME_UNIT)
            ome["units"][a] = "inch" if unit == OME_INCH else unit
    if pixels.get("TimeIncrement") is not None:
        ome["time"] = (
            claims.positive(pixels.get("TimeIncrement"), "OME TimeIncrement"),
            pixels.get("TimeIncrementUnit", "s"),
        )
    channels = pixels.findall("{*}Channel")
    ome["channels"] = [c.get("Name") for c in channels]
    ome["planes"], ome["said"] = _ome_planes(pixels, channels)
    return ome


def _ome_planes(pixels, channels):
    """The planes the first image claims, SizeZ × SizeT × its channels
    that are planes (samples of one pixel are one plane), and how."""
    sizes = {}
    for a in "ZCT":
        try:
            sizes[a] = int(pixels.get(f"Size{a}", "1"))
        except ValueError:
            sizes[a] = 1  # tifffile's own reading says what is wrong
    samples = 1
    if channels:
        try:
            samples = max(1, int(channels[0].get("SamplesPerPixel", "1")))
        except ValueError:
            samples = 1
    planes = sizes["Z"] * sizes["T"] * max(1, sizes["C"] // samples)
    said = " × ".join(f"Size{a} {sizes[a]:,}" for a in "ZCT")
    return planes, said


def _ome_spacing(record, ome):
    spatial = record.spatial_axes
    if all(a in ome["sizes"] for a in spatial):
        record.spacing = tuple(ome["sizes"][a] for a in spatial)
        record.units = tuple(ome["units"][a] for a in spatial)
    if "time" in ome:
        record.time_step, record.time_unit = ome["time"]


def check(path, kind, dtype, shape, channels, what):
    if 0 in shape:
        return f"TIFF cannot hold an empty {what}; write .npy"
    return None


def write(f, record, kind, suffix=None):
    import tifffile

    record = record.ordered()
    image, axes = record.pixels, record.axes
    big = image.nbytes > TIFF_CLASSIC_BYTES
    options = {"bigtiff": True} if big else {}
    sizes = {a: record.spacing_of(a) for a in "ZYX"}
    rgb = record.channels is not None and tuple(record.channels) in (RGB, RGB + ("alpha",))
    if rgb:
        axes = axes.replace("C", "S")
        options["photometric"] = "rgb"
    elif "C" in axes:
        # Channels as planes with a C axis, which ImageJ and our reader take
        # for channels; interleaved samples would read back as alpha.
        image = np.moveaxis(image, axes.index("C"), axes.index("Y"))
        axes = axes.replace("C", "").replace("YX", "CYX")
        options["photometric"] = "minisblack"
    else:
        options["photometric"] = "minisblack"
    profile = record.colour_profile()
    if profile and (rgb or "C" not in record.axes):
        options["iccprofile"] = profile
    options["extratags"] = _exif_tags(record.extra.get("exif"))
    if kind == "ome-tiff":
        options.update(_metric_resolution(record, sizes, OME_UNIT))
        tifffile.imwrite(f, image, ome=True, metadata=_ome_metadata(record, axes), **options)
        return
    imagej = _imagej_description(record, sizes)
    if record.time_step is not None and "finterval" not in imagej and record.time_unit == "s":
        imagej["finterval"] = record.time_step
    # ImageJ holds 8-bit colour, and grey of 8, 16 and 32-bit floats only;
    # anything else keeps its bits rather than its spacing.
    fits = image.dtype == np.uint8 if rgb else image.dtype in (np.uint8, np.uint16, np.float32)
    if (imagej or "imagej" in record.extra) and fits and not big:
        labels = _planes_labels(record, rgb)
        if labels:
            imagej["Labels"] = labels
        imagej.update(_imagej_display(record, image, axes))
        lut = record.extra.get("imagej_lut")
        # ImageJ's LUT has 256 colours over the display range, whatever the type.
        if lut is not None and "C" not in axes and not rgb and lut.shape == (3, 256):
            options["colormap"] = lut
            if image.dtype == np.uint8:
                options["photometric"] = "palette"
        options.update(_imagej_resolution(record, sizes))
        tifffile.imwrite(f, image, imagej=True, metadata={"axes": axes, **imagej}, **options)
        return
    # tifffile's own description (JSON) holds what ImageJ could not.
    shaped = {"axes": axes}
    if record.spacing is not None:
        shaped["spacing"] = list(record.spacing)
        shaped["units"] = list(record.units) if record.units else None
    if record.time_step is not None:
        shaped["time_step"], shaped["time_unit"] = record.time_step, record.time_unit
    if record.channels and not rgb:
        shaped["channels"] = [str(c) for c in record.channels]
    elif "C" not in record.axes and record.extra.get("channel_name"):
        shaped["channel_name"] = str(record.extra["channel_name"])
    options.update(_metric_resolution(record, sizes, None))
    tifffile.imwrite(f, image, metadata=shaped, **options)


def _imagej_description(record, sizes):
    """ImageJ's spacing and unit: the input's, as it spelt them, unless
    the record's pixel size now says otherwise (napari's scale); from the
    pixel size for an input that had none."""
    imagej = {k: v for k, v in record.extra.get("imagej", {}).items() if k != "Labels"}
    (x, unit), (y, _), (z, _) = sizes["X"], sizes["Y"], sizes["Z"]
    if not (x and y) or unit == "inch":
        return imagej
    said = imagej.get("unit")
    if not imagej or (unit and _IMAGEJ_UNITS.get(said, said) != unit):
        # ImageJ's description is ASCII; it spells µm "micron".
        unit = unit or "pixel"
        imagej["unit"] = "micron" if unit in ("µm", "um") else unit if unit.isascii() else "pixel"
    if z and not (
        isinstance(imagej.get("spacing"), (int, float)) and abs(imagej["spacing"] - z) <= 1e-9 * z
    ):
        imagej["spacing"] = z
    return imagej


def _imagej_display(record, image, axes):
    """ImageJ's display of the input's channels, for an output with as
    many channels as planes (a result); a label image has none of them."""
    count, display = record.extra.get("imagej_display", (None, {}))
    if "C" not in axes or image.shape[axes.index("C")] != count:
        return {}
    return display


def _source_resolution(record):
    """The input's own XResolution, YResolution and unit, when it was a TIFF."""
    resolution = record.extra.get("resolution") if record.source in ("tiff", "ome-tiff") else None
    if not resolution:
        return {}
    return {"resolution": resolution, "resolutionunit": record.extra.get("resolution_unit")}


def _metric_resolution(record, sizes, default_unit):
    """The TIFF resolution of a pixel size known in a unit of length: per
    centimetre, converted from the decimal the size is written as (0.3 µm
    is 100000/3 pixels a centimetre, a rational held exactly), so that a
    viewer reading the tags gets the pixel size the OME-XML or the
    description gives. A size in a unit that is not a length (or none),
    or one whose rational does not fit, gets no resolution (tifffile
    writes TIFF's required tags as 1 pixel a no-unit): tifffile's default
    unit, the inch, would be wrong. Without pixel sizes, a TIFF input's
    own resolution (often a printer's) as it was. `default_unit`: the unit
    of sizes that name none (OME's µm)."""
    import tifffile

    (x, x_unit), (y, y_unit) = sizes["X"], sizes["Y"]
    if not (x and y):
        return _source_resolution(record)
    if x_unit == "inch" and y_unit == "inch":
        return _resolution((_pixels_per(x), _pixels_per(y)), tifffile.RESUNIT.INCH)
    per_cm = []
    for size, unit in ((x, x_unit), (y, y_unit)):
        unit = _IMAGEJ_UNITS.get(unit, unit) if unit else default_unit
        if unit not in _CENTIMETRES:
            return {}
        per_cm.append(_pixels_per(size, _CENTIMETRES[unit]))
    return _resolution(per_cm, tifffile.RESUNIT.CENTIMETER)


def _imagej_resolution(record, sizes):
    """ImageJ's resolution: pixels per the unit its description names, with
    ResolutionUnit none, as ImageJ writes it; an ImageJ input's own values
    as they were when the pixel size is still theirs."""
    import tifffile

    (x, _), (y, _) = sizes["X"], sizes["Y"]
    given = _source_resolution(record)
    if not (x and y):
        return given
    if given and all(
        abs(size * value - 1) < 1e-9 for size, value in zip((x, y), given["resolution"])
    ):
        return given
    return _resolution((_pixels_per(x), _pixels_per(y)), tifffile.RESUNIT.NONE)


def _resolution(values, unit):
    """tifffile's options for X and Y resolutions; none when one is None."""
    if any(v is None for v in values):
        return {}
    return {"resolution": tuple(values), "resolutionunit": unit}


def _pixels_per(size, unit=Fraction(1)):
    """Pixels a unit for a pixel of `size` (in units of `unit`) as a TIFF
    RATIONAL (numerator, denominator): exact from the decimal the size is
    written as when both fit in 32 bits, else the nearest that does; None
    when even that does not."""
    value = 1 / (Fraction(repr(float(size))) * unit)
    if value.numerator > _RATIONAL_MAX or value.denominator > _RATIONAL_MAX:
        value = value.limit_denominator(max(1, min(_RATIONAL_MAX, int(_RATIONAL_MAX / value))))
    if value.numerator > _RATIONAL_MAX or value.numerator == 0:
        return None
    return value.numerator, value.denominator


def _planes(record, samples):
    """The record's planes as ImageJ counts them: (T, Z, C), 1 for an axis
    it lacks; colour samples (RGB) are one plane."""
    return tuple(
        record.pixels.shape[record.axes.index(a)]
        if a in record.axes and not (a == "C" and samples)
        else 1
        for a in "TZC"
    )


def _slice_labels(record, imagej, samples):
    """ImageJ's slice labels as an array of the planes' axes T, Z, C (each
    of length 1 when absent), so that a writer can tell which planes they
    name; dropped when they are not one a plane."""
    labels = imagej.pop("Labels")
    shape = _planes(record, samples)
    if not isinstance(labels, list) or len(labels) != int(np.prod(shape)):
        return
    record.extra["slice_labels"] = np.array([str(v) for v in labels], dtype=object).reshape(shape)


def _planes_labels(record, samples):
    """The slice labels of the planes written, in ImageJ's order: all of
    them for the same planes; for a label image (channels gone), those of
    each time point and depth when every channel's label there is the same,
    for a channel's name is no label's."""
    labels = record.extra.get("slice_labels")
    if labels is None:
        return None
    shape = _planes(record, samples)
    if shape[:2] != labels.shape[:2]:
        return None
    if shape[2] != labels.shape[2]:
        if shape[2] != 1 or not (labels == labels[:, :, :1]).all():
            return None
        labels = labels[:, :, :1]
    return [str(v) for v in labels.reshape(-1)]


def _ome_metadata(record, axes):
    meta = {"axes": axes}
    for a in "XYZ":
        size, unit = record.spacing_of(a)
        if size:
            meta[f"PhysicalSize{a}"] = size
            unit = _IMAGEJ_UNITS.get(unit, unit) if unit else OME_UNIT
            unit = OME_INCH if unit == "inch" else unit
            # The description is ASCII: µm, OME's default, goes unsaid.
            if unit != OME_UNIT and unit.isascii():
                meta[f"PhysicalSize{a}Unit"] = unit
    if record.time_step is not None:
        meta["TimeIncrement"] = record.time_step
        meta["TimeIncrementUnit"] = record.time_unit or "s"
    if record.channels and "S" not in axes:
        meta["Channel"] = {"Name": list(record.channels)}
    elif "C" not in axes and "S" not in axes and record.extra.get("channel_name"):
        meta["Channel"] = {"Name": [record.extra["channel_name"]]}
    return meta
