"""The napari plugin vek-srm: the dock widget "Statistical Region Merging"
(vek_srm_tools.napari.SegmentWidget) and a reader for the files the vek-srm
command reads and writes. The plain functions under the widget are in
vek_srm_tools.napari._layers; napari and Qt load only when asked for.
"""

__all__ = ["SegmentWidget", "get_reader"]


def __getattr__(name):
    if name == "SegmentWidget":
        from ._widget import SegmentWidget
        return SegmentWidget
    if name == "get_reader":
        from ._reader import get_reader
        return get_reader
    raise AttributeError(f"module 'vek_srm_tools.napari' has no attribute {name!r}")
