import subprocess
import sys

from type_checkers import PYTHON_DIR, mypy_errors, pyright_errors


def test_packages_import():
    import velmora_mcp._native  # noqa: F401
    import velmora_mcp.zonvik  # noqa: F401
    import velmora_mcp.zonvik_coding  # noqa: F401


def test_smoke_run_prints_the_core():
    out = subprocess.run([sys.executable, "-m", "velmora_mcp"], capture_output=True, text=True, check=True)
    assert "native core loaded" in out.stdout
    # The areas line names the native submodules and nothing else (no
    # exception classes).
    import types

    import velmora_mcp._native as native

    areas_line = next(line for line in out.stdout.splitlines() if line.startswith("areas: "))
    areas = areas_line[len("areas: "):].split(", ")
    assert "embedding" in areas and "codedesk" in areas
    assert all(isinstance(getattr(native, name), types.ModuleType) for name in areas)


def test_the_package_passes_mypy_strict(tmp_path):
    # Every module and stub, the developer programs included.
    errors = mypy_errors(["-p", "velmora_mcp"], tmp_path)
    assert not errors, errors


def test_the_stubs_pass_pyright_strict(tmp_path):
    # What a user's strict check meets: every type in the shipped stubs
    # complete (no bare dict, list or set).
    errors = pyright_errors([PYTHON_DIR / "velmora_mcp" / "_native"], tmp_path)
    assert not errors, errors
