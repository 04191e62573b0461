"""Finding and loading the library, and the prototypes of its exports.

Where the library is looked for, first found first taken:

1. the file that the ``VOPIPE_LIBRARY`` environment variable names (a
   variable that names no loadable file is an error, not a reason to look
   elsewhere);
2. ``libVoPipe.so`` (``VoPipe.dll`` on Windows) beside this package's files;
3. the same file name through the system's own search.

Every export uses the C calling convention (``__cdecl`` on 32-bit Windows),
so the library is loaded with ``ctypes.CDLL`` on every system, never
``WinDLL``. Calls through ``CDLL`` release the interpreter lock, which the
library's threads need to run the callbacks while a call waits for them.
"""

import ctypes
import os
import threading

FILE_NAME = "VoPipe.dll" if os.name == "nt" else "libVoPipe.so"
ENVIRONMENT_VARIABLE = "VOPIPE_LIBRARY"

# int32_t callback(uint32_t code, const void* data, uint32_t length, const char* pipe, void* context)
# The name is taken as a plain pointer: a server knows its own name, and
# ctypes would otherwise copy it into a bytes object at every call.
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
                            ctypes.c_void_p, ctypes.c_void_p)

_PROTOTYPES = {
    "InitPipeServer": (ctypes.c_char_p, CALLBACK, ctypes.c_void_p),
    "ClosePipeServer": (ctypes.c_char_p,),
    "SendPipeMsg": (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int32),
    "OpenPipe": (ctypes.c_char_p,),
    "ClosePipeHandle": (ctypes.c_char_p,),
}

_lock = threading.Lock()
_loaded = None
_loaded_from = None


class LibraryNotFound(OSError):
    """The library could be loaded from none of the places it is looked for."""


def _candidates():
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [(named, "the %s environment variable" % ENVIRONMENT_VARIABLE)]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), FILE_NAME)
    return [(beside, "beside the package"), (FILE_NAME, "the system's search")]


def _load():
    failures = []
    for path, where in _candidates():
        try:
            library = ctypes.CDLL(path)
        except OSError as error:
            failures.append("%s: %s" % (where, error))
            continue
        for name, argtypes in _PROTOTYPES.items():
            function = getattr(library, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_uint32
        return library, path
    raise LibraryNotFound("the VoPipe library could not be loaded: " + "; ".join(failures))


def library():
    """The loaded library, loaded on the first call."""
    global _loaded, _loaded_from
    with _lock:
        if _loaded is None:
            _loaded, _loaded_from = _load()
        return _loaded


def library_path():
    """The path (or, from the system's search, the file name) the library was loaded from."""
    library()
    return _loaded_from
