"""Segmenting napari layers: the plain functions under the dock widget,
free of Qt so that scripts and tests call them directly (see the package's
docstring)."""

import dataclasses
import math
import os
import re
import threading
import weakref

import numpy as np

from .. import formats, segmentation
from ..formats import regions
from ..segmentation import levels as level_rules
from ..segmentation import pixel_types, ranges, series

# Axis names taken for a channel axis when the layer names its axes.
CHANNEL_NAMES = frozenset({"c", "ch", "channel", "channels"})
TIME_NAMES = frozenset({"t", "time"})
# Volumes above this many voxels take over about a second here: a preview of
# the current slice is worth showing before the whole.
PREVIEW_VOXELS = 2_000_000
# A 2-D image whose run takes longer than this shows a coarse result first,
# one that takes about COARSE_TARGET: every 2nd, 4th or 8th pixel along
# each axis, whichever is the first that gets there.
COARSE_SECONDS = 0.2
COARSE_TARGET = 0.05
COARSE_FACTORS = (2, 4, 8)
# Before an image's first run is timed: seconds per pixel (times the
# channels' share below) of a run on an idle machine of the kind this is
# measured on, two cores of about 3 GHz.
SECONDS_PER_PIXEL = 1e-7

# The key of an image layer's metadata under which the reader keeps the
# record of the file it read (its pixels left out), for what a save of the
# labels carries on.
SOURCE_KEY = "vek_srm_file"

# The Labels layers show_labels made and nobody has painted into since: the
# only layers it writes into. A layer's metadata would not do, since napari
# copies it into a duplicated layer; held weakly, so that a layer removed
# from the viewer is let go.
_made = weakref.WeakSet()


@dataclasses.dataclass
class Request:
    """What to segment, taken from the layers in the GUI thread so that the
    worker thread never touches a layer.

    data: the image layer's full-resolution data (any array, read in the
    worker). spatial: the data's spatial axes, which are also the layer's
    axes of the same index (an RGB layer's colour axis is its data's last).
    scale, translate, axis_labels, units: the layer's, along `spatial`
    and the time axis. time_axis: the data's time axis, whose time points
    are segmented one at a time (time_point), with the levels of the whole.
    bands: of a multichannel layer, the channels segmented together.
    value_range: the ends of the range segmented, as segment() takes them
    (numbers, or percentiles as "p99.5"); None: the values' own span.
    """

    name: str
    data: object
    channel_axis: int | None
    spatial: tuple
    shape: tuple
    rgba: bool = False
    # The channels segmented, by index along the channel axis; None: all.
    bands: tuple | None = None
    # The record of the file the layer was read from (see SOURCE_KEY).
    source: object = None
    mask: object = None
    time_axis: int | None = None
    time_point: int = 0
    scale: tuple = ()
    translate: tuple = ()
    axis_labels: tuple = ()
    units: tuple = ()
    value_range: tuple | None = None

    @property
    def is_volume(self):
        return len(self.spatial) == 3

    @property
    def voxels(self):
        return math.prod(self.shape)

    @property
    def channels(self):
        """The number of channels segmented: 1 for grey."""
        if self.channel_axis is None:
            return 1
        if self.bands is not None:
            return len(self.bands)
        return 3 if self.rgba else self.data.shape[self.channel_axis]


def channel_axis_of(layer):
    """The data axis that holds channels: the colour axis of an RGB layer,
    an axis the layer names 'c' or 'channel', else None (grey)."""
    if getattr(layer, "rgb", False):
        return layer.data.ndim - 1 if not layer.multiscale else layer.data[0].ndim - 1
    for i, label in enumerate(layer.axis_labels):
        if str(label).lower() in CHANNEL_NAMES:
            return i
    return None


def _full_resolution(layer):
    return layer.data[0] if getattr(layer, "multiscale", False) else layer.data


