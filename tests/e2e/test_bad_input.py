"""Bad input from the browser's side, sent as raw bytes to the listening
port: each case gets its answer or is closed, the console says why, and the
next normal request is served at once."""

from __future__ import annotations

import socket
import threading
import time
from dataclasses import dataclass

import pytest

PAGE = b"You are at /main.php."
LONG_HEAD = b"GET /main.php HTTP/1.1\r\nHost: x\r\n" + (b"X-Filler: " + b"f" * 50 + b"\r\n") * 20000 + b"\r\n"


@dataclass
class Case:
    data: bytes  # sent, then the client ends its side
    console: str  # start of the console line that says why


CASES = {
    "one-word-request-line": Case(b"GET\r\n\r\n",
                                  "recverror parseRequestHead Request command line parse failure: GET\r"),
    "no-target-only-blanks": Case(b"   \r\nHost: x\r\n\r\n",
                                  "recverror parseRequestHead Request command line parse failure:    \r"),
    "unparsable-target": Case(b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                              "recverror parseRequestHead Request command line parse failure: GET /%zz HTTP/1.1\r"),
    "unknown-transfer-encoding": Case(b"POST /main.php HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nab",
                                      "recverror receiveHTTP Unknown Transfer-Encoding"),
    "chunked-and-more": Case(b"POST /main.php HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                             "recverror receiveHTTP Unknown Transfer-Encoding"),
    "junk-content-length": Case(b"POST /main.php HTTP/1.1\r\nContent-Length: abc\r\n\r\na=b",
                                "recverror unrecognized Content-Length value abc"),
    "negative-content-length": Case(b"POST /main.php HTTP/1.1\r\nContent-Length: -5\r\n\r\na=b",
                                    "recverror unrecognized Content-Length value -5"),
    "overflowing-content-length": Case(b"POST /main.php HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                                       "recverror unrecognized Content-Length value 99999999999999999999999"),
    "body-shorter-than-its-length": Case(b"POST /main.php HTTP/1.1\r\nContent-Length: 50\r\n\r\na=b",
                                         "proxyError IO: end of stream inside a request body"),
    "oversized-head": Case(LONG_HEAD, "proxyError Some: HTTP head larger than 1048576 bytes"),
    "sends-nothing": Case(b"", "recverror connection closed"),
    "closes-mid-request-line": Case(b"GET /main.p", "proxyError IO: end of stream inside an HTTP head"),
    "closes-mid-head": Case(b"GET /main.php HTTP/1.1\r\nHost: x\r\n", "proxyError IO: end of stream inside an HTTP head"),
    # Forwarded, a bare CR or NUL would end the header line at the game and split the request there.
    "bare-cr-in-cookie": Case(b"POST /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: x=1\rjunk\r\n"
                              b"Content-Length: 3\r\n\r\na=b",
                              'recverror parseRequestHead Invalid header value: "Cookie"'),
    "nul-in-user-agent": Case(b"GET /main.php HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a\0b\r\n\r\n",
                              'recverror parseRequestHead Invalid header value: "User-Agent"'),
    "closes-mid-chunk": Case(b"POST /main.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
                             "proxyError IO: end of stream inside a chunk"),
}


def exchange(port: int, data: bytes, half_close: bool, timeout: float = 10.0) -> bytes:
    """Sends `data` (a peer that stops reading is no failure), optionally ends
    the sending side, and reads until the program closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def reason_after(q, before: int, timeout: float = 10.0) -> str:
    """The first "recverror"/"proxyError" console line after line `before`
    (the harness's own port probes leave such lines before the test starts)."""
    deadline = time.monotonic() + timeout
    while True:
        for line in q.lines()[before:]:
            if line.startswith(("recverror ", "proxyError ")):
                return line
        if time.monotonic() > deadline:
            raise AssertionError("no reason on the console:\n" + q.describe())
        time.sleep(0.02)


def reasons(q, before: int) -> list:
    return [l for l in q.lines()[before:] if l.startswith(("recverror ", "proxyError "))]


def served_at_once(q) -> None:
    t0 = time.monotonic()
    r = q.get("/main.php", timeout=5)
    assert r.status == 200 and PAGE in r.body, r
    assert time.monotonic() - t0 < 2.0


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_bad_request_is_closed_unanswered_with_the_reason_on_the_console(quorvane, fake_game, case):
    q = quorvane
    before = len(q.lines())
    assert exchange(q.port, case.data, half_close=True) == b""
    assert reason_after(q, before).startswith(case.console), q.describe()
    assert fake_game.requests == []  # nothing reached the game
    served_at_once(q)


CHUNKED = b"POST /echo.php HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\na=1\r\n4;ext=1\r\n&b=2\r\n0\r\n\r\n"


@pytest.mark.parametrize("data,form,trickle", [
    # The length is the integer the value begins with.
    (b"POST /echo.php HTTP/1.1\r\nContent-Length: 5 bytes\r\n\r\na=b&c", [("a", "b"), ("c", "")], False),
    (b"POST /echo.php HTTP/1.1\r\nContent-Length:   7\r\n\r\na=1&b=2", [("a", "1"), ("b", "2")], False),
    (CHUNKED, [("a", "1"), ("b", "2")], False),
    (CHUNKED, [("a", "1"), ("b", "2")], True),  # a few bytes at a time
    (b"POST /echo.php HTTP/1.1\nContent-Length: 3\n\nx=y", [("x", "y")], False),
], ids=["length-with-trailing-text", "length-with-blanks", "chunked-any-case-with-extension", "trickled",
        "bare-newlines"])
def test_odd_but_readable_requests_are_served(quorvane, fake_game, data, form, trickle):
    r = _trickled(quorvane.port, data) if trickle else exchange(quorvane.port, data, half_close=False)
    assert r.startswith(b"HTTP/1.1 200 "), (r[:300], quorvane.describe())
    (sent,) = fake_game.requests_to("/echo.php")
    assert sent.method == "POST" and sent.form == form


def _trickled(port: int, data: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(0, len(data), 7):
            s.sendall(data[i:i + 7])
            time.sleep(0.01)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


def test_idle_connections_hold_up_nothing_and_are_let_go_when_closed(quorvane, fake_game):
    q = quorvane
    before = len(q.lines())
    idle = [socket.create_connection(("127.0.0.1", q.port)) for _ in range(30)]
    half = socket.create_connection(("127.0.0.1", q.port))
    half.sendall(b"GET /main.php HTTP/1.1\r\nHost: x\r\n")  # a head that is never finished
    try:
        for _ in range(3):
            served_at_once(q)
        assert reasons(q, before) == []
    finally:
        for s in idle:
            s.close()
        half.close()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and len(reasons(q, before)) < 31:
        time.sleep(0.05)
    assert sorted(reasons(q, before)) == ["proxyError IO: end of stream inside an HTTP head"] + \
        ["recverror connection closed"] * 30, q.describe()
    served_at_once(q)


def test_connections_that_never_finish_their_request_are_let_go(start_quorvane, fake_game):
    q = start_quorvane(env={"QUORVANE_BROWSER_TIMEOUT": "1"})
    before = len(q.lines())
    quiet = socket.create_connection(("127.0.0.1", q.port), timeout=10)
    half = socket.create_connection(("127.0.0.1", q.port), timeout=10)
    half.sendall(b"GET /main.php HTTP/1.1\r\nHost: x\r\n")
    # A byte every 0.3 s: no single read waits long, the head never ends.
    trickling = socket.create_connection(("127.0.0.1", q.port), timeout=10)
    trickling.sendall(b"GET /main.php HTTP/1.1\r\nX-Slow: ")
    closed = threading.Event()

    def trickle():
        for _ in range(60):
            if closed.wait(0.3):
                return
            try:
                trickling.sendall(b"a")
            except OSError:
                return

    sender = threading.Thread(target=trickle)
    sender.start()
    t0 = time.monotonic()
    try:
        # closed by the program
        assert quiet.recv(100) == b"" and half.recv(100) == b"" and trickling.recv(100) == b""
    finally:
        closed.set()
        sender.join()
        quiet.close()
        half.close()
        trickling.close()
    assert 0.5 < time.monotonic() - t0 < 5
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and len(reasons(q, before)) < 3:
        time.sleep(0.05)
    assert reasons(q, before) == ["proxyError IO: read timed out"] * 3, q.describe()
    served_at_once(q)


def test_many_bad_connections_at_once_leave_the_server_serving(quorvane, fake_game):
    q = quorvane
    cases = list(CASES.values())
    threads = [threading.Thread(target=exchange, args=(q.port, c.data, True)) for c in cases * 3]
    for t in threads:
        t.start()
    served_at_once(q)
    for t in threads:
        t.join(15)
    assert not any(t.is_alive() for t in threads)
    served_at_once(q)
    assert q.running()


@pytest.mark.parametrize("target,value", [
    (b"/echo.php?x=[1]", "[1]"),
    # Browsers send these unescaped in a query (an item list, a JSON blob, a pipe-separated choice).
    (b"/echo.php?x={1}", "{1}"),
    (b"/echo.php?x=a|b", "a|b"),
    (b"/echo.php?x=^`\\", "^`\\"),
], ids=["brackets", "braces", "pipe", "caret-backtick-backslash"])
def test_query_characters_that_browsers_leave_unescaped_are_served(quorvane, fake_game, target, value):
    r = exchange(quorvane.port, b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\n\r\n", half_close=False)
    assert r.startswith(b"HTTP/1.1 200 "), (r[:300], quorvane.describe())
    (sent,) = fake_game.requests_to("/echo.php")
    assert sent.params == [("x", value)]


def _refused_for_size(reply: bytes, limit: int) -> bool:
    return reply.startswith(b"HTTP/1.1 413 ") and \
        f"larger than {limit} bytes (QUORVANE_MAX_REQUEST_BODY)".encode() in reply


def test_body_beyond_the_limit_is_refused_unforwarded_and_unlogged(start_quorvane, fake_game):
    q = start_quorvane(env={"QUORVANE_MAX_REQUEST_BODY": "1000"})
    before = len(q.lines())
    field = b"a=" + b"z" * 998  # 1000 bytes
    chunked = b"Transfer-Encoding: chunked\r\n\r\n258\r\n" + field[:600] + b"\r\n258\r\n" + field[:600] + b"\r\n0\r\n\r\n"
    for head_and_body in (b"Content-Length: 1001\r\n\r\n" + field + b"z", chunked):
        r = exchange(q.port, b"POST /echo.php HTTP/1.1\r\nHost: localhost\r\n" + head_and_body, half_close=False)
        assert _refused_for_size(r, 1000), r[:300]
    assert reasons(q, before) == ["recverror receiveHTTP Body larger than 1000 bytes"] * 2, q.describe()
    assert fake_game.requests == []
    # A body at the limit is served as before.
    r = exchange(q.port, b"POST /echo.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" + field,
                 half_close=False)
    assert r.startswith(b"HTTP/1.1 200 "), r[:300]
    (sent,) = fake_game.requests_to("/echo.php")
    assert sent.form == [("a", "z" * 998)]
    q.wait_for_log_line("files-downloaded.txt", "echo")
    assert q.log_text("files-downloaded.txt").count("z" * 998) == 2  # the served one only


def test_default_limit_refuses_a_large_body_before_reading_it(quorvane, fake_game):
    # Only the head is sent: the answer comes without waiting for the 8 MiB.
    t0 = time.monotonic()
    r = exchange(quorvane.port, b"POST /main.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8388609\r\n\r\n",
                 half_close=False)
    assert _refused_for_size(r, 8388608), r[:300]
    assert time.monotonic() - t0 < 2.0
    assert fake_game.requests == []
    served_at_once(quorvane)
