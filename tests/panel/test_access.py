"""panel access control over real HTTP: the API token, the listen address and
the named CORS origin, plus the start-up failures of their settings."""

import os
import socket
import time
import unittest

import panelproc
import registry_db
from panelproc import Panel, header, strip_prefix

TOKEN = "velto-e2e-Token_0123456789"


def wait_for_log(p, count, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = p.stdout_lines()
        if len(lines) >= count:
            return lines
        time.sleep(0.02)
    raise AssertionError("expected %d access-log lines, got %r" % (count, p.stdout_lines()))


def run_until_exit(p):
    p.wait = False
    p.start()
    try:
        return p.wait_exit(10)
    finally:
        p.stop()
        p.cleanup()


class TokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Panel(env={"VELTO_API_TOKEN": TOKEN})
        with open(os.path.join(cls.p.static_dir, "index.html"), "w") as f:
            f.write("<html>dash</html>")
        with open(os.path.join(cls.p.static_dir, "app.js"), "w") as f:
            f.write("start();")
        registry_db.create(cls.p.db_path)
        cls.p.start()

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        cls.p.cleanup()

    def get(self, path, authorization=None, method="GET"):
        headers = {} if authorization is None else {"Authorization": authorization}
        return self.p.request(method, path, headers=headers)

    def assert_refused(self, status, headers, body, what):
        self.assertEqual(status, 401, what)
        self.assertEqual(body, b'{"error":"unauthorized"}', what)
        self.assertEqual(header(headers, "WWW-Authenticate"), "Bearer", what)
        self.assertEqual(header(headers, "Content-Type"), "application/json; charset=utf-8", what)
        # The browser on another origin can still read why it was refused.
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*", what)

    def test_authorization_header_table(self):
        cases = [
            ("absent", None, 401),
            ("empty", "", 401),
            ("scheme only", "Bearer", 401),
            ("8 KiB", "Bearer " + "A" * 8192, 401),
            ("8 KiB after the token", "Bearer " + TOKEN + "A" * 8192, 401),
            ("basic scheme", "Basic " + TOKEN, 401),
            ("token without scheme", TOKEN, 401),
            ("token as a prefix", "Bearer " + TOKEN[:-1], 401),
            ("token with trailing bytes", "Bearer " + TOKEN + "x", 401),
            ("token in other case", "Bearer " + TOKEN.upper(), 401),
            ("right token", "Bearer " + TOKEN, 200),
            ("lower-case scheme", "bearer " + TOKEN, 200),
            ("upper-case scheme", "BEARER " + TOKEN, 200),
            ("several spaces", "Bearer     " + TOKEN, 200),
        ]
        for what, value, want in cases:
            with self.subTest(what):
                status, headers, body = self.get("/api/clients", value)
                if want == 401:
                    self.assert_refused(status, headers, body, what)
                else:
                    self.assertEqual(status, 200, body)
                    self.assertEqual(body, b'{"clients":[],"count":0}')
                    self.assertIsNone(header(headers, "WWW-Authenticate"))

    def test_every_api_route_is_guarded_and_writes_need_the_token(self):
        mac = "52:54:00:ac:ce:55"
        body = b'{"mac_address":"%s","assigned_image":"x"}' % mac.encode()
        for method, path in [("GET", "/api/status"), ("GET", "/api/stats"),
                             ("GET", "/api/images"), ("GET", "/api/discovered"),
                             ("GET", "/api/clients/" + mac), ("PUT", "/api/clients/" + mac),
                             ("DELETE", "/api/clients/" + mac), ("POST", "/api/clients"),
                             ("GET", "/api/clients/%s/disk" % mac),
                             ("POST", "/api/clients/%s/disk/reset" % mac),
                             ("GET", "/api/no-such-route"), ("GET", "/api")]:
            with self.subTest(method + " " + path):
                status, headers, data = self.p.request(method, path, body=body)
                self.assert_refused(status, headers, data, path)
        # Nothing was written by the refused POST.
        self.assertEqual(self.get("/api/clients/" + mac, "Bearer " + TOKEN)[0], 404)

    def test_preflight_health_and_dashboard_files_stay_open(self):
        status, headers, body = self.get("/api/clients", method="OPTIONS")
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
        self.assertIsNone(header(headers, "WWW-Authenticate"))
        for path, want in [("/health", b'{"status":"healthy"}'), ("/", b"<html>dash</html>"),
                           ("/static/app.js", b"start();")]:
            with self.subTest(path):
                status, _, body = self.get(path)
                self.assertEqual((status, body), (200, want))
        self.assertEqual(self.get("/static/absent.js")[0], 404)

    def test_token_never_reaches_the_logs(self):
        self.get("/api/clients", "Bearer " + TOKEN)
        self.get("/api/clients?x=1", "Bearer " + TOKEN + "wrong")
        self.p.wait_for_stderr("API token:")
        lines = wait_for_log(self.p, 2)
        refused = [l for l in lines if "| 401 |" in l and '"/api/clients"' in l]
        self.assertTrue(refused, lines)
        for line in lines + self.p.stderr_lines():
            self.assertNotIn(TOKEN, line)
            self.assertNotIn("Bearer", line)
        self.assertIn("API token: required for /api, from VELTO_API_TOKEN",
                      [strip_prefix(l) for l in self.p.stderr_lines()])


class TokenFileTest(unittest.TestCase):
    def test_file_with_trailing_line_end_wins_over_the_inline_token(self):
        for ending in ("\n", "\r\n"):
            with self.subTest(repr(ending)):
                p = Panel(env={"VELTO_API_TOKEN": "inline-" + TOKEN})
                path = os.path.join(p.dir, "api-token")
                with open(path, "w", newline="") as f:
                    f.write(TOKEN + ending)
                p.env["VELTO_API_TOKEN_FILE"] = path
                with p:
                    ok = {"Authorization": "Bearer " + TOKEN}
                    self.assertEqual(p.request("GET", "/api/images", headers=ok)[0], 200)
                    inline = {"Authorization": "Bearer inline-" + TOKEN}
                    self.assertEqual(p.request("GET", "/api/images", headers=inline)[0], 401)
                    p.wait_for_stderr("API token:")
                    lines = [strip_prefix(l) for l in p.stderr_lines()]
                    self.assertEqual(lines[5], "API token: required for /api, from file %s "
                                               "(VELTO_API_TOKEN is also set and ignored)" % path)
                    self.assertFalse([l for l in lines if TOKEN in l], lines)

    def test_bad_token_settings_stop_start_up(self):
        cases = [
            ("empty file", "", None, "{file} is empty"),
            ("only a line end", "\n", None, "{file} is empty"),
            ("two line ends", TOKEN + "\n\n", None,
             "{file} holds a character other than visible ASCII"),
            ("missing file", None, None, "open {file}: no such file or directory"),
            ("directory", "dir", None, "read {file}: is a directory"),
            ("inline token with a space", "unset", "two words",
             "VELTO_API_TOKEN holds a character other than visible ASCII"),
        ]
        for what, content, inline, message in cases:
            with self.subTest(what):
                p = Panel(env={"VELTO_API_TOKEN": inline})
                path = os.path.join(p.dir, "api-token")
                if content == "dir":
                    os.mkdir(path)
                elif content is not None and content != "unset":
                    with open(path, "w", newline="") as f:
                        f.write(content)
                if content != "unset":
                    p.env["VELTO_API_TOKEN_FILE"] = path
                status = run_until_exit(p)
                self.assertEqual(status, 1)
                lines = [strip_prefix(l) for l in p.stderr_lines()]
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("Failed to load API token: " +
                                                    message.format(file=path)), lines)
                self.assertNotIn(TOKEN, lines[0])
                self.assertEqual(p.stdout_lines(), [])


