"""boot-director end to end with write layers: the layer service (a fake of
it) prepares each client's disk before its script; what a ready, slow, absent
or refusing service means for the script and the boot record; without
layers_path nothing asks the service and the scripts stay as they were."""

import re
import time
import unittest

import directorproc
from directorproc import Director, strip_prefix
from fakelayers import FakeLayers

MAC = "aa:bb:cc:dd:ee:01"
TARGET = "iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-01"


def layered(socket_path, policy=None, wait_ms=None, **kw):
    d = Director(images={"win11.img": 1024}, config_text="", **kw)
    text = ('[server]\nlisten_address = "10.0.0.1"\n[storage]\nimages_path = "%s"\n'
            'layers_path = "%s/layers"\n' % (d.images_dir, d.dir))
    if policy is not None:
        text += 'layer_policy = "%s"\n' % policy
    with open(d.config_path, "w") as f:
        f.write(text)
    d.env["VELTO_LAYERS_SOCKET"] = socket_path
    if wait_ms is not None:
        d.env["VELTO_DIRECTOR_LAYER_WAIT_MS"] = str(wait_ms)
    return d


class LayeredBootTest(unittest.TestCase):
    def test_a_ready_disk_is_booted_through_the_clients_own_target(self):
        with FakeLayers(lambda req: {"ok": True, "target": TARGET}) as layers:
            d = layered(layers.path, policy="reset")
            d.add_client("AA-BB-CC-DD-EE-01", "win11")
            d.add_client("aa:bb:cc:dd:ee:02", "gone")
            with d:
                status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
                self.assertEqual(status, 200)
                self.assertEqual(body.decode().splitlines()[:4], [
                    "#!ipxe",
                    "echo Velto: booting win11 for aa:bb:cc:dd:ee:01",
                    "set initiator-iqn iqn.2025-01.io.velto:client.aa-bb-cc-dd-ee-01",
                    "sanboot iscsi:10.0.0.1::3260:1:%s || goto failed" % TARGET,
                ])
                # Only a registered client whose image is present is prepared.
                d.request("GET", "/boot/aa-bb-cc-dd-ee-02.ipxe")
                d.request("GET", "/boot/aa-bb-cc-dd-ee-03.ipxe")
                self.assertEqual(layers.taken(), [
                    {"op": "prepare", "mac": MAC, "image": "win11"}])
                d.wait_records(3)
                rows = d.clients()
                self.assertEqual(rows["AA-BB-CC-DD-EE-01"]["status"], "active")
                self.assertEqual(rows["aa:bb:cc:dd:ee:02"]["status"], "error")
                d.wait_for_stderr("iSCSI target: 10.0.0.1:3260 (LUN 1), one per client, "
                                  "made by the layer service")
                d.wait_for_stderr("Write layers: %s/layers; layer service %s, waited for up to "
                                  "800 ms" % (d.dir, layers.path))

    def test_no_answer_in_time_serves_the_preparing_script_and_records_nothing(self):
        def slow(req):
            time.sleep(1.5)
            return {"ok": True, "target": TARGET}

        preparing = ("#!ipxe\n"
                     "echo Velto: the disk of aa:bb:cc:dd:ee:01 is being prepared\n"
                     "echo Velto: retrying in 2 s\n"
                     "sleep 2\n"
                     "chain --replace /boot/aa-bb-cc-dd-ee-01.ipxe\n").encode()
        with FakeLayers(slow) as layers:
            for name, path, log in (
                    ("slow", layers.path,
                     re.escape("no answer from %s within " % layers.path) + r"(\d+) ms"),
                    ("absent", FakeLayers.absent(), "no such file or directory")):
                with self.subTest(name):
                    d = layered(path, wait_ms=200)
                    d.add_client(MAC, "win11")
                    with d:
                        status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
                        self.assertEqual((status, body), (200, preparing))
                        line = d.wait_for_stderr("the disk of aa:bb:cc:dd:ee:01 (image win11) "
                                                 "is not ready")
                        found = re.search(log, line)
                        self.assertIsNotNone(found, line)
                        if found.groups():
                            # The wait it had, less what passed before the call began.
                            self.assertLessEqual(int(found.group(1)), 200, line)
                        # Records are written in the order they came: once a
                        # later boot's is written, this one's would have been.
                        d.request("GET", "/boot/aa-bb-cc-dd-ee-09.ipxe")
                        d.wait_records(1)
                        self.assertEqual([r["mac_address"] for r in d.discovered()],
                                         ["aa:bb:cc:dd:ee:09"])
                        row = d.clients()[MAC]
                        self.assertEqual((row["status"], row["last_boot_at"]), ("inactive", None))

    def test_a_disk_that_cannot_be_served_says_why_and_is_recorded_as_an_error(self):
        refusals = {
            "aa:bb:cc:dd:ee:01": {"ok": False, "kind": "space",
                                  "error": "The layer file system is full."},
            "aa:bb:cc:dd:ee:02": {"ok": False, "kind": "image",
                                  "error": "Image win11 is not a regular file."},
        }
        with FakeLayers(lambda req: refusals[req["mac"]]) as layers:
            d = layered(layers.path)
            for mac in refusals:
                d.add_client(mac, "win11")
            with d:
                for mac, answer in refusals.items():
                    with self.subTest(mac):
                        hyphens = mac.replace(":", "-")
                        status, _, body = d.request("GET", "/boot/%s.ipxe" % hyphens)
                        self.assertEqual(status, 200)
                        self.assertEqual(body.decode(), (
                            "#!ipxe\n"
                            "echo Velto: the disk of %s cannot be served, image win11\n"
                            "echo Velto: %s\n"
                            "echo Velto: retrying in 5 s\n"
                            "sleep 5\n"
                            "chain --replace /boot/%s.ipxe\n") % (mac, answer["error"], hyphens))
                        d.wait_for_stderr("the disk of %s (image win11) cannot be served "
                                          "(\"%s\")" % (mac, answer["kind"]))
                d.wait_records(len(refusals))
                self.assertEqual({r["status"] for r in d.clients().values()}, {"error"})


