"""VoPipe for asyncio: servers read with ``async for``, sends awaited.

Every call of the library that pauses or waits (a server's start and close,
a send, a client's open and close) runs on a thread of the event loop's
default executor, so the loop goes on while it waits.

A server's messages go from the library's threads to the event loop through
a bounded queue: a library thread that finds the queue full waits until the
reader takes a message, and while all the server's delivery threads wait,
the library reads no more from the pipe, so the senders are held and memory
stays bounded however slow the reader is.
"""

import asyncio
import atexit
import collections
import threading
from types import TracebackType
from typing import TYPE_CHECKING, Any, Deque, Optional, Set, Type

from . import _client, _server
from ._arguments import Name, encode_name, message_bytes
from ._server import Message

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

__all__ = ["Client", "Server", "send"]

DEFAULT_MAX_QUEUED = 16

# How often a delivery thread that waits for room in a full queue looks
# whether the server's event loop was closed, which would leave it waiting
# for ever: nothing tells a thread that a loop closed.
_LOOP_CHECK_SECONDS = 1.0

# Every aio server started and not closed: at interpreter exit their
# delivery threads stop waiting for room, so that the package's own exit
# handler, which closes the servers and waits for those threads, can end.
_open_servers: Set["Server"] = set()


class Server:
    """A pipe server whose messages are read with ``async for message in server``.

    Start it with ``async with vopipe.aio.Server(name) as server:`` (or
    ``await server.start()`` and ``await server.close()``). Each item is a
    ``vopipe.Message``, as the handler of a ``vopipe.Server`` gets it: the
    server's messages and its ends of connections. At most ``max_queued``
    of them wait in the server's queue; while it is full the library's
    threads wait, and the senders with them.

    ``close()`` stops the server; while it runs, the queue takes what the
    library still delivers beyond its bound (at most the deliveries that the
    library has in flight), so that the close never waits for the reader.
    Messages queued before or during the close are still read by
    ``async for`` after it; then the loop ends, as does a loop that waits
    when the close begins. What is left unread is dropped with the server.
    A server whose event loop was closed while it was still open drops what
    it receives once its queue is full; its close comes at interpreter exit.
    """

    def __init__(self, name: Name, *, max_queued: int = DEFAULT_MAX_QUEUED) -> None:
        encode_name(name)
        if isinstance(max_queued, bool) or not isinstance(max_queued, int) or max_queued < 1:
            raise ValueError("max_queued must be an int of at least 1, not %r" % (max_queued,))
        self.name = name
        self.max_queued = max_queued
        self._queue: Deque[Message] = collections.deque()
        self._room = threading.Condition()
        self._closing = False  # under _room: deliveries no longer wait for room
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._arrived: Optional[asyncio.Event] = None
        self._server: Optional[_server.Server] = None
        self._closed = False
        # Test hooks: the most messages the queue ever held, how many
        # readers wait for a message and how many deliveries for room.
        self._most_queued = 0
        self._readers_waiting = 0
        self._deliveries_waiting = 0

    @property
    def queued(self) -> int:
        """How many messages wait in the queue to be read."""
        with self._room:
            return len(self._queue)

    @property
    def closed(self) -> bool:
        """True once ``close()`` has begun (and before ``start()``)."""
        return self._server is None or self._closed

    async def start(self) -> "Server":
        """Starts the server (about a second); raises ``VoPipeError`` when the library refuses."""
        if self._loop is not None:
            raise ValueError("the server %r was started already" % (self.name,))
        self._loop = asyncio.get_running_loop()
        self._arrived = asyncio.Event()
        starting = self._loop.run_in_executor(None, _server.Server, self.name, self._put)
        try:
            self._server = await asyncio.shield(starting)
        except asyncio.CancelledError:
            # The start goes on in its thread; the server it makes is closed.
            self._stop_waiting()
            starting.add_done_callback(_close_in_a_thread)
            raise
        except BaseException:
            self._loop = self._arrived = None  # a refused start may be tried again
            raise
        _open_servers.add(self)
        return self

    async def close(self) -> None:
        """Stops the server; returns once the library has delivered its last message.

        Closing a closed server does nothing.
        """
        if self._server is None or self._closed:
            return
        self._closed = True
        self._stop_waiting()
        closing = asyncio.get_running_loop().run_in_executor(None, self._server.close)
        # Even when this call is cancelled, the close runs to its end, and
        # then the readers learn that the server is closed.
        closing.add_done_callback(self._closed_by_library)
        await asyncio.shield(closing)

    async def __aenter__(self) -> "Server":
        return await self.start()

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()

    def __aiter__(self) -> "Server":
        return self

    async def __anext__(self) -> Message:
        if self._arrived is None:
            raise ValueError("the server %r is not started" % (self.name,))
        while True:
            with self._room:
                if self._queue:
                    message = self._queue.popleft()
                    self._room.notify()
                    return message
                ended = self._server is not None and self._server.closed
            if ended:
                raise StopAsyncIteration
            # A message put after this clear wakes the loop after it too:
            # the wake is a callback of the loop, which runs after this
            # coroutine has begun to wait.
            self._arrived.clear()
            self._readers_waiting += 1
            try:
                await self._arrived.wait()
            finally:
                self._readers_waiting -= 1

    def __repr__(self) -> str:
        return "<vopipe.aio.Server %r %s>" % (self.name, "closed" if self.closed else "open")

    def _put(self, message: Message) -> None:
        # Runs on a library thread: waits for room unless the server closes
        # or its loop is gone, in which case nothing would ever make room.
        loop = self._loop
        assert loop is not None
        with self._room:
            while len(self._queue) >= self.max_queued and not self._closing:
                if loop.is_closed():
                    return
                self._deliveries_waiting += 1
                self._room.wait(_LOOP_CHECK_SECONDS)
                self._deliveries_waiting -= 1
            self._queue.append(message)
            self._most_queued = max(self._most_queued, len(self._queue))
        self._wake()

    def _wake(self) -> None:
        loop, arrived = self._loop, self._arrived
        assert loop is not None and arrived is not None
        try:
            loop.call_soon_threadsafe(arrived.set)
        except RuntimeError:
            pass  # the loop is closed: no reader is left to wake

    def _closed_by_library(self, closing: "asyncio.Future[None]") -> None:
        _open_servers.discard(self)
        self._wake()

    def _stop_waiting(self) -> None:
        with self._room:
            self._closing = True
            self._room.notify_all()


