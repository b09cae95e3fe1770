// GET /api/services: the two services the boot chain needs beside panel,
// each asked about its own health:
//
//   {"services":{"boot_director":{"running":true,"status":"running",
//                                 "url":"http://10.0.0.1:8081/health"},
//                "layer_service":{"running":true,"socket":"/run/velto/layers.sock",
//                                 "status":"running"}}}
//
// "status" is "running", "not running" (with "error" saying why), or, when
// panel does not know where the service is, "not configured" (the boot
// director: neither VELTO_DIRECTOR_URL nor an http ipxe_script_url) and
// "off" (the layer service: layers_path unset). Always 200; each probe waits
// at most a second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/web/http.h"
#include "management/panel/disks.h"

namespace panel {

// "http://host:port" of a URL that starts with "http://", without its path;
// nullopt for any other URL.
std::optional<std::string> HTTPOrigin(std::string_view url);

// The boot director's origin: `directorURL` (VELTO_DIRECTOR_URL) when set,
// else that of `ipxeScriptURL`; nullopt when neither names one.
std::optional<std::string> DirectorOrigin(std::string_view directorURL,
                                          std::string_view ipxeScriptURL);

// The handler; `disks` must outlive it. Blocks up to two seconds.
web::Handler ListServices(std::optional<std::string> directorOrigin, const DiskService& disks);

}  // namespace panel
