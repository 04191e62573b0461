"""Statuses come back as VoPipeError with the library's names; a handler's exception is reported."""

import logging
import os
import re
import time

import vopipe
from vopipe._library import library

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "include", "VoPipe.h")
PYPROJECT = os.path.join(HERE, "..", "pyproject.toml")


def header_defines(pattern):
    with open(HEADER) as header:
        return dict(re.findall(r"^#define (%s)\s+(\S+?)u?\s" % pattern, header.read(), re.M))


def test_every_status_of_the_header_has_its_name():
    statuses = header_defines(r"PIPE_(?:SUCCESS|ERR_\w+)")
    assert len(statuses) == 12
    for name, value in statuses.items():
        assert (vopipe.status_name(int(value, 0)), int(value, 0)) == (name, int(value, 0))


def test_version_is_the_headers():
    with open(PYPROJECT) as pyproject:
        (packaged,) = re.findall(r'^version = "(.*)"$', pyproject.read(), re.M)
    header = header_defines("VOPIPE_VERSION_STRING")["VOPIPE_VERSION_STRING"]
    assert (header, packaged) == ('"%s"' % vopipe.__version__, vopipe.__version__)


def ignore(message):
    pass


def open_once_listening(name):
    """OpenPipe of `name`, tried again while it gives ERROR_PIPE_BUSY (231), within the deadline."""
    until = time.monotonic() + 60.0
    while True:
        status = library().OpenPipe(name.encode())
        if status != 231 or time.monotonic() > until:
            return status
        time.sleep(0.05)


def failures(name, other):
    """Calls that the library refuses, with the status each must raise; `name` has a server, `other` none."""
    closes_itself = []

    def close_from_handler(message):
        try:
            server.close()
        except vopipe.VoPipeError as error:
            closes_itself.append(error)

    server = vopipe.Server(other, close_from_handler)
    try:
        yield "a second server of a name", lambda: vopipe.Server(name, ignore), 0x0540E29C, "PIPE_ERR_SERVER_EXISTS"
        # A handle of the library's own keeps the server busy: this process's
        # Client objects allow one per name. The refused start's probe was a
        # connection of its own, after which the server listens again about
        # 100 ms later: the open is tried again while it finds the server busy.
        assert open_once_listening(name) == 0
        yield "a client of a busy server", lambda: vopipe.Client(name), 231, "ERROR_PIPE_BUSY"
        assert library().ClosePipeHandle(name.encode()) == 0
        yield "an empty name", lambda: vopipe.send("", b"x"), 87, "PIPE_ERR_INVALID_PARAMETER"
        yield "an empty message", lambda: vopipe.send(name, b""), 87, "PIPE_ERR_INVALID_PARAMETER"
        yield "a name no server has", lambda: vopipe.Client(other + "-none"), 2, "ERROR_FILE_NOT_FOUND"
        yield "a name too long", lambda: vopipe.Client("n" * 300), 206, "ERROR_FILENAME_EXCED_RANGE"

        def close_inside():
            vopipe.send(other, b"close yourself")
            server.close()  # waits for the handler, which has tried to close
            raise closes_itself[0]

        yield "a close inside a handler", close_inside, 1131, "PIPE_ERR_POSSIBLE_DEADLOCK"
    finally:
        server.close()


def test_refused_calls_raise_their_status_and_its_name(pipe_name):
    with vopipe.Server(pipe_name(), ignore) as server:
        for case, call, status, name in failures(server.name, pipe_name()):
            try:
                call()
                raised = None
            except vopipe.VoPipeError as error:
                raised = error
            assert (case, raised and raised.status, raised and raised.name) == (case, status, name)
            assert name in str(raised)


class Boom(Exception):
    pass


def raise_on_first(message):
    if message.data == b"first":
        raise Boom("from the handler")


def failing_reporter(error, message):
    raise ValueError("from on_error")


def test_exception_in_handler_is_reported_and_delivery_goes_on(pipe_name, recorder, caplog):
    reports = []
    cases = [
        # on_error, what on_error got, what the "vopipe" logger got
        (lambda error, message: reports.append((type(error), message.data)), [(Boom, b"first")], []),
        (None, [], [Boom]),
        (failing_reporter, [], [ValueError, Boom]),
    ]
    for on_error, expected_reports, expected_logged in cases:
        reports.clear()
        caplog.clear()
        received = recorder(raise_on_first)
        with caplog.at_level(logging.ERROR, logger="vopipe"):
            with vopipe.Server(pipe_name(), received, on_error=on_error) as server:
                with vopipe.Client(server.name) as client:
                    client.send(b"first")
                    client.send(b"second")
                received.wait_for(vopipe.Kind.END, 1)
        logged = [type(record.exc_info[1]) for record in caplog.records if record.name == "vopipe"]
        assert (reports, logged) == (expected_reports, expected_logged)
        assert [message.data for message in received.of(vopipe.Kind.DATA)] == [b"first", b"second"]
