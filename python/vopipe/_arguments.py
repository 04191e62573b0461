"""Checks of the caller's arguments before they reach the library.

The library takes a pipe name as a NUL-terminated narrow string and a message
as a pointer and a 32-bit length. Anything that would change meaning on the
way (a NUL inside a name, which would name a different pipe; a length that
does not fit in 32 bits, which would send a different message) is refused
here; what the library judges itself (an empty name, an empty message) goes
through, so its status is the answer.
"""

import os
from typing import TYPE_CHECKING, Union

if TYPE_CHECKING:
    # Any object of the buffer protocol, as the type checker knows them.
    from _typeshed import ReadableBuffer

# What a caller may pass as a pipe name.
Name = Union[str, bytes]

MAX_MESSAGE = 0xFFFFFFFF

# The library's names are narrow strings: bytes as they are, text in the
# encoding that the system's narrow calls use (the ANSI code page on Windows).
_NAME_ENCODING = "mbcs" if os.name == "nt" else "utf-8"


def encode_name(name: object) -> bytes:
    """The name as the library takes it: bytes with no NUL."""
    if isinstance(name, str):
        encoded = name.encode(_NAME_ENCODING)
    elif isinstance(name, bytes):
        encoded = name
    else:
        raise TypeError("a pipe name is a str or bytes, not %s" % type(name).__name__)
    if b"\0" in encoded:
        raise ValueError("a pipe name cannot hold a NUL character: %r" % (name,))
    return encoded


def pipe_key(encoded: bytes) -> str:
    """What tells one pipe from another: the library compares names as the pipe
    namespace does, without case, so ``foo`` and ``FOO`` name one pipe.

    A letter is folded to its upper case when that folds back to it, as the
    library folds; bytes that are not text are kept as they are.
    """
    text = encoded.decode(_NAME_ENCODING, "surrogateescape" if _NAME_ENCODING == "utf-8" else "replace")
    return "".join(_folded(character) for character in text)


def _folded(character: str) -> str:
    upper = character.upper()
    if len(upper) != 1 or ord(upper) > 0xFFFF or upper.lower() != character:
        return character
    return upper


def message_bytes(data: "ReadableBuffer") -> bytes:
    """The message as immutable bytes, so that nothing changes it while it is sent."""
    if isinstance(data, str):
        raise TypeError("a message is bytes-like, not str: encode it first")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("a message is bytes-like, not %s" % type(data).__name__) from None
    with view:
        if view.nbytes > MAX_MESSAGE:
            raise ValueError("a message holds at most %d bytes, not %d" % (MAX_MESSAGE, view.nbytes))
        if isinstance(data, bytes):
            return data
        if not view.contiguous:
            raise ValueError("a message must be a contiguous buffer")
        return view.tobytes()
