"""A server keeps its callback alive, and servers open at exit are closed before the interpreter goes."""

import gc
import os
import subprocess
import sys
import time
import weakref

import vopipe
from vopipe._library import CALLBACK
from conftest import DEADLINE

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def test_server_nobody_refers_to_still_calls_its_own_handler(pipe_name, recorder):
    received = recorder()
    server = weakref.ref(vopipe.Server(pipe_name(), received))
    gc.collect()
    # Callbacks made now take the memory of any callback that was collected.
    decoy_calls = []
    decoys = [CALLBACK(lambda *arguments: decoy_calls.append(arguments) or 0) for _ in range(64)]
    assert server() is not None, "an open server was collected"
    vopipe.send(server().name, b"to the server's own handler")
    (message,) = received.wait_for(vopipe.Kind.DATA, 1)
    server().close()
    assert (message.data, decoy_calls) == (b"to the server's own handler", [])
    del decoys


# A script that starts a server, has a delivery under way in a handler, and ends:
# the handler's work must finish and the script exit with its own status.
EXIT_SCRIPT = """
import sys, threading, time, vopipe
entered = threading.Event()
def handler(message):
    if message.kind is vopipe.Kind.DATA:
        entered.set()
        time.sleep(0.5)
        print("handled", message.data.decode(), flush=True)
server = vopipe.Server(sys.argv[1], handler)
vopipe.send(sys.argv[1], b"last words")
assert entered.wait(60)
{ending}
"""

ENDINGS = [
    # how the script ends, its exit status
    ("pass", 0),
    ("sys.exit(3)", 3),
    ("raise RuntimeError('the script failed')", 1),
]


def test_script_ending_with_a_server_open_exits_with_its_own_status(pipe_name):
    for ending, status in ENDINGS:
        script = EXIT_SCRIPT.format(ending=ending)
        run = subprocess.run([sys.executable, "-c", script, pipe_name()], capture_output=True, text=True,
                             timeout=DEADLINE, env=dict(os.environ, PYTHONPATH=PACKAGE))
        assert (ending, run.returncode) == (ending, status), run.stderr
        assert "handled last words" in run.stdout, run.stderr


def test_a_refused_server_tried_again_owns_nothing_and_the_running_one_serves_on(pipe_name, recorder):
    # The retry road: a host's start of a name that this process serves is
    # refused, it tries again at once, and closes whatever it got. Nothing it
    # got may close the running server or leave the library a callback that
    # is gone; the same beside a kept client, and for another spelling.
    name = pipe_name()
    received = recorder()
    refused_handler = recorder()

    def start_again(spelling):
        try:
            server = vopipe.Server(spelling, refused_handler)
        except vopipe.VoPipeError as refused:
            return refused.status
        server.close()
        return 0

    def open_when_listening(name):
        # The server listens again a moment after the last one-shot send.
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                return vopipe.Client(name)
            except vopipe.VoPipeError as busy:
                if busy.status != 231 or time.monotonic() > deadline:
                    raise
            time.sleep(0.05)

    with vopipe.Server(name, received):
        sent = 0
        for kept_client in (False, True):
            for spelling in (name, name.upper()):
                kept = open_when_listening(name) if kept_client else None
                if kept is not None:
                    kept.send(b"kept")
                    sent += 1
                assert [start_again(spelling), start_again(spelling)] == [0x0540E29C, 0x0540E29C]
                if kept is not None:
                    kept.close()
                gc.collect()  # what the refused starts made is gone
                vopipe.send(name, b"still served")
                sent += 1
                assert received.wait_for(vopipe.Kind.DATA, sent)[-1].data == b"still served"
    assert refused_handler.messages == []


# A script whose server and client are open when it forks: the child forgets
# both, serves on its own and ends with sys.exit(0); the parent's go on.
FORK_SCRIPT = """
import os, sys, threading, vopipe
name = sys.argv[1]
received = threading.Event()
server = vopipe.Server(name, lambda message: message.kind is vopipe.Kind.DATA and received.set())
client = vopipe.Client(name)
child = os.fork()
if child == 0:
    assert server.closed and client.closed, (server, client)
    own = threading.Event()
    with vopipe.Server(name + "-own", lambda message: message.kind is vopipe.Kind.DATA and own.set()):
        vopipe.send(name + "-own", b"the child's own")
        assert own.wait(60)
    sys.exit(0)
_, status = os.waitpid(child, 0)
client.send(b"the parent's")
assert received.wait(60)
client.close()
server.close()
print("child status", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_forked_child_forgets_the_parents_server_and_client_and_exits_cleanly(pipe_name):
    run = subprocess.run([sys.executable, "-c", FORK_SCRIPT, pipe_name()], capture_output=True, text=True,
                         timeout=DEADLINE, env=dict(os.environ, PYTHONPATH=PACKAGE))
    assert (run.returncode, run.stdout.strip()) == (0, "child status 0"), run.stderr
    assert "Traceback" not in run.stderr, run.stderr
