"""Segments many files through Dask: on this machine by default, or on an
existing Dask cluster when given its scheduler's address.

    from vek_srm_tools.batch import segment_files

    if __name__ == "__main__":  # local worker processes re-import this script
        report = segment_files(["a.png", "b.tif"], "out/")                  # local processes
        report = segment_files(paths, "out/", scheduler="tcp://host:8786")  # a cluster

Each file is read, segmented and written by a worker; the workers need
vek_srm installed and must see the input and output paths. A file that
fails is reported, not raised, so one bad file does not stop the batch.

Outputs are named as in a `vek-srm segment` folder batch: the input's name,
JPEG as PNG; label images, when asked for, as NAME.labels.tif. Colour is
segmented in colour. Inputs whose outputs would share a name (a/x.tif and
b/x.tif) are refused before any work; a file given twice is segmented once.
"""

import os
import pathlib

from ..formats.atomic import remove_stale_temporaries
from .pipeline import segment_job
from .plan import Settings, checked_settings, plan_batch


def segment_files(
    paths,
    out_dir,
    q=32.0,
    rescale=False,
    scheduler=None,
    labels=None,
    grey=False,
    *,
    levels=None,
    value_range=None,
    nodata=None,
    mask=None,
    channel=None,
    regions=None,
    min_size=0,
    settings=None,
):
    """Segments every file of `paths` into `out_dir` under its own name,
    as `vek-srm segment` segments each.

    labels: True to write every file's label image into `out_dir` too, a
    folder to write them there, None or False for none. The settings are
    the command's, one keyword each: q (-q), rescale (--rescale), grey
    (--grey: colour into grey first), levels (--levels: None for auto,
    "dtype" or a number), value_range (--range: (lo, hi) for float
    pixels), nodata (--nodata; None: each file's own), mask (--mask: a
    file whose nonzero pixels are segmented), channel (--channel), regions
    (--regions: Q chosen for about this many regions; q is then not used),
    min_size (--min-size). settings: a plan.Settings holding them all
    instead, as the command builds it (then give none of the others).

    Returns a dict with one entry per distinct input, keyed by the path
    exactly as given, as text (the first spelling of a file given twice),
    to None (done) or the error text. Raises ValueError, before
    any work, when two inputs would be written to one output or an output
    would replace an input, and TypeError or ValueError for a setting out
    of range. scheduler: None for local worker processes, the address of
    a running Dask scheduler ("tcp://host:8786"), or a distributed.Client.
    A worker lost mid-file (killed, out of memory) costs nothing but
    time: Dask gives its file to another worker.
    """
    import dask

    given = dict(
        q=q,
        rescale=rescale,
        grey=grey,
        levels=levels,
        value_range=value_range,
        nodata=nodata,
        mask=None if mask is None else os.fspath(mask),
        channel=channel,
        regions=regions,
        min_size=min_size,
    )
    if settings is None:
        settings = Settings(**given)
    else:
        defaults = Settings()
        changed = [k for k, v in given.items() if v != getattr(defaults, k)]
        if changed:
            raise TypeError(f"give settings or {', '.join(changed)}, not both")
    settings = checked_settings(settings)
    out = pathlib.Path(out_dir)
    label_dir = out if labels is True else pathlib.Path(labels) if labels else None
    # Clash is a ValueError: raised as it is.
    jobs = plan_batch(paths, out, label_dir, settings)
    out.mkdir(parents=True, exist_ok=True)
    if label_dir is not None:
        label_dir.mkdir(parents=True, exist_ok=True)
    tasks = [dask.delayed(segment_job)(job) for job in jobs]
    if scheduler is None:
        results = dask.compute(*tasks, scheduler="processes")
    else:
        from distributed import Client

        client = scheduler if isinstance(scheduler, Client) else Client(scheduler)
        try:
            results = client.compute(tasks, sync=True)
        finally:
            if client is not scheduler:
                client.close()
    # A worker killed while writing leaves its temporary behind; its file
    # was written again by another.
    for folder in {out, label_dir} - {None}:
        remove_stale_temporaries(folder)
    # Job sources are the paths as given, as text (plan.plan_batch).
    return {source: error for source, _, error in results}
