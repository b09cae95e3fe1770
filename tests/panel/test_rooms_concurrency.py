"""The room routes under concurrency, against the real panel binary and a
fake layer service that answers out of order: a bulk policy change asks the
service for many clients at once and must still report each client's own
outcome in selection order; bulk changes of two rooms, and the disk list,
running at the same time each see a consistent registry."""

import json
import random
import threading
import unittest

import panelproc
import registry_db
from fakelayers import FakeLayers

ROOMS = {"Room A": 120, "Room B": 80}


def mac_of(room, i):
    return "52:54:00:%02x:%02x:%02x" % (sorted(ROOMS).index(room) + 1, i >> 8, i & 255)


class RoomConcurrencyTest(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(7)
        self.rng_lock = threading.Lock()
        self.layers = FakeLayers(self.answer).start()
        self.addCleanup(self.layers.stop)
        p = panelproc.Panel(images={"win11.img": 1024, "ubuntu.img": 1024}, config_text="")
        with open(p.config_path, "w") as f:
            f.write('[storage]\nimages_path = "%s"\nlayers_path = "%s/layers"\n'
                    % (p.images_dir, p.dir))
        p.env["VELTO_LAYERS_SOCKET"] = self.layers.path
        registry_db.create(p.db_path)
        n = 0
        for room, count in ROOMS.items():
            for i in range(count):
                n += 1
                registry_db.insert(p.db_path, mac_address=mac_of(room, i), assigned_image="win11",
                                   location=room, status="inactive", created_at=n, updated_at=n)
        self.p = p.start()
        self.addCleanup(p.cleanup)
        self.addCleanup(p.stop)

    def answer(self, req):
        if req["op"] == "disks":
            return {"ok": True, "disks": {}, "unknown": {"online": False}}
        # Every third client refuses, naming itself: a mixed-up result shows.
        last = int(req["mac"][-2:], 16)
        with self.rng_lock:
            delay = self.rng.random() / 200
        threading.Event().wait(delay)  # answers overtake each other
        if last % 3 == 0:
            return {"ok": False, "kind": "online", "error": "refused " + req["mac"]}
        return {"ok": True, "disk": {"policy": req["policy"]}}

    def bulk(self, body):
        status, _, data = self.p.request("POST", "/api/clients/bulk", body=json.dumps(body),
                                         headers={"Content-Type": "application/json"}, timeout=60)
        return status, json.loads(data)

    def test_each_client_gets_its_own_outcome(self):
        macs = [mac_of("Room A", i) for i in range(ROOMS["Room A"])]
        status, got = self.bulk({"mac_addresses": macs, "set": {"policy": "reset"}})
        self.assertEqual(status, 200)
        # In the client list's order (newest first), however the answers came.
        self.assertEqual([r["mac_address"] for r in got["results"]], list(reversed(macs)))
        for r in got["results"]:
            refused = int(r["mac_address"][-2:], 16) % 3 == 0
            self.assertEqual(r["ok"], not refused, r)
            if refused:
                self.assertEqual(r["error"], "refused " + r["mac_address"])
        asked = sorted(q["mac"] for q in self.layers.taken() if q["op"] == "policy")
        self.assertEqual(asked, sorted(macs), "each client asked once")

    def test_two_rooms_and_the_disk_list_at_once(self):
        results = {}

        def switch(room, image):
            results[room] = self.bulk({"location": room, "set": {"assigned_image": image,
                                                                 "location": room + "+"}})

        listed = []

        def list_disks():
            for _ in range(10):
                status, _, data = self.p.request("GET", "/api/disks", timeout=60)
                listed.append((status, json.loads(data)["count"]))

        threads = [threading.Thread(target=switch, args=("Room A", "ubuntu")),
                   threading.Thread(target=switch, args=("Room B", "ubuntu")),
                   threading.Thread(target=list_disks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        # Every client has an image throughout: none drops out of the list.
        self.assertEqual(listed, [(200, sum(ROOMS.values()))] * 10)
        for room, count in ROOMS.items():
            self.assertEqual(results[room], (200, {"not_found": [], "results": [],
                                                   "updated": count}))
        rows = registry_db.rows(self.p.db_path)
        self.assertEqual({(r["assigned_image"], r["location"]) for r in rows},
                         {("ubuntu", "Room A+"), ("ubuntu", "Room B+")})


if __name__ == "__main__":
    panelproc.main()
