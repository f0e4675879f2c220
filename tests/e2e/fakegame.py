"""A fake Vyr game server for the end-to-end tests, standard library only.

It speaks HTTP/1.1 with keep-alive and pipelining (requests on one connection
are answered in order), accepts origin-form and absolute-form request targets
(the latter is what a client sends to an upstream proxy), records every request
it receives, and serves canned game pages that tests can replace per path.
Fault switches let a test make replies slow, broken or missing.
"""

from __future__ import annotations

import html
import itertools
import json
import os
import secrets
import socket
import socketserver
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Callable, Optional, Union

MAIN_CONTENT_MARKER = "<div style='overflow: auto'><center><table"
PAGE_END = "</body></html>"


# ---- Requests and replies ---------------------------------------------------


@dataclass
class Request:
    """One request as the server received it."""

    method: str
    target: str  # the request target, as sent (origin or absolute form)
    path: str
    query: str  # raw query text without "?"
    headers: list  # (name, value) pairs in the order received
    body: bytes
    conn: int  # number of the connection that carried it (1, 2, ...)
    index: int  # position of the request on its connection (0, 1, ...)
    tls: bool = False

    def header(self, name: str) -> Optional[str]:
        """The first value of header `name` (any case), or None."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_all(self, name: str) -> list:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def params(self) -> list:
        """The query as decoded (name, value) pairs."""
        return urllib.parse.parse_qsl(self.query, keep_blank_values=True)

    @property
    def form(self) -> list:
        """The body as decoded form fields."""
        return urllib.parse.parse_qsl(self.body.decode("latin-1"), keep_blank_values=True)

    def param(self, name: str) -> Optional[str]:
        """The first value of `name` in the query, then in the body."""
        for n, v in self.params + self.form:
            if n == name:
                return v
        return None

    @property
    def cookies(self) -> dict:
        out = {}
        for value in self.header_all("Cookie"):
            for part in value.split(";"):
                if "=" in part:
                    k, v = part.strip().split("=", 1)
                    out.setdefault(k, v)
        return out

    def as_json(self) -> dict:
        return {
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "headers": [[n, v] for n, v in self.headers],
            "body": self.body.decode("latin-1"),
            "conn": self.conn,
            "index": self.index,
        }


@dataclass
class Response:
    status: int = 200
    body: Union[bytes, str] = b""
    headers: list = field(default_factory=lambda: [("Content-Type", "text/html; charset=UTF-8")])
    reason: Optional[str] = None  # None: the standard phrase

    def body_bytes(self) -> bytes:
        return self.body.encode("latin-1") if isinstance(self.body, str) else self.body


Route = Union[Response, Callable[[Request, "FakeGame"], Response]]


def html_response(body: str, headers: Optional[list] = None) -> Response:
    return Response(200, body, [("Content-Type", "text/html; charset=UTF-8")] + (headers or []))


def json_response(value, headers: Optional[list] = None) -> Response:
    text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    return Response(200, text, [("Content-Type", "application/json; charset=UTF-8")] + (headers or []))


def redirect(location: str, headers: Optional[list] = None) -> Response:
    return Response(302, "", [("Location", location)] + (headers or []))


def game_page(title: str, content: str = "") -> str:
    """A page shaped like the game's own, with the main-content marker."""
    return (
        "<html><head><title>The Kingdom of Vyr</title>\n"
        '<link rel="stylesheet" type="text/css" href="/images/styles.css">\n'
        "<script language=Javascript src=\"/images/scripts/jquery-1.3.1.min.js\"></script>\n"
        "</head>\n"
        "<body>\n"
        "<centeR>" + MAIN_CONTENT_MARKER + "  width=95%  cellspacing=0 cellpadding=0>"
        '<tr><td style="color: white;" align=center bgcolor=blue><b>'
        + html.escape(title)
        + "</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td>"
        + content
        + "</td></tr></table></center></td></tr><tr><td height=4></td></tr></table></center></div>"
        "</centeR>\n" + PAGE_END
    )


# ---- Fault switches ---------------------------------------------------------------


@dataclass
class Faults:
    """Switches a test sets; each applies to every request whose path is in
    `paths` (all paths when `paths` is None)."""

    delay: float = 0.0  # seconds to wait before replying
    reset_mid_body: bool = False  # send headers and half the body, then RST
    garbage_status: bool = False  # answer a line that is no HTTP status line
    never_reply: bool = False  # hold the request until release() or stop()
    connection_close: bool = False  # "Connection: close" on every reply, then close
    paths: Optional[set] = None

    def applies(self, path: str) -> bool:
        return self.paths is None or path in self.paths

    def clear(self) -> None:
        self.__init__()


