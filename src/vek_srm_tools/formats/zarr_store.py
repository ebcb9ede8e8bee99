"""zarr and OME-Zarr directory stores through zarr-python (v2 and v3
stores). A store is one image: a single array, or an OME-Zarr group whose
first (full-resolution) level is read with its axes, scale and channel
names. Written as an OME-Zarr group with one level, in the zarr format of
the input store (2 with OME-Zarr 0.4 metadata for other inputs), into a
temporary folder renamed into place."""

import contextlib
import os
import pathlib

import numpy as np

from . import atomic, claims
from .format import Format
from .record import Image, UnsupportedImage

# Files whose presence makes a folder a zarr store (v3, v2 group, v2 array;
# .zattrs alone marks a v2 store too).
_MARKERS = ("zarr.json", ".zgroup", ".zarray")


def holds(path):
    """True for a folder that is a zarr store."""
    return any(os.path.exists(os.path.join(path, n)) for n in _MARKERS + (".zattrs",))


FORMATS = (
    Format(
        "zarr",
        "zarr / OME-Zarr",
        (".zarr",),
        __name__,
        folder=True,
        holds=holds,
        needs=("zarr", "python3-zarr", "zarr"),
        keeps=frozenset({"spacing", "channels", "crs", "time"}),
    ),
)

_AXIS = {"t": "T", "c": "C", "z": "Z", "y": "Y", "x": "X", "time": "T", "channel": "C"}
_OME_UNITS = {
    "micrometer": "µm",
    "nanometer": "nm",
    "millimeter": "mm",
    "meter": "m",
    "centimeter": "cm",
    "second": "s",
    "millisecond": "ms",
}
_TO_OME = {v: k for k, v in _OME_UNITS.items()} | {"um": "micrometer", "micron": "micrometer"}


def _multiscales(attrs):
    """(multiscales, OME-Zarr version's home: "ome" for 0.5, None for 0.4)."""
    if "ome" in attrs and "multiscales" in attrs["ome"]:
        return attrs["ome"]["multiscales"], attrs["ome"]
    return attrs.get("multiscales"), None


def read(path, **_):
    record = open_lazy(path)
    record.pixels = np.asarray(record.pixels[...])
    return record


def open_lazy(path):
    """The store's record with its pixels left in the store: `pixels` is
    the zarr array of the first level, read only where it is indexed (by
    a Dask array over it), its shape and metadata checked as read()
    checks them."""
    import zarr

    # Every file of the store is looked at before zarr opens any: a chunk
    # that is a FIFO, or a link to /dev/zero, would block or never end.
    files = claims.regular_files(path)
    try:
        node = zarr.open(store=os.fspath(path), mode="r")
    except Exception as e:
        raise UnsupportedImage(f"cannot read it as a zarr store ({e})") from None
    record = Image(source="zarr")
    record.extra["zarr_format"] = node.metadata.zarr_format
    labels = []  # OMERO's channel labels
    if isinstance(node, zarr.Array):
        array, where = node, ""
        names = getattr(node.metadata, "dimension_names", None) or node.attrs.get(
            "_ARRAY_DIMENSIONS"
        )
        axes = _named_axes(names, array.ndim)
    else:
        attrs = dict(node.attrs)
        multiscales, home = _multiscales(attrs)
        if multiscales:
            first = multiscales[0]
            level = first["datasets"][0]
            array, where = node[level["path"]], level["path"]
            axes = _named_axes(
                [a["name"] if isinstance(a, dict) else a for a in first.get("axes", [])],
                array.ndim,
            )
            _scale(record, first, level, axes)
            record.extra["multiscales"] = multiscales
            record.extra["ome_axes"] = axes
            moved = (_transforms(record, axes) or [])[1:]
            if moved:
                # Where the first voxel lies, by axis: a viewer's translate.
                record.extra["translation"] = dict(zip(axes, moved[0]["translation"]))
            record.extra["ome_home"] = "ome" if home is not None else None
            omero = (home or attrs).get("omero", {})
            labels = [c.get("label") for c in omero.get("channels", [])]
        else:
            arrays = [k for k, v in node.members() if isinstance(v, zarr.Array)]
            if len(arrays) != 1:
                raise UnsupportedImage(
                    f"a zarr group of {len(arrays)} arrays and no OME-Zarr "
                    "multiscales: give the store of one array"
                )
            array, where = node[arrays[0]], arrays[0]
            axes = _named_axes(None, array.ndim)
            labels = []
    geo = {} if isinstance(node, zarr.Array) else dict(node.attrs).get(GEO_KEY, {})
    if isinstance(geo, dict):
        record.crs = geo.get("crs")
        if geo.get("transform"):
            record.transform = tuple(claims.finite(geo["transform"], f"{GEO_KEY} transform"))
        record.nodata = geo.get("nodata")
    # Missing chunks are the fill value: what the array's own files hold is
    # what the claimed shape is checked against.
    prefix = str(where).strip("/") + "/" if str(where).strip("/") else ""
    stored = sum(n for rel, n in files.items() if rel.startswith(prefix))
    claims.check_size(array.shape, axes, np.dtype(array.dtype).itemsize, stored)
    record.pixels = array
    record.axes = axes
    if "C" in axes:
        n = record.pixels.shape[axes.index("C")]
        labels = labels if not isinstance(node, zarr.Array) else []
        record.channels = (
            tuple(labels)
            if len(labels) == n and all(labels)
            else tuple(f"channel {i}" for i in range(n))
        )
    elif len(labels) == 1 and labels[0]:
        # One channel is no C axis; its name is kept beside the pixels.
        record.extra["channel_name"] = str(labels[0])
    return record


