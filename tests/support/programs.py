"""Runs the package's developer programs in a child interpreter.

Each run gets its own working directory, the checkout's python/ folder on the
module search path (after any folders the test puts first) and UTF-8 output,
and is bounded in time.
"""
import os
import pathlib
import subprocess
import sys

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"


def run_python(args, cwd, *, path=(), isolated=False, stdin="", env=None, timeout=120):
    """Run `python <args>` in `cwd`; returns the CompletedProcess (text output).

    path: folders placed before python/ on PYTHONPATH (a fake SDK, say).
    isolated: start without site-packages (-S), so only PYTHONPATH is searched.
    env: variables set on top of this process's environment.
    """
    environment = dict(os.environ)
    environment.update(env or {})
    environment["PYTHONPATH"] = os.pathsep.join([*map(str, path), str(PYTHON_DIR)])
    environment["PYTHONIOENCODING"] = "utf-8"
    command = [sys.executable] + (["-S"] if isolated else []) + list(args)
    return subprocess.run(command, cwd=str(cwd), input=stdin, capture_output=True, text=True,
                          timeout=timeout, env=environment)


def run_module(module, cwd, **kwargs):
    """Run `python -m <module>` in `cwd` (see run_python for the options)."""
    return run_python(["-m", module], cwd, **kwargs)


def write_tree(root, files):
    """Write {relative path: text} under root, making folders; returns root."""
    root = pathlib.Path(root)
    for name, text in files.items():
        target = root / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
    return root
