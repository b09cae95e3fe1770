"""boot-director's GET /metrics over real HTTP: requests by route pattern and
status, the latency histogram, the boots recorded and the records that
failed, checked with promtool."""

import shutil
import sqlite3
import subprocess
import unittest

import directorproc
from directorproc import Director

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


class MetricsTest(unittest.TestCase):
    def test_requests_and_boot_records(self):
        if shutil.which("promtool") is None:
            self.fail("promtool is missing (Debian package prometheus; scripts/setup installs it)")
        d = Director(images={"win10.img": 1})
        d.add_client("aa:bb:cc:dd:ee:01", "win10")
        with d:
            for path, want in (("/boot/aa-bb-cc-dd-ee-01.ipxe", 200),   # recorded: booted
                               ("/boot/aa-bb-cc-dd-ee-02.ipxe", 200),   # recorded: discovered
                               ("/boot/not-a-mac.ipxe", 400),           # refused, nothing written
                               ("/boot.ipxe", 200), ("/health", 200), ("/elsewhere", 404)):
                self.assertEqual(d.request("GET", path)[0], want, path)
            d.wait_records(2)

            # Every record from now on fails in its transaction.
            conn = sqlite3.connect(d.db_path)
            conn.execute("CREATE TRIGGER refuse BEFORE UPDATE ON clients "
                         "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
            conn.commit()
            conn.close()
            self.assertEqual(d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")[0], 200)
            d.wait_for_stderr("refused by test")
            d.wait_records(2, lost=1)

            status, hdrs, body = d.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(dict((k.lower(), v) for k, v in hdrs)["content-type"], CONTENT_TYPE)
            run = subprocess.run(["promtool", "check", "metrics"], input=body,
                                 capture_output=True, timeout=30)
            text = body.decode()
            self.assertEqual(run.returncode, 0, run.stdout.decode() + run.stderr.decode() + text)
            s = samples(text)
            R = 'velto_http_requests_total{method="GET",route="%s",status="%s"}'
            expected = {
                R % ("/boot/:file", 200): 3,
                R % ("/boot/:file", 400): 1,
                R % ("/boot.ipxe", 200): 1,
                R % ("/health", 200): 1,
                R % ("(unmatched)", 404): 1,
                'velto_http_request_duration_seconds_count{method="GET",route="/boot/:file"}': 4,
                "velto_boots_recorded_total": 2,
                "velto_boot_records_failed_total": 1,
            }
            for key, value in expected.items():
                self.assertEqual(s.get(key), value, key + " in:\n" + text)
            self.assertNotIn("aa-bb-cc", text)


if __name__ == "__main__":
    directorproc.main()