def _named_axes(names, ndim):
    if names and len(names) == ndim and all(n and n.lower() in _AXIS for n in names):
        axes = "".join(_AXIS[n.lower()] for n in names)
        if len(set(axes)) == ndim:
            return axes
    if ndim > 4:
        raise UnsupportedImage(
            f"{ndim} unnamed dimensions: name the axes (OME-Zarr axes or dimension_names)"
        )
    return {2: "YX", 3: "ZYX", 4: "TZYX"}.get(ndim, "X")


def _scale(record, multiscale, level, axes):
    scale = None
    for transform in list(multiscale.get("coordinateTransformations", [])) + list(
        level.get("coordinateTransformations", [])
    ):
        if transform.get("type") == "scale":
            values = claims.finite(transform.get("scale"), "the OME-Zarr scale").ravel().tolist()
            scale = values if scale is None else [a * b for a, b in zip(scale, values)]
    units = {}
    for a, axis in zip(axes, multiscale.get("axes", [])):
        if isinstance(axis, dict) and axis.get("unit"):
            units[a] = _OME_UNITS.get(axis["unit"], axis["unit"])
    if scale is None:
        return
    if len(scale) != len(axes):
        raise UnsupportedImage(
            f"its OME-Zarr scale {scale} has {len(scale)} entries for {len(axes)} axes"
        )
    spatial = [i for i, a in enumerate(axes) if a in "ZYX"]
    record.spacing = tuple(
        claims.positive(scale[i], f"the OME-Zarr scale of axis {axes[i].lower()}") for i in spatial
    )
    if all(axes[i] in units for i in spatial):
        record.units = tuple(units[axes[i]] for i in spatial)
    if "T" in axes:
        record.time_step = claims.positive(scale[axes.index("T")], "the OME-Zarr scale of axis t")
        record.time_unit = units.get("T")


def check(path, kind, dtype, shape, channels, what):
    if os.path.lexists(path) and not _is_store(path):
        return (
            "exists and is not a zarr store; vek-srm replaces only a store it could "
            "have written: name a new .zarr folder"
        )
    return None


def _is_store(path):
    return os.path.isdir(path) and any(os.path.exists(os.path.join(path, n)) for n in _MARKERS)


