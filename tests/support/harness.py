"""Drives build/manager-harness: one JSON call per line in, answers and events out.

    with Harness(binary, home) as h:
        answer = h.call("installed_products")
        assert answer["ok"]
"""
import json
import os
import queue
import subprocess
import threading


class Harness:
    def __init__(self, binary, home, *flags, env=None, preexec_fn=None):
        self.events = []
        self._answers = {}
        self._lines = {}
        self._cond = threading.Condition()
        self._next_id = 0
        self._ended = False  # its output closed: no answer comes any more
        self.stderr = ""
        self.proc = subprocess.Popen(
            [binary, "--home", str(home), *flags],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env={**os.environ, **(env or {})}, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self._cond:
                if "event" in message:
                    self.events.append(message)
                else:
                    key = json.dumps(message.get("id"))
                    self._answers.setdefault(key, []).append(message)
                    self._lines.setdefault(key, []).append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def send(self, cmd, args=None, id=None):
        """Sends a call without waiting; returns its id."""
        if id is None:
            self._next_id += 1
            id = self._next_id
        call = {"id": id, "cmd": cmd}
        if args is not None:
            call["args"] = args
        self.send_raw(json.dumps(call))
        return id

    def send_raw(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, id, timeout=60):
        key = json.dumps(id)
        with self._cond:
            if not self._cond.wait_for(lambda: self._answers.get(key) or self._ended, timeout):
                raise TimeoutError(f"no answer to call {id}")
            if not self._answers.get(key):
                raise TimeoutError(f"no answer to call {id}: the harness ended")
            self._lines[key].pop(0)
            return self._answers[key].pop(0)

    def wait_line(self, id, timeout=60):
        """The answer to call `id` as the harness wrote it, byte for byte (without the line end)."""
        key = json.dumps(id)
        with self._cond:
            if not self._cond.wait_for(lambda: self._lines.get(key) or self._ended, timeout):
                raise TimeoutError(f"no answer to call {id}")
            if not self._lines.get(key):
                raise TimeoutError(f"no answer to call {id}: the harness ended")
            self._answers[key].pop(0)
            return self._lines[key].pop(0)

    def call_line(self, cmd, args=None, timeout=60):
        return self.wait_line(self.send(cmd, args), timeout)

    def call(self, cmd, args=None, timeout=60):
        return self.wait(self.send(cmd, args), timeout)

    def wait_event(self, predicate, timeout=60):
        with self._cond:
            found = []
            def match():
                found[:] = [e for e in self.events if predicate(e)]
                return found
            if not self._cond.wait_for(match, timeout):
                raise TimeoutError("no such event")
            return found[0]

    def close(self, timeout=60):
        """Ends the input and answers the exit code."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        self._err.join(timeout)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.close(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
