"""The request pipeline seen from the browser, the console, the game and the
play log: the page road with its scripts, the special pages behind the pwd
check, the login over HTTP and HTTPS, and the chat requests."""

import bz2
import hashlib
import shutil
import socket
import sqlite3
import threading
import time
import urllib.parse

import pytest

from fakegame import FakeGame, Response, game_page, redirect
from support import PASS_THROUGH_SCRIPTS

HTML_HEADERS = [("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache")]
JSON_HEADERS = [("Content-Type", "application/json; charset=UTF-8"), ("Cache-Control", "no-cache")]
CANT_READ_STATE = ("Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
                   "noncombat, and don't log in while in valhalla!")
RED = '<pre style="color: red">'

# Each script leaves its mark, so a page shows which steps it went through.
MARKING = {
    "process-page.lua": "return function(p) return p.text .. '<!--processed-->' end\n",
    "printer.lua": "return function(p) return p.text .. '<!--printed-->' end\n",
    "automate.lua": "return function(p) return p.text .. '<!--automated-->' end\n",
    "intercept.lua": (
        "return function(p)\n"
        "  local params = loadstring(parse_table_string(p.raw_input_params))()\n"
        "  if #params == 0 then params = nil end\n"
        "  local text, uri = submit_page(p.request_type, p.requestpath, params)\n"
        "  return text .. '<!--intercepted-->', uri\n"
        "end\n"
    ),
    "chat.lua": PASS_THROUGH_SCRIPTS["chat.lua"],
    "sendchat.lua": PASS_THROUGH_SCRIPTS["sendchat.lua"],
}
FAILING = "return function(p) error('broken on purpose') end\n"


def scripts(**changes):
    """The marking scripts with some replaced (keys: file names with "_" for "-" and no ".lua")."""
    out = dict(MARKING)
    for key, text in changes.items():
        out[key.replace("_", "-") + ".lua"] = text
    return out


def named(headers, names=("Content-Type", "Cache-Control")):
    return [(n, v) for n, v in headers if n in names]


def marks(body: bytes) -> list:
    return [m for m in ("processed", "intercepted", "automated", "printed") if f"<!--{m}-->".encode() in body]


@pytest.fixture
def session(fake_game):
    """A logged-in game session: the browser's Cookie header for it."""
    sid = fake_game.new_session()
    return {"Cookie": f"PHPSESSID={sid}"}


def pwd(game) -> str:
    return game.character["pwd"]


def set_state(q, game, cookie, name, value, stateset="character"):
    body = urllib.parse.urlencode({"action": "set state", "stateset": stateset, "name": name, "value": value})
    return q.post("/custom-settings?pwd=" + pwd(game), body, headers=cookie)


# ---- the page road -----------------------------------------------------------------------


@pytest.mark.parametrize("logged_in", [False, True], ids=["plain-fetch", "through-intercept"])
def test_page_is_relayed_byte_for_byte_as_html_without_caching(start_quorvane, fake_game, session, logged_in):
    body = game_page("Bytes", "").encode("latin-1").replace(b"</td>", bytes(range(256)) + b"</td>", 1)
    fake_game.route("/bytes.php", Response(200, body, [("Content-Type", "text/html"), ("X-Game", "1"),
                                                       ("Cache-Control", "max-age=600")]))
    q = start_quorvane()  # pass-through scripts
    r = q.get("/bytes.php?a=1", headers=session if logged_in else {})
    assert r.status == 200
    assert r.body == body
    assert named(r.headers, ("Content-Type", "Cache-Control", "X-Game")) == HTML_HEADERS
    (sent,) = fake_game.wait_for_requests(1, "/bytes.php")
    assert sent.query == "a=1"


