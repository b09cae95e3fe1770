#!/usr/bin/env python3
"""A stand-in for panel while working on the dashboard's pages.

Serves management/panel/static the way panel does ("/", "/favicon.ico",
"/static/...") and answers /api with in-memory data of the same JSON shapes
and error texts. It is a page-development aid, and the Disk column's browser
test (disk.test.mjs) runs against it; the other browser tests run against the
real panel binary.

    python3 tests/dashboard/stub_server.py [port] [--token TOKEN]
                                        (default 8099, loopback only)

With --token, every /api request needs "Authorization: Bearer TOKEN" (the
scheme in any case) and is otherwise answered 401 the way panel does, so the
dashboard's token dialog can be tried.

The client disk routes (/api/clients/<mac>/disk, .../reset, .../publish) keep
their state in memory: a policy change, a reset and a publish stick, and a
publish moves on by a quarter at every GET of that client's disk, so a page
that polls sees it run and end. A publish named "full-..." fails half way.
For the browser tests, /_stub/ changes what the layer service would report:

    POST /_stub/layers          {"running": false}      disk routes answer 503
    POST /_stub/disk/<mac>      {"online": true, ...}   merged into that disk
    POST /_stub/clients         {"count": 300}          adds that many clients
    GET  /_stub/disks                                    every disk, as stored
    POST /_stub/boot/<mac>      {}                       the client boots: last boot now
    GET  /_stub/wakes                                    every MAC a wake was sent to

The room view's routes answer as panel does: GET /api/disks (every disk in
one answer), POST /api/clients/bulk, and GET /api/clients and /api/disks with
If-None-Match (ETag, 304). Wake answers as the wake routes are specified:
POST /api/clients/<mac>/wake -> {"sent":1} or 404 {"error":"Client not found"},
POST /api/wake {"location"|"mac_addresses"} -> {"not_found":[...],"sent":n}.
GET /api/services says the boot director runs and the layer service as set.
"""

import hashlib
import http.server
import json
import mimetypes
import os
import random
import re
import sys
import time
import urllib.parse

TOKEN = ""

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "management",
                      "panel", "static")
IMAGES = {"win11": 32 << 30, "win11.diff": 512 << 20, "ubuntu-24.04": 12 << 30}


def now_text(t=None):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t or time.time()))


CLIENTS = [
    {"mac_address": "52:54:00:aa:00:01", "hostname": "lab-pc-01", "assigned_image": "win11",
     "location": "Room 101", "last_boot_time": now_text(time.time() - 3600),
     "last_ip": "10.0.0.21", "status": "active", "created_at": now_text(time.time() - 86400),
     "updated_at": now_text(time.time() - 86400)},
    {"mac_address": "52:54:00:aa:00:02", "hostname": "<img src=x onerror=alert(1)>",
     "assigned_image": "ubuntu-24.04", "status": "inactive",
     "created_at": now_text(time.time() - 7200), "updated_at": now_text(time.time() - 7200)},
    {"mac_address": "52-54-00-AA-00-03", "assigned_image": "win11", "notes": "PSU fan noisy",
     "status": "error", "created_at": now_text(time.time() - 600),
     "updated_at": now_text(time.time() - 600)},
    {"mac_address": "52:54:00:aa:00:04", "hostname": "spare", "status": "inactive",
     "created_at": now_text(time.time() - 300), "updated_at": now_text(time.time() - 300)},
]

# Machines that asked for a boot script unregistered (canonical MACs); the
# list leaves out those registered since, in any spelling.
DISCOVERED = [
    {"mac_address": "52:54:00:bb:00:07", "last_ip": "10.0.0.57",
     "first_seen": now_text(time.time() - 5400), "last_seen": now_text(time.time() - 120),
     "boot_count": 9},
    {"mac_address": "52:54:00:aa:00:03", "last_ip": "10.0.0.23",
     "first_seen": now_text(time.time() - 900), "last_seen": now_text(time.time() - 600),
     "boot_count": 1},
    {"mac_address": "52:54:00:bb:00:08", "first_seen": now_text(time.time() - 300),
     "last_seen": now_text(time.time() - 300), "boot_count": 1},
]


