"""Shared helpers of the package's tests, run against the library that VOPIPE_LIBRARY names.

Every pipe name is unique to the test and the process, so the tests run in
parallel with any other test of the tree. Waits have generous deadlines and
no test judges a duration.
"""

import itertools
import os
import sys
import threading
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import vopipe  # noqa: E402

DEADLINE = 60.0
_counter = itertools.count()


@pytest.fixture
def pipe_name(request):
    """A pipe name of this process and this test: "vo-py-<pid>-<test's hash>-<n>"."""
    test = zlib.crc32(request.node.nodeid.encode())
    return lambda: "vo-py-%d-%08x-%d" % (os.getpid(), test, next(_counter))


class Recorder:
    """A handler that keeps every delivery and lets the test wait for them."""

    def __init__(self, action=None):
        self.messages = []
        self._action = action
        self._changed = threading.Condition()

    def __call__(self, message):
        with self._changed:
            self.messages.append(message)
            self._changed.notify_all()
        if self._action is not None:
            self._action(message)

    def wait_for(self, kind, count):
        """The first `count` deliveries of `kind`; fails the test after the deadline."""
        with self._changed:
            self._changed.wait_for(lambda: len(self.of(kind)) >= count, DEADLINE)
            found = self.of(kind)
        assert len(found) >= count, "%d %s deliveries within %d s, not %d" % (len(found), kind, DEADLINE, count)
        return found[:count]

    def of(self, kind):
        return [message for message in self.messages if message.kind is kind]


@pytest.fixture
def recorder():
    return Recorder
