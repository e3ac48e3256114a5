# The tidewire connection plugin: Ansible tasks through a tidewire daemon's socket.
from __future__ import annotations

DOCUMENTATION = r"""
name: tidewire
short_description: Run tasks through tidewire sockets
description:
  - Runs each command Ansible sends to a host on that host's tidewire daemon, over its Unix-domain socket
    (C(unix:///run/tidewire.sock)), TCP port (C(tcp://10.0.0.5:7000)) or TCP port with mutual TLS
    (C(tls://web1.example.org:7443)), instead of over SSH.
  - Every command is one connection, on which the daemon runs it with C(sh -c), streams its input and output and reports
    its exit code. Files are copied and fetched the same way, streamed, so they never sit whole in memory.
  - Whoever can reach a tidewire socket runs commands as the daemon's user, and as any account when the daemon
    runs as root. Protect the socket file's permissions, bind C(tcp://) only to addresses you trust, and use C(tls://)
    for everything else.
author: tidewire developers
version_added: 0.1.0
notes:
  - The daemon has no terminal to give, so C(become) methods that prompt for a password are refused; C(become)
    without a password works, and so does running the daemon as root with C(ansible_user) naming the account.
  - A command ended by a signal, or refused by the daemon (an unknown account), reports return code -1 with the
    daemon's reason on standard error.
  - Commands run in the daemon's environment and working directory; with C(remote_user), HOME, USER and LOGNAME
    are the account's. A command that gets no HOME (a daemon started with an empty environment) is given its
    account's home directory from the password database, so Ansible's remote temporary directory works unchanged.
  - Files are put and fetched under any name the remote file system allows, whatever its octets. A fetch is
    written beside its destination and renamed into place once complete, so a failed one leaves no partial file.
  - Over C(tls://) the daemon must accept the client certificate and the daemon's certificate must chain to the CA
    and name the host (or C(tidewire_tls_name)); a refused handshake makes the host unreachable with the TLS
    library's reason. The C(tidewire_tls_*) variables apply to C(tls://) URLs only, so they can be set for a group
    that also has hosts on Unix sockets.
options:
  remote_addr:
    description:
      - The host, or the tidewire socket URL when it begins with C(unix:), C(tcp:) or C(tls:).
      - When it is not a socket URL, C(tidewire_url) names the socket.
    default: inventory_hostname
    type: string
    vars:
      - name: inventory_hostname
      - name: ansible_host
      - name: delegated_vars['ansible_host']
  tidewire_url:
    description:
      - The socket URL of the host's tidewire daemon (C(unix:///path), C(unix:relative/path), C(tcp://host:port),
        C(tls://host:port?cert=FILE&key=FILE&ca=FILE)), used when the host (C(ansible_host)) is not one itself.
    type: string
    vars:
      - name: ansible_tidewire_url
    env:
      - name: ANSIBLE_TIDEWIRE_URL
    ini:
      - section: tidewire_connection
        key: url
  tidewire_tls_cert:
    description:
      - For a C(tls://) URL, the client certificate (PEM, with any intermediate certificates after it) that the
        daemon must accept. A C(cert=) in the URL's query comes first; unset, C(TIDEWIRE_TLS_CERT) on the controller.
    type: path
    vars:
      - name: tidewire_tls_cert
      - name: ansible_tidewire_tls_cert
  tidewire_tls_key:
    description:
      - For a C(tls://) URL, the private key of C(tidewire_tls_cert) (PEM, not encrypted). A C(key=) in the URL's
        query comes first; unset, C(TIDEWIRE_TLS_KEY) on the controller.
    type: path
    vars:
      - name: tidewire_tls_key
      - name: ansible_tidewire_tls_key
  tidewire_tls_ca:
    description:
      - For a C(tls://) URL, the CA certificates (PEM) that the daemon's certificate must chain to. A C(ca=) in the
        URL's query comes first; unset, C(TIDEWIRE_TLS_CA) on the controller.
    type: path
    vars:
      - name: tidewire_tls_ca
      - name: ansible_tidewire_tls_ca
  tidewire_tls_name:
    description:
      - For a C(tls://) URL, the DNS name or IP address the daemon's certificate must name, when it is not the
        URL's host (a host reached by address whose certificate names it). A C(name=) in the URL's query comes first.
    type: string
    vars:
      - name: tidewire_tls_name
      - name: ansible_tidewire_tls_name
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
    description: Seconds to wait for the connection to the socket, with C(tls:) its handshake included.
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
#
# [remote]
# web3 ansible_host=tls://web3.example.org:7443
# web4 ansible_host=tls://10.0.0.14:7443 tidewire_tls_name=web4.example.org
#
# [remote:vars]
# ansible_connection=tidewire.remote.tidewire
# tidewire_tls_cert=~/.tidewire/client.pem
# tidewire_tls_key=~/.tidewire/client.key
# tidewire_tls_ca=~/.tidewire/ca.pem
"""

