"""A stand-in tidewire server that runs nothing: it answers each command with the messages a
function of that command gives, for replies the real server cannot be made to send."""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable
from pathlib import Path

from tidewire import codec

Reply = Callable[[codec.Command], list[codec.Message]]


class ScriptedServer:
    """Listens on a Unix socket at `path`; every Command it reads is kept in `commands`
    and answered with `reply(command)`. close() stops it."""

    def __init__(self, path: Path, reply: Reply) -> None:
        self.url = f"unix://{path}"
        self.commands: list[codec.Command] = []
        self._reply = reply
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(str(path))
        self._listener.listen(16)
        self._thread = threading.Thread(target=self._serve, name="scripted-tidewire", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return  # closed
            # One at a time: each answer is immediate, and the clients wait their turn in the backlog.
            with connection:
                connection.settimeout(10)
                try:
                    self._answer(connection)
                except OSError:
                    pass  # a client that went away early

    def _answer(self, connection: socket.socket) -> None:
        decoder = codec.FrameDecoder()
        while True:
            data = connection.recv(65536)
            if not data:
                return
            decoder.feed(data)
            commands = [message for message in decoder.messages() if isinstance(message, codec.Command)]
            if commands:
                break
        self.commands.append(commands[0])
        connection.sendall(b"".join(codec.encode_frame(message) for message in self._reply(commands[0])))
        connection.shutdown(socket.SHUT_WR)
        # Read what the client still sends until it closes: a close with
        # unread input would reset the connection and lose the reply.
        while connection.recv(65536):
            pass

    def close(self) -> None:
        # shutdown wakes the thread out of accept(), which close alone may not.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=10)


def not_allowed(own_account: str) -> Reply:
    """Refuses every command as a server whose access policy allows none: one Stderr naming
    the account asked for (`own_account`, the server's, when none was), then Exit -1."""
    return lambda command: [codec.Stderr(f"Not allowed to run as {command.account or own_account}\n".encode()),
                            codec.Exit(-1)]
