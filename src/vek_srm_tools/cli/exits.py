"""How the command ends: its exit codes, the errors that end it in one
line, and the text of an error."""

import os
import re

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


# The function's parameters that messages name, as the command's options.
# segment() says `value_range (p1, p99)`; a user of the command typed
# `--range p1,p99`, and reads that back.
_OPTIONS = {"value_range": ("--range", "LO,HI")}


def command_words(text):
    """A message of the function in the command's words: its parameters
    named as the options that give them, a pair as the option takes it."""
    for parameter, (option, pair) in _OPTIONS.items():
        # Not inside a file's name (value_range.tif).
        word = rf"(?<![\w./-]){parameter}"
        text = re.sub(rf"{word} \(([^(),]+), ([^(),]+)\)", rf"{option} \1,\2", text)
        text = re.sub(rf"{word}=\(lo, hi\)", f"{option} {pair}", text)
        text = re.sub(rf"{word}(?=[ :])", option, text)
    return text


def error_text(error):
    """The file first, then what went wrong: "out.png: Permission denied"
    rather than Python's "[Errno 13] Permission denied: 'out.png'"; the
    function's words as the command's (command_words)."""
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return command_words(str(error))
