"""The client registry under concurrent requests and under a write lock held
by another process: answers must agree with what ends up in the table."""

import json
import sqlite3
import threading
import time
import unittest

import panelproc
import registry_db

MAC = "AA:BB:CC:DD:EE:FF"


def run_parallel(calls):
    """Runs every call at once (after a barrier); returns their results in order."""
    results = [None] * len(calls)
    barrier = threading.Barrier(len(calls))

    def worker(i, call):
        barrier.wait()
        try:
            results[i] = call()
        except Exception as e:  # noqa: BLE001 - reported through the result
            results[i] = ("exception", repr(e))

    threads = [threading.Thread(target=worker, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


def send_all_then(calls, panel, action):
    """Sends every (method, path, body) call on a connection of its own, then,
    once all of them are sent, runs `action()` (which returns a time) while
    their answers are awaited. Returns ([((status, body), answered_at)], the
    time `action` returned); times are time.monotonic()."""
    results = [None] * len(calls)
    sent = threading.Semaphore(0)

    def worker(i, method, path, body):
        conn = panel.connection(timeout=60)
        try:
            try:
                conn.request(method, path, body=None if body is None else json.dumps(body),
                             headers={"Content-Type": "application/json"})
            finally:
                sent.release()
            resp = conn.getresponse()
            data = resp.read()
            results[i] = ((resp.status, json.loads(data) if data else None), time.monotonic())
        except Exception as e:  # noqa: BLE001 - reported through the result
            results[i] = (("exception", repr(e)), time.monotonic())
        finally:
            conn.close()

    threads = [threading.Thread(target=worker, args=(i,) + c) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for _ in calls:
        sent.acquire(timeout=60)
    at = action()
    for t in threads:
        t.join(60)
    return results, at


def release(conn):
    """Gives panel a moment to meet the lock held on `conn`, then commits;
    returns the time just before the commit."""
    time.sleep(0.5)
    at = time.monotonic()
    conn.execute("COMMIT")
    return at


class RegistryConcurrencyTest(unittest.TestCase):
    def setUp(self):
        self.p = panelproc.Panel(images={"win11.img": 1})
        registry_db.create(self.p.db_path)
        self.p.start()

    def tearDown(self):
        self.p.stop()
        self.p.cleanup()

    def post(self, mac):
        return lambda: self.p.json("POST", "/api/clients",
                                   {"mac_address": mac, "assigned_image": "win11"})

    def test_one_mac_twenty_times(self):
        results = run_parallel([self.post(MAC)] * 20)
        answers = sorted(r[0] for r in results)
        self.assertEqual(answers, [201] + [409] * 19, results)
        self.assertEqual(len(registry_db.rows(self.p.db_path)), 1)

    def test_writers_wait_for_an_outside_lock(self):
        pre = ["00:00:00:00:00:%02d" % i for i in range(10)]
        for i, mac in enumerate(pre):
            registry_db.insert(self.p.db_path, mac_address=mac, assigned_image="win11",
                               status="active", created_at=i, updated_at=i)
        new = ["11:11:11:11:11:%02d" % i for i in range(10)]
        calls = [("POST", "/api/clients", {"mac_address": m, "assigned_image": "win11"})
                 for m in new]
        calls += [("PUT", "/api/clients/" + m, {"hostname": "h-" + m}) for m in pre[:5]]
        calls += [("DELETE", "/api/clients/" + m, None) for m in pre[5:]]

        # An outside component holds the write lock until every request has
        # been sent, and a moment longer; panel must wait for it, not fail.
        conn = sqlite3.connect(self.p.db_path, isolation_level=None, timeout=10)
        try:
            conn.execute("BEGIN EXCLUSIVE")
            conn.execute("INSERT INTO clients (mac_address, status) VALUES ('outside', 'active')")
            results, released_at = send_all_then(calls, self.p, lambda: release(conn))
        finally:
            conn.close()

        # No answer came while the lock was held: the requests waited for it.
        early = [(c, r) for c, (r, answered_at) in zip(calls, results) if answered_at < released_at]
        self.assertEqual(early, [])
        results = [r for r, _ in results]

        created = {m for m, r in zip(new, results[:10])
                   if r == (201, {"mac_address": m, "message": "Client created successfully"})}
        updated = {m for m, r in zip(pre[:5], results[10:15])
                   if r == (200, {"mac_address": m, "message": "Client updated successfully"})}
        deleted = {m for m, r in zip(pre[5:], results[15:])
                   if r == (200, {"mac_address": m, "message": "Client deleted successfully"})}
        # Anything else must be the documented answer of a statement that gave up.
        allowed_failures = [(500, {"error": "Failed to create client"})] * 10 + \
                           [(404, {"error": "Client not found"}),
                            (500, {"error": "Failed to update client"})] * 5 + \
                           [(500, {"error": "Failed to delete client"})] * 5
        for r, call_index in zip(results, range(len(results))):
            if call_index < 10:
                ok = r[0] == 201 or r == allowed_failures[0]
            elif call_index < 15:
                ok = r[0] == 200 or r in allowed_failures[10:12]
            else:
                ok = r[0] == 200 or r == allowed_failures[-1]
            self.assertTrue(ok, (call_index, r))
        rows = {r["mac_address"]: r for r in registry_db.rows(self.p.db_path)}
        want = ({"outside"} | set(pre) | created) - deleted
        self.assertEqual(set(rows), want)
        for m in pre[:5]:
            self.assertEqual(rows[m]["hostname"], "h-" + m if m in updated else None, m)
        for m in created:
            self.assertEqual(rows[m]["status"], "inactive")
        # The lock was far shorter than panel's busy timeout: nobody gave up.
        self.assertEqual((len(created), len(updated), len(deleted)), (10, 5, 5), results)


if __name__ == "__main__":
    panelproc.main()
