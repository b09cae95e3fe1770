// The storage daemon's options byte for byte as every version of the
// service gave them, its command line, and the image opened through the
// service's own descriptor.
#include "services/velto-layers/block_nodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

namespace json = boost::json;

const char* kLayer = "/srv/layers/52-54-00-c0-ff-0a/layer.qcow2";
const char* kMount = "/run/velto-layers/exports/52-54-00-c0-ff-0a.export3";

TEST(BlockNodes, OptionsAreTheTextsTheDaemonHasAlwaysBeenGiven) {
  struct Case {
    const char* what;
    json::object options;
    const char* text;
  };
  const Case cases[] = {
      {"base", BaseOptions("base1", DescriptorPath(4242, 7)),
       R"({"driver":"raw","node-name":"base1","read-only":true,)"
       R"("file":{"driver":"file","filename":"/proc/4242/fd/7"}})"},
      {"base with io_uring", WithAio(BaseOptions("base1", "/proc/4242/fd/7"), true),
       R"({"driver":"raw","node-name":"base1","read-only":true,)"
       R"("file":{"driver":"file","filename":"/proc/4242/fd/7","aio":"io_uring"}})"},
      {"base with threads", WithAio(BaseOptions("base1", "/proc/4242/fd/7"), false),
       R"({"driver":"raw","node-name":"base1","read-only":true,)"
       R"("file":{"driver":"file","filename":"/proc/4242/fd/7"}})"},
      {"kept layer", LayerOptions("layer2", "base1", kLayer, false),
       R"({"driver":"qcow2","node-name":"layer2","backing":"base1","cache":{"no-flush":false},)"
       R"("file":{"driver":"file","filename":"/srv/layers/52-54-00-c0-ff-0a/layer.qcow2",)"
       R"("cache":{"no-flush":false}}})"},
      {"reset layer with io_uring", WithAio(LayerOptions("layer2", "base1", kLayer, true), true),
       R"({"driver":"qcow2","node-name":"layer2","backing":"base1","cache":{"no-flush":true},)"
       R"("file":{"driver":"file","filename":"/srv/layers/52-54-00-c0-ff-0a/layer.qcow2",)"
       R"("cache":{"no-flush":true},"aio":"io_uring"}})"},
      {"front", FrontOptions("front3", "layer3"),
       R"({"driver":"raw","node-name":"front3","file":"layer3"})"},
      {"front with io_uring (its file is a node: unchanged)",
       WithAio(FrontOptions("front3", "layer3"), true),
       R"({"driver":"raw","node-name":"front3","file":"layer3"})"},
      {"export", ExportOptions("export3", "front3", kMount),
       R"({"type":"fuse","id":"export3","node-name":"front3",)"
       R"("mountpoint":"/run/velto-layers/exports/52-54-00-c0-ff-0a.export3",)"
       R"("writable":true,"allow-other":"on"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeOptions(c.options), c.text) << c.what;
    // The daemon reads the same object back.
    EXPECT_EQ(json::parse(EncodeOptions(c.options)), json::value(c.options)) << c.what;
  }
}

TEST(BlockNodes, PathsAreEscapedAsEveryVersionEscapedThem) {
  // A layers_path with non-ASCII, control characters, quotes and bytes
  // that are no UTF-8 (a truncated sequence, an encoded surrogate).
  const std::string path =
      "/srv/l\xc3\xa4yers/\xf0\x9f\x98\x80\x01\"\\\t\x7f/\xff\xe2\x82x\xed\xa0\x80";
  EXPECT_EQ(
      EncodeOptions(json::value(path)),
      R"("/srv/l\u00e4yers/\ud83d\ude00\u0001\"\\\t\u007f/\udcff\udce2\udc82x\udced\udca0\udc80")");
  EXPECT_EQ(EncodeOptions(json::parse(R"({"a":[1,-2,null,false],"b":{}})")),
            R"({"a":[1,-2,null,false],"b":{}})");
}

TEST(BlockNodes, LayerReadsOnlyItsClientsImage) {
  // Its backing is the base node by name, whatever the layer's header names;
  // its file is the layer itself.
  auto o = LayerOptions("layer9", "base4", kLayer, false);
  ASSERT_TRUE(o.at("backing").is_string());
  EXPECT_EQ(o.at("backing").get_string(), "base4");
  EXPECT_EQ(o.at("file").at("filename").get_string(), kLayer);
  EXPECT_FALSE(o.contains("data-file"));
  // The base is read-only.
  EXPECT_EQ(BaseOptions("base4", "/proc/1/fd/3").at("read-only"), json::value(true));
}

TEST(BlockNodes, CommandLineOpensEverythingBeforeTheControlSocket) {
  std::vector<json::object> nodes{BaseOptions("base1", "/proc/10/fd/5"),
                                  LayerOptions("layer2", "base1", kLayer, true),
                                  FrontOptions("front2", "layer2")};
  std::vector<json::object> exports{ExportOptions("export2", "front2", kMount)};
  auto argv = DaemonArgv("/usr/bin/qemu-storage-daemon", nodes, exports, "/run/vl/qmp.sock");
  std::vector<std::string> want{
      "/usr/bin/qemu-storage-daemon",
      "--blockdev",
      EncodeOptions(nodes[0]),
      "--blockdev",
      EncodeOptions(nodes[1]),
      "--blockdev",
      EncodeOptions(nodes[2]),
      "--export",
      EncodeOptions(exports[0]),
      "--chardev",
      "socket,id=qmp,path=/run/vl/qmp.sock,server=on,wait=off",
      "--monitor",
      "chardev=qmp",
  };
  EXPECT_EQ(argv, want);
  EXPECT_EQ(DaemonArgv("qsd", {}, {}, "/q").size(), 5u);
}

TEST(BlockNodes, NamesAndKeys) {
  ImageVersion image{"base", "/srv/images/base.img", 2049, 131, 1048576, 1767000000123456789};
  EXPECT_EQ(IdentityKey(image), "base@2049-131-1048576-1767000000123456789");
  EXPECT_EQ(MountPoint("/run/velto-layers/exports", "52-54-00-c0-ff-0a", "export3"), kMount);
}

ImageVersion versionOf(const std::string& name, const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return ImageVersion{name,
                      path,
                      static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino),
                      st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(BlockNodes, ImageOpenedThroughTheServicesDescriptorStaysThatFile) {
  testing::TempDir dir;
  std::string path = dir / "base.img";
  testing::WriteFile(path, "the image the checker judged");
  ImageVersion image = versionOf("base", path);

  auto fd = OpenImage(image);
  ASSERT_TRUE(fd) << fd.error().message();
  // Its owner puts another file under the image's name: the daemon, opening
  // the descriptor's path, still reads the judged one.
  testing::WriteFile(dir / "other", "another file");
  ASSERT_EQ(std::rename((dir / "other").c_str(), path.c_str()), 0);
  EXPECT_EQ(testing::ReadFile(DescriptorPath(::getpid(), fd->get())),
            "the image the checker judged");

  // Opened now, the name gives another version: refused.
  auto again = OpenImage(image);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "image 'base' changed while it was opened; try again");

  struct Case {
    const char* what;
    ImageVersion image;
    const char* message;
  };
  ImageVersion bigger = versionOf("base", path);
  bigger.size += 1;
  ImageVersion asDir = versionOf("dir\n", dir.path());
  ImageVersion gone = image;
  gone.path = dir / "gone.img";
  const Case cases[] = {
      {"another size", bigger, "image 'base' changed while it was opened; try again"},
      {"a directory", asDir, "image 'dir?' changed while it was opened; try again"},
      {"missing", gone, "image 'base' cannot be opened: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = OpenImage(c.image);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().code(), kImageUnusable) << c.what;
  }
  EXPECT_TRUE(OpenImage(versionOf("base", path)));
}

}  // namespace
}  // namespace layers
