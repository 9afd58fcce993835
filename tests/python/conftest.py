import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from embed_service_control import LoopbackEmbedService, make_self_signed_cert  # noqa: E402


@pytest.fixture(scope="session")
def _embed_service_process():
    with LoopbackEmbedService() as service:
        yield service


@pytest.fixture
def embed_service(_embed_service_process):
    """The session's loopback embedding service, with rules and records cleared."""
    _embed_service_process.reset()
    yield _embed_service_process


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory):
    """(cert_path, key_path) of a self-signed certificate for localhost/127.0.0.1."""
    return make_self_signed_cert(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture(scope="session")
def _tls_embed_service_process(tls_cert):
    with LoopbackEmbedService(tls_cert=tls_cert[0], tls_key=tls_cert[1]) as service:
        yield service


@pytest.fixture
def tls_embed_service(_tls_embed_service_process):
    """A loopback embedding service speaking HTTPS with the tls_cert certificate."""
    _tls_embed_service_process.reset()
    yield _tls_embed_service_process


@pytest.fixture
def recall_fixed_values():
    """A restart function for a fixed clock and fixed ids, which the memory
    database and its plain Python rendering then share; the real clock and
    ids come back after the test."""
    import recallbase_reference as reference
    from velmora_mcp._native import _selftest

    reference.use_native_clock_and_ids()

    def restart():
        _selftest.fix_clock(1_760_000_000)
        _selftest.fix_ids(True)

    yield restart
    _selftest.fix_clock(None)
    _selftest.fix_ids(False)
