"""Segments many files through Dask: on this machine by default, or on an
existing Dask cluster when given its scheduler's address.

    from vek_srm_tools.batch import segment_files
    report = segment_files(["a.png", "b.tif"], "out/")                  # local processes
    report = segment_files(paths, "out/", scheduler="tcp://host:8786")  # a cluster

Each file is read, segmented and written by a worker; the workers need
vek_srm installed and must see the input and output paths. A file that
fails is reported, not raised, so one bad file does not stop the batch.
"""

import pathlib

from .cli import segment_job


def segment_files(paths, out_dir, q=32.0, rescale=False, scheduler=None):
    """Segments every file of `paths` into `out_dir` under the same name.

    Returns a dict from input path to None (done) or the error text.
    scheduler: None for local worker processes, or the address of a running
    Dask scheduler ("tcp://host:8786"), or a distributed.Client.
    """
    import dask

    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    jobs = [(str(p), str(out / pathlib.Path(p).name), q, rescale) for p in paths]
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
    return {source: error for source, _, error in results}
