"""Speed and memory of segment_chunked on a Dask cluster of worker
processes on this machine.

usage: scripts/bench --chunked [--runs N] [--chunked-side N] [--chunked-size GB]
                               [--memory-limit GB] [--chunked-block N] [--drop-labels]
       scripts/run python bench/chunked_speed.py ... [--chunked-overlap N]

Two parts, on tissue-like volumes (five piecewise-flat classes of means 50
to 190 cut from a smooth random field, noise of sigma 10, uint8) made
block by block into zarr stores under build/chunked/:

- speed: a volume of side^3 voxels (--chunked-side, default 384) that one
  segment() call holds. Round by round, min / median / max seconds of the
  single call, of segment_chunked on one worker and on two (one thread
  each; 8 blocks of side/2 with 4 voxels of overlap, or --chunked-overlap;
  labels computed into this process) keeping the blocks' labels between the passes, and on one
  worker segmenting every block again (keep_labels=False); voxels per
  second, and where one worker's time goes (seconds of compute per kind
  of task, from the scheduler's task stream). Every chunked result is
  checked to be the same.
- out of core: a volume of --chunked-size GB (default 12) on two workers
  of --memory-limit GB each (default 1.5), blocks of --chunked-block
  voxels a side (default 256) with an overlap
  of 4, its labels written to a zarr store (uint32); the peak resident
  memory of every worker process (psutil, sampled every 0.2 s), the bytes
  the workers spilled to disk, and whether any worker was lost.
"""

import argparse
import contextlib
import os
import pathlib
import shutil
import statistics
import threading
import time

import dask
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDER = ROOT / "build" / "chunked"
Q = 32.0
STORE_CHUNK = 128


def _hash01(*coords):
    """A uniform value in [0, 1) for every point of an integer lattice,
    the same wherever the point is asked for (so that blocks made apart
    join seamlessly)."""
    h = np.uint64(0x9E3779B97F4A7C15)
    for k, c in enumerate(coords):
        h = h ^ (c.astype(np.uint64) + np.uint64(0x632BE59BD9B4E019 * (k + 1) & (2**64 - 1)))
        h = h * np.uint64(0xBF58476D1CE4E5B9)
        h = h ^ (h >> np.uint64(31))
    h = h * np.uint64(0x94D049BB133111EB)
    h = h ^ (h >> np.uint64(29))
    return (h >> np.uint64(11)).astype(np.float64) / float(2**53)


def tissue_block(start, shape, spacing=12, seed=1):
    """The voxels `start` .. `start + shape` of an endless tissue-like
    volume: value noise on a lattice of `spacing` voxels, smoothly
    interpolated, cut into five classes at fixed levels; noise of sigma 10
    drawn from a generator seeded by the block's place."""
    axes = [np.arange(s, s + n, dtype=np.float64) / spacing for s, n in zip(start, shape)]
    cells = [np.floor(a).astype(np.int64) for a in axes]
    fractions = [a - c for a, c in zip(axes, cells)]
    smooth = [f * f * (3 - 2 * f) for f in fractions]
    field = np.zeros(shape, np.float32)
    for corner in np.ndindex(2, 2, 2):
        weight = np.ones(shape, np.float32)
        points = []
        for axis, bit in enumerate(corner):
            w = smooth[axis] if bit else 1 - smooth[axis]
            view = [1, 1, 1]
            view[axis] = shape[axis]
            weight *= w.astype(np.float32).reshape(view)
            points.append((cells[axis] + bit).reshape(view))
        grid = np.broadcast_arrays(*points)
        field += weight * _hash01(*grid).astype(np.float32)
    classes = np.digitize(field, [0.38, 0.46, 0.54, 0.62]).astype(np.float32)
    rng = np.random.default_rng([seed, *start])
    values = 50 + 35 * classes + rng.normal(0, 10, shape).astype(np.float32)
    return np.clip(np.rint(values), 0, 255).astype(np.uint8)


