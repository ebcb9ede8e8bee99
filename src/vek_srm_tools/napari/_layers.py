"""Segmenting napari layers: the plain functions under the dock widget,
free of Qt so that scripts and tests call them directly (see the package's
docstring)."""

import dataclasses
import math
import re
import weakref

import numpy as np

from .. import segmentation
from ..segmentation import levels as level_rules
from ..segmentation import pixel_types, series

# Axis names taken for a channel axis when the layer names its axes.
CHANNEL_NAMES = frozenset({"c", "ch", "channel", "channels"})
TIME_NAMES = frozenset({"t", "time"})
# Volumes above this many voxels take over about a second here: a preview of
# the current slice is worth showing before the whole.
PREVIEW_VOXELS = 2_000_000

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
    """

    name: str
    data: object
    channel_axis: int | None
    spatial: tuple
    shape: tuple
    rgba: bool = False
    mask: object = None
    time_axis: int | None = None
    time_point: int = 0
    scale: tuple = ()
    translate: tuple = ()
    axis_labels: tuple = ()
    units: tuple = ()

    @property
    def is_volume(self):
        return len(self.spatial) == 3

    @property
    def voxels(self):
        return math.prod(self.shape)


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


def prepare(layer, *, channel_axis="auto", mask=None):
    """A Request for an image layer: its data, the channel axis ("auto" as
    channel_axis_of says, None for grey, or a data axis), the spatial
    scale, translate and axis names, and the mask layer's pixels (nonzero =
    segmented) checked against the image's spatial shape.

    An axis named 't' or 'time' is a time axis: see Request.

    Raises ValueError, naming the layer, for anything that cannot be
    segmented as it is: more than 3 spatial axes, a mask of another shape.
    """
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
    request = Request(
        name=layer.name,
        data=data,
        channel_axis=channel_axis,
        spatial=spatial,
        shape=shape,
        rgba=rgb and data.shape[-1] == 4,
        time_axis=time_axis,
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


def run(request, q=32.0, *, levels=None, progress=None, plane=None):
    """Segments a Request (or, with `plane`, the one slice at that index of
    the first spatial axis) and returns segment()'s Segmentation.

    levels is None (auto), "dtype" or a number, as segment() takes it;
    progress is handed to segment() and called from this thread.
    """
    image = np.asarray(request.data)
    mask = request.mask
    if request.rgba:
        # Alpha says how to draw a pixel, not what it shows.
        image = image[..., :3]
    # Time first, the spatial axes in their order, channels last.
    order = (
        ([request.time_axis] if request.time_axis is not None else [])
        + list(request.spatial)
        + ([request.channel_axis] if request.channel_axis is not None else [])
    )
    image = np.transpose(image, order)
    channel_axis = -1 if request.channel_axis is not None else None
    channels = image.shape[-1] if channel_axis is not None else 0
    options = {}
    # Only what differs from segment()'s defaults is passed.
    if request.time_axis is not None:
        # One levels and value range for every time point, so that they
        # compare: found over the whole series.
        series_mask = None if mask is None else np.broadcast_to(mask, image.shape[:1] + mask.shape)
        if image.dtype.kind == "f":
            options["value_range"] = level_rules.float_span(image, channels, series_mask)
        image = pixel_types.segmentable(image, options.get("value_range"), rescale="if needed")
        if levels is None:
            levels = series.series_levels(image, channels, series_mask, options.get("value_range"))
        image = image[request.time_point]
    else:
        if image.dtype.kind == "f":
            options["value_range"] = level_rules.float_span(image, channels, mask)
        image = pixel_types.segmentable(image, options.get("value_range"), rescale="if needed")
    if plane is not None:
        if levels is None:
            # The slice is segmented as a part of the volume, with the
            # volume's levels, so that the preview shows what comes.
            levels = segmentation.auto_levels(
                image, channel_axis=channel_axis, mask=mask, **options
            )
        image = image[plane]
        if mask is not None:
            mask = mask[plane]
    if levels is not None:
        options["levels"] = levels
    if mask is not None:
        options["mask"] = mask
    return segmentation.segment(image, q, channel_axis=channel_axis, progress=progress, **options)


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
    # napari draws 8- and 16-bit labels straight from a texture; wider ones
    # it maps on the CPU first, ten times slower (0.3 s against 0.03 s to
    # update 9 MP here).
    top = int(labels.max()) if labels.size else 0
    for dtype in (np.uint8, np.uint16):
        if top <= np.iinfo(dtype).max:
            labels = labels.astype(dtype)
            break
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
    layer.data = labels
    layer.scale = request.scale
    layer.translate = request.translate
    layer.axis_labels = request.axis_labels
    layer.units = request.units
    layer.metadata = {**layer.metadata, **metadata}
    return layer


def outline(layer, on):
    """Shows a Labels layer's regions as outlines (opaque) or filled (half
    transparent, so that the image shows through)."""
    layer.contour = 1 if on else 0
    layer.opacity = 1.0 if on else 0.5


def preview_labels(request, plane, labels):
    """A volume of zeros holding one slice's labels at `plane`."""
    volume = np.zeros(request.shape, np.int32)
    volume[plane] = labels
    return volume


def series_labels(viewer, request, labels):
    """For a time series, the labels of every time point: those shown
    already in the layer show_labels writes into (when their shape fits)
    with the request's time point replaced; otherwise the labels as they
    are."""
    if request.time_axis is None:
        return labels
    # Where the time axis is among the labels' axes.
    at = sorted(request.spatial + (request.time_axis,)).index(request.time_axis)
    shape = (request.data.shape[request.time_axis],) + request.shape
    layer = labels_layer(viewer, request)
    old = None if layer is None else layer.data
    if old is not None and old.ndim == len(shape):
        old = np.moveaxis(np.asarray(old), at, 0)
    series = (
        np.zeros(shape, np.int32) if old is None or old.shape != shape else old.astype(np.int32)
    )
    series[request.time_point] = labels
    return np.moveaxis(series, 0, at)
