"""Status numbers of the library and the exception that carries them."""

from typing import Dict, Union

# 87, 111, 1131 and 1359 are system error numbers that the library also
# returns as its own codes; they carry the library's names, as in VoPipe.h.
STATUS_NAMES: Dict[int, str] = {
    0: "PIPE_SUCCESS",
    2: "ERROR_FILE_NOT_FOUND",
    5: "ERROR_ACCESS_DENIED",
    6: "ERROR_INVALID_HANDLE",
    8: "ERROR_NOT_ENOUGH_MEMORY",
    87: "PIPE_ERR_INVALID_PARAMETER",
    109: "ERROR_BROKEN_PIPE",
    111: "PIPE_ERR_NO_MEMORY",
    206: "ERROR_FILENAME_EXCED_RANGE",
    230: "ERROR_BAD_PIPE",
    231: "ERROR_PIPE_BUSY",
    232: "ERROR_NO_DATA",
    233: "ERROR_PIPE_NOT_CONNECTED",
    535: "ERROR_PIPE_CONNECTED",
    536: "ERROR_PIPE_LISTENING",
    1131: "PIPE_ERR_POSSIBLE_DEADLOCK",
    1359: "PIPE_ERR_INTERNAL",
    0x05B0E299: "PIPE_ERR_CREATE_PIPE",
    0x0760E29A: "PIPE_ERR_SERVER_NOT_FOUND",
    0x0B50E29B: "PIPE_ERR_API_SIZE",
    0x0540E29C: "PIPE_ERR_SERVER_EXISTS",
    0x0390E29D: "PIPE_ERR_SEND_NO_HANDLE",
    0x09A0E29D: "PIPE_ERR_CLOSE_NO_HANDLE",
    0x0440E29E: "PIPE_ERR_HANDLE_NOT_OPEN",
}


def status_name(status: int) -> str:
    """The name of a status number; "system error N" for one the library has no name for."""
    return STATUS_NAMES.get(status, "system error %d" % status)


class VoPipeError(Exception):
    """A call of the library returned a status other than 0.

    ``status`` is the number the library returned, ``name`` its name
    (``PIPE_ERR_SERVER_EXISTS``, ``ERROR_PIPE_BUSY``, ...) and ``call`` the
    library function that returned it.
    """

    def __init__(self, status: int, call: str, pipe: Union[str, bytes]) -> None:
        self.status = status
        self.name = status_name(status)
        self.call = call
        self.pipe = pipe
        super().__init__("%s(%r) returned %s (%s)" % (call, pipe, _number(status), self.name))


def _number(status: int) -> str:
    # System errors are small numbers; the library's own codes read better in hex.
    return "0x%08X" % status if status > 0xFFFF else str(status)


def check(status: int, call: str, pipe: Union[str, bytes]) -> None:
    if status != 0:
        raise VoPipeError(status, call, pipe)
