"""Whether two paths name one file, and which planned outputs would
replace an input or each other."""

import os


def same_file(a, b):
    """True when paths a and b name one file: by identity when both exist
    (hard links, symbolic links, different spellings), by resolved path when
    either does not exist yet."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def identity(path):
    """What makes a file itself: its device and inode where it exists, its
    resolved path where it does not yet."""
    try:
        st = os.stat(path)
        return ("inode", st.st_dev, st.st_ino)
    except OSError:
        return ("path", os.path.realpath(path))


def _names(path):
    """The keys `path` is known by: its identity and its resolved path."""
    return {identity(path), ("path", os.path.realpath(path))}


def _above(path):
    """The keys of every folder above `path`, resolved (through symbolic
    links, bind mounts and other spellings)."""
    found = set()
    current = os.path.realpath(path)
    while (parent := os.path.dirname(current)) != current:
        found |= _names(parent)
        current = parent
    return found


def clashes(inputs, outputs):
    """The first problem among planned files, as text, or None.

    Refuses an output that is an input, holds one (a folder, such as a zarr
    store, is replaced whole) or lies inside one (a zarr store, a DICOM
    folder); and two outputs that are one file, or one inside the other.
    `outputs` are (role, path) pairs, e.g. ("comparison", "c.png"). Files
    are compared by identity where they exist (hard links, symbolic links,
    other spellings) and by resolved path where they do not yet.
    """
    sources, holders = {}, {}
    for source in inputs:
        for key in _names(source):
            sources.setdefault(key, source)
        for key in _above(source):
            holders.setdefault(key, source)
    seen, seen_holders = {}, {}
    for role, out in outputs:
        names, above = _names(out), _above(out)
        source = next((sources[k] for k in names if k in sources), None)
        if source is not None:
            return f"{out}: the {role} would replace the input {source}"
        source = next((holders[k] for k in names if k in holders), None)
        if source is not None:
            return f"{out}: the {role} would replace a folder that holds the input {source}"
        source = next((sources[k] for k in above if k in sources), None)
        if source is not None:
            return f"{out}: the {role} would be written inside the input {source}"
        other = next((seen[k] for k in names if k in seen), None)
        if other is not None:
            return f"{out}: the {role} and the {other[0]} ({other[1]}) would be the same file"
        other = next((seen_holders[k] for k in names if k in seen_holders), None)
        if other is None:
            other = next((seen[k] for k in above if k in seen), None)
        if other is not None:
            return (
                f"{out}: the {role} and the {other[0]} ({other[1]}) would be one inside the other"
            )
        for key in names:
            seen[key] = (role, out)
        for key in above:
            seen_holders.setdefault(key, (role, out))
    return None
