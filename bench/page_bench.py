#!/usr/bin/env python3
"""Page latency and memory of quorvane, with the default scripts, against the
fake game server of the end-to-end tests.

(a) The median time of one page of about 30 KB fetched through quorvane,
    next to the same page fetched from the game directly, at 0 ms and 20 ms
    of simulated server delay; each request on a connection of its own, as
    the browser talks to quorvane.
(c) The peak and current memory (VmHWM, VmRSS) of the process after 100 and
    after 10,000 pages.
(d) The median time of that page through quorvane when the character's
    inventory, sent in the status after every page, holds 10 and 10,000
    different items.

Usage: page_bench.py QUORVANE_BINARY [--samples N] [--pages N]
"""

from __future__ import annotations

import argparse
import itertools
import json
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from fakegame import FakeGame, game_page, html_response, json_response  # noqa: E402
from support import Quorvane, free_port, prepare_workdir  # noqa: E402

PAGE_PATH = "/inventory.php"


def realistic_page(size: int = 30_000) -> str:
    """An inventory page shaped like the game's: rows of item links."""
    rows, i = [], 0
    while sum(map(len, rows)) < size - 1500:
        rows.append(
            f"<tr><td><img src=\"/images/itemimages/item{i % 97}.gif\" class=hand "
            f"onClick='descitem({100000 + i})'></td><td valign=top><b class=\"ircm\">item number {i}</b>"
            f"&nbsp;<span>({i % 7 + 1})</span><font size=1><br>[<a href=\"inv_use.php?pwd=0123456789abcdef"
            f"&which=3&whichitem={i}\">use</a>]</font></td></tr>\n")
        i += 1
    return game_page("Inventory", "<table class=guts>" + "".join(rows) + "</table>")


def start(binary: str, game: FakeGame, root: Path) -> Quorvane:
    workdir, basedir = root / "run", root / "base"
    basedir.mkdir(parents=True)
    scripts = {p.name: p.read_text() for p in (REPO / "scripts").glob("*.lua")}
    prepare_workdir(workdir, scripts)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(root), "QUORVANE_SERVER": game.base_url,
           "QUORVANE_DIRECTORY": str(basedir), "QUORVANE_LAUNCH_BROWSER": "0"}
    for name in ("QUORVANE_REPOSITORY_SERVER", "QUORVANE_USERSCRIPT_SERVER", "QUORVANE_MONSTERLIST_SERVER",
                 "QUORVANE_MAKER_SERVER"):
        env[name] = game.host_port  # nothing leaves the machine
    port = free_port()
    env["QUORVANE_PORT"] = str(port)
    q = Quorvane(str(Path(binary).resolve()), workdir, env, port)
    q.start()
    if not q.wait_listening():
        raise SystemExit("quorvane does not listen:\n" + q.describe())
    q.wait_loaded()
    return q


def fetch(port: int, path: str, headers: dict) -> float:
    """Seconds for one GET on a fresh connection, up to the end of the reply.
    A raw socket, so the client's own cost stays small next to the figures."""
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n" + \
        "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head.encode("latin-1"))
        chunks = []
        while chunk := s.recv(262144):
            chunks.append(chunk)
    took = time.perf_counter() - t0
    reply = b"".join(chunks)
    if not reply.startswith(b"HTTP/1.1 200") or len(reply) < 20_000:
        raise SystemExit(f"unexpected answer of {len(reply)} bytes from port {port}: {reply[:300]!r}")
    return took


def memory(pid: int) -> dict:
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS", "Threads"):
            out[key] = int(value.split()[0])
    return out


def latency(q: Quorvane, game: FakeGame, cookie: dict, delay: float, samples: int) -> dict:
    game.faults.delay = delay  # every path, as a slow server would be
    for _ in range(20):
        fetch(q.port, PAGE_PATH, cookie)
        fetch(game.port, PAGE_PATH, cookie)
    direct, proxied = [], []
    for _ in range(samples):  # interleaved, so drift hits both alike
        direct.append(fetch(game.port, PAGE_PATH, cookie))
        proxied.append(fetch(q.port, PAGE_PATH, cookie))
    game.faults.delay = 0.0
    d, p = statistics.median(direct) * 1000, statistics.median(proxied) * 1000
    return {"direct": d, "proxied": p, "added": p - d, "ratio": p / d}


