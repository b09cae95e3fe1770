// Names shared by every program that meets a client or an image: the MAC
// spellings the registry accepts, the one rule for image names, and the iSCSI
// names of the image store and of the clients' own targets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/lib/error.h"

namespace registry {

// True for exactly 17 bytes of six hex-digit pairs separated by ':' or '-'
// (mixing allowed, any letter case); nothing is trimmed.
bool isValidMAC(std::string_view mac);

// A MAC that isValidMAC accepts, in lower case with ':' separators, so two
// spellings of one address compare equal.
std::string CanonicalMAC(std::string_view mac);

// The longest iSCSI name tgt accepts, and the longest image name and naming
// authority: together they keep the longest name we make,
// LayerTargetIQN's, within it (12 + 57 + 1 + 128 + 8 + 17 = 223).
inline constexpr size_t kMaxIQN = 223;
inline constexpr size_t kMaxImageName = 128;
inline constexpr size_t kMaxIQNAuthority = 57;

// The one rule for image names, whoever reads them (panel, the boot director,
// velto-targets and the write layers): 1 to kMaxImageName bytes of ASCII
// letters, digits, '.' and '-', starting with a letter or digit. Such a name
// goes unchanged into a target name, a file name, a tgt configuration and an
// iPXE script. The error is a short plain sentence saying what is wrong,
// without quotes or the name itself, so it can be shown anywhere.
velto::Status CheckImageName(std::string_view name);

// The naming authority's rule: 1 to kMaxIQNAuthority bytes of ASCII letters,
// digits, '.' and '-'. The error is a plain sentence without the value.
velto::Status CheckIQNAuthority(std::string_view authority);

// True when "<imagesPath>/<name>.img" exists in any form the file system
// knows (a directory or a link to any existing entry included). A name
// holding '/' or NUL never names an image and is refused without touching
// the file system. This is panel's registration test; what the store will
// actually serve is CheckImage's (store.h) to decide.
bool imageExists(const std::string& imagesPath, std::string_view name);

// The naming authority of the iSCSI names: VELTO_IQN_AUTHORITY when set and
// non-empty, otherwise "io.velto". Read once per process; not checked here
// (each program that makes targets or scripts checks it at start-up).
const std::string& iqnAuthority();

// "iqn.2025-01.<authority>:<imageName>", the name unchanged.
std::string imageIQN(std::string_view imageName);

// "aa-bb-cc-dd-ee-ff" for a canonical "aa:bb:cc:dd:ee:ff": the MAC as the
// iSCSI names and the boot scripts' paths write it.
std::string HexHyphenMAC(std::string_view canonicalMAC);

// "iqn.2025-01.<authority>:client.<aa-bb-cc-dd-ee-ff>": the initiator name
// one client logs in with (its boot script sets it), the only one its own
// target admits. `canonicalMAC` must be canonical (CanonicalMAC).
std::string InitiatorIQN(std::string_view authority, std::string_view canonicalMAC);
// The same with iqnAuthority().
std::string InitiatorIQN(std::string_view canonicalMAC);

// "iqn.2025-01.<authority>:<image>.client.<aa-bb-cc-dd-ee-ff>": the target
// that serves one client its own write layer over `image`. Within kMaxIQN
// bytes when the image name passes CheckImageName, the authority passes
// CheckIQNAuthority and `canonicalMAC` is canonical (CanonicalMAC).
std::string LayerTargetIQN(std::string_view authority, std::string_view image,
                           std::string_view canonicalMAC);
// The same with iqnAuthority().
std::string LayerTargetIQN(std::string_view image, std::string_view canonicalMAC);

// The client a per-client target belongs to: the canonical MAC of
// "iqn.2025-01.<authority>:<image>.client.<aa-bb-cc-dd-ee-ff>" (an image of
// one character at least, the MAC in lower case), none for any other name.
std::optional<std::string> ClientOfLayerTarget(std::string_view authority, std::string_view name);

}  // namespace registry