@pytest.mark.parametrize("road,expected", [
    ("logged-in", ["processed", "intercepted", "automated", "printed"]),
    ("automation-off", ["processed", "printed"]),
    ("logged-out", ["processed", "printed"]),
])
def test_automation_runs_only_while_state_is_readable_and_not_switched_off(start_quorvane, fake_game, session,
                                                                           road, expected):
    q = start_quorvane(scripts=MARKING)
    cookie = {} if road == "logged-out" else session
    if road == "automation-off":
        r = set_state(q, fake_game, cookie, "run automation scripts", "no")
        assert r.body == b"Empty page.<!--printed-->"
    r = q.get("/main.php", headers=cookie)
    assert r.status == 200 and b"You are at /main.php." in r.body
    assert marks(r.body) == expected
    if road == "logged-out":
        assert any(l.startswith("loadstate exception: ") for l in q.lines()), q.describe()
    if road == "automation-off":
        # An empty value removes the setting: automation is allowed again.
        assert set_state(q, fake_game, cookie, "run automation scripts", "").body == b"Empty page.<!--printed-->"
        assert marks(q.get("/main.php", headers=cookie).body) == ["processed", "intercepted", "automated", "printed"]


def test_login_page_without_a_body_takes_the_normal_road(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=MARKING)
    r = q.get("/login.php", headers=session)
    assert r.status == 200 and b"name=loginname" in r.body
    assert marks(r.body) == ["processed", "intercepted", "automated", "printed"]
    assert not any(l.startswith("Logging in") for l in q.lines())


@pytest.mark.parametrize("failing,logged_in,console,page_base,unmarked", [
    ("intercept", True, "intercept.lua error: ", b"{ No page loaded. }", ["automated", "printed"]),
    ("process_page", False, "Error processing page[/main.php]: ", b"You are at /main.php.", ["printed"]),
    ("automate", True, "automate.lua error: ", b"You are at /main.php.", ["printed"]),
    ("printer", True, None, b"You are at /main.php.", ["printed"]),
], ids=["intercept", "process-page", "automate", "printer"])
def test_script_failure_gives_red_block_and_console_line(start_quorvane, fake_game, session, failing, logged_in,
                                                         console, page_base, unmarked):
    q = start_quorvane(scripts=scripts(**{failing: FAILING}))
    r = q.get("/main.php", headers=session if logged_in else {})
    assert r.status == 200
    assert named(r.headers) == HTML_HEADERS
    script = failing.replace("_", "-") + ".lua"
    assert (RED + script + " error: ").encode() in r.body, r.body
    assert b"broken on purpose" in r.body and page_base in r.body
    assert not set(marks(r.body)) & set(unmarked)
    lines = q.lines()
    if console is None:
        assert not any(script in l for l in lines), q.describe()
    else:
        assert any(l.startswith(console) for l in lines), q.describe()


@pytest.mark.parametrize("failing,call", [
    ("printer", "quorvane_log_time_interval('x')"),
    ("process_page", "quorvane_log_time_interval(5)"),
    ("printer", "table_to_json()"),
], ids=["printer-label-only", "process-page-number-only", "printer-no-value"])
def test_a_wrong_call_from_a_script_fails_that_page_and_the_program_goes_on(start_quorvane, fake_game, session,
                                                                           failing, call):
    q = start_quorvane(scripts=scripts(**{failing: f"return function(p) {call} return p.text end\n"}))
    r = q.get("/main.php", headers=session)
    assert r.status == 200
    script = failing.replace("_", "-") + ".lua"
    assert (RED + script + " error: ").encode() in r.body, r.body
    assert b"bad argument #" in r.body and b"You are at /main.php." in r.body
    assert q.get("/quorvane-test").body == b"Quorvane is alive."


def test_unreachable_game_gives_the_page_processing_placeholder(start_quorvane, fake_game):
    q = start_quorvane(scripts=MARKING, env={"QUORVANE_SERVER": "http://127.0.0.1:1/"})
    r = q.get("/main.php")
    assert r.status == 200
    assert r.body.startswith((RED + "process-page.lua exception: ").encode())
    assert r.body.endswith(b"{ Quorvane page processing. }")
    assert marks(r.body) == []
    assert any(l.startswith("Exception while processing page[/main.php]: ") for l in q.lines()), q.describe()


