"""Faults on the game's side: replies cut off by a reset, garbage instead of
a status line, replies that never come, a server that closes after every
reply or when idle, and a server that is down. The browser gets the page or
an error page, never a hang; the next request works; no pending request is
lost or answered with another request's page."""

from __future__ import annotations

import collections
import json
import socketserver
import threading
import time

import pytest

import fakegame
from fakegame import FakeGame, Faults, json_response
from support import http_request

READ_TIMEOUT = 2  # seconds, QUORVANE_CHANNEL_READ_TIMEOUT for these runs
RED = b'<pre style="color: red">'
PAGE = b"You are at /main.php."


class GameOnPort(FakeGame):
    """A fake game that can be stopped and started again on the same port,
    takes its faults per request from the query parameter "fault", and can
    drop idle connections like a server's keep-alive timeout."""

    def __init__(self, port: int = 0, idle_close: float = 0.0, **kw):
        super().__init__(**kw)
        self.fixed_port = port
        self.idle_close = idle_close
        self._local = threading.local()
        self._closed_once: set = set()

    @property
    def faults(self) -> Faults:
        return getattr(self._local, "faults", None) or self._shared_faults

    @faults.setter
    def faults(self, value: Faults) -> None:
        self._shared_faults = value

    def _answer(self, h, req) -> None:
        kind = req.param("fault")
        if kind == "close_mid_body":
            self._close_mid_body(h, req)
            return
        if kind in ("trickle_head", "endless_continue"):
            self._trickle(h, b"HTTP/1.1 200 OK\r\nX-Slow: " if kind == "trickle_head" else b"",
                          b"a" if kind == "trickle_head" else b"HTTP/1.1 100 Continue\r\n\r\n")
            return
        if kind in ("cut_head", "slow_cut_head"):
            self._cut_head(h, slow=kind == "slow_cut_head")
            return
        if kind == "silent_close_once":
            if req.path not in self._closed_once:
                self._closed_once.add(req.path)
                h.close_connection = True  # not one byte of a reply
                return
            kind = None
        if kind:
            self._local.faults = Faults(**{kind: 0.5 if kind == "delay" else True})
        try:
            super()._answer(h, req)
        finally:
            self._local.faults = None

    def _close_mid_body(self, h, req) -> None:
        """Headers and half the body, then an orderly close: the server went
        away in the middle of its reply."""
        route = self._route_for(req)
        resp = route(req, self) if callable(route) else route
        body = resp.body_bytes()
        head = f"HTTP/1.1 {resp.status} OK\r\n" + "".join(f"{n}: {v}\r\n" for n, v in resp.headers) + \
            f"Content-Length: {len(body)}\r\n\r\n"
        h.wfile.write(head.encode("latin-1") + body[: len(body) // 2])
        h.wfile.flush()
        h.close_connection = True

    def _trickle(self, h, first: bytes, unit: bytes) -> None:
        """`first`, then `unit` every 0.2 s for half a minute: each read gets
        a byte in time, the head never ends."""
        h.close_connection = True
        try:
            h.wfile.write(first)
            for _ in range(150):
                if self._stopping:
                    return
                h.wfile.write(unit)
                h.wfile.flush()
                time.sleep(0.2)
        except OSError:
            pass  # the client gave up

    def _cut_head(self, h, slow: bool) -> None:
        """The start of a head (at once, or a byte at a time), then a reset."""
        part = b"HTTP/1.1 200 OK\r\nContent-Le"
        for piece in ([part[i:i + 1] for i in range(len(part))] if slow else [part]):
            h.wfile.write(piece)
            h.wfile.flush()
            if slow:
                time.sleep(0.05)
        time.sleep(0.2)  # read before the reset arrives, which would drop it unread
        fakegame._reset(h.connection)
        h.close_connection = True

    def start(self) -> "GameOnPort":
        game = self

        class Handler(fakegame._Handler):
            timeout = self.idle_close or None  # a quiet connection is closed, no "Connection: close" sent

        class Server(fakegame._Server):
            def __init__(self, g):
                self.game = g
                socketserver.ThreadingTCPServer.__init__(self, ("127.0.0.1", game.fixed_port), Handler)

        self._stopping = False
        self._server = Server(self)
        self.fixed_port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self


@pytest.fixture
def game():
    g = GameOnPort().start()
    yield g
    g.stop()


@pytest.fixture
def proxy(start_quorvane, game):
    """The program against `game`, with a short channel read timeout, and a logged-in session."""
    q = start_quorvane(game=game, env={"QUORVANE_CHANNEL_READ_TIMEOUT": str(READ_TIMEOUT)})
    q.cookie = {"Cookie": f"PHPSESSID={game.new_session()}"}
    return q


def timed_get(q, path, headers, limit: float):
    t0 = time.monotonic()
    r = q.get(path, headers=headers, timeout=limit + 10)
    took = time.monotonic() - t0
    assert took < limit, f"{path} took {took:.1f} s; {q.describe()}"
    return r


def next_page_works(q, headers) -> None:
    r = timed_get(q, "/main.php", headers, 2.0)
    assert r.status == 200 and PAGE in r.body and RED not in r.body, (r.body[:400], q.describe())


# ---- one broken reply --------------------------------------------------------------------------


@pytest.mark.parametrize("fault,console", [
    # A reset can reach the socket before the head is read, and the kernel
    # then drops what had arrived: either step may be the one that fails.
    ("reset_mid_body", "log_http:HTTP "),
    # Half the body, then an orderly close: no shorter page for the scripts and the play log.
    ("close_mid_body", "log_http:HTTP body exception: "),
    ("garbage_status", "Exception while processing page[/bad.php"),
    ("never_reply", "log_http:HTTP head exception: read timed out"),
    # A byte now and then keeps each read alive; the head as a whole has the read timeout.
    ("trickle_head", "log_http:HTTP head exception: read timed out"),
    ("endless_continue", "log_http:HTTP body exception: read timed out"),
], ids=["reset-mid-body", "closed-mid-body", "garbage-status-line", "never-replies", "head-trickled",
        "endless-interim-heads"])
@pytest.mark.parametrize("road", ["plain-fetch", "intercept"])
def test_a_broken_reply_gives_an_error_page_and_the_next_request_works(proxy, game, fault, console, road):
    q = proxy
    headers = q.cookie if road == "intercept" else {}
    next_page_works(q, headers)  # the channel has a kept-alive connection now
    r = timed_get(q, f"/bad.php?fault={fault}", headers, READ_TIMEOUT + 3.0)
    assert r.status == 200 and r.header("Content-Type") == "text/html; charset=UTF-8"
    assert b"/bad.php" in r.body and b"You are at" not in r.body, r.body[:400]
    if road == "plain-fetch":
        assert r.body.startswith(RED + b"process-page.lua exception: ")
        assert r.body.endswith(b"{ Quorvane page processing. }")
    else:
        assert r.body.startswith(RED + b"intercept.lua error: ") and r.body.endswith(b"{ No page loaded. }")
    assert any(l.startswith(console) for l in q.lines()), q.describe()
    game.release()
    next_page_works(q, headers)
    next_page_works(q, headers)


# ---- many requests in flight on one connection -----------------------------------------------------


def chat_echo(req, game):
    return json_response({"query": req.query})


@pytest.mark.parametrize("faults", [
    {2: "reset_mid_body", 5: "garbage_status"},
    {2: "close_mid_body", 5: "close_mid_body"},
    {3: "reset_mid_body", 4: "reset_mid_body"},
    {6: "never_reply"},
], ids=["reset-and-garbage", "closed-mid-body", "two-resets-in-a-row", "one-never-replies"])
def test_pipelined_requests_get_their_own_answers_around_broken_ones(proxy, game, faults):
    """Chat requests run in parallel, so they travel pipelined on the session's
    chat channel; the first is slow, so the others queue up behind it."""
    q = proxy
    game.route("/newchatmessages.php", chat_echo)
    http_request(q.port, "GET", "/newchatmessages.php?n=warm-up", headers=q.cookie)
    n = 10
    queries = []
    for i in range(n):
        kind = "delay" if i == 0 else faults.get(i)
        queries.append(f"n={i}" + (f"&fault={kind}" if kind else ""))
    replies: dict = {}

    def ask(i):
        try:
            replies[i] = http_request(q.port, "GET", "/newchatmessages.php?" + queries[i], headers=q.cookie,
                                      timeout=READ_TIMEOUT + 10)
        except OSError as e:
            replies[i] = e

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
        time.sleep(0.02)  # in this order onto the channel
    for t in threads:
        t.join(READ_TIMEOUT + 15)
    assert not any(t.is_alive() for t in threads), "a chat request hangs"
    assert len(replies) == n

    seen = [r for r in game.requests if r.path == "/newchatmessages.php" and "warm-up" not in r.query]
    assert any(r.index > 0 for r in seen), "the requests were not pipelined"
    # Written on a connection that broke, a request goes out once more at most.
    sent = collections.Counter(r.query for r in seen)
    assert max(sent.values()) <= 2, sent
    hung = min((i for i, k in faults.items() if k == "never_reply"), default=n)
    first, last = min(faults), max(faults)
    twice = len(faults) > 1  # a second fault meets the requests handed over at the first
    for i, r in replies.items():
        assert not isinstance(r, Exception), (i, r)
        own = r.status == 200 and r.body == json.dumps({"query": queries[i]}, separators=(",", ":")).encode()
        error = r.status == 500 and r.body.startswith(b"Error:\n\n") and b'"query"' not in r.body
        assert own or error, (i, r.status, r.body[:300])  # never another request's answer
        if i in faults or i > hung or (twice and i > last):
            # Broken; waiting behind a reply that timed out; or sent on the
            # connection that broke first and again on the one that broke next.
            assert error, (i, r.body[:300])
        elif i < first:
            # Answered, or handed over to a new connection (a reset may also take
            # the answers just before it, which had reached the socket but were unread).
            assert own, (i, r.status, r.body[:300], q.describe())
    next_page_works(q, q.cookie)


def test_connection_close_after_every_reply(proxy, game):
    q = proxy
    game.faults.connection_close = True
    game.route("/newchatmessages.php", chat_echo)
    for i in range(4):
        next_page_works(q, q.cookie)
    out: dict = {}
    threads = [threading.Thread(target=lambda i=i: out.setdefault(i, http_request(
        q.port, "GET", f"/newchatmessages.php?n={i}", headers=q.cookie, timeout=15))) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert {i: json.loads(r.body) for i, r in out.items()} == {i: {"query": f"n={i}"} for i in range(6)}
    # Every reply ended its connection, and nothing was sent on a closed one twice.
    assert all(r.index == 0 for r in game.requests), [(r.conn, r.index, r.target) for r in game.requests]


# ---- a server that is down, restarts, or drops quiet connections ------------------------------------


def test_a_server_that_is_down_gives_error_pages_at_once_and_is_used_again_when_back(proxy, game):
    q = proxy
    next_page_works(q, q.cookie)
    port, sessions = game.fixed_port, dict(game.sessions)
    game.stop()
    for path in ("/main.php", "/inventory.php"):
        r = timed_get(q, path, q.cookie, 3.0)
        assert r.status == 200 and r.body.startswith(RED), r.body[:300]
    chat = timed_get(q, "/newchatmessages.php?lasttime=0", q.cookie, 3.0)
    assert chat.status == 500 and chat.body.startswith(b"Error:\n\n")
    back = GameOnPort(port).start()
    back.sessions.update(sessions)
    try:
        next_page_works(q, q.cookie)
    finally:
        back.stop()


def test_a_restarted_server_is_used_at_once(proxy, game):
    """The kept-alive connection was closed by the server while quiet; the
    next request must not fail on it."""
    q = proxy
    next_page_works(q, q.cookie)
    port, sessions = game.fixed_port, dict(game.sessions)
    game.stop()
    back = GameOnPort(port).start()
    back.sessions.update(sessions)
    try:
        next_page_works(q, q.cookie)
        assert back.requests_to("/main.php")
    finally:
        back.stop()


def test_a_server_that_drops_quiet_connections(start_quorvane):
    with GameOnPort(idle_close=0.3) as game:
        q = start_quorvane(game=game, env={"QUORVANE_CHANNEL_READ_TIMEOUT": str(READ_TIMEOUT)})
        cookie = {"Cookie": f"PHPSESSID={game.new_session()}"}
        for _ in range(3):
            next_page_works(q, cookie)
            time.sleep(0.6)  # longer than the server keeps a quiet connection
        q.stop()


IDLE_CLOSE = 2.0  # seconds a quiet connection stays open on the server


@pytest.mark.parametrize("every_reply_closes", [False, True],
                         ids=["connection-opened-with-the-session", "connection-opened-at-a-renewal"])
def test_a_connection_that_went_stale_before_its_first_request(start_quorvane, every_reply_closes):
    """The first request on a connection that was opened ahead of use, and
    that the server closed while it was quiet, is sent again, not failed."""
    with GameOnPort(idle_close=IDLE_CLOSE) as game:
        game.route("/newchatmessages.php", chat_echo)
        game.faults.connection_close = every_reply_closes
        q = start_quorvane(game=game, env={"QUORVANE_CHANNEL_READ_TIMEOUT": str(READ_TIMEOUT)})
        cookie = {"Cookie": f"PHPSESSID={game.new_session()}"}
        next_page_works(q, cookie)  # the session and both of its channels are made
        time.sleep(IDLE_CLOSE + 1.0)
        if every_reply_closes:
            next_page_works(q, cookie)
        else:
            chat = timed_get(q, "/newchatmessages.php?n=1", cookie, 2.0)
            assert chat.status == 200 and json.loads(chat.body) == {"query": "n=1"}, (chat.body[:300], q.describe())
        q.stop()


@pytest.mark.parametrize("fault,times_sent", [
    ("cut_head", 1),
    ("slow_cut_head", 1),
    ("silent_close_once", 2),
], ids=["head-cut-short", "slow-head-cut-short", "closed-without-a-byte"])
def test_a_post_is_sent_again_only_when_not_one_byte_of_its_reply_came(proxy, game, fault, times_sent):
    q = proxy
    next_page_works(q, {})  # a connection that has answered before
    r = q.post("/act.php", f"action=buy&fault={fault}", timeout=READ_TIMEOUT + 10)
    assert len(game.requests_to("/act.php")) == times_sent, [(x.conn, x.index) for x in game.requests_to("/act.php")]
    if times_sent == 1:
        assert r.status == 200 and r.body.startswith(RED), r.body[:300]
    else:
        assert r.status == 200 and b"You are at /act.php." in r.body and RED not in r.body, r.body[:300]
    next_page_works(q, {})