def _metadata(record, axes):
    entries = []
    for a in axes:
        entry = {"name": a.lower(), "type": {"T": "time", "C": "channel"}.get(a, "space")}
        unit = record.time_unit if a == "T" else record.spacing_of(a)[1] if a in "ZYX" else None
        if unit and _TO_OME.get(unit, unit) in _OME_UNITS:
            entry["unit"] = _TO_OME.get(unit, unit)
        entries.append(entry)
    scale = [
        (record.time_step or 1.0)
        if a == "T"
        else (record.spacing_of(a)[0] or 1.0)
        if a in "ZYX"
        else 1.0
        for a in axes
    ]
    return [
        {
            "axes": entries,
            "datasets": [
                {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}
            ],
            "name": "",
        }
    ]


def write(path, record, kind, suffix=None):
    import zarr

    path = pathlib.Path(path)
    record = record.ordered("TCZYX")
    fmt = record.extra.get("zarr_format", 2) if record.source == "zarr" else 2
    v05 = fmt == 3
    multiscales = _metadata(record, record.axes)
    # An OME-Zarr input's own transformations (its translation too), as
    # the block-by-block path writes them.
    transforms = _transforms(record, record.axes)
    if transforms:
        multiscales[0]["datasets"][0]["coordinateTransformations"] = transforms
    if not v05:
        multiscales[0]["version"] = "0.4"
    with atomic.temporary_folder(path) as temp:
        group = zarr.open_group(store=str(temp / "store"), mode="w", zarr_format=fmt)
        array = group.create_array(
            "0",
            shape=record.pixels.shape,
            dtype=record.pixels.dtype,
            chunks=_chunks(record.pixels.shape, record.axes),
        )
        array[...] = record.pixels
        attrs = {"multiscales": multiscales}
        attrs.update(_omero(record, record.axes))
        geo = _geo(record)
        if v05:
            group.attrs["ome"] = {"version": "0.5", **attrs}
        else:
            group.attrs.update(attrs)
        if geo:
            group.attrs[GEO_KEY] = geo
        atomic.replace_folder(temp / "store", path, temp / "old")


# OME-Zarr has no place for a raster's georeferencing: kept under a key of
# our own, which vek-srm reads back.
GEO_KEY = "vek_srm"


def _geo(record):
    geo = {}
    if record.crs is not None:
        geo["crs"] = record.crs
    if record.transform is not None:
        geo["transform"] = [float(v) for v in record.transform]
    if record.nodata is not None and not np.isnan(record.nodata):
        geo["nodata"] = float(record.nodata)
    return geo


def _chunks(shape, axes):
    # Planes of at most 1024 x 1024, one time point and channel at a time.
    return tuple(
        min(n, 1024) if a in "YX" else 1 if a in "TC" else min(n, 64) for a, n in zip(axes, shape)
    )


# The name under labels/ of the labels a segmented OME-Zarr image carries.
LABELS_NAME = "segmentation"


def _transforms(record, axes):
    """The first level's coordinate transformations, the multiscale's own
    composed into them, as one scale and (when the store has one) one
    translation on `axes`; None for a record of no OME-Zarr image."""
    multiscales = record.extra.get("multiscales")
    given = record.extra.get("ome_axes")
    if not multiscales or not given or not set(axes) <= set(given):
        return None
    first = multiscales[0]
    n = len(given)
    scale, shift, moved = np.ones(n), np.zeros(n), False
    for transform in list(first["datasets"][0].get("coordinateTransformations", [])) + list(
        first.get("coordinateTransformations", [])
    ):
        kind = transform.get("type")
        values = transform.get(kind) if kind in ("scale", "translation") else None
        if values is None:
            continue
        values = claims.finite(values, f"the OME-Zarr {kind}").ravel()
        if values.size != n:
            raise UnsupportedImage(
                f"its OME-Zarr {kind} {values.tolist()} has {values.size} entries for {n} axes"
            )
        # A later transformation applies to the result of the earlier ones.
        if kind == "scale":
            scale, shift = scale * values, shift * values
        else:
            shift, moved = shift + values, True
    pick = [given.index(a) for a in axes]
    out = [{"type": "scale", "scale": scale[pick].tolist()}]
    if moved:
        out.append({"type": "translation", "translation": shift[pick].tolist()})
    return out


