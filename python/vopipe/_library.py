"""Finding and loading the library, and the prototypes of its exports.

Where the library is looked for, first found first taken:

1. the file that the ``VOPIPE_LIBRARY`` environment variable names (a
   variable that names no loadable file is an error, not a reason to look
   elsewhere);
2. ``libVoPipe.so`` (``VoPipe.dll`` on Windows) inside this package, where a
   platform wheel carries it;
3. on Linux, ``libVoPipe.so.0`` through the system's search: the runtime
   library as the ``libvopipe0`` package or any install puts it;
4. ``libVoPipe.so`` (``VoPipe.dll``) through the system's search: the
   development link of ``libvopipe-dev``, or a copy under that name.

Every export uses the C calling convention (``__cdecl`` on 32-bit Windows),
so the library is loaded with ``ctypes.CDLL`` on every system, never
``WinDLL``. Calls through ``CDLL`` release the interpreter lock, which the
library's threads need to run the callbacks while a call waits for them.
"""

import ctypes
import os
import threading
from typing import List, Optional, Tuple

from ._version import __version__

FILE_NAME = "VoPipe.dll" if os.name == "nt" else "libVoPipe.so"
# The runtime library's file name: its ABI version is the major version,
# which this package shares with the library it is made for.
RUNTIME_NAME = None if os.name == "nt" else "%s.%s" % (FILE_NAME, __version__.split(".")[0])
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
_loaded: Optional[ctypes.CDLL] = None
_loaded_from: Optional[str] = None


class LibraryNotFound(OSError):
    """The library could be loaded from none of the places it is looked for."""


def _candidates() -> List[Tuple[str, str]]:
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [(named, "the %s environment variable" % ENVIRONMENT_VARIABLE)]
    inside = os.path.join(os.path.dirname(os.path.abspath(__file__)), FILE_NAME)
    candidates = [(inside, "inside the package")]
    if RUNTIME_NAME is not None:
        candidates.append((RUNTIME_NAME, "the system's search"))
    candidates.append((FILE_NAME, "the system's search"))
    return candidates


def _load() -> Tuple[ctypes.CDLL, str]:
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


def library() -> ctypes.CDLL:
    """The loaded library, loaded on the first call."""
    global _loaded, _loaded_from
    with _lock:
        if _loaded is None:
            _loaded, _loaded_from = _load()
        return _loaded


def library_path() -> str:
    """The path (or, from the system's search, the file name) the library was loaded from."""
    library()
    assert _loaded_from is not None
    return _loaded_from