import os
import shlex
import tempfile
import urllib.parse

from ansible.errors import AnsibleConnectionFailure, AnsibleError, AnsibleFileNotFound
from ansible.module_utils.common.text.converters import to_bytes, to_native, to_text
from ansible.plugins.connection import ConnectionBase
from ansible.utils.display import Display

from ansible_collections.tidewire.remote.plugins.plugin_utils import tidewire as client

display = Display()

_URL_SCHEMES = ("unix:", "tcp:", "tls:")
# The query keys of a tls URL and the options that fill those it leaves out.
_TLS_OPTIONS = (("cert", "tidewire_tls_cert"), ("key", "tidewire_tls_key"), ("ca", "tidewire_tls_ca"),
                ("name", "tidewire_tls_name"))

# A daemon started with an empty environment (by hand, or by an init system
# that sets no HOME) runs commands without HOME: "~" then stays "~" in the
# shell while Python modules expand it from the password database, so the
# temporary directory Ansible makes is not where its modules look. Every
# command gets the HOME of its account from that same database when it has
# none; with HOME set this is one test of a shell builtin.
_HOME_PRELUDE = '[ -n "${HOME-}" ] || { HOME=$(getent passwd "$(id -u)" | cut -d: -f6); export HOME; }; '

# Octets a path may hold as they are inside the octal-escaped form.
_PLAIN_OCTETS = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+,:@=-")


