"""The memory package reached under its own top-level name `zonvik`: one set
of modules and one native core, whichever name is imported first."""
import pytest

from programs import PYTHON_DIR, run_python

CHECK = """
import sys
PY, ZONVIK_PARENT = sys.argv[1], sys.argv[2]

def reach_zonvik():
    sys.path.insert(0, ZONVIK_PARENT)
    import zonvik, zonvik.embedding, zonvik.blobvault
    return zonvik

def reach_velmora():
    import velmora_mcp.zonvik.embedding, velmora_mcp.zonvik.blobvault
    return velmora_mcp.zonvik

first = sys.argv[3]
if first == "checkout":
    # Only the memory package's parent folder is searched, as when a program
    # file of a checkout is run by path.
    sys.path[:] = [p for p in sys.path if p != PY]
    a = reach_zonvik(); b = reach_velmora()
elif first == "zonvik":
    a = reach_zonvik(); b = reach_velmora()
else:
    b = reach_velmora(); a = reach_zonvik()

assert a is b and sys.modules["zonvik"] is b, (a, b)
for name in ("embedding", "blobvault"):
    alias, real = sys.modules["zonvik." + name], sys.modules["velmora_mcp.zonvik." + name]
    assert alias is real and real.__spec__.name == "velmora_mcp.zonvik." + name
from zonvik.blobvault import MemoryDAG
from velmora_mcp.zonvik.blobvault import MemoryDAG as Same
assert MemoryDAG is Same
natives = sorted(m for m in sys.modules if m.rsplit(".", 1)[-1] == "_native")
assert natives == ["velmora_mcp._native"], natives
try:
    import zonvik.no_such_module
except ModuleNotFoundError as error:
    assert str(error) == "No module named 'zonvik.no_such_module'", error
else:
    raise AssertionError("imported a module that does not exist")
print("one package")
"""


@pytest.mark.parametrize("first", ["velmora", "zonvik", "checkout"])
def test_zonvik_is_the_memory_package(tmp_path, first):
    out = run_python(["-c", CHECK, str(PYTHON_DIR), str(PYTHON_DIR / "velmora_mcp"), first], tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (0, "one package\n", "")
