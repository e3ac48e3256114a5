"""The tidewire.remote collection with the real ansible-core: three servers as three inventory hosts."""

from __future__ import annotations

import grp
import json
import os
import pwd
import socket
import subprocess
import threading
from collections.abc import Callable
from pathlib import Path

import pytest

from conftest import ROOT, SERVER_BINARY, ScriptedServer, Server, free_port
from scripted_server import Reply, not_allowed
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
    assert sorted(doc["options"]) == ["pipelining", "remote_addr", "remote_user", "tidewire_group",
                                      "tidewire_tls_ca", "tidewire_tls_cert", "tidewire_tls_key", "tidewire_tls_name",
                                      "tidewire_url", "timeout"]
    assert {var["name"] for var in doc["options"]["remote_user"]["vars"]} >= {"ansible_user"}
    assert {var["name"] for var in doc["options"]["tidewire_url"]["vars"]} == {"ansible_tidewire_url"}
    for what in ("cert", "key", "ca", "name"):
        assert {var["name"] for var in doc["options"][f"tidewire_tls_{what}"]["vars"]} == {
            f"tidewire_tls_{what}", f"ansible_tidewire_tls_{what}"}


def ansible_env(work: Path, collections_path: Path) -> dict[str, str]:
    # An empty configuration of its own: no ansible.cfg of the caller's applies.
    (work / "ansible.cfg").write_text("[defaults]\n")
    return {
        **os.environ,
        "ANSIBLE_COLLECTIONS_PATH": str(collections_path),
        "ANSIBLE_CONFIG": str(work / "ansible.cfg"),
        "ANSIBLE_HOME": str(work / "ansible-home"),
        "ANSIBLE_LOCAL_TEMP": str(work / "ansible-local"),
        "ANSIBLE_CALLBACK_PLUGINS": str(Path(__file__).parent / "callback_plugins"),
        "ANSIBLE_STDOUT_CALLBACK": "json_report",
        "ANSIBLE_LOAD_CALLBACK_PLUGINS": "1",
        "ANSIBLE_NOCOLOR": "1",
    }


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
        self.env = {**ansible_env(tmp_path, collections_path), "ANSIBLE_REMOTE_TEMP": str(tmp_path / "ansible-remote"),
                    "ANSIBLE_FORKS": "3"}

    def run(self, *args: str, program: str = "ansible") -> tuple[int, list[dict]]:
        """Runs ansible or ansible-playbook; its status and each task's per-host results."""
        status, report = run_ansible(program, self.inventory, self.env, *args)
        return status, report["tasks"]


