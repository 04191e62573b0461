"""Where the library is loaded from: VOPIPE_LIBRARY, then inside the package, then the
system's search for the runtime library libVoPipe.so.0, then for libVoPipe.so."""

import os
import re
import shutil
import subprocess
import sys

import vopipe
from conftest import DEADLINE

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vopipe")

# Loads the library and makes one real call through it (an open of a name
# that no server has, which fails at once); prints what the package says it
# loaded and the file that the process mapped for it.
PROBE = """
import os, vopipe
try:
    where = vopipe.library_path()
    vopipe.Client(%r)
except vopipe.LibraryNotFound as error:
    print("not found:", error)
except vopipe.VoPipeError as error:
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "libVoPipe" in line}
    print(where, error.name, *sorted(mapped))
"""


def test_library_is_found_in_order(tmp_path, pipe_name):
    built = os.path.realpath(vopipe.library_path())
    lone = tmp_path / "lone"
    shutil.copytree(PACKAGE, lone / "vopipe", ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
    inside = tmp_path / "inside"
    shutil.copytree(lone, inside)
    carried = inside / "vopipe" / "libVoPipe.so"
    shutil.copy(built, carried)
    # What the libvopipe0 package installs: the runtime library alone.
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    shutil.copy(built, runtime / "libVoPipe.so.0")
    # What a folder with only the development name holds.
    development = tmp_path / "development"
    development.mkdir()
    shutil.copy(built, development / "libVoPipe.so")
    missing = str(tmp_path / "missing" / "libVoPipe.so")
    found = "ERROR_FILE_NOT_FOUND"
    cases = [
        # package, VOPIPE_LIBRARY, LD_LIBRARY_PATH, what it prints
        (lone, built, None, "%s %s %s" % (built, found, built)),
        (inside, built, runtime, "%s %s %s" % (built, found, built)),
        (inside, missing, runtime, "not found: the VoPipe library could not be loaded: the VOPIPE_LIBRARY"),
        (inside, None, runtime, "%s %s %s" % (carried, found, carried)),
        (lone, None, runtime, "libVoPipe.so.0 %s %s" % (found, runtime / "libVoPipe.so.0")),
        (lone, None, development, "libVoPipe.so %s %s" % (found, development / "libVoPipe.so")),
        (lone, None, None, "not found: the VoPipe library could not be loaded: inside the package"),
    ]
    # The system's runtime library comes before a development name and before
    # nothing at all: where one is installed (the package check of the test
    # command installs libvopipe0 for a while, beside these tests), the last
    # two cases find it instead, as the order says.
    system_runtime = re.compile(r"libVoPipe\.so\.0 %s /(usr/)?lib/\S*/libVoPipe\.so\.0[.0-9]*" % found)
    for package, variable, search_path, expected in cases:
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("VOPIPE_LIBRARY", "LD_LIBRARY_PATH")}
        environment["PYTHONPATH"] = str(package)
        if variable:
            environment["VOPIPE_LIBRARY"] = variable
        if search_path:
            environment["LD_LIBRARY_PATH"] = str(search_path)
        run = subprocess.run([sys.executable, "-c", PROBE % pipe_name()], capture_output=True, text=True,
                             env=environment, timeout=DEADLINE, cwd=tmp_path)
        lines = [line for line in run.stdout.splitlines() if line.startswith(("/", "not found", "libVoPipe"))]
        case = (package.name, variable, search_path)
        # A refusal's message goes on with the system's own words.
        matches = lines and (lines[0] == expected or expected.startswith("not found") and lines[0].startswith(expected))
        system_first = lines and variable is None and search_path in (development, None) and \
            system_runtime.fullmatch(lines[0]) is not None
        assert matches or system_first, (case, run.stdout, run.stderr)
