"""One file's work, as the command and the batches do it: read, check every
output, segment, write."""

import math
import time

from . import formats, images, limits, pictures, stats
from .plan import Job, Settings
from .segmentation import segment


class OutOfMemory(Exception):
    """Not enough memory for one file; the text names it, its size and
    roughly what it needs."""


def memory_text(shape, channels, itemsize):
    """What an image of this spatial shape needs to be segmented, roughly:
    the engine's 14 to 36 bytes per pixel (the upper end: a failure is the
    case at hand), the labels and the means, as text."""
    pixels = math.prod(shape)
    need = pixels * (36 + 4 + itemsize * max(channels, 1))
    amount = f"{need / 1e9:.1f} GB" if need >= 1e9 else f"{float(f'{need / 1e6:.2g}'):g} MB"
    size = " x ".join(map(str, shape[::-1]))
    kind = "volume" if len(shape) == 3 else "image"
    return f"the {size} {kind} ({pixels:,} pixels) needs about {amount}"


def load(path, settings, notices):
    """(pixels to segment, channel names or None, the file's record):
    colour in colour unless settings.grey, alpha dropped, other types
    mapped onto uint16 with settings.rescale."""
    image, info = images.read_channels(path, settings.npy_colour)
    name = formats.source.name(path)
    image, channels = images.segmentable(image, info, name, notices, settings.grey)
    if image.dtype.newbyteorder("=") not in limits.ENGINE_DTYPES:
        if not settings.rescale or image.dtype.kind not in "biuf":
            raise images.UnsupportedImage(
                f"{name}: pixel type {image.dtype} is not supported: accepted are "
                f"{images.ACCEPTED} (or give --rescale to map the values onto uint16)")
        image = images.rescale(image, name)
    spatial = image.shape[:-1] if channels else image.shape
    if len(spatial) not in (2, 3):
        raise images.UnsupportedImage(f"{name}: expected a 2-D image or a 3-D volume, got "
                                      f"{len(spatial)} dimensions of shape {spatial}")
    images.check_size(spatial)
    return image, channels, info


def segment_file(source, target, settings=None, *, labels=None, compare=None,
                 want_stats=False, progress=None):
    """Segments one file; returns (notices, statistics text or None).

    Every output is checked against the image before the work starts; a
    label file that cannot number the regions is refused before any output
    is written."""
    settings = settings or Settings()
    notices = []
    name = formats.source.name(source)
    try:
        image, channels, info = load(source, settings, notices)
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory while reading it") from None
    spatial = image.shape[:-1] if channels else image.shape
    images.check_output(target, image.dtype, image.shape, channels, info=info)
    if labels:
        images.check_labels_output(labels, spatial, info)
    if compare:
        pictures.check_comparison(compare, spatial)
    # Only what was asked for, so that the plain call stays the plain call.
    options = {"q": settings.q} if settings.regions is None else {"regions": settings.regions}
    if settings.min_size:
        options["min_size"] = settings.min_size
    try:
        start = time.perf_counter()
        seg = segment(image, channel_axis=-1 if channels else None, progress=progress,
                      **options)
        seconds = time.perf_counter() - start
        if settings.regions is not None:
            notices.append(f"{name}: Q = {seg.q:.4g} gives {seg.count} regions (asked for "
                           f"{settings.regions})")
        if labels:
            images.check_label_count(labels, seg.count)
        images.write_image(target, seg.means, info, channels)
        if labels:
            images.write_labels(labels, seg.labels, seg.count, info)
        if compare:
            pictures.save_comparison(compare, image, seg.means, seg.labels, channels)
    except MemoryError:
        raise OutOfMemory(f"{name}: out of memory: "
                          f"{memory_text(spatial, len(channels or ()), image.itemsize)}"
                          ) from None
    return notices, stats.describe(seg, seconds) if want_stats else None


def segment_job(job):
    """One file of a batch (a plan.Job): returns (source, notices, error
    text or None); raises only KeyboardInterrupt."""
    source = job.source
    name = formats.source.name(source)
    try:
        notices, _ = segment_file(source, job.target, job.settings, labels=job.labels)
        return source, notices, None
    except OutOfMemory as e:
        return source, [], str(e)
    except (images.UnsupportedImage, OSError) as e:
        text = str(e)
        return source, [], text if name in text else f"{name}: {text}"
    except MemoryError:
        return source, [], f"{name}: not enough memory to segment it"
    except Exception as e:
        return source, [], f"{name}: {type(e).__name__}: {e}"


__all__ = ["Job", "OutOfMemory", "Settings", "load", "segment_file", "segment_job"]
