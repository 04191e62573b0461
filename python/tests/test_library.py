"""Where the library is loaded from: VOPIPE_LIBRARY, then beside the package, then the system's search."""

import ctypes.util
import os
import shutil
import subprocess
import sys

import vopipe
from conftest import DEADLINE

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vopipe")

# Loads the library and makes one real call through it (an open of a name
# that no server has, which fails at once).
PROBE = """
import vopipe
try:
    where = vopipe.library_path()
    vopipe.Client(%r)
except vopipe.LibraryNotFound as error:
    print("not found:", error)
except vopipe.VoPipeError as error:
    print(where, error.name)
"""


def test_library_is_found_in_order(tmp_path, pipe_name):
    built = vopipe.library_path()
    name = os.path.basename(built)
    lone = tmp_path / "lone"
    shutil.copytree(PACKAGE, lone / "vopipe", ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
    beside = tmp_path / "beside"
    shutil.copytree(lone, beside)
    shutil.copy(built, beside / "vopipe" / name)
    missing = str(tmp_path / "missing" / name)
    cases = [
        # package, VOPIPE_LIBRARY, LD_LIBRARY_PATH, what it prints
        (lone, built, None, "%s ERROR_FILE_NOT_FOUND" % built),
        (beside, built, None, "%s ERROR_FILE_NOT_FOUND" % built),
        (beside, missing, None, "not found: the VoPipe library could not be loaded: the VOPIPE_LIBRARY"),
        (beside, None, None, "%s ERROR_FILE_NOT_FOUND" % (beside / "vopipe" / name)),
        (lone, None, os.path.dirname(built), "%s ERROR_FILE_NOT_FOUND" % name),
    ]
    if ctypes.util.find_library("VoPipe") is None:
        cases.append((lone, None, None, "not found: the VoPipe library could not be loaded: beside the package"))
    for package, variable, search_path, expected in cases:
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("VOPIPE_LIBRARY", "LD_LIBRARY_PATH")}
        environment["PYTHONPATH"] = str(package)
        if variable:
            environment["VOPIPE_LIBRARY"] = variable
        if search_path:
            environment["LD_LIBRARY_PATH"] = search_path
        run = subprocess.run([sys.executable, "-c", PROBE % pipe_name()], capture_output=True, text=True,
                             env=environment, timeout=DEADLINE, cwd=tmp_path)
        lines = [line for line in run.stdout.splitlines() if line.startswith(("/", "not found", name))]
        case = (package.name, variable, search_path)
        assert lines and lines[0].startswith(expected), (case, run.stdout, run.stderr)
