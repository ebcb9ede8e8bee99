"""DICOM through pydicom: one file (a slice, or a multi-frame volume) or a
folder of slices, which is one volume. Read only: vek-srm never writes
DICOM, whose series need identifiers only the archive can give.

Slices are ordered by their position along the slice normal; the rescale
slope and intercept are applied (Hounsfield units for CT: int16 or int32
when the values are exact integers, else float64 with the value range the
stored bits allow). Pixel spacing, slice spacing and the patient geometry
(as a NIfTI affine, RAS+) are kept."""

import os
import warnings

import numpy as np

from . import claims, scaling
from .format import Format
from .record import RGB, Image, UnsupportedImage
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
        # what matters of them is refused below, in one line.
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
    series = {getattr(ds, "SeriesInstanceUID", None) for _, ds in datasets}
    if len(series) > 1:
        raise UnsupportedImage(f"holds {len(series)} series; give each series a folder of its own")
    if len(datasets) == 1:
        return _one(*datasets[0])
    return _volume(datasets)


def _named(path):
    return os.path.basename(os.fsdecode(path))


def _dataset(path):
    """(file name, dataset) with its pixel data checked against what its
    header claims, not yet decoded."""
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
        _check_pixel_data(ds)
    except UnsupportedImage as e:
        raise UnsupportedImage(f"{_named(path)}: {e}") from None
    return _named(path), ds


def _int(ds, key, default):
    value = getattr(ds, key, None)
    try:
        return int(value) if value not in (None, "") else default
    except TypeError, ValueError:
        raise UnsupportedImage(f"{key} is {value!r}; it must be a whole number") from None


def _frames(ds):
    return _int(ds, "NumberOfFrames", 1) or 1


