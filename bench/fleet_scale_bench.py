#!/usr/bin/python3
"""One playbook of typical tasks on N hosts at once: over tidewire tls, SSH, the local connection and Mitogen.

Usage: bench/fleet_scale_bench.py [--server BINARY] [--client BINARY]
Environment: FLEET_HOSTS (hosts, 100), FLEET_FORKS (Ansible's forks, 50),
FLEET_ROUNDS (timed runs of each transport, 1), FLEET_TRANSPORTS (a comma
list out of tidewire, tidewire-persist, ssh, local, mitogen; all by default),
FLEET_PERSIST (seconds an idle TLS session helper stays, 60).

Every "host" is this machine at its own loopback address 127.0.1.k (all of
127.0.0.0/8 is loopback on Linux): a tidewire daemon on tls://127.0.1.k with
a server certificate of its own for IP:127.0.1.k from one CA, and one sshd
on a free port of every address (its listener is 0.0.0.0, which only lets
in keys from 127.0.0.0/8), with throwaway host and client keys. Each host
writes under a directory of its own. Transports:

  tidewire          the collection's connection plugin over tls, as shipped
  tidewire-persist  the same with TIDEWIRE_TLS_PERSIST set: the TLS session
                    helper keeps the contexts and sessions between Ansible's
                    worker processes
  ssh               ControlPersist and pipelining, the usual fast SSH setup
  local             ansible_connection=local for the same N inventory hosts:
                    no transport at all, the bound no transport can beat
  mitogen           Mitogen's strategy over the SSH inventory, when Debian's
                    python3-mitogen carries it (the bench says why not)

Before the timed runs a one-task play warms up what keeps state between
runs (SSH's master connections, the session helper). Controller CPU is the user
and system time of ansible-playbook and every process it waited for (its
workers, ssh clients, and with local the modules themselves), plus what the
detached SSH masters and the session helper used meanwhile (from /proc).
The last two lines compare tidewire as shipped with SSH and with local.
Every process started here is stopped at the end, on failure and on Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import ExitStack
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

from servers import bench_ansible_env, install_collection, make_stock_home, unit_environment  # noqa: E402

COLLECTION = ROOT / "src" / "client" / "ansible"
CALLBACKS = Path(__file__).resolve().parent / "callback_plugins"
SSHD = Path("/usr/sbin/sshd")
TRANSPORTS = ("tidewire", "tidewire-persist", "ssh", "local", "mitogen")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

PLAY = """\
- hosts: all
  gather_facts: false
  vars:
    dir: "{{ root }}/{{ inventory_hostname }}"
  tasks:
    - name: file state
      ansible.builtin.file: {path: "{{ dir }}", state: directory, mode: "0755"}
    - name: command
      ansible.builtin.command: uname -r
    - name: shell with a pipe
      ansible.builtin.shell: ls /etc | wc -l
    - name: copy a small file
      ansible.builtin.copy: {src: "{{ files }}/small.txt", dest: "{{ dir }}/small.txt", mode: "0644"}
    - name: template
      ansible.builtin.template: {src: "{{ files }}/motd.j2", dest: "{{ dir }}/motd", mode: "0644"}
    - name: stat
      ansible.builtin.stat: {path: "{{ dir }}/small.txt"}
    - name: lineinfile
      ansible.builtin.lineinfile: {path: "{{ dir }}/motd", line: "managed by the fleet benchmark"}
    - name: loop of 5
      ansible.builtin.command: "echo {{ item }}"
      loop: [1, 2, 3, 4, 5]
    - name: fetch a small file
      ansible.builtin.fetch: {src: "{{ dir }}/small.txt", dest: "{{ fetched }}/{{ inventory_hostname }}.txt", flat: true}
    - name: copy 1 MB
      ansible.builtin.copy: {src: "{{ files }}/one-mb.bin", dest: "{{ dir }}/one-mb.bin", mode: "0644"}
