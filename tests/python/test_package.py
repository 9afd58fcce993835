import subprocess
import sys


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
