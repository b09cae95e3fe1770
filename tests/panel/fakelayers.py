"""A stand-in for the layer service (velto-layers) in end-to-end tests of panel
and the boot director (Python 3 standard library).

    with FakeLayers(answer) as layers:      # a unix socket in a temporary directory
        env = {"VELTO_LAYERS_SOCKET": layers.path}
        ...
        layers.requests                      # every request received, decoded, in order

`answer(request) -> dict` decides each answer (default: {"ok": true}); it may
sleep to play a slow service. Answers are written as the service writes them:
one line, sorted keys, < > & escaped. Each connection is served on a thread of
its own and may carry several requests. FakeLayers.absent() gives a path where
nothing listens.
"""

import json
import os
import shutil
import socket
import tempfile
import threading


def encode(obj):
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


class FakeLayers:
    def __init__(self, answer=None):
        self.answer = answer or (lambda req: {"ok": True})
        self.dir = tempfile.mkdtemp(prefix="vl-")
        self.path = os.path.join(self.dir, "layers.sock")
        self.requests = []
        self._lock = threading.Lock()
        self._sock = None
        self._threads = []

    @staticmethod
    def absent():
        return os.path.join(tempfile.gettempdir(), "vl-nothing-%d" % os.getpid(), "layers.sock")

    def start(self):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        self._sock.listen(256)
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
            self._sock = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def taken(self):
        with self._lock:
            return list(self.requests)

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            buf = b""
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    req = json.loads(line)
                    with self._lock:
                        self.requests.append(req)
                    reply = self.answer(req)
                    if reply is None:  # play a service that drops the connection
                        return
                    try:
                        conn.sendall(encode(reply).encode() + b"\n")
                    except OSError:
                        return
