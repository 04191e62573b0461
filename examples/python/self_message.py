#!/usr/bin/env python3
"""Starts a server, sends it a message from this same process and checks what arrived.

Run with the library where the package finds it, for instance:
    VOPIPE_LIBRARY=/opt/vopipe/lib/libVoPipe.so python3 self_message.py
"""

import os
import sys
import threading
from typing import List

import vopipe

name = "vopipe-example-%d" % os.getpid()
message = b"hello from Python"
deliveries: List[vopipe.Message] = []
connection_ended = threading.Event()


def on_message(delivery: vopipe.Message) -> None:
    # Runs on a thread of the library, possibly on several at once.
    deliveries.append(delivery)
    if delivery.kind is vopipe.Kind.END:
        connection_ended.set()


with vopipe.Server(name, on_message):
    vopipe.send(name, message)  # one-shot: open, write, close signal, close
    if not connection_ended.wait(30):
        sys.exit("self_message: the end of the connection was not delivered within 30 s")

data = [delivery.data for delivery in deliveries if delivery.kind is vopipe.Kind.DATA]
ends = [delivery.error for delivery in deliveries if delivery.kind is vopipe.Kind.END]
if data != [message] or ends != [0]:
    sys.exit("self_message: got the messages %r and the ends %r, not %r and [0]" % (data, ends, [message]))
print("self_message: %s delivered %r to itself through %s" % (name, message, vopipe.library_path()))
