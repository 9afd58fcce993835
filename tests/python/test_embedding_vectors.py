"""Embedding vectors from Python: both backings, the module functions, gates."""
import math
import os
import subprocess
import sys
import textwrap

import pytest

from velmora_mcp.zonvik import embedding as emb

PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python")


def test_exports_and_flag():
    assert emb.HAS_ARRAY_LIBRARY is True
    assert emb.HAS_NUMPY is emb.HAS_ARRAY_LIBRARY
    for name in ("create_vector", "zeros_vector", "vector_norm", "vector_dot", "stack_vectors", "PlainVector",
                 "RemoteEmbeddingClient", "get_embedding_client", "reset_embedding_client", "get_embedding",
                 "get_embeddings"):
        assert hasattr(emb, name), name


@pytest.mark.parametrize("call, message", [
    (lambda: emb.create_vector((1.0,)), "data must be list, not tuple"),
    (lambda: emb.zeros_vector("3"), "size must be int, not str"),
    (lambda: emb.stack_vectors(()), "vectors must be list, not tuple"),
    (lambda: emb.PlainVector((1,)), "data must be list, not tuple"),
    (lambda: emb.PlainVector.from_list(None), "data must be list, not NoneType"),
    (lambda: emb.PlainVector.zeros(None), "size must be int, not NoneType"),
])
def test_argument_gates(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_array_backing():
    v = emb.create_vector([0.1, 3, -4.0])
    assert v.tolist() == [0.10000000149011612, 3.0, -4.0]
    assert v.tolist() is not v.tolist()
    assert len(v) == 3 and v.shape == (3,)
    assert v[-1] == -4.0 and v[0] == 0.10000000149011612
    assert v[1:].tolist() == [3.0, -4.0]
    assert v[::-2].tolist() == [-4.0, 0.10000000149011612]
    with pytest.raises(IndexError):
        v[3]
    assert list(v) == v.tolist()
    assert emb.vector_norm(emb.create_vector([3, 4])) == pytest.approx(5.0, abs=1e-6)
    assert (emb.create_vector([1, -2]) / 0.0).tolist() == [math.inf, -math.inf]
    assert len(emb.zeros_vector(3.7)) == 3
    assert emb.zeros_vector(768).tolist() == [0.0] * 768
    with pytest.raises(ValueError):
        emb.zeros_vector(-2)
    with pytest.raises(ValueError):
        emb.vector_dot(emb.create_vector([1, 0, 0]), emb.create_vector([1, 0]))
    batch = emb.stack_vectors([emb.create_vector([1, 2]), emb.create_vector([3, 4])])
    assert batch.shape == (2, 2) and len(batch) == 2
    assert batch[-1].tolist() == [3.0, 4.0]
    assert [row.tolist() for row in batch] == [[1.0, 2.0], [3.0, 4.0]]
    with pytest.raises(ValueError):
        emb.stack_vectors([])


@pytest.mark.parametrize("size", [2**60, 2**61, 2**62, 2**63 - 1])
def test_a_size_that_cannot_be_allocated_is_a_memory_error(size):
    # Beyond what any vector can hold, as for sizes merely too large for
    # the machine: MemoryError, never the C++ library's own text.
    for make in (emb.zeros_vector, emb.PlainVector.zeros):
        with pytest.raises(MemoryError):
            make(size)


def test_plain_vector_list_semantics():
    source = [1, 2.5, 0.1]
    p = emb.PlainVector(source)
    source.append(9)
    assert p.data == [1, 2.5, 0.1]          # the constructor copied the list
    assert p.tolist() is p.tolist() is p.data
    assert type(p.data[0]) is int
    assert p[0:2] == [1, 2.5] and type(p[0:2]) is list
    assert p[-1] == 0.1 and p.shape == (3,) and len(p) == 3
    with pytest.raises(IndexError):
        p[5]
    q = p / 2
    assert isinstance(q, emb.PlainVector) and q.data == [0.5, 1.25, 0.05]
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        p / 0
    assert emb.PlainVector.zeros(-2).data == []
    assert emb.PlainVector.zeros(2.9).data == [0.0, 0.0]
    assert emb.PlainVector.from_list([0.5]).data == [0.5]
    big = emb.PlainVector([1e100, 1.0, -1e100])
    assert emb.PlainVector.dot(big, emb.PlainVector([1, 1, 1])) == 1.0
    assert emb.PlainVector.dot(emb.PlainVector([0.1] * 10), emb.PlainVector([1.0] * 10)) == 1.0
    assert emb.PlainVector.norm(emb.PlainVector([])) == 0.0


@pytest.mark.parametrize("a, b, expected", [
    ([1, 0], [-1, 0], -1.0),
    ([1, 0], [0, 1], 0.0),
    ([0, 0], [1, 1], 0.0),
    ([], [], 0.0),
])
def test_cosine_cases(a, b, expected):
    c = _quiet_client()
    for make in (emb.create_vector, emb.PlainVector):
        assert c.cosine_similarity(make(a), make(b)) == expected


def _quiet_client():
    return emb.RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed")


def test_batch_cosine():
    c = _quiet_client()
    q = emb.create_vector([1.0, 0.0])
    docs = [emb.create_vector([1.0, 0.0]), emb.zeros_vector(2), emb.create_vector([0.0, 3.0])]
    assert c.batch_cosine_similarity(q, []) == []
    assert c.batch_cosine_similarity(emb.zeros_vector(2), docs) == [0.0, 0.0, 0.0]
    assert c.batch_cosine_similarity(q, docs) == [1.0, 0.0, 0.0]
    # Plain vectors of different lengths meet over their common positions.
    assert c.cosine_similarity(emb.PlainVector([1, 0, 0]), emb.PlainVector([1, 0])) == 1.0


def test_list_backing_through_the_module(embed_service):
    """With the array library switched off the module functions make PlainVectors."""
    script = textwrap.dedent("""
        import json, sys
        from velmora_mcp.zonvik import embedding as emb
        out = {"flag": emb.HAS_ARRAY_LIBRARY, "numpy": emb.HAS_NUMPY}
        v = emb.create_vector([0.1, 1])
        out["type"] = type(v).__name__
        out["list"] = v.tolist()
        vs = [v, emb.zeros_vector(2)]
        out["same"] = emb.stack_vectors(vs) is vs
        out["empty"] = emb.stack_vectors([]) == []
        out["dot"] = emb.vector_dot(emb.create_vector([1, 0, 0]), emb.create_vector([1, 0]))
        out["zeros"] = emb.zeros_vector(-1).tolist()
        c = emb.RemoteEmbeddingClient(api_url=sys.argv[1])
        batch = c.embed_batch(["a b", "c"])
        out["batch"] = [type(batch).__name__, type(batch[0]).__name__, len(batch[1].tolist())]
        print(json.dumps(out))
    """)
    env = dict(os.environ, VELMORA_MCP_PLAIN_VECTORS="1", PYTHONPATH=PYTHON_DIR)
    r = subprocess.run([sys.executable, "-c", script, embed_service.rest_url], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    import json
    out = json.loads(r.stdout)
    assert out == {"flag": False, "numpy": False, "type": "PlainVector", "list": [0.1, 1], "same": True,
                   "empty": True, "dot": 1.0, "zeros": [], "batch": ["list", "PlainVector", 768]}
    first = r.stderr.splitlines()[0]
    assert first.startswith("[Embedding] ") and "not available" in first
