# The tidewire connection plugin: Ansible tasks through a tidewire daemon's socket.
from __future__ import annotations

DOCUMENTATION = r"""
name: tidewire
short_description: Run tasks through tidewire sockets
description:
  - Runs each command Ansible sends to a host on that host's tidewire daemon, over its Unix-domain socket
    (C(unix:///run/tidewire.sock)) or TCP port (C(tcp://10.0.0.5:7000)), instead of over SSH.
  - Every command is one connection, on which the daemon runs it with C(sh -c), streams its input and output and reports
    its exit code. Files are copied and fetched the same way, streamed, so they never sit whole in memory.
  - Whoever can reach a tidewire socket runs commands as the daemon's user, and as any account when the daemon
    runs as root. Protect the socket file's permissions, and bind TCP only to addresses you trust.
author: tidewire developers
version_added: 0.1.0
notes:
  - The daemon has no terminal to give, so C(become) methods that prompt for a password are refused; C(become)
    without a password works, and so does running the daemon as root with C(ansible_user) naming the account.
  - A command ended by a signal, or refused by the daemon (an unknown account), reports return code -1 with the
    daemon's reason on standard error.
options:
  remote_addr:
    description:
      - The host, or the tidewire socket URL when it begins with C(unix:) or C(tcp:).
      - When it is not a socket URL, C(tidewire_url) names the socket.
    default: inventory_hostname
    type: string
    vars:
      - name: inventory_hostname
      - name: ansible_host
      - name: delegated_vars['ansible_host']
  tidewire_url:
    description:
      - The socket URL of the host's tidewire daemon (C(unix:///path), C(unix:relative/path), C(tcp://host:port)),
        used when the host (C(ansible_host)) is not one itself.
    type: string
    vars:
      - name: ansible_tidewire_url
    env:
      - name: ANSIBLE_TIDEWIRE_URL
    ini:
      - section: tidewire_connection
        key: url
  remote_user:
    description:
      - The account to run commands as. Unset, commands run as the daemon's own user.
      - Only a daemon running as root can switch accounts.
    type: string
    vars:
      - name: ansible_user
      - name: ansible_tidewire_user
    env:
      - name: ANSIBLE_REMOTE_USER
    ini:
      - section: defaults
        key: remote_user
    cli:
      - name: user
    keyword:
      - name: remote_user
  tidewire_group:
    description:
      - The group to run commands as, with C(remote_user). Unset, the daemon takes the group named like the user.
    type: string
    vars:
      - name: ansible_tidewire_group
    env:
      - name: ANSIBLE_TIDEWIRE_GROUP
    ini:
      - section: tidewire_connection
        key: group
  timeout:
    description: Seconds to wait for the connection to the socket.
    type: integer
    default: 10
    vars:
      - name: ansible_tidewire_timeout
    env:
      - name: ANSIBLE_TIMEOUT
    ini:
      - section: defaults
        key: timeout
    cli:
      - name: timeout
  pipelining:
    description:
      - Sends modules to the command's standard input instead of copying them to a file first.
      - On by default here, unlike in C(ssh), as tidewire has no terminal for it to conflict with.
    type: boolean
    default: true
    vars:
      - name: ansible_pipelining
      - name: ansible_tidewire_pipelining
    env:
      - name: ANSIBLE_PIPELINING
    ini:
      - section: defaults
        key: pipelining
      - section: connection
        key: pipelining
"""

EXAMPLES = r"""
# inventory.ini
# [fleet]
# web1 ansible_host=unix:///run/tidewire/web1.sock
# web2 ansible_host=tcp://10.0.0.12:7000 ansible_user=deploy ansible_tidewire_group=www-data
# db1  ansible_tidewire_url=unix:///run/tidewire/db1.sock
#
# [fleet:vars]
# ansible_connection=tidewire.remote.tidewire
"""

import os
import shlex

from ansible.errors import AnsibleConnectionFailure, AnsibleError, AnsibleFileNotFound
from ansible.module_utils.common.text.converters import to_bytes, to_native, to_text
from ansible.plugins.connection import ConnectionBase
from ansible.utils.display import Display

