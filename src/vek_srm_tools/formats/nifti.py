"""NIfTI-1 and NIfTI-2 (.nii, .nii.gz) through nibabel.

The array stays in the file's own axis order, named X, Y, Z (the voxel
indices i, j, k), then T and, for vector data, C; nothing is reoriented.
The affine, the voxel sizes, their units and the header (with its qform
and sform codes) go to every output; labels become an integer NIfTI with
the same geometry.

Colour: 8-bit red, green and blue (a photograph's, a colour DICOM's) are
written as NIfTI's RGB24 voxels, which viewers show as colour and nibabel
reads back as channels; any other channels as vector components in the
fifth dimension, after a time axis of one point (and a z of one for a 2-D
image), as NIfTI has them. Both are read back as a C axis."""

import gzip
import math
import os

import numpy as np

from . import claims, scaling
from .format import Format
from .record import RGB, RGBA, Image, UnsupportedImage
from .safe_open import open_input

FORMATS = (
    Format(
        "nifti",
        "NIfTI",
        (".nii.gz", ".nii"),
        __name__,
        needs=("nibabel", "python3-nibabel", "nifti"),
        keeps=frozenset({"spacing", "affine", "time"}),
    ),
)

_UNITS = {"mm": "mm", "micron": "µm", "meter": "m"}
_TIME = {"sec": "s", "msec": "ms", "usec": "us"}
_TO_NIFTI = {"mm": "mm", "µm": "micron", "um": "micron", "micron": "micron", "m": "meter"}
_TIME_TO_NIFTI = {"s": "sec", "ms": "msec", "us": "usec"}


def read(path, **_):
    import nibabel

    with open_input(path) as f:
        # From our own file object: nibabel never sees the name (and a FIFO
        # swapped in is caught); a .gz is decompressed as it is read.
        size = os.fstat(f.fileno()).st_size
        gz = f.read(2) == b"\x1f\x8b"
        f.seek(0)
        stream = gzip.GzipFile(fileobj=f, mode="rb") if gz else f
        try:
            with stream:
                record = _read(nibabel, stream, size, gz)
        except UnsupportedImage:
            raise
        except Exception as e:  # nibabel's errors have no common base
            # nibabel's messages run over lines; some exceptions have none.
            said = " ".join(str(e).split()) or type(e).__name__
            raise UnsupportedImage(
                f"cannot read it: not a NIfTI file nibabel can read ({said})"
            ) from None
    return record


def _read(nibabel, stream, size, gz):
    head = stream.read(4)
    stream.seek(0)
    sizes = (540).to_bytes(4, "little"), (540).to_bytes(4, "big")
    klass = nibabel.Nifti2Image if head in sizes else nibabel.Nifti1Image
    # The header as written, before nibabel mends it (a pixdim of 0 becomes
    # 1, a negative one its absolute value): what it says is checked first.
    header = klass.header_class.from_fileobj(stream, check=False)
    klass.header_class(header.binaryblock, check=True)  # raises for what is not NIfTI
    axes = _check_header(header, size, gz)
    stream.seek(0)
    holder = nibabel.FileHolder(fileobj=stream)
    img = klass.from_file_map({"header": holder, "image": holder})
    header = img.header
    pixels, value_range = _pixels(img)
    if pixels.ndim == len(axes) + 1:  # RGB24 / RGBA32 voxels: channels last
        axes += "C"
    if axes == "XYZTC" and pixels.shape[3] == 1:
        pixels, axes = pixels[:, :, :, 0], "XYZC"
    space, time = header.get_xyzt_units()
    zooms = [float(z) for z in header.get_zooms()]
    spatial = sum(a in "XYZ" for a in axes)
    record = Image(pixels, axes, source="nifti", affine=np.array(img.affine, dtype=float))
    record.spacing = tuple(zooms[:spatial])
    unit = _UNITS.get(space)
    record.units = (unit,) * spatial if unit else None
    if "T" in axes and len(zooms) > 3:
        record.time_step, record.time_unit = zooms[3], _TIME.get(time)
    if "C" in axes and img.get_data_dtype().names:
        record.channels = RGB if pixels.shape[-1] == 3 else RGBA
    elif "C" in axes:
        record.channels = tuple(f"component {i}" for i in range(pixels.shape[-1]))
    if value_range is not None:
        record.extra["value_range"] = value_range
    record.extra["nifti_header"] = header
    return record


def _check_header(header, size, gz):
    """The axes of the image `header` describes, once its shape, voxel sizes,
    geometry and scaling are found to be ones a file can have."""
    shape = header.get_data_shape()
    ndim = len(shape)
    if ndim > 5:
        raise UnsupportedImage(
            f"{ndim} dimensions of shape {shape}: vek-srm reads up to x, y, z, time and components"
        )
    axes = {1: "X", 2: "XY"}.get(ndim, "XYZTC"[:ndim])
    dtype = header.get_data_dtype()
    stored = size if gz else size - int(header.get_data_offset())
    claims.check_size(shape, axes, dtype.itemsize, stored, raw=not gz)
    pixdim = header["pixdim"]
    for i, (a, n) in enumerate(zip(axes, shape), start=1):
        # A time axis of one point (vector data) has no step to check.
        if a in "XYZ" or (a == "T" and n > 1):
            said = "the time step" if a == "T" else f"the voxel size along {a.lower()}"
            claims.positive(pixdim[i], f"pixdim[{i}] ({said})")
    if int(header["sform_code"]) > 0:
        for row in ("srow_x", "srow_y", "srow_z"):
            claims.finite(header[row], f"the sform's {row}")
    if int(header["qform_code"]) > 0:
        for field in (
            "quatern_b",
            "quatern_c",
            "quatern_d",
            "qoffset_x",
            "qoffset_y",
            "qoffset_z",
        ):
            claims.finite(header[field], field)
    slope = float(header["scl_slope"])
    if slope != 0 and math.isfinite(slope):
        claims.finite(header["scl_inter"], "scl_inter")
    return axes


