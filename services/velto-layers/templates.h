// The layer templates: one empty qcow2 layer per image version in
// <layers_path>/.templates/ ("<image>@<dev>-<ino>-<size>-<mtime ns>.qcow2"),
// made once with qemu-img and copied for every new layer over that version,
// whatever the image's size. A template of an earlier version of an image
// goes when the next version's is made.
//
// Threads and locks: mu_ guards made_ (the templates known, by identity
// key). It is never held while qemu-img runs: two requests that find no
// template both make one under a temporary name of their own, and the
// second rename wins with an equal file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/lib/error.h"
#include "services/velto-layers/process.h"
#include "services/velto-layers/serving.h"

namespace layers {

inline constexpr std::string_view kTemplatesDir = ".templates";

struct TemplateOptions {
  std::string layersPath;  // templates lie in its .templates
  std::string qemuImg = "qemu-img";
  int64_t clusterSize = 65536;  // split into 32 sub-clusters
};

// The qemu-img command line of an empty layer over `image` at `path`.
// Sub-clusters: a 4 KiB write allocates 4 KiB, not a whole cluster filled
// from the image (about 40 % less space for scattered writes, the same
// CPU). Lazy reference counts: half the CPU and a third of the time for a
// write into new space; after a crash of the host the counts are rebuilt
// when the layer is next opened.
std::vector<std::string> TemplateArgv(const TemplateOptions& options, const ImageVersion& image,
                                      const std::string& path);

// The templates of an earlier run go (files and the directory; nothing is
// followed): a template is made again, once, for the first new layer over
// each image version.
void ClearTemplates(int layersFd);

class Templates {
 public:
  // `layersFd` is layers_path's descriptor (root's own); it and `spawner`
  // must outlive this.
  Templates(Spawner& spawner, int layersFd, TemplateOptions options);

  // The template of `image` (made now if it is not there) and its size.
  // Errors, coded for the socket client: kRefusedSpace "the file system of
  // the layers is full"; kRefusedInternal "qemu-img could not be run:
  // <why>" or "an empty layer could not be made" (qemu-img's words logged:
  // "qemu-img create over <image path>: <stderr>"). The templates directory
  // that cannot be made or is not root's own: an uncoded error.
  velto::Result<LayerTemplate> Template(const ImageVersion& image);

  // Template as the serving side takes it.
  TemplateMaker Maker();

 private:
  Spawner& spawner_;
  const int layersFd_;
  const TemplateOptions options_;
  std::mutex mu_;
  std::map<std::string, LayerTemplate> made_;  // guarded by mu_
};

}  // namespace layers
