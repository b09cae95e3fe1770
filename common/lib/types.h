// The shared configuration record, one section per TOML table of velto.toml.
// Every field starts at its zero value: a missing key leaves it there.
#pragma once

#include <cstdint>
#include <string>

namespace velto {

struct ServerConfig {
  std::string ListenAddress;  // listen_address: the boot server's own address
  int64_t TftpPort = 0;       // tftp_port
  int64_t IscsiPort = 0;      // iscsi_port
};

struct StorageConfig {
  std::string ImagesPath;  // images_path: directory of the *.img disk images
  int64_t RaidLevel = 0;   // raid_level
  // allow_block_devices: block devices (an operator's logical volumes) may
  // be images; off by default (see common/registry/store.h).
  bool AllowBlockDevices = false;
  // layers_path: directory of the clients' write layers; empty means no
  // layers (every client of an image boots the image's one shared target).
  std::string LayersPath;
  // layer_policy: "keep" or "reset" for clients without a policy of their
  // own; empty means "keep". Checked by the programs that use it.
  std::string LayerPolicy;
};

struct CacheConfig {
  int64_t BlockSize = 0;       // block_size
  int64_t MaxCacheGB = 0;      // max_cache_gb
  std::string EvictionPolicy;  // eviction_policy
};

struct NetworkConfig {
  std::string DhcpMode;  // dhcp_mode: "proxy" or "full"
  std::string TftpRoot;  // tftp_root
  // ipxe_script_url: where iPXE clients fetch their boot script; empty means
  // iPXE clients get the architecture's boot file like every other client.
  std::string IpxeScriptURL;
  // wake_broadcast: the IPv4 address panel sends wake (magic) packets to;
  // empty means the broadcast address of listen_address's subnet.
  std::string WakeBroadcast;
};

struct VeltoConfig {
  ServerConfig Server;
  StorageConfig Storage;
  CacheConfig Cache;
  NetworkConfig Network;
};

}  // namespace velto
