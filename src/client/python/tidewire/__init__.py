"""Python client of tidewire, the daemon that runs shell commands for clients over a socket.

    import tidewire
    result = tidewire.run("unix:///run/tidewire.sock", "uname -a")
    print(result.code, result.stdout, result.stderr)

    with tidewire.stream("tcp://10.0.0.5:7000", "gzip -c", input=open("big", "rb"), idle_timeout=60) as exchange:
        for chunk in exchange:
            ...  # chunk.stream is "stdout" or "stderr", chunk.data the octets
    print(exchange.code)
"""

from .address import CONNECT_TIMEOUT, connect, parse_socket_url
from .client import STDIN_MESSAGE_SIZE, Chunk, Exchange, Result, run, stream
from .errors import (AbnormalExit, ConnectError, ConnectionFailed, EncodeError, IdleTimeout, InputError, ProtocolError,
                     Refused, TidewireError)

__all__ = [
    "AbnormalExit", "CONNECT_TIMEOUT", "Chunk", "ConnectError", "ConnectionFailed", "EncodeError", "Exchange",
    "IdleTimeout", "InputError", "ProtocolError", "Refused", "Result", "STDIN_MESSAGE_SIZE", "TidewireError", "connect",
    "parse_socket_url", "run", "stream",
]
