"""Runs the type checkers a user may run (mypy and pyright, from
requirements-dev.txt), strict, with the checkout's python/ folder on their
search path. Each answers its errors as text, empty when there are none."""
import json
import os
import pathlib
import subprocess
import sys

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"


def _run(args, cwd, env):
    return subprocess.run(args, cwd=cwd, env=dict(os.environ, **env), capture_output=True, text=True, timeout=600)


def mypy_errors(args, cwd):
    """mypy --strict with `args` (files, options, -p <package>), run in `cwd`
    (a folder of its own: the cache goes there)."""
    run = _run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(pathlib.Path(cwd) / "mypy_cache"), *args],
               cwd, {"MYPYPATH": str(PYTHON_DIR)})
    return "" if run.returncode == 0 else run.stdout + run.stderr


def pyright_errors(paths, cwd):
    """pyright in strict mode on `paths` (files or folders), run in `cwd`,
    where its configuration is written."""
    # Strict: a result or parameter typed as a bare dict or list is "partially
    # unknown" there, an import left unused an error.
    (pathlib.Path(cwd) / "pyrightconfig.json").write_text(
        json.dumps({"extraPaths": [str(PYTHON_DIR)], "typeCheckingMode": "strict"}))
    # JSON output: no version check over the network, and a parseable report.
    run = _run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *map(str, paths)],
               cwd, {"PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"})
    try:
        report = json.loads(run.stdout)
    except ValueError:
        return run.stdout + run.stderr
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    return "" if not errors and run.returncode == 0 else json.dumps(errors, indent=1) + run.stderr
