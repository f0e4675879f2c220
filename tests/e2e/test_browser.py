"""A real browser through the program: Debian's headless Chromium, driven
over its DevTools protocol, loads the fake game's pages through the program
with the default scripts. Skips when Chromium is not installed."""

from __future__ import annotations

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import urllib.request
from pathlib import Path
from typing import Optional

import pytest

from fakegame import game_page, redirect, html_response
from support import REPO

RED = "rgb(255, 0, 0)"
LOAD_TIMEOUT = 20.0


def default_scripts() -> dict:
    return {p.name: p.read_text() for p in (REPO / "scripts").glob("*.lua")}


def chromium_binary() -> Optional[str]:
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


# ---- A minimal DevTools client (WebSocket over a plain socket) ---------------------------


class DevTools:
    """One WebSocket to a page target: commands by id, events buffered."""

    def __init__(self, ws_url: str, timeout: float = LOAD_TIMEOUT):
        rest = ws_url.split("://", 1)[1]
        hostport, path = rest.split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("DevTools closed the WebSocket handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(f"DevTools refused the WebSocket: {head!r}")
        self.next_id = 1
        self.events: list = []

    def _read(self, n: int) -> bytes:
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("DevTools closed the WebSocket")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_frame(self, opcode: int, payload: bytes) -> None:
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self) -> dict:
        parts = []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 9:  # ping
                self._send_frame(10, payload)
                continue
            if opcode == 8:
                raise ConnectionError("DevTools closed the WebSocket")
            parts.append(payload)
            if b0 & 0x80:
                return json.loads(b"".join(parts))

    def call(self, method: str, **params):
        msg_id = self.next_id
        self.next_id += 1
        self._send_frame(1, json.dumps({"id": msg_id, "method": method, "params": params}).encode())
        while True:
            msg = self._message()
            if msg.get("id") == msg_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, name: str, timeout: float = LOAD_TIMEOUT) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == name:
                    return self.events.pop(i).get("params", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} within {timeout} s")
            self.sock.settimeout(left)
            try:
                msg = self._message()
            except socket.timeout:
                raise AssertionError(f"no {name} within {timeout} s")
            finally:
                self.sock.settimeout(LOAD_TIMEOUT)
            if "method" in msg:
                self.events.append(msg)

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class Browser:
    """Headless Chromium with a fresh profile and one page."""

    def __init__(self, binary: str, profile: Path):
        args = [binary, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-proxy-server",
                f"--user-data-dir={profile}", "--remote-debugging-port=0", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.profile = profile
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.devtools = self._connect()
        self.devtools.call("Page.enable")
        self.devtools.call("Runtime.enable")

    def _connect(self) -> DevTools:
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium ended: " + self.proc.stderr.read().decode(errors="replace")[-2000:])
            if port_file.exists():
                lines = port_file.read_text().split()
                if lines:
                    try:
                        with urllib.request.urlopen(f"http://127.0.0.1:{lines[0]}/json/list", timeout=5) as r:
                            targets = json.load(r)
                    except OSError:
                        targets = []
                    pages = [t for t in targets if t.get("type") == "page"]
                    if pages:
                        return DevTools(pages[0]["webSocketDebuggerUrl"])
            time.sleep(0.1)
        raise RuntimeError("chromium did not open its DevTools port")

    def evaluate(self, expression: str):
        r = self.devtools.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError(f"script failed in the page: {r['exceptionDetails']}")
        return r["result"].get("value")

    def _loaded(self, start) -> float:
        """Runs `start` and waits for the next page load; the seconds it took."""
        self.devtools.events = [e for e in self.devtools.events if e["method"] != "Page.loadEventFired"]
        t0 = time.monotonic()
        start()
        self.devtools.wait_event("Page.loadEventFired")
        return time.monotonic() - t0

    def goto(self, url: str) -> float:
        return self._loaded(lambda: self.devtools.call("Page.navigate", url=url))

    def submit_form(self, fill: str) -> float:
        """Runs `fill` (JavaScript), then submits the page's first form."""
        return self._loaded(lambda: self.evaluate(fill + "; setTimeout(() => document.forms[0].submit(), 0); 1"))

    def close(self) -> None:
        self.devtools.close()
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
                self.proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, 9)
                self.proc.wait(5)