def prepare(layer, *, channel_axis="auto", mask=None, bands=None, value_range=None):
    """A Request for an image layer: its data, the channel axis ("auto" as
    channel_axis_of says, None for grey, or a data axis), the spatial
    scale, translate and axis names, and the mask layer's pixels (nonzero =
    segmented) checked against the image's spatial shape. bands: of a
    multichannel layer, the indices of the channels to segment (None: all).
    value_range: segment()'s, checked here (None: the values' own span).

    An axis named 't' or 'time' is a time axis: see Request.

    Raises ValueError, naming the layer, for anything that cannot be
    segmented as it is: more than 3 spatial axes, a mask of another shape,
    a value range that is not one.
    """
    try:
        value_range = ranges.check(value_range)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{layer.name}: {e}") from None
    data = _full_resolution(layer)
    ndim = len(data.shape)
    rgb = bool(getattr(layer, "rgb", False))
    if rgb:
        channel_axis = ndim - 1
    elif channel_axis == "auto":
        channel_axis = channel_axis_of(layer)
    elif channel_axis is not None:
        if not -ndim <= channel_axis < ndim:
            raise ValueError(f"{layer.name}: it has no axis {channel_axis}")
        channel_axis %= ndim
    names = [str(name).lower() for name in layer.axis_labels]
    timed = [i for i, name in enumerate(names) if name in TIME_NAMES and i != channel_axis]
    time_axis = timed[0] if timed else None
    spatial = tuple(i for i in range(ndim) if i not in (channel_axis, time_axis))
    shape = tuple(data.shape[i] for i in spatial)
    if len(spatial) not in (2, 3):
        raise ValueError(
            f"{layer.name}: {len(spatial)} axes besides the channels"
            + (" and time" if time_axis is not None else "")
            + f" (shape {tuple(data.shape)}); 2-D images and 3-D volumes are segmented"
            + ("" if channel_axis is not None else ", or choose its channel axis")
        )
    if bands is not None and channel_axis is not None and not rgb:
        bands = tuple(sorted({int(b) for b in bands}))
        count = data.shape[channel_axis]
        if not bands or not all(0 <= b < count for b in bands):
            raise ValueError(f"{layer.name}: choose bands among its {count} channels")
        if len(bands) == count:
            bands = None
    else:
        bands = None
    request = Request(
        name=layer.name,
        data=data,
        channel_axis=channel_axis,
        spatial=spatial,
        shape=shape,
        rgba=rgb and data.shape[-1] == 4,
        bands=bands,
        time_axis=time_axis,
        source=layer.metadata.get(SOURCE_KEY),
        value_range=value_range,
    )
    # The labels' axes: the layer's besides the channels (an RGB layer's
    # colour axis is not one of its axes).
    layer_axes = [i for i in range(layer.ndim) if rgb or i != channel_axis]
    request.scale = tuple(float(layer.scale[i]) for i in layer_axes)
    request.translate = tuple(float(layer.translate[i]) for i in layer_axes)
    request.axis_labels = tuple(layer.axis_labels[i] for i in layer_axes)
    request.units = tuple(layer.units[i] for i in layer_axes)
    if mask is not None:
        pixels = np.asarray(_full_resolution(mask))
        if getattr(mask, "rgb", False):
            # The command's rule: a mask is one channel, whatever its
            # colours could mean.
            raise ValueError(
                f"mask {mask.name}: a mask is one channel; this layer is colour: "
                "use a grey or Labels layer as the mask"
            )
        if pixels.shape != shape:
            raise ValueError(
                f"mask {mask.name}: shape {pixels.shape} is not the spatial "
                f"shape {shape} of {layer.name}"
            )
        request.mask = pixels != 0
    return request


def current_index(layer, point, axis, length):
    """The index along a data axis of the slice that a viewer at world
    position `point` shows of `layer`."""
    position = layer.world_to_data(point)
    return int(min(max(round(float(position[axis])), 0), length - 1))


def current_plane(request, layer, point):
    """The index along the first spatial axis of the slice the viewer shows."""
    return current_index(layer, point, request.spatial[0], request.shape[0])


def choose_time_point(request, layer, point):
    """Sets the request's time point to the one the viewer shows."""
    if request.time_axis is not None:
        request.time_point = current_index(
            layer, point, request.time_axis, request.data.shape[request.time_axis]
        )