from ansible_collections.tidewire.remote.plugins.plugin_utils import tidewire as client

display = Display()

_URL_SCHEMES = ("unix:", "tcp:")


class Connection(ConnectionBase):
    """Commands and files through a tidewire daemon's socket."""

    transport = "tidewire.remote.tidewire"
    has_pipelining = True
    has_tty = False

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self._url: str | None = None

    def _socket_url(self) -> str:
        host = self.get_option("remote_addr") or ""
        if host.lower().startswith(_URL_SCHEMES):
            return host
        url = self.get_option("tidewire_url")
        if not url:
            raise AnsibleConnectionFailure(
                f"no tidewire socket for {host}: set ansible_host to a unix: or tcp: URL, or tidewire_url")
        return url

    def _account(self) -> str | None:
        user = self.get_option("remote_user")
        group = self.get_option("tidewire_group")
        if group and not user:
            raise AnsibleError("tidewire_group needs a user (ansible_user) to go with it")
        return f"{user}:{group}" if group else user or None

    def _connect(self) -> Connection:
        # Each command opens a connection of its own: nothing stays open here.
        if not self._connected:
            self._url = self._socket_url()
            display.vvv(f"ESTABLISH TIDEWIRE CONNECTION TO {self._url} AS {self._account() or 'the daemon user'}",
                        host=self._url)
            self._connected = True
        return self

    def _failure(self, error: client.TidewireError) -> AnsibleError:
        if isinstance(error, client.ConnectionFailed):
            return AnsibleConnectionFailure(to_native(error))
        return AnsibleError(to_native(error))

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super().exec_command(cmd, in_data=in_data, sudoable=sudoable)
        if sudoable and self.become and self.become.expect_prompt():
            raise AnsibleError("tidewire has no terminal to answer a become password prompt: "
                               "use become without a password, or ansible_user with a daemon running as root")
        display.vvv(f"EXEC {to_text(cmd)}", host=self._url)
        try:
            result = client.run(self._url, to_text(cmd, errors="surrogate_or_strict"), account=self._account(),
                                input=in_data or b"", timeout=self.get_option("timeout"))
        except client.AbnormalExit as error:
            return -1, error.stdout, error.stderr
        except client.TidewireError as error:
            raise self._failure(error) from error
        return result.code, result.stdout, result.stderr

    def put_file(self, in_path, out_path):
        super().put_file(in_path, out_path)
        display.vvv(f"PUT {in_path} TO {out_path}", host=self._url)
        if not os.path.exists(to_bytes(in_path, errors="surrogate_or_strict")):
            raise AnsibleFileNotFound(f"file or module does not exist: {to_native(in_path)}")
        try:
            with open(to_bytes(in_path, errors="surrogate_or_strict"), "rb") as source:
                result = client.run(self._url, f"cat > {shlex.quote(to_text(out_path))}", account=self._account(),
                                    input=source, timeout=self.get_option("timeout"))
        except client.TidewireError as error:
            raise self._failure(error) from error
        if result.code != 0:
            raise AnsibleError(f"failed to transfer file to {to_native(out_path)}: "
                               f"{to_native(result.stderr, errors='surrogate_or_replace').strip()}")

    def fetch_file(self, in_path, out_path):
        super().fetch_file(in_path, out_path)
        display.vvv(f"FETCH {in_path} TO {out_path}", host=self._url)
        stderr = []
        try:
            with open(to_bytes(out_path, errors="surrogate_or_strict"), "wb") as target:
                exchange = client.stream(self._url, f"cat < {shlex.quote(to_text(in_path))}",
                                         account=self._account(), timeout=self.get_option("timeout"))
                for chunk in exchange:
                    if chunk.stream == "stdout":
                        target.write(chunk.data)
                    else:
                        stderr.append(chunk.data)
        except client.TidewireError as error:
            raise self._failure(error) from error
        if exchange.code != 0:
            raise AnsibleError(f"failed to transfer file from {to_native(in_path)}: "
                               f"{to_native(b''.join(stderr), errors='surrogate_or_replace').strip()}")

    def close(self) -> None:
        self._connected = False
