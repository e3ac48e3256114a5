"""The tidewire.remote collection with the real ansible-core: three servers as three inventory hosts."""

from __future__ import annotations

import grp
import json
import os
import pwd
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

from conftest import ROOT, Server, free_port
from servers import install_collection

COLLECTION = ROOT / "src" / "client" / "ansible"
HOSTS = ("unix1", "unix2", "tcp1")


@pytest.fixture(scope="module")
def collections_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The collection built with ansible-galaxy and installed from its tarball, offline."""
    return install_collection(COLLECTION, tmp_path_factory.mktemp("collection"))


def test_ansible_doc_shows_the_plugin_and_its_options(collections_path: Path) -> None:
    done = subprocess.run(["ansible-doc", "-t", "connection", "--json", "tidewire.remote.tidewire"],
                          env={**os.environ, "ANSIBLE_COLLECTIONS_PATH": str(collections_path)},
                          capture_output=True, text=True, check=True)
    doc = json.loads(done.stdout)["tidewire.remote.tidewire"]["doc"]
    assert sorted(doc["options"]) == ["pipelining", "remote_addr", "remote_user", "tidewire_group", "tidewire_url",
                                      "timeout"]
    assert {var["name"] for var in doc["options"]["remote_user"]["vars"]} >= {"ansible_user"}
    assert {var["name"] for var in doc["options"]["tidewire_url"]["vars"]} == {"ansible_tidewire_url"}


class Fleet:
    """Three servers (two Unix sockets, one TCP port on 127.0.0.1) in an inventory, and ansible to drive them."""

    def __init__(self, start_server: Callable[[str], Server], tmp_path: Path, collections_path: Path,
                 host_vars: dict[str, str]) -> None:
        self.dir = tmp_path
        port = free_port()
        self.servers = {
            "unix1": start_server("unix://{dir}/one.sock"),
            "unix2": start_server("unix://{dir}/two.sock"),
            "tcp1": start_server(f"tcp://127.0.0.1:{port}"),
        }
        # unix2 names its socket with the plugin option, the others with ansible_host.
        lines = ["[fleet]"]
        lines += [f"{name} {'ansible_tidewire_url' if name == 'unix2' else 'ansible_host'}={server.url} "
                  f"{host_vars.get(name, '')}" for name, server in self.servers.items()]
        lines += ["[fleet:vars]", "ansible_connection=tidewire.remote.tidewire",
                  "ansible_python_interpreter=/usr/bin/python3"]
        self.inventory = tmp_path / "inventory.ini"
        self.inventory.write_text("\n".join(lines) + "\n")
        # An empty configuration of its own: no ansible.cfg of the caller's applies.
        (tmp_path / "ansible.cfg").write_text("[defaults]\n")
        self.env = {
            **os.environ,
            "ANSIBLE_COLLECTIONS_PATH": str(collections_path),
            "ANSIBLE_CONFIG": str(tmp_path / "ansible.cfg"),
            "ANSIBLE_HOME": str(tmp_path / "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": str(tmp_path / "ansible-local"),
            "ANSIBLE_REMOTE_TEMP": str(tmp_path / "ansible-remote"),
            "ANSIBLE_CALLBACK_PLUGINS": str(Path(__file__).parent / "callback_plugins"),
            "ANSIBLE_STDOUT_CALLBACK": "json_report",
            "ANSIBLE_LOAD_CALLBACK_PLUGINS": "1",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORKS": "3",
        }

    def run(self, *args: str, program: str = "ansible") -> tuple[int, list[dict]]:
        """Runs ansible or ansible-playbook; its status and each task's per-host results."""
        done = subprocess.run([program, "-i", str(self.inventory), *args], env=self.env, capture_output=True,
                              text=True, timeout=120)
        try:
            report = json.loads(done.stdout)
        except json.JSONDecodeError:
            pytest.fail(f"{program} wrote no JSON report (status {done.returncode}):\n{done.stdout}\n{done.stderr}")
        return done.returncode, report["tasks"]


@pytest.fixture
def fleet(start_server: Callable[[str], Server], tmp_path: Path, collections_path: Path) -> Fleet:
    return Fleet(start_server, tmp_path, collections_path, {})


def test_ping_reaches_every_host(fleet: Fleet) -> None:
    status, (ping,) = fleet.run("all", "-m", "ping")
    assert status == 0
    assert {host: result.get("ping") for host, result in ping.items()} == {host: "pong" for host in HOSTS}


def test_command_failure_is_reported_failed_with_its_rc(fleet: Fleet) -> None:
    status, (task,) = fleet.run("all", "-m", "ansible.builtin.command",
                                "-a", "sh -c 'echo {{ inventory_hostname }}; exit 3'")
    assert status == 2
    for host in HOSTS:
        assert task[host]["status"] == "failed"
        assert task[host]["rc"] == 3
        assert task[host]["stdout"] == host


