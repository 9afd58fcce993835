"""The child program of the memory-limit runs (the recovery tests and
scripts/store_repro.py): it loads agent "big" of the memory root argv[1]
with the address space limited to what is in use plus argv[2] bytes, lifts
the limit, counts the records and adds one. It prints whether the limited
load raised MemoryError (1 or 0) and the count after."""

# The lines of a child, with `store` open and `extra` bytes given, that cap
# its address space at what it uses now plus `extra`; `soft, hard` keep the
# limit as it was, to lift it again.
CAP_ADDRESS_SPACE = """
try:  # an error raised in the native code first loads the C library's unwinder before the limit
    store.count_memories("")
except ValueError:
    pass
size = int(open("/proc/self/stat").read().split(")")[1].split()[20])  # the address space in use
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + extra, hard))
"""

LOAD_LIMITED = """
import resource, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, extra = sys.argv[1], int(sys.argv[2])
store = LocalRecallbase(root, enable_vectors=False)
raised = 0
""" + CAP_ADDRESS_SPACE + """
try:
    store.count_memories("big")
except MemoryError:
    raised = 1
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
counted = store.count_memories("big")
store.add_memory("big", "after")
print(raised, counted)
"""
