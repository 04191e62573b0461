"""VoPipe from Python: byte messages between processes over named pipes.

A process starts servers by name, each with a handler; any process can send
a server a message, one-shot (``send``) or through a handle that it keeps
open (``Client``). ``vopipe.aio`` gives the same for asyncio.

This package is a binding of the VoPipe library over ctypes. The library is
loaded on the first call that needs it, the first found of: the file that
the ``VOPIPE_LIBRARY`` environment variable names (and nothing else when it
is set); ``libVoPipe.so`` (``VoPipe.dll`` on Windows) inside the package, as
a platform wheel carries it; on Linux, the system's ``libVoPipe.so.0`` (the
``libvopipe0`` package's); the system's ``libVoPipe.so`` (``VoPipe.dll``).
``library_path()`` says which was loaded; ``LibraryNotFound`` is raised when
none can be.

Handlers run on the library's threads, up to four at once per server.
"""

from ._client import Client, send
from ._library import LibraryNotFound, library_path
from ._server import Kind, Message, Server
from ._status import STATUS_NAMES, VoPipeError, status_name
from ._version import __version__

__all__ = [
    "Client", "Kind", "LibraryNotFound", "Message", "STATUS_NAMES", "Server", "VoPipeError",
    "library_path", "send", "status_name", "__version__",
]
