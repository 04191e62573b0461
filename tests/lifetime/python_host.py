#!/usr/bin/python3
"""A Python host (ctypes) that starts a server and then fails an assert with
the server still open, run three times: each run must end with the assert's
status 1, not with a signal, and no callback may run once the interpreter has
begun to shut down."""
import atexit
import ctypes
import os
import subprocess
import sys
import tempfile

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
                            ctypes.c_char_p, ctypes.c_void_p)


def host(library_path, pipe_name, late_marker):
    try:
        library = ctypes.CDLL(library_path)
    except OSError:
        sys.exit(2)  # not the assert's status
    shutting_down = []
    atexit.register(lambda: shutting_down.append(True))

    def on_message(code, data, length, name, param):
        if shutting_down:
            with open(late_marker, "w"):
                pass
        return 0

    callback = CALLBACK(on_message)
    library.InitPipeServer.argtypes = [ctypes.c_char_p, CALLBACK, ctypes.c_void_p]
    library.InitPipeServer.restype = ctypes.c_uint32
    if library.InitPipeServer(pipe_name.encode(), callback, None) != 0:
        sys.exit(3)
    assert False, "the host fails with its server open"


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--host":
        host(sys.argv[2], sys.argv[3], sys.argv[4])
        return 0
    library_path = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for run in range(3):
            late_marker = os.path.join(directory, "late-%d" % run)
            name = "vo-%d-python-host-%d" % (os.getpid(), run)
            result = subprocess.run([sys.executable, __file__, "--host", library_path, name, late_marker],
                                    capture_output=True, timeout=120)
            late = os.path.exists(late_marker)
            print("run %d: status %d%s" % (run, result.returncode, ", callback after shutdown" if late else ""))
            if result.returncode != 1 or late:
                failures += 1
                sys.stdout.write(result.stderr.decode(errors="replace")[-2000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
