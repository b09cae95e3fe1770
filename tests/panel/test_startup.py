"""panel start-up: environment, configuration failures, start-up lines, listener errors."""

import os
import socket
import subprocess
import unittest

import panelproc
from panelproc import Panel, strip_prefix


def startup_lines(port, db, static):
    return [
        "Starting Velto Panel on port %s" % port,
        "Database: %s" % db,
        "Static files: %s" % static,
        "API endpoints: http://localhost:%s/api" % port,
        "Dashboard: http://localhost:%s" % port,
    ]


class StartupTest(unittest.TestCase):
    def run_until_exit(self, p):
        p.wait = False
        p.start()
        try:
            status = p.wait_exit(10)
        finally:
            p.stop()
        return status, p.stderr_lines()

    def test_config_failures_exit_1_before_any_startup_line(self):
        cases = [
            ("missing file", {"VELTO_CONFIG": "/nonexistent/velto-%d.toml" % os.getpid()}, None),
            ("malformed", {}, "[storage\nimages_path = 1\n"),
        ]
        for name, env, text in cases:
            with self.subTest(name):
                p = Panel(env=env, config_text=text)
                try:
                    status, lines = self.run_until_exit(p)
                finally:
                    p.cleanup()
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load config: .+")
                self.assertEqual(p.stdout_lines(), [])

    def test_taken_port_logs_five_lines_then_fails(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        try:
            p = Panel(port=port)
            try:
                status, lines = self.run_until_exit(p)
            finally:
                p.cleanup()
        finally:
            holder.close()
        self.assertEqual(status, 1)
        self.assertEqual([strip_prefix(l) for l in lines],
                         startup_lines(port, p.db_path, p.static_dir) +
                         ["Failed to start server: listen tcp :%d: bind: address already in use" % port])

    def test_invalid_port_text_is_only_rejected_by_the_listener(self):
        for port in ("99999", "http-alt", "-1"):
            with self.subTest(port):
                p = Panel(port=port)
                try:
                    status, lines = self.run_until_exit(p)
                finally:
                    p.cleanup()
                self.assertEqual(status, 1)
                self.assertEqual([strip_prefix(l) for l in lines],
                                 startup_lines(port, p.db_path, p.static_dir) +
                                 ["Failed to start server: listen tcp: address :%s: invalid port" % port])

    def test_help_lists_the_environment_and_starts_nothing(self):
        for arg in ("-h", "--help"):
            out = subprocess.run([panelproc.BINARY, arg], capture_output=True, text=True,
                                 timeout=10, env={"VELTO_CONFIG": "/nonexistent/velto.toml"})
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stderr, "")
            self.assertTrue(out.stdout.startswith("usage: panel"), out.stdout)
            for name in ("VELTO_CONFIG", "VELTO_DB_PATH", "VELTO_STATIC_PATH", "VELTO_WEB_PORT",
                         "velto-init"):
                self.assertIn(name, out.stdout)

    def test_defaults_and_startup_lines(self):
        # Relative default static directory, taken against the working directory.
        p = Panel(env={"VELTO_STATIC_PATH": "", "VELTO_DB_PATH": None})
        os.makedirs(os.path.join(p.dir, "static"), exist_ok=True)
        with open(os.path.join(p.dir, "static", "index.html"), "w") as f:
            f.write("<html>dash</html>")
        with p:
            status, _, body = p.request("GET", "/")
            self.assertEqual((status, body), (200, b"<html>dash</html>"))
            # Written before panel listened; read from its pipe by now or soon.
            p.wait_for_stderr("Dashboard: ")
            lines = [strip_prefix(l) for l in p.stderr_lines()]
            self.assertEqual(lines, startup_lines(p.port, "/var/velto/velto.db", "./static"))
            for l in p.stderr_lines():
                self.assertRegex(l, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

    def test_static_path_with_trailing_slash_still_serves_index(self):
        p = Panel()
        with open(os.path.join(p.static_dir, "index.html"), "w") as f:
            f.write("<html>x</html>")
        p.env["VELTO_STATIC_PATH"] = p.static_dir + "/"
        with p:
            status, _, body = p.request("GET", "/")
            self.assertEqual((status, body), (200, b"<html>x</html>"))
            p.wait_for_stderr("Static files: %s/" % p.static_dir)

    def test_empty_port_means_8080(self):
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            probe.bind(("::", 8080))
        except OSError:
            self.skipTest("port 8080 is in use on this machine")
        finally:
            probe.close()
        p = Panel(port="")
        p.port = 8080
        with p:
            status, _, body = p.request("GET", "/health")
            self.assertEqual(status, 200)
            p.wait_for_stderr("Starting Velto Panel on port 8080")
            self.assertIn("Starting Velto Panel on port 8080", p.stderr_lines()[0])


if __name__ == "__main__":
    panelproc.main()