async def send(name: Name, data: "ReadableBuffer") -> None:
    """Sends ``data`` one-shot to the server ``name``, as ``vopipe.send`` does.

    The message is copied before the call first waits, so the caller may
    change its buffer at once.
    """
    encode_name(name)
    payload = message_bytes(data)
    await asyncio.get_running_loop().run_in_executor(None, _client.send, name, payload)


class Client:
    """A client handle kept open to the server ``name``, as ``vopipe.Client`` is.

    Open it with ``async with vopipe.aio.Client(name) as client:`` (or
    ``await client.open()`` and ``await client.close()``); ``await
    client.send(data)`` sends through it. Sends of one client go one at a
    time, in the order they were called.
    """

    def __init__(self, name: Name) -> None:
        encode_name(name)
        self.name = name
        self._client: Optional[_client.Client] = None
        self._sending: Optional[asyncio.Lock] = None

    @property
    def closed(self) -> bool:
        """True before ``open()`` and once ``close()`` has begun."""
        return self._client is None or self._client.closed

    async def open(self) -> "Client":
        """Opens the handle (one attempt); raises ``VoPipeError``, and ``ValueError`` as ``vopipe.Client`` does."""
        if self._client is not None:
            raise ValueError("the Client of %r was opened already" % (self.name,))
        self._sending = asyncio.Lock()
        opening = asyncio.get_running_loop().run_in_executor(None, _client.Client, self.name)
        try:
            self._client = await asyncio.shield(opening)
        except asyncio.CancelledError:
            opening.add_done_callback(_close_in_a_thread)
            raise
        return self

    async def send(self, data: "ReadableBuffer") -> None:
        """Sends ``data`` through the handle; returns after the 100 ms pause that follows the write.

        The message is copied before the call first waits. A cancelled send
        goes on in its thread: its message may still be sent.
        """
        payload = message_bytes(data)
        if self._client is None or self._sending is None:
            raise ValueError("the Client of %r is not open" % (self.name,))
        client = self._client
        async with self._sending:
            await asyncio.get_running_loop().run_in_executor(None, client.send, payload)

    async def close(self) -> None:
        """Sends the close signal and closes the handle, after the sends under way."""
        if self._client is None or self._sending is None:
            return
        async with self._sending:
            await asyncio.get_running_loop().run_in_executor(None, self._client.close)

    async def __aenter__(self) -> "Client":
        return await self.open()

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()

    def __repr__(self) -> str:
        return "<vopipe.aio.Client %r %s>" % (self.name, "closed" if self.closed else "open")


def _close_in_a_thread(made: "asyncio.Future[Any]") -> None:
    # What a cancelled start or open made is closed off the event loop,
    # since a close waits.
    if not made.cancelled() and made.exception() is None:
        threading.Thread(target=made.result().close, name="vopipe-aio-close").start()


@atexit.register
def _stop_waiting_at_exit() -> None:
    # Registered after the package's handler that closes the servers, so
    # it runs before it.
    for server in list(_open_servers):
        server._stop_waiting()