def test_logout_stores_the_state_copy_before_the_logout_is_forwarded(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=MARKING)
    q.get("/logout.php", headers=session)
    fake_game.wait_for_requests(1, "/logout.php")
    paths = [(r.path, r.method, r.param("action")) for r in fake_game.requests]
    store = paths.index(("/actionbar.php", "POST", "set"))
    assert store < paths.index(("/logout.php", "GET", None))
    copy = fake_game.actionbar["quorvane state"]
    assert copy["character"]["name"] == "Testchar"
    assert copy["timestamp"] == {"turnsplayed": "1234"}


# ---- the play log ------------------------------------------------------------------------------


def play_log_rows(q, name="Testchar", ascension=4, n=1, timeout=10.0):
    """The rows of the play log, read from a plain copy of the file so that the
    reader never holds a lock the program's writer would meet."""
    path = q.basedir / "logs" / "raw" / f"{name}-{ascension}.ascension-log.sqlite3"
    copy = q.basedir / "pageloads-copy.sqlite3"
    deadline = time.monotonic() + timeout
    while True:
        rows = []
        if path.exists():
            shutil.copyfile(path, copy)
            db = sqlite3.connect(copy)
            db.row_factory = sqlite3.Row
            try:
                rows = db.execute("SELECT * FROM pageloads ORDER BY idx").fetchall()
            except sqlite3.DatabaseError:
                rows = []  # copied in the middle of a write: try again
            finally:
                db.close()
        if len(rows) >= n:
            return rows
        if time.monotonic() > deadline:
            raise AssertionError(f"no {n} rows in {path}; {q.describe()}")
        time.sleep(0.05)


def test_page_load_rows_record_the_page_as_the_game_sent_it(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=MARKING)
    sid = session["Cookie"].split("=", 1)[1]
    # The plain road: the settings page itself passes no page through the processor.
    set_state(q, fake_game, session, "run automation scripts", "no")
    q.get("/main.php?x=1", headers=session)
    q.post("/inventory.php", "which=2&password=hunter2&oldpassword=old&newpassword=new&password2=new"
           "&user_password_confirm=&compass=north", headers=session)
    rows = play_log_rows(q, n=2)
    assert len(rows) == 2
    # Each row has a thread of its own, so the two may reach the play log in either order.
    assert sorted(r["idx"] for r in rows) == [1, 2]
    first, second = sorted(rows, key=lambda r: r["requestedurl"] != "/main.php?x=1")
    assert first["requestedurl"] == "/main.php?x=1"
    assert first["retrievedurl"].endswith("/main.php?x=1")
    assert first["parameters"] is None
    assert first["sessionid"] == hashlib.md5(sid.encode()).hexdigest()
    assert "You are at /main.php." in first["pagetext"] and "<!--" not in first["pagetext"]
    for col in ("statusbefore", "statusafter"):
        assert '"name":"Testchar"' in first[col]
    for col in ("statebefore", "stateafter"):
        assert first[col].startswith('[("character",fromList [("run automation scripts","no")]),("ascension",fromList [')
    assert first["time"]
    assert second["requestedurl"] == "/inventory.php"
    # Only the filled password fields are hidden: the log parser reads the other values back.
    assert second["parameters"] == ('[("which","2"),("password","********"),("oldpassword","********"),'
                                    '("newpassword","********"),("password2","********"),'
                                    '("user_password_confirm",""),("compass","north")]')



def test_no_rows_without_readable_state(start_quorvane, fake_game):
    q = start_quorvane(scripts=MARKING)
    q.get("/main.php")
    q.wait_for_line("State invalid while logging and trying to get session state")
    # A failing status prefetch is left to the cell's readers: no line of its own.
    assert not [l for l in q.lines() if l.startswith("status retrieval connection error")], q.describe()
    assert not (q.basedir / "logs" / "raw").exists() or not list((q.basedir / "logs" / "raw").iterdir())


# ---- special pages ------------------------------------------------------------------------------

CLEARED = b"Cleared Lua script cache."
INVALID = b"Invalid pwd field"