@pytest.fixture
def browser(tmp_path):
    binary = chromium_binary()
    if binary is None:
        pytest.skip("chromium is not installed (Debian: apt-get install chromium)")
    b = Browser(binary, tmp_path / "chromium-profile")
    yield b
    b.close()


@pytest.fixture
def proxied(start_quorvane):
    """The program with the default scripts; its base URL as the browser uses it."""
    q = start_quorvane(scripts=default_scripts())
    q.base = f"http://localhost:{q.port}"
    return q


# ---- pages, forms, redirects and cookies -------------------------------------------------------------


def test_login_form_posts_redirect_is_followed_and_the_cookie_sticks(proxied, fake_game, browser):
    q = proxied
    browser.goto(q.base + "/login.php")
    assert browser.evaluate("document.title") == "Vyr Login"
    # An empty password keeps the login in plain HTTP, so the fake game sees it.
    browser.submit_form("document.querySelector('[name=loginname]').value = 'Testchar'")
    (login,) = fake_game.requests_to("/login.php")[-1:]
    assert login.method == "POST" and ("loginname", "Testchar") in login.form
    sid = list(fake_game.sessions)[-1]
    # The browser followed the program's redirect to game.php and keeps the game's cookie.
    assert browser.evaluate("location.pathname") == "/game.php", q.describe()
    assert f"PHPSESSID={sid}" in browser.evaluate("document.cookie")
    assert "Logging in as Testchar (ascension 4)" in q.lines()

    fake_game.clear_requests()
    browser.goto(q.base + "/main.php")
    assert "You are at /main.php." in browser.evaluate("document.body.innerText")
    (main,) = fake_game.requests_to("/main.php")
    assert main.cookies.get("PHPSESSID") == sid


def test_game_page_renders_and_a_game_redirect_is_followed(proxied, fake_game, browser):
    sid = fake_game.new_session()
    fake_game.route("/go.php", redirect("/adventure.php?snarfblat=12"))
    browser.goto(proxied.base + "/main.php")
    browser.evaluate(f"document.cookie = 'PHPSESSID={sid}; path=/'")
    browser.goto(proxied.base + "/go.php")
    layout = browser.evaluate(
        "(() => { const b = [...document.querySelectorAll('b')].find(e => e.innerText === 'Adventure Results:');"
        " const r = b.getBoundingClientRect();"
        " return {title: document.title, w: r.width, h: r.height, bg: getComputedStyle(b.closest('td')).backgroundColor,"
        " text: document.body.innerText}; })()")
    assert layout["title"] == "The Kingdom of Vyr"
    assert layout["w"] > 0 and layout["h"] > 0 and layout["bg"] == "rgb(0, 0, 255)"
    assert "You are at /adventure.php." in layout["text"]
    asked = [(r.path, r.query) for r in fake_game.requests if r.path in ("/go.php", "/adventure.php")]
    assert asked == [("/go.php", ""), ("/adventure.php", "snarfblat=12")]


def test_links_whose_query_holds_characters_browsers_leave_unescaped_load(proxied, fake_game, browser):
    browser.goto(proxied.base + "/main.php?which={1}&take=a|b&mark=^`")
    assert "You are at /main.php." in browser.evaluate("document.body.innerText"), proxied.describe()
    (sent,) = fake_game.requests_to("/main.php")
    assert sent.params == [("which", "{1}"), ("take", "a|b"), ("mark", "^`")]


