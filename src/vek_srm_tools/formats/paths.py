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


def clashes(inputs, outputs):
    """The first problem among planned files, as text, or None.

    Refuses an output that is one of the inputs, and two outputs that are
    one file. `outputs` are (role, path) pairs, e.g. ("comparison", "c.png").
    Files are compared by identity where they exist (hard links, symbolic
    links, other spellings) and by resolved path where they do not yet.
    """
    sources = {}
    for source in inputs:
        sources.setdefault(identity(source), source)
        sources.setdefault(("path", os.path.realpath(source)), source)
    seen = {}
    for role, out in outputs:
        ident = identity(out)
        source = sources.get(ident) or sources.get(("path", os.path.realpath(out)))
        if source is not None:
            return f"{out}: the {role} would replace the input {source}"
        if ident in seen:
            other_role, other = seen[ident]
            return f"{out}: the {role} and the {other_role} ({other}) would be the same file"
        seen[ident] = (role, out)
    return None
