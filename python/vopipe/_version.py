# The version of the library this package is made for: VOPIPE_VERSION_STRING of VoPipe.h.
__version__ = "0.1.0"
