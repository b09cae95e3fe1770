// The layer service's parts put together, and each socket request handed to
// the part that answers it.
#include "services/velto-layers/service.h"

#include <variant>

#include "common/lib/log.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/image_check.h"

namespace layers {

using veltolayers::Answer;
using veltolayers::AnyRequest;
using veltolayers::ErrorAnswer;
using veltolayers::Op;

LayerService::LayerService(ServiceOptions options)
    : options_(std::move(options)),
      tgt_(TgtAdmin::Command(spawner_, options_.tgtadm, options_.controlPort),
           TgtAdmin::Where(options_.controlPort)),
      clients_(options_.layersFd, options_.authority, tgt_),
      pool_(StoragePool::Make(spawner_, options_.qemuStorageDaemon, options_.runDir,
                              options_.storageDaemons)),
      templates_(spawner_, options_.layersFd,
                 TemplateOptions{options_.layersPath, options_.qemuImg, options_.clusterSize}),
      check_(StoreChecker(options_.imagesPath)) {
  auto restart = [this](Daemon& d) { return upkeep_->RestartDaemon(d); };
  ServingOptions serving;
  serving.authority = options_.authority;
  serving.layersPath = options_.layersPath;
  serving.defaultPolicy = options_.defaultPolicy;
  serving.bsoflags = options_.bsoflags;
  serving_ = std::make_unique<Serving>(serving, clients_, *pool_, bases_, tgt_, check_,
                                       templates_.Maker(), restart);
  ops_ = std::make_unique<Operations>(clients_, *serving_, check_, options_.defaultPolicy);
  PublishOptions publish;
  publish.imagesPath = options_.imagesPath;
  publish.defaultPolicy = options_.defaultPolicy;
  publisher_ =
      std::make_unique<Publisher>(publish, clients_, *serving_, *pool_, bases_, check_, restart);
  ReconcileOptions upkeep;
  upkeep.authority = options_.authority;
  upkeep.nopInterval = options_.nopInterval;
  upkeep_ = std::make_unique<Reconciler>(
      upkeep, clients_, *serving_, *pool_, bases_, tgt_,
      [this](const Client& c) { return publisher_ && publisher_->Running(c); });
}

LayerService::~LayerService() = default;

velto::Status LayerService::Start() {
  ClearTemplates(options_.layersFd);
  publisher_->ClearPublishing();
  return upkeep_->Start();
}

void LayerService::Watch() {
  upkeep_->Watch();
}

void LayerService::Halt() {
  upkeep_->Halt();
}

void LayerService::Stop() {
  upkeep_->Halt();
  publisher_.reset();
  upkeep_->Stop();
}

Answer LayerService::Handle(const AnyRequest& any) {
  if (std::holds_alternative<veltolayers::DisksRequest>(any)) {
    return OpDisks(clients_, options_.defaultPolicy);
  }
  const auto& r = std::get<veltolayers::Request>(any);
  switch (r.op) {
    case Op::kPrepare:
      return ops_->OpPrepare(r.mac, r.image);
    case Op::kInfo:
      return OpInfo(clients_, r.mac, options_.defaultPolicy);
    case Op::kPolicy:
      return policy(r.mac, r.policy);
    case Op::kReset:
      return ops_->OpReset(r.mac);
    case Op::kPublish:
      return publisher_->OpPublish(r.mac, r.image, r.name);
    case Op::kForget:
      return ops_->OpForget(r.mac);
  }
  return ErrorAnswer{"internal", "the layer service failed (see its log)"};
}

Answer LayerService::policy(const std::string& mac, veltolayers::Policy p) {
  auto c = clients_.Get(mac);
  ClientHold hold(*c);
  Answer answer = OpPolicy(clients_, mac, p, options_.defaultPolicy);
  if (!std::holds_alternative<veltolayers::DiskAnswer>(answer)) return answer;
  const Served& s = serving_->served(*c);
  const bool reset = serving_->PolicyOf(*c) == registry::LayerPolicy::kReset;
  if (s.node.empty() || s.noFlush == reset || !c->state.record.served || publisher_->Running(*c)) {
    return answer;
  }
  auto refused = [&](const velto::Error& e) -> Answer {
    if (auto r = RefusalOf(e)) return ErrorAnswer{r->kind, r->message};
    velto::Log("policy {}: {}", mac, e.message());
    return ErrorAnswer{"internal", "the layer service failed (see its log)"};
  };
  // The layer is opened again with the policy's flushing, now if the
  // client is off, else at its next boot.
  auto t = clients_.FindTarget(*c);
  if (!t) return refused(t.error());
  if (IsOnline(*t)) return answer;
  auto image = serving_->ImageOf(*c);
  if (!image) return refused(image.error());
  if (auto taken = serving_->TakeLUN(*c, *t); !taken) return refused(taken.error());
  serving_->Unexport(*c);
  if (*image) {
    auto served = WithDaemon(*serving_, *c, [&] { return serving_->Serve(*c, **image, *t); });
    if (!served) return refused(served.error());
  }
  return DiskAnswerOf(clients_, *c, std::nullopt, options_.defaultPolicy, "policy");
}

}  // namespace layers
