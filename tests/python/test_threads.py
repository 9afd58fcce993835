"""Thread and GIL discipline at the Python boundary: log records reach Python
only after the native locks are released, and gated parameters word their
TypeError for None too."""
import logging
import threading

import pytest

from velmora_mcp._native import flowtree as native_flowtree
from velmora_mcp.zonvik_coding import chunkvault, codeembeds, codeingest


class FakeClient:
    def embed(self, text):
        return [1.0, 0.5]

    def embed_batch(self, texts):
        return [[1.0, 0.5] for _ in texts]


class _CallFromOtherThread(logging.Handler):
    """On each record, runs `call` on another thread and notes whether it
    finished within the timeout: it cannot while the emitting thread still
    holds a lock that `call` needs."""

    def __init__(self, call):
        super().__init__()
        self.call = call
        self.finished = []
        self.threads = []

    def emit(self, record):
        done = threading.Event()

        def run():
            self.call()
            done.set()

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.threads.append(t)
        self.finished.append(done.wait(timeout=5))


def test_vector_store_log_record_is_delivered_after_its_lock_is_released(tmp_path):
    store = codeembeds.Codeembeds(str(tmp_path), embedding_client=FakeClient())
    # A directory where the vectors file should be: loading it fails and logs.
    (tmp_path / "agents" / "a" / "vectors.json").mkdir(parents=True)
    handler = _CallFromOtherThread(lambda: store.get_stats("b"))
    logger = logging.getLogger("velmora_mcp.zonvik_coding.codeembeds")
    logger.addHandler(handler)
    try:
        assert store.get_vector("a", "h") is None
    finally:
        logger.removeHandler(handler)
        for t in handler.threads:
            t.join(timeout=30)
    assert handler.finished and all(handler.finished)


def _gated_calls(tmp_path):
    store = chunkvault.CodingContextStore(str(tmp_path / "ctx"))
    vectors = codeembeds.Codeembeds(str(tmp_path / "vec"), embedding_client=FakeClient())
    ingest = codeingest.Codeingest(store, vectors)
    return [
        (lambda: chunkvault.CodingContextStore(None), "root_path must be str"),
        (lambda: store.store_file_chunks(None, "a.py", []), "agent_id must be str"),
        (lambda: store.store_file_chunks("a", "a.py", None), "chunks must be list"),
        (lambda: store.cache_chunk(None), "chunk must be dict"),
        (lambda: store.get_cached_chunk(None), "hash_id must be str"),
        (lambda: store._load_agent_data("a", None), "data_type must be str"),
        (lambda: codeembeds.Codeembeds(None), "root_path must be str"),
        (lambda: vectors.get_vector(None, "h"), "agent_id must be str"),
        (lambda: vectors.add_vector("a", "h", None), "text must be str"),
        (lambda: vectors.get_vectors_batch("a", None), "hash_ids must be list"),
        (lambda: vectors._save_vectors("a", None), "vectors must be dict"),
        (lambda: ingest.process_file_chunks("a", None, []), "file_path must be str"),
        (lambda: ingest.process_file_chunks("a", "a.py", [], language=None), "language must be str"),
        (lambda: codeingest.Codeingest._enrich_keywords(None), "chunk must be dict"),
        (lambda: native_flowtree.detect_language(None), "file_path must be str"),
        (lambda: native_flowtree.BSTIndex().insert(None, "n"), "key must be str"),
        (lambda: native_flowtree.ContextTreeBuilder().build(None), "chunks must be list"),
        (lambda: native_flowtree.FlowNode(None, "c", 1), "node_type must be str"),
    ]


def test_gated_parameters_word_their_type_error_for_none(tmp_path):
    for call, message in _gated_calls(tmp_path):
        with pytest.raises(TypeError, match=message + r".*, not NoneType"):
            call()