def test_favicon_and_chat_are_answered_in_the_browser(proxied, fake_game, browser):
    sid = fake_game.new_session()
    browser.goto(proxied.base + "/main.php")
    browser.evaluate(f"document.cookie = 'PHPSESSID={sid}; path=/'")
    out = browser.evaluate(
        "Promise.all(["
        " fetch('/favicon.ico').then(async r => [r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength]),"
        " fetch('/newchatmessages.php?lasttime=0').then(r => r.json()),"
        " fetch('/submitnewchat.php?graf=hello%20there&j=1').then(r => r.json())])")
    favicon, poll, sent = out
    assert favicon == [200, "application/json; charset=UTF-8", len(b"\x00\x00\x01\x00\x01\x00fakeicon")]
    assert poll["msgs"] == [] and "last" in poll
    assert sent["output"] == "<font color=green>Sent: hello there</font>"
    chat = [r for r in fake_game.requests if r.path in ("/newchatmessages.php", "/submitnewchat.php")]
    assert len(chat) == 2 and all(r.cookies.get("PHPSESSID") == sid for r in chat)


def test_a_script_error_block_is_visible_in_the_rendered_page(start_quorvane, fake_game, browser):
    scripts = default_scripts()
    scripts["process-page.lua"] = ("return function(p)\n"
                                   "  if p.path == '/broken.php' then error('broken on purpose') end\n"
                                   "  return p.text\nend\n")
    q = start_quorvane(scripts=scripts)
    browser.goto(f"http://localhost:{q.port}/broken.php")
    block = browser.evaluate(
        "(() => { const e = document.querySelector('pre'); const r = e.getBoundingClientRect();"
        " const hit = document.elementFromPoint(r.left + 5, r.top + 5);"
        " return {color: getComputedStyle(e).color, w: r.width, h: r.height, onTop: e.contains(hit),"
        " text: e.innerText, page: document.body.innerText}; })()")
    assert block["color"] == RED and block["w"] > 0 and block["h"] > 0 and block["onTop"]
    assert block["text"].startswith("process-page.lua error: ") and "broken on purpose" in block["text"]
    # The game's page is still there under the block.
    assert "You are at /broken.php." in block["page"]


# ---- spare and early-closed connections ---------------------------------------------------------


def counts(pid: int) -> tuple:
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def settled_counts(pid: int, limit: float = 10.0, target: Optional[tuple] = None) -> tuple:
    """Descriptor and thread counts once they stop changing (or reach `target`)."""
    deadline = time.monotonic() + limit
    last, since = counts(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = counts(pid)
        if target is not None and now[0] <= target[0] and now[1] <= target[1]:
            return now
        if now != last:
            last, since = now, time.monotonic()
        elif target is None and time.monotonic() - since >= 1.5:
            return now
    return counts(pid)


def test_spare_and_early_closed_connections_neither_hold_up_pages_nor_leak(proxied, fake_game, browser):
    q = proxied
    sid = fake_game.new_session()
    browser.goto(q.base + "/main.php")
    browser.evaluate(f"document.cookie = 'PHPSESSID={sid}; path=/'")
    for _ in range(3):  # the session, its channels and databases exist from here on
        browser.goto(q.base + "/main.php")
    baseline = settled_counts(q.proc.pid)

    spare = [socket.create_connection(("127.0.0.1", q.port)) for _ in range(20)]  # preconnects: send nothing
    for data in [b"", b"GET /main.php HTTP/1.1\r\nHo", b"GET /inventory.php HTTP/1.1\r\nHost: localhost\r\n\r\n"] * 5:
        s = socket.create_connection(("127.0.0.1", q.port))
        s.sendall(data)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # gone before any answer, some with a reset
    try:
        times = [browser.goto(q.base + f"/main.php?n={i}") for i in range(5)]
        assert max(times) < 3.0, times
        assert browser.evaluate("document.body.innerText").count("You are at /main.php.") == 1
    finally:
        for s in spare:
            s.close()
    browser.close()
    after = settled_counts(q.proc.pid, target=baseline)
    assert after[0] <= baseline[0] and after[1] <= baseline[1], (baseline, after, q.describe())
    assert q.running()
