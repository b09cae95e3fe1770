// The iPXE scripts the boot director serves, as pure renderers: each takes
// validated values and returns the whole script text. Every script starts
// with "#!ipxe", says in one human line what happens, and every path that
// does not end in a booted image sleeps the retry delay and chains back to a
// script of this service, so the firmware never stops at a dead end.
//
// Values placed in a script must hold only ScriptSafe() characters; the
// renderers rely on it (callers validate), so nothing taken from a request
// or the registry can add iPXE commands or expand iPXE settings.
#pragma once

#include <string>
#include <string_view>

namespace director {

// What every script needs to know about this installation.
struct ScriptParams {
  std::string sanHost;       // iSCSI target address, e.g. "10.0.0.1" or "[fd00::1]"
  int sanPort = 3260;        // iSCSI port
  int retrySeconds = 10;     // delay before a retry
  std::string iqnAuthority;  // e.g. "io.velto"
};

// True for a non-empty text of [A-Za-z0-9._:-] only: the characters an
// image name, MAC, IQN or address may bring into a script.
bool ScriptSafe(std::string_view text);

// "/boot/aa-bb-cc-dd-ee-ff.ipxe": the per-client script of a canonical MAC.
std::string ClientScriptPath(std::string_view canonicalMAC);

// "iscsi:<host>::<port>:1:<targetIQN>" (the image is LUN 1; LUN 0 is the target's controller).
std::string SanURI(const ScriptParams& p, std::string_view targetIQN);

// /boot.ipxe: chains to the per-client script of the interface that booted.
std::string GenericScript(const ScriptParams& p);

// A registered client whose image is present: sets the client's own
// initiator name (registry::InitiatorIQN) and boots the image over iSCSI; a failed boot says so and
// retries. `canonicalMAC` and `image` must be ScriptSafe.
std::string ClientBootScript(const ScriptParams& p, std::string_view canonicalMAC,
                             std::string_view image, std::string_view targetIQN);

// A registered client whose image file is not in the store.
std::string MissingImageScript(const ScriptParams& p, std::string_view canonicalMAC,
                               std::string_view image);

// A registered client whose image cannot be served: `reason` (a short fixed
// text, filtered as RetryScript's) says why. `image` is named when it is not
// empty and must then be ScriptSafe.
std::string UnservableImageScript(const ScriptParams& p, std::string_view canonicalMAC,
                                  std::string_view image, std::string_view reason);

// A MAC the registry does not know.
std::string NotRegisteredScript(const ScriptParams& p, std::string_view canonicalMAC);

// The registry could not be read (or held unusable data) for this client:
// `reason` is a short fixed text of this program; characters outside
// letters, digits, spaces and ".,:-" are dropped from it all the same.
std::string RetryScript(const ScriptParams& p, std::string_view canonicalMAC,
                        std::string_view reason);

// Seconds a client waits while its disk is being prepared: the work is
// usually done by then, and the client should not wait a whole retry delay.
inline constexpr int kPreparingSeconds = 2;

// The client's write layer and target are not ready yet: says so, waits
// kPreparingSeconds and asks for the same script again.
std::string PreparingScript(std::string_view canonicalMAC);

// The client's disk cannot be served: says so and why, then retries after
// the delay. `reason` is the layer service's sentence for the operator,
// filtered like RetryScript's and cut to 160 characters; `image` must be
// ScriptSafe.
std::string DiskUnavailableScript(const ScriptParams& p, std::string_view canonicalMAC,
                                  std::string_view image, std::string_view reason);

}  // namespace director
