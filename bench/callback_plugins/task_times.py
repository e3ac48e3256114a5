# When each task of a play started and when the play ended, for the fleet benchmark's per-task times.
from __future__ import annotations

import json
import os
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "task_times"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self) -> None:
        super().__init__()
        self._marks: list[tuple[str, float]] = []

    # The linear strategy starts a task once every host has finished the one
    # before, so a task's wall time runs to the next one's start.
    def v2_playbook_on_task_start(self, task, is_conditional) -> None:
        self._marks.append((task.get_name(), time.monotonic()))

    def v2_playbook_on_stats(self, stats) -> None:
        self._marks.append(("", time.monotonic()))
        path = os.environ.get("TIDEWIRE_TASK_TIMES")
        if path:
            spans = [(name, end - start) for (name, start), (_, end) in zip(self._marks, self._marks[1:])]
            with open(path, "w", encoding="utf-8") as out:
                json.dump(spans, out)
