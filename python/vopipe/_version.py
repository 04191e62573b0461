# The version of the library this package is made for: VOPIPE_VERSION_STRING of VoPipe.h,
# and the version of python/pyproject.toml.
__version__ = "0.1.0"
