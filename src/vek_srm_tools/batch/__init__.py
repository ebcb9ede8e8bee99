"""The batch layer: many files, each read, segmented and written by one
file's pipeline, in local worker processes or on a Dask cluster; and one
volume too large for a machine, segmented block by block on Dask.

    from vek_srm_tools.batch import segment_chunked, segment_files

Its modules: plan (which file goes where, with which settings, checked as
a whole before any work), pipeline (one file's work), workers (local
worker processes that survive a worker's death), cluster (Dask), chunked
(one volume in blocks), blocks (one block's work), seams (the blocks'
regions merged across their faces).
"""

from .chunked import ChunkedSegmentation, segment_chunked
from .cluster import segment_files
from .plan import Job, Settings

__all__ = ["ChunkedSegmentation", "Job", "Settings", "segment_chunked", "segment_files"]