def arguments(request, levels=None, plane=None, coarse=1):
    """(image, options): what segment() and Session take for a Request, or
    for its slice at `plane` (an index along the first spatial axis), or
    for every `coarse`-th pixel along each axis of a 2-D image. A slice or
    a coarse image is segmented as a part of the whole, with the whole's
    levels (and value range), so that it shows what the whole gives."""
    image, channels, whole_mask, value_range = _working(request)
    mask = request.mask
    options = {"channel_axis": -1 if channels else None, "value_range": value_range}
    if request.time_axis is not None:
        # One levels and value range for every time point, so that they
        # compare: found over the whole series.
        if levels is None:
            levels = series.series_levels(image, channels, whole_mask, value_range)
        image = image[request.time_point]
    part = None
    if plane is not None:
        part = (plane,)
    elif coarse > 1:
        part = (slice(None, None, coarse),) * len(request.spatial)
    if part is not None:
        if levels is None:
            levels = segmentation.auto_levels(image, mask=mask, **options)
        image = image[part]
        if mask is not None:
            mask = mask[part]
    options["levels"] = levels
    options["mask"] = mask
    return image, options


def _working(request):
    """(pixels, channels, mask, value range) of a request's whole image (a
    time series' every time point, first), its axes in the order segment()
    is given them (time, the spatial axes in their order, channels last),
    its pixels in a type segment() takes; channels: their count, 0 for
    grey; mask: over the pixels' shape without channels, or None."""
    image = np.asarray(request.data)
    if request.rgba:
        # Alpha says how to draw a pixel, not what it shows.
        image = image[..., :3]
    if request.bands is not None:
        image = np.take(image, request.bands, axis=request.channel_axis)
    order = (
        ([request.time_axis] if request.time_axis is not None else [])
        + list(request.spatial)
        + ([request.channel_axis] if request.channel_axis is not None else [])
    )
    image = np.transpose(image, order)
    channels = image.shape[-1] if request.channel_axis is not None else 0
    mask = request.mask
    if request.time_axis is not None and mask is not None:
        mask = np.broadcast_to(mask, image.shape[:1] + mask.shape)
    image, value_range = _ranged(request, image, channels, mask)
    return image, channels, mask, value_range


def _ranged(request, image, channels, mask):
    """(pixels, value range) of the image in working order: the pixels in a
    type segment() takes, and the request's value range resolved over all
    of them (a time series' over every time point), so that a slice or a
    coarse image is clipped as the whole is. Float pixels without a range
    are segmented over their own span, as napari has no --rescale."""
    if request.value_range is None:
        value_range = (
            level_rules.float_span(image, channels, mask) if image.dtype.kind == "f" else None
        )
        return pixel_types.segmentable(image, value_range, rescale="if needed"), value_range
    pixels = pixel_types.segmentable(image, request.value_range, rescale="if needed")
    numbers = [v for v in request.value_range if not isinstance(v, ranges.Percentile)]
    if numbers and not pixel_types.is_native(image.dtype, request.value_range):
        exact = pixel_types.exact_type(image)
        if exact is None or pixels.dtype != exact.dtype:
            # Mapped onto uint16: a number no longer means the layer's value.
            raise ValueError(
                f"{request.name}: its {image.dtype} values are mapped onto uint16 to be "
                "segmented, so a range in values does not apply; give percentiles"
            )
    try:
        value_range = ranges.resolve_over(pixels, channels, mask, request.value_range)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{request.name}: {e}") from None
    return pixels, value_range


def outlier_notice(request, seg, levels=None):
    """What the command would say when one region of `seg` (the whole
    image's result) holds nearly everything because a few outliers set the
    span of the values (see ranges.outlier_notice), naming the widget's
    percentile range; else None. Only of a run without a range or levels
    (the run's `levels`) of its own: with them, the span is the one chosen."""
    share = ranges.dominant_share(seg.sizes)
    if share is None or request.value_range is not None or levels is not None:
        return None
    image, channels, mask, _ = _working(request)
    what = ("voxels" if request.is_volume else "pixels") + (
        f" (time point {request.time_point})" if request.time_axis is not None else ""
    )
    low, high = ranges.CENTRAL
    return ranges.outlier_notice(
        image,
        channels,
        mask,
        share=share,
        q=seg.q,
        levels=seg.levels,
        what=what,
        suggestion=f'the range "percentiles", {low:g} to {high:g}',
    )