def _omero(record, axes):
    """OMERO's channel labels: the channels' names, or that of the one
    channel of an image without a C axis."""
    if record.channels and "C" in axes:
        names = [str(c) for c in record.channels]
    elif record.extra.get("channel_name"):
        names = [str(record.extra["channel_name"])]
    else:
        return {}
    return {"omero": {"channels": [{"label": n} for n in names]}}


def _attributes(record, axes, fmt, label=False):
    """The group attributes of an OME-Zarr image (or, with `label`, of
    the labels of one) of one level "0" on `axes`."""
    multiscales = _metadata(record, axes)
    transforms = _transforms(record, axes)
    if transforms:
        multiscales[0]["datasets"][0]["coordinateTransformations"] = transforms
    attrs = {"multiscales": multiscales}
    if label:
        attrs["image-label"] = {"source": {"image": "../../"}}
    else:
        attrs.update(_omero(record, axes))
    if fmt == 3:
        return {"ome": {"version": "0.5", **attrs}}
    multiscales[0]["version"] = "0.4"
    if label:
        attrs["image-label"]["version"] = "0.4"
    return attrs


@contextlib.contextmanager
def create(path, record, shape, dtype, chunks, labels=None):
    """Makes the OME-Zarr image store `path` with `record`'s metadata on
    its axes (which are in TCZYX order) and an empty first level of
    `shape`, `dtype` and `chunks`, in a temporary folder beside it, for
    the caller to fill block by block; with `labels`, (dtype, chunks), a
    labels/ group holding LABELS_NAME on the spatial axes too. Yields
    {"image": the level's folder, "labels": the labels' level's folder}
    inside the temporary. The store is put in place when the block ends
    well (within atomic_writes: with that block's other outputs); else it
    is removed and an existing `path` stays as it was."""
    import zarr

    path = pathlib.Path(path)
    axes = record.axes
    fmt = record.extra.get("zarr_format", 2) if record.source == "zarr" else 2
    with atomic.temporary_folder(path) as temp:
        store = temp / "store"
        group = zarr.open_group(store=str(store), mode="w", zarr_format=fmt)
        group.create_array("0", shape=tuple(shape), dtype=dtype, chunks=tuple(chunks))
        group.attrs.update(_attributes(record, axes, fmt))
        geo = _geo(record)
        if geo:
            group.attrs[GEO_KEY] = geo
        where = {"image": store / "0"}
        if labels is not None:
            label_dtype, label_chunks = labels
            spatial = "".join(a for a in axes if a in "ZYX")
            pick = [axes.index(a) for a in spatial]
            listing = group.create_group("labels")
            names = {"labels": [LABELS_NAME]}
            listing.attrs.update({"ome": {"version": "0.5", **names}} if fmt == 3 else names)
            image = listing.create_group(LABELS_NAME)
            image.create_array(
                "0",
                shape=tuple(shape[i] for i in pick),
                dtype=label_dtype,
                chunks=tuple(label_chunks),
            )
            flat = record.with_pixels(None, spatial, None)
            image.attrs.update(_attributes(flat, spatial, fmt, label=True))
            where["labels"] = store / "labels" / LABELS_NAME / "0"
        yield where
        atomic.replace_folder(store, path, temp / "old")


def write_region(level, where, values):
    """Writes `values` into the box `where` (a tuple of slices) of the
    array at folder `level` (of a store create() is making); a block's
    write, in whichever process runs it."""
    import zarr

    zarr.open_array(store=str(level), mode="r+")[where] = values


def label_images(path):
    """The folders of the label images an OME-Zarr image lists in its
    labels/ group, in the order listed; [] for a store without."""
    import zarr

    folder = pathlib.Path(path) / "labels"
    if not folder.is_dir():
        return []
    try:
        attrs = dict(zarr.open_group(store=str(folder), mode="r").attrs)
    except Exception:
        return []
    names = (attrs.get("ome") or attrs).get("labels") or []
    return [
        folder / n
        for n in names
        if isinstance(n, str)
        and n
        and "/" not in n
        and n not in (".", "..")
        and (folder / n).is_dir()
    ]
