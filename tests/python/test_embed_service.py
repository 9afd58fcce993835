"""The loopback embedding service that the client tests and benchmarks use."""

import contextlib
import http.client
import json
import math
import signal
import ssl
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

from embed_service_control import SERVICE_SCRIPT

_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(url, body=None, headers=None, opener=_OPENER):
    data = None if body is None else json.dumps(body).encode("utf-8")
    req = urllib.request.Request(url, data=data, headers=headers or {},
                                 method="GET" if data is None else "POST")
    with opener.open(req, timeout=30) as resp:
        return resp.status, resp.headers.get("Content-Type"), resp.read().decode("utf-8")


def poll_vector(text):
    """The vector of the first data line of an event-stream answer."""
    lines = [ln.strip() for ln in text.strip().split("\n")]
    assert "event: complete" in lines
    data = [ln[5:].strip() for ln in lines if ln.startswith("data:")]
    return json.loads(data[0])


def rest_vector(svc, text, dim=None):
    rules = [{"when": "rest", "dim": dim}] if dim else []
    svc.script(rules)
    return json.loads(call(svc.rest_url, {"inputs": text})[2])


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b))


def test_gradio_two_step_call_and_records(embed_service):
    headers = {"Content-Type": "application/json", "Authorization": "Bearer k1"}
    status, _, body = call(embed_service.gradio_url, {"data": ["Hello world"]}, headers)
    event_id = json.loads(body)["event_id"]
    assert status == 200 and isinstance(event_id, str) and event_id

    status, ctype, body = call(embed_service.gradio_url + "/" + event_id, headers=headers)
    assert (status, ctype) == (200, "text/event-stream")
    vec = poll_vector(body)
    assert len(vec) == 1 and len(vec[0]) == 768
    assert math.isclose(math.sqrt(sum(x * x for x in vec[0])), 1.0)

    reqs = embed_service.requests()
    assert [(r["method"], r["path"]) for r in reqs] == [
        ("POST", "/gradio_api/call/embed_dense"),
        ("GET", "/gradio_api/call/embed_dense/" + event_id)]
    assert all(r["headers"]["Authorization"] == "Bearer k1" for r in reqs)
    assert json.loads(reqs[0]["body"]) == {"data": ["Hello world"]}
    assert reqs[1]["body"] == ""

    embed_service.reset()
    assert embed_service.requests() == []


def test_unknown_event_id_is_not_found(embed_service):
    with pytest.raises(urllib.error.HTTPError) as err:
        call(embed_service.gradio_url + "/nope")
    assert err.value.code == 404


def test_vectors_are_deterministic_and_meaningful(embed_service):
    a = rest_vector(embed_service, "The cat sat on the mat")
    assert a == rest_vector(embed_service, "the CAT sat, on the mat!")  # same word bag
    near = rest_vector(embed_service, "a cat on a mat")
    far = rest_vector(embed_service, "quarterly revenue forecast spreadsheet")
    assert cosine(a, near) > 0.3 > cosine(a, far)
    empty = rest_vector(embed_service, "")
    assert empty == rest_vector(embed_service, "  ...  ") and sum(x * x for x in empty) == 1.0
    assert len(rest_vector(embed_service, "x", dim=3)) == 3


@pytest.mark.parametrize("shape, expect", [
    ("list", lambda v: v),
    ("batch", lambda v: [v]),
    ("embedding", lambda v: {"embedding": v}),
    ("dense_embedding", lambda v: {"dense_embedding": v}),
    ("data", lambda v: {"data": [{"embedding": v}]}),
])
def test_rest_shapes(embed_service, shape, expect):
    vec = rest_vector(embed_service, "shape test", dim=2)
    embed_service.script([{"when": "rest", "shape": shape, "dim": 2}])
    assert json.loads(call(embed_service.rest_url, {"inputs": "shape test"})[2]) == expect(vec)


def test_gradio_shapes_and_direct_answer(embed_service):
    vec = rest_vector(embed_service, "shape test", dim=2)
    embed_service.script([{"when": "gradio_post", "shape": "direct", "dim": 2, "times": 1},
                          {"when": "gradio_get", "shape": "map", "dim": 2}])
    assert json.loads(call(embed_service.gradio_url, {"data": ["shape test"]})[2]) == vec
    event_id = json.loads(call(embed_service.gradio_url, {"data": ["shape test"]})[2])["event_id"]
    body = call(embed_service.gradio_url + "/" + event_id)[2]
    assert poll_vector(body) == [{"dense_embedding": vec}]


def test_scripted_failures_and_times(embed_service):
    embed_service.script([
        {"when": "rest", "status": 503, "reason": "Busy Right Now", "times": 2},
        {"when": "rest", "body": "not json"},
    ])
    for _ in range(2):
        with pytest.raises(urllib.error.HTTPError) as err:
            call(embed_service.rest_url, {"inputs": "x"})
        assert (err.value.code, err.value.reason) == (503, "Busy Right Now")
    assert call(embed_service.rest_url, {"inputs": "x"})[2] == "not json"
    assert len(embed_service.requests()) == 3