def run(
    request,
    q=32.0,
    *,
    levels=None,
    progress=None,
    plane=None,
    coarse=1,
    min_size=0,
    regions=None,
    sessions=None,
):
    """Segments a Request (or, with `plane`, the one slice at that index of
    the first spatial axis; with `coarse`, every coarse-th pixel of a 2-D
    image) and returns segment()'s Segmentation.

    levels is None (auto), "dtype" or a number, as segment() takes it;
    regions, a target region count, replaces q; min_size is segment()'s;
    progress is handed to segment() and called from this thread. sessions:
    a Sessions, whose Session of the image (kept from an earlier run with
    the same image and settings) segments it, its pairs sorted once.
    """
    target = {"min_size": min_size, "progress": progress}
    if regions is not None:
        target["regions"] = regions
    else:
        target["q"] = q
    if sessions is not None:
        session = sessions.session(request, levels, plane=plane, coarse=coarse)
        return session.segment(**target)
    image, options = arguments(request, levels, plane, coarse)
    return segmentation.segment(image, **target, **options)


def coarse_factor(request, seconds=None):
    """1 when a run of the whole 2-D image takes (`seconds`, as timed) or
    would take (by its size, before it is timed) no longer than
    COARSE_SECONDS; otherwise the first of COARSE_FACTORS whose coarse
    image takes about COARSE_TARGET. A volume shows a slice first instead
    (PREVIEW_VOXELS)."""
    if request.is_volume:
        return 1
    if seconds is None:
        seconds = request.voxels * SECONDS_PER_PIXEL * max(1.0, request.channels / 2)
    if seconds <= COARSE_SECONDS:
        return 1
    return next((f for f in COARSE_FACTORS if seconds / f**2 <= COARSE_TARGET), COARSE_FACTORS[-1])


class Sessions:
    """The Sessions a widget segments with: of the whole image, of its
    coarse image and of one slice, each made on first use (in the worker
    thread) and kept while the image, the settings it was made with and the
    mask stay the same, so that a new Q sorts no pairs. Another image or
    setting releases the Session it replaces; release() releases them all.
    """

    def __init__(self):
        self._lock = threading.Lock()
        # part -> (signature, data, mask, session)
        self._kept = {}
        # Seconds of the last run of the whole image, by its signature.
        self._seconds = None

    @staticmethod
    def _signature(request, levels, plane, coarse):
        return (
            id(request.data),
            request.channel_axis,
            request.rgba,
            request.bands,
            request.time_axis,
            request.time_point,
            request.shape,
            levels,
            plane,
            coarse,
            # A percentile is a float to ==: p0.5 is not the value 0.5.
            None if request.value_range is None else tuple(map(str, request.value_range)),
        )

    def _match(self, part, request, signature):
        entry = self._kept.get(part)
        if entry is None or entry[0] != signature or entry[1] is not request.data:
            return None
        kept_mask = entry[2]
        if (kept_mask is None) != (request.mask is None):
            return None
        if kept_mask is not None and not np.array_equal(kept_mask, request.mask):
            return None
        return entry[3]

    def session(self, request, levels, *, plane=None, coarse=1):
        """The Session of the request's image (or of its slice or coarse
        image), made when none is kept for it."""
        part = (
            "whole"
            if plane is None and coarse == 1
            else "slice"
            if plane is not None
            else "coarse"
        )
        signature = self._signature(request, levels, plane, coarse)
        with self._lock:
            found = self._match(part, request, signature)
            whole = self._match("whole", request, self._signature(request, levels, None, 1))
        if found is not None and not found.released:
            return found
        # A part takes the whole's levels when the whole is known already.
        part_levels = levels
        if part != "whole" and levels is None and whole is not None:
            part_levels = whole.levels
        image, options = arguments(request, part_levels, plane, coarse)
        made = segmentation.Session(image, **options)
        with self._lock:
            old = self._kept.get(part)
            self._kept[part] = (signature, request.data, request.mask, made)
            if part == "whole":
                self._seconds = None
        if old is not None:
            old[3].release()
        return made

    def timed(self, request, levels, seconds):
        """Notes how long a run of the whole image took."""
        with self._lock:
            if self._match("whole", request, self._signature(request, levels, None, 1)):
                self._seconds = seconds

    def seconds(self, request, levels):
        """How long the last run of the request's whole image took, when
        its Session is kept; else None."""
        with self._lock:
            if self._match("whole", request, self._signature(request, levels, None, 1)):
                return self._seconds
        return None

    @property
    def last_seconds(self):
        """How long the last run of the kept whole image took (None: no
        Session of a whole image kept, or not run yet)."""
        with self._lock:
            return self._seconds

    def release(self):
        """Releases every Session (a run going stops at its next progress
        report). Any thread may call it."""
        with self._lock:
            kept, self._kept = self._kept, {}
            self._seconds = None
        for entry in kept.values():
            entry[3].release()