def connects(host, port, family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect((host, port))
        return True
    except ConnectionRefusedError:
        return False
    finally:
        s.close()


class ListenAddressTest(unittest.TestCase):
    def test_default_listens_on_every_loopback_address(self):
        with Panel() as p:
            self.assertTrue(connects("127.0.0.2", p.port))
            self.assertTrue(connects("::1", p.port, socket.AF_INET6))

    def test_named_address_is_the_only_one(self):
        with Panel(env={"VELTO_WEB_ADDR": "127.0.0.1"}) as p:
            self.assertEqual(p.request("GET", "/health")[0], 200)
            p.wait_for_stderr("Dashboard:")
            self.assertFalse(connects("127.0.0.2", p.port))
            self.assertFalse(connects("::1", p.port, socket.AF_INET6))
            lines = [strip_prefix(l) for l in p.stderr_lines()]
            self.assertEqual(lines[0], "Starting Velto Panel on port %d, address 127.0.0.1" % p.port)
            self.assertEqual(lines[3], "API endpoints: http://127.0.0.1:%d/api" % p.port)
            self.assertEqual(lines[4], "Dashboard: http://127.0.0.1:%d" % p.port)

    def test_ipv6_address_and_refusals(self):
        p = Panel(env={"VELTO_WEB_ADDR": "::1"}, wait=False)
        with p:
            deadline = time.monotonic() + 10
            while not connects("::1", p.port, socket.AF_INET6):
                self.assertLess(time.monotonic(), deadline, p.stderr_lines())
                time.sleep(0.02)
            self.assertFalse(connects("127.0.0.1", p.port))
            p.wait_for_stderr("Dashboard: http://[::1]:%d" % p.port)
        for addr, error in [("localhost", "unknown host localhost"),
                            ("192.0.2.1", "bind: cannot assign requested address")]:
            with self.subTest(addr):
                p = Panel(env={"VELTO_WEB_ADDR": addr})
                port = p.port
                self.assertEqual(run_until_exit(p), 1)
                self.assertEqual(strip_prefix(p.stderr_lines()[-1]),
                                 "Failed to start server: listen tcp %s:%d: %s" % (addr, port, error))


class CorsOriginTest(unittest.TestCase):
    ORIGIN = "https://admin.example.com"

    def test_named_origin_with_token(self):
        with Panel(env={"VELTO_CORS_ORIGIN": self.ORIGIN + "/", "VELTO_API_TOKEN": TOKEN}) as p:
            p.wait_for_stderr("CORS origin: " + self.ORIGIN)
            pre = {"Origin": self.ORIGIN, "Access-Control-Request-Method": "DELETE",
                   "Access-Control-Request-Headers": "authorization"}
            status, headers, _ = p.request("OPTIONS", "/api/clients/x", headers=pre)
            self.assertEqual(status, 204)
            self.assertEqual(header(headers, "Access-Control-Allow-Origin"), self.ORIGIN)
            self.assertEqual(header(headers, "Access-Control-Allow-Credentials"), "true")
            self.assertIn("Authorization", header(headers, "Access-Control-Allow-Headers"))
            self.assertEqual(header(headers, "Vary"), "Origin")

            auth = {"Origin": self.ORIGIN, "Authorization": "Bearer " + TOKEN}
            status, headers, _ = p.request("GET", "/api/images", headers=auth)
            self.assertEqual(status, 200)
            self.assertEqual(header(headers, "Access-Control-Allow-Origin"), self.ORIGIN)

            for other in ("https://evil.example", "null"):
                status, headers, body = p.request("GET", "/api/images",
                                                  headers={"Origin": other,
                                                           "Authorization": "Bearer " + TOKEN})
                self.assertEqual((status, body), (403, b'{"error":"forbidden origin"}'))
                names = {k.lower() for k, _ in headers}
                self.assertFalse({n for n in names if n.startswith("access-control")}, headers)
                self.assertEqual(header(headers, "Vary"), "Origin")

    def test_named_origin_refuses_other_pages_before_any_handler(self):
        # A page elsewhere may send a "simple" POST (text/plain) without a
        # preflight; without a token only the Origin check stops it.
        def post(p, mac, origin):
            body = '{"mac_address":"%s","assigned_image":"win11"}' % mac
            headers = {"Content-Type": "text/plain"}
            if origin is not None:
                headers["Origin"] = origin
            return p.request("POST", "/api/clients", body=body, headers=headers)

        with Panel(env={"VELTO_CORS_ORIGIN": self.ORIGIN}, images={"win11.img": 1}) as p:
            registry_db.create(p.db_path)
            own = "http://127.0.0.1:%d" % p.port  # panel's own dashboard
            cases = [
                ("another site", "https://evil.example", 403),
                ("a sandboxed page", "null", 403),
                ("the named origin over http", "http://admin.example.com", 403),
                ("another port of this host", "http://127.0.0.1:%d" % (p.port + 1), 403),
                ("the named origin", self.ORIGIN, 201),
                ("panel's own page", own, 201),
                ("no Origin (curl, scripts)", None, 201),
            ]
            for i, (what, origin, want) in enumerate(cases):
                with self.subTest(what):
                    mac = "52:54:00:00:00:%02x" % i
                    status, headers, body = post(p, mac, origin)
                    self.assertEqual(status, want, body)
                    written = [r["mac_address"] for r in registry_db.rows(p.db_path)]
                    self.assertEqual(mac in written, want == 201)
                    if want == 403:
                        self.assertEqual(body, b'{"error":"forbidden origin"}')
                        self.assertEqual(header(headers, "Content-Type"),
                                         "application/json; charset=utf-8")
            # Refused whatever the route, the method or whether one exists.
            evil = {"Origin": "https://evil.example"}
            for method, path in [("OPTIONS", "/api/clients"), ("DELETE", "/api/clients/x"),
                                 ("GET", "/health"), ("GET", "/no/such/path")]:
                with self.subTest(method + " " + path):
                    self.assertEqual(p.request(method, path, headers=evil)[0], 403)

        with Panel(images={"win11.img": 1}) as p:  # the default: open to every page
            registry_db.create(p.db_path)
            self.assertEqual(post(p, "52:54:00:00:00:ff", "https://evil.example")[0], 201)

    def test_bad_origin_stops_start_up(self):
        p = Panel(env={"VELTO_CORS_ORIGIN": "admin.example.com/path"})
        self.assertEqual(run_until_exit(p), 1)
        self.assertEqual([strip_prefix(l) for l in p.stderr_lines()],
                         ['Invalid settings: VELTO_CORS_ORIGIN "admin.example.com/path" is not '
                          'an origin (scheme://host[:port])'])


if __name__ == "__main__":
    panelproc.main()
