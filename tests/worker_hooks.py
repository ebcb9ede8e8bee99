"""A folder batch's job with a fault planted, for the tests of workers that
die or are killed while they hold a known file: the command runs it in
place of the pipeline's own job (see HOOKED_COMMAND in test_cli_signals.py).

VEK_SRM_TEST_WORKER="NAME:ACTION" makes the worker given the input named
NAME crash with SIGSEGV ("segv"), or start writing its result and wait
there for a signal ("hang"), its temporary (named with its process id) on
disk; every other file is segmented as usual."""

import os
import signal
import time

from vek_srm_tools.batch import pipeline
from vek_srm_tools.formats import atomic


def segment_job(job):
    name, _, action = os.environ.get("VEK_SRM_TEST_WORKER", "").rpartition(":")
    if name and os.path.basename(job.source) == name:
        if action == "segv":
            signal.signal(signal.SIGSEGV, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGSEGV)
        elif action == "hang":
            with atomic.atomic_write(job.target) as f:
                f.write(b"partial")
                f.flush()
                # Short sleeps: a signal just before pause() would be lost.
                while True:
                    time.sleep(0.05)
    return pipeline.segment_job(job)
