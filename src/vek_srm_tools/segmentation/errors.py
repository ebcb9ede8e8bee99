"""The error of an image that cannot be segmented as it is, shared by the
function's front ends and the file layer above it."""


class UnsupportedImage(ValueError):
    """A file or array that cannot be segmented as it is; the message says why."""