def run_ansible(program: str, inventory: Path, env: dict[str, str], *args: str) -> tuple[int, dict]:
    """Runs ansible or ansible-playbook with the json_report callback; its status and report."""
    done = subprocess.run([program, "-i", str(inventory), *args], env=env, capture_output=True, text=True,
                          timeout=600)
    try:
        report = json.loads(done.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"{program} wrote no JSON report (status {done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.returncode, report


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


def play(work: Path, collections_path: Path, hosts: dict[str, dict[str, object]], playbook: str) -> dict[str, dict]:
    """Runs `playbook` on `hosts` (name: inventory variables) over tidewire; each task's per-host
    results by task name."""
    inventory = work / "hosts.yml"  # YAML, so variables need no INI quoting
    inventory.write_text(json.dumps({"all": {
        "vars": {"ansible_connection": "tidewire.remote.tidewire", "ansible_python_interpreter": "/usr/bin/python3"},
        "hosts": hosts}}))
    (work / "play.yml").write_text(playbook)
    env = {**ansible_env(work, collections_path), "ANSIBLE_FORKS": "4"}
    _, report = run_ansible("ansible-playbook", inventory, env, str(work / "play.yml"))
    return dict(zip(report["names"], report["tasks"]))


REFUSED_PLAY = """
- hosts: all
  gather_facts: false
  tasks:
    - name: module
      ansible.builtin.command: id -un
      ignore_errors: true
    - name: raw
      ansible.builtin.raw: id -un
      ignore_errors: true
    - name: copy
      ansible.builtin.copy:
        content: never written
        dest: "{work}/copied-{{{{ inventory_hostname }}}}"
      ignore_errors: true
"""


def test_refused_commands_fail_their_task_naming_the_account(scripted_server: Callable[[Reply], ScriptedServer],
                                                             start_server: Callable[[str], Server], tmp_path: Path,
                                                             collections_path: Path) -> None:
    """The daemon's refusal is the host's answer, not a lost host: each task fails with the reason and
    the account, also where the first command is the one that makes the temporary directory
    (pipelining off), whose failure Ansible would otherwise call UNREACHABLE."""
    policy = scripted_server(not_allowed("root:root"))
    server = start_server("unix://{dir}/s.sock").url
    rows = {  # host: (its variables, the account the message names, the daemon's reason)
        "policy-piped": ({"ansible_host": policy.url, "ansible_user": "deploy", "ansible_tidewire_group": "www-data"},
                         "deploy:www-data", "Not allowed to run as deploy:www-data"),
        "policy-plain": ({"ansible_host": policy.url, "ansible_user": "deploy", "ansible_pipelining": False},
                         "deploy", "Not allowed to run as deploy"),
        "policy-own": ({"ansible_host": policy.url}, "the daemon's own account", "Not allowed to run as root:root"),
        "missing-piped": ({"ansible_host": server, "ansible_user": "nonexistent-tw-user"}, "nonexistent-tw-user",
                          "Failed to set user and group: ether user or group does not exist"),
        "missing-plain": ({"ansible_host": server, "ansible_user": "nonexistent-tw-user", "ansible_pipelining": False},
                          "nonexistent-tw-user", "Failed to set user and group: ether user or group does not exist"),
    }
    tasks = play(tmp_path, collections_path, {host: row[0] for host, row in rows.items()},
                 REFUSED_PLAY.format(work=tmp_path))
    for name, task in tasks.items():
        for host, (_, account, reason) in rows.items():
            assert task[host]["status"] == "failed", (name, host, task[host])
            assert task[host]["msg"] == f"tidewire refused to run commands as {account}: {reason}", (name, host)
    assert {command.account for command in policy.commands} == {"deploy:www-data", "deploy", None}
    assert not list(tmp_path.glob("copied-*"))


POLICY_PLAY = """
- hosts: all
  gather_facts: false
  tasks:
    - name: module
      ansible.builtin.command: id -un
      ignore_errors: true
    - name: copy
      ansible.builtin.copy:
        content: "under the policy\\n"
        dest: tidewire-policy-{{ inventory_hostname }}.txt
      ignore_errors: true
"""


def test_access_policy_allows_the_account_it_names_and_refuses_the_rest(make_account,
                                                                        start_server: Callable[[str], Server],
                                                                        tmp_path: Path, collections_path: Path) -> None:
    """A least-privileged account under the real daemon's access policy: a rule for it lets its tasks
    run (as it, in its home); a rule for another account, or a group it does not name, or the daemon's
    own account, fails every task with the daemon's refusal and nothing runs."""
    deploy = make_account("tw-test-deploy")
    policies = {"allows-deploy": "any tw-test-deploy:tw-test-deploy\n", "allows-self": "unix-user=* self\n"}
    servers = {}
    for name, rules in policies.items():
        (tmp_path / name).write_text(rules)  # root's, 0644: what the daemon asks of it
        servers[name] = start_server(f"unix://{{dir}}/{name}.sock", as_unit=True,
                                     options=("-a", str(tmp_path / name))).url
    as_deploy = {"ansible_user": "tw-test-deploy"}
    rows = {  # host: (its variables, None where it runs, else the account refused)
        "allowed-piped": ({"ansible_host": servers["allows-deploy"], **as_deploy}, None),
        "allowed-plain": ({"ansible_host": servers["allows-deploy"], **as_deploy, "ansible_pipelining": False}, None),
        "other-group": ({"ansible_host": servers["allows-deploy"], **as_deploy, "ansible_tidewire_group": "nogroup"},
                        "tw-test-deploy:nogroup"),
        "daemon-account": ({"ansible_host": servers["allows-deploy"]}, "root:root"),
        "not-listed-piped": ({"ansible_host": servers["allows-self"], **as_deploy}, "tw-test-deploy"),
        "not-listed-plain": ({"ansible_host": servers["allows-self"], **as_deploy, "ansible_pipelining": False},
                             "tw-test-deploy"),
    }
    tasks = play(tmp_path, collections_path, {host: row[0] for host, row in rows.items()}, POLICY_PLAY)
    for host, (_, refused) in rows.items():
        written = Path(deploy.pw_dir) / f"tidewire-policy-{host}.txt"
        if refused is None:
            assert tasks["module"][host]["stdout"] == "tw-test-deploy", tasks["module"][host]
            assert tasks["copy"][host]["status"] == "ok", tasks["copy"][host]
            assert written.read_text() == "under the policy\n"
            continue
        who = "the daemon's own account" if host == "daemon-account" else refused
        for name, task in tasks.items():
            assert task[host]["status"] == "failed", (name, host, task[host])
            assert task[host]["msg"] == f"tidewire refused to run commands as {who}: Not allowed to run as {refused}"
        assert not written.exists()


DEPLOY_PASSWORD = "deploy-pw-42"
TARGET_PASSWORD = "target-pw-42"
# Says something no become method says, then waits for a line on standard input.
UNKNOWN_PROMPT_EXE = "sh -c 'printf \"Vault passphrase: \" >&2; read answer' become-exe"

BECOME_PLAY = """
- hosts: all
  gather_facts: false
  become: true
  tasks:
    - name: raw
      ansible.builtin.raw: id -un
      ignore_errors: true
    - name: module
      ansible.builtin.command: id -un
      ignore_errors: true
      # Between two accounts without root, a module's files need setfacl, which is not tidewire's to give.
      when: inventory_hostname != 'su'
"""


def test_become_with_a_password_answers_the_prompt_on_standard_input(make_account,
                                                                     start_server: Callable[[str], Server],
                                                                     tmp_path: Path, collections_path: Path) -> None:
    """A least-privileged account reaches root with its sudo password, and su with the target's;
    a password given where no prompt comes (root using sudo) is never needed; what the method
    says about a wrong password or a missing terminal fails the task, and a prompt nobody knows
    fails it after the connection timeout instead of waiting for ever."""
    make_account("tw-test-deploy", password=DEPLOY_PASSWORD, sudo=True)
    make_account("tw-test-target", password=TARGET_PASSWORD)
    server = start_server("unix://{dir}/s.sock").url
    deploy = {"ansible_host": server, "ansible_user": "tw-test-deploy", "ansible_become_password": DEPLOY_PASSWORD}
    rows = {  # host: (its variables, the account both tasks run as, or how they fail)
        "sudo-piped": (deploy, "root"),
        "sudo-plain": ({**deploy, "ansible_pipelining": False}, "root"),
        "su": ({**deploy, "ansible_become_method": "su", "ansible_become_user": "tw-test-target",
                "ansible_become_password": TARGET_PASSWORD}, "tw-test-target"),
        "no-prompt": ({"ansible_host": server, "ansible_become_user": "tw-test-target",
                       "ansible_become_password": "never asked"}, "tw-test-target"),
        "wrong": ({**deploy, "ansible_become_password": "wrong-pw"}, "failed: Incorrect sudo password"),
        "no-terminal": ({**deploy, "ansible_become_flags": "-H"}, "failed: sudo needs a terminal to read"),
        "unknown-prompt": ({**deploy, "ansible_become_exe": UNKNOWN_PROMPT_EXE, "ansible_tidewire_timeout": 2},
                           "failed: Timeout (2s) waiting for privilege escalation prompt"),
    }
    tasks = play(tmp_path, collections_path, {host: row[0] for host, row in rows.items()}, BECOME_PLAY)
    for name, task in tasks.items():
        for host, (_, expected) in rows.items():
            result = task[host]
            if name == "module" and host == "su":
                assert result["status"] == "skipped"
            elif expected.startswith("failed: "):
                assert result["status"] == "failed" and result["msg"].startswith(expected[8:]), (name, host, result)
            else:
                assert result["status"] == "ok" and result["stdout"].strip() == expected, (name, host, result)
    # The prompt and the password never show.
    report = json.dumps(tasks)
    assert "[sudo via ansible" not in report and DEPLOY_PASSWORD not in report and TARGET_PASSWORD not in report


HOME_PLAY = """
- hosts: all
  gather_facts: false
  tasks:
    - name: where
      ansible.builtin.raw: pwd
    - name: copy
      ansible.builtin.copy:
        content: "copied for {{{{ inventory_hostname }}}}\\n"
        dest: {name}.copied
      when: inventory_hostname != 'homeless'
    - name: lineinfile
      ansible.builtin.lineinfile:
        path: {name}.lines
        line: "a line for {{{{ inventory_hostname }}}}"
        create: true
      when: inventory_hostname != 'homeless'
"""


def test_commands_start_in_the_home_of_their_account(make_account, start_server: Callable[[str], Server],
                                                     tmp_path: Path, collections_path: Path,
                                                     monkeypatch: pytest.MonkeyPatch) -> None:
    """A relative path means what it means over ssh: under the account's home (the daemon's own HOME
    without ansible_user), and under / for an account whose home is missing, where a command that
    insisted on its home would not run at all."""
    deploy = make_account("tw-test-deploy")
    make_account("tw-test-homeless", home="/nonexistent/tw-test-homeless")
    own_home = tmp_path / "daemon-home"
    own_home.mkdir()
    with monkeypatch.context() as patch:
        patch.setenv("HOME", str(own_home))
        server = start_server("unix://{dir}/s.sock").url
    homes = {"own": str(own_home), "deploy": deploy.pw_dir, "homeless": "/"}
    hosts = {"own": {"ansible_host": server},
             "deploy": {"ansible_host": server, "ansible_user": "tw-test-deploy", "ansible_pipelining": False},
             "homeless": {"ansible_host": server, "ansible_user": "tw-test-homeless"}}
    name = f"tidewire-test-{os.getpid()}"
    tasks = play(tmp_path, collections_path, hosts, HOME_PLAY.format(name=name))
    assert {host: result["stdout"].strip() for host, result in tasks["where"].items()} == homes
    for host in ("own", "deploy"):
        for task in ("copy", "lineinfile"):
            assert tasks[task][host]["status"] == "ok" and tasks[task][host]["changed"], tasks[task][host]
        home = Path(homes[host])
        assert (home / f"{name}.copied").read_text() == f"copied for {host}\n"
        assert (home / f"{name}.lines").read_text() == f"a line for {host}\n"
    assert (Path(deploy.pw_dir) / f"{name}.copied").stat().st_uid == deploy.pw_uid


# ---------------------------------------------------------------------------
# What Ansible's own connection, async, become, copy and fetch targets look at,
# on every kind of host at once: Unix and TCP, pipelining on and off, and a
# server started as the packaged unit starts it (no HOME, from /).

ODD_NAME = "汉语-['foo bar'].txt"
BIG_SIZE = 100 * 1024 * 1024

CONNECTION_PLAYBOOK = r"""
- hosts: all
  gather_facts: false
  vars:
    dir: "{work}/remote/{{{{ inventory_hostname }}}}"
    odd_name: "{odd_name}"
  tasks:
    - name: unicode command
      ansible.builtin.command: "printf '%s|%s' 'ünïcödé' '汉语'"
      register: unicode
    - name: unicode raw
      ansible.builtin.raw: "echo 'Привет, 汉语'"
    - name: directory
      ansible.builtin.file:
        path: "{{{{ dir }}}}"
        state: directory
        mode: "0755"
    - name: copy odd name
      ansible.builtin.copy:
        src: "{work}/{odd_name}"
        dest: "{{{{ dir }}}}/{{{{ odd_name }}}}"
    - name: fetch odd name
      ansible.builtin.fetch:
        src: "{{{{ dir }}}}/{{{{ odd_name }}}}"
        dest: "{work}/fetched/{{{{ inventory_hostname }}}}/{{{{ odd_name }}}}"
        flat: true
    - name: touch
      ansible.builtin.file:
        path: "{{{{ dir }}}}/touched"
        state: touch
        mode: "0640"
    - name: check mode
      ansible.builtin.copy:
        content: "never written"
        dest: "{{{{ dir }}}}/not-created"
      check_mode: true
    - name: wait_for_connection
      ansible.builtin.wait_for_connection:
        timeout: 30
    - name: reset
      ansible.builtin.meta: reset_connection
    - name: after reset
      ansible.builtin.command: echo after-reset
    # Output first, then the wait: Ansible's run_command (over local too) drops output written as
    # its one-second read times out and the command ends, which a write after `sleep 1` lands on.
    - name: async polled
      ansible.builtin.shell: echo polled; sleep 1
      async: 60
      poll: 1
    - name: async started
      ansible.builtin.shell: echo background; sleep 1
      async: 60
      poll: 0
      register: job
    - name: async_status
      ansible.builtin.async_status:
        jid: "{{{{ job.ansible_job_id }}}}"
      register: job_status
      until: job_status.finished
      retries: 30
      delay: 1
    - name: async cleanup
      ansible.builtin.async_status:
        jid: "{{{{ job.ansible_job_id }}}}"
        mode: cleanup
    - name: become
      ansible.builtin.command: id -un
      become: true
      become_method: su
      become_user: nobody
      vars:
        ansible_become_flags: "-s /bin/sh"

- hosts: big
  gather_facts: false
  tasks:
    - name: copy big
      ansible.builtin.copy:
        src: "{work}/big.bin"
        dest: "{work}/remote/{{{{ inventory_hostname }}}}/big.bin"
    - name: fetch big
      ansible.builtin.fetch:
        src: "{work}/remote/{{{{ inventory_hostname }}}}/big.bin"
        dest: "{work}/fetched/{{{{ inventory_hostname }}}}/big.bin"
        flat: true
"""


@pytest.fixture(scope="module")
def hosts(tmp_path_factory: pytest.TempPathFactory, collections_path: Path):
    """Three servers (Unix, TCP, and Unix as the packaged unit runs it), each behind two
    inventory hosts, pipelining on and off; the `big` group is one Unix and one TCP host."""
    work = tmp_path_factory.mktemp("hosts")
    servers = []
    try:
        for name, url, as_unit in [("unix", f"unix://{work}/unix.sock", False),
                                   ("tcp", f"tcp://127.0.0.1:{free_port()}", False),
                                   ("packaged", f"unix://{work}/packaged.sock", True)]:
            servers.append((name, Server(SERVER_BINARY.resolve(), url, work / f"{name}.log", as_unit)))
        lines = ["[fleet]"]
        for name, server in servers:
            lines += [f"{name}-pipelining ansible_host={server.url} ansible_pipelining=true",
                      f"{name}-plain ansible_host={server.url} ansible_pipelining=false"]
        lines += ["[big]", "unix-pipelining", "tcp-plain",
                  "[all:vars]", "ansible_connection=tidewire.remote.tidewire",
                  "ansible_python_interpreter=/usr/bin/python3"]
        (work / "inventory.ini").write_text("\n".join(lines) + "\n")
        # No remote temporary directory of the test's: Ansible's default, under the remote HOME.
        yield work, {**ansible_env(work, collections_path), "ANSIBLE_FORKS": "6"}
    finally:
        for _, server in servers:
            server.stop()


def test_connection_async_become_check_mode_and_big_files_on_every_kind_of_host(hosts) -> None:
    work, env = hosts
    (work / ODD_NAME).write_text("odd name, plain content: 汉语\n")
    big = os.urandom(BIG_SIZE)
    (work / "big.bin").write_bytes(big)
    playbook = work / "connection.yml"
    playbook.write_text(CONNECTION_PLAYBOOK.format(work=work, odd_name=ODD_NAME))
    status, report = run_ansible("ansible-playbook", work / "inventory.ini", env, str(playbook))
    tasks = dict(zip(report["names"], report["tasks"]))
    failures = {f"{name} on {host}": result.get("msg") for name, task in tasks.items() for host, result in task.items()
                if result["status"] not in ("ok", "skipped")}
    assert status == 0 and not failures, failures

    names = [f"{kind}-{mode}" for kind in ("unix", "tcp", "packaged") for mode in ("pipelining", "plain")]
    for host in names:
        remote = work / "remote" / host
        assert tasks["unicode command"][host]["stdout"] == "ünïcödé|汉语"
        assert "Привет, 汉语" in tasks["unicode raw"][host]["stdout"]
        assert (remote / ODD_NAME).read_text() == (work / ODD_NAME).read_text()
        assert (work / "fetched" / host / ODD_NAME).read_text() == (work / ODD_NAME).read_text()
        assert (remote / "touched").stat().st_mode & 0o777 == 0o640
        assert tasks["check mode"][host]["changed"] is True and not (remote / "not-created").exists()
        assert tasks["wait_for_connection"][host]["status"] == "ok"
        assert tasks["after reset"][host]["stdout"] == "after-reset"
        assert tasks["async polled"][host]["stdout"] == "polled"
        assert tasks["async_status"][host]["stdout"] == "background"
        assert tasks["become"][host]["stdout"] == "nobody"
    for host in ("unix-pipelining", "tcp-plain"):
        assert tasks["copy big"][host]["changed"] is True
        for copy in (work / "remote" / host / "big.bin", work / "fetched" / host / "big.bin"):
            assert copy.stat().st_size == BIG_SIZE
            assert copy.read_bytes() == big, f"{copy} differs"


def plugin_calls(collections_path: Path, url: str, *calls: tuple[str, ...]) -> list[dict]:
    """The connection plugin's own methods called with any octets, as Ansible's action plugins call them."""
    request = {"url": url, "calls": [[method, *(arg.hex() if isinstance(arg, bytes) else arg for arg in args)]
                                     for method, *args in calls]}
    done = subprocess.run(["/usr/bin/python3", str(Path(__file__).parent / "plugin_calls.py")],
                          input=json.dumps(request), capture_output=True, text=True, timeout=120,
                          env={**os.environ, "ANSIBLE_COLLECTIONS_PATH": str(collections_path)})
    assert done.returncode == 0, done.stderr  # a traceback is an error the plugin did not map
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_put_and_fetch_take_names_of_any_octets(start_server: Callable[[str], Server], tmp_path: Path,
                                                 collections_path: Path) -> None:
    server = start_server("unix://{dir}/s.sock")
    # Latin-1, a control, quotes, a backslash, a substitution and a final newline.
    name = b"caf\xe9 \x01'\"\\$(false)%b.txt\n"
    local = bytes(tmp_path) + b"/local-" + name
    data = os.urandom(300_000)
    with open(local, "wb") as file:
        file.write(data)
    (tmp_path / "remote").mkdir()
    (tmp_path / "fetched").mkdir()
    remote = bytes(tmp_path) + b"/remote/" + name
    fetched = bytes(tmp_path) + b"/fetched/" + name
    results = plugin_calls(collections_path, server.url, ("put_file", local, remote), ("fetch_file", remote, fetched))
    assert results == [{"result": None}, {"result": None}]
    for path in (remote, fetched):
        with open(path, "rb") as file:
            assert file.read() == data
    assert os.listdir(tmp_path / "fetched") == [os.fsdecode(name)]


def test_client_failures_are_ansible_errors_and_leave_no_partial_file(
        start_server: Callable[[str], Server], scripted_server: Callable[[Reply], ScriptedServer], tmp_path: Path,
        collections_path: Path) -> None:
    from tidewire import codec

    server = start_server("unix://{dir}/s.sock")
    policy = scripted_server(not_allowed("root:root"))
    # A server that sends part of a file and hangs up.
    breaking = tmp_path / "breaking.sock"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(breaking))
    listener.listen()
    listener.settimeout(60)

    def break_off() -> None:
        with listener, listener.accept()[0] as connection:
            connection.recv(4096)
            connection.sendall(codec.encode_frame(codec.Stdout(b"half a file")))

    threading.Thread(target=break_off, daemon=True).start()
    (tmp_path / "fetched").mkdir()
    fetched = bytes(tmp_path / "fetched" / "file")
    rows = [
        (server.url, ("fetch_file", bytes(tmp_path / "missing"), fetched), "AnsibleError",
         f"failed to transfer file from {tmp_path}/missing: sh: 1: cannot open {tmp_path}/missing: No such file"),
        (f"unix://{breaking}", ("fetch_file", bytes(tmp_path / "x"), fetched), "AnsibleConnectionFailure",
         f"failed to transfer file from {tmp_path}/x: the server closed the connection without an exit code"),
        (server.url, ("put_file", bytes(Path(__file__)), bytes(tmp_path / "no-dir" / "x")), "AnsibleError",
         f"failed to transfer file to {tmp_path}/no-dir/x: sh: 1: cannot create {tmp_path}/no-dir/x: Directory nonexistent"),
        (server.url, ("exec_command", b"echo caf\xe9"), "AnsibleError", "the command is not valid UTF-8 text"),
        (f"unix://{tmp_path}/none.sock", ("exec_command", b"true"), "AnsibleConnectionFailure",
         f"cannot connect to unix://{tmp_path}/none.sock: No such file or directory (os error 2)"),
        (policy.url, ("fetch_file", bytes(tmp_path / "x"), fetched), "AnsibleError",
         f"failed to transfer file from {tmp_path}/x: tidewire refused to run commands as the daemon's own account: "
         "Not allowed to run as root:root"),
        (policy.url, ("put_file", bytes(Path(__file__)), bytes(tmp_path / "x")), "AnsibleError",
         f"failed to transfer file to {tmp_path}/x: tidewire refused to run commands as the daemon's own account: "
         "Not allowed to run as root:root"),
    ]
    for url, call, error, message in rows:
        (result,) = plugin_calls(collections_path, url, call)
        assert result["error"] == error, (call, result)
        assert result["message"].startswith(message), (call, result)
    assert os.listdir(tmp_path / "fetched") == []


