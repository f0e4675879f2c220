"""The fake game server itself: the end-to-end tests rely on its keep-alive,
pipelining, request log, canned pages and fault switches."""

import http.client
import json
import socket
import time

import pytest

from fakegame import MAIN_CONTENT_MARKER, PAGE_END, Response


def read_responses(sock, n, timeout=5.0):
    """Read `n` Content-Length framed responses from a raw socket."""
    sock.settimeout(timeout)
    f = sock.makefile("rb")
    out = []
    for _ in range(n):
        status = int(f.readline().split()[1])
        headers = []
        while (line := f.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        length = int(next(v for k, v in headers if k.lower() == "content-length"))
        out.append((status, headers, f.read(length)))
    return out


def test_pipelined_requests_are_answered_in_order_on_one_connection(fake_game):
    reqs = b"".join(
        f"GET /echo.php?n={i} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for i in range(3)
    ) + b"POST /echo.php?n=3 HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\na=1&b=2"
    with socket.create_connection(("127.0.0.1", fake_game.port)) as s:
        s.sendall(reqs)  # all four in one write, before any answer
        got = read_responses(s, 4)
    echoed = [json.loads(body) for _, _, body in got]
    assert [e["query"] for e in echoed] == ["n=0", "n=1", "n=2", "n=3"]
    assert {e["conn"] for e in echoed} == {echoed[0]["conn"]}
    assert [e["index"] for e in echoed] == [0, 1, 2, 3]
    assert echoed[3]["body"] == "a=1&b=2"


def test_keep_alive_and_request_log(fake_game):
    c = http.client.HTTPConnection("127.0.0.1", fake_game.port, timeout=5)
    c.request("GET", "/main.php?x=1&y=two%20words", headers={"Cookie": "PHPSESSID=abc; other=1", "X-Test": "v"})
    r1 = c.getresponse().read()
    c.request("POST", "/inventory.php", body=b"which=2&pwd=p%26q", headers={"Content-Type": "application/x-www-form-urlencoded"})
    c.getresponse().read()
    c.close()
    a, b = fake_game.wait_for_requests(2)
    assert MAIN_CONTENT_MARKER in r1.decode() and r1.decode().endswith(PAGE_END)
    assert (a.method, a.path, a.query) == ("GET", "/main.php", "x=1&y=two%20words")
    assert a.params == [("x", "1"), ("y", "two words")]
    assert a.header("x-test") == "v" and a.cookies == {"PHPSESSID": "abc", "other": "1"}
    assert (b.method, b.body, b.form) == ("POST", b"which=2&pwd=p%26q", [("which", "2"), ("pwd", "p&q")])
    assert a.conn == b.conn and (a.index, b.index) == (0, 1)


@pytest.mark.parametrize("target,path", [
    ("http://www.example.invalid/api.php?what=status", "/api.php"),  # as sent to an upstream proxy
    ("//quorvane-test", "//quorvane-test"),  # kept as sent, not folded
])
def test_request_targets_are_logged_as_sent(fake_game, target, path):
    with socket.create_connection(("127.0.0.1", fake_game.port)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        read_responses(s, 1)
    (r,) = fake_game.wait_for_requests(1)
    assert (r.target, r.path) == (target, path)


def test_login_api_and_actionbar(fake_game):
    c = http.client.HTTPConnection("127.0.0.1", fake_game.port, timeout=5)
    c.request("POST", "/login.php", body=b"loginname=Testchar&password=&loggingin=Yup.",
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    assert r.status == 302 and r.getheader("Location") == "main.php"
    cookie = r.getheader("Set-Cookie")
    sid = cookie.split(";")[0].split("=", 1)[1]
    assert cookie.startswith("PHPSESSID=") and sid in fake_game.sessions

    c.request("GET", "/api.php?what=status,inventory&for=quorvane+x+by+Orvelt&format=json")
    api = json.loads(c.getresponse().read())
    st = api["status"]
    assert (st["name"], st["ascensions"], st["daysthisrun"], st["turnsplayed"]) == ("Testchar", "3", "5", "1234")
    assert len(st["pwd"]) == 32 and api["inventory"] == {"1": "3", "7": "2"}

    c.request("GET", "/api.php?what=item&id=7&format=json")
    assert json.loads(c.getresponse().read())["name"] == "ten-leaf clover"

    bar = {"pages": [], "quorvane state": {"character": {"a": "1"}}}
    c.request("POST", "/actionbar.php", body=f"action=set&for=x&format=json&bar={json.dumps(bar)}".encode(),
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    c.getresponse().read()
    c.request("GET", "/actionbar.php?action=fetch&for=x&format=json")
    assert json.loads(c.getresponse().read()) == bar
    c.close()


def test_require_login_redirects_strangers_only(fake_game):
    fake_game.require_login = True
    sid = fake_game.new_session()
    c = http.client.HTTPConnection("127.0.0.1", fake_game.port, timeout=5)
    for cookie, status in [(None, 302), ("PHPSESSID=" + sid, 200), ("PHPSESSID=0000", 302)]:
        c.request("GET", "/api.php?what=status", headers={"Cookie": cookie} if cookie else {})
        r = c.getresponse()
        r.read()
        assert r.status == status, cookie
    c.close()


def test_chat_endpoints_and_routes(fake_game):
    fake_game.route("/custom.php", Response(201, "made", [("X-A", "1"), ("X-A", "2")], reason="Made It"))
    c = http.client.HTTPConnection("127.0.0.1", fake_game.port, timeout=5)
    c.request("GET", "/submitnewchat.php?pwd=x&graf=%2Fwhois+Some+One")
    out = json.loads(c.getresponse().read())["output"]
    assert '<a target=mainpane href="showplayer.php?who=1234567">' in out
    c.request("GET", "/newchatmessages.php?lasttime=0")
    assert json.loads(c.getresponse().read())["msgs"] == []
    c.request("GET", "/custom.php")
    r = c.getresponse()
    assert (r.status, r.reason, r.read()) == (201, "Made It", b"made")
    assert [v for n, v in r.getheaders() if n == "X-A"] == ["1", "2"]
    c.close()


# ---- fault switches ------------------------------------------------------------------


def one_exchange(port, path="/main.php", timeout=5.0, keep_alive=False):
    """One request; reads until the server closes, resets or goes silent."""
    conn = "" if keep_alive else "Connection: close\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{conn}\r\n".encode())
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            return data, "reset"
        except socket.timeout:
            return data, "timeout"
        return data, "closed"


def test_fault_garbage_status_line(fake_game):
    fake_game.faults.garbage_status = True
    data, how = one_exchange(fake_game.port)
    assert (data, how) == (b"GARBAGE NOT HTTP\r\n\r\n", "closed")


def test_fault_reset_mid_body(fake_game):
    fake_game.faults.reset_mid_body = True
    data, how = one_exchange(fake_game.port)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
    assert how == "reset" and 0 < len(body) < length


def test_fault_connection_close_on_every_reply(fake_game):
    fake_game.faults.connection_close = True
    data, how = one_exchange(fake_game.port, keep_alive=True)  # closed by the server all the same
    assert how == "closed" and b"\r\nConnection: close\r\n" in data and data.endswith(PAGE_END.encode())


def test_fault_never_reply_holds_until_released(fake_game):
    fake_game.faults.never_reply = True
    with socket.create_connection(("127.0.0.1", fake_game.port), timeout=0.3) as held:
        held.sendall(b"GET /main.php HTTP/1.1\r\nHost: x\r\n\r\n")
        with pytest.raises(socket.timeout):
            held.recv(100)
        fake_game.faults.never_reply = False
        data, how = one_exchange(fake_game.port, timeout=2)
        assert how == "closed" and data.startswith(b"HTTP/1.1 200 OK")  # the held one blocks nobody else
        fake_game.release()
        held.settimeout(2)
        assert held.recv(100) == b""  # closed without an answer
    fake_game.faults.never_reply = True
    data, how = one_exchange(fake_game.port, timeout=0.3)
    assert (data, how) == (b"", "timeout")  # held again after a release


def test_fault_delay_and_path_filter(fake_game):
    fake_game.faults.delay = 0.4
    fake_game.faults.paths = {"/fight.php"}
    t0 = time.monotonic()
    one_exchange(fake_game.port, "/main.php")
    fast = time.monotonic() - t0
    t0 = time.monotonic()
    data, _ = one_exchange(fake_game.port, "/fight.php", timeout=3)
    slow = time.monotonic() - t0
    assert fast < 0.3 <= 0.4 <= slow and data.startswith(b"HTTP/1.1 200 OK\r\n")
    fake_game.faults.clear()
    assert fake_game.faults.delay == 0 and fake_game.faults.paths is None


def test_tls_server_with_test_ca(tmp_path):
    import ssl
    from fakegame import FakeGame
    with FakeGame(tls=True, cert_dir=str(tmp_path)) as game:
        ctx = ssl.create_default_context(cafile=game.ca_file)
        c = http.client.HTTPSConnection("127.0.0.1", game.port, context=ctx, timeout=5)
        c.request("POST", "/login.php", body=b"loginname=A&password=b",
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        r.read()
        c.close()
        assert r.status == 302 and game.requests[0].tls
        # Without the test CA the certificate is refused.
        with pytest.raises(ssl.SSLError):
            c = http.client.HTTPSConnection("127.0.0.1", game.port, context=ssl.create_default_context(), timeout=5)
            c.request("GET", "/")
