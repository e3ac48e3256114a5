#!/usr/bin/python3
"""ansible-core's own integration targets over local, tidewire (unix and tls) and ssh: a table target x transport.

Usage: tests/ansible/core_targets.py [--server BINARY] [--targets DIR] [--transports local,unix,tls,ssh]
                                     [--work DIR] [TARGET ...]

Each target runs as `ansible-test integration` runs it (a role played on `testhost`
with output_dir set, or its runme.sh with INVENTORY_PATH and OUTPUT_DIR; the connection
target through its test.sh, as connection_local does), in a fresh copy of the targets,
with an empty configuration. tidewire is the built server started as the packaged unit
starts it (no HOME, from /), as root, on a Unix socket and on tls://localhost with
certificates made here; ssh is Debian's sshd on a loopback port with throwaway keys,
logging in as root. unarchive's download and French-locale tasks are left out (no internet,
no Ubuntu here), and what fails on this machine over local too: unarchive's zip tasks and
file's attribute tasks.

Runs as root on a disposable machine: the targets create users (ansibletest0, fetcher)
and files, fetch's needs ~root/.ssh/authorized_keys (made for the run when missing,
then removed). Logs stay under --work (a temporary directory by default, printed).
Targets run one after another: several of them change the same system state. What a
run leaves in root's home (a relative dest over a remote transport) goes before the next.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

from servers import Server, Sshd, free_port, install_collection  # noqa: E402

COLLECTION = ROOT / "src" / "client" / "ansible"
TARGETS = ["command_shell", "copy", "fetch", "file", "raw", "script", "template", "stat", "ping", "lineinfile",
           "async", "async_fail", "become", "unarchive", "connection", "wait_for_connection"]
TRANSPORTS = ["local", "unix", "tls", "ssh"]
# What is left out of a target's tasks: a line, or the lines from one up to (not
# including) another. unarchive's tasks need what this machine does not have (the
# download, Ubuntu's French language pack) or fail here over every transport, local
# too (a zip extracted again shows as a change); file's attribute tasks fail here
# over local too (ext4's extents flag shows in lsattr and cannot be cleared) and end
# the role with most of its tasks not yet run.
LeftOut = dict[str, list[tuple[str, str | None]]]
LEFT_OUT: LeftOut = {
    "unarchive": [("- import_tasks: test_download.yml", None), ("- import_tasks: test_zip.yml", None),
                  ("- import_tasks: test_different_language_var.yml", None)],
    "file": [("- name: create file to verify chattr/lsattr with", "- name: create user")],
}
# What ansible-test sets for every target (ansible_test/_internal/ansible_util.py).
ANSIBLE_TEST_ENV = {
    "ANSIBLE_FORCE_COLOR": "false", "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_HANDLERS": "true",
    "ANSIBLE_HOST_PATTERN_MISMATCH": "error", "ANSIBLE_INVENTORY": "/dev/null",
    "ANSIBLE_DEPRECATION_WARNINGS": "false", "ANSIBLE_HOST_KEY_CHECKING": "false",
    "ANSIBLE_RETRY_FILES_ENABLED": "false", "ANSIBLE_LIBRARY": "/dev/null", "ANSIBLE_DEVEL_WARNING": "false",
    "ANSIBLE_PYTHON_INTERPRETER": "/set/ansible_python_interpreter/in/inventory",
}
TIMEOUT = 1200  # seconds for one target on one transport
HOME = Path("/root")


def host_vars(transport: str, servers: dict[str, Server], certs: Path, sshd: Sshd | None) -> dict[str, str]:
    """The inventory variables of a host reached over `transport`, as ansible-test writes them."""
    common = {"ansible_python_interpreter": "/usr/bin/python3"}
    if transport == "local":
        return {"ansible_connection": "local", **common}
    if transport == "ssh":
        assert sshd is not None
        return {"ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": str(sshd.ports[0]),
                "ansible_user": "root", "ansible_ssh_private_key_file": str(sshd.key),
                "ansible_ssh_extra_args": "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no", **common}
    # The server's URL less its query, which names the server's own files.
    url = servers[transport].url.partition("?")[0]
    # root named as ansible-test's ssh inventory names it: an inventory's
    # ansible_user outranks the remote_user keyword that copy's tasks carry,
    # so over ssh they run as root, as over local, which ignores both.
    plugin = {"ansible_connection": "tidewire.remote.tidewire", "ansible_host": url, "ansible_user": "root", **common}
    if transport == "tls":
        plugin.update(tidewire_tls_cert=str(certs / "client.pem"), tidewire_tls_key=str(certs / "client.key"),
                      tidewire_tls_ca=str(certs / "ca.pem"))
    return plugin


def ini_line(name: str, variables: dict[str, str]) -> str:
    return name + "".join(f' {key}="{value}"' for key, value in variables.items())


def copy_targets(source: Path, integration: Path, left_out: LeftOut) -> Path:
    targets = integration / "targets"
    shutil.copytree(source, targets, symlinks=True)
    for target, runs in left_out.items():
        main = targets / target / "tasks" / "main.yml"
        kept, until = [], None
        for line in main.read_text().splitlines(True):
            if until is None:
                run = next((run for run in runs if line.strip() == run[0]), None)
                if run is None:
                    kept.append(line)
                elif run[1] is not None:
                    until = run[1]
            elif line.strip() == until:
                until = None
                kept.append(line)
        main.write_text("".join(kept))
    return targets


def run_target(target: str, variables: dict[str, str], source: Path, work: Path, env: dict[str, str],
               left_out: LeftOut) -> tuple[bool, str]:
    """Runs one target; whether it passed, and the log's path."""
    integration = work / "test" / "integration"
    targets = copy_targets(source, integration, left_out)
    output_dir = work / "output"
    output_dir.mkdir()
    inventory = integration / "inventory"
    inventory.write_text(f"[testgroup]\n{ini_line('testhost', {'ansible_pipelining': 'yes', **variables})}\n")
    (work / "ansible.cfg").write_text("")
    env = {**env, **ANSIBLE_TEST_ENV, "ANSIBLE_CONFIG": str(work / "ansible.cfg"), "OUTPUT_DIR": str(output_dir),
           "INVENTORY_PATH": str(inventory)}
    directory = targets / target
    if target == "connection":
        # As connection_local/runme.sh runs it, with a group of hosts of this transport.
        group = targets / "connection_tested" / "test_connection.inventory"
        group.parent.mkdir()
        group.write_text(f"[tested]\n{ini_line('tested-pipelining', {'ansible_pipelining': 'true'})}\n"
                         f"{ini_line('tested-no-pipelining', {'ansible_pipelining': 'false'})}\n"
                         "[tested:vars]\n" + "".join(f'{key}="{value}"\n' for key, value in variables.items()))
        command = ["./test.sh", "-e", "target_hosts=tested", "-e", "action_prefix=", "-e",
                   f"local_tmp={work}/ansible-local", "-e", f"remote_tmp={work}/ansible-remote"]
        env["INVENTORY"] = str(group)
    elif (directory / "runme.sh").exists():
        command = ["./runme.sh"]
    else:
        aliases = (directory / "aliases").read_text().split()
        gather_facts = "gather_facts/no" not in aliases
        playbook = integration / f"{target}-play.yml"
        playbook.write_text(f"- hosts: testhost\n  gather_facts: {gather_facts}\n"
                            f"  vars:\n    output_dir: {output_dir}\n  roles:\n    - {target}\n")
        command = ["ansible-playbook", playbook.name, "-i", "inventory"]
        env["ANSIBLE_ROLES_PATH"] = str(targets)
        directory = integration
    env["ANSIBLE_PLAYBOOK_DIR"] = str(directory)
    log = work / "log.txt"
    with open(log, "wb") as out:
        try:
            done = subprocess.run(command, cwd=directory, env=env, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=TIMEOUT)
            passed = done.returncode == 0
        except subprocess.TimeoutExpired:
            out.write(f"\ntimed out after {TIMEOUT} s\n".encode())
            passed = False
    return passed, str(log)


