"""The vek-srm command, one short module per concern: parser (the command
line), segment (the segment command: a file, or handed on to folder or
table), folder (a folder through worker processes), table (regions for
several Q), demo, progress (bars), report (--stats), signals (Ctrl-C,
SIGTERM, SIGHUP) and exits (exit codes and one-line errors)."""

from .main import main

__all__ = ["main"]
