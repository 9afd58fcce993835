#!/usr/bin/env python3
"""A loopback embedding service for tests and benchmarks.

Speaks the two call styles the embedding client uses:

* Gradio: ``POST /gradio_api/call/<fn>`` with ``{"data": [text]}`` answers
  ``{"event_id": "<id>"}``; ``GET /gradio_api/call/<fn>/<event_id>`` answers an
  event stream ``event: complete`` / ``data: [[...floats...]]``. Any POST or GET
  whose path holds ``/call/`` is treated the same way, as the client does.
* REST: a POST to any other path with ``{"inputs": text, ...}`` answers a JSON
  list of floats.

Vectors are deterministic and meaningful: a hashed bag of lower-cased word
tokens, each token adding +-1 to one of ``--dim`` buckets chosen by its SHA-256,
then L2-normalised. Texts sharing words are close; a text with no word gives a
fixed unit vector.

Every request is recorded. Control endpoints (never recorded):

* ``POST /_control/script`` with a JSON list of rules replaces the rules;
* ``GET /_control/requests`` gives the recorded requests;
* ``POST /_control/reset`` clears rules and records;
* ``POST /_control/release`` lets every held answer go (``hold`` below).

A rule is a map; the first rule whose ``when`` matches the request and whose
``times`` are not used up decides the answer:

* ``when``: "gradio_post", "gradio_get" or "rest";
* ``contains``: the rule matches only a request whose text holds this;
* ``status`` / ``reason``: the status line (default 200 OK);
* ``body``: raw body to send instead of the computed one;
* ``lines``: raw event-stream lines for a poll answer (joined with "\\n");
* ``no_complete``: a poll answer holding neither "complete" nor a vector;
* ``shape``: another answer shape carrying the real vector:
  rest: "list" (default), "batch", "embedding", "dense_embedding", "data";
  gradio_post: "direct" (the bare vector list instead of an event id);
  gradio_get: "nested" (default), "flat", "map";
* ``dim``: vector length for this answer instead of ``--dim``;
* ``delay``: seconds to wait before answering;
* ``hold``: wait before answering until ``POST /_control/release`` (at most
  60 s), so a test decides when the answer goes, whatever the machine's load;
* ``drop``: send the headers and part of the body, then close the connection;
* ``pad_headers``: [count, size]: that many extra headers, each with a value
  of ``size`` bytes, before the body (one endless header: [1, 5000000]);
* ``gzip_bomb``: the body replaced by that many zero bytes (whole MiB)
  gzip-compressed, sent with ``Content-Encoding: gzip``;
* ``repeat``: the body (or ``lines``) sent that many times over;
* ``times``: how many requests the rule serves (default: all).

In ``body`` and ``lines`` the text ``{vector}`` stands for the JSON list of the
vector the request would have been given.

Usage: ``embed_service.py [--dim N] [--address A] [--port P] [--tls-cert C
--tls-key K] [--exit-on-stdin-eof]``. It listens on address A (default
127.0.0.1, any other loopback address serves a host name that resolves to
it), on port P (default: a free
port the system picks). The first stdout line is ``PORT <n>``. The service
runs until SIGINT (Ctrl-C) or SIGTERM, whatever its standard input is: it
never reads that input, so a closed one (``< /dev/null``, a service manager)
does not end it, and started with ``&`` from an interactive shell it is not
stopped for reading the terminal. With ``--exit-on-stdin-eof`` it also ends
when its standard input reaches end of file: the test harnesses start it so,
holding a pipe to its input, so that it ends with them however they end.
"""

import argparse
import functools
import hashlib
import http.server
import json
import math
import os
import random
import re
import select
import signal
import ssl
import sys
import threading
import time
import uuid
import zlib

_WORD = re.compile(r"\w+")


def embed_text(text, dim):
    """Hashed bag of words, L2-normalised; a fixed unit vector for no words."""
    vec = [0.0] * dim
    tokens = _WORD.findall(text.lower())
    for tok in tokens:
        digest = hashlib.sha256(tok.encode("utf-8")).digest()
        bucket = int.from_bytes(digest[:8], "big") % dim
        vec[bucket] += 1.0 if digest[8] & 1 else -1.0
    norm = math.sqrt(sum(x * x for x in vec))
    if norm == 0.0:
        # No words, or words whose signs cancelled: a fixed, still unit vector.
        vec = [0.0] * dim
        vec[0] = 1.0
        return vec
    return [x / norm for x in vec]


def dense_text(text, dim):
    """A dense unit vector drawn from a generator seeded by the text, as a
    real model's vectors are (every element a full-precision number)."""
    rng = random.Random(hashlib.sha256(text.encode("utf-8")).digest())
    vec = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    norm = math.sqrt(sum(x * x for x in vec))
    return [x / norm for x in vec]


DENSE = False  # set by --dense


@functools.lru_cache(maxsize=8192)
def vector_json(text, dim):
    """The JSON text of a vector; cached, since tests and benchmarks repeat texts."""
    return json.dumps(dense_text(text, dim) if DENSE else embed_text(text, dim))


