import os
import pathlib

import pytest

from helpers import CLASSES, class_id

# Hypothesis keeps its examples under build/ (removed with it), not in a
# .hypothesis folder at the top of the checkout; it reads this when it
# first stores something, after this file is loaded.
os.environ.setdefault(
    "HYPOTHESIS_STORAGE_DIRECTORY",
    str(pathlib.Path(__file__).resolve().parents[1] / "build" / "hypothesis"),
)


@pytest.fixture(params=CLASSES, ids=class_id)
def segmenter(request):
    return request.param


@pytest.fixture(scope="session")
def dask_cluster(tmp_path_factory):
    """A scheduler and two workers, real processes on 127.0.0.1 (see
    dask_cluster.py), shared by the tests of a session."""
    pytest.importorskip("distributed")
    from dask_cluster import running_cluster

    with running_cluster(tmp_path_factory.mktemp("cluster")) as cluster:
        yield cluster
