// POST /api/clients/bulk: one change or one action for a room of clients.
//
// The body selects clients by "location" (every client of that room; "" is
// the clients without one) or by "mac_addresses" (any spelling of each MAC),
// and carries either "set", a change of any of "assigned_image", "location"
// and the layer "policy" ("keep", "reset", "default"), or "action": "reset"
// (discard the layers of clients that are off):
//
//   {"location": "Room 101", "set": {"assigned_image": "win11", "policy": "reset"}}
//   {"mac_addresses": ["52:54:00:00:00:01", ...], "action": "reset"}
//
// Image and location change in one registry transaction, all or nothing,
// with the checks and texts of PUT /api/clients/:mac. Policies and resets are
// asked of the layer service client by client once the transaction is done,
// and each client's outcome is reported. The answer (200):
//
//   {"not_found": [MACs as sent that name no client],
//    "results": [{"mac_address": M, "ok": true} |
//                {"error": text, "mac_address": M, "ok": false}, ...],
//    "updated": registry rows changed}
//
// "results" lists the policy or reset outcome of each selected client (empty
// when neither was asked). Refusals of the whole request: 400 for a bad
// body, selection, image, policy or action, 409 "write layers are off
// (layers_path is not set)" for a policy or reset without layers, 500 when
// the registry fails (nothing changed).
#pragma once

#include "common/web/http.h"
#include "management/panel/disks.h"

namespace panel {

// The handler; `s` must outlive it. It blocks on the registry and the layer
// service (run it on the worker pool).
web::Handler BulkClients(const DiskService& s);

}  // namespace panel
