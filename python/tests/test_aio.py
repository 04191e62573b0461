"""The asyncio face: a bounded queue between the library's threads and the event loop,
a close that ends the readers, cancellation, and sends that never block the loop."""

import asyncio
import os
import subprocess
import sys
import threading
import time

import pytest

import vopipe
import vopipe.aio
from conftest import DEADLINE

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


async def eventually(condition, what):
    """Waits, without blocking the loop, until condition() holds; fails the test after the deadline."""
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, "not within %d s: %s" % (DEADLINE, what)
        await asyncio.sleep(0.01)


def test_a_reader_slower_than_the_sender_holds_the_server_at_the_queue_bound(pipe_name):
    bound = 3
    # Messages of 256 KiB: the pipe holds few of them, so the sender is held
    # soon after the queue and the library's delivery threads are full.
    messages = [bytes([index]) * (256 * 1024) for index in range(12)]
    deliveries = len(messages) + 1  # and the end of the connection

    async def scenario():
        async with vopipe.aio.Server(pipe_name(), max_queued=bound) as server:

            async def send_all():
                async with vopipe.aio.Client(server.name) as client:
                    for message in messages:
                        await client.send(message)

            sender = asyncio.ensure_future(send_all())
            received = []
            while len(received) < deliveries:
                # The reader takes a message only once the queue is at its
                # bound and a delivery waits for room (or once the queue
                # holds all that is still to come).
                coming = deliveries - len(received)
                if coming > bound:
                    await eventually(lambda: server._deliveries_waiting >= 1, "a delivery waits for room")
                await eventually(lambda: server.queued >= min(bound, coming), "the queue at its bound")
                assert server.queued <= bound
                received.append(await server.__anext__())
            await asyncio.wait_for(sender, DEADLINE)
            return server, received

    server, received = asyncio.run(scenario())
    assert server._most_queued == bound
    data = sorted(message.data for message in received if message.kind is vopipe.Kind.DATA)
    assert data == messages
    assert [message.error for message in received if message.kind is vopipe.Kind.END] == [0]


def test_a_close_ends_a_waiting_reader_after_what_was_queued(pipe_name):
    async def scenario():
        server = await vopipe.aio.Server(pipe_name()).start()
        await vopipe.aio.send(server.name, b"queued before the close")
        await eventually(lambda: server.queued == 2, "the message and its end queued")
        read = []

        async def reader():
            async for message in server:
                read.append(message)

        reading = asyncio.ensure_future(reader())
        await eventually(lambda: server._readers_waiting == 1, "the reader waits")
        await server.close()
        await asyncio.wait_for(reading, DEADLINE)
        assert server.closed
        await server.close()  # a second close does nothing
        return read

    read = asyncio.run(scenario())
    assert [(message.kind, message.data) for message in read] == [
        (vopipe.Kind.DATA, b"queued before the close"), (vopipe.Kind.END, b"")]


def test_a_close_does_not_wait_for_a_reader_while_the_queue_is_full(pipe_name):
    async def scenario():
        async with vopipe.aio.Server(pipe_name(), max_queued=1) as server:
            async with vopipe.aio.Client(server.name) as client:
                for index in range(4):
                    await client.send(b"%d" % index)
            # The first message fills the queue; the library's threads hold the rest.
            await eventually(lambda: server.queued == 1 and server._deliveries_waiting >= 1,
                             "the queue is full and a delivery waits for room")
        # The close let the held deliveries in beyond the bound: none is lost.
        return [message async for message in server]

    read = asyncio.run(scenario())
    assert sorted(message.data for message in read if message.kind is vopipe.Kind.DATA) == [b"0", b"1", b"2", b"3"]


def test_a_cancelled_reader_loses_nothing(pipe_name):
    async def scenario():
        async with vopipe.aio.Server(pipe_name()) as server:
            waiting = asyncio.ensure_future(server.__anext__())
            await eventually(lambda: server._readers_waiting == 1, "the reader waits")
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            assert server._readers_waiting == 0
            await vopipe.aio.send(server.name, b"after the cancel")
            message = await asyncio.wait_for(server.__anext__(), DEADLINE)
            return message.data

    assert asyncio.run(scenario()) == b"after the cancel"


def test_the_library_s_waits_do_not_block_the_loop(pipe_name):
    # A send to a name that no server has waits about 6 s in the library;
    # the loop meanwhile runs a ticker, which counts while the send waits.
    async def scenario():
        ticks = 0
        done = False

        async def ticker():
            nonlocal ticks
            while not done:
                ticks += 1
                await asyncio.sleep(0.01)

        ticking = asyncio.ensure_future(ticker())
        sending = asyncio.ensure_future(vopipe.aio.send(pipe_name(), b"to nobody"))
        await eventually(lambda: ticks >= 5, "the loop ticks while the send waits")
        assert not sending.done()
        with pytest.raises(vopipe.VoPipeError) as refused:
            await sending
        done = True
        await ticking
        return refused.value.name

    assert asyncio.run(scenario()) == "ERROR_FILE_NOT_FOUND"


def test_arguments_are_refused_before_the_library(pipe_name):
    cases = [
        (lambda: vopipe.aio.Server(b"a\0b"), ValueError),
        (lambda: vopipe.aio.Server(pipe_name(), max_queued=0), ValueError),
        (lambda: vopipe.aio.Server(pipe_name(), max_queued=True), ValueError),
        (lambda: vopipe.aio.Client(42), TypeError),
        (lambda: asyncio.run(vopipe.aio.send(pipe_name(), "text")), TypeError),
        (lambda: asyncio.run(vopipe.aio.Client(pipe_name()).send(b"x")), ValueError),
    ]
    for make, error in cases:
        with pytest.raises(error):
            make()


# The interpreter exits with a server whose loop ended while it was open and
# its queue full, and a delivery thread waiting for room.
EXIT_WITH_A_FULL_QUEUE = """
import asyncio, threading, vopipe, vopipe.aio

async def main():
    server = await vopipe.aio.Server(%r, max_queued=1).start()
    await vopipe.aio.send(server.name, b"fills the queue")
    while server.queued < 1:
        await asyncio.sleep(0.01)
    return server

server = asyncio.run(main())
threading.Thread(target=vopipe.send, args=(server.name, b"waits for room")).start()
print("exiting", flush=True)
"""


def test_the_interpreter_exits_with_an_open_server_whose_loop_is_closed(pipe_name):
    run = subprocess.run([sys.executable, "-c", EXIT_WITH_A_FULL_QUEUE % pipe_name()], capture_output=True,
                         text=True, timeout=DEADLINE, env=dict(os.environ, PYTHONPATH=PACKAGE))
    assert (run.returncode, run.stdout) == (0, "exiting\n"), run.stderr


def test_an_open_that_is_cancelled_leaves_no_server_open(pipe_name):
    name = pipe_name()

    async def cancelled_start():
        starting = asyncio.ensure_future(vopipe.aio.Server(name).start())
        await asyncio.sleep(0)  # the start has begun in its thread
        starting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await starting

    asyncio.run(cancelled_start())
    # The start went on and its server was closed in a thread of its own:
    # the name can be served again once that close is done.
    restarted = threading.Event()

    def serve_again():
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            try:
                with vopipe.Server(name, lambda message: None):
                    restarted.set()
                    return
            except vopipe.VoPipeError as error:
                assert error.name == "PIPE_ERR_SERVER_EXISTS"
                time.sleep(0.1)

    serve_again()
    assert restarted.is_set()
