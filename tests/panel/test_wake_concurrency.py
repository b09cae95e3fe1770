"""Several wake requests at once (panel's workers share one packet pacer):
every request is answered, and the capture on the far end of the veth sees
exactly one well-formed packet per client per request, none lost or doubled.
panel runs in a private network namespace; nothing leaves it (see
test_wake.py and wakenet.py). Also run against the ThreadSanitizer build."""

import collections
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panelproc  # noqa: E402
import registry_db  # noqa: E402
import wakenet  # noqa: E402
from wakenet import harness  # noqa: E402

ROOMS = 4
PER_ROOM = 20


def mac(room, i):
    return "02:00:00:00:%02x:%02x" % (room, i)


class WakeConcurrencyTest(unittest.TestCase):
    def test_rooms_and_single_clients_at_once(self):
        with harness.NetnsPair(server_ip="192.0.2.1", client_ip="192.0.2.2") as net, \
                wakenet.Capture(net) as cap:
            p = wakenet.NetnsPanel(net, listen_address=net.server_ip)
            try:
                registry_db.create(p.db_path)
                for r in range(ROOMS):
                    for i in range(PER_ROOM):
                        registry_db.insert(p.db_path, mac_address=mac(r, i),
                                           location="Room %d" % r, status="inactive")
                p.start()
                answers, lock = [], threading.Lock()

                def call(path, body):
                    status, obj = p.json("POST", path, body)
                    with lock:
                        answers.append((path, status, obj))

                jobs = [("/api/wake", {"location": "Room %d" % r}) for r in range(ROOMS)]
                jobs += [("/api/clients/%s/wake" % mac(0, i), None) for i in range(5)]
                jobs += [("/api/wake", {"mac_addresses": [mac(1, 0), mac(2, 0), "x"]})]
                threads = [threading.Thread(target=call, args=j) for j in jobs]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
                self.assertEqual(len(answers), len(jobs), answers)
                for path, status, obj in answers:
                    self.assertEqual(status, 200, (path, obj))

                want = collections.Counter()
                for r in range(ROOMS):
                    want.update(wakenet.magic(mac(r, i)) for i in range(PER_ROOM))
                want.update(wakenet.magic(mac(0, i)) for i in range(5))
                want.update([wakenet.magic(mac(1, 0)), wakenet.magic(mac(2, 0))])
                self.assertEqual(sum(obj["sent"] for _, _, obj in answers), sum(want.values()))
                frames = cap.collect(expected=sum(want.values()), timeout=60)
                for f in frames:
                    self.assertEqual((f.eth_dst, f.ip_dst), (b"\xff" * 6, "192.0.2.255"))
                self.assertEqual(collections.Counter(f.payload for f in frames), want)
            finally:
                p.stop()
                p.cleanup()


if __name__ == "__main__":
    panelproc.main()
