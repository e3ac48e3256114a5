"""tidewire-run as the per-host command of pdsh's exec module and of clush's exec worker, against real daemons."""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

from conftest import SERVER_BINARY, Server

RUN_BINARY = SERVER_BINARY.parent.parent / "client" / "tidewire-run"
# Each daemon runs commands with its host's name and exit code in its environment.
CODES = {"web1": 0, "web2": 3, "db1": 0}
DOWN = "down1"  # no daemon: tidewire-run fails to connect
COMMAND = 'echo "one from $FLEET_NAME"; echo two; echo "err from $FLEET_NAME" >&2; exit $FLEET_CODE'


@pytest.fixture
def fleet(start_server: Callable[[str], Server], monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Path:
    for host, code in CODES.items():
        monkeypatch.setenv("FLEET_NAME", host)
        monkeypatch.setenv("FLEET_CODE", str(code))
        start_server(f"unix://{{dir}}/{host}.sock")
    return tmp_path


def fan_out(tool: str, hosts: list[str], url: str) -> subprocess.CompletedProcess:
    run = [str(RUN_BINARY.resolve()), "-n", url, COMMAND]
    if tool == "pdsh":
        argv = ["pdsh", "-S", "-R", "exec", "-w", ",".join(hosts), *run]
    else:
        # clush hands the exec worker one command line, read by a shell.
        argv = ["clush", "-S", "--nostdin", "-R", "exec", "-w", ",".join(hosts), shlex.join(run)]
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)


# How each tool tells a host's non-zero status, on its standard error.
SUMMARY = {
    "pdsh": lambda host, code: rf"^pdsh@[^:]+: {host}: tidewire-run exited with exit code {code}$",
    "clush": lambda host, code: rf"^clush: {host}: exited with exit code {code}$",
}


@pytest.mark.parametrize("tool", ["pdsh", "clush"])
def test_one_command_on_many_hosts_prefixes_every_line_and_sums_up_the_codes(tool: str, fleet: Path) -> None:
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed (Debian package {'pdsh' if tool == 'pdsh' else 'clustershell'})")
    done = fan_out(tool, [*CODES, DOWN], f"unix://{fleet}/%h.sock")

    assert sorted(done.stdout.splitlines()) == sorted(
        line for host in CODES for line in (f"{host}: one from {host}", f"{host}: two"))
    err = done.stderr.splitlines()
    for host in CODES:
        assert f"{host}: err from {host}" in err
    assert (f"{DOWN}: tidewire-run: cannot connect to unix://{fleet}/{DOWN}.sock: "
            "No such file or directory (os error 2)") in err
    # A line for each host that did not end with 0, and none for those that did.
    expected = {"web2": 3, DOWN: 255}
    for host, code in expected.items():
        assert any(re.match(SUMMARY[tool](host, code), line) for line in err), (host, done.stderr)
    assert not any("exit code" in line and any(f" {host}: " in line for host in ("web1", "db1")) for line in err)
    # -S: the largest status of all hosts.
    assert done.returncode == 255


@pytest.mark.parametrize("tool", ["pdsh", "clush"])
def test_the_tool_ends_with_the_largest_remote_status(tool: str, fleet: Path) -> None:
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed (Debian package {'pdsh' if tool == 'pdsh' else 'clustershell'})")
    assert fan_out(tool, ["web1", "db1"], f"unix://{fleet}/%h.sock").returncode == 0
    assert fan_out(tool, ["web1", "web2", "db1"], f"unix://{fleet}/%h.sock").returncode == 3
