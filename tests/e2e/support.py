"""Helpers for the end-to-end tests: the program as a real process, a small
HTTP client for the browser's side, and the printed forms that the program
writes into its stamp and log files."""

from __future__ import annotations

import datetime as dt
import http.client
import os
import re
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Union

REPO = Path(__file__).resolve().parents[2]

DEFAULT = object()  # "the default scripts" where None means "no scripts/ at all"

LOADING_TEXT = b"Error: Quorvane is still loading data files. Try again in a minute."
ALIVE_TEXT = b"Quorvane is alive."

# Entry functions that hand everything through unchanged.
PASS_THROUGH_SCRIPTS = {
    "process-page.lua": "return function(p) return p.text end\n",
    "printer.lua": "return function(p) return p.text end\n",
    "automate.lua": "return function(p) return p.text end\n",
    "chat.lua": "return function(p) return p.text end\n",
    # An empty answer lets the message go on to the game.
    "sendchat.lua": "return function(p) return \"\" end\n",
    # Fetches what the browser asked for, with its parameters.
    "intercept.lua": (
        "return function(p)\n"
        "  local params = loadstring(parse_table_string(p.raw_input_params))()\n"
        "  if #params == 0 then params = nil end\n"
        "  return submit_page(p.request_type, p.requestpath, params)\n"
        "end\n"
    ),
}


def program_version() -> str:
    """The version id compiled into the program."""
    text = (REPO / "src" / "vyr" / "util.h").read_text()
    m = re.search(r'programVersion\s*=\s*"([^"]*)"', text)
    if not m:
        raise RuntimeError("programVersion not found in src/vyr/util.h")
    return m.group(1)


def client_tag() -> str:
    return "quorvane/" + program_version()


# ---- Printed forms ------------------------------------------------------------------

_ASCII_NAMES = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a", "b", "t", "n", "v", "f", "r",
                "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",
                "SUB", "ESC", "FS", "GS", "RS", "US"]


def printed_text(text: Union[str, bytes]) -> str:
    """A text in the program's printed form: quoted, escaped, one byte one character."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    out = ['"']
    prev_numeric = prev_so = False
    for b in data:
        c = chr(b)
        if prev_numeric and c.isdigit():
            out.append("\\&")
        if prev_so and c == "H":
            out.append("\\&")
        prev_numeric = prev_so = False
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif b < 32:
            out.append("\\" + _ASCII_NAMES[b])
            prev_so = b == 14
        elif b == 127:
            out.append("\\DEL")
        elif b > 127:
            out.append("\\" + str(b))
            prev_numeric = True
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def printed_form_fields(fields: Optional[list]) -> str:
    """An optional list of (name, value) text pairs in printed form."""
    if fields is None:
        return "Nothing"
    return "Just [" + ",".join(f"({printed_text(n)},{printed_text(v)})" for n, v in fields) + "]"


def printed_utc(t: dt.datetime) -> str:
    t = t.astimezone(dt.timezone.utc)
    s = t.strftime("%Y-%m-%d %H:%M:%S")
    if t.microsecond:
        s += ("." + f"{t.microsecond:06d}").rstrip("0")
    return s + " UTC"


def stamp(t: Optional[dt.datetime] = None, tag: Optional[str] = None) -> str:
    """A data-file stamp: the pair (client tag, UTC time) in printed form."""
    t = t or dt.datetime.now(dt.timezone.utc)
    return f"({printed_text(tag or client_tag())},{printed_utc(t)})"


# ---- Ports ----------------------------------------------------------------------------


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_listens(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# ---- The browser's side ---------------------------------------------------------------


@dataclass
class Reply:
    status: int
    reason: str
    headers: list  # (name, value) pairs in order
    body: bytes

    def header(self, name: str) -> Optional[str]:
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def http_request(port: int, method: str, path: str, body: Optional[Union[bytes, str]] = None,
                 headers: Optional[dict] = None, timeout: float = 20.0) -> Reply:
    """One request on a connection of its own, as a browser sends it."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = body.encode("latin-1") if isinstance(body, str) else body
        hdrs = dict(headers or {})
        if data is not None and method == "POST":
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        conn.request(method, path, body=data, headers=hdrs)
        r = conn.getresponse()
        return Reply(r.status, r.reason, r.getheaders(), r.read())
    finally:
        conn.close()


