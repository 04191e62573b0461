"""Every argument is checked before it reaches the library."""

import mmap

import pytest

import vopipe


def ignore(message):
    pass


def refusals(name):
    """Calls refused before the library sees them; `name` has a server and an open Client."""
    huge = mmap.mmap(-1, 1 << 32)  # 4 GiB of address space, never touched
    yield "a name of a wrong type", lambda: vopipe.send(42, b"x"), TypeError
    yield "a bytearray name", lambda: vopipe.Client(bytearray(b"n")), TypeError
    # Cut at the NUL, these names would reach the running server.
    yield "a NUL inside a str name", lambda: vopipe.send(name + "\0tail", b"x"), ValueError
    yield "a NUL inside a bytes name", lambda: vopipe.Server(name.encode() + b"\0", ignore), ValueError
    yield "a str message", lambda: vopipe.send(name, "text"), TypeError
    yield "an int message", lambda: vopipe.send(name, 5), TypeError
    yield "a message over 4 GiB - 1", lambda: vopipe.send(name, huge), ValueError
    yield "a non-contiguous message", lambda: vopipe.send(name, memoryview(b"abcdef")[::2]), ValueError
    yield "a handler that is not callable", lambda: vopipe.Server(name + "-h", "handler"), TypeError
    yield "an on_error that is not callable", lambda: vopipe.Server(name + "-e", ignore, on_error=1), TypeError
    yield "a second Client of a name", lambda: vopipe.Client(name), ValueError
    # The library takes the name in any case for the same pipe and handle.
    yield "a second Client of another spelling of a name", lambda: vopipe.Client(name.upper()), ValueError
    huge.close()


def test_bad_arguments_are_refused_before_the_library(pipe_name, recorder):
    received = recorder()
    with vopipe.Server(pipe_name(), received) as server:
        with vopipe.Client(server.name) as client:
            for case, call, error in refusals(server.name):
                with pytest.raises(error) as raised:
                    call()
                assert (case, type(raised.value)) == (case, error)
            client.send(b"still open")
        client.close()
        with pytest.raises(ValueError):
            client.send(b"closed")
        received.wait_for(vopipe.Kind.END, 1)
    # Nothing of the refused calls arrived, and the client's one message did.
    assert [message.data for message in received.of(vopipe.Kind.DATA)] == [b"still open"]
