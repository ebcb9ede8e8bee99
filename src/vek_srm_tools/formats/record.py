"""The one record carried from a file's reader to every writer."""

import dataclasses

import numpy as np

from ..segmentation.channels import GREY_ALPHA, RGB, RGBA
from ..segmentation.errors import UnsupportedImage

__all__ = [
    "GREY_ALPHA",
    "RGB",
    "RGBA",
    "Image",
    "MissingReader",
    "UnsupportedImage",
    "native_order",
]


class MissingReader(UnsupportedImage):
    """A format whose library is not installed; the message names the
    Debian package and the extra that bring it."""


# What of a file's extras describes the values of its pixels rather than
# where they lie: the colour profile, the one channel's name, ImageJ's
# colour table (LUT) of one channel, each band's scale and offset. A label
# image's values are region numbers; it gets none of these.
VALUE_EXTRAS = ("icc_profile", "channel_name", "imagej_lut", "scales", "offsets")

# Names a reader makes up for channels the file leaves unnamed: no name to
# keep for one of them.
GENERIC_NAMES = ("channel ", "band ", "component ")

# Axis letters: T time, Z depth, Y rows, X columns, C channels. A record's
# pixels have exactly the axes of its `axes` string, in that order.
SPATIAL = "ZYX"


def native_order(pixels, *, own=False):
    """The pixels with the same values in this machine's byte order.

    Readers hand over what the file holds: NumPy, nibabel, pydicom and zarr
    keep a big-endian file's order in the array's type (>i2), which napari
    cannot show and a writer's list of types does not hold. Every record
    passes through here on its way out of a reader and into a writer, so no
    format has to care. own=True: the array is the reader's own, and is
    swapped where it lies rather than copied (a volume is not held twice).
    """
    if pixels is None or pixels.dtype.isnative:
        return pixels
    dtype = pixels.dtype.newbyteorder("=")
    if own and pixels.flags.owndata and pixels.flags.writeable and not dtype.fields:
        return pixels.byteswap(inplace=True).view(dtype)
    return pixels.astype(dtype)