def raw_exchange(port: int, data: bytes, timeout: float = 20.0) -> bytes:
    """Send raw bytes and read until the other side closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


# ---- The program as a process -----------------------------------------------------------


class Quorvane:
    """One run of the program: its working and base directories, its
    environment and its console output."""

    def __init__(self, binary: str, workdir: Path, env: dict, port: Optional[int]):
        self.binary = binary
        self.workdir = workdir
        self.env = env
        self.port = port
        self.proc: Optional[subprocess.Popen] = None
        self._out: list = []
        self._err: list = []
        self._cond = threading.Condition()
        self._readers: list = []
        self._waiting: dict = {}  # fd -> blocked in a read of the pipe
        self._reads = 0

    def start(self, max_open_files: Optional[int] = None) -> "Quorvane":
        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (max_open_files, max_open_files))
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=limit if max_open_files else None)
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._readers.append(t)
        return self

    def _pump(self, stream, sink) -> None:
        # Raw reads, no buffer of our own: whatever the program wrote and we
        # have not taken yet is still in the pipe, where _settle can see it.
        fd = stream.fileno()
        partial = b""
        while True:
            with self._cond:
                self._waiting[fd] = True
            data = os.read(fd, 65536)
            with self._cond:
                self._waiting[fd] = False
                self._reads += 1
                if not data:
                    if partial:
                        sink.append(partial.decode("latin-1"))
                    self._cond.notify_all()
                    break
                partial += data
                *complete, partial = partial.split(b"\n")
                sink.extend(l.decode("latin-1") for l in complete)
                self._cond.notify_all()
        stream.close()

    def _settle(self, timeout: float = 2.0) -> None:
        """Wait until every byte the program has written so far is read."""
        import select
        fds = [self.proc.stdout.fileno(), self.proc.stderr.fileno()] if self.proc else []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                pending, _, _ = select.select(fds, [], [], 0)
            except (OSError, ValueError):  # closed: all was read
                return
            with self._cond:
                reads = self._reads
                idle = all(self._waiting.get(fd, False) for fd in fds)
            if not pending and idle:
                time.sleep(0.005)  # a read that just returned is being stored
                with self._cond:
                    if self._reads == reads:
                        return
            time.sleep(0.005)

    # -- console --

    def lines(self) -> list:
        """The console (standard output) lines written so far."""
        if self.running():
            self._settle()
        with self._cond:
            return list(self._out)

    def console(self) -> str:
        return "\n".join(self.lines())

    def stderr(self) -> str:
        if self.running():
            self._settle()
        with self._cond:
            return "\n".join(self._err)

    def wait_for_line(self, pattern: str, timeout: float = 10.0, regex: bool = False) -> str:
        """The first console line equal to `pattern` (or matching it as a
        regular expression); fails with the console shown."""
        deadline = time.monotonic() + timeout
        matches = (lambda l: re.search(pattern, l)) if regex else (lambda l: l == pattern)
        with self._cond:
            while True:
                for line in self._out:
                    if matches(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and all(not t.is_alive() for t in self._readers)):
                    raise AssertionError(f"no console line {pattern!r}; console:\n{self.describe()}")
                self._cond.wait(min(left, 0.1))

    def describe(self) -> str:
        rc = self.proc.poll() if self.proc else None
        return f"[exit code {rc}]\n--- stdout\n{self.console()}\n--- stderr\n{self.stderr()[-4000:]}"

    # -- process --

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_listening(self, timeout: float = 15.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if port_listens(self.port):
                return True
            if not self.running():
                return False
            time.sleep(0.02)
        return False

    def wait_loaded(self, timeout: float = 30.0) -> None:
        """Wait until the loading phase has ended (liveness answers 200)."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = http_request(self.port, "GET", "/quorvane-test", timeout=5)
                if last.status != 503:
                    return
            except OSError as e:
                last = e
            if not self.running():
                break
            time.sleep(0.05)
        raise AssertionError(f"loading phase did not end (last answer {last!r}); {self.describe()}")

    def wait_exit(self, timeout: float = 15.0) -> int:
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(2)
        return rc

    def stop(self) -> None:
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
        for t in self._readers:
            t.join(2)

    # -- browser and files --

    def get(self, path: str, headers: Optional[dict] = None, **kw) -> Reply:
        return http_request(self.port, "GET", path, headers=headers, **kw)

    def post(self, path: str, body: Union[bytes, str], headers: Optional[dict] = None, **kw) -> Reply:
        return http_request(self.port, "POST", path, body=body, headers=headers, **kw)

    def raw(self, data: bytes, **kw) -> bytes:
        return raw_exchange(self.port, data, **kw)

    def log_text(self, name: str) -> str:
        p = self.workdir / name
        return p.read_bytes().decode("latin-1") if p.exists() else ""

    def log_lines(self, name: str) -> list:
        return self.log_text(name).splitlines()

    def wait_for_log_line(self, name: str, pattern: str, timeout: float = 10.0) -> str:
        """The first line of text log `name` matching regular expression `pattern`."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_lines(name):
                if re.search(pattern, line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no line /{pattern}/ in {name}:\n{self.log_text(name)}")
            time.sleep(0.05)


def prepare_workdir(workdir: Path, scripts=DEFAULT, stamps: bool = True, data_dir: bool = True,
                    files: Optional[dict] = None) -> None:
    """A working directory as the program expects it: scripts/ (None: none at
    all), cache/data/ with fresh update stamps so nothing is downloaded, and
    any extra files (relative path -> text)."""
    workdir.mkdir(parents=True, exist_ok=True)
    if scripts is not None:
        d = workdir / "scripts"
        d.mkdir(exist_ok=True)
        for name, text in (PASS_THROUGH_SCRIPTS if scripts is DEFAULT else scripts).items():
            (d / name).write_text(text)
    if data_dir:
        data = workdir / "cache" / "data"
        data.mkdir(parents=True, exist_ok=True)
        if stamps:
            s = stamp()
            (data / "last_update").write_text(s)
            (data / "last_attempt").write_text(s)
    for rel, text in (files or {}).items():
        p = workdir / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text) if isinstance(text, str) else p.write_bytes(text)



SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def sanitizer_report(text: str) -> Optional[str]:
    for mark in SANITIZER_MARKS:
        i = text.find(mark)
        if i >= 0:
            return text[max(0, i - 200): i + 3000]
    return None