def test_copy_and_fetch_are_byte_exact(fleet: Fleet) -> None:
    data = os.urandom(5 * 1024 * 1024)
    source = fleet.dir / "random.bin"
    source.write_bytes(data)
    status, (copy,) = fleet.run("all", "-m", "ansible.builtin.copy",
                                "-a", f"src={source} dest={fleet.dir}/copied-{{{{ inventory_hostname }}}}.bin")
    assert status == 0, copy
    for host in HOSTS:
        assert copy[host]["changed"] is True
        assert (fleet.dir / f"copied-{host}.bin").read_bytes() == data

    status, (fetch,) = fleet.run("all", "-m", "ansible.builtin.fetch",
                                 "-a", f"src={fleet.dir}/copied-{{{{ inventory_hostname }}}}.bin "
                                       f"dest={fleet.dir}/fetched/{{{{ inventory_hostname }}}}.bin flat=yes")
    assert status == 0, fetch
    for host in HOSTS:
        assert (fleet.dir / "fetched" / f"{host}.bin").read_bytes() == data


PLAYBOOK = """
- hosts: all
  gather_facts: false
  vars:
    greeting: hello
  tasks:
    - name: A template with a host variable
      ansible.builtin.template:
        src: "{dir}/greeting.j2"
        dest: "{dir}/greeting-{{{{ inventory_hostname }}}}.txt"
    - name: A loop whose results are registered
      ansible.builtin.command: "echo {{{{ item }}}}-{{{{ inventory_hostname }}}}"
      loop: [one, two, three]
      register: echoes
    - name: The registered output, used
      ansible.builtin.copy:
        content: "{{{{ echoes.results | map(attribute='stdout') | join(',') }}}}"
        dest: "{dir}/echoes-{{{{ inventory_hostname }}}}.txt"
"""


def test_playbook_with_template_loop_and_register(fleet: Fleet) -> None:
    (fleet.dir / "greeting.j2").write_text("{{ greeting }} from {{ inventory_hostname }}\n")
    playbook = fleet.dir / "play.yml"
    playbook.write_text(PLAYBOOK.format(dir=fleet.dir))
    status, (template, loop, copy) = fleet.run(str(playbook), program="ansible-playbook")
    assert status == 0, (template, loop, copy)
    for host in HOSTS:
        assert (fleet.dir / f"greeting-{host}.txt").read_text() == f"hello from {host}\n"
        assert [item["stdout"] for item in loop[host]["results"]] == [f"{w}-{host}" for w in ("one", "two", "three")]
        assert (fleet.dir / f"echoes-{host}.txt").read_text() == f"one-{host},two-{host},three-{host}"


def test_stopped_server_is_unreachable_with_the_system_reason(fleet: Fleet) -> None:
    fleet.servers["tcp1"].stop()
    fleet.servers["unix2"].stop()
    status, (ping,) = fleet.run("all", "-m", "ping")
    assert status == 4
    assert ping["unix1"]["status"] == "ok" and ping["unix1"]["ping"] == "pong"
    for host in ("unix2", "tcp1"):
        assert ping[host]["status"] == "unreachable"
        assert ping[host]["msg"] == f"cannot connect to {fleet.servers[host].url}: Connection refused (os error 111)"


def test_user_and_group_become_the_account(start_server: Callable[[str], Server], tmp_path: Path,
                                           collections_path: Path) -> None:
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    fleet = Fleet(start_server, tmp_path, collections_path, {
        "unix1": f"ansible_user={user} ansible_tidewire_group={group}",
        "unix2": "ansible_user=nonexistent-tw-user",
    })
    status, (task,) = fleet.run("all", "-m", "ansible.builtin.command", "-a", "id -un")
    assert status == 2
    assert task["unix1"]["stdout"] == user
    assert task["tcp1"]["stdout"] == user  # no account: the server's own user
    assert task["unix2"]["status"] == "failed"
    assert "Failed to set user and group" in json.dumps(task["unix2"])


@pytest.mark.skipif(os.geteuid() != 0, reason="su asks for no password only when root runs it")
def test_become_without_a_password_runs_as_the_become_user(fleet: Fleet) -> None:
    # nobody's login shell refuses; su -s gives it one.
    status, (task,) = fleet.run("all", "-m", "ansible.builtin.command", "-a", "id -un", "--become",
                                "--become-method=su", "--become-user=nobody", "-e", "ansible_become_flags='-s /bin/sh'")
    assert status == 0, task
    assert {host: result["stdout"] for host, result in task.items()} == {host: "nobody" for host in HOSTS}
