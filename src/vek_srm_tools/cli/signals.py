"""Signals while the command runs: Ctrl-C, SIGTERM and SIGHUP stop it the
same way, cleaning up as Ctrl-C does."""

import contextlib
import signal
import sys
import threading

# Signals that stop the command as Ctrl-C does: batch schedulers send
# SIGTERM, a closed terminal SIGHUP.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Interrupted(Exception):
    """Ctrl-C (or SIGTERM, SIGHUP: `signum`), after the work was stopped and
    temporaries removed."""

    def __init__(self, text, signum=signal.SIGINT):
        super().__init__(text)
        self.signum = signum


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP (or Ctrl-C), raised where Ctrl-C would raise
    KeyboardInterrupt, so that everything that cleans up after Ctrl-C cleans
    up after these."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop_signal(signum, frame):
    # Once: the cleanup that follows is not to be cut short by a second one.
    for s in (signal.SIGINT, *STOP_SIGNALS):
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(signum)


def stopped_text(signum, detail):
    how = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
    return f"vek-srm: {how}{': ' + detail if detail else ''}"


@contextlib.contextmanager
def stop_signals():
    """Ctrl-C, SIGTERM and SIGHUP raise Stopped while the command runs; the
    handlers before are back afterwards (main() may be called in a program)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    # A signal ignored when the command started (SIGINT for a job started
    # with & by a script, SIGHUP under nohup) stays ignored.
    caught = [
        s for s in (signal.SIGINT, *STOP_SIGNALS) if signal.getsignal(s) is not signal.SIG_IGN
    ]
    before = {s: signal.signal(s, _stop_signal) for s in caught}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


@contextlib.contextmanager
def one_image_run(target):
    """One image's run from the command: a progress bar on a terminal (None
    elsewhere, where it would only clutter a log), and a stop turned into
    Interrupted, naming the output that was not written."""
    from .progress import Bar

    bar = Bar() if sys.stderr.isatty() else None
    try:
        yield bar
    except KeyboardInterrupt as e:
        raise Interrupted(
            f"0 of 1 images done; {target} not written", getattr(e, "signum", signal.SIGINT)
        ) from None
    finally:
        if bar:
            bar.close()