@pytest.mark.parametrize("query,body,answer", [
    ("", None, INVALID),
    ("?pwd=wrong", None, INVALID),
    ("?pwd=0123456789ABCDEF0123456789ABCDEF", None, INVALID),  # case matters
    ("?pwd={pwd}", None, CLEARED),
    ("", "pwd={pwd}", CLEARED),
    ("?pwd=wrong", "pwd={pwd}", INVALID),  # the query's value is the one found
    ("?pwd={pwd}", "pwd=wrong", CLEARED),
], ids=["missing", "wrong", "other-case", "right-query", "right-body", "wrong-query-right-body",
        "right-query-wrong-body"])
def test_pwd_check(start_quorvane, fake_game, session, query, body, answer):
    q = start_quorvane(scripts=MARKING)
    path = "/custom-clear-lua-script-cache" + query.format(pwd=pwd(fake_game))
    if body is None:
        r = q.get(path, headers=session)
    else:
        r = q.post(path, body.format(pwd=pwd(fake_game)), headers=session)
    assert (r.status, r.body) == (200, answer)
    assert named(r.headers) == HTML_HEADERS
    assert fake_game.requests_to("/custom-clear-lua-script-cache") == []


@pytest.mark.parametrize("path", ["/custom-logs", "/custom-settings", "/quorvane-automation-script"])
def test_every_special_page_is_behind_the_pwd_check(start_quorvane, fake_game, session, path):
    q = start_quorvane(scripts=scripts(intercept=FAILING))
    r = q.get(path + "?pwd=wrong&action=set+state&stateset=character&name=x&value=y", headers=session)
    assert (r.status, r.body) == (200, INVALID)
    assert fake_game.requests_to(path) == []


def test_clearing_the_script_cache_sets_scripts_up_again(start_quorvane, fake_game, session):
    counting = "return function(p) n = (n or 0) + 1; return p.text .. '<!--n=' .. n .. '-->' end\n"
    q = start_quorvane(scripts=scripts(printer=counting))
    assert b"<!--n=1-->" in q.get("/main.php", headers=session).body
    assert b"<!--n=2-->" in q.get("/main.php", headers=session).body
    assert q.get("/custom-clear-lua-script-cache?pwd=" + pwd(fake_game), headers=session).body == CLEARED
    assert b"<!--n=1-->" in q.get("/main.php", headers=session).body


def test_custom_logs_lists_the_play_logs_unprinted(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=MARKING)
    set_state(q, fake_game, session, "run automation scripts", "no")
    q.get("/main.php", headers=session)
    play_log_rows(q)
    r = q.get("/custom-logs?pwd=" + pwd(fake_game), headers=session)
    assert r.status == 200 and named(r.headers) == HTML_HEADERS
    # The page of the play-log module, with the checked pwd in its links.
    assert b"<tr><td>Testchar</td><td><a href=" in r.body, r.body
    assert b"which=Testchar-4" in r.body and pwd(fake_game).encode() in r.body
    assert b"<!--printed-->" not in r.body
    assert fake_game.requests_to("/custom-logs") == []


@pytest.mark.parametrize("form,status,body", [
    ({}, 200, b"Empty page.<!--printed-->"),
    ({"action": "set state", "stateset": "character", "name": "x"}, 200, b"Empty page.<!--printed-->"),
    ({"action": "drop"}, 500, b"Error:\n\nInternalError \"Custom settings action not recognized: drop\""),
])
def test_custom_settings_actions(start_quorvane, fake_game, session, form, status, body):
    q = start_quorvane(scripts=MARKING)
    r = q.post("/custom-settings?pwd=" + pwd(fake_game), urllib.parse.urlencode(form) or "x=1", headers=session)
    assert (r.status, r.body) == (status, body)


def test_automation_script_page(start_quorvane, fake_game, session):
    own = ("return function(p) return 'automation page ' .. p.requestpath .. ' ' .. p.request_type, "
           "'/somewhere.php' end\n")
    q = start_quorvane(scripts=scripts(intercept=own))
    path = "/quorvane-automation-script?pwd=" + pwd(fake_game)
    r = q.get(path, headers=session)
    assert r.body == b"automation page /quorvane-automation-script GET<!--printed-->"
    set_state(q, fake_game, session, "run automation scripts", "no")
    r = q.get(path, headers=session)
    assert r.body == (b"Automation is currently disabled (scripts are not allowed to download pages). "
                      b"Go to the quorvane settings to change it.")
    assert fake_game.requests_to("/quorvane-automation-script") == []