def _on_path(command: str, path: str) -> str:
    """`command` with its {path} naming the remote `path`, whatever octets it holds.

    A path that is UTF-8 text without controls is quoted; any other is made
    on the remote by printf from octal escapes, as the command text itself
    must be UTF-8 (the x keeps a final newline from the substitution).
    """
    octets = to_bytes(path, errors="surrogate_or_strict")
    try:
        text = octets.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and not any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        return command.format(path=shlex.quote(text))
    escaped = "".join(chr(o) if o in _PLAIN_OCTETS else f"\\0{o:03o}" for o in octets)
    return f"p=$(printf '%bx' '{escaped}') && " + command.format(path='"${p%x}"')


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
            return self._with_tls_options(host)
        url = self.get_option("tidewire_url")
        if not url:
            raise AnsibleConnectionFailure(
                f"no tidewire socket for {host}: set ansible_host to a unix:, tcp: or tls: URL, or tidewire_url")
        return self._with_tls_options(url)

    def _with_tls_options(self, url: str) -> str:
        """A tls URL with the tidewire_tls_* options in its query where it names none of its own."""
        if not url.strip().lower().startswith("tls:"):
            return url
        base, hash_mark, fragment = url.partition("#")
        _, question_mark, query = base.partition("?")
        named = {urllib.parse.unquote(piece.partition("=")[0]) for piece in query.split("&") if piece}
        added = [f"{key}={urllib.parse.quote(value, safe='/')}" for key, option in _TLS_OPTIONS
                 if key not in named and (value := self.get_option(option))]
        if not added:
            return url
        separator = "&" if query and not query.endswith("&") else "" if question_mark else "?"
        return base + separator + "&".join(added) + hash_mark + fragment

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

    def _failure(self, error: client.TidewireError, doing: str | None = None) -> AnsibleError:
        reason = to_native(error)
        if doing:
            reason = f"{doing}: {reason}"
        if isinstance(error, client.ConnectionFailed):
            return AnsibleConnectionFailure(reason)
        return AnsibleError(reason)

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super().exec_command(cmd, in_data=in_data, sudoable=sudoable)
        if sudoable and self.become and self.become.expect_prompt():
            raise AnsibleError("tidewire has no terminal to answer a become password prompt: "
                               "use become without a password, or ansible_user with a daemon running as root")
        display.vvv(f"EXEC {to_text(cmd)}", host=self._url)
        try:
            result = client.run(self._url, _HOME_PRELUDE + to_text(cmd, errors="surrogate_or_strict"),
                                account=self._account(), input=in_data or b"", timeout=self.get_option("timeout"))
        except client.AbnormalExit as error:
            return -1, error.stdout, error.stderr
        except client.TidewireError as error:
            raise self._failure(error) from error
        return result.code, result.stdout, result.stderr

    def put_file(self, in_path, out_path):
        super().put_file(in_path, out_path)
        display.vvv(f"PUT {in_path} TO {out_path}", host=self._url)
        doing = f"failed to transfer file to {to_native(out_path)}"
        try:
            source = open(to_bytes(in_path, errors="surrogate_or_strict"), "rb")
        except FileNotFoundError:
            raise AnsibleFileNotFound(f"file or module does not exist: {to_native(in_path)}") from None
        except OSError as error:
            raise AnsibleError(f"{doing}: cannot read {to_native(in_path)}: {error.strerror}") from error
        try:
            with source:
                result = client.run(self._url, _on_path("cat > {path}", out_path), account=self._account(),
                                    input=source, timeout=self.get_option("timeout"))
        except client.TidewireError as error:
            raise self._failure(error, doing) from error
        if result.code != 0:
            raise AnsibleError(f"{doing}: {to_native(result.stderr, errors='surrogate_or_replace').strip()}")

    def fetch_file(self, in_path, out_path):
        super().fetch_file(in_path, out_path)
        display.vvv(f"FETCH {in_path} TO {out_path}", host=self._url)
        doing = f"failed to transfer file from {to_native(in_path)}"
        target_path = to_bytes(out_path, errors="surrogate_or_strict")
        # Written beside the target and renamed into place only once complete:
        # a failed fetch leaves no empty or partial file behind.
        try:
            fd, partial = tempfile.mkstemp(prefix=b".tidewire-fetch-", dir=os.path.dirname(target_path) or b".")
        except OSError as error:
            raise AnsibleError(f"{doing}: cannot write beside {to_native(out_path)}: {error.strerror}") from error
        stderr = []
        try:
            with open(fd, "wb") as target:
                with client.stream(self._url, _on_path("cat < {path}", in_path), account=self._account(),
                                   timeout=self.get_option("timeout")) as exchange:
                    for chunk in exchange:
                        if chunk.stream == "stdout":
                            target.write(chunk.data)
                        else:
                            stderr.append(chunk.data)
            if exchange.code != 0:
                raise AnsibleError(f"{doing}: {to_native(b''.join(stderr), errors='surrogate_or_replace').strip()}")
            # mkstemp's 0600, made what a file created here would get.
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(partial, 0o666 & ~umask)
            os.replace(partial, target_path)
        except client.TidewireError as error:
            raise self._failure(error, doing) from error
        except OSError as error:
            raise AnsibleError(f"{doing}: {error}") from error
        finally:
            if os.path.lexists(partial):
                os.unlink(partial)

    def close(self) -> None:
        self._connected = False