@dataclasses.dataclass
class Image:
    """An image as read from a file, with what the file says about it.

    pixels: the array, its axes named by `axes` (e.g. "YX", "ZYXC", "TZYXC",
    or "XYZ" for a NIfTI volume kept in the file's own order).
    channels: names of the C axis's entries ("grey", "alpha", "red", ...,
    or a file's own channel and band names), None when there is no C axis.
    spacing, units: the size of a pixel along each spatial axis, in the order
    those axes have in `axes`, and its unit ("mm", "um", ...); None when the
    file does not say. time_step, time_unit likewise for T.
    affine: 4 x 4 voxel-to-world matrix (NIfTI's sform/qform, DICOM's).
    crs, transform, nodata: a GeoTIFF's coordinate system (WKT), its affine
    geotransform (rasterio.Affine or 6 numbers) and nodata value.
    source: the format read ("png", "tiff", "ome-tiff", "nifti", ...).
    extra: what only that format can carry back, by key: the TIFF
    resolution, ImageJ spacing and unit, the NIfTI header, the OME-XML, the
    rasterio profile, OME-Zarr multiscales; and what several formats carry:
    "icc_profile" (ICC bytes), "exif" (EXIF bytes as a JPEG holds them,
    Pillow's encoding), "slice_labels" (ImageJ's, an array over T, Z, C),
    "channel_name" (the name of the one channel of an image without a C
    axis), "scales" and "offsets" (a GeoTIFF's band scale and offset, one
    per channel, or one without a C axis: value = stored × scale + offset),
    "area_or_point" ("Point" for a GeoTIFF whose pixels are points).
    """

    pixels: np.ndarray | None = None
    axes: str = ""
    channels: tuple | None = None
    spacing: tuple | None = None
    units: tuple | None = None
    time_step: float | None = None
    time_unit: str | None = None
    affine: np.ndarray | None = None
    crs: str | None = None
    transform: tuple | None = None
    nodata: float | None = None
    source: str | None = None
    extra: dict = dataclasses.field(default_factory=dict)

    # The TIFF fields kept as attributes, as ImageInfo had them.
    @property
    def resolution(self):
        return self.extra.get("resolution")

    @property
    def resolution_unit(self):
        return self.extra.get("resolution_unit")

    @property
    def spatial_axes(self):
        return "".join(a for a in self.axes if a in SPATIAL)

    @property
    def spatial_shape(self):
        return tuple(n for a, n in zip(self.axes, self.pixels.shape) if a in SPATIAL)

    def axis(self, letter):
        """The index of an axis in `pixels`, or None."""
        i = self.axes.find(letter)
        return None if i < 0 else i

    def with_pixels(self, pixels, axes=None, channels=None):
        """The same metadata on other pixels (a result, labels): `axes` and
        `channels` as given, or as here when not."""
        return dataclasses.replace(
            self,
            pixels=pixels,
            axes=self.axes if axes is None else axes,
            channels=self.channels if channels is None and axes is None else channels,
        )

    def with_channels(self, pixels, kept, channels):
        """The record of `pixels`, the channels numbered `kept` of this one
        (channels last; `channels` their names, None for one channel kept
        without a C axis), with what describes each channel's values
        following it: one channel kept alone keeps its name (a file's own,
        not a reader's "channel 1") and its scale and offset. kept=None:
        the pixels are made from all the channels (grey from colour), which
        keep a scale and offset only when all of them share one."""
        axes = self.axes.replace("C", "") + ("C" if channels else "")
        out = self.with_pixels(pixels, axes, channels)
        out.extra = dict(self.extra)
        had = tuple(self.channels) if self.channels and "C" in self.axes else None
        if had is None:
            return out
        for key in ("scales", "offsets"):
            given = out.extra.pop(key, None)
            if given is None or len(given) != len(had):
                continue
            if kept is not None:
                out.extra[key] = tuple(given[i] for i in kept)
            elif len(set(given)) == 1:
                out.extra[key] = (given[0],)
        out.extra.pop("channel_name", None)
        if channels is None and kept is not None and len(kept) == 1:
            name = str(had[kept[0]])
            # Grey and the colours are the readers' words for a picture's
            # channels, not names a file gave them.
            if name and not name.startswith(GENERIC_NAMES) and name not in RGBA + GREY_ALPHA:
                out.extra["channel_name"] = name
        return out

    def as_labels(self, labels, axes=None):
        """The record of a label image of these pixels: no channels, and
        none of what describes the input's values (VALUE_EXTRAS); where the
        pixels lie (spacing, affine, CRS, EXIF, slice labels) stays."""
        out = self.with_pixels(labels, self.axes.replace("C", "") if axes is None else axes, None)
        out.extra = {k: v for k, v in self.extra.items() if k not in VALUE_EXTRAS}
        return out

    def colour_profile(self):
        """The input's ICC profile when it describes these pixels: an RGB
        profile over red, green and blue (alpha besides), a grey one over
        grey; None otherwise (another colour space, channels that are not
        colour), for a profile of the wrong space misleads every
        colour-managed viewer."""
        profile = self.extra.get("icc_profile")
        if not profile or len(profile) < 20:
            return None
        space = bytes(profile[16:20])
        channels = tuple(self.channels) if self.channels and "C" in self.axes else None
        if channels in (RGB, RGBA):
            return profile if space == b"RGB " else None
        if channels in (None, GREY_ALPHA):
            return profile if space == b"GRAY" else None
        return None

    def spacing_of(self, letter):
        """(size, unit) of a pixel along one spatial axis, or (None, None)."""
        spatial = self.spatial_axes
        if self.spacing is None or letter not in spatial:
            return None, None
        i = spatial.index(letter)
        unit = self.units[i] if self.units else None
        return self.spacing[i], unit

    def ordered(self, order="TZYXC"):
        """The same image with its axes in `order` (those it has), spacing
        and units following."""
        axes = "".join(a for a in order if a in self.axes)
        if axes == self.axes:
            return self
        if sorted(axes) != sorted(self.axes):
            raise UnsupportedImage(f"axes {self.axes} cannot be ordered as {order}")
        pixels = np.transpose(self.pixels, [self.axes.index(a) for a in axes])
        record = dataclasses.replace(self, pixels=pixels, axes=axes)
        spatial = [a for a in axes if a in SPATIAL]
        old = self.spatial_axes
        if self.spacing is not None:
            record.spacing = tuple(self.spacing[old.index(a)] for a in spatial)
        if self.units is not None:
            record.units = tuple(self.units[old.index(a)] for a in spatial)
        return record