def test_scripted_poll_lines(embed_service):
    embed_service.script([
        {"when": "gradio_get", "no_complete": True, "times": 1},
        {"when": "gradio_get", "lines": ["event: error", "data: not json", "data: {vector}"]},
    ])
    event_id = json.loads(call(embed_service.gradio_url, {"data": ["poll"]})[2])["event_id"]
    first = call(embed_service.gradio_url + "/" + event_id)[2]
    assert "complete" not in first and "[" not in first
    second = call(embed_service.gradio_url + "/" + event_id)[2]
    lines = second.strip().split("\n")
    assert lines[:2] == ["event: error", "data: not json"]
    assert len(json.loads(lines[2][5:])) == 768


def test_dropped_answer_breaks_the_read(embed_service):
    embed_service.script([{"when": "rest", "drop": True}])
    with pytest.raises((http.client.IncompleteRead, ConnectionError)):
        call(embed_service.rest_url, {"inputs": "x"})


def test_bad_script_is_refused(embed_service):
    req = urllib.request.Request(embed_service.base_url + "/_control/script",
                                 data=b'{"when": "rest"}', method="POST")
    with pytest.raises(urllib.error.HTTPError) as err:
        _OPENER.open(req, timeout=30)
    assert err.value.code == 400


def test_tls_mode_verifies_with_its_certificate(tls_embed_service, tls_cert):
    ctx = ssl.create_default_context(cafile=tls_cert[0])
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=ctx))
    assert tls_embed_service.rest_url.startswith("https://localhost:")
    vec = json.loads(call(tls_embed_service.rest_url, {"inputs": "secure"}, opener=opener)[2])
    assert len(vec) == 768
    # Without the certificate in the trust store the handshake is refused.
    plain = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with pytest.raises(urllib.error.URLError):
        call(tls_embed_service.rest_url, {"inputs": "secure"}, opener=plain)
    assert len(tls_embed_service.requests()) == 1


@contextlib.contextmanager
def _running(args=(), stdin=subprocess.DEVNULL, command=None, sigint=signal.SIG_DFL):
    """The service (SERVICE_SCRIPT with `args`, or `command`) started with
    SIGINT set to `sigint`, and the URL it printed; killed at the end when it
    is still running.

    The child's SIGINT is set here, never inherited: a test run started in
    the background has it ignored, and the service rightly keeps it so."""
    command = command or [sys.executable, SERVICE_SCRIPT, "--dim", "4", *args]
    proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, sigint))
    try:
        line = proc.stdout.readline().decode("ascii")
        assert line.startswith("PORT "), line
        yield proc, "http://127.0.0.1:%d/embed" % int(line.split()[1])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


@pytest.mark.parametrize("stdin, stop", [
    (subprocess.DEVNULL, signal.SIGTERM),  # a service manager's closed input
    (subprocess.PIPE, signal.SIGINT),      # Ctrl-C, after its input was closed
], ids=["devnull-sigterm", "closed-pipe-sigint"])
def test_service_runs_until_signalled_whatever_its_input(stdin, stop):
    with _running(stdin=stdin) as (proc, url):
        if proc.stdin:
            proc.stdin.close()
        # Its input is at end of file; the service goes on answering.
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1)
        assert len(json.loads(call(url, {"inputs": "still here"})[2])) == 4
        proc.send_signal(stop)
        assert proc.wait(timeout=30) == 0


# The service run with a hook on its serving loop: on its first pass the
# interpreter runs a weakref callback, and the stop signal lands inside it
# (a Python-level handler runs at the callback's next instruction). An
# exception raised by the handler there would be dropped.
_IN_A_WEAKREF_CALLBACK = r"""
import os, sys, weakref
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import embed_service
stop, fired = int(sys.argv[2]), []


def actions(self):
    if fired:
        return
    fired.append(True)

    class Held:
        pass

    def callback(_ref):
        os.kill(os.getpid(), stop)
        for _ in range(100000):
            pass

    held = Held()
    ref = weakref.ref(held, callback)
    del held


embed_service.Server.service_actions = actions
sys.argv = [sys.argv[1], "--dim", "4"]
embed_service.main()
"""


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
@pytest.mark.parametrize("moment", ["in a weakref callback", "after 20 concurrent requests"])
def test_a_stop_signal_always_stops_it(stop, moment):
    if moment == "in a weakref callback":
        hooked = [sys.executable, "-c", _IN_A_WEAKREF_CALLBACK, SERVICE_SCRIPT, str(int(stop))]
        with _running(command=hooked) as (proc, _):
            assert proc.wait(timeout=60) == 0
        return
    for _ in range(10):
        with _running() as (proc, url):
            requests = [threading.Thread(target=call, args=(url, {"inputs": "text %d" % i})) for i in range(20)]
            for t in requests:
                t.start()
            for t in requests:
                t.join()
            proc.send_signal(stop)
            assert proc.wait(timeout=60) == 0


def test_an_ignored_sigint_stays_ignored():
    # Started as a script's background job: Ctrl-C is not its to take, and
    # SIGTERM still stops it.
    with _running(sigint=signal.SIG_IGN) as (proc, url):
        proc.send_signal(signal.SIGINT)
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1)
        assert len(json.loads(call(url, {"inputs": "still here"})[2])) == 4
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0


def test_harness_option_ends_the_service_when_its_input_closes():
    with _running(["--exit-on-stdin-eof"], subprocess.PIPE) as (proc, url):
        assert len(json.loads(call(url, {"inputs": "x"})[2])) == 4
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0
