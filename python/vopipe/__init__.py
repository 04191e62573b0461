"""VoPipe from Python: byte messages between processes over named pipes.

A process starts servers by name, each with a handler; any process can send
a server a message, one-shot (``send``) or through a handle that it keeps
open (``Client``). This package is a binding of the VoPipe library
(``libVoPipe.so``, ``VoPipe.dll`` on Windows) over ctypes; see ``_library``
for where the library is looked for.

Handlers run on the library's threads, up to five at once per server.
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
