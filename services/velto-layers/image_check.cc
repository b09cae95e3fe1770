// The store's judgement of an image name, as the layer service's answers and
// saved layers need it.
#include "services/velto-layers/image_check.h"

#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/velto-layers/text.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;

namespace {

Error unusable(const std::string& name, std::string_view why) {
  return Error::WithCode(
      fmt::format("image '{}' cannot be served: {}", veltolayers::Printable(name), why),
      kImageUnusable);
}

}  // namespace

Result<ImageVersion> CheckImage(const std::string& imagesPath, const std::string& name,
                                const registry::StoreOptions& options) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    return Fail(Error::WithCode("the request names no image", kRefusedBadRequest));
  }
  if (!veltolayers::IsValidUTF8(name)) return Fail(unusable(name, "the name is not valid text"));
  auto image = registry::CheckImage(imagesPath, name, options);
  if (!image) {
    // The reason as one field of the store's answer line has always shown it.
    return Fail(
        unusable(name, veltolayers::Printable(registry::EscapeField(image.error().reason))));
  }
  if (image->path.empty() || image->path[0] != '/') {
    velto::Log("image check {}: the store gave the path '{}'", veltolayers::Printable(name),
               veltolayers::Printable(image->path));
    return Fail(Error::WithCode("the image store's checker failed", kRefusedInternal));
  }
  if (image->size % 512 != 0) {
    return Fail(unusable(
        name, fmt::format("its size, {} bytes, is not a multiple of 512 bytes", image->size)));
  }
  ImageVersion v;
  v.name = name;
  v.path = std::move(image->path);
  v.dev = image->dev;
  v.ino = image->ino;
  v.size = image->size;
  v.mtimeNs = image->mtimeNs;
  return v;
}

ImageChecker StoreChecker(std::string imagesPath, registry::StoreOptions options) {
  return [imagesPath = std::move(imagesPath), options](const std::string& name) {
    return CheckImage(imagesPath, name, options);
  };
}

}  // namespace layers
