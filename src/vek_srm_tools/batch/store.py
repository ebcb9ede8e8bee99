"""One zarr or OME-Zarr volume segmented block by block for the command:
read lazily, segmented with segment_chunked, and written block by block
into new stores (the result, every voxel its region's mean, and the
labels) that appear only once complete.

An OME-Zarr input gives an OME-Zarr result whose labels/ group holds the
labels, where viewers look for them; `labels` names a store of its own as
well. The stores are made in hidden temporaries beside their targets and
renamed into place together at the end; a failure or a stop signal
cancels the work, waits for the blocks being written and removes the
temporaries.
"""

import concurrent.futures
import contextlib
import dataclasses
import os
import threading
import time

import numpy as np

from .. import formats
from ..formats import zarr_store
from ..formats.atomic import atomic_writes
from ..segmentation import channels as channel_rules
from ..segmentation.pixel_types import INTEGER_DTYPES
from .chunked import segment_chunked

# Set when a run is stopped: a block not yet written is then skipped, so
# that no local thread writes into a temporary store being removed.
STOP = threading.Event()

# Shares of the progress bar: the pass that finds the regions (the blocks
# segmented and their seams merged) and the pass that writes them.
_FINDING, _WRITING = 0.5, 0.5


@dataclasses.dataclass
class StoreDone:
    """What segmenting a store gave: notices for the user, the chunked
    segmentation (count, sizes, levels) and the seconds it took."""

    notices: list
    segmentation: object
    seconds: float


def _lazy(path):
    try:
        return zarr_store.open_lazy(path)
    except formats.UnsupportedImage as e:
        raise formats.UnsupportedImage(f"{formats.name(path)}: {e}") from None


def _pixels(record, name, channel, notices):
    """The pixels as a Dask array, the file's spatial axes then the
    segmented channels last; with their channel names (None for one) and
    the numbers of the channels kept (None without a C axis)."""
    import dask.array as da

    axes = record.axes
    if "T" in axes:
        raise formats.UnsupportedImage(
            f"{name}: a time series (axes {axes}) is not segmented in blocks; leave out --chunks"
        )
    spatial = record.spatial_axes
    if len(spatial) not in (2, 3) or set(axes) - set("CZYX"):
        raise formats.UnsupportedImage(
            f"{name}: expected a 2-D image or a 3-D volume (with channels), got axes {axes}"
        )
    # A big-endian store (>u2) holds the same values as a native one.
    if np.dtype(record.pixels.dtype).newbyteorder("=") not in INTEGER_DTYPES:
        raise formats.UnsupportedImage(
            f"{name}: {record.pixels.dtype} pixels: --chunks segments integer pixels "
            f"({', '.join(t.name for t in INTEGER_DTYPES)}); leave out --chunks to segment "
            "it whole"
        )
    pixels = da.from_array(record.pixels, chunks=record.pixels.chunks)
    work = spatial + ("C" if "C" in axes else "")
    pixels = da.transpose(pixels, [axes.index(a) for a in work])
    channels = record.channels if "C" in axes else None
    if channels is None:
        if channel is not None:
            channel_rules.select(None, None, channel, name, notices)
        return pixels, None, None
    # The rules choose among the channels' numbers, standing in for the
    # pixels, so that the volume itself is never read here.
    numbers = np.arange(len(channels))[np.newaxis]
    if channel is not None:
        kept, names = channel_rules.select(numbers, channels, channel, name, notices)
    else:
        kept, names = channel_rules.segmentable(numbers, channels, name, notices)
    kept = np.asarray(kept).ravel().tolist()
    if names is None:
        return pixels[..., kept[0]], None, kept
    if len(kept) < len(channels):
        pixels = pixels[..., kept]
    return pixels, tuple(names), kept


