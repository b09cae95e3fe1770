// GET /api/disks: every registered client's disk in one call, from one
// request to the layer service ("disks"):
//
//   {"count": n, "disks": [D + "mac_address", ...], "layers": "on"}
//
// Each entry is what GET /api/clients/:mac/disk answers for that client (the
// service's "disk" object with the stored MAC), in the order of the client
// list; clients without an assigned image have no disk and are left out. A
// client the service has no record of yet (never booted) shows the service's
// disk of such a client. With layers off (layers_path unset) the answer is
// {"count":0,"disks":[],"layers":"off"} and the service is not asked; when it
// cannot be reached, 503 {"error":"the layer service is not running"}.
#pragma once

#include "common/web/http.h"
#include "management/panel/disks.h"

namespace panel {

// The handler; `s` must outlive it. Blocks on the registry and the service.
web::Handler ListDisks(const DiskService& s);

}  // namespace panel
