"""Sending: one-shot, and through a kept client handle."""

import os
import threading
from types import TracebackType
from typing import TYPE_CHECKING, Dict, Optional, Type

from ._arguments import Name, encode_name, message_bytes, pipe_key
from ._library import library
from ._status import check

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer


def send(name: Name, data: "ReadableBuffer") -> None:
    """Sends ``data`` (bytes-like, 1 byte to 4 GiB - 1) one-shot to the server ``name``.

    The library opens the pipe (up to 7 attempts a second apart while the
    server is busy or not there yet), writes the message, sends the close
    signal and closes it; the call returns after the 100 ms pause that
    follows every write, and fails with ``ERROR_FILE_NOT_FOUND`` only after
    about 6 s when no server of the name listens. Raises ``VoPipeError``.
    """
    encoded = encode_name(name)
    payload = message_bytes(data)
    check(library().SendPipeMsg(encoded, payload, len(payload), 0), "SendPipeMsg", name)


class Client:
    """A client handle kept open to the server ``name``: one connection for many messages.

    The open makes one attempt: it fails at once with ``ERROR_FILE_NOT_FOUND``
    when no server of the name listens and ``ERROR_PIPE_BUSY`` when the server
    serves another client. While it is open, every other sender of the name is
    kept out. The library addresses kept handles by name, in any case, so one
    process holds at most one open ``Client`` of a name, in any spelling (a
    second one raises ``ValueError``).
    """

    _names_lock = threading.Lock()
    _open_names: Dict[str, "Client"] = {}  # the pipe key of a name: the open Client

    def __init__(self, name: Name) -> None:
        encoded = encode_name(name)
        self.name = name
        self._encoded = encoded
        self._key = pipe_key(encoded)
        self._open = False
        with Client._names_lock:
            if self._key in Client._open_names:
                raise ValueError("a Client of %r is already open in this process" % (name,))
            check(library().OpenPipe(encoded), "OpenPipe", name)
            Client._open_names[self._key] = self
        self._open = True

    @property
    def closed(self) -> bool:
        return not self._open

    def send(self, data: "ReadableBuffer") -> None:
        """Sends ``data`` through the handle; returns after the 100 ms pause that follows the write.

        A connection that the server closed is opened again once and the
        message written on the new one. Raises ``VoPipeError``, and
        ``ValueError`` on a closed client.
        """
        payload = message_bytes(data)
        if not self._open:
            raise ValueError("the Client of %r is closed" % (self.name,))
        check(library().SendPipeMsg(self._encoded, payload, len(payload), 1), "SendPipeMsg", self.name)

    def close(self) -> None:
        """Sends the close signal and closes the handle; closing a closed client does nothing."""
        with Client._names_lock:
            if not self._open:
                return
            self._open = False
            Client._open_names.pop(self._key, None)
            check(library().ClosePipeHandle(self._encoded), "ClosePipeHandle", self.name)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vopipe.Client %r %s>" % (self.name, "closed" if self.closed else "open")


def _forget_clients_in_forked_child() -> None:
    # The library's copy in a forked child holds none of the parent's handles:
    # each Client reads as closed there, and the child may open its own.
    for client in Client._open_names.values():
        client._open = False
    Client._open_names.clear()
    Client._names_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_clients_in_forked_child)