def inventory_latency(q: Quorvane, game: FakeGame, cookie: dict, members: int, samples: int) -> float:
    """Median ms of the page through quorvane with an inventory of `members`
    items. The inventory text is built once, so the fake server's own JSON
    work stays out of the figure; the status changes with every request, as
    the game's does, so nothing decoded for one page serves the next."""
    inventory = json.dumps({str(1000 + i): str(i % 9 + 1) for i in range(members)}, separators=(",", ":"))
    counter = itertools.count()
    api = game.routes["/api.php"]

    def answer(req, g):
        if req.param("what") != "status,inventory":
            return api(req, g)
        status = dict(g.character, rawtime=next(counter))
        return json_response('{"status":' + json.dumps(status, separators=(",", ":")) + ',"inventory":' + inventory + "}")

    game.route("/api.php", answer)
    try:
        for _ in range(20):
            fetch(q.port, PAGE_PATH, cookie)
        return statistics.median(fetch(q.port, PAGE_PATH, cookie) for _ in range(samples)) * 1000
    finally:
        game.route("/api.php", api)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--pages", type=int, default=10_000)
    args = ap.parse_args()

    page = realistic_page()
    with FakeGame() as game, tempfile.TemporaryDirectory(prefix="quorvane-bench-") as tmp:
        game.route(PAGE_PATH, html_response(page))
        q = start(args.binary, game, Path(tmp))
        try:
            cookie = {"Cookie": f"PHPSESSID={game.new_session()}"}
            print(f"page: {PAGE_PATH}, {len(page)} bytes; default scripts; logged-in session")
            results = {}
            for delay in (0.0, 0.020):
                results[delay] = r = latency(q, game, cookie, delay, args.samples)
                print(f"(a) delay {delay * 1000:4.0f} ms: direct {r['direct']:7.2f} ms  proxied {r['proxied']:7.2f} ms"
                      f"  added {r['added']:6.2f} ms  ratio {r['ratio']:.3f}   (medians of {args.samples})")

            inventory = {n: inventory_latency(q, game, cookie, n, args.samples) for n in (10, 10_000)}
            inventory_added = inventory[10_000] - inventory[10]
            print(f"(d) inventory of 10 items: {inventory[10]:7.2f} ms  of 10,000 items: {inventory[10_000]:7.2f} ms"
                  f"  added {inventory_added:6.2f} ms   (medians of {args.samples})")

            # Memory: the same page again and again, as a long session would.
            done = 0
            def pages_until(n):
                nonlocal done
                while done < n:
                    fetch(q.port, PAGE_PATH, cookie)
                    done += 1
            pages_until(100)
            time.sleep(1)  # rows written after their replies are in
            m100 = memory(q.proc.pid)
            t0 = time.monotonic()
            pages_until(args.pages)
            rate = (args.pages - 100) / (time.monotonic() - t0)
            time.sleep(1)
            mN = memory(q.proc.pid)
            print(f"(c) after 100 pages:    VmHWM {m100['VmHWM'] / 1024:7.1f} MiB  VmRSS {m100['VmRSS'] / 1024:7.1f} MiB"
                  f"  threads {m100['Threads']}")
            print(f"    after {args.pages} pages: VmHWM {mN['VmHWM'] / 1024:7.1f} MiB  VmRSS {mN['VmRSS'] / 1024:7.1f} MiB"
                  f"  threads {mN['Threads']}  ({rate:.0f} pages/s)")
            hwm_ratio = mN["VmHWM"] / m100["VmHWM"]
            print(f"    peak ratio {hwm_ratio:.2f}")

            checks = [
                ("20 ms delay: proxied/direct <= 1.05", results[0.020]["ratio"] <= 1.05,
                 f"{results[0.020]['ratio']:.3f}"),
                ("0 ms delay: proxy adds <= 1 ms per page", results[0.0]["added"] <= 1.0,
                 f"{results[0.0]['added']:.2f} ms"),
                ("inventory of 10,000 items adds <= 2 ms per page", inventory_added <= 2.0,
                 f"{inventory_added:.2f} ms"),
                (f"peak memory after {args.pages} pages <= 2x after 100", hwm_ratio <= 2.0, f"{hwm_ratio:.2f}x"),
            ]
            print("targets:")
            for name, ok, figure in checks:
                print(f"  [{'met ' if ok else 'MISS'}] {name}: {figure}")
            return 0 if all(ok for _, ok, _ in checks) else 1
        finally:
            q.stop()


if __name__ == "__main__":
    sys.exit(main())
