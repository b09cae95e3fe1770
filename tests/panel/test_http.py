"""panel over HTTP: health, cross-origin step, routing rules, static files,
limits and many idle connections."""

import http.client
import os
import socket
import time
import unittest

import panelproc
from panelproc import Panel, header

CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Credentials", "true"),
    ("Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
     "Cache-Control, X-Requested-With"),
    ("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE"),
]


def raw_request(port, data, timeout=5):
    """Sends bytes as they are and returns (status, headers dict, body) of the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        resp = http.client.HTTPResponse(s, method=data.split(b" ", 1)[0].decode())
        resp.begin()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Panel(db_path="/nonexistent-dir-%d/velto.db" % os.getpid())
        s = cls.p.static_dir
        os.makedirs(os.path.join(s, "css"))
        os.makedirs(os.path.join(s, "sub"))
        files = {
            "index.html": b"<html>dashboard</html>",
            "favicon.ico": b"\x00\x00\x01\x00icon",
            "css/site.css": b"body{color:red}",
            "app.js": b"console.log(1)",
            "logo.png": b"\x89PNG\r\n\x1a\n0000",
            "README": b"just some words\n",
            "blob": b"\x00\x01\x02binary",
            "digits.txt": b"0123456789",
        }
        for name, data in files.items():
            with open(os.path.join(s, name), "wb") as f:
                f.write(data)
        with open(os.path.join(cls.p.dir, "secret.txt"), "wb") as f:
            f.write(b"SECRET")
        os.symlink(os.path.join(cls.p.dir, "secret.txt"), os.path.join(s, "leak.txt"))
        os.symlink("/etc", os.path.join(s, "etc"))
        cls.p.start()

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        cls.p.cleanup()

    def get(self, path, headers=None, method="GET", body=None):
        return self.p.request(method, path, body=body, headers=headers)

    def test_health_even_without_database(self):
        status, headers, body = self.get("/health")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"status":"healthy"}')
        self.assertEqual(header(headers, "Content-Type"), "application/json; charset=utf-8")
        self.assertFalse(os.path.exists(self.p.db_path))

    def test_options_answered_204_with_cors_for_any_path(self):
        for path in ("/api/clients", "/health", "/no/such/path"):
            status, headers, body = self.get(path, method="OPTIONS")
            self.assertEqual(status, 204, path)
            self.assertEqual(body, b"", path)
            self.assertEqual([h for h in headers if h[0].startswith("Access-Control")], CORS, path)

    def test_unmatched_routes(self):
        for method, path in (("GET", "/no/such/path"), ("POST", "/api/images"),
                             ("DELETE", "/api/clients"), ("PATCH", "/health")):
            status, headers, body = self.get(path, method=method)
            self.assertEqual((status, body), (404, b"404 page not found"), (method, path))
            self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual([h for h in headers if h[0].startswith("Access-Control")], CORS)

    def test_trailing_slash_redirect_without_cors(self):
        for method, code in (("GET", 301), ("POST", 307)):
            status, headers, _ = self.get("/api/clients/", method=method)
            self.assertEqual(status, code)
            self.assertEqual(header(headers, "Location"), "/api/clients")
            self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))

    def test_static_content_types(self):
        cases = {
            "/": "text/html; charset=utf-8",
            "/favicon.ico": "image/x-icon",
            "/static/css/site.css": "text/css; charset=utf-8",
            "/static/app.js": "text/javascript; charset=utf-8",
            "/static/logo.png": "image/png",
            "/static/README": "text/plain; charset=utf-8",
            "/static/blob": "application/octet-stream",
        }
        for path, ctype in cases.items():
            status, headers, _ = self.get(path)
            self.assertEqual(status, 200, path)
            self.assertEqual(header(headers, "Content-Type"), ctype, path)
            self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*", path)

    def test_static_conditional_range_and_head(self):
        status, headers, body = self.get("/static/digits.txt")
        self.assertEqual((status, body), (200, b"0123456789"))
        lm = header(headers, "Last-Modified")
        status, _, body = self.get("/static/digits.txt", {"If-Modified-Since": lm})
        self.assertEqual((status, body), (304, b""))
        for rng, want, crange in (("bytes=2-4", b"234", "bytes 2-4/10"),
                                  ("bytes=7-", b"789", "bytes 7-9/10"),
                                  ("bytes=-2", b"89", "bytes 8-9/10")):
            status, headers, body = self.get("/static/digits.txt", {"Range": rng})
            self.assertEqual((status, body), (206, want), rng)
            self.assertEqual(header(headers, "Content-Range"), crange)
        status, headers, _ = self.get("/static/digits.txt", {"Range": "bytes=10-"})
        self.assertEqual(status, 416)
        self.assertEqual(header(headers, "Content-Range"), "bytes */10")
        status, headers, body = self.get("/static/digits.txt", method="HEAD")
        self.assertEqual((status, body, header(headers, "Content-Length")), (200, b"", "10"))

    def test_static_refusals(self):
        raw_paths = [
            b"/static/sub", b"/static/sub/", b"/static/", b"/static/missing.css",
            b"/static/../secret.txt", b"/static/%2e%2e/secret.txt", b"/static/sub/..%2f..%2fsecret.txt",
            b"/static/%2E%2E%2Fsecret.txt", b"/static/..%5csecret.txt", b"/static/leak.txt",
            b"/static/etc/passwd", b"/static/css%2fsite.css", b"/static/app.js%00.png",
            b"/static/./../../../../etc/passwd",
        ]
        for raw in raw_paths:
            status, _, body = raw_request(self.p.port, b"GET " + raw + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(status, 404, raw)
            self.assertNotIn(b"SECRET", body)
            self.assertNotIn(b"root:", body)
        status, _, _ = raw_request(self.p.port, b"GET /static/css/site.css HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status, 200)
        # "/static" alone is redirected inside the tree, never outside it.
        status, headers, _ = raw_request(self.p.port, b"GET /static HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, headers.get("location")), (301, "/static/"))

    def test_body_over_one_mebibyte_is_413(self):
        status, _, _ = self.get("/api/clients", method="POST", body=b"x" * (1024 * 1024 + 1),
                                headers={"Content-Type": "application/json"})
        self.assertEqual(status, 413)
        self.assertEqual(self.get("/health")[0], 200)

    def test_access_log_line_on_stdout(self):
        self.get("/health?probe=accesslog")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            lines = [l for l in self.p.stdout_lines() if '"/health"' in l and "| 200 |" in l]
            if lines:
                break
            time.sleep(0.02)
        self.assertTrue(lines, self.p.stdout_lines())
        self.assertIn("127.0.0.1", lines[0])
        self.assertIn("GET", lines[0])

    def test_many_idle_keepalive_connections_do_not_block_others(self):
        conns = []
        try:
            for _ in range(100):
                c = self.p.connection(timeout=10)
                c.request("GET", "/health")
                r = c.getresponse()
                self.assertEqual(r.read(), b'{"status":"healthy"}')
                conns.append(c)  # left open and idle
            status, _, body = self.get("/health")
            self.assertEqual((status, body), (200, b'{"status":"healthy"}'))
            # The idle ones are still usable.
            conns[0].request("GET", "/health")
            self.assertEqual(conns[0].getresponse().status, 200)
        finally:
            for c in conns:
                c.close()


if __name__ == "__main__":
    panelproc.main()