# The layer service's view of each client's disk, by canonical MAC; a client
# gets a fresh one on its first request.
LAYERS_RUNNING = True
DISKS = {}
NOW = int(time.time())
DISK_FIXTURES = {
    "52:54:00:aa:00:01": {"allocated_bytes": 1288490189, "created_at": NOW - 86400 * 3,
                          "online": True},
    "52:54:00:aa:00:02": {"allocated_bytes": 734003200, "created_at": NOW - 3600,
                          "policy": "reset", "policy_source": "client", "reset_at": NOW - 3600,
                          "set_aside": [{"at": NOW - 4000, "file": "<b>old</b>.qcow2",
                                         "image": "win11", "reason": "image replaced by another image"},
                                        {"at": NOW - 90000, "file": "older.qcow2",
                                         "image": "ubuntu-24.04", "reason": "image changed"}]},
}
WAKES = []  # every MAC a wake was sent to, in order
IMAGE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
AUTHORITY = "io.velto"


def disk_of(client):
    mac = canonical(client["mac_address"])
    if mac not in DISKS:
        d = {"allocated_bytes": 0, "created_at": None, "image": client.get("assigned_image"),
             "online": False, "policy": "keep", "policy_source": "default", "publish": None,
             "reset_at": None, "set_aside": [],
             "target": "iqn.2025-01.%s:%s.client.%s" % (AUTHORITY, client.get("assigned_image"),
                                                        mac.replace(":", "-"))}
        d.update(DISK_FIXTURES.get(mac, {}))
        DISKS[mac] = d
    return DISKS[mac]


def advance_publish(d):
    """One step of a running publish, taken at every look at it."""
    job = d["publish"]
    if not job or job["state"] != "running":
        return
    job["progress"] = min(100, job["progress"] + 25)
    if job["name"].startswith("full-") and job["progress"] >= 50:
        job.update(state="failed", error="the image store is full")
    elif job["progress"] == 100:
        job["state"] = "done"
        IMAGES[job["name"]] = IMAGES.get(d["image"], 1 << 30)
    if job["state"] != "running":
        job["finished_at"] = int(time.time())


def canonical(mac):
    return mac.lower().replace("-", ":")