"""
# 17 module runs per host: the loop is five, each copy and the template run
# a stat first, and fetch runs one.
WARM_UP = "- hosts: all\n  gather_facts: false\n  tasks:\n    - ansible.builtin.ping:\n"


def say(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def env_int(name: str, default: int) -> int:
    try:
        value = int(os.environ.get(name) or default)
    except ValueError:
        raise SystemExit(f"{name} must be a whole number") from None
    if value < 1:
        raise SystemExit(f"{name} must be at least 1")
    return value


def address(k: int) -> str:
    """The loopback address of host k (1-based): 127.0.1.1 ... 127.0.1.250, then 127.0.2.1 ..."""
    return f"127.0.{1 + (k - 1) // 250}.{1 + (k - 1) % 250}"


def free_port_everywhere(hosts: int) -> int:
    """A TCP port that binds on every host's address right now."""
    for _ in range(50):
        with socket.socket() as probe:
            probe.bind((address(1), 0))
            port = probe.getsockname()[1]
        try:
            for k in range(1, hosts + 1):
                with socket.socket() as other:
                    other.bind((address(k), port))
            with socket.socket() as wildcard:
                wildcard.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
    raise SystemExit("no port is free on every loopback address")


def proc_cpu(pid: int) -> float:
    """A process's own user and system seconds from /proc (0 once it is gone)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def proc_memory_kib(pid: int) -> tuple[int, int, int]:
    """A process's resident set, its anonymous part (its own heap and stacks) and its
    proportional set size (shared library pages divided among their users)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
        rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0, 0, 0

    def field(text: str, name: str) -> int:
        match = re.search(rf"^{name}:\s+(\d+) kB", text, re.M)
        return int(match.group(1)) if match else 0

    return field(status, "VmRSS"), field(status, "RssAnon"), field(rollup, "Pss")


def daemon_memory(daemons: list[tuple[subprocess.Popen, Path]]) -> tuple[int, int, int, int]:
    """Total RSS, largest RSS, largest anonymous RSS and total PSS of the daemons, in KiB."""
    figures = [proc_memory_kib(p.pid) for p, _ in daemons]
    return (sum(f[0] for f in figures), max(f[0] for f in figures), max(f[1] for f in figures),
            sum(f[2] for f in figures))


def pids_mentioning(text: str) -> list[int]:
    """Processes whose command line holds `text` (a path unique to this run), this one excepted."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if text.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


class Processes:
    """Every long-lived process started here, stopped in reverse order, by pid."""

    def __init__(self, work: Path) -> None:
        self.work = work
        self.started: list[subprocess.Popen] = []

    def add(self, process: subprocess.Popen) -> subprocess.Popen:
        self.started.append(process)
        return process

    def stop_all(self) -> None:
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGINT if process.args[0].endswith("tidewire") else signal.SIGTERM)
        deadline = time.monotonic() + 5
        for process in self.started:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # Whatever they left behind that names this run's directory: SSH's
        # detached masters and their sshd sessions, the session helper.
        for _ in range(2):
            leftovers = pids_mentioning(str(self.work))
            for pid in leftovers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if not leftovers:
                break
            time.sleep(0.2)


def make_certs(work: Path, hosts: int) -> Path:
    """A CA, a client certificate, and a server certificate per host for IP:its address,
    with the commands of tests/support/make-tls-certs."""
    certs = work / "certs"
    certs.mkdir()
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc"]
    leaf = ["-addext", "basicConstraints=critical,CA:FALSE", "-CA", "ca.pem", "-CAkey", "ca.key"]

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", "req", "-x509", *ec, *args], cwd=certs, check=True, capture_output=True)

    openssl("-days", "3650", "-subj", "/CN=tidewire CA", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("-days", "825", "-subj", "/CN=fleet-controller", "-addext", "extendedKeyUsage=clientAuth", *leaf,
            "-keyout", "client.key", "-out", "client.pem")
    for k in range(1, hosts + 1):
        openssl("-days", "825", "-subj", f"/CN={address(k)}", "-addext", f"subjectAltName=IP:{address(k)}",
                "-addext", "extendedKeyUsage=serverAuth", *leaf, "-keyout", f"server-{k}.key",
                "-out", f"server-{k}.pem")
    return certs


def start_daemons(binary: Path, work: Path, certs: Path, hosts: int, port: int,
                  processes: Processes) -> list[tuple[subprocess.Popen, Path]]:
    """One tidewire per host on tls://ADDRESS:port, logging at INFO (every handshake, resumed or not),
    started as the packaged unit starts it: its environment, not this shell's, is what modules run in."""
    daemons = []
    for k in range(1, hosts + 1):
        url = (f"tls://{address(k)}:{port}?cert={certs}/server-{k}.pem&key={certs}/server-{k}.key"
               f"&ca={certs}/ca.pem")
        log = work / "logs" / f"tidewire-{k}.log"
        with open(log, "wb") as out:
            process = processes.add(subprocess.Popen([str(binary), url, "-l", "2"], stdout=out,
                                                     stderr=subprocess.STDOUT, env=unit_environment(),
                                                     stdin=subprocess.DEVNULL, cwd="/"))
        daemons.append((process, log))
    wait_for([(address(k), port) for k in range(1, hosts + 1)], [p for p, _ in daemons], "tidewire")
    return daemons


