"""The caller's image checked and laid out for the engine, and the engine's
result turned back into the caller's terms."""

import math

import numpy as np

from .. import _core
from . import checks, ranges
from .levels import float_levels, integer_levels, range_levels
from .limits import MAX_CHANNELS, MAX_EXTENT, MAX_PIXELS
from .pixel_types import check_dtype
from .result import Segmentation


class Prepared:
    """The caller's image checked and laid out for the engine: native-order
    unsigned pixels, channels last, C-contiguous; signed pixels offset by
    their sign bit, floats turned into steps; the mask as bytes."""

    def __init__(self, image, channel_axis, levels, mask, value_range, build=True):
        array = np.asarray(image)
        self.dtype = array.dtype.newbyteorder("=")
        check_dtype(self.dtype)
        self.channel_axis = channel_axis
        layout = self._channels_last(array, channel_axis)
        segmented = checks.check_mask(mask, self.spatial)
        self.offset = 0
        self.values = None
        self.value_range = None
        self.clipped = 0
        if self.dtype.kind == "f":
            segmented = self._float_steps(layout, levels, value_range, segmented, build)
        else:
            self._unsigned(layout, levels, value_range, segmented)
        self.mask = None if segmented is None else np.ascontiguousarray(segmented).view(np.uint8)
        self.segmented = (
            math.prod(self.spatial) if segmented is None else int(np.count_nonzero(segmented))
        )

    def _channels_last(self, array, channel_axis):
        """The array with its channels on a last axis of their own (one for
        grey); sets the spatial shape and where the channels were."""
        if channel_axis is None:
            spatial = array.shape
            layout = array[..., np.newaxis]
            self.axis = None
        else:
            axis = checks.check_axis(channel_axis, array.ndim)
            channels = array.shape[axis]
            spatial = array.shape[:axis] + array.shape[axis + 1 :]
            if not 1 <= channels <= MAX_CHANNELS:
                # A grey picture given channel_axis (read_image gives grey)
                # is a line of that many channels: say what it is.
                grey = (
                    "; a 2-D array is a grey image: leave channel_axis out "
                    "(vek_srm_tools.read_channels keeps a file's colour)"
                    if array.ndim == 2
                    else ""
                )
                raise ValueError(
                    f"the channel axis {channel_axis} holds {channels} channels; "
                    f"1 to {MAX_CHANNELS} are supported{grey}"
                )
            layout = np.moveaxis(array, axis, -1)
            self.axis = axis
        if len(spatial) not in (2, 3):
            hint = ""
            if channel_axis is None:
                hint = "; give channel_axis for a colour or multichannel image"
                if len(spatial) == 4:
                    # read_image of a 4-D NIfTI: x, y, z and time.
                    hint += ", or segment each time point of a series on its own (a[..., t])"
            elif len(spatial) == 4:
                hint = "; segment each time point of a series on its own"
            raise ValueError(
                f"expected a 2-D image or a 3-D volume, got spatial shape {spatial}{hint}"
            )
        total = math.prod(spatial)
        if any(n > MAX_EXTENT for n in spatial) or total > MAX_PIXELS:
            raise ValueError(
                f"an image of shape {spatial} ({total} pixels) is beyond the limit "
                f"of {MAX_PIXELS} pixels and {MAX_EXTENT} per axis"
            )
        self.spatial = spatial
        return layout

    def _float_steps(self, layout, levels, value_range, segmented, build):
        """Float pixels as steps of their value range; NaN pixels join the
        ones not segmented, which are returned."""
        if value_range is None:
            raise TypeError(
                f"a {self.dtype} image needs value_range=(lo, hi): the values from lo to hi are "
                f"divided into `levels` steps (65536 by default), each end a number or a "
                f"percentile such as 'p99.5'; it is never cast silently"
            )
        ends = ranges.check(value_range)
        values = np.ascontiguousarray(layout, dtype=self.dtype)
        nan = np.isnan(values).any(axis=-1)
        if nan.any():
            segmented = ~nan if segmented is None else segmented & ~nan
        chosen = values if segmented is None else values[segmented]
        self.value_range = ranges.resolve(ends, chosen.ravel())
        lo, hi = self.value_range
        clips = self.value_range.clips(integer=False)
        if chosen.size and not all(clips):
            low, high = chosen.min(), chosen.max()
            if (low < lo and not clips[0]) or (high > hi and not clips[1]):
                raise ValueError(
                    f"the values run from {low} to {high}, beyond value_range "
                    f"({lo}, {hi}); give a range that holds them, or a percentile "
                    "as 'p0.5' or 'p99.5' for an end to clip to"
                )
        self.levels = float_levels(levels)
        if any(clips) and build:
            if np.may_share_memory(values, layout):
                values = values.copy()  # the caller's array is only read
            self.clipped = ranges.clip(values, lo, hi, clips, segmented)
        if build:
            self.values = values
            self.pixels = _steps(values, lo, hi, self.levels, segmented)
        return segmented

    def _unsigned(self, layout, levels, value_range, segmented):
        """Integer pixels as the engine's unsigned ones: signed values
        offset by their sign bit, which keeps their order and differences.
        With a value range, the values beyond it are clipped to it first,
        and the levels follow from the range's span instead of the data's."""
        dtype = self.dtype
        pixels = np.ascontiguousarray(layout, dtype=dtype)
        if value_range is not None:
            chosen = pixels if segmented is None else pixels[segmented]
            self.value_range = ranges.resolve(value_range, chosen.ravel())
            lo, hi = ranges.integer_ends(self.value_range, dtype)
            info = np.iinfo(dtype)
            # An end beyond the type holds every value on its side: the
            # type's own end serves, for the clip and for the span.
            ends = max(lo, int(info.min)), min(hi, int(info.max))
            if not ends[0] < ends[1]:
                raise ValueError(
                    f"value_range {self.value_range.text()} lies beyond the values "
                    f"{dtype} pixels can hold ({info.min} to {info.max})"
                )
            if np.may_share_memory(pixels, layout):
                pixels = pixels.copy()  # the caller's array is only read
            self.clipped = ranges.clip(pixels, ends[0], ends[1], (True, True), segmented)
            self.levels = range_levels(levels, 8 * dtype.itemsize, ends[1] - ends[0] + 1)
        if dtype.kind == "i":
            self.offset = 1 << (8 * dtype.itemsize - 1)
            unsigned = np.dtype(f"u{dtype.itemsize}")
            pixels = pixels.view(unsigned) ^ unsigned.type(self.offset)
        if value_range is None:
            self.levels = integer_levels(levels, pixels, segmented)
        self.pixels = pixels

    def engine(self, bound_pixels=None):
        """The engine on these pixels. bound_pixels: the pixel count |I| of
        the merge bound when it is not the pixels segmented here (a block
        of a volume is judged by the volume's)."""
        pixels = self.segmented if bound_pixels is None else bound_pixels
        return _core.Engine(self.pixels, self.levels, self.mask, pixels)

    def segmentation(self, engine, q, min_size=0, progress=None, merged=None):
        """The Segmentation of the engine's last merge, regions below
        min_size absorbed; merged: the region count that merge gave."""
        labels, count, sizes, region_means, means = engine.result(
            min_size, self.offset, self.values, progress
        )
        if self.values is not None:
            means = self._float_means(labels, region_means)
        elif self.offset:
            means = means.view(self.dtype)
        if self.axis is None:
            region_means = region_means.reshape(count)
            means = means.reshape(self.spatial)
        else:
            means = np.moveaxis(means, -1, self.axis)
        return Segmentation(
            labels,
            count,
            sizes,
            region_means,
            means,
            q,
            self.levels,
            value_range=self.value_range,
            clipped=self.clipped,
            merged=merged,
        )

    def _float_means(self, labels, region_means):
        table = np.concatenate([np.zeros((1, region_means.shape[1])), region_means])
        means = table.astype(self.dtype)[labels]
        if self.mask is not None:
            outside = self.mask == 0
            means[outside] = self.values[outside]
        return means


def _steps(values, lo, hi, levels, segmented):
    """round((v - lo) / (hi - lo) * (levels - 1)) in float64, 0 where not segmented."""
    work = values.astype(np.float64)
    work -= lo
    work /= hi - lo
    work *= levels - 1
    np.rint(work, out=work)
    if segmented is not None:
        work[~segmented] = 0
    np.clip(work, 0, levels - 1, out=work)
    return work.astype(np.uint16 if levels <= 65536 else np.uint32)