class State:
    """Rules, records and pending Gradio events, shared by handler threads."""

    def __init__(self, dim):
        self.dim = dim
        self.lock = threading.Lock()
        self.rules = []   # list of [rule, remaining or None]
        self.records = []
        self.events = {}  # event id -> text
        self.released = threading.Event()

    def reset(self):
        with self.lock:
            self.rules = []
            self.records = []
            self.events = {}
            self.released.clear()

    def set_rules(self, rules):
        with self.lock:
            self.rules = [[r, r.get("times")] for r in rules]

    def take_rule(self, when, text):
        with self.lock:
            for entry in self.rules:
                rule, remaining = entry
                if rule.get("when") != when or rule.get("contains", "") not in (text or ""):
                    continue
                if remaining is not None:
                    if remaining <= 0:
                        continue
                    entry[1] = remaining - 1
                return rule
        return None

    def record(self, item):
        with self.lock:
            self.records.append(item)

    def new_event(self, text):
        event_id = uuid.uuid4().hex
        with self.lock:
            self.events[event_id] = text
        return event_id

    def event_text(self, event_id):
        with self.lock:
            return self.events.get(event_id)


def _text_of(value):
    return value if isinstance(value, str) else json.dumps(value)


# Answer shapes, built around the vector's JSON text.
_REST_SHAPES = {
    "list": "%s",
    "batch": "[%s]",
    "embedding": '{"embedding": %s}',
    "dense_embedding": '{"dense_embedding": %s}',
    "data": '{"data": [{"embedding": %s}]}',
}
_POLL_SHAPES = {
    "nested": "[%s]",
    "flat": "%s",
    "map": '[{"dense_embedding": %s}]',
}