def clear_home(before: set[Path]) -> None:
    """Removes what is new in root's home since `before`: a relative dest lands there over the remote
    transports, and ansible-test gives every run a fresh machine, so the next run must not find it."""
    for left in set(HOME.iterdir()) - before:
        if left.is_dir() and not left.is_symlink():
            shutil.rmtree(left, ignore_errors=True)
        else:
            left.unlink(missing_ok=True)


def first_failure(log: str) -> str:
    """The first failed task of a log that was not ignored, shortened: its name and message."""
    lines = Path(log).read_text(errors="replace").splitlines()
    task = ""
    for at, line in enumerate(lines):
        if line.startswith(("TASK [", "RUNNING HANDLER [")):
            task = line.split("[", 1)[1].split("]")[0]
        elif re.match(r"(fatal|failed): \[", line):
            if any(later.startswith("...ignoring") for later in lines[at + 1:at + 3]):
                continue
            # The result is on that line, or on the lines up to its closing brace.
            result = line if line.endswith("}") else "\n".join(lines[at:at + 40])
            message = re.search(r'"msg": "((?:[^"\\]|\\.)*)"', result)
            assertion = re.search(r'"assertion": "((?:[^"\\]|\\.)*)"', result)
            text = message.group(1) if message else line
            return f"{task}: {text}{f' ({assertion.group(1)})' if assertion else ''}"[:300]
    tail = [line for line in lines if line.strip()][-1:] or ["no output"]
    return tail[0][:300]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("targets_wanted", nargs="*", metavar="TARGET", default=TARGETS)
    parser.add_argument("--server", type=Path, default=ROOT / "build/dev/src/bin/server/tidewire")
    # shared/ lies beside the work tree, in CI as here.
    parser.add_argument("--targets", type=Path, default=ROOT.parent / "shared" / "ansible-core-targets" / "targets")
    parser.add_argument("--transports", default=",".join(TRANSPORTS))
    parser.add_argument("--work", type=Path)
    parser.add_argument("--leave-out", action="append", default=[], metavar="TARGET:FILE",
                        help="also leave out a target's import_tasks of FILE (to get past what fails over local too)")
    args = parser.parse_args()
    left_out = {target: list(runs) for target, runs in LEFT_OUT.items()}
    for item in args.leave_out:
        target, _, name = item.partition(":")
        left_out.setdefault(target, []).append((f"- import_tasks: {name}", None))
    transports = args.transports.split(",")
    if os.geteuid() != 0:
        raise SystemExit("run as root: the targets create users and need root for become")
    # A stop by SIGTERM still stops the servers and removes what was made for the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = args.work or Path(tempfile.mkdtemp(prefix="tw-core-targets-"))
    work.mkdir(parents=True, exist_ok=True)
    print(f"logs under {work}", flush=True)

    servers: dict[str, Server] = {}
    sshd = None
    made_keys = False
    authorized = HOME / ".ssh" / "authorized_keys"
    results: dict[tuple[str, str], tuple[bool, str, float]] = {}
    home_before: set[Path] | None = None
    try:
        certs = work / "certs"
        certs.mkdir(exist_ok=True)
        subprocess.run([str(ROOT / "tests/support/make-tls-certs"), str(certs), "localhost", "ansible"], check=True,
                       capture_output=True)
        if "unix" in transports:
            servers["unix"] = Server(args.server.resolve(), f"unix://{work}/tidewire.sock", work / "unix.log",
                                     as_unit=True)
        if "tls" in transports:
            servers["tls"] = Server(args.server.resolve(), f"tls://localhost:{free_port()}?cert={certs}/server.pem"
                                    f"&key={certs}/server.key&ca={certs}/ca.pem", work / "tls.log", as_unit=True)
        if "ssh" in transports:
            sshd = Sshd(work / "ssh", [free_port()])
        if not authorized.exists():
            authorized.parent.mkdir(mode=0o700, exist_ok=True)
            authorized.write_bytes(sshd.key.with_suffix(".pub").read_bytes() if sshd else b"")
            made_keys = True
        env = {**os.environ, "ANSIBLE_COLLECTIONS_PATH": str(install_collection(COLLECTION, work / "collection"))}
        home_before = set(HOME.iterdir())
        for target in args.targets_wanted:
            for transport in transports:
                clear_home(home_before)
                run_dir = work / target / transport
                shutil.rmtree(run_dir, ignore_errors=True)
                run_dir.mkdir(parents=True)
                start = time.monotonic()
                passed, log = run_target(target, host_vars(transport, servers, certs, sshd), args.targets, run_dir,
                                         env, left_out)
                results[target, transport] = (passed, log, time.monotonic() - start)
                print(f"{target:20} {transport:6} {'pass' if passed else 'FAIL'} "
                      f"{time.monotonic() - start:6.0f} s  {log}", flush=True)
    finally:
        if home_before is not None:
            clear_home(home_before)
        for server in servers.values():
            server.stop()
        if sshd:
            sshd.stop()
        if made_keys:
            authorized.unlink()
            try:
                authorized.parent.rmdir()
            except OSError:
                pass

    print()
    print(f"{'target':20} | " + " | ".join(f"{t:6}" for t in transports))
    for target in args.targets_wanted:
        print(f"{target:20} | " + " | ".join(f"{'pass' if results[target, t][0] else 'FAIL':6}" for t in transports
                                             if (target, t) in results))
    failures = [(target, transport, log) for (target, transport), (passed, log, _) in results.items() if not passed]
    if failures:
        print("\nfirst failure of each failed run:")
        for target, transport, log in failures:
            print(f"{target} over {transport}: {first_failure(log)}")
    total = sum(seconds for _, _, seconds in results.values())
    print(f"\n{len(results)} runs in {total / 60:.1f} min")


if __name__ == "__main__":
    main()
