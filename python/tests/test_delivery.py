"""Messages reach the handler as bytes of its own, and ends of connections with their error."""

import os
import subprocess
import sys

import vopipe
from conftest import DEADLINE

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# What a caller hands over, and the bytes the handler must get.
PAYLOADS = [
    (b"hello\0world", b"hello\0world"),
    (bytearray(b"\xff\x00\x01"), b"\xff\x00\x01"),
    (memoryview(b"..slice..")[2:7], b"slice"),
]
# Over 2 MiB: travels in chunks, delivered in the buffer it was put together in.
CHUNKED = bytes(range(256)) * (3 * 4096 + 7)


def test_handler_keeps_its_bytes_after_the_library_released_them(pipe_name, recorder):
    received = recorder()
    with vopipe.Server(pipe_name(), received) as server:
        with vopipe.Client(server.name) as client:
            for payload, _ in PAYLOADS:
                client.send(payload)
        vopipe.send(server.name, CHUNKED)
        data = received.wait_for(vopipe.Kind.DATA, len(PAYLOADS) + 1)
        received.wait_for(vopipe.Kind.END, 2)
    # The server is closed: every buffer of the library that held these bytes is gone.
    delivered = sorted(bytes(message.data) for message in data)
    assert delivered == sorted([expected for _, expected in PAYLOADS] + [CHUNKED])
    assert all(type(message.data) is bytes and message.pipe == server.name for message in data)


ENDINGS = [
    # how the client ends its connection, the error of the notice
    ("client.close()", 0),
    ("os._exit(0)", 109),
]


def test_end_of_connection_carries_its_error(pipe_name, recorder):
    for ending, error in ENDINGS:
        received = recorder()
        with vopipe.Server(pipe_name(), received) as server:
            script = "import os, vopipe; client = vopipe.Client(%r); client.send(b'x'); %s" % (server.name, ending)
            subprocess.run([sys.executable, "-c", script], check=True, timeout=DEADLINE,
                           env=dict(os.environ, PYTHONPATH=PACKAGE))
            (end,) = received.wait_for(vopipe.Kind.END, 1)
        assert (ending, end.error, end.data) == (ending, error, b"")
        assert [message.data for message in received.of(vopipe.Kind.DATA)] == [b"x"]
