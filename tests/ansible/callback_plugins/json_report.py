# A stdout callback for the tests: every task's result per host, as one JSON document at the end.
from __future__ import annotations

import json

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "json_report"

    def __init__(self) -> None:
        super().__init__()
        self.tasks: list[dict] = []
        self.names: list[str] = []

    def v2_playbook_on_task_start(self, task, is_conditional) -> None:
        self.tasks.append({})
        self.names.append(task.get_name())

    # The outcome goes in as "status": the result itself may not say it.
    def _record(self, result, status: str) -> None:
        self.tasks[-1][result._host.get_name()] = {**result._result, "status": status}

    def v2_runner_on_ok(self, result) -> None:
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False) -> None:
        self._record(result, "failed")

    def v2_runner_on_unreachable(self, result) -> None:
        self._record(result, "unreachable")

    def v2_runner_on_skipped(self, result) -> None:
        self._record(result, "skipped")

    def v2_playbook_on_stats(self, stats) -> None:
        self._display.display(json.dumps({"tasks": self.tasks, "names": self.names}, default=str))
