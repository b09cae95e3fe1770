// Names shared by every program that meets a client or an image: the MAC
// spellings the registry accepts and the iSCSI names of the image store.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// True for exactly 17 bytes of six hex-digit pairs separated by ':' or '-'
// (mixing allowed, any letter case); nothing is trimmed.
bool isValidMAC(std::string_view mac);

// A MAC that isValidMAC accepts, in lower case with ':' separators, so two
// spellings of one address compare equal.
std::string CanonicalMAC(std::string_view mac);

// True when "<imagesPath>/<name>.img" exists. A name holding '/' or NUL never
// names an image and is refused without touching the file system.
bool imageExists(const std::string& imagesPath, std::string_view name);

// The naming authority of the images' iSCSI names: VELTO_IQN_AUTHORITY when
// set and non-empty, otherwise "io.velto". Read once per process.
const std::string& iqnAuthority();

// "iqn.2025-01.<authority>:<imageName>", the name unchanged.
std::string imageIQN(std::string_view imageName);

}  // namespace velto
