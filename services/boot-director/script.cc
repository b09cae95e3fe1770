#include "services/boot-director/script.h"

#include <fmt/format.h>

#include "common/registry/naming.h"

namespace director {

namespace {

// The end of every script that did not boot: wait, then ask again.
// `chain --replace` keeps the firmware from nesting one script inside the
// next on every retry.
std::string retryTail(int seconds, std::string_view path) {
  return fmt::format(
      "echo Velto: retrying in {} s\n"
      "sleep {}\n"
      "chain --replace {}\n",
      seconds, seconds, path);
}

std::string retryTail(const ScriptParams& p, std::string_view path) {
  return retryTail(p.retrySeconds, path);
}

bool isSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// A human text for an echo line: only characters that cannot leave the line
// or expand a setting are kept, at most `limit` of them.
std::string plainText(std::string_view text, size_t limit = std::string_view::npos) {
  std::string out;
  for (char c : text) {
    if (out.size() == limit) break;
    if (isSafeChar(c) || c == ' ' || c == ',') out += c;
  }
  return out;
}

}  // namespace

bool ScriptSafe(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isSafeChar(c)) return false;
  }
  return true;
}

std::string ClientScriptPath(std::string_view canonicalMAC) {
  return "/boot/" + registry::HexHyphenMAC(canonicalMAC) + ".ipxe";
}

std::string SanURI(const ScriptParams& p, std::string_view targetIQN) {
  return fmt::format("iscsi:{}::{}:1:{}", p.sanHost, p.sanPort, targetIQN);
}

std::string GenericScript(const ScriptParams& p) {
  // ${netX/...} is the interface that fetched this script, not always net0.
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: fetching the boot script for ${{netX/mac:hexhyp}}\n"
      "chain --replace /boot/${{netX/mac:hexhyp}}.ipxe || goto retry\n"
      ":retry\n"
      "echo Velto: the boot script could not be fetched\n"
      "{}",
      retryTail(p, "/boot.ipxe"));
}

std::string ClientBootScript(const ScriptParams& p, std::string_view canonicalMAC,
                             std::string_view image, std::string_view targetIQN) {
  // A failing command without "||" would end the script: the firmware would
  // stop at a prompt. sanboot prints its own error text before ours.
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: booting {} for {}\n"
      "set initiator-iqn {}\n"
      "sanboot {} || goto failed\n"
      ":failed\n"
      "echo Velto: booting {} from {}:{} failed, see the message above\n"
      "{}",
      image, canonicalMAC, registry::InitiatorIQN(p.iqnAuthority, canonicalMAC),
      SanURI(p, targetIQN), image, p.sanHost, p.sanPort,
      retryTail(p, ClientScriptPath(canonicalMAC)));
}

std::string MissingImageScript(const ScriptParams& p, std::string_view canonicalMAC,
                               std::string_view image) {
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: image {} assigned to {} is missing from the image store\n"
      "{}",
      image, canonicalMAC, retryTail(p, ClientScriptPath(canonicalMAC)));
}

std::string UnservableImageScript(const ScriptParams& p, std::string_view canonicalMAC,
                                  std::string_view image, std::string_view reason) {
  std::string what = image.empty() ? std::string("the image assigned to ")
                                   : fmt::format("image {} assigned to ", image);
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: {}{} cannot be served: {}\n"
      "{}",
      what, canonicalMAC, plainText(reason), retryTail(p, ClientScriptPath(canonicalMAC)));
}

std::string NotRegisteredScript(const ScriptParams& p, std::string_view canonicalMAC) {
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: this machine {} is not registered, add it in the Velto panel\n"
      "{}",
      canonicalMAC, retryTail(p, ClientScriptPath(canonicalMAC)));
}

std::string RetryScript(const ScriptParams& p, std::string_view canonicalMAC,
                        std::string_view reason) {
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: {} for {}\n"
      "{}",
      plainText(reason), canonicalMAC, retryTail(p, ClientScriptPath(canonicalMAC)));
}

std::string PreparingScript(std::string_view canonicalMAC) {
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: the disk of {} is being prepared\n"
      "{}",
      canonicalMAC, retryTail(kPreparingSeconds, ClientScriptPath(canonicalMAC)));
}

std::string DiskUnavailableScript(const ScriptParams& p, std::string_view canonicalMAC,
                                  std::string_view image, std::string_view reason) {
  return fmt::format(
      "#!ipxe\n"
      "echo Velto: the disk of {} cannot be served, image {}\n"
      "echo Velto: {}\n"
      "{}",
      canonicalMAC, image, plainText(reason, 160), retryTail(p, ClientScriptPath(canonicalMAC)));
}

}  // namespace director