def test_failing_automation_script_page_is_still_printed(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=scripts(intercept=FAILING))
    r = q.get("/quorvane-automation-script?pwd=" + pwd(fake_game), headers=session)
    assert r.body.startswith((RED + "intercept.lua error: ").encode())
    assert r.body.endswith(b"{ Quorvane automation script. }<!--printed-->")
    assert any(l.startswith("intercept.lua error: ") for l in q.lines())


@pytest.mark.parametrize("redirect_to", [None, "/fight.php", "/choice.php"], ids=["own-answer", "fight", "choice"])
def test_special_page_while_state_is_unreadable_is_fetched_from_the_game(start_quorvane, fake_game, redirect_to):
    if redirect_to:
        fake_game.route("/custom-settings", redirect(redirect_to))
    q = start_quorvane(scripts=MARKING)
    r = q.get("/custom-settings?pwd=whatever&action=set+state&stateset=character&name=x&value=y")
    assert r.status == 200
    q.wait_for_line(CANT_READ_STATE)
    assert fake_game.wait_for_requests(1, "/custom-settings")[0].query.startswith("pwd=whatever")
    if redirect_to:
        assert RED.encode() + b"Error: quorvane can" in r.body, r.body
        assert b"You are at " + redirect_to.encode() in r.body
        assert marks(r.body) == ["processed"]  # not printed
    else:
        assert RED.encode() not in r.body
        assert b"You are at /custom-settings." in r.body
        assert marks(r.body) == ["processed", "printed"]


# ---- login ------------------------------------------------------------------------------------


@pytest.mark.parametrize("password", ["password=", "password=&password=x"],  # the first one decides
                         ids=["empty-password", "first-password-empty"])
def test_login_over_http_with_an_empty_password(start_quorvane, fake_game, password):
    q = start_quorvane(scripts=MARKING)
    r = q.post("/login.php", "loggingin=Yup.&loginname=Testchar&" + password,
               headers={"Cookie": "PHPSESSID=oldbrowsercookie"})
    assert r.status == 302, (r.body, q.describe())
    (sent,) = fake_game.requests_to("/login.php")
    assert not sent.tls and sent.method == "POST" and sent.header("Cookie") is None
    sid = list(fake_game.sessions)[-1]
    names = [n for n, _ in r.headers]
    assert r.header("Set-Cookie") == f"PHPSESSID={sid}; path=/"
    assert r.header("Location") == "game.php"
    assert names.index("Set-Cookie") < names.index("Location") < names.index("Content-Type")
    assert named(r.headers) == HTML_HEADERS
    lines = q.lines()
    assert "Logging in..." in lines and "Logging in over https..." not in lines
    assert "Logging in as Testchar (ascension 4)" in lines
    assert "  loaded settings: nothing" in lines
    assert 'Login fetch "/login.php", gave "/main.php"' in lines
    assert sid not in q.console(), q.describe()  # the cookie never reaches the console
    # The status and state were read with the new cookie.
    assert any(r_.path == "/api.php" and r_.cookies.get("PHPSESSID") == sid for r_ in fake_game.requests)


def test_login_reads_the_new_characters_status_not_the_cached_one(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=MARKING)
    q.get("/main.php", headers=session)  # caches Testchar's status in the session
    q.wait_for_line("DB:retrieved name=Testchar")
    fake_game.wait_for_requests(2, "/api.php")  # the status check and the page's status prefetch
    time.sleep(0.2)
    fake_game.character = dict(fake_game.character, name="Otherchar", ascensions="7")
    r = q.post("/login.php", "loginname=Otherchar&password=", headers=session)
    assert r.status == 302 and r.header("Location") == "game.php"
    assert "Logging in as Otherchar (ascension 8)" in q.lines(), q.describe()