def _check_pixel_data(ds):
    """Refuses pixel data whose size disagrees with Rows × Columns ×
    frames × samples (native) or that would decode to far more than is
    stored (compressed), before it is decoded."""
    rows, columns = _int(ds, "Rows", 0), _int(ds, "Columns", 0)
    frames, samples = _frames(ds), _int(ds, "SamplesPerPixel", 1)
    bits = _int(ds, "BitsAllocated", 16)
    shape = (frames, rows, columns) if frames > 1 else (rows, columns)
    axes = "ZYX" if frames > 1 else "YX"
    stored = len(ds.PixelData)
    syntax = getattr(getattr(ds, "file_meta", None), "TransferSyntaxUID", None)
    compressed = bool(getattr(syntax, "is_compressed", False))
    claims.check_size(
        shape + ((samples,) if samples > 1 else ()),
        axes + ("C" if samples > 1 else ""),
        max(1, bits // 8),
        stored,
        raw=not compressed,
    )
    if compressed:
        return
    expected = (frames * rows * columns * samples * bits + 7) // 8
    if stored not in (expected, expected + 1):  # odd lengths are padded to even
        raise UnsupportedImage(
            f"its PixelData holds {stored:,} bytes; Rows × Columns × frames × samples of "
            f"{bits} bits ({rows} × {columns} × {frames} × {samples}) are {expected:,}"
        )


def _decoded(name, ds):
    try:
        return ds.pixel_array
    except Exception as e:
        syntax = getattr(getattr(ds, "file_meta", None), "TransferSyntaxUID", None)
        raise UnsupportedImage(
            f"{name}: cannot decode its pixels "
            f"(transfer syntax {getattr(syntax, 'name', syntax)}: {e}); decompress the "
            "series first, e.g. with gdcmconv --raw or dcmdjpeg"
        ) from None


def _geometry(ds):
    """(row direction, column direction, position, (row spacing, column
    spacing)) from the slice's own tags, with defaults for missing ones;
    values that are not finite, or spacings not above 0, are refused."""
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
    position = claims.finite(
        getattr(ds, "ImagePositionPatient", None) or [0, 0, 0], "ImagePositionPatient"
    )
    if position.shape != (3,):
        raise UnsupportedImage(f"ImagePositionPatient is {position.tolist()}; it must be x, y, z")
    spacing = getattr(ds, "PixelSpacing", None)
    spacing = claims.positives(spacing, "PixelSpacing") if spacing else (1.0, 1.0)
    if len(spacing) != 2:
        raise UnsupportedImage(f"PixelSpacing is {list(spacing)}; it must be two sizes")
    return orientation[:3], orientation[3:], position, spacing


def _rescale(raw, datasets):
    """Each slice's slope and intercept applied (scaling.rescaled), with the
    value range the stored bits allow. A slope of 0 would make every pixel
    the intercept: refused, as a damaged header."""
    slopes, inters = [], []
    for ds in datasets:
        slope = getattr(ds, "RescaleSlope", None)
        inter = getattr(ds, "RescaleIntercept", None)
        slopes.append(1.0 if slope in (None, "") else slope)
        inters.append(0.0 if inter in (None, "") else inter)
    slopes = claims.finite(slopes, "RescaleSlope")
    inters = claims.finite(inters, "RescaleIntercept")
    if np.any(slopes == 0):
        raise UnsupportedImage(
            "RescaleSlope is 0, which would make every pixel the intercept; the header is damaged"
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
        fields=("RescaleSlope", "RescaleIntercept"),
    )


def _colour(ds):
    return _int(ds, "SamplesPerPixel", 1) > 1


def _record(pixels, datasets, axes, affine, spacing, bounds):
    channels = RGB if _colour(datasets[0]) and pixels.shape[-1] == 3 else None
    record = Image(
        pixels,
        axes + ("C" if channels else ""),
        channels,
        source="dicom",
        affine=affine,
        spacing=spacing,
        units=("mm",) * len(spacing),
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
    """The NIfTI affine (voxel x, y, z to RAS+) of DICOM geometry (LPS)."""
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


def _one(name, ds):
    row, col, position, spacing = _named_geometry(name, ds)
    volume = _frames(ds) > 1
    given = [
        (k, getattr(ds, k))
        for k in ("SpacingBetweenSlices", "SliceThickness")
        if getattr(ds, k, None) not in (None, "")
    ]
    thickness = claims.positive(given[0][1], given[0][0]) if given else 1.0
    pixels, bounds = _rescale(_decoded(name, ds), [ds])
    affine = _affine(row, col, position, spacing, np.cross(row, col) * thickness)
    if volume:
        return _record(pixels, [ds], "ZYX", affine, (thickness,) + spacing, bounds)
    return _record(pixels, [ds], "YX", affine, spacing, bounds)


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
    where = np.array([float(np.dot(g[2], normal)) for g in geometry])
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
    rows, columns, samples = shapes.pop()
    compressed = any(
        getattr(
            getattr(getattr(ds, "file_meta", None), "TransferSyntaxUID", None),
            "is_compressed",
            False,
        )
        for ds in datasets
    )
    claims.check_size(
        (len(datasets), rows, columns) + ((samples,) if samples > 1 else ()),
        "ZYX" + ("C" if samples > 1 else ""),
        max(1, _int(datasets[0], "BitsAllocated", 16) // 8),
        sum(len(ds.PixelData) for ds in datasets),
        raw=not compressed,
    )
    datasets = [datasets[i] for i in order]
    raw = np.stack([_decoded(names[i], slices[i][1]) for i in order])
    pixels, bounds = _rescale(raw, datasets)
    first, last = geometry[order[0]][2], geometry[order[-1]][2]
    step = (last - first) / (len(datasets) - 1)
    thickness = float(np.linalg.norm(step))
    affine = _affine(row, col, first, spacing, step)
    return _record(pixels, datasets, "ZYX", affine, (thickness,) + spacing, bounds)


def check(path, kind, dtype, shape, channels, what):
    return "vek-srm does not write DICOM: write NIfTI (.nii.gz), TIFF or .npy"


def write(f, record, kind, suffix=None):
    raise UnsupportedImage("vek-srm does not write DICOM")