@pytest.fixture(scope="module")
def tls_fleet(tls_certs: Path, tmp_path_factory: pytest.TempPathFactory, collections_path: Path):
    """One server on tls://127.0.0.1 behind four inventory hosts: two it serves (files from the host
    variables, one reached by address and checked by name, its files as variables of the group), one
    with a client certificate of another CA, one reached by an address its certificate does not name."""
    work = tmp_path_factory.mktemp("tls-fleet")
    port = free_port()
    server = Server(SERVER_BINARY.resolve(), f"tls://127.0.0.1:{port}?cert={tls_certs}/server.pem"
                    f"&key={tls_certs}/server.key&ca={tls_certs}/ca.pem", work / "server.log")
    try:
        files = f"tidewire_tls_cert={tls_certs}/client.pem tidewire_tls_key={tls_certs}/client.key"
        lines = ["[good]",
                 f"by-name ansible_host=tls://localhost:{port} {files} tidewire_tls_ca={tls_certs}/ca.pem",
                 f"by-address ansible_tidewire_url=tls://127.0.0.1:{port} tidewire_tls_name=localhost",
                 "[bad]",
                 f"other-ca ansible_host=tls://localhost:{port}?ca={tls_certs}/ca.pem "
                 f"tidewire_tls_cert={tls_certs}/other/client.pem tidewire_tls_key={tls_certs}/other/client.key",
                 f"unnamed-address ansible_host=tls://127.0.0.1:{port} {files} tidewire_tls_ca={tls_certs}/ca.pem",
                 f"no-cert ansible_host=tls://localhost:{port}?ca={tls_certs}/ca.pem "
                 f"tidewire_tls_key={tls_certs}/client.key",
                 "[good:vars]",
                 f"ansible_tidewire_tls_cert={tls_certs}/client.pem",
                 f"ansible_tidewire_tls_key={tls_certs}/client.key",
                 f"ansible_tidewire_tls_ca={tls_certs}/ca.pem",
                 "[all:vars]", "ansible_connection=tidewire.remote.tidewire",
                 "ansible_python_interpreter=/usr/bin/python3"]
        (work / "inventory.ini").write_text("\n".join(lines) + "\n")
        env = {**ansible_env(work, collections_path), "ANSIBLE_REMOTE_TEMP": str(work / "ansible-remote"),
               "ANSIBLE_FORKS": "4"}
        for variable in ("TIDEWIRE_TLS_CERT", "TIDEWIRE_TLS_KEY", "TIDEWIRE_TLS_CA"):
            env.pop(variable, None)
        yield work, env, server
    finally:
        server.stop()