def old_play_log(q, name, ascension):
    d = q.basedir / "logs" / "raw"
    d.mkdir(parents=True, exist_ok=True)
    path = d / f"{name}-{ascension}.ascension-log.sqlite3"
    if not path.exists():
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE pageloads(idx INTEGER PRIMARY KEY, pagetext TEXT)")
        db.execute("INSERT INTO pageloads(pagetext) VALUES('old page')")
        db.commit()
        db.close()
    return path


def test_login_compresses_finished_play_logs_but_not_one_still_open(start_quorvane, fake_game, session):
    q = start_quorvane(scripts=MARKING)
    finished = old_play_log(q, "Testchar", 2)
    plain = finished.read_bytes()
    # Ascension 3 is played in this run, so its play log is open in its worker.
    fake_game.character = dict(fake_game.character, ascensions="2")
    set_state(q, fake_game, session, "run automation scripts", "no")
    q.get("/main.php", headers=session)
    open_log = q.basedir / "logs" / "raw" / "Testchar-3.ascension-log.sqlite3"
    play_log_rows(q, ascension=3)
    fake_game.character = dict(fake_game.character, ascensions="3")
    r = q.post("/login.php", "loginname=Testchar&password=", headers=session)
    assert r.status == 302
    compressed = finished.with_name(finished.name + ".bz2")
    deadline = time.monotonic() + 15
    while finished.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not finished.exists() and bz2.decompress(compressed.read_bytes()) == plain, q.describe()
    time.sleep(0.5)
    assert open_log.exists() and not open_log.with_name(open_log.name + ".bz2").exists()


def test_login_without_a_cookie_from_the_game_shows_its_page(start_quorvane, fake_game):
    fake_game.accept_password = "right"
    q = start_quorvane(scripts=MARKING)
    r = q.post("/login.php", "loginname=Testchar&password=", headers={})
    assert r.status == 200 and b"Login failed." in r.body and r.body.endswith(b"<!--printed-->")
    lines = q.lines()
    assert "Error: No cookie from logging in!" in lines
    assert any(l.startswith("  url: ") for l in lines)
    assert not any(l.startswith("Logging in as") for l in lines)


def test_login_is_forwarded_even_while_state_is_unreadable(start_quorvane, fake_game):
    q = start_quorvane(scripts=MARKING)
    r = q.post("/login.php", "loginname=Testchar&password=")
    assert r.status == 302
    assert CANT_READ_STATE not in q.lines()