def _mask(path, record, name, shape, nodata, pixels, colour):
    """True where voxels are segmented, as a Dask array, or None: inside
    the mask store `path` (read lazily, its axes matched by name), and
    not nodata."""
    import dask.array as da

    mask = None
    if path is not None:
        fmt = formats.format_for(path)
        if fmt is None or fmt.kind != "zarr":
            raise formats.UnsupportedImage(
                f"{formats.name(path)}: a mask for --chunks is a zarr store, read block by block"
            )
        given = _lazy(path)
        values = da.from_array(given.pixels, chunks=given.pixels.chunks)
        axes = given.axes
        if "C" in axes:
            if values.shape[axes.index("C")] != 1:
                raise formats.UnsupportedImage(
                    f"{formats.name(path)}: a mask is one channel; this store has "
                    f"{values.shape[axes.index('C')]}: save the mask as one channel"
                )
            values = values[tuple(0 if a == "C" else slice(None) for a in axes)]
            axes = axes.replace("C", "")
        spatial = record.spatial_axes
        if sorted(axes) != sorted(spatial):
            raise formats.UnsupportedImage(
                f"{formats.name(path)}: the mask's axes {axes} are not the image's {spatial}"
            )
        values = da.transpose(values, [axes.index(a) for a in spatial])
        if tuple(values.shape) != tuple(shape):
            raise formats.UnsupportedImage(
                f"{formats.name(path)}: the mask is {' x '.join(map(str, values.shape))}; "
                f"{name} is {' x '.join(map(str, shape))}: give a mask of the image's shape"
            )
        mask = values != 0
    if nodata is not None and not np.isnan(nodata):
        hit = pixels == nodata
        if colour:
            hit = hit.all(axis=-1)
        mask = ~hit if mask is None else mask & ~hit
    return mask


def _block_chunks(chunks, shape, name):
    """The blocks' extents on each spatial axis (an int for all)."""
    if isinstance(chunks, int):
        chunks = (chunks,) * len(shape)
    if len(chunks) != len(shape):
        raise formats.UnsupportedImage(
            f"{name}: --chunks gives {len(chunks)} extents for a {len(shape)}-D image: "
            f"give one, or {len(shape)}"
        )
    return tuple(min(c, n) for c, n in zip(chunks, shape))


def _write_block(labels, pixels, table, where, image_level, labels_levels, label_dtype):
    """One block's outputs: every voxel its region's mean (its own value
    where not segmented), channels first as the store has them, and its
    labels; skipped once the run is stopped or its store is gone."""
    if STOP.is_set() or not os.path.isdir(image_level):
        return 0
    means = table[labels]
    outside = labels == 0
    if outside.any():
        means[outside] = pixels[outside]
    if means.ndim > labels.ndim:
        zarr_store.write_region(image_level, (slice(None),) + where, np.moveaxis(means, -1, 0))
    else:
        zarr_store.write_region(image_level, where, means)
    values = labels.astype(label_dtype, copy=False)
    for level in labels_levels:
        zarr_store.write_region(level, where, values)
    return 1


class _Progress:
    """Drives the command's bar from Dask's local scheduler: the pass that
    finds the regions fills its first half, the writing pass the rest."""

    def __init__(self, bar):
        self.bar = bar
        self.low, self.high = 0.0, _FINDING * 0.1
        self.done = 0.0

    def callback(self):
        from dask.callbacks import Callback
        from dask.utils import key_split

        progress = self

        class Tasks(Callback):
            def _start(self, dsk):
                # Of the passes that find the regions, the blocks' is the long one.
                if progress.high <= _FINDING and "summary" in {key_split(k) for k in dsk}:
                    progress.low, progress.high = _FINDING * 0.1, _FINDING

            def _posttask(self, key, result, dsk, state, id):
                done = len(state["finished"])
                total = done + sum(len(state[k]) for k in ("ready", "waiting", "running"))
                if total:
                    progress.report(done / total)

        return Tasks()

    def writing(self):
        self.low, self.high = _FINDING, 1.0

    def report(self, share):
        # Never backwards: Dask's count of tasks left can grow as it runs.
        self.done = max(self.done, self.low + (self.high - self.low) * share)
        self.bar(self.done)


