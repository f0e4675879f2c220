"""The program's start, its loading phase, the accept loop and the
connection handler, seen from the browser, the console and the game."""

import os
import re
import socket
import sys
import time

import pytest

from support import (DEFAULT, prepare_workdir, ALIVE_TEXT, LOADING_TEXT, PASS_THROUGH_SCRIPTS, client_tag, free_port, port_listens,
                     printed_text, stamp)

STARTING = "Starting..."
WARNING = ['WARNING: Trying to start without required files in the "scripts" directory.',
           "         Did you unzip the files correctly?"]
DONE = "Done! (main finished)"
TEXT_LOGS = ["files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"]
PLAIN_HEADERS = [("Content-Type", "text/plain; charset=UTF-8"), ("Cache-Control", "no-cache")]


def platform_word() -> str:
    return {"linux": "linux", "win32": "windows", "darwin": "darwin"}.get(sys.platform, sys.platform)


def parse_raw_reply(data: bytes):
    """(status line, header pairs, body) of one raw HTTP reply."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in l.split(":", 1)) for l in lines[1:]]
    return lines[0], headers, body


def named_headers(headers, names=("Content-Type", "Cache-Control")):
    return [(n, v) for n, v in headers if n in names]


# ---- start-up -----------------------------------------------------------------------------


NO_PROCESS_PAGE = {k: v for k, v in PASS_THROUGH_SCRIPTS.items() if k != "process-page.lua"}


@pytest.mark.parametrize("scripts,warned", [
    (DEFAULT, False),
    (None, True),  # no scripts directory at all
    (NO_PROCESS_PAGE, True),  # every other script, but not the required one
    ({"process-page.lua": PASS_THROUGH_SCRIPTS["process-page.lua"]}, False),  # the only file looked for
], ids=["all-scripts", "no-scripts-dir", "no-process-page", "only-process-page"])
def test_start_up_lines(start_quorvane, scripts, warned):
    q = start_quorvane(scripts=scripts)
    lines = q.lines()
    if warned:
        assert lines[:2] == WARNING and STARTING not in lines, q.describe()
    else:
        assert lines[0] == STARTING and WARNING[0] not in lines, q.describe()
    # Start-up goes on either way.
    assert q.get("/quorvane-test").body == ALIVE_TEXT


@pytest.mark.parametrize("value", ["abc", "", "12x", "0", "-5", "65536", "99999"])
def test_bad_port_ends_through_mainerror(start_quorvane, value):
    q = start_quorvane(port=value, wait="none")
    status = q.wait_exit()
    lines = q.lines()
    assert lines[-1] == DONE and re.fullmatch(r"mainError: .+", lines[-2]), q.describe()
    assert status != 0, q.describe()
    assert all(not l.startswith("mainError") for l in lines[:-2])


def test_used_port_ends_through_mainerror_after_the_logs_are_open(start_quorvane):
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        port = other.getsockname()[1]
        q = start_quorvane(port=port, wait="none")
        status = q.wait_exit()
    lines = q.lines()
    assert lines[-1] == DONE and re.fullmatch(r"mainError: .+", lines[-2]), q.describe()
    assert status != 0, q.describe()
    assert all((q.workdir / name).exists() for name in TEXT_LOGS)


def test_listens_on_the_port_it_is_given_and_only_on_loopback(start_quorvane):
    port = free_port()
    q = start_quorvane(port=port)
    assert q.get("/quorvane-test").status == 200
    # Bound to 127.0.0.1 only: another loopback address does not reach it.
    with socket.socket() as s:
        s.settimeout(0.5)
        assert s.connect_ex(("127.0.0.2", port)) != 0


def test_default_port_is_18481(start_quorvane):
    if port_listens(18481):
        pytest.skip("port 18481 is taken by another program on this machine")
    q = start_quorvane(port=None)
    assert q.port == 18481 and q.get("/quorvane-test").body == ALIVE_TEXT


def test_running_out_of_descriptors_does_not_end_the_accept_loop(start_quorvane):
    q = start_quorvane(max_open_files=64)
    idle = []
    try:
        # Each idle connection holds one of the program's descriptors while it
        # waits for its request; far more than it may open.
        for _ in range(120):
            idle.append(socket.create_connection(("127.0.0.1", q.port), timeout=5))
        time.sleep(0.5)
        assert q.running(), q.describe()
    finally:
        for s in idle:
            s.close()
    # Once descriptors are free again, new connections are served.
    assert q.get("/quorvane-test", timeout=20).body == ALIVE_TEXT
    assert not any(l.startswith("mainError") for l in q.lines()), q.describe()


# ---- the loading phase ------------------------------------------------------------------------


@pytest.fixture
def loading_quorvane(start_quorvane, tmp_path):
    """The program held in its loading phase: its update check blocks while
    reading a last_update that is a named pipe; release() writes a fresh
    stamp into the pipe and so ends the phase."""
    workdir = tmp_path / "loading-run"
    prepare_workdir(workdir, stamps=False)
    data = workdir / "cache" / "data"
    os.mkfifo(data / "last_update")
    (data / "last_attempt").write_text(stamp())
    q = start_quorvane(workdir=workdir, wait="listening")

    def release():
        fd = os.open(data / "last_update", os.O_WRONLY)
        os.write(fd, stamp().encode())
        os.close(fd)
        q.wait_loaded()

    q.release = release
    yield q
    if q.running():
        try:  # never leave the loader blocked on the pipe
            fd = os.open(data / "last_update", os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass


@pytest.mark.parametrize("request_bytes", [
    b"GET /quorvane-test HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"GET /main.php?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"POST /login.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\na=b&c",
    b"GET /newchatmessages.php HTTP/1.1\r\nHost: localhost\r\n\r\n",
])
def test_loading_phase_answers_503_to_everything(loading_quorvane, fake_game, request_bytes):
    status, headers, body = parse_raw_reply(loading_quorvane.raw(request_bytes))
    assert re.fullmatch(r"HTTP/1\.[01] 503 ?", status), status
    assert named_headers(headers) == PLAIN_HEADERS
    assert body == LOADING_TEXT
    assert fake_game.requests == []


def test_loading_reply_comes_only_after_the_request_was_read(loading_quorvane):
    with socket.create_connection(("127.0.0.1", loading_quorvane.port), timeout=0.5) as s:
        s.sendall(b"GET /quorvane-test HTTP/1.1\r\nHost: localhost\r\n")  # head not finished yet
        with pytest.raises(socket.timeout):
            s.recv(100)
        s.settimeout(10)
        s.sendall(b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert parse_raw_reply(data)[2] == LOADING_TEXT


def test_phase_is_decided_when_the_connection_is_accepted(loading_quorvane):
    early = socket.create_connection(("127.0.0.1", loading_quorvane.port), timeout=10)
    try:
        time.sleep(0.2)  # let the accept loop take it while loading
        loading_quorvane.release()
        # Served although an earlier connection still waits for its request.
        assert loading_quorvane.get("/quorvane-test").body == ALIVE_TEXT
        early.sendall(b"GET /quorvane-test HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while chunk := early.recv(65536):
            data += chunk
        assert parse_raw_reply(data)[2] == LOADING_TEXT
    finally:
        early.close()


def fake_browser(tmp_path):
    """A PATH entry whose xdg-open records its arguments instead of opening
    a browser; returns (PATH value, file of recorded calls)."""
    bindir = tmp_path / "fake-bin"
    bindir.mkdir(exist_ok=True)
    calls = tmp_path / "browser-calls.txt"
    opener = bindir / "xdg-open"
    opener.write_text(f'#!/bin/sh\necho "$@" >> "{calls}"\n')
    opener.chmod(0o755)
    return f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}", calls


def wait_for_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    return path.read_text() if path.exists() else None


@pytest.mark.parametrize("setting,launched", [(None, True), ("", True), ("00", True), ("1", True), ("0", False)],
                         ids=["unset", "empty", "00", "1", "0"])
def test_browser_is_launched_after_loading_unless_switched_off(start_quorvane, tmp_path, setting, launched):
    path, calls = fake_browser(tmp_path)
    q = start_quorvane(env={"PATH": path, "QUORVANE_LAUNCH_BROWSER": setting})
    if launched:
        assert wait_for_file(calls) == f"http://localhost:{q.port}/\n"
    else:
        time.sleep(0.5)
        assert not calls.exists()


def test_launched_browser_inherits_only_the_standard_descriptors(start_quorvane, tmp_path):
    # By launch time the four text logs and the listening socket are open; a
    # browser that kept them would hold the logs for as long as it runs.
    bindir = tmp_path / "fd-bin"
    bindir.mkdir()
    report = tmp_path / "browser-fds.txt"
    lister = ("import os, sys\n"
              "listed = os.listdir('/proc/self/fd')\n"
              "def is_open(fd):\n"
              "    try:\n"
              "        os.fstat(fd)\n"
              "        return True\n"
              "    except OSError:\n"
              "        return False\n"
              "# the listing's own descriptor is closed by now\n"
              "held = sorted(fd for fd in map(int, listed) if is_open(fd))\n"
              "text = ' '.join(f'{fd}:{os.readlink(f\"/proc/self/fd/{fd}\")}' for fd in held)\n"
              "tmp = sys.argv[1] + '.part'\n"
              "with open(tmp, 'w') as f:\n"
              "    f.write(text)\n"
              "os.rename(tmp, sys.argv[1])\n")
    (bindir / "list-fds.py").write_text(lister)
    opener = bindir / "xdg-open"
    opener.write_text(f'#!/bin/sh\nexec "{sys.executable}" -I "{bindir / "list-fds.py"}" "{report}"\n')
    opener.chmod(0o755)
    start_quorvane(env={"PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                        "QUORVANE_LAUNCH_BROWSER": None})
    held = wait_for_file(report)
    assert held is not None, "the browser was not launched"
    assert [entry.split(":", 1)[0] for entry in held.split()] == ["0", "1", "2"], held


def test_failing_data_file_update_still_ends_the_loading_phase(start_quorvane, tmp_path):
    # A last_update that cannot be read fails the update check itself, not
    # just the download. The server must not answer 503 for ever, and the
    # browser is still opened.
    workdir = tmp_path / "broken-stamp-run"
    prepare_workdir(workdir, stamps=False)
    (workdir / "cache" / "data" / "last_update").mkdir()
    path, calls = fake_browser(tmp_path)
    q = start_quorvane(workdir=workdir, wait="listening", env={"PATH": path, "QUORVANE_LAUNCH_BROWSER": None})
    q.wait_loaded(timeout=20)
    assert q.get("/quorvane-test").body == ALIVE_TEXT
    q.wait_for_line(r"^Error: data file update failed: .+", regex=True)
    assert wait_for_file(calls) == f"http://localhost:{q.port}/\n"


# ---- liveness and the connection handler --------------------------------------------------------


@pytest.mark.parametrize("target", ["/quorvane-test", "/quorvane-test?x=1&y", "/quorvane-test?"])
def test_liveness_answers_without_the_game(quorvane, fake_game, target):
    status, headers, body = parse_raw_reply(quorvane.raw(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()))
    assert re.fullmatch(r"HTTP/1\.[01] 200 ?", status), status
    assert named_headers(headers) == PLAIN_HEADERS and body == ALIVE_TEXT
    time.sleep(0.2)
    assert fake_game.requests == []


def test_double_slash_is_no_liveness_test_but_a_page_with_one_slash(quorvane, fake_game):
    r = quorvane.get("//quorvane-test")
    assert r.body != ALIVE_TEXT
    assert fake_game.wait_for_requests(1, "/quorvane-test")[0].path == "/quorvane-test"
    r = quorvane.get("//main.php?a=1")
    assert fake_game.wait_for_requests(1, "/main.php")[0].query == "a=1"


def test_unreadable_request_gets_no_reply_and_the_server_goes_on(quorvane):
    assert quorvane.raw(b"GARBAGE\r\n\r\n", timeout=10) == b""
    assert any(l.startswith("recverror ") for l in quorvane.lines()), quorvane.describe()
    assert quorvane.get("/quorvane-test").body == ALIVE_TEXT


@pytest.mark.parametrize("host", ["attacker.example", "attacker.example:18481", "localhost.attacker.example",
                                  "127.0.0.1.nip.io", "127.0.0.2"])
def test_a_host_that_is_not_this_machines_loopback_is_refused(quorvane, fake_game, host):
    # What a web site that points its own name at 127.0.0.1 sends from the browser.
    for path in ("/main.php", "/custom-logs", "/quorvane-test"):
        status, headers, body = parse_raw_reply(
            quorvane.raw(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nCookie: PHPSESSID=abc\r\n\r\n".encode()))
        assert status == "HTTP/1.1 403 ", (path, status)
        assert named_headers(headers) == [("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache")]
        assert b"localhost, 127.0.0.1 or [::1]" in body
    assert fake_game.requests == []


def test_requests_for_the_loopback_or_without_a_host_are_served(quorvane, fake_game):
    hosts = [f"localhost:{quorvane.port}", "LOCALHOST", "127.0.0.1", f"[::1]:{quorvane.port}", None]
    for host in hosts:
        host_line = "" if host is None else f"Host: {host}\r\n"
        status, _, body = parse_raw_reply(quorvane.raw(f"GET /main.php HTTP/1.1\r\n{host_line}\r\n".encode()))
        assert status == "HTTP/1.1 200 " and b"You are at /main.php." in body, (host, status)
    assert len(fake_game.wait_for_requests(len(hosts), "/main.php")) == len(hosts)


def test_session_that_cannot_be_made_answers_500_and_the_server_goes_on(start_quorvane):
    # No channel can be made to a game address without a host, nor to an
    # "https:" one: the browser gets the reason, the console says it too.
    for server in ("no-such-address", "https://127.0.0.1:1/"):
        q = start_quorvane(env={"QUORVANE_SERVER": server})
        reply = q.raw(b"GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 500 "), reply
        assert b"\r\n\r\nError:\n\n" in reply, reply
        q.wait_for_line(r"^proxyError Some: .+", regex=True)
        assert q.get("/quorvane-test").body == ALIVE_TEXT


def game_connections(game, cookie_value):
    return {r.conn for r in game.requests if r.cookies.get("PHPSESSID") == cookie_value}


def test_sessions_are_keyed_by_the_game_cookie(quorvane, fake_game):
    a, b = fake_game.new_session(), fake_game.new_session()
    for sid in (a, b, a):
        r = quorvane.get("/main.php", headers={"Cookie": f"PHPSESSID={sid}"})
        assert r.status == 200, r.body
    fake_game.wait_for_requests(3, "/main.php")
    conns_a, conns_b = game_connections(fake_game, a), game_connections(fake_game, b)
    # Each session has channels of its own; a session reuses its page channel.
    assert conns_a and conns_b and not conns_a & conns_b
    page_a = {r.conn for r in fake_game.requests_to("/main.php") if r.cookies.get("PHPSESSID") == a}
    assert len(page_a) == 1


def test_requests_without_a_session_cookie_share_one_session(quorvane, fake_game):
    quorvane.get("/main.php")
    quorvane.get("/main.php", headers={"Cookie": "other=1"})
    quorvane.get("/main.php", headers={"Cookie": "PHPSESSID=aa; PHPSESSID=bb"})  # two values: no id
    conns = {r.conn for r in fake_game.wait_for_requests(3, "/main.php")}
    assert len(conns) == 1


def test_chat_requests_use_the_sessions_chat_channel(quorvane, fake_game):
    sid = fake_game.new_session()
    cookie = {"Cookie": f"PHPSESSID={sid}"}
    quorvane.get("/main.php", headers=cookie)
    r = quorvane.get("/newchatmessages.php?lasttime=0", headers=cookie)
    assert r.header("Content-Type") == "application/json; charset=UTF-8"
    (page,) = fake_game.wait_for_requests(1, "/main.php")
    (chat,) = fake_game.wait_for_requests(1, "/newchatmessages.php")
    assert page.conn != chat.conn


SAFARI = "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15"
CHROME = "Mozilla/5.0 (X11) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
WORKAROUND = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)"


@pytest.mark.parametrize("browser_agent,suffix", [
    (None, ""),
    ("Mozilla/5.0 (X11; Linux) Gecko/20100101 Firefox/120.0", ""),
    (SAFARI, WORKAROUND),
    (CHROME, ""),
    ("my safari browser", ""),  # the rule is case-sensitive
    ("", ""),  # an empty header still adds the blank
], ids=["none", "firefox", "safari", "chrome", "lowercase-safari", "empty"])
def test_user_agent_rule(quorvane, fake_game, browser_agent, suffix):
    headers = {} if browser_agent is None else {"User-Agent": browser_agent}
    if browser_agent is None:
        # http.client adds no User-Agent of its own; send the request raw to be sure.
        quorvane.raw(b"GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n")
    else:
        quorvane.get("/main.php", headers=headers)
    (r,) = fake_game.wait_for_requests(1, "/main.php")
    inner = platform_word() + ("" if browser_agent is None else " " + browser_agent)
    assert r.header("User-Agent") == f"{client_tag()} ({inner}){suffix}"


# ---- text logs ---------------------------------------------------------------------------------------

TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d*[1-9])? UTC"


def interval_lines(lines, label):
    """The start and end lines of the interval named `label`, as
    (index, padded time, depth mark) each. Other requests' threads may have
    intervals open, so the depth mark can be any."""
    start = re.compile(r"  \[(" + TIME + r" *) (:*)>\] " + re.escape(label))
    end = re.compile(r"  \[(" + TIME + r" *) (:*)<\] " + re.escape(label) + r" \( *\d+\.\dms\)")
    s = [(i, m.group(1), m.group(2)) for i, l in enumerate(lines) if (m := start.fullmatch(l))]
    e = [(i, m.group(1), m.group(2)) for i, l in enumerate(lines) if (m := end.fullmatch(l))]
    return s, e


# A login's and a change-password form's secrets, each value found nowhere else.
SECRETS = [("password", "hunter2"), ("oldpassword", "old-hunter"), ("newpassword", "new-hunter"),
           ("password2", "again-hunter")]


def test_page_worker_log_lines(quorvane, fake_game):
    quorvane.get("/main.php?x=1")
    quorvane.post("/inventory.php", "which=2&" + "&".join(f"{n}={v}" for n, v in SECRETS) + "&x=a+b%26c")
    quorvane.get("/newchatmessages.php?lasttime=0")
    fake_game.wait_for_requests(1, "/newchatmessages.php")
    downloaded = quorvane.wait_for_log_line("files-downloaded.txt", "inventory")
    lines = quorvane.log_lines("files-downloaded.txt")
    assert f'{printed_text("proxy:/main.php?x=1")}  Nothing' in lines
    assert downloaded.startswith(f'{printed_text("proxy:/inventory.php")}  Just [("which","2"),("password",')
    assert downloaded.endswith('),("x","a b&c")]')

    quorvane.wait_for_log_line("timing-log.txt", r"<\] creating response for: /inventory\.php ")
    timing = quorvane.log_lines("timing-log.txt")
    for uri in ("/main.php?x=1", "/inventory.php"):
        request_line = timing.index("request: " + uri)
        (s,), (e,) = interval_lines(timing, "creating response for: " + uri)
        assert request_line < s[0] < e[0]
        assert len(s[1]) == 35 and len(e[1]) == 35 and s[2] == e[2]

    # A chat request writes nothing there; secrets reach no log.
    for name in TEXT_LOGS:
        text = quorvane.log_text(name)
        assert all(v not in text for _, v in SECRETS), name
        if name in ("files-downloaded.txt", "timing-log.txt", "lua-log.txt"):
            assert "newchatmessages" not in text


def test_long_values_are_cut_in_the_text_logs_but_not_on_their_way(quorvane, fake_game):
    value = "v" * 200000
    before = {name: len(quorvane.log_text(name)) for name in TEXT_LOGS}
    r = quorvane.post("/echo.php", "a=" + value)
    assert r.status == 200
    (sent,) = fake_game.wait_for_requests(1, "/echo.php")
    assert sent.form == [("a", value)]  # the game gets it whole
    quorvane.wait_for_log_line("timing-log.txt", r"<\] creating response for: /echo\.php")
    quorvane.wait_for_log_line("http-log.txt", r"/echo\.php")
    downloaded = quorvane.wait_for_log_line("files-downloaded.txt", r"proxy:/echo\.php")
    # The printed form fields: their whole length is named after the cut.
    assert int(re.search(r"\.\.\.\[cut from (\d+) bytes\]$", downloaded).group(1)) > len(value), downloaded[-80:]
    for name in TEXT_LOGS:
        grown = len(quorvane.log_text(name)) - before[name]
        assert grown < 40 * 65536, (name, grown)  # a few dozen lines at most, each value cut at 64 KiB


def test_text_logs_are_appended_to_on_every_start(start_quorvane):
    first = start_quorvane()
    first.get("/main.php?run=1")
    first.wait_for_log_line("timing-log.txt", r"<\] creating response for: /main\.php\?run=1 ")
    first.stop()
    before = {name: first.log_text(name) for name in TEXT_LOGS}
    second = start_quorvane(workdir=first.workdir)
    second.get("/main.php?run=2")
    second.wait_for_log_line("timing-log.txt", r"<\] creating response for: /main\.php\?run=2 ")
    for name in TEXT_LOGS:
        assert second.log_text(name).startswith(before[name])
    assert "request: /main.php?run=1" in second.log_lines("timing-log.txt")