def _shaped(table, default, rule, vec_json):
    shape = rule.get("shape", default) if rule else default
    return table.get(shape, table[default]) % vec_json


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection, like the client
    server_version = "LoopbackEmbed/1"

    def log_message(self, fmt, *args):  # keep test output clean
        pass

    @property
    def state(self):
        return self.server.state

    # -- plumbing ---------------------------------------------------------
    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, reason, body, content_type, rule=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        if rule and rule.get("drop"):
            # Promise more than is sent, then close: the reader sees a broken
            # connection in the middle of the answer.
            self.send_response(status, reason)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data) + 100))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        headers = [("Content-Type", content_type)]
        if rule and rule.get("gzip_bomb"):
            packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # the gzip format
            zeros = bytes(1 << 20)
            data = b"".join(packer.compress(zeros) for _ in range(int(rule["gzip_bomb"]) >> 20)) + packer.flush()
            headers.append(("Content-Encoding", "gzip"))
        if rule and rule.get("repeat"):
            data = data * int(rule["repeat"])
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        if rule and rule.get("pad_headers"):
            # Written straight to the socket, a megabyte at a time: the
            # client may stop reading (and close) at any point.
            self.flush_headers()
            count, size = rule["pad_headers"]
            line = b"X-Pad-%d: " + b"a" * int(size) + b"\r\n"
            chunk = b""
            for i in range(int(count)):
                chunk += line % i
                if len(chunk) >= 1 << 20:
                    self.wfile.write(chunk)
                    chunk = b""
            self.wfile.write(chunk)
        self.end_headers()
        self.wfile.write(data)

    def _record(self, body):
        self.state.record({
            "method": self.command,
            "path": self.path,
            "headers": dict(self.headers.items()),
            "body": body.decode("utf-8", errors="replace"),
        })

    def _answer(self, when, make_body, content_type, text):
        """Applies the first matching rule, else sends the computed answer.

        make_body(rule) builds the normal answer; rule is None without one.
        """
        rule = self.state.take_rule(when, text)
        if rule is None:
            self._send(200, "OK", make_body(None), content_type)
            return
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("hold"):
            self.state.released.wait(60)
        status = int(rule.get("status", 200))
        reason = rule.get("reason")
        if reason is None:
            reason = self.responses.get(status, ("Unknown",))[0]
        if "body" in rule:
            body = rule["body"].replace("{vector}", self._vector(text, rule))
        elif "lines" in rule:
            body = "\n".join(rule["lines"]).replace("{vector}", self._vector(text, rule)) + "\n\n"
        elif rule.get("no_complete"):
            body = "event: heartbeat\ndata: null\n\n"
        elif 200 <= status < 300:
            body = make_body(rule)
        else:
            body = reason
        self._send(status, reason, body, content_type, rule)

    def _vector(self, text, rule):
        """The JSON text of the text's vector (a rule's "dim" overrides --dim)."""
        dim = int(rule.get("dim", self.state.dim)) if rule else self.state.dim
        return vector_json(text, max(dim, 1))

    # -- methods ----------------------------------------------------------
    def do_POST(self):
        body = self._read_body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            self._control(path, body)
            return
        self._record(body)
        try:
            payload = json.loads(body.decode("utf-8")) if body else None
        except (ValueError, UnicodeDecodeError):
            self._send(400, "Bad Request", "body is not JSON", "text/plain")
            return
        if "/call/" in path:
            self._gradio_post(payload)
        else:
            self._rest(payload)

    def do_GET(self):
        body = self._read_body()
        path = self.path.split("?", 1)[0]
        if path == "/_control/requests":
            with self.state.lock:
                records = json.dumps(self.state.records)
            self._send(200, "OK", records, "application/json")
            return
        self._record(body)
        if "/call/" in path:
            self._gradio_get(path.rsplit("/", 1)[1])
        else:
            self._send(404, "Not Found", "no such resource", "text/plain")

    def _control(self, path, body):
        if path == "/_control/reset":
            self.state.reset()
            self._send(200, "OK", "{}", "application/json")
        elif path == "/_control/release":
            self.state.released.set()
            self._send(200, "OK", "{}", "application/json")
        elif path == "/_control/script":
            try:
                rules = json.loads(body.decode("utf-8"))
                if not isinstance(rules, list) or not all(isinstance(r, dict) for r in rules):
                    raise ValueError("rules must be a list of maps")
            except ValueError as e:
                self._send(400, "Bad Request", str(e), "text/plain")
                return
            self.state.set_rules(rules)
            self._send(200, "OK", "{}", "application/json")
        else:
            self._send(404, "Not Found", "no such control", "text/plain")

    def _gradio_post(self, payload):
        data = payload.get("data") if isinstance(payload, dict) else None
        if not isinstance(data, list) or not data:
            self._send(422, "Unprocessable Entity", '{"error": "data must be a list"}',
                       "application/json")
            return
        text = _text_of(data[0])

        def answer(rule):
            if rule and rule.get("shape") == "direct":
                return self._vector(text, rule)
            return json.dumps({"event_id": self.state.new_event(text)})

        self._answer("gradio_post", answer, "application/json", text)

    def _gradio_get(self, event_id):
        text = self.state.event_text(event_id)
        if text is None:
            # An unknown id still gets a scripted answer, if any, so tests
            # can exercise poll failures without a prior POST.
            text = ""
            if not self._has_rule("gradio_get"):
                self._send(404, "Not Found", '{"detail": "Not Found"}', "application/json")
                return

        def answer(rule):
            shaped = _shaped(_POLL_SHAPES, "nested", rule, self._vector(text, rule))
            return "event: complete\ndata: " + shaped + "\n\n"

        self._answer("gradio_get", answer, "text/event-stream", text)

    def _has_rule(self, when):
        with self.state.lock:
            return any(r.get("when") == when and (n is None or n > 0) for r, n in self.state.rules)

    def _rest(self, payload):
        inputs = payload.get("inputs") if isinstance(payload, dict) else None
        if inputs is None:
            self._send(400, "Bad Request", '{"error": "inputs missing"}', "application/json")
            return
        text = _text_of(inputs)

        def answer(rule):
            return _shaped(_REST_SHAPES, "list", rule, self._vector(text, rule))

        self._answer("rest", answer, "application/json", text)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def __init__(self, addr, state, tls_context=None):
        super().__init__(addr, Handler)
        self.state = state
        self.tls_context = tls_context

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so one slow or
        # refusing client never blocks the accept loop.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is not our failure


def main():
    parser = argparse.ArgumentParser(description="Loopback embedding service")
    parser.add_argument("--dim", type=int, default=768)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--dense", action="store_true",
                        help="dense random unit vectors seeded by the text, for benchmarks")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="also end when standard input reaches end of file")
    args = parser.parse_args()
    if args.dim < 1:
        parser.error("--dim must be at least 1")
    global DENSE
    DENSE = args.dense
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    # A stop signal (SIGINT, SIGTERM) only wakes the main thread, which then
    # stops the server: the signal's number reaches the wake-up pipe from
    # the interpreter's own C handler, whatever Python code runs when it
    # lands. A handler that raised (KeyboardInterrupt) would be dropped
    # with "Exception ignored" when the signal landed while a weakref
    # callback or a __del__ ran, and the service would go on serving.
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
    # SIGINT stays ignored where it was at the start (a background job of a
    # script), as Python leaves it.
    for signum in (signal.SIGINT, signal.SIGTERM):
        if signum == signal.SIGTERM or signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, lambda _signum, _frame: None)

    server = Server((args.address, args.port), State(args.dim), context)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()

    def watch_stdin():
        # os.read, not sys.stdin: a daemon thread still inside the buffered
        # reader when the service ends (SIGTERM with its input open) holds
        # that reader's lock, and Python aborts at shutdown.
        try:
            while os.read(0, 4096):
                pass
        except (OSError, ValueError):
            pass
        os.write(wake_w, b"\0")

    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, daemon=True).start()

    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    select.select([wake_r], [], [])
    # Stopped: the loop ends, the socket is closed and the exit status is 0.
    server.shutdown()
    serving.join()
    server.server_close()


if __name__ == "__main__":
    main()
