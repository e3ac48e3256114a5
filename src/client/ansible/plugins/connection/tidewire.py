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
    runs as root, unless the daemon has an access policy (C(tidewire -a FILE)) saying which clients may run as which
    accounts. Protect the socket file's permissions, bind C(tcp://) only to addresses you trust, and use C(tls://)
    for everything else.
author: tidewire developers
version_added: 0.1.0
notes:
  - The daemon gives commands no terminal. C(become) with a password (C(ansible_become_password)) works as the ssh
    plugin does without one - the password goes to the command's standard input, and only once the become method's
    prompt shows - so sudo needs its default C(-S) flag, and Debian's su reads it there too; a method that insists
    on a terminal fails the task saying so. Where no prompt comes (root using sudo), the password is never sent.
  - A command the daemon refuses - an account its access policy does not allow for this client (C(Not allowed to
    run as deploy:deploy)), or one that does not exist - fails the task with the daemon's reason and the account asked
    for; the host is not marked unreachable. A command ended by a signal reports return code -1.
  - Commands run in the daemon's environment; with C(remote_user), HOME, USER and LOGNAME are the account's. A command
    that gets no HOME (a daemon started with an empty environment) is given its account's home directory from the
    password database. Each command, file copy and fetch starts in that home directory, as an ssh session does (in
    C(/) when the account has none or may not enter it), so relative paths mean the same as over ssh.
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
      - Only a daemon running as root can switch accounts. A daemon with an access policy runs a command only as an
        account a rule allows for this client, as C(user:group) with C(tidewire_group), else as C(user:user) - for
        example the rule C(any deploy:deploy) for C(ansible_user=deploy), or C(cert-cn=ci deploy:www-data) for a
        TLS client C(ci) with C(ansible_user=deploy) and C(ansible_tidewire_group=www-data). Unset, the policy must
        allow the daemon's own account (C(root:root) for the packaged service).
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
      - An access policy on the daemon checks user and group together (C(deploy:www-data)).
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
#
# A least-privileged account under the daemon's access policy, reaching root
# through sudo with a password. On the host, /etc/tidewire/allow (owned by
# root, writable by no one else; the daemon started with -a /etc/tidewire/allow):
#   cert-cn=ci   deploy:deploy
# and a sudoers entry such as "deploy ALL=(ALL) ALL".
# [least]
# web5 ansible_host=tls://web5.example.org:7443 ansible_user=deploy ansible_tidewire_group=deploy
#
# [least:vars]
# ansible_connection=tidewire.remote.tidewire
# ansible_become_method=sudo
# ansible_become_password="{{ vault_deploy_password }}"
"""

import importlib.machinery
import os
import queue
import re
import shlex
import sys
import tempfile
import types
import urllib.parse

from ansible.errors import AnsibleConnectionFailure, AnsibleError, AnsibleFileNotFound
from ansible.module_utils.common.text.converters import to_bytes, to_native, to_text
from ansible.plugins.connection import ConnectionBase
from ansible.utils.display import Display


def _load_client():
    """The client library this collection carries in plugin_utils, loaded as an ordinary package.

    Every task runs in a fresh worker process, and Ansible's collection
    loader compiles a plugin_utils module from its source each time (no
    bytecode cache): 15-20 ms a task. The plain loader uses the bytecode
    compiled at install, as for this plugin itself.
    """
    name = "_tidewire_remote_client"
    if name not in sys.modules:
        package = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "plugin_utils",
                               "tidewire")
        loader = importlib.machinery.SourceFileLoader(name, os.path.join(package, "__init__.py"))
        module = types.ModuleType(name)
        module.__file__, module.__path__, module.__package__, module.__loader__ = loader.path, [package], name, loader
        sys.modules[name] = module
        try:
            loader.exec_module(module)
        except BaseException:
            del sys.modules[name]
            raise
    return sys.modules[name]


client = _load_client()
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
# Then it starts where an ssh session starts, in that home, so relative paths
# (a copy's dest, a script's output) land there and not in the daemon's own
# directory; a home that is missing or closed to the account leaves it in /,
# as sshd does.
_PRELUDE = ('[ -n "${HOME-}" ] || { HOME=$(getent passwd "$(id -u)" | cut -d: -f6); export HOME; }; '
            'cd "${HOME:-/}" 2>/dev/null || cd /; ')

# What a become method prints when it wants a terminal for its password: sudo
# without -S, an su that reads only from a terminal.
_NEEDS_TERMINAL = re.compile(rb"a terminal is required|no tty present|must be run from a terminal")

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


class _Escalation:
    """A become that may ask for its password, negotiated on the command's output as the ssh
    plugin does without a terminal: the password goes to standard input only once the
    method's prompt shows (sudo reads it there with -S), and the command's own input
    only once the method's success marker shows. Prompt and marker lines are taken
    out of the output; what the method says about a wrong or missing password, or
    about needing a terminal, ends the command with an AnsibleError.
    """

    def __init__(self, become, password: bytes, in_data: bytes | None) -> None:
        self._become = become
        self._password = password
        self._in_data = in_data
        self.prompted = False
        self.done = False
        # What the command's input source yields; None ends it.
        self.input: queue.SimpleQueue[bytes | None] = queue.SimpleQueue()
        self.output = {"stdout": bytearray(), "stderr": bytearray()}
        self._partial = {"stdout": b"", "stderr": b""}

    def source(self):
        while (chunk := self.input.get()) is not None:
            yield chunk

    def take(self, stream: str, data: bytes) -> None:
        if self.done:
            self.output[stream] += data
            return
        lines = (self._partial[stream] + data).splitlines(True)
        self._partial[stream] = b""
        become = self._become
        for at, line in enumerate(lines):
            if self.done:
                self.output[stream] += b"".join(lines[at:])
                return
            if become.check_password_prompt(line):
                if self.prompted:  # asked again without saying why
                    raise AnsibleError(f"Incorrect {become.name} password")
                self.prompted = True
                self.input.put(self._password + b"\n")
                continue
            if become.success and become.check_success(line):
                self.done = True
                if self._in_data:
                    self.input.put(self._in_data)
                self.input.put(None)
                continue
            if become.check_incorrect_password(line):
                raise AnsibleError(f"Incorrect {become.name} password")
            if become.check_missing_password(line):
                raise AnsibleError(f"Missing {become.name} password")
            if _NEEDS_TERMINAL.search(line):
                raise AnsibleError(f"{become.name} needs a terminal to read the become password, and tidewire gives "
                                   f"commands none (sudo reads it from standard input with -S, one of its default "
                                   f"flags): {to_native(line.strip(), errors='surrogate_or_replace')}")
            if line.endswith((b"\n", b"\r")):
                self.output[stream] += line
            else:
                self._partial[stream] = line  # the rest of it comes with the next chunk

    def finish(self) -> tuple[bytes, bytes]:
        """Both outputs, with any unfinished last line; the input source ends."""
        self.input.put(None)
        for stream, rest in self._partial.items():
            self.output[stream] += rest
            self._partial[stream] = b""
        return bytes(self.output["stdout"]), bytes(self.output["stderr"])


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
        for key, option in _TLS_OPTIONS:
            # Left to the client, the error would name its own environment variable.
            if key != "name" and key not in named and not self.get_option(option) \
                    and not os.environ.get(f"TIDEWIRE_TLS_{key.upper()}"):
                raise AnsibleError(f"the tls URL {url} names no {key}: set {option} (or {key}= in the URL)")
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
        if isinstance(error, client.Refused):
            # The host answered: a failed task, not an unreachable host.
            who = error.account or "the daemon's own account"
            reason = f"tidewire refused to run commands as {who}: {error.reason.replace(chr(10), ': ')}"
        else:
            reason = to_native(error)
        if doing:
            reason = f"{doing}: {reason}"
        if isinstance(error, client.ConnectionFailed):
            return AnsibleConnectionFailure(reason)
        return AnsibleError(reason)

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super().exec_command(cmd, in_data=in_data, sudoable=sudoable)
        display.vvv(f"EXEC {to_text(cmd)}", host=self._url)
        command = _PRELUDE + to_text(cmd, errors="surrogate_or_strict")
        try:
            if sudoable and self.become and self.become.expect_prompt():
                return self._exec_escalating(command, in_data)
            result = client.run(self._url, command, account=self._account(), input=in_data or b"",
                                timeout=self.get_option("timeout"))
        except client.Refused as error:
            raise self._failure(error) from None
        except client.AbnormalExit as error:
            return -1, error.stdout, error.stderr
        except client.TidewireError as error:
            raise self._failure(error) from error
        return result.code, result.stdout, result.stderr

    def _exec_escalating(self, command: str, in_data: bytes | None) -> tuple[int, bytes, bytes]:
        password = self.become.get_option("become_pass", playcontext=self._play_context)
        escalation = _Escalation(self.become, to_bytes(password, errors="surrogate_or_strict"), in_data)
        timeout = self.get_option("timeout")
        # Bounded while the method has not answered: a prompt we do not know
        # would leave it waiting for a password for ever.
        exchange = client.stream(self._url, command, account=self._account(), input=escalation.source(),
                                 timeout=timeout, idle_timeout=timeout)
        try:
            with exchange:
                for chunk in exchange:
                    escalation.take(chunk.stream, chunk.data)
                    if escalation.done:
                        exchange.idle_timeout = None
            code = exchange.code
        except client.IdleTimeout:
            stdout, _ = escalation.finish()
            raise AnsibleError(f"Timeout ({timeout}s) waiting for privilege escalation prompt: "
                               f"{to_native(stdout, errors='surrogate_or_replace')}") from None
        except client.Refused:
            raise  # for exec_command to report, not the return code of a command that ran
        except client.AbnormalExit:
            code = -1  # its output came as chunks
        finally:
            escalation.finish()
        return (code, *escalation.finish())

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
                result = client.run(self._url, _PRELUDE + _on_path("cat > {path}", out_path), account=self._account(),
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
                with client.stream(self._url, _PRELUDE + _on_path("cat < {path}", in_path), account=self._account(),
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
