// The operations that change a client's disk: prepare (the disk made ready
// for a boot: a layer over the image, served at the client's own target),
// reset (the layer emptied, when the client is off) and forget (the target
// gone, the layer set aside). Each takes a canonical MAC and gives the
// socket's typed answer; an error of a tool is logged ("<op> <mac>: ...")
// and answered in general terms.
//
// Threads and locks: each operation holds the client's lock (ClientHold)
// for its whole length, which guards the client's record, its target as
// made (Client::state) and its served layer (Serving::served); every
// Serving call is made under it. Operations holds no state of its own: the
// table's lock (Clients), the serving table's and the pool's are taken
// inside the calls, always after the client's. Two operations on one
// client run one after the other; on different clients side by side.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "common/registry/policy.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/protocol.h"
#include "services/velto-layers/serving.h"

namespace layers {

// Runs `action`, which needs the client's storage daemon: started again
// first when it died, and once more after a failure when it died meanwhile.
// Any other tool failure is logged and refused as "internal" ("the disk
// could not be served (see the layer service's log)"). The caller holds
// c.lock.
velto::Result<std::string> WithDaemon(Serving& serving, Client& c,
                                      const std::function<velto::Result<std::string>()>& action);

class Operations {
 public:
  // Every reference must outlive this. `check` is the serving side's
  // checker (StoreChecker); `now` the clock of the records' times (seconds
  // since the epoch; the system's by default).
  Operations(Clients& clients, Serving& serving, ImageChecker check,
             registry::LayerPolicy defaultPolicy, std::function<std::time_t()> now = {});

  // prepare: the client's layer over `image` served at its target, which
  // admits only its initiator: {"target": <name>}. A layer over another
  // image ("image replaced by another image"), another version of it
  // ("image changed") or a layer file that cannot be opened ("the layer
  // file is unusable: <why>") is set aside and a new one made; a reset
  // client's written layer is emptied; sessions left behind end. The
  // record is saved once the serving was tried. Errors: the checker's
  // (bad-request, image), "image" when the target name would be longer
  // than iSCSI allows, "space", "internal" "the disk could not be served
  // (see the layer service's log)".
  veltolayers::Answer OpPrepare(const std::string& mac, const std::string& image);

  // reset: the client's layer emptied (over the same image version, served
  // again if it was), or thrown away when its image is gone or changed;
  // then its disk, offline. Error: "online" "the client is logged in to its
  // disk now; reset it when it is off".
  veltolayers::Answer OpReset(const std::string& mac);

  // forget: the target goes, the layer is set aside ("client deleted") and
  // the client's own policy dropped: {}. A MAC with neither a directory nor
  // a layer only loses its target (a failure of that is logged).
  veltolayers::Answer OpForget(const std::string& mac);

 private:
  bool hasLayerFile(const Client& c) const;

  Clients& clients_;
  Serving& serving_;
  const ImageChecker check_;
  const registry::LayerPolicy defaultPolicy_;
  const std::function<std::time_t()> now_;
};

}  // namespace layers
