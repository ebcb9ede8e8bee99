"""The batch layer: many files, each read, segmented and written by one
file's pipeline, in local worker processes or on a Dask cluster.

    from vek_srm_tools.batch import segment_files

Its modules: plan (which file goes where, with which settings, checked as
a whole before any work), pipeline (one file's work), workers (local
worker processes that survive a worker's death), cluster (Dask).
"""

from .cluster import segment_files
from .plan import Job, Settings

__all__ = ["Job", "Settings", "segment_files"]