class WithoutLayersTest(unittest.TestCase):
    def test_without_layers_path_the_service_is_never_asked(self):
        with FakeLayers(lambda req: {"ok": True, "target": TARGET}) as layers:
            d = Director(images={"win11.img": 1024},
                         env={"VELTO_LAYERS_SOCKET": layers.path})
            d.add_client(MAC, "win11")
            with d:
                status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
                self.assertEqual(body.decode(), (
                    "#!ipxe\n"
                    "echo Velto: booting win11 for aa:bb:cc:dd:ee:01\n"
                    "set initiator-iqn iqn.2025-01.io.velto:client.aa-bb-cc-dd-ee-01\n"
                    "sanboot iscsi:10.0.0.1::3260:1:iqn.2025-01.io.velto:win11 || goto failed\n"
                    ":failed\n"
                    "echo Velto: booting win11 from 10.0.0.1:3260 failed, see the message above\n"
                    "echo Velto: retrying in 5 s\n"
                    "sleep 5\n"
                    "chain --replace /boot/aa-bb-cc-dd-ee-01.ipxe\n"))
                self.assertEqual(layers.taken(), [])

    def test_bad_layer_settings_stop_start_up(self):
        cases = [
            ({}, "discard", 'Invalid settings: invalid layer_policy: "discard" '
                            "(must be 'keep' or 'reset')"),
            ({"VELTO_DIRECTOR_LAYER_WAIT_MS": "0"}, None,
             'Invalid settings: VELTO_DIRECTOR_LAYER_WAIT_MS "0" is not a number of '
             'milliseconds (1-30000)'),
        ]
        for env, policy, want in cases:
            with self.subTest(want):
                d = layered(FakeLayers.absent(), policy=policy, env=env)
                d.wait = False
                d.start()
                try:
                    self.assertEqual(d.wait_exit(10), 1)
                    self.assertEqual([strip_prefix(l) for l in d.stderr_lines()], [want])
                finally:
                    d.stop()
                    d.cleanup()


if __name__ == "__main__":
    directorproc.main()
