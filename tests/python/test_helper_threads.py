"""Memory running out on the threads a call starts (the pieces of a large
vector file, the contexts of many files, an embedding batch): the call
raises MemoryError or answers, on fewer threads, and the process goes on.

A new thread's first throw, first thread-local object and first call into
Python each used to allocate inside the C library or the interpreter, which
end the process when that allocation fails; the module keeps its
thread-local data with each thread's stack, and what needs more goes
through forms whose failure the call sees."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import helper_allocs
import native_allocs

HERE = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = HERE / "tests" / "support"
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE / "python"), str(SUPPORT)]))


# A thread-local object with a destructor registers it with the C library on
# a thread's first use (glibc ends the process when that cannot allocate):
# such objects live in a vm::ThreadSlot, and `thread_local` holds plain
# values only. The GIL is taken through gil.hpp's forms, never through
# PyGILState_Ensure on its own (a fatal error when a new thread's state
# cannot be allocated).
PLAIN_THREAD_LOCAL = re.compile(r"\bthread_local\s+(bool|int|unsigned|long|size_t|u?int\d+_t|double|char)\b|"
                                r"\bthread_local\s+[\w:<>]+\s*\*")
TAKES_THE_GIL_ITS_OWN_WAY = re.compile(r"gil_scoped_acquire|PyGILState_Ensure")


def test_thread_locals_hold_plain_values_and_the_gil_is_taken_one_way():
    sources = sorted(p for folder in ("src", "python/bindings") for p in (HERE / folder).rglob("*.[ch]pp"))
    found = []
    for path in sources:
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//")[0]
            if "thread_local" in code and not PLAIN_THREAD_LOCAL.search(code):
                found.append(f"{path.relative_to(HERE)}:{n}: {line.strip()}")
            if TAKES_THE_GIL_ITS_OWN_WAY.search(code) and path.name != "gil.hpp":
                found.append(f"{path.relative_to(HERE)}:{n}: {line.strip()}")
    assert found == []


@pytest.fixture(scope="module")
def helper_data(tmp_path_factory, _embed_service_process):
    """A memory agent whose vector file is read in pieces, and a code agent
    with the contexts of more than 512 files and such a vector file."""
    root = tmp_path_factory.mktemp("helpers")
    env = dict(ENV, REMOTE_EMBEDDING_URL=_embed_service_process.gradio_url)
    made = ("import helper_allocs as h, sys; h.make_memories(sys.argv[1] + '/memory'); "
            "h.make_code(sys.argv[1] + '/code', sys.argv[1] + '/repo')")
    subprocess.run([sys.executable, "-c", made, str(root)], env=env, check=True, capture_output=True, timeout=600)
    return root


def fresh_copy(data, tmp_path):
    copy = tmp_path / "data"
    shutil.copytree(data, copy)
    return copy


CALLS = ["semantic_search_memory", "hybrid_search_memory", "LocalEmbedbank.semantic_search", "add_memory",
         "ensure_memory_vectors", "index_file", "search_codebase"]


# Each call with its helper threads' n-th allocation failing, alone and from
# the n-th on, for about 25 values of n spread over a thread's allocations
# (scripts/store_repro.py helpersweep takes every n).
@pytest.mark.parametrize("name", CALLS)
def test_a_helper_thread_out_of_memory_is_memory_error_or_an_answer(helper_data, tmp_path, embed_service, name):
    root = fresh_copy(helper_data, tmp_path)
    out = subprocess.run([sys.executable, str(SUPPORT / "helper_allocs.py"), embed_service.gradio_url, str(root),
                          name, "25"], env=native_allocs.preloaded(ENV), capture_output=True, text=True, timeout=900)
    lines = out.stdout.splitlines()
    assert out.returncode == 0, f"ended by {out.returncode} at {lines[-1:]} {out.stderr[-300:]}"
    assert [line for line in lines if line.startswith("bad")] == []
    assert lines[-1].startswith("done " + name)
    assert sum(line.startswith(name + " True") for line in lines) >= 20


# A cold load of each side with the address space capped at what the
# process uses plus 0 to 20 MB: no thread of the call may end the process.
CAPPED = r"""
import os, resource, sys
import helper_allocs as h
url, root = sys.argv[1], sys.argv[2]
os.environ["REMOTE_EMBEDDING_URL"] = url
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding.codedesk import Codedesk
memory, code = os.path.join(root, "memory"), os.path.join(root, "code")
store, desk = LocalRecallbase(memory), Codedesk(code)
calls = {"semantic_search_memory": lambda: store.semantic_search_memory(h.AGENT, "deploys on friday", 5),
         "add_memory": lambda: store.add_memory(h.AGENT, "deploys moved to thursday"),
         "hybrid_search_memory": lambda: store.hybrid_search_memory(h.AGENT, "deploys on friday", 5),
         "search_codebase": lambda: desk.search_codebase(h.CODE_AGENT, "deploy check", top_k=3)}
store.semantic_search_memory(h.AGENT, "deploys", 1)  # the client, its libraries and the unwinder loaded
for name in sys.argv[3:]:
    for extra in range(0, 21 << 20, 2 << 20):
        h.restamp(os.path.join(memory, "agents", h.AGENT, "vectors.json"),
                  os.path.join(code, "agents", h.CODE_AGENT, "vectors.json"),
                  os.path.join(code, "agents", h.CODE_AGENT, "file_contexts"))
        print(name, extra, flush=True)
        size = int(open("/proc/self/stat").read().split(")")[1].split()[20])  # the address space in use
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, hard))
        try:
            got = calls[name]()
        except MemoryError:
            got = MemoryError
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if got is not MemoryError and not got:
            print("bad", name, extra, "answered", got, flush=True)
    print("done", name, flush=True)
"""


def test_a_cold_load_under_an_address_space_cap_answers_or_raises(helper_data, tmp_path, embed_service):
    root = fresh_copy(helper_data, tmp_path)
    names = ["semantic_search_memory", "add_memory", "hybrid_search_memory", "search_codebase"]

    def run(name):
        return subprocess.run([sys.executable, "-c", CAPPED, embed_service.gradio_url, str(root), name],
                              env=ENV, capture_output=True, text=True, timeout=600)

    with ThreadPoolExecutor(max_workers=2) as pool:
        outs = list(pool.map(run, names))
    for name, out in zip(names, outs):
        lines = out.stdout.splitlines()
        assert out.returncode == 0, f"ended by {out.returncode} at {lines[-1:]} {out.stderr[-300:]}"
        assert [line for line in lines if line.startswith("bad")] == []
        assert lines[-1] == "done " + name