def narrow(labels):
    """The labels in 8 or 16 bits when they fit: napari draws those straight
    from a texture, wider ones it maps on the CPU first, ten times slower
    (0.3 s against 0.03 s to update 9 MP here)."""
    if labels.dtype in (np.uint8, np.uint16):
        return labels
    top = int(labels.max()) if labels.size else 0
    for dtype in (np.uint8, np.uint16):
        if top <= np.iinfo(dtype).max:
            return labels.astype(dtype)
    return labels


def coarse_labels(request, labels, coarse):
    """A coarse image's labels spread over the whole image's shape: each
    coarse pixel over the coarse x coarse pixels it stands for."""
    labels = narrow(labels)
    grown = np.broadcast_to(
        labels[:, np.newaxis, :, np.newaxis],
        (labels.shape[0], coarse, labels.shape[1], coarse),
    ).reshape(labels.shape[0] * coarse, labels.shape[1] * coarse)
    height, width = request.shape
    return np.ascontiguousarray(grown[:height, :width])


def labels_name(request):
    return f"{request.name} regions"


def unproxied(layer):
    """The layer itself where napari hands a plugin's widget a proxy of it
    (a new proxy on every access, so that neither identity nor a weak
    reference of one lasts)."""
    return getattr(layer, "__wrapped__", layer)


def is_made_here(layer):
    """Whether show_labels made `layer` and nobody has painted into it
    since: the layers it may write into."""
    return unproxied(layer) in _made


def _adopt(layer):
    layer = unproxied(layer)
    _made.add(layer)
    ref = weakref.ref(layer)

    def painted(event=None):
        # Painting makes the layer the user's: later runs leave it as it is.
        painted_layer = ref()
        if painted_layer is not None:
            _made.discard(painted_layer)

    layer.events.paint.connect(painted)


def labels_layer(viewer, request):
    """The Labels layer show_labels made for the request's image and still
    writes into ("NAME regions", or "NAME regions [2]"... when that name
    was taken), or None."""
    name = labels_name(request)
    numbered = re.compile(re.escape(name) + r" \[\d+\]")
    mine = [
        layer
        for layer in viewer.layers
        if is_made_here(layer) and (layer.name == name or numbered.fullmatch(layer.name))
    ]
    mine.sort(key=lambda layer: layer.name != name)
    return mine[0] if mine else None


def free_name(viewer, name):
    """`name`, or "name [2]", "name [3]"... the first no layer has."""
    taken = {layer.name for layer in viewer.layers}
    number = 1
    candidate = name
    while candidate in taken:
        number += 1
        candidate = f"{name} [{number}]"
    return candidate


