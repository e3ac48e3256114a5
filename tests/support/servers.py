"""Real tidewire servers as child processes and the built Ansible collection, for the Python tests and benchmarks."""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path


def free_port() -> int:
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connectable(url: str) -> bool:
    """Whether something accepts connections at a unix://, tcp:// or tls:// URL (a TCP connection is enough)."""
    if url.startswith("unix:"):
        # The server binds the path as the URL serializes it: a blank is %20.
        family, address = socket.AF_UNIX, url.split("//", 1)[-1].replace(" ", "%20")
    else:
        host, port = url.split("//", 1)[1].split("?", 1)[0].rsplit(":", 1)
        family, address = socket.AF_INET, (host, int(port))
    with socket.socket(family) as probe:
        try:
            probe.connect(address)
            return True
        except OSError:
            return False


def wait_listening(process: subprocess.Popen, urls: list[str], seconds: float = 10) -> bool:
    """True once every URL accepts connections; False when `process` ends or time is up first."""
    deadline = time.monotonic() + seconds
    while not all(connectable(url) for url in urls):
        if process.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def install_collection(source: Path, work: Path) -> Path:
    """Builds the collection at `source` with ansible-galaxy, installs its tarball
    offline under `work`, and returns the collections path to give Ansible."""
    subprocess.run(["ansible-galaxy", "collection", "build", "--output-path", str(work), str(source)],
                   check=True, capture_output=True)
    (tarball,) = work.glob("*.tar.gz")
    subprocess.run(["ansible-galaxy", "collection", "install", "--offline", "-p", str(work / "collections"),
                    str(tarball)], check=True, capture_output=True)
    return work / "collections"


# What a service gets from systemd without User=: its PATH and the unit's
# NO_COLOR, nothing else (no HOME); the tests start such servers from /.
SERVICE_ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR": "1"}


def unit_environment() -> dict[str, str]:
    """What the packaged unit starts the daemon with: SERVICE_ENVIRONMENT and what its User= adds (HOME, USER,
    LOGNAME, SHELL), here for the account running this. Nothing of the caller's own."""
    account = pwd.getpwuid(os.getuid())
    return {**SERVICE_ENVIRONMENT, "HOME": account.pw_dir, "USER": account.pw_name, "LOGNAME": account.pw_name,
            "SHELL": account.pw_shell}


class Server:
    """The server binary listening on `url`, logging to `log`; stop() always ends it (SIGINT, then SIGKILL).

    With `as_unit` it runs as a service without User= would: SERVICE_ENVIRONMENT (no HOME), from /.
    `level` is its -l: WARN by default, INFO (2) for the lines of every connection.
    `options` go on its command line too (-a FILE).
    """

    def __init__(self, binary: Path, url: str, log: Path, as_unit: bool = False, level: int = 1,
                 options: tuple[str, ...] = ()) -> None:
        if not binary.exists():
            raise RuntimeError(f"no server binary at {binary}: build it first")
        self.url = url
        self.log = log
        environment = SERVICE_ENVIRONMENT if as_unit else {**os.environ, "NO_COLOR": "1"}
        with open(log, "wb") as out:
            # Absolute: a server started as a unit starts from /.
            self.process = subprocess.Popen([str(binary.resolve()), url, "-l", str(level), *options], stdout=out,
                                            stderr=subprocess.STDOUT,
                                            env=environment, cwd="/" if as_unit else None)
        if not wait_listening(self.process, [url]):
            self.stop()
            raise RuntimeError(f"the server on {url} did not start: {log.read_text(errors='replace')}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def make_stock_home(home: Path) -> Path:
    """A home holding Debian's stock start-up files. sshd runs each command with the account's shell, and bash
    run by sshd reads ~/.bashrc: SSH sessions that are timed get this home, so what this machine's own start-up
    files do is not timed (a pyenv set-up there costs every SSH command half a second)."""
    home.mkdir()
    for name in (".bashrc", ".profile"):
        if Path("/etc/skel", name).exists():
            shutil.copy(Path("/etc/skel", name), home / name)
    return home


class Sshd:
    """A throwaway sshd on loopback ports that lets in one generated key (and users with their own keys)."""

    def __init__(self, directory: Path, ports: list[int], stock_home: bool = False) -> None:
        """`stock_home`: sessions get a home of their own with Debian's stock start-up files, for timing."""
        self.dir = directory
        self.dir.mkdir(mode=0o700)
        self.ports = ports
        self.key = self.dir / "client_key"
        for key in (self.dir / "host_key", self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        (self.dir / "authorized_keys").write_bytes(self.key.with_suffix(".pub").read_bytes())
        config = self.dir / "sshd_config"
        home = f"SetEnv HOME={make_stock_home(self.dir / 'home')}\n" if stock_home else ""
        config.write_text("".join(f"Port {port}\n" for port in ports) + home + f"""ListenAddress 127.0.0.1
HostKey {self.dir}/host_key
AuthorizedKeysFile {self.dir}/authorized_keys .ssh/authorized_keys
PidFile {self.dir}/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
MaxSessions 50
MaxStartups 50
LogLevel ERROR
Subsystem sftp /usr/lib/openssh/sftp-server
""")
        # sshd insists on its privilege separation directory when started as root.
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                        stderr=open(self.dir / "sshd.log", "wb"))
        if not wait_listening(self.process, [f"tcp://127.0.0.1:{port}" for port in ports]):
            self.stop()
            raise SystemExit(f"sshd did not start: {(self.dir / 'sshd.log').read_text()}")

    def stop(self, control_dir: Path | None = None) -> None:
        # ControlPersist masters outlive ansible: end them, and their sessions end with them.
        for control_path in control_dir.glob("*") if control_dir else ():
            subprocess.run(["ssh", "-o", f"ControlPath={control_path}", "-O", "exit", "127.0.0.1"],
                           capture_output=True)
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


def bench_ansible_env(work: Path, collections: Path, forks: int) -> dict[str, str]:
    """What the benchmarks run Ansible with: an empty configuration of their own, the collection, pipelining,
    and SSH with ControlPersist (its masters' sockets under work/cp)."""
    (work / "ansible.cfg").write_text("[defaults]\n")
    return {
        # Without this machine's own Python settings: the local connection's
        # modules inherit them, and PYTHONUNBUFFERED alone makes every pipelined
        # module read its source a byte at a time (0.2 s more a run).
        **{name: value for name, value in os.environ.items() if not name.startswith("PYTHON")},
        "ANSIBLE_CONFIG": str(work / "ansible.cfg"),
        "ANSIBLE_COLLECTIONS_PATH": str(collections),
        "ANSIBLE_HOME": str(work / "ansible-home"),
        "ANSIBLE_LOCAL_TEMP": str(work / "ansible-local"),
        "ANSIBLE_REMOTE_TEMP": str(work / "ansible-remote"),
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_FORKS": str(forks),
        "ANSIBLE_PIPELINING": "1",
        "ANSIBLE_HOST_KEY_CHECKING": "0",
        "ANSIBLE_SSH_ARGS": "-o ControlMaster=auto -o ControlPersist=300s -o UserKnownHostsFile=/dev/null "
                            "-o StrictHostKeyChecking=no -o LogLevel=ERROR",
        "ANSIBLE_SSH_CONTROL_PATH_DIR": str(work / "cp"),
    }
