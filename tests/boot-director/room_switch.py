"""A room switched to another image in one step (panel's POST
/api/clients/bulk) boots the new image: at each client's next boot the boot
director asks the layer service (a fake of it) to prepare the new image,
which is where the service sets the old layer aside; another room is left
alone. Real boot-director and panel binaries on one registry.

    room_switch.py <boot-director binary> <panel binary>
"""

import json
import os
import sys
import unittest

import directorproc
import panelproc
from fakelayers import FakeLayers

ROOM = "Room 101"
MACS = {"52:54:00:00:01:01": ROOM, "52:54:00:00:01:02": ROOM, "52:54:00:00:02:01": "Room 102"}
DIRECTOR = PANEL = ""


class RoomSwitchTest(unittest.TestCase):
    def test_the_next_boot_of_each_client_prepares_the_new_image(self):
        with FakeLayers(lambda req: {"ok": True, "target": "iqn.2025-01.io.velto:%s.client.%s" % (
                req.get("image"), str(req.get("mac")).replace(":", "-"))}) as layers:
            d = directorproc.Director(binary=DIRECTOR, images={"win11.img": 1024, "ubuntu.img": 1024})
            config = ('[server]\nlisten_address = "10.0.0.1"\n[storage]\nimages_path = "%s"\n'
                      'layers_path = "%s/layers"\n' % (d.images_dir, d.dir))
            with open(d.config_path, "w") as f:
                f.write(config)
            d.env["VELTO_LAYERS_SOCKET"] = layers.path
            for mac, room in MACS.items():
                d.add_client(mac, "win11", location=room)
            p = panelproc.Panel(binary=PANEL, db_path=d.db_path, config_text=config)
            p.env["VELTO_LAYERS_SOCKET"] = layers.path
            self.addCleanup(p.cleanup)
            self.addCleanup(d.cleanup)

            def boot_all():
                before = len(layers.taken())
                for mac in MACS:
                    status, _, body = d.request("GET", "/boot/%s.ipxe" % mac.replace(":", "-"))
                    self.assertEqual(status, 200)
                    self.assertIn(b"sanboot", body)
                return {r["mac"]: r["image"] for r in layers.taken()[before:] if r["op"] == "prepare"}

            with d, p:
                self.assertEqual(boot_all(), dict.fromkeys(MACS, "win11"))
                status, _, data = p.request("POST", "/api/clients/bulk", body=json.dumps(
                    {"location": ROOM, "set": {"assigned_image": "ubuntu"}}),
                    headers={"Content-Type": "application/json"})
                self.assertEqual((status, json.loads(data)["updated"]), (200, 2))
                self.assertEqual(boot_all(), {"52:54:00:00:01:01": "ubuntu",
                                              "52:54:00:00:01:02": "ubuntu",
                                              "52:54:00:00:02:01": "win11"})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    DIRECTOR, PANEL = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
