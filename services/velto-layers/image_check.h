// The image check of the layer service: which image a name of the store
// serves now, judged by the store's own rule (registry::CheckImage), as the
// ImageChecker the serving side takes. Refusals keep the texts the socket
// has always given ("image '<name>' cannot be served: <why>").
#pragma once

#include <string>

#include "common/lib/error.h"
#include "common/registry/store.h"
#include "services/velto-layers/serving.h"

namespace layers {

// The code (Error::code()) of a check refused for want of a name: the
// socket's kind "bad-request" ("the request names no image").
inline constexpr int kRefusedBadRequest = 22;

// The image version that `name` serves in the store at `imagesPath`, or why
// not, in order:
//   empty or with NUL -> kRefusedBadRequest "the request names no image"
//   not valid UTF-8 -> kImageUnusable "image '<name>' cannot be served: the
//     name is not valid text"
//   refused by the store's rule -> kImageUnusable "image '<name>' cannot be
//     served: <the rule's reason>"
//   a size that is not a multiple of 512 bytes -> kImageUnusable "image
//     '<name>' cannot be served: its size, <n> bytes, is not a multiple of
//     512 bytes" (read through a layer, its last part would never come)
//   a resolved path that is not absolute -> kRefusedInternal "the image
//     store's checker failed" (logged)
// The name in a message is Printable. Pure but for the file system.
velto::Result<ImageVersion> CheckImage(const std::string& imagesPath, const std::string& name,
                                       const registry::StoreOptions& options = {});

// CheckImage over the store at `imagesPath`, as an ImageChecker.
ImageChecker StoreChecker(std::string imagesPath, registry::StoreOptions options = {});

}  // namespace layers
