"""The napari plugin vek-srm: the dock widget "Statistical Region Merging"
(SegmentWidget) and a reader for the files the vek-srm command reads and
writes (get_reader). The widget is thin over plain functions that scripts
call too:

    request = prepare(layer, mask=None)    # what to segment, from the layers
    seg = run(request, 64.0)                # segment()'s Segmentation
    show_labels(viewer, request, seg.labels, q=64.0, count=seg.count)

napari and Qt are imported only for the widget. show_labels writes only
into a layer it made and nobody has painted into since (docs/napari.md).
"""

from ._layers import Request, prepare, run, show_labels

__all__ = ["Request", "SegmentWidget", "get_reader", "prepare", "run", "show_labels"]


def __getattr__(name):
    if name == "SegmentWidget":
        from ._widget import SegmentWidget

        return SegmentWidget
    if name == "get_reader":
        from ._reader import get_reader

        return get_reader
    raise AttributeError(f"module 'vek_srm_tools.napari' has no attribute {name!r}")
