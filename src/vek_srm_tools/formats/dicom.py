"""DICOM through pydicom: one file (a slice, a multi-frame volume or a
Siemens mosaic) or a folder of slices, which is one volume, or of mosaics,
which is a time series of volumes. Read only: vek-srm never writes DICOM,
whose series need identifiers only the archive can give.

Slices are ordered by their position along the slice normal; the rescale
slope and intercept are applied (Hounsfield units for CT: int16 or int32
when the values are exact integers, else float64 with the value range the
stored bits allow). Pixel spacing, slice spacing and the patient geometry
(as a NIfTI affine, RAS+) are kept.

Colour is a channel axis of red, green and blue: RGB as stored, YBR_FULL
and YBR_FULL_422 converted to RGB as pydicom converts them, PALETTE COLOR
looked up in the file's palette (its indices mean nothing as values).
Compressed pixels are decoded by whichever of pydicom's decoders is
installed (its own RLE, Pillow, GDCM); a transfer syntax none of them
reads is refused before anything is decoded, naming it and its UID.

A mosaic (Siemens' ImageType MOSAIC, its slices tiled in one picture) is
cut into its slices with the layout and the geometry nibabel's DICOM
wrapper finds in the Siemens CSA header; the slice count comes from the
header, not from the tile grid."""

import os
import warnings

import numpy as np

from . import claims, scaling
from .format import Format
from .record import RGB, Image, MissingReader, UnsupportedImage
from .safe_open import open_input


def _entries(path):
    """(DICOM files, other files) of a folder: its regular files that are
    not hidden, by suffix; special files count as DICOM when so named, to
    be refused by name when read."""
    dicom, other = [], []
    try:
        with os.scandir(path) as entries:
            for e in entries:
                if e.name.startswith(".") or e.is_dir():
                    continue
                if e.name.lower().endswith(".dcm"):
                    dicom.append(e.name)
                elif e.is_file():
                    other.append(e.name)
    except OSError:
        return [], []
    return sorted(dicom), sorted(other)


def holds(path):
    """True for a folder that is a DICOM series: .dcm files and nothing else
    (hidden files and folders aside)."""
    dicom, other = _entries(path)
    return bool(dicom) and not other


def folder_problem(path):
    """Why a folder holding .dcm files is not a series: other files beside
    them, which would be skipped."""
    dicom, other = _entries(path)
    if not dicom or not other:
        return None
    named = ", ".join(other[:3]) + (", ..." if len(other) > 3 else "")
    return (
        f"a folder of {len(dicom)} DICOM file{'s' * (len(dicom) > 1)} and "
        f"{len(other)} other file{'s' * (len(other) > 1)} ({named}); a DICOM series "
        "is read from a folder that holds it alone"
    )


FORMATS = (
    Format(
        "dicom",
        "DICOM",
        (".dcm",),
        __name__,
        writable=False,
        holds=holds,
        folder_problem=folder_problem,
        needs=("pydicom", "python3-pydicom", "dicom"),
        refusal="vek-srm does not write DICOM (a new series needs identifiers only "
        "your archive can give): write NIfTI (.nii.gz), TIFF or .npy",
    ),
)

# Positions along the slice normal may differ from even steps by this
# fraction of a step: scanners write them rounded.
STEP_TOLERANCE = 0.01


def read(path, **_):
    with warnings.catch_warnings():
        # pydicom warns of values outside their VR's form (a DS of "NaN"):
        # what matters of them is refused below, in one line. nibabel warns
        # on importing its DICOM wrappers that they are experimental: the
        # mosaic layout is all that is taken of them, and is tested.
        warnings.simplefilter("ignore")
        return _read(path)