def _writable_over(data, labels):
    """Whether a labels layer's `data` can take `labels` written into it:
    an array of its own, in 8 or 16 bits (napari's quick ones) at least as
    wide as the labels'."""
    return (
        isinstance(data, np.ndarray)
        and data.flags.writeable
        and data.dtype in (np.uint8, np.uint16)
        and data.dtype.itemsize >= labels.dtype.itemsize
        and labels.dtype.kind == "u"
    )


def show_labels(viewer, request, labels, *, q, count):
    """Shows `labels` as a Labels layer "NAME regions" with the image
    layer's spatial scale, translate, axis names and units: the same layer
    updated on later runs. Label 0 (masked) is transparent, and the regions
    are half transparent so that the image shows through.

    Only a layer this made, and nobody painted into since, is written into:
    when "NAME regions" is another layer (the user's, or one painted into),
    the labels go to a new layer "NAME regions [2]" (or the next free
    number) and that layer is left as it is."""
    metadata = {"vek_srm": {"q": float(q), "count": int(count)}}
    if request.source is not None:
        # So that napari's File > Save through this plugin's writer keeps
        # what the image's file says.
        metadata[SOURCE_KEY] = request.source
    labels = narrow(labels)
    layer = labels_layer(viewer, request)
    if layer is not None and layer.ndim != labels.ndim:
        viewer.layers.remove(layer)
        layer = None
    if layer is None:
        layer = viewer.add_labels(
            labels,
            name=free_name(viewer, labels_name(request)),
            scale=request.scale,
            translate=request.translate,
            axis_labels=request.axis_labels,
            units=request.units,
            opacity=0.5,
            metadata=metadata,
        )
        _adopt(layer)
        return layer
    data = layer.data
    if _writable_over(data, labels) and data.shape == labels.shape:
        # Written over and redrawn: half the time of a new array handed
        # over, whose dims, extent and units napari works out again (a
        # time series' layer may have been written into already).
        if labels is not data:
            np.copyto(data, labels)
        layer.refresh()
    else:
        layer.data = labels
    # Each of these redraws the layer even when it stays the same.
    for name in ("scale", "translate"):
        if tuple(float(v) for v in getattr(layer, name)) != tuple(getattr(request, name)):
            setattr(layer, name, getattr(request, name))
    if tuple(layer.axis_labels) != tuple(request.axis_labels):
        layer.axis_labels = request.axis_labels
    if tuple(str(u) for u in layer.units) != tuple(str(u) for u in request.units):
        layer.units = request.units
    layer.metadata = {**layer.metadata, **metadata}
    return layer


# The Image layers show_composite made, by colour, for the image they show.
_composites = weakref.WeakKeyDictionary()
COMPOSITE_COLOURS = ("red", "green", "blue")


def band_names(layer, channel_axis):
    """The names of a multichannel layer's channels: the reader's, or
    "band 0", "band 1"..."""
    count = _full_resolution(layer).shape[channel_axis]
    names = layer.metadata.get("channels")
    if names is not None and len(names) == count:
        return [str(n) for n in names]
    return [f"band {i}" for i in range(count)]


def show_composite(viewer, layer, channel_axis, bands):
    """Shows three channels of a multichannel Image layer as colour: one
    Image layer per channel in `bands` (red, green, blue), drawn additively
    with the source layer's scale, translate, axis names and units, each a
    view of its channel (no copy). Layers it made before for `layer` are
    updated; the source layer is hidden, so that the colour shows (the
    widget still segments it). Returns the three layers."""
    layer = unproxied(layer)
    data = _full_resolution(layer)
    if len(bands) != 3 or not all(0 <= b < data.shape[channel_axis] for b in bands):
        raise ValueError(f"{layer.name}: choose three of its {data.shape[channel_axis]} channels")
    names = band_names(layer, channel_axis)
    axes = [i for i in range(layer.ndim) if i != channel_axis]
    looks = {
        "scale": tuple(layer.scale[i] for i in axes),
        "translate": tuple(layer.translate[i] for i in axes),
        "axis_labels": tuple(layer.axis_labels[i] for i in axes),
        "units": tuple(layer.units[i] for i in axes),
    }
    made = _composites.setdefault(layer, {})
    shown = []
    for colour, band in zip(COMPOSITE_COLOURS, bands):
        pick = [slice(None)] * data.ndim
        pick[channel_axis] = band
        channel = data[tuple(pick)]
        name = f"{layer.name} {colour}: {names[band]}"
        old = made.get(colour)
        if old is not None and old in viewer.layers:
            old.data = channel
            old.name = free_name(viewer, name) if old.name != name else name
            old.reset_contrast_limits()
            shown.append(old)
            continue
        new = viewer.add_image(
            channel,
            name=free_name(viewer, name),
            colormap=colour,
            blending="additive",
            **looks,
        )
        made[colour] = unproxied(new)
        shown.append(new)
    layer.visible = False
    return shown