# ---- The game ------------------------------------------------------------------------


def default_character() -> dict:
    # Numbers as strings, the way the game's API sends them.
    return {
        "playerid": "1234567",
        "name": "Testchar",
        "hardcore": "0",
        "ascensions": "3",
        "path": "0",
        "sign": "Wombat",
        "roninleft": "0",
        "casual": "0",
        "drunk": "2",
        "full": "5",
        "spleen": "0",
        "turnsplayed": "1234",
        "turnsthisrun": "512",
        "adventures": "40",
        "hp": "120",
        "maxhp": "130",
        "mp": "60",
        "maxmp": "70",
        "meat": "5000",
        "level": "11",
        "class": "4",
        "daysthisrun": "5",
        "rollover": "1766361600",
        "pwd": "0123456789abcdef0123456789abcdef",
        "familiar": "1",
        "equipment": {"hat": "0", "weapon": "1", "pants": "0"},
        "effects": {},
        "intrinsics": {},
    }


def default_items() -> dict:
    return {
        "1": {"id": "1", "name": "seal-clubbing club", "descid": "398546", "plural": "seal-clubbing clubs"},
        "7": {"id": "7", "name": "ten-leaf clover", "descid": "862049", "plural": "ten-leaf clovers"},
    }


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, game: "FakeGame"):
        self.game = game
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that never completes it blocks nobody else.
        if self.game.ssl_context is not None:
            try:
                request = self.game.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.game._open_connections.add(request)
        try:
            super().finish_request(request, client_address)
        finally:
            self.game._open_connections.discard(request)

    def handle_error(self, request, client_address):
        pass  # a client that went away is no failure of the server


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # silence the default stderr log
        pass

    def setup(self):
        super().setup()
        self.conn_no = self.server.game._next_conn()
        self.req_index = 0

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
        except (OSError, ssl.SSLError):
            self.close_connection = True
            return
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            self.close_connection = True
            return
        body = self._read_body()
        # The raw target: parse_request folds a leading "//", which would hide
        # what the client really sent.
        target = self.raw_requestline.decode("latin-1").split()[1]
        if target.startswith("/"):  # origin form; urlsplit would take "//x" for a host
            path, _, query = target.partition("?")
        else:
            parsed = urllib.parse.urlsplit(target)
            path, query = parsed.path or "/", parsed.query
        req = Request(
            method=self.command,
            target=target,
            path=path,
            query=query,
            headers=list(self.headers.items()),
            body=body,
            conn=self.conn_no,
            index=self.req_index,
            tls=isinstance(self.connection, ssl.SSLSocket),
        )
        self.req_index += 1
        game = self.server.game
        game._record(req)
        try:
            game._answer(self, req)
        except (OSError, ssl.SSLError):
            self.close_connection = True

    def _read_body(self) -> bytes:
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""


