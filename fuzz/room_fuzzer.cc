// Feeds arbitrary bytes to the parsers of the room routes: the body of POST
// /api/clients/bulk (through its handler, with no registry and no layer
// service behind it), the layer service's "disks" answer and If-None-Match.
// The first byte picks the parser. Properties checked beyond "no crash, no
// sanitizer report":
//   - the bulk handler answers 200, 400, 409 or 500 with one JSON object;
//   - a usable disks answer lists each MAC once, in ascending order, and
//     Find finds each of them;
//   - a failed disks answer carries no disks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/layers/disks.h"
#include "management/panel/bulk.h"
#include "management/panel/etag.h"
#include "management/panel/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // An in-memory registry without tables: every body that passes the
      // checks ends in the registry's failure, never in a file.
      panel::dbPath = ":memory:";
      panel::config.Storage.ImagesPath = "/nonexistent-velto-images";
      static const panel::DiskService disks{layers::Client("/nonexistent-velto/layers.sock"),
                                            std::chrono::milliseconds(10), false};
      static const web::Handler bulk = panel::BulkClients(disks);
      web::Request req;
      req.method = "POST";
      req.path = "/api/clients/bulk";
      req.body = std::string(input);
      web::Response res;
      bulk(req, res);
      if (res.status != 200 && res.status != 400 && res.status != 409 && res.status != 500) {
        __builtin_trap();
      }
      if (res.body.empty() || res.body.front() != '{' || res.body.back() != '}') __builtin_trap();
      break;
    }
    case 1: {
      layers::DisksAnswer a = layers::ParseDisksAnswer(input);
      if (!a.ok) {
        if (!a.disks.empty()) __builtin_trap();
        break;
      }
      for (size_t i = 0; i < a.disks.size(); ++i) {
        if (i > 0 && !(a.disks[i - 1].first < a.disks[i].first)) __builtin_trap();
        if (a.Find(a.disks[i].first) != &a.disks[i].second) __builtin_trap();
      }
      break;
    }
    default: {
      const std::string tag = panel::ETagOf(input);
      if (!panel::IfNoneMatchNames(tag, tag)) __builtin_trap();
      (void)panel::IfNoneMatchNames(input, tag);
      break;
    }
  }
  return 0;
}
