"""Core diagnostics reach sys.stderr, sys.stdout and logging inside Python."""

import logging
import threading

from velmora_mcp._native import diag


def test_lines_go_to_the_current_streams(capsys):
    diag._emit("err", "[Embedding] Dimension: 768")
    diag._emit("out", "[Embedbank] Failed to embed e1: caf\u00e9")
    diag._emit("err", "held line", held=True)
    captured = capsys.readouterr()
    assert captured.err == "[Embedding] Dimension: 768\nheld line\n"
    assert captured.out == "[Embedbank] Failed to embed e1: caf\u00e9\n"


def test_log_records_reach_the_named_logger(caplog):
    name = "velmora_mcp.zonvik_coding.codeembeds"
    with caplog.at_level(logging.INFO, logger=name):
        diag._emit("log", "indexed 3 files", logger=name, level=logging.INFO)
        diag._emit("log", "could not read x", logger=name, level=logging.WARNING)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (name, logging.INFO, "indexed 3 files"),
        (name, logging.WARNING, "could not read x"),
    ]


def test_a_failing_stream_does_not_fail_the_caller(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("stream closed")

    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    monkeypatch.setattr("sys.stderr", Broken())
    diag._emit("err", "lost line")  # reported as unraisable, not raised
    assert [type(u.exc_value) for u in seen] == [OSError]


def test_lines_from_many_threads_all_arrive_whole(capsys):
    def worker(t):
        for i in range(100):
            diag._emit("err", "t%d %d" % (t, i), held=(i % 2 == 0))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    lines = capsys.readouterr().err.splitlines()
    assert sorted(lines) == sorted("t%d %d" % (t, i) for t in range(8) for i in range(100))
    for t in range(8):
        mine = [ln for ln in lines if ln.startswith("t%d " % t)]
        assert mine == ["t%d %d" % (t, i) for i in range(100)]