@contextlib.contextmanager
def _scheduler(address, jobs):
    """Dask set to run on the scheduler at `address` (yields its Client),
    or on `jobs` local threads (yields None). On leaving, a local pool
    waits for the tasks it runs, having been told to skip what is left."""
    import dask

    if address is None:
        pool = concurrent.futures.ThreadPoolExecutor(jobs or os.cpu_count() or 1)
        try:
            with dask.config.set(scheduler="threads", pool=pool):
                yield None
        except BaseException:
            STOP.set()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
        return
    from distributed import Client

    try:
        client = Client(address, timeout="20s")
    except (OSError, TimeoutError, ValueError) as e:
        raise OSError(f"{address}: cannot reach the Dask scheduler ({e})") from None
    try:
        with dask.config.set(scheduler=client):
            yield client
    finally:
        client.close()


def _compute(tasks, client, progress):
    """Runs the blocks' writes, on `client` or on the local pool, with the
    bar; on any failure or stop, cancels what is left."""
    import dask

    if progress is not None:
        progress.writing()
    if client is None:
        if progress is None:
            dask.compute(tasks)
            return
        with progress.callback():
            dask.compute(tasks)
        return
    from distributed import as_completed

    futures = client.compute(tasks)
    try:
        for done, _ in enumerate(as_completed(futures), 1):
            if progress is not None:
                progress.report(done / len(futures))
        client.gather(futures)
    except BaseException:
        client.cancel(futures)
        _wait_for_workers(client, {f.key for f in futures})
        raise


# How long a stopped run waits for the blocks its cluster's workers are
# still writing (a task that runs cannot be stopped, only let finish).
CLUSTER_GRACE = 60.0


def _executing(keys, dask_worker=None):
    """How many of `keys` this worker is running; run on every worker."""
    return sum(1 for task in dask_worker.state.executing if task.key in keys)


def _wait_for_workers(client, keys):
    """Waits (bounded) until no worker runs a block of this run, so that
    none writes into a temporary after it is removed."""
    deadline = time.monotonic() + CLUSTER_GRACE
    while time.monotonic() < deadline:
        try:
            if not any(client.run(_executing, keys).values()):
                return
        except Exception:  # a worker gone, or the scheduler: nothing to wait for there
            return
        time.sleep(0.1)