# The layers transparent() recoloured, with the colormap each had before.
_recoloured = weakref.WeakKeyDictionary()
# napari's label colormaps hold at most this many colours besides
# the background.
MOST_COLOURS = 65535


def transparent(layer, count, hidden=()):
    """Draws label 0 and the labels in `hidden` of a Labels layer holding
    labels 1..count transparent, every other label in the colour the
    layer's own colormap gives it: a colormap of one colour per label (whose
    colours repeat every 65,535 labels, and so does the transparency). No
    labels hidden: the layer's own colormap again."""
    from napari.utils.colormaps import CyclicLabelColormap

    layer = unproxied(layer)
    hidden = [int(h) for h in hidden if 1 <= h <= count]
    if not hidden:
        if layer in _recoloured:
            layer.colormap = _recoloured.pop(layer)
        return
    base = _recoloured.setdefault(layer, layer.colormap)
    n = min(count, MOST_COLOURS)
    colours = np.array(base.map(np.arange(n + 1, dtype=np.int64)), dtype=np.float32)
    colours[0] = 0
    for h in hidden:
        colours[(h - 1) % n + 1, 3] = 0
    layer.colormap = CyclicLabelColormap(colors=colours, background_value=0)


def channel_names(layer, request):
    """The names of the channels a request segments, for the region
    table's columns: red, green, blue for colour, the reader's names of a
    multichannel file, else None (numbered)."""
    if request.channel_axis is None:
        return None
    if request.rgba or getattr(layer, "rgb", False):
        return ("red", "green", "blue")
    names = layer.metadata.get("channels")
    count = request.data.shape[request.channel_axis]
    if names is None or len(names) != count:
        return None
    bands = request.bands if request.bands is not None else range(count)
    return tuple(str(names[b]) for b in bands)


def file_unit(unit):
    """A napari unit as files write it ("µm", "mm"), None for pixels."""
    text = str(unit)
    if text in ("pixel", "None", ""):
        return None
    return f"{unit:~}" if hasattr(unit, "dimensionality") else text


def labels_record(path, labels, count, scale=None, units=None, axis_labels=None, source=None):
    """The Image record that writes `labels` (1..count) to `path` by the
    rule of every label image (formats.label_record: the smallest integer
    type its format holds them in, 0 its nodata when pixels were left out):
    its axes named by
    `axis_labels` (time for "t" or "time"; spatial axes named z, y and x
    keep those names in any order, others are Z, Y, X in turn), the pixel
    size and time step from `scale` and napari's `units` (none when every
    unit is a pixel and every size 1), and what `source`, the record of the
    image's file, says besides (affine, coordinate system...)."""
    labels = np.asarray(labels)
    ndim = labels.ndim
    names = [str(n).lower() for n in (axis_labels or ())]
    timed = [i for i, n in enumerate(names) if n in TIME_NAMES] if len(names) == ndim else []
    spatial = [i for i in range(ndim) if i not in timed[:1]]
    if len(spatial) not in (2, 3):
        raise formats.UnsupportedImage(
            f"{formats.name(path)}: labels of {len(spatial)} axes besides time; "
            "2-D images and 3-D volumes are written"
        )
    # Axes the layer names z, y and x keep their names (the reader shows a
    # NIfTI volume as x, y, z, and its labels are written back so); others
    # are taken as napari's own order, depth first.
    named = [names[i].upper() for i in spatial] if len(names) == ndim else []
    if len(set(named)) == len(spatial) and set(named) <= set("ZYX"):
        letters = iter(named)
    else:
        letters = iter("ZYX"[-len(spatial) :])
    axes = "".join("T" if i in timed[:1] else next(letters) for i in range(ndim))
    record = formats.label_record(path, labels, count, source, axes)
    record.channels = None
    record.spacing = record.units = record.time_step = record.time_unit = None
    if scale is not None:
        sizes = tuple(float(scale[i]) for i in spatial)
        given = tuple(file_unit(units[i]) for i in spatial) if units is not None else ()
        if any(v != 1.0 for v in sizes) or any(u is not None for u in given):
            record.spacing = sizes
            record.units = given if given and all(u is not None for u in given) else None
        if timed:
            record.time_step = float(scale[timed[0]])
            record.time_unit = file_unit(units[timed[0]]) if units is not None else None
    return record


