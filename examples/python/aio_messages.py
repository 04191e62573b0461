#!/usr/bin/env python3
"""Serves a name with vopipe.aio and reads its messages with async for, from an
asyncio program that sends them itself through a kept handle.

Run with the library where the package finds it, for instance:
    VOPIPE_LIBRARY=/opt/vopipe/lib/libVoPipe.so python3 aio_messages.py
"""

import asyncio
import os
import sys
from typing import List

import vopipe
import vopipe.aio

MESSAGES = [b"one", b"two", b"three"]


async def main() -> None:
    name = "vopipe-aio-example-%d" % os.getpid()
    # At most 2 messages wait in the queue: past that, the library holds the sender.
    async with vopipe.aio.Server(name, max_queued=2) as server:

        async def send_all() -> None:
            async with vopipe.aio.Client(name) as client:
                for message in MESSAGES:
                    await client.send(message)

        sending = asyncio.ensure_future(send_all())
        received: List[bytes] = []
        ended = False
        # Deliveries run on several threads, so the end of the connection
        # may come before the last message: read until both are in.
        async for message in server:
            if message.kind is vopipe.Kind.END:
                ended = True
            else:
                received.append(message.data)
            if ended and len(received) == len(MESSAGES):
                break
        await sending
    if sorted(received) != sorted(MESSAGES):
        sys.exit("aio_messages: got %r, not %r" % (received, MESSAGES))
    print("aio_messages: %s read %d messages with async for" % (name, len(received)))


asyncio.run(main())