class TlsRelay:
    """127.0.0.1:443 relayed byte for byte to a TLS fake game (the login goes to
    port 443 of the game's host whatever its port)."""

    def __init__(self, target_port: int):
        self.target = target_port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        for attempt in range(20):  # another test run may hold the port for a moment
            try:
                self.sock.bind(("127.0.0.1", 443))
                break
            except OSError:
                if attempt == 19:
                    self.sock.close()
                    raise
                time.sleep(0.25)
        self.sock.listen()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                a, _ = self.sock.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.target))
            for x, y in ((a, b), (b, a)):
                threading.Thread(target=self._pipe, args=(x, y), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept, which frees the port
        except OSError:
            pass
        self.sock.close()


@pytest.fixture
def tls_game(fake_game, tmp_path):
    game = FakeGame(tls=True, cert_dir=str(tmp_path)).start()
    game.sessions = fake_game.sessions  # one account database for both
    try:
        relay = TlsRelay(game.port)
    except OSError as e:
        game.stop()
        pytest.skip(f"port 443 is not available for the TLS login: {e}")
    yield game
    relay.close()
    game.stop()


@pytest.mark.parametrize("form", ["loginname=Testchar&password=secret", "loginname=Testchar",
                                  "loginname=Testchar&password=secret&password="],
                         ids=["password", "no-password-field", "first-password-filled"])
def test_login_over_https(start_quorvane, fake_game, tls_game, form):
    q = start_quorvane(scripts=MARKING, env={"SSL_CERT_FILE": tls_game.ca_file})
    r = q.post("/login.php", form)
    assert r.status == 302, (r.body, q.describe())
    (sent,) = tls_game.requests_to("/login.php")
    assert sent.tls and sent.header("Cookie") is None
    assert fake_game.requests_to("/login.php") == []  # nothing in the clear
    sid = list(fake_game.sessions)[-1]
    assert r.header("Set-Cookie") == f"PHPSESSID={sid}; path=/"
    assert [v for n, v in r.headers if n == "Location"] == ["game.php"]  # the game's own is not returned
    lines = q.lines()
    assert "Logging in over https..." in lines and "Logging in as Testchar (ascension 4)" in lines
    assert sid not in q.console()


def test_https_login_without_a_cookie(start_quorvane, fake_game, tls_game):
    tls_game.accept_password = "right"
    q = start_quorvane(scripts=MARKING, env={"SSL_CERT_FILE": tls_game.ca_file})
    r = q.post("/login.php", "loginname=Testchar&password=wrong")
    assert r.status == 200 and b"Login failed." in r.body
    assert "Error: No cookie from logging in!" in q.lines()


# ---- chat ------------------------------------------------------------------------------------------


SENDCHAT_LOCAL = ("return function(p)\n"
                  "  if p.raw_input_params:find('/local', 1, true) then return '{\"output\":\"answered here\"}' end\n"
                  "  return ''\n"
                  "end\n")


@pytest.mark.parametrize("graf,sendchat,local", [
    ("/local", SENDCHAT_LOCAL, True),
    ("hello", SENDCHAT_LOCAL, False),
    ("hello", FAILING, False),
], ids=["answered-locally", "empty-answer-forwards", "failure-forwards"])
def test_sendchat(start_quorvane, fake_game, session, graf, sendchat, local):
    q = start_quorvane(scripts=scripts(sendchat=sendchat))
    r = q.get("/submitnewchat.php?graf=" + urllib.parse.quote(graf) + "&pwd=x", headers=session)
    assert r.status == 200 and named(r.headers) == JSON_HEADERS
    if local:
        assert r.body == b'{"output":"answered here"}'
        time.sleep(0.3)
        assert fake_game.requests_to("/submitnewchat.php") == []
    else:
        assert b"Sent: hello" in r.body
        (sent,) = fake_game.wait_for_requests(1, "/submitnewchat.php")
        assert sent.param("graf") == "hello"
    if sendchat is FAILING:
        assert any(l.startswith("sendchat error: ") for l in q.lines()), q.describe()


@pytest.mark.parametrize("chat,rewritten", [
    ("return function(p) return (p.text:gsub('3000', '1234')) end\n", True),
    (FAILING, False),
], ids=["rewritten", "failure-keeps-the-answer"])
@pytest.mark.parametrize("logged_in", [True, False], ids=["logged-in", "logged-out"])
def test_chat_poll(start_quorvane, fake_game, session, chat, rewritten, logged_in):
    q = start_quorvane(scripts=scripts(chat=chat))
    r = q.get("/newchatmessages.php?lasttime=0", headers=session if logged_in else {})
    assert r.status == 200 and named(r.headers) == JSON_HEADERS
    assert (b'"delay":1234' in r.body) == rewritten and (b'"delay":3000' in r.body) == (not rewritten)
    if not rewritten:
        assert any(l.startswith("chat error: ") for l in q.lines()), q.describe()


def test_favicon_comes_from_the_game_as_json(quorvane, fake_game):
    r = quorvane.get("/favicon.ico")
    assert r.status == 200
    assert r.body == b"\x00\x00\x01\x00\x01\x00fakeicon"
    assert named(r.headers) == JSON_HEADERS


def test_chat_is_answered_while_a_slow_page_request_runs(start_quorvane, fake_game, session):
    q = start_quorvane()
    fake_game.faults.delay = 3.0
    fake_game.faults.paths = {"/slow.php"}
    page = {}
    t = threading.Thread(target=lambda: page.setdefault("r", q.get("/slow.php", headers=session)))
    t.start()
    fake_game.wait_for_requests(1, "/slow.php")
    started = time.monotonic()
    r = q.get("/newchatmessages.php?lasttime=0", headers=session)
    assert r.status == 200 and time.monotonic() - started < 2.0
    assert t.is_alive()  # the page is still waiting for the game
    t.join(10)
    assert page["r"].status == 200
