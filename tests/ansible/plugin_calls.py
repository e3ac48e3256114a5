#!/usr/bin/python3
"""Calls the connection plugin's put_file, fetch_file and exec_command directly, as Ansible's
action plugins do, for paths Ansible's command line cannot carry (any octets).

stdin: {"url": URL, "calls": [[method, arg, ...], ...]}, paths and commands as hexadecimal octets.
stdout: one JSON object per call: {"result": ...} or {"error": class name, "message": text}.
The collection is found through ANSIBLE_COLLECTIONS_PATH.
"""

import json
import os
import sys

from ansible.errors import AnsibleError
from ansible.playbook.play_context import PlayContext
from ansible.plugins.loader import connection_loader


def path(hex_octets: str) -> str:
    # Ansible holds paths as text, with undecodable octets as surrogates.
    return os.fsdecode(bytes.fromhex(hex_octets))


def main() -> None:
    request = json.load(sys.stdin)
    connection = connection_loader.get("tidewire.remote.tidewire", PlayContext(), None)
    connection.set_options(var_options={"ansible_host": request["url"]})
    for method, *args in request["calls"]:
        try:
            if method == "exec_command":
                code, out, err = connection.exec_command(path(args[0]))
                result = [code, out.decode(errors="replace"), err.decode(errors="replace")]
            else:
                result = getattr(connection, method)(path(args[0]), path(args[1]))
            print(json.dumps({"result": result}))
        except AnsibleError as error:
            print(json.dumps({"error": type(error).__name__, "message": error.message}))


if __name__ == "__main__":
    main()
