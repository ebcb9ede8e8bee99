"""What a file format is and what it can hold: each format module declares
its own, and the registry (the package's __init__) only sets their order."""

import dataclasses

import numpy as np


@dataclasses.dataclass(frozen=True)
class Format:
    """One format.

    module: the name of the module with its read(), write() and check().
    labels: the integer types a label image can take, smallest first (empty:
    no label images). volumes: more than two spatial axes. channels: "rgb"
    (grey or colour only) or "any". folder: a store that is a folder, which
    `holds(path)` recognises by what it holds. needs: (module, Debian
    package, extra) of the library it is read and written with. refusal:
    why it is never written. keeps: what the writer keeps of a record beyond
    its pixels ("spacing", "affine", "channels", "crs", "time", "scale",
    "icc_profile", "exif").
    folder_problem: why a folder holding some of this format's files is
    still not one of its folders (path -> text, or None when it is or
    holds none), so that the refusal names what is mixed in it.
    """

    kind: str
    title: str
    suffixes: tuple
    module: str
    readable: bool = True
    writable: bool = True
    labels: tuple = (np.uint8, np.uint16, np.int32)
    volumes: bool = True
    channels: str = "any"
    folder: bool = False
    holds: object = None
    needs: tuple | None = None
    refusal: str | None = None
    keeps: frozenset = frozenset()
    folder_problem: object = None