def shown(path):
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def tissue_store(shape, name):
    """A zarr store of the tissue-like volume under build/chunked/, made
    once (kept for the next run), chunk by chunk on three threads; the store
    is written to a temporary name and renamed when complete."""
    import zarr

    FOLDER.mkdir(parents=True, exist_ok=True)
    path = FOLDER / name
    if path.exists():
        store = zarr.open_array(str(path), mode="r")
        if store.shape == tuple(shape) and store.attrs.get("complete"):
            return store
        shutil.rmtree(path)
    temporary = FOLDER / f".{name}.{os.getpid()}.tmp"
    shutil.rmtree(temporary, ignore_errors=True)
    store = zarr.open_array(
        str(temporary), mode="w", shape=shape, chunks=(STORE_CHUNK,) * 3, dtype=np.uint8
    )
    starts = list(np.ndindex(*(-(-n // STORE_CHUNK) for n in shape)))

    def make(index):
        start = tuple(i * STORE_CHUNK for i in index)
        extent = tuple(min(STORE_CHUNK, n - s) for s, n in zip(start, shape))
        where = tuple(slice(s, s + e) for s, e in zip(start, extent))
        store[where] = tissue_block(start, extent)

    from concurrent.futures import ThreadPoolExecutor

    began = time.perf_counter()
    with ThreadPoolExecutor(3) as pool:
        list(pool.map(make, starts))
    store.attrs["complete"] = True
    os.rename(temporary, path)
    print(
        f"made {shown(path)}: {' x '.join(map(str, shape))} voxels in "
        f"{time.perf_counter() - began:.0f} s",
        flush=True,
    )
    return zarr.open_array(str(path), mode="r")


@contextlib.contextmanager
def cluster(workers, memory_limit=None):
    """A LocalCluster of `workers` nanny-supervised processes of one thread
    each on 127.0.0.1, no dashboard, scratch under build/chunked/; yields a
    Client."""
    import distributed

    scratch = FOLDER / "scratch"
    with (
        dask.config.set({"temporary-directory": str(scratch)}),
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            # Its HTTP server on a free port of this host only.
            dashboard_address="127.0.0.1:0",
            memory_limit=memory_limit or 0,
        ) as local,
        distributed.Client(local, set_as_default=False) as client,
    ):
        yield client


def chunked_run(client, store, chunks, overlap, keep):
    """(seconds of the first pass, seconds of the labels, the result)."""
    from vek_srm_tools import segment_chunked

    with client.as_current():
        began = time.perf_counter()
        seg = segment_chunked(store, Q, chunks=chunks, overlap=overlap, keep_labels=keep)
        first = time.perf_counter() - began
        # As a user computes them: the blocks gathered here and put
        # together (client.compute would put them together on a worker
        # and send the whole array in one message, five times slower).
        labels = seg.labels.compute()
        total = time.perf_counter() - began
    return first, total, (labels, seg.sizes, seg.region_means)


def cell(times):
    return f"{min(times):.2f} / {statistics.median(times):.2f} / {max(times):.2f}"


def speed(side, runs, overlap=4):
    from vek_srm_tools import segment

    store = tissue_store((side,) * 3, f"tissue-{side}.zarr")
    # Eight equal blocks: four for each of two workers.
    chunks = side // 2
    volume = store[...]
    voxels = volume.size
    columns = {
        "segment(), one call": [],
        "segment_chunked, 1 worker": [],
        "segment_chunked, 2 workers": [],
        "segment_chunked, 1 worker, keep_labels=False": [],
    }
    firsts = {name: [] for name in columns}
    reference = None
    with cluster(1) as one, cluster(2) as two:
        setups = {
            "segment_chunked, 1 worker": (one, True),
            "segment_chunked, 2 workers": (two, True),
            "segment_chunked, 1 worker, keep_labels=False": (one, False),
        }
        # A first round unmeasured: imports and the workers' first calls.
        for client, keep in setups.values():
            chunked_run(client, store, chunks, overlap, keep)
        for _ in range(runs):
            began = time.perf_counter()
            single = segment(volume, Q)
            columns["segment(), one call"].append(time.perf_counter() - began)
            del single
            for name, (client, keep) in setups.items():
                first, total, result = chunked_run(client, store, chunks, overlap, keep)
                columns[name].append(total)
                firsts[name].append(first)
                if reference is None:
                    reference = result
                else:
                    for got, want in zip(result, reference):
                        if not np.array_equal(got, want):
                            raise SystemExit(f"{name}: the result differs from the first run's")
                del result
        phases = where_time_goes(one, store, chunks, overlap)
    print(
        f"\n### Speed: {side}^3 = {voxels / 1e6:.1f} million voxels, uint8, Q = {Q:g};"
        f" chunked in 8 blocks of {chunks}^3, overlap {overlap}\n"
    )
    print("Seconds, min / median / max of", runs, "rounds run in turn.\n")
    print("| run | seconds | first pass (median) | million voxels/s | vs one call |")
    print("|---|---|---|---|---|")
    base = statistics.median(columns["segment(), one call"])
    for name, times in columns.items():
        median = statistics.median(times)
        first = f"{statistics.median(firsts[name]):.2f}" if firsts[name] else ""
        print(
            f"| {name} | {cell(times)} | {first} | {voxels / median / 1e6:.1f} |"
            f" {median / base:.2f}x |"
        )
    one_worker = statistics.median(columns["segment_chunked, 1 worker"])
    two_workers = statistics.median(columns["segment_chunked, 2 workers"])
    print(f"\n2 workers over 1: {one_worker / two_workers:.2f}x the voxels per second")
    print("\nWhere one worker's time goes (one run, seconds of compute per kind of task):\n")
    print("| task | keep_labels=True | keep_labels=False |")
    print("|---|---|---|")
    for task in sorted(
        set(phases[True]) | set(phases[False]), key=lambda t: -phases[True].get(t, 0)
    ):
        print(f"| {task} | {phases[True].get(task, 0):.2f} | {phases[False].get(task, 0):.2f} |")


def where_time_goes(client, store, chunks, overlap):
    import distributed
    from dask.utils import key_split

    found = {}
    for keep in (True, False):
        with distributed.get_task_stream(client) as stream:
            _, total, _ = chunked_run(client, store, chunks, overlap, keep)
        seconds = {}
        for task in stream.data:
            for part in task["startstops"]:
                if part["action"] == "compute":
                    name = key_split(task["key"])
                    seconds[name] = seconds.get(name, 0.0) + part["stop"] - part["start"]
        seconds["(wall, whole run)"] = total
        found[keep] = seconds
    return found


class Sampler:
    """Samples the resident memory of processes every 0.2 s on a thread."""

    def __init__(self, pids):
        import psutil

        self.processes = {pid: psutil.Process(pid) for pid in pids}
        self.peak = dict.fromkeys(pids, 0)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.2):
            for pid, process in self.processes.items():
                with contextlib.suppress(Exception):
                    self.peak[pid] = max(self.peak[pid], process.memory_info().rss)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def spilled(dask_worker):
    data = dask_worker.data
    total = getattr(data, "spilled_total", None)
    return int(getattr(total, "disk", 0) or 0) if total is not None else 0


def out_of_core(size_gb, limit_gb, keep, block):
    import dask.array as da

    side = int(round((size_gb * 1e9) ** (1 / 3) / STORE_CHUNK)) * STORE_CHUNK
    shape = (side,) * 3
    store = tissue_store(shape, f"tissue-{side}.zarr")
    voxels = int(np.prod(shape))
    limit = int(limit_gb * 1e9)
    target = FOLDER / f"labels-{side}.zarr"
    temporary = FOLDER / f".labels-{side}.{os.getpid()}.tmp"
    shutil.rmtree(temporary, ignore_errors=True)
    from vek_srm_tools import segment_chunked

    with cluster(2, limit) as client:
        pids = client.run(os.getpid)
        with Sampler(pids.values()) as sampler, client.as_current():
            began = time.perf_counter()
            seg = segment_chunked(store, Q, chunks=block, overlap=4, keep_labels=keep)
            first = time.perf_counter() - began
            labels = seg.labels.astype(np.uint32)
            da.to_zarr(labels, str(temporary), compute=True)
            seconds = time.perf_counter() - began
        after = client.run(os.getpid)
        spill = client.run(spilled)
    # The previous run's labels go only once the new ones are complete.
    if target.exists():
        shutil.rmtree(target)
    os.replace(temporary, target)
    lost = sorted(set(pids.values()) - set(after.values()))
    print(
        f"\n### Out of core: {' x '.join(map(str, shape))} = {voxels / 1e9:.2f} G voxels"
        f" ({voxels / 1e9:.2f} GB of uint8), 2 workers of {limit_gb:g} GB each,"
        f" blocks of {block}^3 with an overlap of 4, keep_labels={keep}\n"
    )
    print(f"- {seg.count:,} regions; labels written to {shown(target)} (uint32)")
    print(
        f"- {seconds:.0f} s ({first:.0f} s the first pass),"
        f" {voxels / seconds / 1e6:.1f} million voxels/s"
    )
    for k, (address, pid) in enumerate(sorted(pids.items())):
        peak = sampler.peak.get(pid, 0)
        print(
            f"- worker {k}: peak resident memory {peak / 1e9:.2f} GB"
            f" ({peak / limit:.0%} of its limit), spilled {spill.get(address, 0) / 1e9:.2f} GB"
        )
    print(f"- workers lost: {len(lost)}")
    return 1 if lost else 0


def main(argv=None):
    global FOLDER
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--chunked-side", type=int, default=384, help="0 skips the speed part")
    parser.add_argument("--chunked-size", type=float, default=12.0, metavar="GB")
    parser.add_argument("--memory-limit", type=float, default=1.5, metavar="GB")
    parser.add_argument("--chunked-block", type=int, default=256, metavar="N")
    parser.add_argument(
        "--chunked-overlap", type=int, default=4, metavar="N", help="speed: the blocks' overlap"
    )
    parser.add_argument(
        "--chunked-folder",
        type=pathlib.Path,
        default=FOLDER,
        help="where the volumes, labels and the workers' scratch go (default build/chunked)",
    )
    parser.add_argument("--no-speed", action="store_true")
    parser.add_argument("--no-out-of-core", action="store_true")
    parser.add_argument(
        "--drop-labels",
        action="store_true",
        help="out of core: keep_labels=False (segment every block again)",
    )
    args = parser.parse_args(argv)
    FOLDER = args.chunked_folder.resolve()
    print(
        f"{os.cpu_count()} cores; {time.strftime('%Y-%m-%d %H:%M')};"
        f" load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}",
        flush=True,
    )
    status = 0
    if not args.no_speed:
        speed(args.chunked_side, args.runs, args.chunked_overlap)
    if not args.no_out_of_core:
        status = out_of_core(
            args.chunked_size, args.memory_limit, not args.drop_labels, args.chunked_block
        )
    print(f"\nload average at the end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    return status


if __name__ == "__main__":
    raise SystemExit(main())
