"""Starts the loopback embedding service and talks to its control endpoints.

Used by the pytest fixtures and by Python benchmarks; standard library only.
"""

import json
import os
import ssl
import subprocess
import sys
import urllib.request

SERVICE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embed_service.py")

# Control traffic must never go through a proxy, whatever the environment says.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class LoopbackEmbedService:
    """One running service process; stop() (or the context manager) ends it."""

    def __init__(self, dim=768, tls_cert=None, tls_key=None, host_name=None, address="127.0.0.1"):
        """host_name: the name its URLs give (a name that resolves to `address`,
        a loopback address the service listens on)."""
        # The service ends when its input closes: stop() closes it, and so
        # does the end of this process, however it ends.
        args = [sys.executable, SERVICE_SCRIPT, "--dim", str(dim), "--address", address, "--exit-on-stdin-eof"]
        if tls_cert:
            args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        self.tls = bool(tls_cert)
        self._proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._proc.stdout.readline().decode("ascii", "replace").strip()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("embedding service did not start: %r" % line)
        self.port = int(line.split()[1])
        scheme = "https" if self.tls else "http"
        host = host_name or ("localhost" if self.tls else address)  # the certificate names localhost
        self.base_url = "%s://%s:%d" % (scheme, host, self.port)
        self.gradio_url = self.base_url + "/gradio_api/call/embed_dense"
        self.rest_url = self.base_url + "/embed"
        # Control requests reach a TLS service without verification: it is
        # our own child process, and tests check verification separately.
        self._control_base = "%s://%s:%d/_control/" % (scheme, address, self.port)
        self._opener = _OPENER
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self._opener = urllib.request.build_opener(
                urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))

    def _control(self, name, payload=None):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        req = urllib.request.Request(self._control_base + name, data=data,
                                     method="GET" if data is None else "POST")
        with self._opener.open(req, timeout=30) as resp:
            return json.loads(resp.read().decode("utf-8"))

    def script(self, rules):
        """Replaces the answer rules (see embed_service.py)."""
        self._control("script", list(rules))

    def requests(self):
        """Recorded requests: maps with method, path, headers and body."""
        return self._control("requests")

    def reset(self):
        self._control("reset", {})

    def release(self):
        """Lets every answer a "hold" rule keeps waiting go."""
        self._control("release", {})

    def stop(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def make_self_signed_cert(directory):
    """Writes cert.pem and key.pem for localhost and 127.0.0.1 with the openssl
    command; returns (cert_path, key_path). The certificate is its own CA."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True)
    return cert, key