def save_result(path, request, seg, *, channels=None):
    """Writes a result's labels to `path` in any label format of
    vek_srm_tools.formats (see labels_record) with the image's pixel size
    (the layer's scale and units, of its spatial axes) and what the file it
    was read from says, and the region table (Segmentation.table, in
    physical units) to the CSV beside it, named as the labels with .csv.
    Both appear complete or not at all. Returns the table's path."""
    keep = range(len(request.scale))
    if request.time_axis is not None:
        at = sorted(request.spatial + (request.time_axis,)).index(request.time_axis)
        keep = [i for i in keep if i != at]
    record = labels_record(
        path,
        seg.labels,
        seg.count,
        [request.scale[i] for i in keep],
        [request.units[i] for i in keep] if request.units else None,
        [request.axis_labels[i] for i in keep] if request.axis_labels else None,
        source=request.source,
    )
    table = seg.table(spacing=record.spacing, channels=channels)
    folder, name = os.path.split(os.fspath(path))
    table_path = os.path.join(folder, formats.stem_of(name) + ".csv")
    formats.write(path, record)
    regions.write_table(table_path, table)
    return table_path


def outline(layer, on):
    """Shows a Labels layer's regions as outlines (opaque) or filled (half
    transparent, so that the image shows through)."""
    contour, opacity = (1, 1.0) if on else (0, 0.5)
    # Each of these redraws the layer, even to the value it has.
    if layer.contour != contour:
        layer.contour = contour
    if layer.opacity != opacity:
        layer.opacity = opacity


def preview_labels(request, plane, labels):
    """A volume of zeros holding one slice's labels at `plane`."""
    labels = narrow(labels)
    volume = np.zeros(request.shape, labels.dtype)
    volume[plane] = labels
    return volume


def series_labels(viewer, request, labels):
    """For a time series, the labels of every time point: those shown
    already in the layer show_labels writes into (when their shape fits)
    with the request's time point replaced; otherwise the labels as they
    are. When the layer's own array can hold them, the time point is
    written into it and that array is returned, so that a new result costs
    one time point, not a copy of the series (see show_labels)."""
    if request.time_axis is None:
        return labels
    # Where the time axis is among the labels' axes.
    at = sorted(request.spatial + (request.time_axis,)).index(request.time_axis)
    shape = (request.data.shape[request.time_axis],) + request.shape
    layer = labels_layer(viewer, request)
    old = None if layer is None else layer.data
    if _writable_over(old, labels) and old.ndim == len(shape):
        in_place = np.moveaxis(old, at, 0)
        if in_place.shape == shape:
            in_place[request.time_point] = labels
            return old
    if old is not None and old.ndim == len(shape):
        old = np.moveaxis(np.asarray(old), at, 0)
    if old is None or old.shape != shape:
        series = np.zeros(shape, labels.dtype)
    else:
        series = old.astype(np.promote_types(old.dtype, labels.dtype))
    series[request.time_point] = labels
    return np.moveaxis(series, 0, at)
