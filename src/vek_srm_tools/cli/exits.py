"""How the command ends: its exit codes, the errors that end it in one
line, and the text of an error."""

import os

OK, SOME_FAILED, USAGE, INTERNAL, INTERRUPTED = 0, 1, 2, 3, 130

EXIT_CODES = (
    "Exit codes: 0 success, 1 some files failed, 2 usage error (nothing done), "
    "3 internal error (a fault in vek-srm: please report it with the --debug "
    "output), 130 interrupted (Ctrl-C), 143 stopped by SIGTERM, 129 by SIGHUP."
)


class Failure(Exception):
    """An error to report in one line, without a traceback (exit 1)."""


class Usage(Exception):
    """A command line that cannot be carried out, found before any work (exit 2)."""


def error_text(error):
    """The file first, then what went wrong: "out.png: Permission denied"
    rather than Python's "[Errno 13] Permission denied: 'out.png'"."""
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return str(error)
