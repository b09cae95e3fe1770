// A client's write layer, through the layer service (velto-layers), which
// keeps each client's layer and its own iSCSI target:
//
//   GET  /api/clients/:mac/disk          the layer's state, plus "mac_address"
//   PUT  /api/clients/:mac/disk          {"policy": "keep"|"reset"|"default"}
//   POST /api/clients/:mac/disk/reset    discard the layer now
//   POST /api/clients/:mac/disk/publish  {"name": N}: image plus layer becomes N.img (202)
//
// The client is found by any spelling of its MAC (letter case, ':' or '-');
// the service is asked with the canonical one and its "disk" object is
// passed on, written like every reply of panel. Failures are {"error": text}:
// 404 "client not found", 409 "client has no assigned image", 400
// for a bad body or policy, the service's own sentence with the status of its
// kind (StatusOfKind), and 503 "the layer service is not running" when it
// cannot be reached or does not answer in time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/layers/client.h"
#include "common/web/http.h"
#include "management/panel/pending_forgets.h"

namespace panel {

struct DiskService {
  layers::Client client;
  // How long a request waits for the service's answer.
  std::chrono::milliseconds wait{5000};
  // False when layers_path is not set: deleting a client tells nobody.
  bool layersEnabled = false;
};

// The status of a failure kind of the layer service: 400 bad-request and
// name, 409 online, exists, busy and image, 507 space, 500 internal and any
// kind not known here.
int StatusOfKind(std::string_view kind);

// What every reply says when the service cannot be reached or does not
// answer in time (with status 503 from a disk route).
inline constexpr std::string_view kLayerServiceDown = "the layer service is not running";

// Puts "mac_address": `storedMAC` into the members of a disk object (kept in
// ascending key order), as the disk routes answer it.
void SetDiskMAC(std::vector<std::pair<std::string, std::string>>& members,
                std::string_view storedMAC);

// The handlers; `s` must outlive them. They block on the layer service (run
// them on the worker pool).
web::Handler GetDisk(const DiskService& s);
web::Handler PutDisk(const DiskService& s);
web::Handler ResetDisk(const DiskService& s);
web::Handler PublishDisk(const DiskService& s);

// DELETE /api/clients/:mac as `deleteClient` answers it; after a 200, when
// layers are enabled and no other spelling of the MAC is still registered,
// the layer service is told to forget the client (its target goes, its
// layer is set aside). A failure is logged and left to `pending` (see
// pending_forgets.h); the answer stays as it was.
web::Handler ForgetAfterDelete(web::Handler deleteClient, const DiskService& s,
                               PendingForgets& pending);

}  // namespace panel