def _pixels(img):
    """The voxels in the units the header's scaling gives them, as nibabel
    scales them (a slope of 0 or not finite is no scaling); integers stay
    integers under the rule of scaling.rescaled."""
    raw = np.asanyarray(img.dataobj.get_unscaled())
    if raw.dtype.names:
        # RGB24 / RGBA32 voxels: channels last. nibabel's arrays are in
        # Fortran order, whose records are not adjacent along the last axis.
        raw = np.ascontiguousarray(raw)
        raw = raw.view(np.uint8).reshape(raw.shape + (len(raw.dtype.names),))
        return raw, None
    # nibabel moves the header's scaling to the array proxy on loading (the
    # header's own fields become NaN): the proxy's are the ones to apply,
    # 1 and 0 where the header has none.
    slope, inter = img.dataobj.slope, img.dataobj.inter
    return scaling.rescaled(raw, slope, inter, fields=("scl_slope", "scl_inter"))


def check(path, kind, dtype, shape, channels, what):
    # Byte order is the writer's to choose: a big-endian input is written
    # in native order.
    if np.dtype(dtype).newbyteorder("=") not in [
        np.dtype(t)
        for t in (
            np.uint8,
            np.int8,
            np.uint16,
            np.int16,
            np.uint32,
            np.int32,
            np.float32,
            np.float64,
            np.int64,
            np.uint64,
        )
    ]:
        return f"NIfTI cannot hold {np.dtype(dtype)} voxels"
    return None


def write(f, record, kind, suffix=None):
    import nibabel

    order = "XYZTC"
    record = record.ordered(order)
    pixels, zooms = _layout(record)
    header = record.extra.get("nifti_header") if record.source == "nifti" else None
    if header is not None:
        klass = (
            nibabel.Nifti2Image
            if isinstance(header, nibabel.Nifti2Header)
            else nibabel.Nifti1Image
        )
        img = klass(pixels, record.affine, header=header.copy())
        # The sform and qform as the input had them, codes included.
        img.set_qform(header.get_qform(), code=int(header["qform_code"]))
        img.set_sform(header.get_sform(), code=int(header["sform_code"]))
    else:
        img = nibabel.Nifti1Image(pixels, _affine(record))
        space = _TO_NIFTI.get((record.units or (None,))[0], "unknown")
        time = _TIME_TO_NIFTI.get(record.time_unit, "unknown")
        img.header.set_xyzt_units(space, time)
        # Scanner coordinates from the file's geometry, or from its voxel
        # sizes alone: with no code at all, readers fall back to a guess.
        img.set_qform(img.affine, code=1)
        img.set_sform(img.affine, code=2 if record.affine is not None else 0)
    img.header.set_data_dtype(pixels.dtype)
    # Our values are in the input's own units: no scaling on top.
    img.header.set_slope_inter(1.0, 0.0)
    img.header.set_zooms(zooms[: len(img.header.get_zooms())])
    data = img.to_bytes()
    if suffix == ".nii.gz":
        with gzip.GzipFile(fileobj=f, mode="wb", mtime=0) as z:
            z.write(data)
    else:
        f.write(data)


_RGB24 = np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1")])


def _layout(record):
    """(the array as the file holds it, its zooms) of a record in XYZTC
    order: 8-bit RGB as RGB24 voxels; other channels in the fifth
    dimension, the axes before them filled with ones (a z of one for a 2-D
    image, a time point of one), so that no channel or time point is read
    back as an axis of space."""
    pixels = record.pixels
    spatial = [record.spacing_of(a)[0] or 1.0 for a in "XYZ" if a in record.axes]
    time = [record.time_step or 1.0] if "T" in record.axes else []
    if "C" not in record.axes:
        return pixels, spatial + time
    if record.channels == RGB and pixels.dtype == np.uint8:
        voxels = np.ascontiguousarray(pixels).view(_RGB24)[..., 0]
        if "T" in record.axes and "Z" not in record.axes:
            voxels = voxels[:, :, np.newaxis]
            spatial.append(1.0)
        return voxels, spatial + time
    shape = pixels.shape
    if "Z" not in record.axes:
        shape = shape[:2] + (1,) + shape[2:]
        spatial.append(1.0)
    if "T" not in record.axes:
        shape = shape[:3] + (1,) + shape[3:]
        time = [1.0]
    return pixels.reshape(shape), spatial + time + [1.0]


def _affine(record):
    if record.affine is not None:
        return record.affine
    sizes = [record.spacing_of(a)[0] or 1.0 for a in "XYZ"]
    return np.diag(sizes + [1.0])
