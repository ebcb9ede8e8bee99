"""A folder of images, segmented by worker processes into a folder."""

import contextlib
import os
import pathlib
import signal
import sys
import time

from .. import formats
from ..batch import workers
from ..batch.plan import Clash, is_candidate, plan_batch
from ..formats import atomic, paths
from .exits import OK, SOME_FAILED, Usage, command_words
from .parser import settings
from .progress import Progress
from .signals import Interrupted

# What a worker does with each file of the batch: "module:name".
WORKER_JOB = "vek_srm_tools.batch.pipeline:segment_job"


def _lost(job, cause):
    """The answer for a job whose worker died."""
    return job.source, [], f"{formats.name(job.source)}: not segmented: {cause}"


def _output_folder(source, given, option, noun, later):
    """The folder an option names for a folder IN, checked, or None."""
    if given is None:
        return None
    folder = pathlib.Path(given)
    if not folder.name:
        raise Usage(f"the {noun} folder has no name")
    if folder.exists() and not folder.is_dir():
        raise Usage(f"{folder}: IN is a folder, so {option} must be a folder, not a file")
    if folder.exists() and paths.same_file(source, folder):
        raise Usage(
            f"{folder}: the {noun} folder is the input folder; a later batch "
            f"would take {later} for images"
        )
    return folder


def segment_folder(args):
    source, target = pathlib.Path(args.input), pathlib.Path(args.output)
    if target.exists() and not target.is_dir():
        raise Usage(f"{target}: IN is a folder, so OUT must be a folder, not a file")
    if target.exists() and paths.same_file(source, target):
        raise Usage(
            f"{target}: the output folder is the input folder; the results would "
            "replace the images"
        )
    labels = _output_folder(source, args.labels, "--labels", "labels", "the labels")
    # NAME.csv for every image.
    tables = _output_folder(source, args.table, "--table", "tables", "the tables")
    if (
        tables is not None
        and not tables.is_dir()
        and tables.suffix.lower() in (".csv", ".parquet")
    ):
        raise Usage(
            f"{tables}: IN is a folder, so --table names a folder, which gets NAME.csv "
            "for every image"
        )
    # The output folders may lie in the input folder (scans/ into
    # scans/srm/): never taken for images, even when named as a store.
    written = [f for f in (target, labels, tables) if f is not None and f.exists()]
    sources = sorted(
        p
        for p in source.iterdir()
        if is_candidate(p) and not any(paths.same_file(p, f) for f in written)
    )
    if not sources:
        raise Usage(
            f"{source}: no images found (looked for {', '.join(formats.readable_suffixes())})"
        )
    try:
        jobs = plan_batch(sources, target, labels, settings(args), tables)
    except Clash as e:
        raise Usage(str(e)) from None
    target.mkdir(parents=True, exist_ok=True)
    for folder in (labels, tables):
        if folder is not None:
            folder.mkdir(parents=True, exist_ok=True)
    failures, notices, done = [], [], 0
    start = time.perf_counter()
    progress = Progress(len(jobs))
    progress.show(0, 0)
    folders = [target] + [f for f in (labels, tables) if f is not None]

    def remove_temporaries(pids):
        atomic.remove_temporaries(folders, pids)

    # Processes, not threads: the classes the files are read with hold the
    # interpreter lock while they work. Each worker takes one file at a
    # time, so that one that dies loses that file alone.
    results = workers.run(
        WORKER_JOB,
        jobs,
        min(args.jobs or os.cpu_count() or 1, len(jobs)),
        _lost,
        remove_temporaries,
    )
    try:
        with contextlib.closing(results):
            for _, (name, notes, error) in results:
                notices += notes
                if error:
                    failures.append(command_words(error))
                else:
                    done += 1
                progress.show(done + len(failures), len(failures))
    except KeyboardInterrupt as e:
        # The workers are stopped and their temporaries gone by now.
        progress.end()
        signum = getattr(e, "signum", signal.SIGINT)
        raise Interrupted(f"{done} of {len(jobs)} images done, into {target}", signum) from None
    progress.end()
    for line in notices + failures:
        print(line, file=sys.stderr)
    print(
        f"{len(jobs) - len(failures)} of {len(jobs)} images segmented into {target} "
        + (f"(region tables in {tables}) " if tables is not None else "")
        + f"in {time.perf_counter() - start:.1f} s"
        + (f"; {len(failures)} failed" if failures else "")
    )
    return SOME_FAILED if failures else OK
