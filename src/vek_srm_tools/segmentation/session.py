"""One image segmented at many values of Q, its neighbour pairs sorted once:
what napari's Q slider runs on."""

import threading

from . import checks
from .prepared import Prepared
from .progress import Progress
from .search import search_q


class Session:
    """An image prepared once and segmented at any number of values of Q.

    The order in which the merge visits the neighbour pairs does not depend
    on Q: the first call sorts it and the session keeps it, so every later
    call costs only the merge and the result, about 0.6 of a
    :func:`segment` call. Each call returns exactly what ``segment(image,
    q, ...)`` returns with the same arguments.

    Parameters
    ----------
    image, channel_axis, levels, mask, value_range
        As for :func:`segment`, checked here (the same errors).

    Between calls the session holds the sorted order until :meth:`release`
    (or the end of a ``with`` block): about 3 bytes a pixel for 8-bit
    pixels, 8 for 16-bit ones, 5 a voxel for an 8-bit volume, besides the
    image laid out for the engine (a copy when the caller's is not so laid
    out). A call adds the engine's tables, which become its result: 14
    bytes a pixel in all for 8-bit grey, 38 for 8-bit colour. The engine
    works without the interpreter lock; a session runs one call at a time,
    and a call from another thread waits for the one going.

    Examples
    --------
    >>> import numpy as np
    >>> from vek_srm_tools.segmentation.session import Session
    >>> image = np.repeat(np.arange(0, 240, 30, dtype=np.uint8), 8).reshape(8, 8)
    >>> with Session(image) as session:
    ...     [session.segment(q).count for q in (1, 8, 32)]
    [1, 3, 8]
    """

    def __init__(self, image, *, channel_axis=None, levels=None, mask=None, value_range=None):
        self._prepared = Prepared(image, channel_axis, levels, mask, value_range)
        self._engine = None
        # Whether the engine holds a sorted order, which a merge stopped
        # part way gives up.
        self._sorted = False
        self._lock = threading.Lock()
        self._released = False

    @property
    def levels(self):
        """g, as the segmentations report it."""
        return self._prepared.levels

    @property
    def shape(self):
        """The image's spatial shape."""
        return tuple(self._prepared.spatial)

    @property
    def released(self):
        return self._released

    def segment(self, q=checks.DEFAULT_Q, *, regions=None, min_size=0, progress=None):
        """``segment(image, q, ...)``'s Segmentation, the pairs sorted only
        on the first call.

        q, regions, min_size and progress are as for :func:`segment`;
        progress is called with 0.0 first, once the call has the session
        (from another thread, it may wait for a call going). An exception
        that `progress` raises while a merge runs on the kept order is
        raised once that merge has ended (progress is not called again
        meanwhile), so that the order survives a stopped call; before the
        merge, during the first call's and in the result it stops the call
        at once. After :meth:`release`, from any thread, a call going stops at
        its next progress report and later calls raise ValueError.
        """
        q, regions = checks.check_target(q, regions)
        min_size = checks.check_count(min_size, "min_size", 0)
        with self._lock:
            try:
                self._check_open()
                if progress is not None:
                    # A call stopped while it waited for the one before
                    # stops here, before any work.
                    progress(0.0)
                if self._engine is None:
                    self._engine = self._prepared.engine()
                tracker = Progress(progress)
                merger = _Merger(self, tracker)
                if regions is None:
                    merger.merge(q, tracker.stage(0.0, 0.9))
                else:
                    q = search_q(merger, regions, tracker.stage, 0.0, 0.9)
                seg = self._prepared.segmentation(
                    self._engine,
                    q,
                    min_size,
                    merger.guard(tracker.stage(0.9, 1.0), False),
                    merger.count,
                )
                tracker.finish()
                return seg
            finally:
                if self._released:
                    self._drop()

    def release(self):
        """Frees the engine's tables; a call going stops at its next
        progress report and frees them as it ends. Any thread may call it."""
        self._released = True
        if self._lock.acquire(blocking=False):
            try:
                self._drop()
            finally:
                self._lock.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def _check_open(self):
        if self._released:
            raise ValueError("this Session has been released")

    def _drop(self):
        engine, self._engine = self._engine, None
        self._sorted = False
        if engine is not None:
            engine.release()


class _Merger:
    """The session's engine as search_q sees it: every merge keeps the
    order, and the caller's progress is held off while a kept order would
    be lost (see Session.segment)."""

    def __init__(self, session, tracker):
        self.session = session
        self.tracker = tracker
        self.deferred = None
        self.count = None  # the region count of the last merge

    def guard(self, report, defer):
        session = self.session

        def check(done):
            session._check_open()
            if report is None or self.deferred is not None:
                return
            try:
                report(done)
            except Exception as e:
                if not defer:
                    raise
                self.deferred = e

        return check

    def merge(self, q, progress=None, keep_order=True):
        session = self.session
        try:
            count = session._engine.merge(q, self.guard(progress, session._sorted), True)
        except BaseException:
            # The engine gives up its order on a merge stopped part way.
            session._sorted = False
            raise
        session._sorted = True
        self.count = count
        if self.deferred is not None:
            raise self.deferred
        return count