def test_tls_hosts_run_commands_and_refused_handshakes_are_unreachable(tls_fleet) -> None:
    work, env, server = tls_fleet
    marker = work / "marker-{{ inventory_hostname }}"
    status, report = run_ansible("ansible", work / "inventory.ini", env, "all", "-m", "ansible.builtin.shell",
                                 "-a", f"touch {marker}; echo {{{{ inventory_hostname }}}}; exit 3")
    (task,) = report["tasks"]
    assert status == 4, task  # unreachable hosts outrank the failed ones
    for host in ("by-name", "by-address"):
        assert task[host]["rc"] == 3 and task[host]["stdout"] == host, task[host]
    reasons = {"other-ca": "TLS handshake failed: tlsv1 alert unknown ca",
               "unnamed-address": "TLS handshake failed: certificate verify failed: IP address mismatch, "
                                  "certificate is not valid for '127.0.0.1'."}
    for host, reason in reasons.items():
        assert task[host]["status"] == "unreachable", task[host]
        assert task[host]["msg"].startswith("cannot connect to tls://"), task[host]["msg"]
        assert task[host]["msg"].endswith(f": {reason}"), task[host]["msg"]
        assert not (work / f"marker-{host}").exists()
    # The plugin names its own variable, not the client library's environment.
    assert "names no cert: set tidewire_tls_cert" in task["no-cert"]["msg"], task["no-cert"]
    assert not (work / "marker-no-cert").exists()
    assert "WARN TLS handshake failed" in server.log.read_text()


def test_copy_and_fetch_over_tls_are_byte_exact(tls_fleet) -> None:
    work, env, _ = tls_fleet
    data = os.urandom(5 * 1024 * 1024)
    (work / "random.bin").write_bytes(data)
    status, report = run_ansible("ansible", work / "inventory.ini", env, "good", "-m", "ansible.builtin.copy",
                                 "-a", f"src={work}/random.bin dest={work}/copied-{{{{ inventory_hostname }}}}.bin")
    assert status == 0, report
    status, report = run_ansible("ansible", work / "inventory.ini", env, "good", "-m", "ansible.builtin.fetch",
                                 "-a", f"src={work}/copied-{{{{ inventory_hostname }}}}.bin "
                                       f"dest={work}/fetched/{{{{ inventory_hostname }}}}.bin flat=yes")
    assert status == 0, report
    for host in ("by-name", "by-address"):
        assert (work / f"copied-{host}.bin").read_bytes() == data
        assert (work / "fetched" / f"{host}.bin").read_bytes() == data