def segment_store(
    source,
    target,
    *,
    labels=None,
    q=32.0,
    levels=None,
    chunks=256,
    overlap=0,
    channel=None,
    nodata=None,
    mask=None,
    scheduler=None,
    jobs=None,
    progress=None,
):
    """Segments the zarr or OME-Zarr store `source` block by block into
    the store `target` (every voxel its region's mean; for an OME-Zarr
    input an OME-Zarr image whose labels/ group holds the labels) and,
    when given, the labels store `labels`; returns a StoreDone.

    The volume is read block by block (`chunks`: an int, or one extent per
    spatial axis, in the file's axis order), never whole; `overlap`,
    `levels` and `q` are segment_chunked's. `channel` segments one
    channel alone, `nodata` (else the store's own) and the zarr store
    `mask` limit what is segmented. `scheduler`: a Dask scheduler's
    address; None runs on `jobs` local threads. `progress` is called with
    the share done."""
    STOP.clear()
    notices = []
    name = formats.name(source)
    record = _lazy(source)
    pixels, names, kept = _pixels(record, name, channel, notices)
    # What the store says of each channel (a name) follows the pick.
    extra = record.extra if kept is None else record.with_channels(None, kept, names).extra
    colour = names is not None
    shape = tuple(pixels.shape[: pixels.ndim - colour])
    blocks = _block_chunks(chunks, shape, name)
    pixels = pixels.rechunk(blocks + ((-1,) if colour else ()))
    nodata = nodata if nodata is not None else record.nodata
    segmented = _mask(mask, record, name, shape, nodata, pixels, colour)
    spatial = record.spatial_axes
    out_axes = ("C" if colour else "") + "".join(a for a in "ZYX" if a in spatial)
    out = dataclasses.replace(
        record,
        pixels=None,
        axes=out_axes,
        channels=names,
        extra=extra,
        spacing=None
        if record.spacing is None
        else tuple(record.spacing_of(a)[0] for a in out_axes if a != "C"),
        units=None
        if record.units is None
        else tuple(record.spacing_of(a)[1] for a in out_axes if a != "C"),
    )
    # The result and labels are stored in Z, Y, X order, channels first,
    # as OME-Zarr has them; the blocks are the same boxes in that order.
    order = [spatial.index(a) for a in out_axes if a != "C"]
    out_shape = ((len(names),) if colour else ()) + tuple(shape[i] for i in order)
    out_chunks = ((len(names),) if colour else ()) + tuple(blocks[i] for i in order)
    formats.check_output(target, pixels.dtype, out_shape, names, "image", out)
    if labels is not None:
        formats.check_labels_output(labels, tuple(shape[i] for i in order))
    notices += [n for n in {formats.lost(target, out): 0} if n]
    ome = "multiscales" in record.extra
    bar = None if progress is None else _Progress(progress)
    start = time.perf_counter()
    with atomic_writes(), _scheduler(scheduler, jobs) as client:
        callback = bar.callback() if bar is not None and client is None else None
        with callback or contextlib.nullcontext():
            try:
                seg = segment_chunked(
                    pixels,
                    q,
                    chunks=blocks,
                    overlap=overlap,
                    levels=levels,
                    mask=segmented,
                    channel_axis=-1 if colour else None,
                )
            except (TypeError, ValueError) as e:
                raise formats.UnsupportedImage(f"{name}: {e}") from None
        label_dtype = formats.label_dtype(target if labels is None else labels, seg.count)
        table = np.zeros((seg.count + 1,) + ((len(names),) if colour else ()), pixels.dtype)
        table[1:] = np.trunc(seg.region_means)
        label_chunks = tuple(blocks[i] for i in order)
        with contextlib.ExitStack() as stack:
            image = stack.enter_context(
                zarr_store.create(
                    target,
                    out,
                    out_shape,
                    pixels.dtype,
                    out_chunks,
                    labels=(label_dtype, label_chunks) if ome else None,
                )
            )
            levels_out = [image["labels"]] if ome else []
            if labels is not None:
                flat = out.as_labels(None, out_axes.replace("C", ""))
                own = stack.enter_context(
                    zarr_store.create(labels, flat, out_shape[colour:], label_dtype, label_chunks)
                )
                levels_out.append(own["image"])
            tasks = _tasks(
                seg.labels, pixels, table, order, image["image"], levels_out, label_dtype
            )
            _compute(tasks, client, bar)
    return StoreDone(notices, seg, time.perf_counter() - start)


def _tasks(labels, pixels, table, order, image_level, labels_levels, label_dtype):
    """One write per block, the blocks' boxes in the stores' axis order."""
    import dask

    table = dask.delayed(table, pure=True)
    label_blocks = labels.to_delayed()
    pixel_blocks = pixels.rechunk(labels.chunks + pixels.chunks[labels.ndim :]).to_delayed()
    bounds = [np.cumsum((0,) + c).tolist() for c in labels.chunks]
    write = dask.delayed(_write_block, pure=False)
    tasks = []
    for index in np.ndindex(*label_blocks.shape):
        box = [slice(b[i], b[i + 1]) for b, i in zip(bounds, index)]
        where = tuple(box[i] for i in order)
        block = label_blocks[index]
        pix = pixel_blocks[index + (0,) * (pixel_blocks.ndim - len(index))]
        if order != sorted(order):
            block = dask.delayed(np.transpose, pure=True)(block, order)
            pix = dask.delayed(_spatial_transpose, pure=True)(pix, order)
        tasks.append(
            write(
                block,
                pix,
                table,
                where,
                str(image_level),
                [str(v) for v in labels_levels],
                label_dtype,
            )
        )
    return tasks


def _spatial_transpose(pixels, order):
    return np.transpose(pixels, list(order) + list(range(len(order), pixels.ndim)))
