"""DICOM through pydicom: one file (a slice, or a multi-frame volume) or a
folder of slices, which is one volume. Read only: vek-srm never writes
DICOM, whose series need identifiers only the archive can give.

Slices are ordered by their position along the slice normal; the rescale
slope and intercept are applied (Hounsfield units for CT: int16 or int32
when the values are exact integers, else float64 with the value range the
stored bits allow). Pixel spacing, slice spacing and the patient geometry
(as a NIfTI affine, RAS+) are kept."""

import os

import numpy as np

from .format import Format
from .record import RGB, Image, UnsupportedImage
from .safe_open import open_input


def holds(path):
    """True for a folder with DICOM slices (.dcm files) in it."""
    try:
        with os.scandir(path) as entries:
            return any(
                e.name.lower().endswith(".dcm") and not e.name.startswith(".") for e in entries
            )
    except OSError:
        return False


FORMATS = (
    Format(
        "dicom",
        "DICOM",
        (".dcm",),
        __name__,
        writable=False,
        holds=holds,
        needs=("pydicom", "python3-pydicom", "dicom"),
        refusal="vek-srm does not write DICOM (a new series needs identifiers only "
        "your archive can give): write NIfTI (.nii.gz), TIFF or .npy",
    ),
)


def read(path, **_):
    if os.path.isdir(path):
        names = sorted(
            n for n in os.listdir(path) if n.lower().endswith(".dcm") and not n.startswith(".")
        )
        paths = [os.path.join(path, n) for n in names if os.path.isfile(os.path.join(path, n))]
    else:
        paths = [path]
    slices = [_dataset(p) for p in paths]
    if not slices:
        raise UnsupportedImage("no DICOM slices in this folder")
    series = {getattr(ds, "SeriesInstanceUID", None) for _, ds in slices}
    if len(series) > 1:
        raise UnsupportedImage(f"holds {len(series)} series; give each series a folder of its own")
    if len(slices) == 1:
        return _one(*slices[0])
    return _volume(slices)


def _dataset(path):
    import pydicom

    with open_input(path) as f:
        try:
            ds = pydicom.dcmread(f)
        except Exception as e:
            raise UnsupportedImage(
                f"{os.path.basename(os.fsdecode(path))}: not a DICOM file pydicom can read ({e})"
            ) from None
        if "PixelData" not in ds:
            raise UnsupportedImage(
                f"{os.path.basename(os.fsdecode(path))}: a DICOM file without pixels"
            )
        try:
            pixels = ds.pixel_array
        except Exception as e:
            syntax = getattr(getattr(ds, "file_meta", None), "TransferSyntaxUID", None)
            raise UnsupportedImage(
                f"{os.path.basename(os.fsdecode(path))}: cannot decode its pixels "
                f"(transfer syntax {getattr(syntax, 'name', syntax)}: {e}); decompress the "
                "series first, e.g. with gdcmconv --raw or dcmdjpeg"
            ) from None
    return pixels, ds


def _geometry(ds):
    """(row direction, column direction, position, (row spacing, column
    spacing)) from the slice's own tags, with defaults for missing ones."""
    orientation = np.array(getattr(ds, "ImageOrientationPatient", [1, 0, 0, 0, 1, 0]), float)
    position = np.array(getattr(ds, "ImagePositionPatient", [0, 0, 0]), float)
    spacing = getattr(ds, "PixelSpacing", None)
    spacing = (float(spacing[0]), float(spacing[1])) if spacing else (1.0, 1.0)
    return orientation[:3], orientation[3:], position, spacing


def _rescale(raw, datasets):
    """Applies each slice's slope and intercept; exact integers stay integers."""
    slopes = [float(getattr(ds, "RescaleSlope", 1) or 1) for ds in datasets]
    inters = [float(getattr(ds, "RescaleIntercept", 0) or 0) for ds in datasets]
    if all(s == 1 for s in slopes) and all(i == 0 for i in inters):
        return raw, None
    integral = all(s.is_integer() for s in slopes) and all(i.is_integer() for i in inters)
    info = np.iinfo(raw.dtype) if raw.dtype.kind in "iu" else None
    if raw.ndim > 2 and len(datasets) == raw.shape[0]:
        shape = (-1,) + (1,) * (raw.ndim - 1)
        slope = np.array(slopes).reshape(shape)
        inter = np.array(inters).reshape(shape)
    else:
        slope, inter = slopes[0], inters[0]
    if integral:
        values = raw.astype(np.int64) * np.asarray(slope, np.int64) + np.asarray(inter, np.int64)
        low, high = (values.min(), values.max()) if values.size else (0, 0)
        for dtype in (np.int16, np.int32):
            lim = np.iinfo(dtype)
            if lim.min <= low and high <= lim.max:
                return values.astype(dtype), None
        return values, None
    values = raw.astype(np.float64) * slope + inter
    bounds = None
    if info is not None:
        bits = int(getattr(datasets[0], "BitsStored", info.bits))
        signed = int(getattr(datasets[0], "PixelRepresentation", 0)) == 1
        lo, hi = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2**bits - 1)
        ends = [lo * s + i for s, i in zip(slopes, inters)] + [
            hi * s + i for s, i in zip(slopes, inters)
        ]
        bounds = (min(ends), max(ends))
    return values, bounds


def _colour(ds):
    return int(getattr(ds, "SamplesPerPixel", 1)) > 1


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


def _one(pixels, ds):
    row, col, position, spacing = _geometry(ds)
    frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
    volume = frames > 1
    pixels, bounds = _rescale(pixels, [ds])
    normal = np.cross(row, col)
    thickness = float(
        getattr(ds, "SpacingBetweenSlices", 0) or getattr(ds, "SliceThickness", 0) or 1.0
    )
    affine = _affine(row, col, position, spacing, normal * thickness)
    if volume:
        return _record(pixels, [ds], "ZYX", affine, (thickness,) + spacing, bounds)
    return _record(pixels, [ds], "YX", affine, spacing, bounds)


def _volume(slices):
    datasets = [ds for _, ds in slices]
    row, col, _, spacing = _geometry(datasets[0])
    normal = np.cross(row, col)
    shapes = {p.shape for p, _ in slices}
    if len(shapes) > 1:
        raise UnsupportedImage(
            f"its slices differ in size ({', '.join(map(str, shapes))}); cannot make a volume"
        )
    if any(int(getattr(ds, "NumberOfFrames", 1) or 1) > 1 for ds in datasets):
        raise UnsupportedImage("a folder of multi-frame files: give one file at a time")
    where = [float(np.dot(_geometry(ds)[2], normal)) for ds in datasets]
    order = np.argsort(where, kind="stable")
    where = np.array(where)[order]
    steps = np.diff(where)
    if np.any(steps == 0):
        raise UnsupportedImage(
            "two slices share a position; is this more than one series "
            "(or time points)? Give each a folder of its own"
        )
    datasets = [datasets[i] for i in order]
    raw = np.stack([slices[i][0] for i in order])
    pixels, bounds = _rescale(raw, datasets)
    first, last = _geometry(datasets[0])[2], _geometry(datasets[-1])[2]
    step = (last - first) / (len(datasets) - 1)
    thickness = float(np.linalg.norm(step))
    affine = _affine(row, col, first, spacing, step)
    return _record(pixels, datasets, "ZYX", affine, (thickness,) + spacing, bounds)


def check(path, kind, dtype, shape, channels, what):
    return "vek-srm does not write DICOM: write NIfTI (.nii.gz), TIFF or .npy"


def write(f, record, kind, suffix=None):
    raise UnsupportedImage("vek-srm does not write DICOM")
