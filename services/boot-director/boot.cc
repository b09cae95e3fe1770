#include "services/boot-director/boot.h"

#include <fmt/format.h>

#include "common/lib/utils.h"
#include "common/registry/naming.h"

namespace director {

namespace {

constexpr std::string_view kPrefix = "/boot/";
constexpr std::string_view kSuffix = ".ipxe";

std::optional<std::string> refuse(Refusal* refusal, int status, std::string text) {
  if (refusal != nullptr) *refusal = Refusal{status, std::move(text)};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseClientScriptPath(std::string_view rawPath, std::string_view query,
                                                 Refusal* refusal) {
  // The firmware sends the MAC as plain text; an escape only ever hides
  // something ("%2e%2e", "%2f", a NUL) and is refused before decoding.
  if (rawPath.find('%') != std::string_view::npos) {
    return refuse(refusal, 400, "percent escapes are not accepted in boot script paths\n");
  }
  if (!query.empty()) return refuse(refusal, 400, "boot script paths take no query\n");
  if (!rawPath.starts_with(kPrefix) || !rawPath.ends_with(kSuffix)) {
    return refuse(refusal, 404, "404 page not found\n");
  }
  std::string_view name = rawPath.substr(kPrefix.size());
  if (name.find('/') != std::string_view::npos) return refuse(refusal, 404, "404 page not found\n");
  name.remove_suffix(kSuffix.size());
  if (!registry::isValidMAC(name)) {
    return refuse(refusal, 400,
                  fmt::format("invalid MAC address {} in boot script path\n",
                              velto::QuoteText(name.substr(0, 64))));
  }
  return registry::CanonicalMAC(name);
}

BootPlan PlanBoot(const ScriptParams& p, std::string_view canonicalMAC, const Lookup& lookup,
                  const std::function<registry::ImageCheck(std::string_view)>& checkImage,
                  const std::function<std::string(std::string_view)>& targetIQN,
                  std::string_view peerIP, int64_t now) {
  BootPlan plan;
  auto unreadable = [&](std::string problem) {
    plan.script = RetryScript(p, canonicalMAC, "the client registry could not be read");
    plan.problem = std::move(problem) + ": serving the retry script";
    return plan;
  };
  if (!lookup) {
    return unreadable(
        fmt::format("registry lookup of {} failed: {}", canonicalMAC, lookup.error().message()));
  }
  if (!lookup->has_value()) {
    plan.script = NotRegisteredScript(p, canonicalMAC);
    plan.record =
        BootRecord{BootOutcome::kUnknown, std::string(canonicalMAC), std::string(peerIP), now};
    return plan;
  }
  const ClientRow& row = **lookup;
  // The client is told why its image cannot be served; the name appears in
  // the script only when the name rule has let it through.
  auto refuse = [&](std::string_view shownImage, std::string_view reason) {
    plan.script = UnservableImageScript(p, canonicalMAC, shownImage, reason);
    plan.record = BootRecord{BootOutcome::kImageRefused, row.storedMAC, std::string(peerIP), now};
    plan.problem = row.image ? fmt::format("client {} cannot boot image {}: {}", row.storedMAC,
                                           velto::QuoteText(*row.image), reason)
                             : fmt::format("client {} cannot boot: {}", row.storedMAC, reason);
    return plan;
  };
  if (!row.image) return refuse("", "no image is assigned to it");
  const std::string& image = *row.image;
  if (auto named = registry::CheckImageName(image); !named) {
    return refuse("", named.error().message());
  }
  registry::ImageCheck found = checkImage(image);
  if (!found && found.error().missing) {
    plan.script = MissingImageScript(p, canonicalMAC, image);
    plan.record = BootRecord{BootOutcome::kImageMissing, row.storedMAC, std::string(peerIP), now};
    return plan;
  }
  if (!found) return refuse(image, found.error().reason);
  std::string iqn = targetIQN(image);
  if (!ScriptSafe(iqn)) {
    return unreadable(
        fmt::format("image {} has an unusable iSCSI name {}", image, velto::QuoteText(iqn)));
  }
  plan.script = ClientBootScript(p, canonicalMAC, image, iqn);
  plan.record = BootRecord{BootOutcome::kBooted, row.storedMAC, std::string(peerIP), now};
  return plan;
}

}  // namespace director