def _read(path):
    if os.path.isdir(path):
        problem = folder_problem(path)
        if problem:
            raise UnsupportedImage(problem)
        paths = [os.path.join(path, n) for n in _entries(path)[0]]
    else:
        paths = [path]
    if not paths:
        raise UnsupportedImage("no DICOM slices in this folder")
    datasets = [_dataset(p) for p in paths]
    series = {getattr(ds, "SeriesInstanceUID", None) for _, ds, _ in datasets}
    if len(series) > 1:
        raise UnsupportedImage(f"holds {len(series)} series; give each series a folder of its own")
    mosaics = sum(m is not None for _, _, m in datasets)
    if mosaics and mosaics < len(datasets):
        raise UnsupportedImage(
            f"holds {mosaics} Siemens mosaic{'s' * (mosaics > 1)} and "
            f"{len(datasets) - mosaics} other file{'s' * (len(datasets) - mosaics > 1)}; "
            "give the mosaics a folder of their own"
        )
    if len(datasets) == 1:
        name, ds, mosaic = datasets[0]
        return _mosaic(name, ds, mosaic) if mosaic else _one(name, ds)
    if mosaics:
        return _mosaic_series(datasets)
    return _volume([(n, ds) for n, ds, _ in datasets])


def _named(path):
    return os.path.basename(os.fsdecode(path))


def _dataset(path):
    """(file name, dataset, mosaic layout or None) with its pixel data
    checked against what its header claims, not yet decoded."""
    import pydicom

    with open_input(path) as f:
        try:
            ds = pydicom.dcmread(f)
        except Exception as e:
            raise UnsupportedImage(
                f"{_named(path)}: not a DICOM file pydicom can read ({e})"
            ) from None
    if "PixelData" not in ds:
        raise UnsupportedImage(f"{_named(path)}: a DICOM file without pixels")
    try:
        mosaic = _mosaic_layout(ds)
        _check_pixel_data(ds, mosaic)
    except UnsupportedImage as e:
        raise type(e)(f"{_named(path)}: {e}") from None
    return _named(path), ds, mosaic


def _int(ds, key, default):
    value = getattr(ds, key, None)
    try:
        return int(value) if value not in (None, "") else default
    except TypeError, ValueError:
        raise UnsupportedImage(f"{key} is {value!r}; it must be a whole number") from None


def _frames(ds):
    return _int(ds, "NumberOfFrames", 1) or 1


def _photometric(ds):
    return str(getattr(ds, "PhotometricInterpretation", "") or "").strip().upper()


def _is_colour(ds):
    """Whether the pixels decode to red, green and blue: three samples, or
    one index into the file's palette."""
    return _int(ds, "SamplesPerPixel", 1) > 1 or _photometric(ds) == "PALETTE COLOR"


# The transfer syntaxes whose pixels are stored as they are; every other
# one is encapsulated (compressed), including private ones pydicom does
# not know, which are refused as such rather than read as raw bytes.
_NATIVE = {
    "1.2.840.10008.1.2",  # Implicit VR Little Endian
    "1.2.840.10008.1.2.1",  # Explicit VR Little Endian
    "1.2.840.10008.1.2.1.99",  # Deflated Explicit VR Little Endian
    "1.2.840.10008.1.2.2",  # Explicit VR Big Endian
}


def _syntax(ds):
    return getattr(getattr(ds, "file_meta", None), "TransferSyntaxUID", None)


def _compressed(ds):
    syntax = _syntax(ds)
    return syntax is not None and str(syntax) not in _NATIVE


def _syntax_named(syntax):
    """'JPEG 2000 Image Compression (1.2.840.10008.1.2.4.91)'; a UID pydicom
    does not know is given alone."""
    name = getattr(syntax, "name", "") or ""
    return f"{name} ({syntax})" if name and name != str(syntax) else f"transfer syntax {syntax}"


def _decoder_problem(ds):
    """Why the compressed pixels of `ds` cannot be decoded here, before
    anything is: no decoder for its transfer syntax, or none installed."""
    syntax = _syntax(ds)
    from pydicom.pixels import get_decoder

    try:
        decoder = get_decoder(syntax)
    except NotImplementedError, ValueError:
        decoder = None
    if decoder is not None and decoder.is_available:
        return None
    if decoder is None:
        why = "which pydicom has no decoder for"
    else:
        why = "which none of pydicom's decoders installed here reads (Pillow, GDCM, pylibjpeg)"
    return (
        f"its pixels are compressed as {_syntax_named(syntax)}, {why}; "
        "decompress it first, e.g. with gdcmconv --raw or dcmdjpeg"
    )


