"""The vek-srm command: segment image files, one or a folder at a time."""

import signal
import sys

from .exits import INTERNAL, SOME_FAILED, USAGE, Failure, Usage, error_text
from .parser import parser
from .signals import Interrupted, stop_signals, stopped_text


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    debug = getattr(args, "debug", False)
    # Only now: --help, --version and usage errors need neither NumPy nor
    # the file libraries, and start at once.
    from .. import formats
    from ..batch.pipeline import OutOfMemory
    from .demo import run_demo
    from .segment import run_segment

    try:
        with stop_signals():
            return run_segment(args) if args.command == "segment" else run_demo(args)
    except Usage as e:
        p.subcommands[args.command].print_usage(sys.stderr)
        print(f"vek-srm: error: {e}", file=sys.stderr)
        return USAGE
    except (KeyboardInterrupt, Interrupted) as e:
        signum = getattr(e, "signum", signal.SIGINT)
        detail = str(e) if isinstance(e, Interrupted) else ""
        print(stopped_text(signum, detail), file=sys.stderr)
        return 128 + signum
    except MemoryError as e:
        if debug:
            _print_traceback()
        print(f"vek-srm: error: out of memory ({type(e).__name__})", file=sys.stderr)
        return SOME_FAILED
    except (Failure, OutOfMemory, formats.UnsupportedImage, OSError) as e:
        if debug:
            _print_traceback()
        print(f"vek-srm: error: {error_text(e)}", file=sys.stderr)
        return SOME_FAILED
    except Exception as e:
        if debug:
            _print_traceback()
        print(
            f"vek-srm: internal error: {type(e).__name__}: {e} (run with --debug for "
            "the traceback)",
            file=sys.stderr,
        )
        return INTERNAL


def _print_traceback():
    # Imported only for --debug: the module takes a tenth of a second.
    import traceback

    traceback.print_exc()