class FakeGame:
    """The fake game server; start() binds a free loopback port."""

    def __init__(self, tls: bool = False, cert_dir: Optional[str] = None):
        self.requests: list = []
        self.faults = Faults()
        self.character = default_character()
        self.inventory = {"1": "3", "7": "2"}
        self.items = default_items()
        self.actionbar = {"pages": [[None] * 12], "whichpage": 0}
        self.sessions: dict = {}  # PHPSESSID value -> login name
        self.require_login = False
        self.accept_password: Optional[str] = None  # None: any password
        self.chat_messages: list = []
        self.routes: dict = {}
        self.fallback: Route = _page_fallback
        self.ssl_context: Optional[ssl.SSLContext] = None
        self.ca_file: Optional[str] = None
        if tls:
            self.ca_file, cert, key = make_test_certificates(cert_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.ssl_context = ctx
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._conn_counter = itertools.count(1)
        self._release = threading.Event()
        self._stopping = False
        self._open_connections: set = set()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._install_default_routes()

    # -- life cycle --

    def start(self) -> "FakeGame":
        self._server = _Server(self)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping = True
        self.release()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            for s in list(self._open_connections):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def host_port(self) -> str:
        return f"127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        scheme = "https" if self.ssl_context else "http"
        return f"{scheme}://127.0.0.1:{self.port}/"

    # -- configuration --

    def route(self, path: str, answer: Route) -> None:
        """Serve `answer` (a Response, or f(request, game) -> Response) at `path`."""
        self.routes[path] = answer

    def release(self) -> None:
        """End every request held by `never_reply` so far: its connection is
        closed without an answer. Later requests are held again."""
        with self._lock:
            held, self._release = self._release, threading.Event()
        held.set()

    def new_session(self, name: Optional[str] = None) -> str:
        """A logged-in PHPSESSID value, as a login would give."""
        sid = secrets.token_hex(13)
        with self._lock:
            self.sessions[sid] = name or self.character["name"]
        return sid

    # -- the request log --

    def _record(self, req: Request) -> None:
        with self._changed:
            self.requests.append(req)
            self._changed.notify_all()

    def requests_to(self, path: str) -> list:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def clear_requests(self) -> None:
        with self._lock:
            self.requests.clear()

    def wait_for_requests(self, n: int, path: Optional[str] = None, timeout: float = 10.0) -> list:
        """Block until at least `n` requests (to `path`, if given) arrived."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                got = [r for r in self.requests if path is None or r.path == path]
                if len(got) >= n:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} requests to {path or 'any path'}, got {len(got)}: "
                                         + ", ".join(r.target for r in self.requests))
                self._changed.wait(left)

    def _next_conn(self) -> int:
        with self._lock:
            return next(self._conn_counter)

    # -- answering --

    def _logged_in(self, req: Request) -> bool:
        return req.cookies.get("PHPSESSID") in self.sessions

    def _route_for(self, req: Request) -> Route:
        if self.require_login and req.path not in ("/login.php", "/maint.php", "/favicon.ico") \
                and req.path in self.routes and not self._logged_in(req):
            return redirect("/login.php?notloggedin=1")
        return self.routes.get(req.path, self.fallback)

    def _answer(self, h: _Handler, req: Request) -> None:
        f = self.faults if self.faults.applies(req.path) else Faults()
        if f.never_reply:
            with self._lock:
                held = self._release
            if not self._stopping:
                held.wait()
            h.close_connection = True
            return
        if f.delay:
            time.sleep(f.delay)
        if f.garbage_status:
            h.wfile.write(b"GARBAGE NOT HTTP\r\n\r\n")
            h.wfile.flush()
            h.close_connection = True
            return
        route = self._route_for(req)
        try:
            resp = route(req, self) if callable(route) else route
        except Exception as e:  # a broken route shows up in the test, not as a hang
            resp = Response(500, f"fake game route failed: {e!r}", [("Content-Type", "text/plain")])
        body = resp.body_bytes()
        headers = list(resp.headers)
        if not any(n.lower() == "content-length" for n, _ in headers):
            headers.append(("Content-Length", str(len(body))))
        closing = f.connection_close or h.close_connection or \
            any(n.lower() == "connection" and v.lower() == "close" for n, v in headers)
        if f.connection_close and not any(n.lower() == "connection" for n, _ in headers):
            headers.append(("Connection", "close"))
        reason = resp.reason if resp.reason is not None else _reason(resp.status)
        head = f"HTTP/1.1 {resp.status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        payload = b"" if req.method == "HEAD" else body
        if f.reset_mid_body:
            h.wfile.write(head.encode("latin-1") + payload[: max(1, len(payload) // 2)])
            h.wfile.flush()
            _reset(h.connection)
            h.close_connection = True
            return
        h.wfile.write(head.encode("latin-1") + payload)
        h.wfile.flush()
        if closing:
            h.close_connection = True

    # -- default pages --

    def _install_default_routes(self) -> None:
        for path, title in [("/main.php", "Main Map"), ("/game.php", "The Kingdom of Vyr"),
                            ("/fight.php", "Combat!"), ("/choice.php", "Adventure Again"),
                            ("/afterlife.php", "The Afterlife"), ("/inventory.php", "Inventory"),
                            ("/adventure.php", "Adventure Results:"), ("/logout.php", "Logged out")]:
            self.routes[path] = _titled_page(title)
        self.routes["/login.php"] = _login
        self.routes["/api.php"] = _api
        self.routes["/actionbar.php"] = _actionbar
        self.routes["/charpane.php"] = _charpane
        self.routes["/maint.php"] = html_response(
            "<html><head><title>The Kingdom of Vyr</title></head><body><center>"
            "<b>The game is down for nightly maintenance.</b><p>Please come back later."
            "</center>" + PAGE_END)
        self.routes["/newchatmessages.php"] = _newchatmessages
        self.routes["/submitnewchat.php"] = _submitnewchat
        self.routes["/favicon.ico"] = Response(200, b"\x00\x00\x01\x00\x01\x00fakeicon", [("Content-Type", "image/x-icon")])
        self.routes["/echo.php"] = _echo


def _reason(status: int) -> str:
    from http import HTTPStatus
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def _reset(sock) -> None:
    """Abort the connection with a TCP reset instead of an orderly close."""
    raw = sock.unwrap() if isinstance(sock, ssl.SSLSocket) else sock
    try:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
    except OSError:
        pass


def _titled_page(title: str) -> Route:
    return lambda req, game: html_response(game_page(title, f"You are at {html.escape(req.path)}."))


def _page_fallback(req: Request, game: FakeGame) -> Response:
    return html_response(game_page("Some Page", f"You are at {html.escape(req.path)}."))


def _echo(req: Request, game: FakeGame) -> Response:
    return json_response(req.as_json())


def _login(req: Request, game: FakeGame) -> Response:
    if req.method != "POST" or not req.body:
        return html_response(
            "<html><head><title>Vyr Login</title></head><body><center>"
            "<form action=login.php method=post name=Login>"
            "<input type=hidden name=loggingin value=Yup.>"
            "<input type=text name=loginname>"
            "<input type=password name=password>"
            "<input type=submit class=button value=\"Log In\">"
            "</form></center>" + PAGE_END)
    form = dict(req.form)
    name = form.get("loginname", "")
    if not name or (game.accept_password is not None and form.get("password") != game.accept_password):
        return html_response(game_page("Login", "Login failed.  Bad password."))
    sid = game.new_session(name)
    return redirect("main.php", [("Set-Cookie", f"PHPSESSID={sid}; path=/")])


def _api(req: Request, game: FakeGame) -> Response:
    what = req.param("what") or ""
    if what == "item":
        item = game.items.get(req.param("id") or "")
        return json_response(item if item is not None else {"error": "no such item"})
    out = {}
    for part in what.split(","):
        if part == "status":
            out["status"] = game.character
        elif part == "inventory":
            out["inventory"] = game.inventory
    return json_response(out)


def _actionbar(req: Request, game: FakeGame) -> Response:
    action = req.param("action")
    if action == "fetch":
        return json_response(game.actionbar)
    if action == "set":
        bar = req.param("bar")
        if bar is None:
            return json_response({"error": "no bar"})
        game.actionbar = json.loads(bar)
        return json_response({"ok": 1})
    return json_response({"error": "unknown action"})


def _charpane(req: Request, game: FakeGame) -> Response:
    c = game.character
    return html_response(
        "<html><head><title>Character Pane</title></head><body bgcolor=white text=black>"
        f"<center><a class=nounder target=mainpane href=\"charsheet.php\"><b>{html.escape(c['name'])}</b></a>"
        f"<br>Level {c['level']}<br><table><tr><td>HP: {c['hp']} / {c['maxhp']}</td></tr>"
        f"<tr><td>MP: {c['mp']} / {c['maxmp']}</td></tr><tr><td>Meat: {c['meat']}</td></tr>"
        f"<tr><td>Adventures: {c['adventures']}</td></tr></table></center>" + PAGE_END)


def _newchatmessages(req: Request, game: FakeGame) -> Response:
    last = req.param("lasttime") or "0"
    return json_response({"msgs": game.chat_messages, "last": str(int(time.time())) if last else "0", "delay": 3000})


def _submitnewchat(req: Request, game: FakeGame) -> Response:
    graf = req.param("graf") or ""
    if graf.startswith("/whois "):
        who = graf[len("/whois "):]
        out = (f"<a target=mainpane href=\"showplayer.php?who={game.character['playerid']}\">"
               f"<b style=\"color: black;\">{html.escape(who)}</b></a> (#{game.character['playerid']})")
    else:
        out = f"<font color=green>Sent: {html.escape(graf)}</font>"
    return json_response({"output": out, "msgs": []})


# ---- TLS test certificates -----------------------------------------------------------


def make_test_certificates(directory: Optional[str] = None):
    """A test CA and a server certificate for 127.0.0.1 and localhost, made
    with the openssl command; returns (ca file, cert file, key file)."""
    import tempfile
    d = directory or tempfile.mkdtemp(prefix="fakegame-ca-")
    ca_key, ca_crt = os.path.join(d, "ca.key"), os.path.join(d, "ca.crt")
    key, csr, crt = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.crt")
    ext = os.path.join(d, "server.ext")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
        "-days", "2", "-subj", "/CN=Quorvane Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as fh:
        fh.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                 "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return ca_crt, crt, key
