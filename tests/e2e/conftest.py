"""Fixtures: a fake game server per test, and the program started as a real
process against it (binary from QUORVANE_BIN).

Tests that need the program skip, with the reason shown, while the binary
does not listen on its port yet; QUORVANE_E2E_STRICT=1 turns that skip into
a failure, so a build that stopped listening cannot pass unnoticed."""

from __future__ import annotations

import itertools
import os
from pathlib import Path
from typing import Optional

import pytest

from fakegame import FakeGame
from support import DEFAULT, Quorvane, free_port, prepare_workdir, sanitizer_report

DATA_SOURCE_VARS = ("QUORVANE_REPOSITORY_SERVER", "QUORVANE_USERSCRIPT_SERVER", "QUORVANE_MONSTERLIST_SERVER",
                    "QUORVANE_MAKER_SERVER")
_PASSED_THROUGH_ENV = ("PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                       "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "LLVM_SYMBOLIZER_PATH")


@pytest.fixture
def fake_game():
    game = FakeGame().start()
    yield game
    game.stop()


@pytest.fixture(scope="session")
def quorvane_bin() -> str:
    path = os.environ.get("QUORVANE_BIN")
    if not path:
        _unavailable("QUORVANE_BIN is not set (tools/run-tests.sh sets it to the built program)")
    if not os.access(path, os.X_OK):
        _unavailable(f"QUORVANE_BIN={path} is not an executable file")
    return path


def _unavailable(reason: str):
    if os.environ.get("QUORVANE_E2E_STRICT") == "1":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def program_env(home: Path, basedir: Path, port: Optional[int], server: str, overrides: Optional[dict]) -> dict:
    env = {k: os.environ[k] for k in _PASSED_THROUGH_ENV if k in os.environ}
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / ".local" / "share"),
               QUORVANE_SERVER=server, QUORVANE_DIRECTORY=str(basedir), QUORVANE_LAUNCH_BROWSER="0")
    if port is not None:
        env["QUORVANE_PORT"] = str(port)
    for k, v in (overrides or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Launcher:
    """Starts runs of the program, each in directories of its own under the
    test's temporary directory, and stops them all at the end."""

    def __init__(self, binary: str, root: Path, game: FakeGame):
        self.binary = binary
        self.root = root
        self.game = game
        self.runs: list = []
        self._n = itertools.count(1)

    def __call__(self, scripts=DEFAULT, env: Optional[dict] = None, port=DEFAULT, stamps: bool = True,
                 data_dir: bool = True, files: Optional[dict] = None, workdir: Optional[Path] = None,
                 wait: str = "loaded", game: Optional[FakeGame] = None,
                 max_open_files: Optional[int] = None) -> Quorvane:
        """Start the program. wait: "loaded" (port open and loading over),
        "listening" (port open) or "none"; max_open_files limits the
        program's descriptors."""
        n = next(self._n)
        home = self.root / "home"
        basedir = self.root / f"base-{n}"
        basedir.mkdir(parents=True, exist_ok=True)
        (basedir / "README").write_text("quorvane test base directory\n")
        if workdir is None:
            workdir = self.root / f"run-{n}"
            prepare_workdir(workdir, scripts, stamps, data_dir, files)
        if port is DEFAULT:
            port = free_port()
        g = game or self.game
        # The data-file sources point at the fake game too, so nothing leaves the machine.
        sources = {name: g.host_port for name in DATA_SOURCE_VARS}
        env_ = program_env(home, basedir, port, g.base_url, {**sources, **(env or {})})
        # None: unset, so the program takes its default port.
        listen_port = port if isinstance(port, int) else (18481 if port is None else None)
        q = Quorvane(self.binary, workdir, env_, listen_port)
        q.basedir = basedir
        self.runs.append(q)
        q.start(max_open_files)
        if wait in ("listening", "loaded"):
            assert q.wait_listening(), f"the program does not listen on {q.port}; {q.describe()}"
        if wait == "loaded":
            q.wait_loaded()
        return q

    def stop_all(self) -> list:
        reports = []
        for q in self.runs:
            q.stop()
            r = sanitizer_report(q.stderr())
            if r:
                reports.append(r)
        return reports


_probe: dict = {}


@pytest.fixture(scope="session")
def quorvane_ready(quorvane_bin, tmp_path_factory) -> str:
    """The program, once it has shown that it listens on its port."""
    if "reason" not in _probe:
        root = tmp_path_factory.mktemp("probe")
        with FakeGame() as game:
            launcher = Launcher(quorvane_bin, root, game)
            try:
                q = launcher(wait="none")
                ok = q.wait_listening(15)
                _probe["reason"] = None if ok else \
                    f"{quorvane_bin} does not listen yet; {q.describe()[-1500:]}"
            finally:
                launcher.stop_all()
    if _probe["reason"]:
        _unavailable(_probe["reason"])
    return quorvane_bin


@pytest.fixture
def start_quorvane(quorvane_ready, fake_game, tmp_path):
    launcher = Launcher(quorvane_ready, tmp_path, fake_game)
    yield launcher
    reports = launcher.stop_all()
    if reports:
        pytest.fail("sanitizer report on the program's stderr:\n" + "\n\n".join(reports), pytrace=False)


@pytest.fixture
def quorvane(start_quorvane):
    """The program with pass-through scripts and fresh stamps, loaded."""
    return start_quorvane()
