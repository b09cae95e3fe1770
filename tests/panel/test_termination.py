"""panel ended by SIGTERM or SIGINT: every access log line of the requests it
answered is on standard output, and the process ends by that signal."""

import signal
import unittest

import panelproc
from panelproc import Panel


class TerminationTest(unittest.TestCase):
    def test_signal_writes_pending_access_log_lines_then_ends_by_the_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                p = Panel()
                p.start()
                try:
                    conn = p.connection()
                    for i in range(40):
                        conn.request("GET", "/health?n=%d" % i)
                        self.assertEqual(conn.getresponse().read(), b'{"status":"healthy"}')
                    conn.request("GET", "/no/such/path")
                    conn.getresponse().read()
                    conn.close()
                    # At once: the lines are still waiting in the batch.
                    p.proc.send_signal(sig)
                    self.assertEqual(p.wait_exit(10), -sig)
                finally:
                    p.stop()
                    p.cleanup()
                lines = p.stdout_lines()
                self.assertEqual(sum('"/health"' in l and "| 200 |" in l for l in lines), 40, lines)
                self.assertTrue(lines[-1].endswith('"/no/such/path"'), lines[-1:])


if __name__ == "__main__":
    panelproc.main()
