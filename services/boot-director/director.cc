#include "services/boot-director/director.h"

#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "common/registry/naming.h"
#include "services/boot-director/boot.h"
#include "services/boot-director/layered.h"
#include "services/boot-director/registry.h"

namespace director {

Director::Director(DirectorContext ctx, BootRecorder& recorder)
    : ctx_(std::move(ctx)), recorder_(recorder), generic_(GenericScript(ctx_.params)) {}

void Director::ServeGeneric(const web::Request&, web::Response& resp) const {
  resp.Text(200, generic_);
}

void Director::ServeClient(const web::Request& req, web::Response& resp) const {
  Refusal refusal{};
  std::optional<std::string> mac = ParseClientScriptPath(req.rawPath, req.query, &refusal);
  if (!mac) {
    resp.Text(refusal.status, std::move(refusal.text));
    return;
  }
  // The spelling as sent ("/boot/" + mac + ".ipxe"), preferred among registered spellings.
  std::string_view sent = std::string_view(req.rawPath).substr(6, 17);
  Lookup lookup = LookupClient(ctx_.dbPath, *mac, sent);
  BootPlan plan = PlanBoot(
      ctx_.params, *mac, lookup,
      [&](std::string_view image) {
        return registry::CheckImage(ctx_.imagesPath, image, ctx_.store);
      },
      [](std::string_view image) { return registry::imageIQN(image); }, req.clientIP,
      velto::UnixSeconds());
  if (!plan.problem.empty()) velto::Log("{}", plan.problem);
  if (ctx_.layers && plan.record && plan.record->outcome == BootOutcome::kBooted) {
    plan = throughLayer(*mac, *(*lookup)->image, *plan.record);
  }
  // A failed or late record is logged by the recorder; the script goes out regardless.
  if (plan.record) (void)recorder_.Record(std::move(*plan.record), ctx_.recordWait);
  resp.Text(200, std::move(plan.script));
}

BootPlan Director::throughLayer(const std::string& canonicalMAC, const std::string& image,
                                const BootRecord& booted) const {
  auto deadline = layers::Client::Clock::now() + ctx_.layerWait;
  LayerAnswer answer =
      LayerAnswerFrom(ctx_.layers->Call(layers::PrepareRequest(canonicalMAC, image), deadline));
  BootPlan plan = PlanLayerBoot(ctx_.params, canonicalMAC, image, booted, answer);
  if (!plan.problem.empty()) velto::Log("{}", plan.problem);
  return plan;
}

void Director::ServeMetrics(const web::HTTPMetrics& http, web::Response& resp) const {
  web::Exposition out;
  http.Write(out);
  out.Family("velto_boots_recorded_total", "counter",
             "Boots written to the registry (client and discovered-machine records).");
  out.Sample("velto_boots_recorded_total", {}, recorder_.Recorded());
  out.Family("velto_boot_records_failed_total", "counter",
             "Boot records that could not be written (refused or failed transaction).");
  out.Sample("velto_boot_records_failed_total", {}, recorder_.Failed());
  out.Family("velto_boot_records_queued", "gauge",
             "Boot records waiting to be written (the registry busy or locked).");
  out.Sample("velto_boot_records_queued", {}, recorder_.Queued());
  resp.status = 200;
  resp.SetHeader("Content-Type", web::kMetricsContentType);
  resp.body = out.Take();
}

void Director::ServeHealth(const web::Request&, web::Response& resp) {
  resp.JSON(200, R"({"status":"ok"})");
}

}  // namespace director
