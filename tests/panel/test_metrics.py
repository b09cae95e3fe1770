"""panel's GET /metrics over real HTTP: requests counted by route pattern and
status, the latency histogram, the registry's clients by status (counted
again whenever the registry changes, also from another process or a
replaced file), the API token rule, and promtool's check of the text."""

import os
import shutil
import subprocess
import time
import unittest

import panelproc
import registry_db
from panelproc import Panel, header

TOKEN = "velto-e2e-Token_0123456789"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


class MetricsTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("promtool") is None:
            self.fail("promtool is missing (Debian package prometheus; scripts/setup installs it)")

    def scrape(self, p, headers=None):
        status, hdrs, body = p.request("GET", "/metrics", headers=headers)
        self.assertEqual(status, 200, body)
        self.assertEqual(header(hdrs, "Content-Type"), CONTENT_TYPE)
        text = body.decode()
        run = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout.decode() + run.stderr.decode() + text)
        return text

    def add(self, p, mac, status):
        registry_db.insert(p.db_path, mac_address=mac, status=status, created_at=1,
                           updated_at=1)

    def test_requests_latency_and_registry_counts(self):
        p = Panel()
        registry_db.create(p.db_path)
        for i, status in enumerate(["active", "active", "inactive", "error", None,
                                    'odd "one"\\']):
            self.add(p, "aa:bb:cc:dd:ee:%02x" % i, status)
        with p:
            for path, want in (("/api/clients/aa:bb:cc:dd:ee:00", 200),
                               ("/api/clients/aa:bb:cc:dd:ee:01", 200),
                               ("/api/clients/aa:bb:cc:dd:ee:99", 404),
                               ("/api/clients", 200), ("/no/such/page", 404)):
                self.assertEqual(p.request("GET", path)[0], want, path)
            text = self.scrape(p)
            s = samples(text)
            R = 'velto_http_requests_total{method="GET",route="%s",status="%s"}'
            self.assertEqual(s.get(R % ("/api/clients/:mac", 200)), 2, text)
            self.assertEqual(s.get(R % ("/api/clients/:mac", 404)), 1, text)
            self.assertEqual(s.get(R % ("/api/clients", 200)), 1, text)
            self.assertEqual(s.get(R % ("(unmatched)", 404)), 1, text)
            H = 'velto_http_request_duration_seconds_%s{method="GET",route="/api/clients/:mac"}'
            self.assertEqual(s.get(H % "count"), 3, text)
            self.assertGreater(s.get(H % "sum"), 0)
            self.assertNotIn("ee:99", text)  # paths never become label values
            self.assertNotIn("/no/such/page", text)

            C = 'velto_registry_clients{status="%s"}'
            self.assertEqual({k: v for k, v in s.items() if k.startswith("velto_registry")}, {
                "velto_registry_up": 1, C % "active": 2, C % "inactive": 1, C % "error": 1,
                C % "none": 1, C % 'odd \\"one\\"\\\\': 1})

            # The scrape itself is counted by the next one.
            s = samples(self.scrape(p))
            self.assertEqual(s.get(R % ("/metrics", 200)), 1)

            # A change by another process shows at the next scrape.
            self.add(p, "aa:bb:cc:dd:ee:10", "active")
            self.assertEqual(samples(self.scrape(p))[C % "active"], 3)
            # So does one made through the API.
            status, _, _ = p.request("DELETE", "/api/clients/aa:bb:cc:dd:ee:10")
            self.assertEqual(status, 200)
            self.assertEqual(samples(self.scrape(p))[C % "active"], 2)

            # A registry replaced by another file (a restore) is read afresh.
            fresh = p.db_path + ".new"
            registry_db.create(fresh)
            registry_db.insert(fresh, mac_address="aa:bb:cc:00:00:01", status="inactive")
            os.replace(fresh, p.db_path)
            s = samples(self.scrape(p))
            self.assertEqual({k: v for k, v in s.items() if k.startswith("velto_registry")},
                             {"velto_registry_up": 1, C % "inactive": 1})

            # No registry: the scrape still answers, saying so; the file is not created.
            os.remove(p.db_path)
            s = samples(self.scrape(p))
            self.assertEqual(s["velto_registry_up"], 0)
            self.assertFalse(any(k.startswith("velto_registry_clients") for k in s))
            self.assertFalse(os.path.exists(p.db_path))
            p.wait_for_stderr("Metrics: could not count clients: ")

    def test_metrics_follow_the_api_token(self):
        p = Panel(env={"VELTO_API_TOKEN": TOKEN})
        registry_db.create(p.db_path)
        with p:
            for hdrs in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Basic x"}):
                status, got, body = p.request("GET", "/metrics", headers=hdrs)
                self.assertEqual((status, body), (401, b'{"error":"unauthorized"}'), hdrs)
                self.assertEqual(header(got, "WWW-Authenticate"), "Bearer")
            s = samples(self.scrape(p, {"Authorization": "bearer  " + TOKEN}))
            # The refusals are counted as what they were.
            self.assertEqual(
                s.get('velto_http_requests_total{method="GET",route="/metrics",status="401"}'), 3)

    def test_trailing_slash_redirects_pass_the_token_log_and_count_steps(self):
        p = Panel(env={"VELTO_API_TOKEN": TOKEN})
        registry_db.create(p.db_path)
        ok = {"Authorization": "Bearer " + TOKEN}
        with p:
            for path in ("/api/clients/", "/metrics/"):
                status, _, body = p.request("GET", path)
                self.assertEqual((status, body), (401, b'{"error":"unauthorized"}'), path)
                status, got, _ = p.request("GET", path, headers=ok)
                self.assertEqual((status, header(got, "Location")), (301, path[:-1]), path)
            s = samples(self.scrape(p, ok))
            R = 'velto_http_requests_total{method="GET",route="(unmatched)",status="%s"}'
            self.assertEqual((s.get(R % 401), s.get(R % 301)), (2, 2), s)
            deadline = time.monotonic() + 5
            while len(p.stdout_lines()) < 5 and time.monotonic() < deadline:
                time.sleep(0.02)
            logged = [(l.split(" | ")[1].strip(), l.rsplit(" ", 1)[1])
                      for l in p.stdout_lines()[:4]]
            self.assertEqual(logged, [("401", '"/api/clients/"'), ("301", '"/api/clients/"'),
                                      ("401", '"/metrics/"'), ("301", '"/metrics/"')])


if __name__ == "__main__":
    panelproc.main()