class _Mosaic:
    """A Siemens mosaic: `count` slices of `rows` x `columns` tiled in a
    `grid` x `grid` picture, and nibabel's wrapper for its geometry."""

    def __init__(self, count, grid, rows, columns, wrapper):
        self.count, self.grid, self.rows, self.columns = count, grid, rows, columns
        self.wrapper = wrapper


def _is_mosaic(ds):
    kinds = getattr(ds, "ImageType", None) or ()
    kinds = [kinds] if isinstance(kinds, str) else list(kinds)
    return any(str(k).strip().upper() == "MOSAIC" for k in kinds)


def _mosaic_layout(ds):
    """The layout of a Siemens mosaic (ImageType MOSAIC), None for any
    other image; a mosaic whose tiles do not fit its picture is refused."""
    if not _is_mosaic(ds):
        return None
    try:
        from nibabel.nicom import csareader, dicomwrappers
    except ImportError:
        raise MissingReader(
            "a Siemens mosaic, whose slices are found with nibabel, which is not "
            "installed: install python3-nibabel (or pip install vek-srm[nifti])"
        ) from None
    try:
        csa = csareader.get_csa_header(ds)
    except Exception as e:  # csareader's errors have no common base
        raise UnsupportedImage(
            f"a Siemens mosaic whose CSA header cannot be read ({' '.join(str(e).split())})"
        ) from None
    if not csareader.is_mosaic(csa):
        raise UnsupportedImage(
            "ImageType says MOSAIC, but there is no Siemens CSA header with "
            "NumberOfImagesInMosaic to say how many slices it holds"
        )
    try:
        wrapper = dicomwrappers.MosaicWrapper(ds, csa)
    except Exception as e:
        raise UnsupportedImage(
            f"a Siemens mosaic nibabel cannot lay out ({' '.join(str(e).split())})"
        ) from None
    count, grid = int(wrapper.n_mosaic), int(wrapper.mosaic_size)
    rows, columns = _int(ds, "Rows", 0), _int(ds, "Columns", 0)
    if _int(ds, "SamplesPerPixel", 1) != 1 or _frames(ds) != 1:
        raise UnsupportedImage(
            "a Siemens mosaic of colour or of several frames; vek-srm reads grey"
        )
    if count < 1 or rows % grid or columns % grid:
        raise UnsupportedImage(
            f"a Siemens mosaic of {count} slices in a {grid} x {grid} grid, which its "
            f"{rows} x {columns} pixels do not divide into; the header is wrong"
        )
    return _Mosaic(count, grid, rows // grid, columns // grid, wrapper)


def _stored_samples(ds):
    """Samples a pixel as stored: native YBR_FULL_422 keeps two (each pair
    of pixels shares its Cb and Cr), three once decoded."""
    samples = _int(ds, "SamplesPerPixel", 1)
    if not _compressed(ds) and samples == 3 and _photometric(ds) == "YBR_FULL_422":
        return 2
    return samples


def _check_pixel_data(ds, mosaic=None):
    """Refuses pixel data whose size disagrees with Rows × Columns ×
    frames × samples (native) or that would decode to far more than is
    stored (compressed), and compressed pixels no decoder here reads,
    before anything is decoded. A mosaic is checked as the volume it
    becomes."""
    rows, columns = _int(ds, "Rows", 0), _int(ds, "Columns", 0)
    frames = _frames(ds)
    bits = _int(ds, "BitsAllocated", 16)
    compressed = _compressed(ds)
    if compressed:
        problem = _decoder_problem(ds)
        if problem:
            raise UnsupportedImage(problem)
    stored_samples = _stored_samples(ds)
    if mosaic is not None:
        shape, axes = (mosaic.count, mosaic.rows, mosaic.columns), "ZYX"
    else:
        shape = (frames, rows, columns) if frames > 1 else (rows, columns)
        axes = "ZYX" if frames > 1 else "YX"
    stored = len(ds.PixelData)
    claims.check_size(
        shape + ((stored_samples,) if stored_samples > 1 else ()),
        axes + ("C" if stored_samples > 1 else ""),
        max(1, bits // 8),
        stored,
        # Pixels of fewer than 8 bits are packed: the exact size below
        # holds them to the file.
        raw=not compressed and bits >= 8,
    )
    if compressed:
        return
    expected = (frames * rows * columns * stored_samples * bits + 7) // 8
    if stored not in (expected, expected + 1):  # odd lengths are padded to even
        raise UnsupportedImage(
            f"its PixelData holds {stored:,} bytes; Rows × Columns × frames × samples of "
            f"{bits} bits ({rows} × {columns} × {frames} × {stored_samples}) are {expected:,}"
        )


def _quiet_gdcm():
    """GDCM writes its warnings and errors to stderr from C++ (a JPEG whose
    colour space disagrees with the header, a codec it tried before another
    decoder succeeded): off, since the exception pydicom raises says what
    failed, in one line with the file's name."""
    try:
        import gdcm
    except ImportError:
        return
    gdcm.Trace.WarningOff()
    gdcm.Trace.ErrorOff()


def _decoded(name, ds):
    """The pixels of `ds` decoded, colour as a last axis of red, green and
    blue (pydicom converts YBR to RGB; a palette is looked up here)."""
    if _compressed(ds):
        _quiet_gdcm()
    try:
        pixels = ds.pixel_array
        if _photometric(ds) == "PALETTE COLOR":
            from pydicom.pixels import apply_color_lut

            pixels = apply_color_lut(pixels, ds)
    except Exception as e:
        said = " ".join(str(e).split())
        if _compressed(ds):
            raise UnsupportedImage(
                f"{name}: cannot decode its pixels, compressed as "
                f"{_syntax_named(_syntax(ds))} ({said}); decompress it first, e.g. "
                "with gdcmconv --raw or dcmdjpeg"
            ) from None
        raise UnsupportedImage(f"{name}: cannot decode its pixels ({said})") from None
    return pixels


def _geometry(ds):
    """(row direction, column direction, position, (row spacing, column
    spacing)) from the slice's own tags; values that are not finite, or
    spacings not above 0, are refused. A missing orientation is taken as
    the axial one, but a missing position or pixel spacing is None: an
    ultrasound or a secondary capture says nothing of where its pixels lie
    or how large they are, and a made-up millimetre would be carried into
    every table and affine as if the file had said it."""
    orientation = claims.finite(
        getattr(ds, "ImageOrientationPatient", None) or [1, 0, 0, 0, 1, 0],
        "ImageOrientationPatient",
    )
    if (
        orientation.shape != (6,)
        or np.linalg.norm(np.cross(orientation[:3], orientation[3:])) < 0.5
    ):
        raise UnsupportedImage(
            f"ImageOrientationPatient is {orientation.tolist()}; it must be two "
            "perpendicular unit directions"
        )
    position = getattr(ds, "ImagePositionPatient", None)
    if position:
        position = claims.finite(position, "ImagePositionPatient")
        if position.shape != (3,):
            raise UnsupportedImage(
                f"ImagePositionPatient is {position.tolist()}; it must be x, y, z"
            )
    else:
        position = None
    spacing = getattr(ds, "PixelSpacing", None)
    spacing = claims.positives(spacing, "PixelSpacing") if spacing else None
    if spacing is not None and len(spacing) != 2:
        raise UnsupportedImage(f"PixelSpacing is {list(spacing)}; it must be two sizes")
    return orientation[:3], orientation[3:], position, spacing


def _rescale(raw, datasets):
    """Each slice's slope and intercept applied (scaling.rescaled), with the
    value range the stored bits allow. A slope of 0 would make every pixel
    the intercept: refused, as a damaged header."""
    slopes, inters = [], []
    # An RT dose grid stores its dose (Gy) as integers times DoseGridScaling,
    # its rescale slope in all but name.
    field = "RescaleSlope"
    for ds in datasets:
        slope = getattr(ds, "RescaleSlope", None)
        if slope in (None, "") and getattr(ds, "DoseGridScaling", None) not in (None, ""):
            slope, field = ds.DoseGridScaling, "DoseGridScaling"
        inter = getattr(ds, "RescaleIntercept", None)
        slopes.append(1.0 if slope in (None, "") else slope)
        inters.append(0.0 if inter in (None, "") else inter)
    slopes = claims.finite(slopes, field)
    inters = claims.finite(inters, "RescaleIntercept")
    if np.any(slopes == 0):
        raise UnsupportedImage(
            f"{field} is 0, which would make every pixel the intercept; the header is damaged"
        )
    stored = None
    if raw.dtype.kind in "iu":
        bits = _int(datasets[0], "BitsStored", raw.dtype.itemsize * 8)
        signed = _int(datasets[0], "PixelRepresentation", 0) == 1
        stored = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2**bits - 1)
    per_slice = raw.ndim > 2 and len(datasets) == raw.shape[0] and len(datasets) > 1
    return scaling.rescaled(
        raw,
        slopes if per_slice else slopes[0],
        inters if per_slice else inters[0],
        stored,
        fields=(field, "RescaleIntercept"),
    )


def _record(pixels, datasets, axes, affine, spacing, bounds):
    channels = RGB if _is_colour(datasets[0]) and pixels.shape[-1] == 3 else None
    record = Image(
        pixels,
        axes + ("C" if channels else ""),
        channels,
        source="dicom",
        affine=affine,
        spacing=spacing,
        units=None if spacing is None else ("mm",) * len(spacing),
    )
    if bounds is not None:
        record.extra["value_range"] = bounds
    record.extra["dicom"] = {
        k: str(getattr(datasets[0], k))
        for k in ("Modality", "SeriesDescription", "SeriesInstanceUID")
        if k in datasets[0]
    }
    return record


def _affine(row, col, position, spacing, step):
    """The NIfTI affine (voxel x, y, z to RAS+) of DICOM geometry (LPS), or
    None when the file gives no position or no pixel spacing."""
    if position is None or spacing is None:
        return None
    lps = np.eye(4)
    lps[:3, 0] = row * spacing[1]  # along a row: the column index, x
    lps[:3, 1] = col * spacing[0]  # down a column: the row index, y
    lps[:3, 2] = step
    lps[:3, 3] = position
    return np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps


def _named_geometry(name, ds):
    try:
        return _geometry(ds)
    except UnsupportedImage as e:
        raise UnsupportedImage(f"{name}: {e}") from None


def _frame_step(name, ds):
    """(spacing, signed distance) between a multi-frame file's frames along
    the slice normal, or None when the file does not say. An RT dose grid
    gives its planes' offsets (GridFrameOffsetVector), which are exact;
    otherwise SpacingBetweenSlices, then SliceThickness."""
    offsets = getattr(ds, "GridFrameOffsetVector", None)
    if offsets and _frames(ds) > 1:
        offsets = claims.finite(list(offsets), f"{name}: GridFrameOffsetVector")
        if offsets.shape != (_frames(ds),):
            raise UnsupportedImage(
                f"{name}: GridFrameOffsetVector has {offsets.size} offsets for "
                f"{_frames(ds)} frames; the header is damaged"
            )
        steps = np.diff(offsets)
        if np.any(steps == 0) or np.any(np.sign(steps) != np.sign(steps[0])):
            raise UnsupportedImage(
                f"{name}: GridFrameOffsetVector repeats or turns back "
                f"({_listed(offsets)} mm); the frames are not one volume"
            )
        if np.ptp(steps) > STEP_TOLERANCE * np.abs(np.median(steps)):
            raise UnsupportedImage(
                f"{name}: its frames are not evenly spaced (GridFrameOffsetVector "
                f"{_listed(offsets)} mm); vek-srm does not resample"
            )
        step = float(np.mean(steps))
        return abs(step), step
    for key in ("SpacingBetweenSlices", "SliceThickness"):
        if getattr(ds, key, None) not in (None, ""):
            thickness = claims.positive(getattr(ds, key), key)
            return thickness, thickness
    return None


def _listed(values):
    shown = ", ".join(f"{v:g}" for v in values[:5])
    return shown + (", ..." if len(values) > 5 else "")


# Where an enhanced multi-frame file (CT, MR, a segmentation) keeps what a
# single-frame file has at its top level: in functional groups, each
# frame's own or shared by all.
_GROUPED = {
    "ImageOrientationPatient": "PlaneOrientationSequence",
    "ImagePositionPatient": "PlanePositionSequence",
    "PixelSpacing": "PixelMeasuresSequence",
    "SliceThickness": "PixelMeasuresSequence",
    "SpacingBetweenSlices": "PixelMeasuresSequence",
    "RescaleSlope": "PixelValueTransformationSequence",
    "RescaleIntercept": "PixelValueTransformationSequence",
}


class _Frame:
    """One frame of a file: the tags of _GROUPED its functional groups give
    (the frame's own, then the shared ones), over the file's own tags."""

    def __init__(self, ds, tags):
        self._ds, self._tags = ds, tags

    def __getattr__(self, key):
        if key in self._tags:
            return self._tags[key]
        return getattr(self._ds, key)

    def __contains__(self, key):
        return key in self._tags or key in self._ds


def _group_value(groups, key):
    for group in groups:
        items = getattr(group, _GROUPED[key], None) if group is not None else None
        if items:
            value = getattr(items[0], key, None)
            if value not in (None, ""):
                return value
    return None


def _frame_views(ds):
    """A _Frame per frame of an enhanced multi-frame file; [ds] for a file
    without functional groups."""
    shared = list(getattr(ds, "SharedFunctionalGroupsSequence", None) or [None])[0]
    own = list(getattr(ds, "PerFrameFunctionalGroupsSequence", None) or [])
    if shared is None and not own:
        return [ds]
    views = []
    for frame in own or [None]:
        tags = {}
        for key in _GROUPED:
            value = _group_value((frame, shared), key)
            if value is not None and getattr(ds, key, None) in (None, ""):
                tags[key] = value
        views.append(_Frame(ds, tags))
    return views


def _frame_order(name, views, row, col):
    """(order of the frames along the slice normal, step between them in
    LPS, its length) from each frame's own position; None when a frame has
    none. Frames in two orientations, sharing a position (several stacks or
    time points) or unevenly spaced are refused, as a folder's slices are."""
    geometry = [_named_geometry(name, v) for v in views]
    if any(g[2] is None for g in geometry):
        return None
    orientations = {tuple(np.round(np.concatenate(g[:2]), 4)) for g in geometry}
    if len(orientations) > 1:
        raise UnsupportedImage(
            f"{name}: its frames have {len(orientations)} orientations; vek-srm reads one stack"
        )
    positions = np.array([g[2] for g in geometry])
    where = positions @ np.cross(row, col)
    order = np.argsort(where, kind="stable")
    steps = np.diff(where[order])
    if np.any(steps == 0):
        raise UnsupportedImage(
            f"{name}: two frames share a position (several stacks or time points); "
            "vek-srm reads one stack of evenly spaced frames"
        )
    if np.ptp(steps) > STEP_TOLERANCE * np.median(steps):
        raise UnsupportedImage(
            f"{name}: its frames are not evenly spaced along their normal (spacings "
            f"of {_listed(sorted(set(np.round(steps, 4))))} mm); vek-srm does not resample"
        )
    step = (positions[order[-1]] - positions[order[0]]) / (len(views) - 1)
    return order, positions[order[0]], step, float(np.linalg.norm(step))


def _one(name, ds):
    views = _frame_views(ds)
    row, col, position, spacing = _named_geometry(name, views[0])
    volume = _frames(ds) > 1
    raw = _decoded(name, ds)
    placed = None
    if volume and len(views) == _frames(ds):
        placed = _frame_order(name, views, row, col)
    if placed is not None:
        order, position, step, thickness = placed
        raw = raw[order]
        views = [views[i] for i in order]
    else:
        try:
            found = _frame_step(name, views[0])
        except UnsupportedImage as e:
            message = str(e)
            raise UnsupportedImage(
                message if message.startswith(name) else f"{name}: {e}"
            ) from None
        if found is None and volume:
            # Frames of no known spacing (a cine loop, a secondary capture):
            # no size along them, so none at all, and no place in space.
            spacing = None
        thickness, signed = found if found is not None else (1.0, 1.0)
        step = np.cross(row, col) * signed
    pixels, bounds = _rescale(raw, views if len(views) == len(raw) else views[:1])
    affine = _affine(row, col, position, spacing, step)
    if spacing is None:
        return _record(pixels, [ds], "ZYX" if volume else "YX", affine, None, bounds)
    if volume:
        return _record(pixels, [ds], "ZYX", affine, (thickness,) + spacing, bounds)
    return _record(pixels, [ds], "YX", affine, spacing, bounds)


def _mosaic_geometry(name, ds, mosaic):
    """(NIfTI affine, (slice, row, column) spacing) of a mosaic's volume.
    nibabel's affine maps (row, column, slice) indices to DICOM's LPS, from
    the position of the first tile (not the picture's corner, which is what
    ImagePositionPatient gives) and the CSA slice normal's sense; here its
    first two columns swap, for (column, row, slice) as everywhere else."""
    try:
        _geometry(ds)  # the tags, refused in one line when they lie
        claims.finite(mosaic.wrapper.affine, "the mosaic's geometry")
        sizes = claims.positives(mosaic.wrapper.voxel_sizes, "the voxel sizes")
    except UnsupportedImage as e:
        raise UnsupportedImage(f"{name}: {e}") from None
    except Exception as e:  # nibabel's wrapper errors have no common base
        raise UnsupportedImage(
            f"{name}: a Siemens mosaic without the geometry its slices need "
            f"({' '.join(str(e).split())})"
        ) from None
    lps = np.asarray(mosaic.wrapper.affine, dtype=float)[:, [1, 0, 2, 3]]
    return np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps, (sizes[2], sizes[0], sizes[1])


def _tiles(name, ds, mosaic):
    """The mosaic's picture cut into its slices, (slice, row, column), in
    the order of the tiles along the picture's rows."""
    grid, rows, columns = mosaic.grid, mosaic.rows, mosaic.columns
    picture = _decoded(name, ds)
    tiles = picture.reshape(grid, rows, grid, columns).transpose(0, 2, 1, 3)
    return tiles.reshape(grid * grid, rows, columns)[: mosaic.count].copy()


def _mosaic(name, ds, mosaic):
    affine, spacing = _mosaic_geometry(name, ds, mosaic)
    pixels, bounds = _rescale(_tiles(name, ds, mosaic), [ds])
    return _record(pixels, [ds], "ZYX", affine, spacing, bounds)


def _mosaic_series(files):
    """A folder of mosaics of one series: a time series of volumes, in
    order of AcquisitionNumber (then InstanceNumber), one geometry for all,
    the time step the repetition time."""
    shapes = {(m.count, m.rows, m.columns) for _, _, m in files}
    if len(shapes) > 1:
        raise UnsupportedImage(
            f"its mosaics differ in size ({', '.join(map(str, sorted(shapes)))}); "
            "cannot make a time series"
        )
    keys = [
        (_int(ds, "AcquisitionNumber", 0), _int(ds, "InstanceNumber", 0)) for _, ds, _ in files
    ]
    if len(set(keys)) < len(keys):
        raise UnsupportedImage(
            "two mosaics share AcquisitionNumber and InstanceNumber; cannot order "
            "them in time: give each volume a folder of its own"
        )
    order = sorted(range(len(files)), key=keys.__getitem__)
    files = [files[i] for i in order]
    geometry = [_mosaic_geometry(n, ds, m) for n, ds, m in files]
    affine, spacing = geometry[0]
    for (name, _, _), (other, _) in zip(files, geometry):
        if not np.allclose(other, affine, atol=1e-3):
            raise UnsupportedImage(
                f"{name} lies elsewhere than {files[0][0]} (another position or "
                "orientation); a time series has one geometry"
            )
    count, rows, columns = shapes.pop()
    claims.check_size(
        (len(files), count, rows, columns),
        "TZYX",
        max(1, _int(files[0][1], "BitsAllocated", 16) // 8),
        sum(len(ds.PixelData) for _, ds, _ in files),
        raw=not any(_compressed(ds) for _, ds, _ in files),
    )
    raw = np.stack([_tiles(n, ds, m) for n, ds, m in files])
    datasets = [ds for _, ds, _ in files]
    pixels, bounds = _rescale(raw, datasets)
    record = _record(pixels, datasets, "TZYX", affine, spacing, bounds)
    repetition = getattr(datasets[0], "RepetitionTime", None)
    try:
        step = float(repetition) / 1000 if repetition not in (None, "") else None
    except TypeError, ValueError:
        step = None
    if step is not None and np.isfinite(step) and step > 0:
        record.time_step, record.time_unit = step, "s"
    return record


def _volume(slices):
    """One volume of single-frame slices of one size and orientation,
    evenly spaced along their normal, in order of position."""
    names = [n for n, _ in slices]
    datasets = [ds for _, ds in slices]
    shapes = {
        (_int(ds, "Rows", 0), _int(ds, "Columns", 0), _int(ds, "SamplesPerPixel", 1))
        for ds in datasets
    }
    if len(shapes) > 1:
        raise UnsupportedImage(
            f"its slices differ in size ({', '.join(map(str, sorted(shapes)))}); "
            "cannot make a volume"
        )
    if any(_frames(ds) > 1 for ds in datasets):
        raise UnsupportedImage("a folder of multi-frame files: give one file at a time")
    geometry = [_named_geometry(n, ds) for n, ds in slices]
    row, col, _, spacing = geometry[0]
    orientations = {tuple(np.round(np.concatenate(g[:2]), 4)) for g in geometry}
    if len(orientations) > 1:
        said = " and ".join(str(list(o)) for o in sorted(orientations)[:2])
        raise UnsupportedImage(
            f"its slices have {len(orientations)} orientations (ImageOrientationPatient "
            f"{said}{' ...' if len(orientations) > 2 else ''}); give each a folder of its own"
        )
    normal = np.cross(row, col)
    unplaced = [n for n, g in zip(names, geometry) if g[2] is None]
    if unplaced:
        raise UnsupportedImage(
            f"{unplaced[0]} has no ImagePositionPatient, so its place among the "
            "slices is unknown; give each slice a position, or one file at a time"
        )
    positions = [g[2] for g in geometry]
    where = np.array([float(np.dot(p, normal)) for p in positions])
    order = np.argsort(where, kind="stable")
    steps = np.diff(where[order])
    if np.any(steps == 0):
        raise UnsupportedImage(
            "two slices share a position; is this more than one series "
            "(or time points)? Give each a folder of its own"
        )
    if steps.max() - steps.min() > STEP_TOLERANCE * np.median(steps):
        found = sorted({float(f"{v:.4g}") for v in steps})
        said = ", ".join(f"{v:g}" for v in found[:4]) + (", ..." if len(found) > 4 else "")
        raise UnsupportedImage(
            f"its slices are not evenly spaced along their normal (spacings of {said} mm); "
            "vek-srm does not resample: give an evenly spaced series"
        )
    rows, columns, _ = shapes.pop()
    samples = _stored_samples(datasets[0])
    bits = _int(datasets[0], "BitsAllocated", 16)
    claims.check_size(
        (len(datasets), rows, columns) + ((samples,) if samples > 1 else ()),
        "ZYX" + ("C" if samples > 1 else ""),
        max(1, bits // 8),
        sum(len(ds.PixelData) for ds in datasets),
        raw=not any(_compressed(ds) for ds in datasets) and bits >= 8,
    )
    datasets = [datasets[i] for i in order]
    raw = np.stack([_decoded(names[i], slices[i][1]) for i in order])
    pixels, bounds = _rescale(raw, datasets)
    first, last = positions[order[0]], positions[order[-1]]
    step = (last - first) / (len(datasets) - 1)
    thickness = float(np.linalg.norm(step))
    affine = _affine(row, col, first, spacing, step)
    spacing = None if spacing is None else (thickness,) + spacing
    return _record(pixels, datasets, "ZYX", affine, spacing, bounds)


def check(path, kind, dtype, shape, channels, what):
    return "vek-srm does not write DICOM: write NIfTI (.nii.gz), TIFF or .npy"


def write(f, record, kind, suffix=None):
    raise UnsupportedImage("vek-srm does not write DICOM")
