"""The scripts shipped in scripts/: with them, the game's pages, form fields
and chat pass through the proxy unchanged, logged in or not; only the
intercept script's own fetch changes how a request's parameters are sent."""

import urllib.parse
from pathlib import Path

import pytest

from fakegame import Response, game_page

SHIPPED = {p.name: p.read_text() for p in (Path(__file__).resolve().parents[2] / "scripts").glob("*.lua")}


@pytest.fixture
def shipped(start_quorvane):
    return start_quorvane(scripts=SHIPPED)


@pytest.fixture(params=[True, False], ids=["logged-in", "logged-out"])
def cookie(request, fake_game):
    # Logged in, the shipped intercept script fetches the page itself.
    return {"Cookie": f"PHPSESSID={fake_game.new_session()}"} if request.param else {}


def page_bytes(title: str) -> bytes:
    return game_page(title, "").encode("latin-1").replace(b"</td>", bytes(range(1, 256)) + b"</td>", 1)


def test_all_seven_scripts_are_shipped():
    assert sorted(SHIPPED) == ["automate.lua", "chat.lua", "intercept.lua", "parselog.lua", "printer.lua",
                               "process-page.lua", "sendchat.lua"]


@pytest.mark.parametrize("target,params", [
    ("/plain.php", []),
    ("/plain.php?a=1&b=x+y&c=%26%23%3D&arr%5B%5D=z", [("a", "1"), ("b", "x y"), ("c", "&#="), ("arr[]", "z")]),
], ids=["no-query", "query"])
def test_a_page_passes_unchanged(shipped, fake_game, cookie, target, params):
    body = page_bytes("Plain")
    fake_game.route("/plain.php", Response(200, body, [("Content-Type", "text/html")]))
    r = shipped.get(target, headers=cookie)
    assert r.status == 200 and r.body == body, shipped.describe()
    (sent,) = fake_game.wait_for_requests(1, "/plain.php")
    assert sent.method == "GET" and sent.params == params
    assert not [l for l in shipped.lines() if "lua" in l or l.startswith(("Error", "Exception"))], shipped.describe()
    if cookie:  # the intercept script fetched it
        shipped.wait_for_log_line("lua-log.txt", r"< submit_page_func \S*/plain.php(\?\S*)?$")


def test_a_form_is_posted_unchanged(shipped, fake_game, cookie):
    body = page_bytes("Posted")
    fake_game.route("/inv.php", Response(200, body, [("Content-Type", "text/html")]))
    form = "which=3&name=a+b&note=%26%3D%25"
    r = shipped.post("/inv.php", form, headers=dict(cookie, **{"Content-Type": "application/x-www-form-urlencoded"}))
    assert r.status == 200 and r.body == body, shipped.describe()
    (sent,) = fake_game.wait_for_requests(1, "/inv.php")
    assert sent.method == "POST" and sent.form == [("which", "3"), ("name", "a b"), ("note", "&=%")]
    if cookie:
        shipped.wait_for_log_line("lua-log.txt", r"< submit_page_func \S*/inv.php$")


def test_chat_passes_unchanged(shipped, fake_game, cookie):
    r = shipped.get("/submitnewchat.php?graf=hello+there&pwd=x", headers=cookie)
    assert r.status == 200 and b"Sent: hello there" in r.body, r.body
    (sent,) = fake_game.wait_for_requests(1, "/submitnewchat.php")
    assert sent.param("graf") == "hello there"
    r = shipped.get("/newchatmessages.php?lasttime=0", headers=cookie)
    assert r.status == 200 and b'"delay":3000' in r.body, r.body


@pytest.mark.parametrize("setting,method,target,form,query,body", [
    # Logged in with automation on, the intercept script sends the request anew.
    (None, "GET", "/inv.php?b=x%20y&c", None, "b=x+y&c=", b""),
    (None, "POST", "/inv.php?q=1%20z", "a=b%20c", "", b"q=1+z&a=b+c"),
    # Switched off, address and query go on as they came; a form body is always encoded anew.
    ("no", "GET", "/inv.php?b=x%20y&c", None, "b=x%20y&c", b""),
    ("no", "POST", "/inv.php?q=1%20z", "a=b%20c", "q=1%20z", b"a=b+c"),
], ids=["get-automation", "post-automation", "get-no-automation", "post-no-automation"])
def test_what_the_shipped_intercept_changes(shipped, fake_game, setting, method, target, form, query, body):
    cookie = {"Cookie": f"PHPSESSID={fake_game.new_session()}"}
    if setting is not None:
        settings = urllib.parse.urlencode({"action": "set state", "stateset": "character",
                                           "name": "run automation scripts", "value": setting})
        assert shipped.post("/custom-settings?pwd=" + fake_game.character["pwd"], settings,
                            headers=cookie).body == b"Empty page."
    fake_game.route("/inv.php", Response(200, page_bytes("Inv"), [("Content-Type", "text/html")]))
    r = shipped.post(target, form, headers=cookie) if method == "POST" else shipped.get(target, headers=cookie)
    assert r.status == 200, shipped.describe()
    (sent,) = fake_game.wait_for_requests(1, "/inv.php")
    assert (sent.method, sent.query, sent.body) == (method, query, body)
