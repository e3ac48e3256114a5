"""What can go wrong when running a command on a tidewire server."""

from __future__ import annotations


class TidewireError(Exception):
    """Base of every error the client raises."""


class EncodeError(TidewireError):
    """A command or account that cannot be sent: the protocol carries them as UTF-8 text."""


class InputError(TidewireError):
    """Reading the command's input failed; the source's own exception is the cause."""


class ConnectionFailed(TidewireError):
    """The exchange with the server failed: no connection, or it broke or ended before Exit."""


class ConnectError(ConnectionFailed):
    """No connection could be made (bad URL, unknown host, no socket, refused...).

    `reason` is the system's reason alone; `errno` is set when the system gave one.
    """

    def __init__(self, url: str, reason: str, errno: int | None = None) -> None:
        super().__init__(f"cannot connect to {url}: {reason}")
        self.url = url
        self.reason = reason
        self.errno = errno


class ProtocolError(ConnectionFailed):
    """The server sent something that is not the tidewire protocol."""


class IdleTimeout(ConnectionFailed):
    """Nothing moved on the connection for longer than the exchange's `idle_timeout`."""


class AbnormalExit(TidewireError):
    """The server reported exit code -1: the command was ended by a signal, or the
    server refused it (then Refused; its reason is in `stderr`). The output up to then is kept."""

    def __init__(self, stdout: bytes, stderr: bytes) -> None:
        detail = stderr.decode("utf-8", "replace").strip()
        super().__init__("the command was ended by a signal or refused by the server"
                         + (f": {detail}" if detail else ""))
        self.stdout = stdout
        self.stderr = stderr


class Refused(AbnormalExit):
    """The server refused the command and nothing ran: an account it does not allow
    ("Not allowed to run as deploy:deploy"), one that does not exist, or a launch that failed.

    `reason` is the server's text, its final newline removed; `account` is the
    account the command asked for, None for the server's own.
    """

    def __init__(self, reason: bytes, account: str | None) -> None:
        TidewireError.__init__(self, "the server refused the command: " + reason.decode("utf-8", "replace").strip())
        self.stdout = b""
        self.stderr = reason
        self.reason = reason.decode("utf-8", "replace").removesuffix("\n")
        self.account = account
