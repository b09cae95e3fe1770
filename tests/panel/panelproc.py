"""Run the real `panel` binary for end-to-end tests (Python 3 standard library).

Typical use:

    import panelproc
    with panelproc.Panel() as p:              # temp dir, config, free port
        status, headers, body = p.request("GET", "/health")
        status, obj = p.json("POST", "/api/clients", {"mac_address": "..."})
    print(p.returncode, p.stderr_lines())

Panel(binary=None, env=None, config_text=None, images=None, db_path=None,
      static_path=None, port=None, wait=True, command_prefix=())
    A temporary directory (p.dir) holds velto.toml (images_path = p.images_dir,
    which is created), the database path p.db_path (file not created) and
    p.static_dir (created, empty) unless given. `env` entries override the
    VELTO_* variables built from these (use None to unset one).
    `command_prefix` goes before the binary on its command line (for
    example ["ip", "netns", "exec", NS], which execs the binary, so the PID
    stays panel's); a subclass that runs panel elsewhere overrides
    .open_socket(timeout) to reach it.
    .start() / .stop() (SIGTERM by PID, then SIGKILL) or use as a context manager.
    .request(method, path, body=None, headers=None, timeout=10)
        -> (status, headers as list of (name, value), body bytes)
    .json(method, path, obj=None, raw=None) -> (status, decoded JSON or None)
    .stdout_lines() / .stderr_lines(): output so far (log prefix kept)
    .wait_for_stderr(text, timeout=5) -> line
    .wait_exit(timeout=5) -> exit status
    .returncode
strip_prefix(line): removes the "YYYY/MM/DD HH:MM:SS " log prefix.
free_port(): an unused TCP port on 127.0.0.1, below the ephemeral range (a
  panel started on one it chose starts again on another if it was taken).
main(): runs unittest, taking the binary from argv[1] or $PANEL.
"""

import http.client
import json as jsonlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("PANEL", "")
_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def strip_prefix(line):
    return _PREFIX.sub("", line, count=1)


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port below the kernel's ephemeral range, free when asked: the
    outgoing connections of tests running beside this one take their local
    ports from that range, so a port from it could be gone again before the
    server binds it."""
    rnd = random.SystemRandom()
    low = _ephemeral_low()
    for _ in range(200):
        port = rnd.randrange(10000, low) if low > 10000 else rnd.randrange(1024, 65536)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Reader(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []
        self.lock = threading.Lock()

    def run(self):
        for raw in iter(self.stream.readline, b""):
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Panel:
    def __init__(self, binary=None, env=None, config_text=None, images=None,
                 db_path=None, static_path=None, port=None, wait=True, command_prefix=()):
        self.binary = binary or BINARY
        self.command_prefix = list(command_prefix)
        if not self.binary:
            raise RuntimeError("panel binary not given (argv[1] or $PANEL)")
        self.dir = tempfile.mkdtemp(prefix="panel-e2e-%d-" % os.getpid())
        self.images_dir = os.path.join(self.dir, "images")
        os.makedirs(self.images_dir)
        for name, size in (images or {}).items():
            with open(os.path.join(self.images_dir, name), "wb") as f:
                f.truncate(size)
        self.db_path = db_path or os.path.join(self.dir, "velto.db")
        if static_path is None:
            static_path = os.path.join(self.dir, "static")
            os.makedirs(static_path)
        self.static_dir = static_path
        self.config_path = os.path.join(self.dir, "velto.toml")
        if config_text is None:
            config_text = '[storage]\nimages_path = "%s"\n' % self.images_dir
        with open(self.config_path, "w") as f:
            f.write(config_text)
        self.auto_port = port is None
        self.port_vars = ["VELTO_WEB_PORT"]  # what names the port to the program
        self.port = port if port is not None else free_port()
        self.env = dict(os.environ)
        self.env.update({
            "VELTO_CONFIG": self.config_path,
            "VELTO_DB_PATH": self.db_path,
            "VELTO_STATIC_PATH": self.static_dir,
            "VELTO_WEB_PORT": str(self.port),
            "TZ": os.environ.get("TZ", "UTC"),
        })
        if "VELTO_WEB_PORT" in (env or {}):
            self.auto_port = False
        for k, v in (env or {}).items():
            if v is None:
                self.env.pop(k, None)
            else:
                self.env[k] = v
        self.wait = wait
        self.proc = None
        self.returncode = None

    # ---- lifecycle ----

    def start(self, timeout=10):
        # A port this harness chose can still be taken by a test beside it
        # between the choice and the bind: then it starts again on another.
        for _ in range(5):
            try:
                return self._start(timeout)
            except RuntimeError as e:
                if not (self.auto_port and "address already in use" in str(e)):
                    raise
                self.stop()
                self.port = free_port()
                for name in self.port_vars:
                    self.env[name] = str(self.port)
        return self._start(timeout)

    def _start(self, timeout):
        self.proc = subprocess.Popen(self.command_prefix + [self.binary], env=self.env,
                                     cwd=self.dir,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _Reader(self.proc.stdout)
        self._err = _Reader(self.proc.stderr)
        self._out.start()
        self._err.start()
        if self.wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("panel exited with %s: %s" %
                                   (self.proc.returncode, "\n".join(self.stderr_lines())))
            try:
                with self.open_socket(0.5):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("panel did not accept connections on port %d" % self.port)

    def wait_exit(self, timeout=5):
        self.returncode = self.proc.wait(timeout)
        self._out.join(2)
        self._err.join(2)
        return self.returncode

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        if self.proc is not None:
            self.returncode = self.proc.returncode
            self._out.join(2)
            self._err.join(2)
            self.proc.stdout.close()
            self.proc.stderr.close()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()
        return False

    # ---- output ----

    def stdout_lines(self):
        return self._out.snapshot()

    def stderr_lines(self):
        return self._err.snapshot()

    def wait_for_stderr(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.stderr_lines():
                if text in line:
                    return line
            time.sleep(0.02)
        raise AssertionError("no stderr line with %r in %r" % (text, self.stderr_lines()))

    # ---- HTTP ----

    def open_socket(self, timeout):
        """A TCP connection to panel's port."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def connection(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = self.connection(timeout)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.getheaders(), data
        finally:
            conn.close()

    def json(self, method, path, obj=None, raw=None, headers=None):
        body = raw if raw is not None else (None if obj is None else jsonlib.dumps(obj))
        hdrs = {"Content-Type": "application/json"}
        hdrs.update(headers or {})
        status, _, data = self.request(method, path, body=body, headers=hdrs)
        try:
            return status, jsonlib.loads(data) if data else None
        except ValueError:
            return status, data


def header(headers, name):
    """First value of a header in a list of (name, value), or None."""
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def main():
    global BINARY
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    if not BINARY:
        sys.exit("usage: %s <panel binary> [unittest args]" % sys.argv[0])
    unittest.main()
