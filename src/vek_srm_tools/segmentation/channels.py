"""Which channels of an image are segmented: colour stays colour, alpha is
not a channel to segment, grey is made from colour in one place, and one
channel or several are chosen by number. Channels are named (the names the
file layer reads) and last."""

import numpy as np

from .errors import UnsupportedImage
from .limits import MAX_CHANNELS

GREY_ALPHA = ("grey", "alpha")
RGB = ("red", "green", "blue")
RGBA = RGB + ("alpha",)


def segmentable(image, channels, name, notices=None, grey=False):
    """(array, channel names or None): the channels of an image that are
    segmented, channels last. Alpha is dropped with a notice. With `grey`,
    colour becomes grey (see to_grey)."""
    if channels is None:
        return image, None
    if grey:
        return to_grey(image, channels, name, notices), None
    keep = [i for i, c in enumerate(channels) if c != "alpha"]
    if len(keep) < len(channels) and notices is not None:
        notices.append(f"{name}: alpha channel dropped")
    if len(keep) == 1:
        return np.ascontiguousarray(image[..., keep[0]]), None
    if len(keep) > MAX_CHANNELS:
        raise UnsupportedImage(
            f"{name}: {len(keep)} channels; at most {MAX_CHANNELS} can be "
            "segmented together (give --channel N to segment one)"
        )
    kept = tuple(channels[i] for i in keep)
    if len(keep) < len(channels):
        image = image[..., keep]
    return np.ascontiguousarray(image), kept


def to_grey(image, channels, name, notices=None):
    """The grey image the six classes take: colour becomes ITU-R 601
    luminance in its own integer type, alpha is dropped; both with a
    notice."""
    if channels is None:
        return image
    said = []
    if "alpha" in channels:
        said.append("alpha channel dropped")
    if tuple(channels[:3]) == RGB:
        said.insert(0, "colour image converted to grey")
        weights = np.array([0.299, 0.587, 0.114])
        grey = image[..., :3].astype(np.float64) @ weights
        if np.issubdtype(image.dtype, np.integer):
            bounds = np.iinfo(image.dtype)
            grey = np.clip(np.round(grey), bounds.min, bounds.max)
        grey = grey.astype(image.dtype)
    elif "grey" in channels:
        grey = np.ascontiguousarray(image[..., list(channels).index("grey")])
    else:
        raise UnsupportedImage(
            f"{name}: {len(channels)} channels that are not colour; "
            "give --channel N to segment one of them"
        )
    if notices is not None and said:
        notices.append(f"{name}: {', '.join(said)}")
    return grey


def select(image, channels, channel, name, notices):
    """(array, channel names or None): channel number `channel` alone, or
    the channels of a sequence of numbers together, in the order given
    (channels last), with a notice naming them. A refusal names the file's
    channel count."""
    several = not isinstance(channel, (int, np.integer))
    chosen = [int(c) for c in channel] if several else [int(channel)]
    said = ",".join(map(str, chosen))
    if channels is None:
        raise UnsupportedImage(
            f"{name}: --channel {said}: the image has one channel; leave --channel out"
        )
    count = len(channels)
    beyond = [c for c in chosen if not 0 <= c < count]
    if beyond:
        raise UnsupportedImage(
            f"{name}: --channel {said}: the image has {count} channels, 0 to {count - 1}"
        )
    if len(set(chosen)) < len(chosen):
        raise UnsupportedImage(f"{name}: --channel {said}: name each channel once")
    if len(chosen) > MAX_CHANNELS:
        raise UnsupportedImage(
            f"{name}: --channel {said}: {len(chosen)} channels; at most {MAX_CHANNELS} can be "
            "segmented together"
        )
    names = [channels[c] for c in chosen]
    shown = [
        f"{c} ({called})" if called != f"channel {c}" else str(c)
        for c, called in zip(chosen, names)
    ]
    if not several or len(chosen) == 1:
        notices.append(f"{name}: channel {shown[0]} segmented alone")
        return np.ascontiguousarray(image[..., chosen[0]]), None
    notices.append(f"{name}: channels {', '.join(shown)} segmented together, in this order")
    return np.ascontiguousarray(image[..., chosen]), tuple(names)