def wait_for(endpoints: list[tuple[str, int]], watched: list[subprocess.Popen], what: str) -> None:
    deadline = time.monotonic() + 30
    pending = list(endpoints)
    while pending:
        if any(p.poll() is not None for p in watched):
            raise SystemExit(f"a {what} process ended at start-up (logs in the work directory)")
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} does not listen on {pending[0]} after 30 s")
        still = []
        for endpoint in pending:
            with socket.socket() as probe:
                if probe.connect_ex(endpoint) != 0:
                    still.append(endpoint)
        pending = still
        if pending:
            time.sleep(0.05)


def start_sshd(work: Path, port: int, hosts: int, processes: Processes) -> Path:
    """One sshd on `port` of every address (listening on 0.0.0.0, letting in only 127.0.0.0/8),
    a throwaway host key, and a client key it accepts; returns the client key."""
    ssh = work / "ssh"
    ssh.mkdir(mode=0o700)
    key = ssh / "client_key"
    for path in (ssh / "host_key", key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    (ssh / "authorized_keys").write_bytes(key.with_suffix(".pub").read_bytes())
    user = pwd.getpwuid(os.getuid()).pw_name
    home = make_stock_home(ssh / "home")
    config = ssh / "sshd_config"
    # sshd takes at most 16 listen addresses, so it listens on all of them;
    # AllowUsers lets the key in from loopback only.
    config.write_text(f"""Port {port}
ListenAddress 0.0.0.0
AllowUsers {user}@127.0.0.0/8
SetEnv HOME={home}
HostKey {ssh}/host_key
AuthorizedKeysFile {ssh}/authorized_keys
PidFile {ssh}/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
StrictModes no
PermitRootLogin prohibit-password
MaxSessions 100
MaxStartups {4 * hosts}:30:{8 * hosts}
LogLevel ERROR
Subsystem sftp /usr/lib/openssh/sftp-server
""")
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    process = processes.add(subprocess.Popen([str(SSHD), "-D", "-e", "-f", str(config)], stdin=subprocess.DEVNULL,
                                             stderr=open(work / "logs" / "sshd.log", "wb")))
    wait_for([(address(1), port), (address(hosts), port)], [process], "sshd")
    return key


def mitogen_strategy() -> tuple[Path | None, str]:
    """Mitogen's strategy plugin folder, or why it cannot run with this ansible-core."""
    try:
        import mitogen
    except ImportError:
        return None, ("python3-mitogen is not installed; Debian 12's python3-mitogen 0.3.3 ships the mitogen library "
                      "alone anyway, without ansible_mitogen and its strategy plugins")
    try:
        import ansible_mitogen
    except ImportError:
        version = getattr(mitogen, "__version__", "?")
        return None, (f"Debian's python3-mitogen ({'.'.join(map(str, version)) if isinstance(version, tuple) else version})"
                      " ships the mitogen library without ansible_mitogen, the strategy plugins Ansible loads")
    strategy = Path(ansible_mitogen.__file__).parent / "plugins" / "strategy"
    return strategy, ""


class Run:
    def __init__(self, wall: float, cpu: float, main_cpu: float, tasks: list[tuple[str, float]],
                 daemon_cpu: float | None, handshakes: tuple[int, int] | None) -> None:
        self.wall = wall
        self.cpu = cpu
        self.main_cpu = main_cpu  # ansible-playbook's own process: its result loop polls while it waits
        self.tasks = tasks
        self.daemon_cpu = daemon_cpu
        self.handshakes = handshakes  # (full, resumed)


def read_from(path: Path, offset: int) -> str:
    with open(path, "rb") as log:
        log.seek(offset)
        return log.read().decode(errors="replace")


def run_play(play: Path, inventory: Path, env: dict[str, str], work: Path, daemons: list[tuple[subprocess.Popen, Path]],
             detached_marker: str | None, extra_vars: dict[str, str] | None = None) -> Run:
    """One ansible-playbook run, timed, with the controller's CPU and (for tidewire) the daemons' CPU and handshakes."""
    times = work / "task-times.json"
    times.unlink(missing_ok=True)
    daemon_cpu_before = sum(proc_cpu(p.pid) for p, _ in daemons)
    offsets = [log.stat().st_size for _, log in daemons]
    detached_before = {pid: proc_cpu(pid) for pid in pids_mentioning(detached_marker)} if detached_marker else {}
    start = time.perf_counter()
    argv = ["ansible-playbook", "-i", str(inventory), str(play)]
    if extra_vars:
        argv += ["-e", json.dumps(extra_vars)]
    process = subprocess.Popen(argv, env={
        **env, "TIDEWIRE_TASK_TIMES": str(times)}, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL, start_new_session=True)
    # The main process's own time, read until it exits (/proc has it no later).
    main_cpu = [0.0]
    done_reading = threading.Event()

    def sample() -> None:
        while not done_reading.wait(0.2):
            main_cpu[0] = max(main_cpu[0], proc_cpu(process.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        output = process.stdout.read().decode(errors="replace")
        main_cpu[0] = max(main_cpu[0], proc_cpu(process.pid))
        done_reading.set()
        _, status, usage = os.wait4(process.pid, 0)
    except BaseException:
        done_reading.set()
        # Ctrl-C or a failure here: the play and what it started go too.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        raise
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    if detached_marker:
        cpu += sum(proc_cpu(pid) - detached_before.get(pid, 0.0) for pid in pids_mentioning(detached_marker))
    recap = re.findall(r"failed=(\d+)\s+skipped=\d+\s+rescued=\d+\s+ignored=\d+", output)
    if process.returncode != 0 or "unreachable=0" not in output or any(n != "0" for n in recap) \
            or re.search(r"unreachable=[1-9]", output):
        (work / "logs" / "failed-play.txt").write_text(output)
        raise SystemExit(f"the play failed over {inventory.stem}:\n{output[-4000:]}")
    tasks = json.loads(times.read_text()) if times.exists() else []
    if not daemons:
        return Run(wall, cpu, main_cpu[0], tasks, None, None)
    daemon_cpu = sum(proc_cpu(p.pid) for p, _ in daemons) - daemon_cpu_before
    full = resumed = 0
    for (_, log), offset in zip(daemons, offsets):
        text = read_from(log, offset)
        full += text.count("resumed=false")
        resumed += text.count("resumed=true")
    return Run(wall, cpu, main_cpu[0], tasks, daemon_cpu, (full, resumed))


def fan_out(name: str, argv: list[str], env: dict[str, str], hosts: int, rounds: int = 3) -> tuple[float, str]:
    """Median wall time of `argv` (a warm-up first), checking a line of output from every host."""
    walls = []
    for n in range(rounds + 1):
        start = time.perf_counter()
        done = subprocess.run(argv, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        answered = {line.split(":", 1)[0] for line in done.stdout.splitlines() if "load average" in line}
        if done.returncode != 0 or len(answered) != hosts:
            raise SystemExit(f"fan-out {name} failed (status {done.returncode}, {len(answered)} of {hosts} hosts):\n"
                             f"{done.stdout[-2000:]}\n{done.stderr[-2000:]}")
        if n:
            walls.append(wall)
    return statistics.median(walls), " ".join(f"{w:.2f}" for w in walls)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", type=Path, default=ROOT / "build/release/src/bin/server/tidewire")
    parser.add_argument("--client", type=Path, default=ROOT / "build/release/src/bin/client/tidewire-run")
    args = parser.parse_args()
    hosts = env_int("FLEET_HOSTS", 100)
    forks = env_int("FLEET_FORKS", 50)
    rounds = env_int("FLEET_ROUNDS", 1)
    persist = env_int("FLEET_PERSIST", 60)
    chosen = [t.strip() for t in (os.environ.get("FLEET_TRANSPORTS") or ",".join(TRANSPORTS)).split(",") if t.strip()]
    if unknown := [t for t in chosen if t not in TRANSPORTS]:
        raise SystemExit(f"unknown transport {unknown[0]} in FLEET_TRANSPORTS (known: {', '.join(TRANSPORTS)})")
    for binary in (args.server, args.client):
        if not binary.exists():
            raise SystemExit(f"no binary at {binary}: build it first")
    if hosts > 250 * 254:
        raise SystemExit("FLEET_HOSTS is at most 63500")
    # Ctrl-C and a polite kill both end in the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    load_before = os.getloadavg()

    work = Path(tempfile.mkdtemp(prefix="tw-fleet-"))
    processes = Processes(work)
    rows: dict[str, list[Run]] = {}
    skipped: dict[str, str] = {}
    fan_rows: list[tuple[str, float, str]] = []
    rss: dict[str, tuple[int, int, int, int]] = {}
    # The report also of what ran before a failure or Ctrl-C, once everything is stopped.
    try:
        with ExitStack() as cleanup:
            cleanup.callback(shutil.rmtree, work, ignore_errors=True)
            cleanup.callback(processes.stop_all)
            (work / "logs").mkdir()
            say(f"fleet: {hosts} hosts, {forks} forks, work directory {work}")
            certs = make_certs(work, hosts)
            port = free_port_everywhere(hosts)
            daemons = start_daemons(args.server, work, certs, hosts, port, processes)
            rss["start"] = daemon_memory(daemons)
            ssh_port = free_port_everywhere(hosts)
            ssh_key = start_sshd(work, ssh_port, hosts, processes) if {"ssh", "mitogen"} & set(chosen) else None

            files = work / "files"
            files.mkdir()
            (files / "small.txt").write_text("".join(f"line {n}\n" for n in range(40)))
            (files / "motd.j2").write_text("{{ inventory_hostname }} at {{ ansible_host | default('here') }}\n"
                                           "{% for n in range(3) %}item {{ n }}\n{% endfor %}")
            (files / "one-mb.bin").write_bytes(os.urandom(1024 * 1024))
            play = work / "play.yml"
            play.write_text(PLAY)
            warm_up = work / "warm-up.yml"
            warm_up.write_text(WARM_UP)
            collections = install_collection(COLLECTION, work / "collection")
            user = pwd.getpwuid(os.getuid()).pw_name
            names = [f"h{k:03d}" for k in range(1, hosts + 1)]
            common = "ansible_python_interpreter=/usr/bin/python3\n"
            inventories = {
                "tidewire": "".join(f"{n} ansible_host=tls://{address(k)}:{port}\n" for k, n in enumerate(names, 1))
                + f"[all:vars]\nansible_connection=tidewire.remote.tidewire\ntidewire_tls_cert={certs}/client.pem\n"
                  f"tidewire_tls_key={certs}/client.key\ntidewire_tls_ca={certs}/ca.pem\n" + common,
                "ssh": "".join(f"{n} ansible_host={address(k)} ansible_port={ssh_port}\n" for k, n in enumerate(names, 1))
                + f"[all:vars]\nansible_connection=ssh\nansible_user={user}\nansible_ssh_private_key_file={ssh_key}\n"
                + common,
                "local": "".join(f"{n}\n" for n in names) + "[all:vars]\nansible_connection=local\n" + common,
            }
            inventories["tidewire-persist"] = inventories["tidewire"]
            inventories["mitogen"] = inventories["ssh"]
            base_env = {
                **bench_ansible_env(work, collections, forks),
                "ANSIBLE_CALLBACK_PLUGINS": str(CALLBACKS),
                "ANSIBLE_CALLBACKS_ENABLED": "task_times",
                "ANSIBLE_RETRY_FILES_ENABLED": "0",
            }
            for variable in ("TIDEWIRE_TLS_PERSIST", "TIDEWIRE_TLS_PERSIST_DIR"):
                base_env.pop(variable, None)
            envs: dict[str, dict[str, str]] = {}
            for name in chosen:
                env = dict(base_env)
                if name == "tidewire-persist":
                    env["TIDEWIRE_TLS_PERSIST"] = str(persist)
                    env["TIDEWIRE_TLS_PERSIST_DIR"] = str(work / "persist")
                if name == "mitogen":
                    strategy, why = mitogen_strategy()
                    if strategy is None:
                        skipped[name] = why
                        continue
                    env["ANSIBLE_STRATEGY_PLUGINS"] = str(strategy)
                    env["ANSIBLE_STRATEGY"] = "mitogen_linear"
                (work / f"{name}.ini").write_text("[fleet]\n" + inventories[name])
                envs[name] = env
            active = list(envs)
            # What each transport leaves running on the controller between tasks.
            detached = {"ssh": str(work / "cp"), "mitogen": str(work / "cp"), "tidewire-persist": str(work / "persist")}
            tidewire_daemons = {"tidewire": daemons, "tidewire-persist": daemons}

            hostlist = ",".join(address(k) for k in range(1, hosts + 1))
            tls_env = {**os.environ, "TIDEWIRE_TLS_CERT": f"{certs}/client.pem", "TIDEWIRE_TLS_KEY": f"{certs}/client.key",
                       "TIDEWIRE_TLS_CA": f"{certs}/ca.pem"}
            run_client = [str(args.client.resolve()), "-n", f"tls://%h:{port}", "uptime"]
            if shutil.which("pdsh"):
                fan_rows.append(("tidewire-run via pdsh -R exec", *fan_out(
                    "pdsh exec", ["pdsh", "-R", "exec", "-f", str(forks), "-w", hostlist, *run_client], tls_env, hosts)))
            if shutil.which("clush"):
                fan_rows.append(("tidewire-run via clush -R exec", *fan_out(
                    "clush exec", ["clush", "-n", "-R", "exec", "-f", str(forks), "-w", hostlist, " ".join(run_client)],
                    tls_env, hosts)))
            if shutil.which("pdsh") and ssh_key:
                ssh_env = {**os.environ, "PDSH_SSH_ARGS": f"-p {ssh_port} -i {ssh_key} -o BatchMode=yes "
                           "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR -l %u %h"}
                fan_rows.append(("ssh via pdsh -R ssh", *fan_out(
                    "pdsh ssh", ["pdsh", "-R", "ssh", "-f", str(forks), "-w", hostlist, "uptime"], ssh_env, hosts)))
            for label, wall, runs in fan_rows:
                say(f"  fan-out {label}: {wall:.2f} s")

            # Only what keeps state between runs needs warming up: SSH's masters, the helper.
            for name in active:
                if name in detached:
                    say(f"warming up {name}")
                    run_play(warm_up, work / f"{name}.ini", envs[name], work, [], None)
            for round_number in range(rounds):
                order = active[round_number % len(active):] + active[:round_number % len(active)]
                for name in order:
                    shutil.rmtree(work / "data", ignore_errors=True)
                    shutil.rmtree(work / "fetched", ignore_errors=True)
                    (work / "data").mkdir()
                    say(f"round {round_number + 1}: {name}")
                    run = run_play(play, work / f"{name}.ini", envs[name], work, tidewire_daemons.get(name, []),
                                   detached.get(name), {"root": str(work / "data"), "files": str(files),
                                                        "fetched": str(work / "fetched")})
                    rows.setdefault(name, []).append(run)
                    daemons_cpu = "-" if run.daemon_cpu is None else f"{run.daemon_cpu:.2f} s"
                    handshakes = "-" if run.handshakes is None else "{}/{}".format(*run.handshakes)
                    say(f"  {name}: wall {run.wall:.2f} s, controller CPU {run.cpu:.2f} s (ansible-playbook itself "
                        f"{run.main_cpu:.2f} s), daemons CPU {daemons_cpu}, TLS full/resumed {handshakes}, "
                        f"load {os.getloadavg()[0]:.2f}")
            # Let the daemons settle into idleness before their resident sets are read.
            time.sleep(2)
            rss["end"] = daemon_memory(daemons)

    finally:
        if rows or fan_rows:
            report(hosts, forks, rounds, rows, skipped, fan_rows, rss, load_before)


def report(hosts: int, forks: int, rounds: int, rows: dict[str, list[Run]], skipped: dict[str, str],
           fan_rows: list[tuple[str, float, str]], rss: dict[str, tuple[int, int, int, int]],
           load_before: tuple[float, float, float]) -> None:
    host_tasks = hosts * 10
    print(f"ansible-playbook, 10 tasks (17 module runs) on {hosts} hosts, forks {forks}, {rounds} timed "
          f"run(s) of each transport after a warm-up")
    print(f"{'transport':17} | {'wall s':>7} | {'controller CPU s':>16} | {'CPU ms/host-task':>16} | "
          f"{'workers ms/host-task':>20} | {'daemons CPU s':>13} | {'TLS full/resumed':>16} | runs (wall s)")
    medians: dict[str, float] = {}
    for name in TRANSPORTS:
        if name in skipped:
            print(f"{name:17} | not run: {skipped[name]}")
            continue
        runs = rows.get(name)
        if not runs:
            continue
        wall = medians[name] = statistics.median(r.wall for r in runs)
        cpu = statistics.median(r.cpu for r in runs)
        workers = statistics.median(r.cpu - r.main_cpu for r in runs)
        daemon = (f"{statistics.median(r.daemon_cpu for r in runs):13.2f}" if runs[0].daemon_cpu is not None
                  else f"{'-':>13}")
        shakes = (f"{sum(r.handshakes[0] for r in runs) // len(runs):>7}/{sum(r.handshakes[1] for r in runs) // len(runs):<8}"
                  if runs[0].handshakes else f"{'-':>16}")
        print(f"{name:17} | {wall:7.2f} | {cpu:16.2f} | {cpu / host_tasks * 1000:16.1f} | "
              f"{workers / host_tasks * 1000:20.1f} | {daemon} | {shakes:>16} | "
              + " ".join(f"{r.wall:.2f}" for r in runs))
    if rows:
        print()
        shown = [name for name in TRANSPORTS if name in rows]
        print(f"{'task (wall s, median)':24} | " + " | ".join(f"{name:>16}" for name in shown))
        first = rows[shown[0]][0].tasks
        for i, (task, _) in enumerate(first):
            cells = []
            for name in shown:
                spans = [r.tasks[i][1] for r in rows[name] if len(r.tasks) > i]
                cells.append(f"{statistics.median(spans):16.2f}" if spans else f"{'-':>16}")
            print(f"{task:24} | " + " | ".join(cells))
    print()
    for label, (total, largest, anon, pss) in (("after start-up", rss.get("start", (0, 0, 0, 0))),
                                               ("idle after the runs", rss.get("end", (0, 0, 0, 0)))):
        print(f"tidewire daemons {label}: RSS {total / 1024:.1f} MiB in all, largest {largest / 1024:.2f} MiB; "
              f"largest anonymous RSS {anon / 1024:.2f} MiB; PSS {pss / 1024:.1f} MiB in all")
    if fan_rows:
        print()
        print(f"fan-out: `uptime` on {hosts} hosts, fan-out {forks}, median of 3 after a warm-up")
        for label, wall, runs in fan_rows:
            print(f"{label:30} | {wall:6.2f} s | {runs}")
    load = os.getloadavg()
    print()
    print(f"{os.cpu_count()} CPUs, load average {load_before[0]:.2f} before and {load[0]:.2f} after")
    if "tidewire" in medians and "ssh" in medians:
        print(f"speed-up over ssh: {medians['ssh'] / medians['tidewire']:.2f}x")
    if "tidewire" in medians and "local" in medians:
        print(f"share of the local bound: {medians['local'] / medians['tidewire']:.2f}")


if __name__ == "__main__":
    main()
