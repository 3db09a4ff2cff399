"""What the Python tests say when a tool they need is not installed."""
import os
import shutil
import unittest


def need(tool, package):
    """Returns the path of TOOL (a name on PATH, or a path), or stops the test: a skip with the
    Debian package that brings it, or, in CI (CI set, as .ci/run runs), a failure, since .ci/run
    installs every such package and a skip there would hide a missing install step."""
    path = tool if os.path.isabs(tool) and os.path.exists(tool) else shutil.which(tool)
    if path:
        return path
    reason = f"{tool} is not installed (Debian: apt-get install {package})"
    if os.environ.get("CI"):
        raise AssertionError(f"{reason}; .ci/run installs it in CI")
    raise unittest.SkipTest(reason)