def valid_mac(m):
    if not isinstance(m, str) or len(m) != 17:
        return False
    return all((c in ":-") if i % 3 == 2 else (c in "0123456789abcdefABCDEF")
               for i, c in enumerate(m))


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, obj, conditional=False):
        body = json.dumps(obj, separators=(",", ":")).encode()
        wanted = self.headers.get("If-None-Match")
        if conditional and wanted is not None and status == 200:
            tag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
            if tag in [t.strip().removeprefix("W/") for t in wanted.split(",")]:
                self.send_response(304)
                self.send_header("ETag", tag)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(status)
            self.send_header("ETag", tag)
        else:
            self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        if status == 401:
            self.send_header("WWW-Authenticate", "Bearer")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode() if n else ""
        if not raw.strip():
            raise ValueError("EOF")
        return json.loads(raw)

    def refused(self):
        """Answers 401 and returns True when a token is required and not sent."""
        if not TOKEN or not urllib.parse.urlsplit(self.path).path.startswith("/api"):
            return False
        scheme, _, cred = (self.headers.get("Authorization") or "").partition(" ")
        if scheme.lower() == "bearer" and cred.lstrip(" ") == TOKEN:
            return False
        self.reply(401, {"error": "unauthorized"})
        return True

    def path_parts(self):
        return [urllib.parse.unquote(p) for p in urllib.parse.urlsplit(self.path).path.split("/")]

    def do_GET(self):
        if self.refused():
            return
        path = urllib.parse.urlsplit(self.path).path
        parts = self.path_parts()
        if path == "/api/status":
            return self.reply(200, self.status())
        if path == "/api/clients":
            return self.reply(200, {"clients": CLIENTS, "count": len(CLIENTS)}, conditional=True)
        if path == "/api/disks":
            if not LAYERS_RUNNING:
                return self.reply(503, {"error": "the layer service is not running"})
            disks = [dict(disk_of(c), mac_address=c["mac_address"]) for c in CLIENTS
                     if c.get("assigned_image")]
            return self.reply(200, {"count": len(disks), "disks": disks, "layers": "on"},
                              conditional=True)
        if path == "/api/services":
            layers = {"running": LAYERS_RUNNING, "socket": "/run/velto/layers.sock",
                      "status": "running" if LAYERS_RUNNING else "not running"}
            if not LAYERS_RUNNING:
                layers["error"] = "connect /run/velto/layers.sock: connection refused"
            return self.reply(200, {"services": {
                "boot_director": {"running": True, "status": "running",
                                  "url": "http://127.0.0.1:8081/health"},
                "layer_service": layers}})
        if path == "/_stub/wakes":
            return self.reply(200, WAKES)
        if path == "/api/discovered":
            registered = {canonical(c["mac_address"]) for c in CLIENTS}
            found = [m for m in DISCOVERED if m["mac_address"] not in registered]
            return self.reply(200, {"count": len(found), "discovered": found})
        if path == "/api/images":
            imgs = [self.image(n) for n in sorted(IMAGES)]
            return self.reply(200, {"count": len(imgs), "images": imgs})
        if path == "/_stub/disks":
            return self.reply(200, DISKS)
        if len(parts) == 5 and parts[1:3] == ["api", "clients"] and parts[4] == "disk":
            return self.disk_route(parts[3], "get")
        if len(parts) == 4 and parts[1:3] == ["api", "clients"]:
            c = next((c for c in CLIENTS if c["mac_address"] == parts[3]), None)
            return self.reply(200, c) if c else self.reply(404, {"error": "Client not found"})
        if path in ("/", "/favicon.ico") or path.startswith("/static/"):
            rel = {"/": "index.html", "/favicon.ico": "favicon.ico"}.get(path, path[len("/static/"):])
            full = os.path.realpath(os.path.join(STATIC, rel))
            if full.startswith(os.path.realpath(STATIC) + os.sep) and os.path.isfile(full):
                data = open(full, "rb").read()
                self.send_response(200)
                self.send_header("Content-Type", mimetypes.guess_type(full)[0] or "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                return self.wfile.write(data)
        self.send_response(404)
        self.end_headers()

    def do_POST(self):
        if self.refused():
            return
        parts = self.path_parts()
        if len(parts) >= 3 and parts[1] == "_stub":
            return self.control(parts[2:])
        if len(parts) == 6 and parts[1:3] == ["api", "clients"] and parts[4] == "disk":
            return self.disk_route(parts[3], parts[5])
        if parts[1:4] == ["api", "clients", "bulk"] and len(parts) == 4:
            return self.bulk()
        if len(parts) == 5 and parts[1:3] == ["api", "clients"] and parts[4] == "wake":
            c = next((c for c in CLIENTS if c["mac_address"] == parts[3]), None)
            if not c:
                return self.reply(404, {"error": "Client not found"})
            WAKES.append(c["mac_address"])
            return self.reply(200, {"sent": 1})
        if parts[1:3] == ["api", "wake"] and len(parts) == 3:
            return self.wake()
        if urllib.parse.urlsplit(self.path).path != "/api/clients":
            return self.reply(404, {"error": "not found"})
        try:
            b = self.body()
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        if not b.get("mac_address") or not b.get("assigned_image"):
            return self.reply(400, {"error": "Key: 'CreateClientRequest.MACAddress' Error:Field validation for 'MACAddress' failed on the 'required' tag"})
        if not valid_mac(b["mac_address"]):
            return self.reply(400, {"error": "Invalid MAC address format"})
        if b["assigned_image"] not in IMAGES:
            return self.reply(400, {"error": "Image %s does not exist" % b["assigned_image"]})
        if any(c["mac_address"] == b["mac_address"] for c in CLIENTS):
            return self.reply(409, {"error": "Client with this MAC address already exists"})
        c = {"mac_address": b["mac_address"], "assigned_image": b["assigned_image"],
             "status": "inactive", "created_at": now_text(), "updated_at": now_text()}
        for k in ("hostname", "location", "notes", "last_ip"):
            if b.get(k):
                c[k] = b[k]
        CLIENTS.insert(0, c)
        self.reply(201, {"mac_address": c["mac_address"], "message": "Client created successfully"})

    def do_PUT(self):
        if self.refused():
            return
        parts = self.path_parts()
        if len(parts) == 5 and parts[1:3] == ["api", "clients"] and parts[4] == "disk":
            return self.disk_route(parts[3], "policy")
        c = next((c for c in CLIENTS if len(parts) == 4 and c["mac_address"] == parts[3]), None)
        try:
            b = self.body()
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        if not c:
            return self.reply(404, {"error": "Client not found"})
        if isinstance(b.get("assigned_image"), str) and b["assigned_image"] not in IMAGES:
            return self.reply(400, {"error": "Image %s does not exist" % b["assigned_image"]})
        fields = [k for k in ("hostname", "assigned_image", "location", "notes") if isinstance(b.get(k), str)]
        if not fields:
            return self.reply(400, {"error": "No fields to update"})
        for k in fields:
            if b[k] or k == "assigned_image":
                c[k] = b[k]
            else:
                c.pop(k, None)
        c["updated_at"] = now_text()
        self.reply(200, {"mac_address": parts[3], "message": "Client updated successfully"})

    def do_DELETE(self):
        if self.refused():
            return
        parts = self.path_parts()
        for i, c in enumerate(CLIENTS):
            if len(parts) == 4 and c["mac_address"] == parts[3]:
                del CLIENTS[i]
                return self.reply(200, {"mac_address": parts[3], "message": "Client deleted successfully"})
        self.reply(404, {"error": "Client not found"})

    def disk_route(self, mac, action):
        """GET/PUT .../disk, POST .../disk/reset and .../disk/publish."""
        c = next((c for c in CLIENTS if canonical(c["mac_address"]) == canonical(mac)), None)
        if action not in ("get", "policy", "reset", "publish"):
            return self.reply(404, {"error": "not found"})
        body = {}
        if action in ("policy", "publish"):
            try:
                body = self.body()
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
        if not c:
            return self.reply(404, {"error": "client not found"})
        if not c.get("assigned_image"):
            return self.reply(409, {"error": "client has no assigned image"})
        if not LAYERS_RUNNING:
            return self.reply(503, {"error": "the layer service is not running"})
        d = disk_of(c)
        if action == "get":
            advance_publish(d)
            return self.reply(200, dict(d, mac_address=c["mac_address"]))
        if action == "policy":
            if body.get("policy") not in ("keep", "reset", "default"):
                return self.reply(400, {"error": "invalid policy: %s (must be 'keep', 'reset' or 'default')"
                                        % json.dumps(body.get("policy"))})
            if body["policy"] == "default":
                d.update(policy="keep", policy_source="default")
            else:
                d.update(policy=body["policy"], policy_source="client")
            return self.reply(200, d)
        busy = d["publish"] and d["publish"]["state"] == "running"
        if d["online"]:
            return self.reply(409, {"error": "the client is logged in to its disk now; shut it down first"})
        if action == "reset":
            if busy:
                return self.reply(409, {"error": "a publish of this client's disk is running"})
            d.update(allocated_bytes=0, created_at=int(time.time()), reset_at=int(time.time()))
            return self.reply(200, d)
        name = body.get("name")
        if not isinstance(name, str) or not IMAGE_NAME.match(name):
            return self.reply(400, {"error": "invalid image name %s: use up to 64 letters, digits, "
                                    "'.', '-' and '_', starting with a letter or digit" % json.dumps(name)})
        if busy:
            return self.reply(409, {"error": "a publish of this client's disk is running"})
        if name in IMAGES:
            return self.reply(409, {"error": "an image named %s exists already" % name})
        d["publish"] = {"name": name, "state": "running", "progress": 0,
                        "started_at": int(time.time()), "finished_at": None}
        return self.reply(202, d)

    def selected(self, b):
        """The clients a room request names, and the MACs that name none."""
        if isinstance(b.get("location"), str):
            return [c for c in CLIENTS if (c.get("location") or "") == b["location"]], []
        macs = b.get("mac_addresses")
        if not isinstance(macs, list) or not macs:
            return None, None
        found = [c for c in CLIENTS if canonical(c["mac_address"]) in {canonical(str(m)) for m in macs}]
        known = {canonical(c["mac_address"]) for c in found}
        return found, [m for m in macs if canonical(str(m)) not in known]

    def wake(self):
        try:
            b = self.body()
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        found, missing = self.selected(b)
        if found is None:
            return self.reply(400, {"error": "Select clients by \"location\" or by \"mac_addresses\""})
        WAKES.extend(c["mac_address"] for c in found)
        self.reply(200, {"not_found": missing, "sent": len(found)})

    def bulk(self):
        try:
            b = self.body()
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        found, missing = self.selected(b)
        if found is None:
            return self.reply(400, {"error": "Select clients by \"location\" or by \"mac_addresses\""})
        change, action = b.get("set") or {}, b.get("action")
        image, policy = change.get("assigned_image"), change.get("policy")
        if not change and action != "reset":
            return self.reply(400, {"error": "No fields to update"})
        if image is not None and image not in IMAGES:
            return self.reply(400, {"error": "Image %s does not exist" % image})
        if policy is not None and policy not in ("keep", "reset", "default"):
            return self.reply(400, {"error": "invalid policy: %s (must be 'keep', 'reset' or 'default')"
                                    % json.dumps(policy)})
        updated = 0
        if image is not None or "location" in change:
            for c in found:
                if image is not None:
                    c["assigned_image"] = image
                if "location" in change:
                    if change["location"]:
                        c["location"] = change["location"]
                    else:
                        c.pop("location", None)
                c["updated_at"] = now_text()
                updated += 1
        results = []
        if policy is not None or action == "reset":
            for c in found:
                r = {"mac_address": c["mac_address"], "ok": True}
                if not c.get("assigned_image"):
                    r.update(ok=False, error="client has no assigned image")
                elif not LAYERS_RUNNING:
                    r.update(ok=False, error="the layer service is not running")
                elif policy is not None:
                    disk_of(c).update(policy="keep" if policy == "default" else policy,
                                      policy_source="default" if policy == "default" else "client")
                elif disk_of(c)["online"]:
                    r.update(ok=False, error="the client is logged in to its disk now; reset it when it is off")
                else:
                    disk_of(c).update(allocated_bytes=0, reset_at=int(time.time()))
                results.append(r)
        self.reply(200, {"not_found": missing, "results": results, "updated": updated})

    def control(self, what):
        global LAYERS_RUNNING
        try:
            b = self.body()
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        if what == ["layers"]:
            LAYERS_RUNNING = bool(b.get("running"))
        elif len(what) == 2 and what[0] == "disk":
            c = next((c for c in CLIENTS if canonical(c["mac_address"]) == canonical(what[1])), None)
            if not c:
                return self.reply(404, {"error": "client not found"})
            disk_of(c).update(b)
        elif len(what) == 2 and what[0] == "boot":
            c = next((c for c in CLIENTS if canonical(c["mac_address"]) == canonical(what[1])), None)
            if not c:
                return self.reply(404, {"error": "client not found"})
            c.update(last_boot_time=now_text(), status="active")
        elif what == ["clients"]:
            for i in range(int(b.get("count", 0))):
                n = len(CLIENTS)
                CLIENTS.append({"mac_address": "52:54:00:cc:%02x:%02x" % (n >> 8, n & 255),
                                "hostname": "room-pc-%03d" % n, "assigned_image": "win11",
                                "status": "inactive", "created_at": now_text(), "updated_at": now_text()})
        else:
            return self.reply(404, {"error": "not found"})
        return self.reply(200, {"ok": True})

    def image(self, name):
        t = now_text(time.time() - 86400 * 3)
        kind = "differential" if ".diff" in name else "snapshot" if ".snap" in name else "base"
        size = IMAGES[name]
        return {"name": name, "type": kind, "size_bytes": size, "size_human": "%.1f GB" % (size / (1 << 30)),
                "created": t, "modified": t, "status": "available", "iqn": "iqn.2025-01.io.velto:" + name}

    def status(self):
        count = lambda s: sum(1 for c in CLIENTS if c.get("status") == s)
        total = sum(IMAGES.values())
        return {
            "services": {"pxe_server": {"running": False, "status": "unknown", "port": 69},
                         "iscsi_target": {"running": False, "status": "unknown", "port": 3260},
                         "database": {"running": True, "status": "healthy"},
                         "panel": {"running": True, "status": "healthy", "port": 8080}},
            "clients": {"total": len(CLIENTS), "active": count("active"),
                        "inactive": count("inactive"), "error": count("error")},
            "images": {"total": len(IMAGES), "total_size_bytes": total,
                       "total_size_human": "%.1f GB" % (total / (1 << 30))},
            "system": {"cpu_percent": random.uniform(2, 40), "memory_percent": 61.25,
                       "memory_used_bytes": 5 << 30, "memory_total_bytes": 8 << 30,
                       "disk_percent": 93.5, "disk_used_bytes": 187 << 30,
                       "disk_total_bytes": 200 << 30, "goroutines": 7},
        }


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--token" in args:
        i = args.index("--token")
        TOKEN = args[i + 1]
        del args[i:i + 2]
    port = int(args[0]) if args else 8099
    print("dashboard stub on http://127.0.0.1:%d/" % port, flush=True)
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
