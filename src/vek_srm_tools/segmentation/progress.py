"""The caller's progress callable, fed the share of the whole call."""


class Progress:
    """Each stage of the work maps its own 0..1 into its part of the call,
    and no value is reported below one already reported."""

    def __init__(self, callback):
        self.callback = callback
        self.last = 0.0

    def stage(self, start, end):
        if self.callback is None:
            return None

        def report(done):
            value = start + (end - start) * min(max(done, 0.0), 1.0)
            if value > self.last:
                self.last = value
                self.callback(value)

        return report

    def finish(self):
        if self.callback is not None and self.last < 1.0:
            self.last = 1.0
            self.callback(1.0)
