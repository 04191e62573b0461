"""Pipe servers: a handler called for every message and every end of a connection."""

import atexit
import ctypes
import enum
import logging
import os
import struct
import threading
from dataclasses import dataclass
from types import TracebackType
from typing import Callable, Optional, Set, Type, Union

from ._arguments import Name, encode_name
from ._library import CALLBACK, library
from ._status import check

_log = logging.getLogger("vopipe")

# The end-of-connection notice: 50 bytes of name, 8 zero bytes, then the
# error as a little-endian 32-bit number.
_NOTICE_SIZE = 62
_NOTICE_ERROR = struct.Struct("<I")
_NOTICE_ERROR_OFFSET = 58

# Set on a library thread while it runs a handler, so that close() called
# from a handler goes straight to the library, which refuses it, instead of
# waiting for a close in progress that waits for this very handler.
_delivering = threading.local()

# Every server started and not yet closed, closed at interpreter exit: the
# library's threads must not call into an interpreter that is going away.
_open_servers: Set["Server"] = set()


class Kind(enum.Enum):
    """What a delivery is: the library's message codes."""

    DATA = 0x11010  # a message; a chunked one arrives once, whole
    END = 0x11011  # a connection ended


@dataclass(frozen=True)
class Message:
    """One delivery to a server's handler.

    ``data`` is a copy of the message's bytes, the handler's to keep (empty for
    ``Kind.END``, and for a ``Kind.DATA`` message that the library received but
    could not allocate its copy of: that message is lost). ``error`` is, for
    ``Kind.END``, the error that ended the connection: 0 when the client ended
    it with the close signal, 109 when it went away without it; ``None`` for
    ``Kind.DATA``. ``pipe`` is the server's name as it was given.
    """

    kind: Kind
    data: bytes
    error: Optional[int]
    pipe: Union[str, bytes]


# A server's handler, and what is told of the handler's exceptions (the
# message is None when the delivery itself could not be read).
Handler = Callable[[Message], object]
ErrorHandler = Callable[[BaseException, Optional[Message]], object]


class Server:
    """A pipe server of this process, open until ``close()`` or the end of a ``with``.

    ``handler(message)`` is called with a ``Message`` for every message sent to
    the server and for every end of a connection. It runs on the library's
    threads, never on the thread that sends: up to four at once (on the
    server's pool workers, or on a temporary thread in place of a worker that
    the system failed to wake or to create), so the calls need not come in the
    order of the messages, and a handler that shares state must lock it.

    An exception raised by the handler never reaches the library: it is given
    to ``on_error(exception, message)`` when that is set (``message`` is
    ``None`` when the delivery itself could not be read), and otherwise
    logged with its traceback on the ``vopipe`` logger at level ERROR (which
    prints on standard error where logging is not configured). The server
    goes on delivering either way.

    The server keeps its callback, and so the handler, alive until it is
    closed, even when nothing else refers to it; a server still open when the
    interpreter exits is closed then, after the handlers already queued have
    run. Starting a server takes about a second; closing one about 0.2 s when
    it is idle, and about 2 s while a client is connected or right after a
    connection ended (docs/timing-and-limits.md gives the measured figures).
    Raises ``VoPipeError`` when the library refuses, for instance
    ``PIPE_ERR_SERVER_EXISTS`` when this process already has a server of the
    name (in any spelling: names are compared without case, as the pipe
    namespace compares them), or an instance of the name exists in another
    process, whatever it is doing, or another account holds the name; a
    refused ``Server`` holds nothing and closes nothing.
    """

    def __init__(self, name: Name, handler: Handler, on_error: Optional[ErrorHandler] = None) -> None:
        encoded = encode_name(name)
        if not callable(handler):
            raise TypeError("the handler must be callable")
        if on_error is not None and not callable(on_error):
            raise TypeError("on_error must be callable or None")
        self.name = name
        self._encoded = encoded
        self._handler = handler
        self._on_error = on_error
        self._callback = CALLBACK(self._deliver)
        self._lock = threading.Lock()
        self._open = False
        check(library().InitPipeServer(encoded, self._callback, None), "InitPipeServer", name)
        self._open = True
        _open_servers.add(self)

    @property
    def closed(self) -> bool:
        return not self._open

    def close(self) -> None:
        """Stops the server. Returns once the handlers already queued have run.

        Closing a closed server does nothing. From inside a handler (of any
        server) the library refuses: ``VoPipeError`` with
        ``PIPE_ERR_POSSIBLE_DEADLOCK``.
        """
        if getattr(_delivering, "active", False):
            check(library().ClosePipeServer(self._encoded), "ClosePipeServer", self.name)
        with self._lock:
            if not self._open:
                return
            check(library().ClosePipeServer(self._encoded), "ClosePipeServer", self.name)
            self._open = False
        _open_servers.discard(self)

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vopipe.Server %r %s>" % (self.name, "closed" if self.closed else "open")

    def _deliver(self, code: int, data: Optional[int], length: int, pipe: Optional[int],
                 context: Optional[int]) -> int:
        _delivering.active = True
        message = None
        try:
            message = self._message(code, data, length)
            self._handler(message)
        except BaseException as error:  # nothing may leave a callback of the library
            self._report(error, message)
        finally:
            _delivering.active = False
        return 0

    def _message(self, code: int, data: Optional[int], length: int) -> Message:
        # string_at copies: the library's bytes are gone once the callback returns.
        received = ctypes.string_at(data, length) if data is not None and length else b""
        if code == Kind.DATA.value:
            return Message(Kind.DATA, received, None, self.name)
        if code == Kind.END.value and len(received) == _NOTICE_SIZE:
            (error,) = _NOTICE_ERROR.unpack_from(received, _NOTICE_ERROR_OFFSET)
            return Message(Kind.END, b"", error, self.name)
        raise ValueError("a delivery with code 0x%X and %d bytes" % (code, length))

    def _report(self, error: BaseException, message: Optional[Message]) -> None:
        if self._on_error is not None:
            try:
                self._on_error(error, message)
                return
            except BaseException as failure:
                _log.error("on_error of the server %r raised", self.name,
                           exc_info=(type(failure), failure, failure.__traceback__))
        _log.error("the handler of the server %r raised", self.name,
                   exc_info=(type(error), error, error.__traceback__))


def _forget_servers_in_forked_child() -> None:
    # The library's copy in a forked child holds none of the parent's servers,
    # so the child's exit closes none of them, and each reads as closed
    # there. A lock that a thread of the parent held at the fork is made anew.
    for server in _open_servers:
        server._open = False
        server._lock = threading.Lock()
    _open_servers.clear()
    _delivering.active = False  # the forking thread runs no handler of the child's


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_servers_in_forked_child)


@atexit.register
def _close_open_servers() -> None:
    for server in list(_open_servers):
        try:
            server.close()
        except Exception:
            _log.exception("the server %r could not be closed at exit", server.name)
