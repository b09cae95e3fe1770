// A client's disk as the socket's answers show it (the "disk" object of
// info, policy, reset and publish, and every client's in disks): a pure
// function of the client's record, what the file system has of its layer
// and set-aside files, its target as tgtd has it and the server's default
// policy; and the operations info, policy and disks over the table of
// clients.
//
// Threads and locks: DiskOf and LookAtDisk take no lock (the caller holds
// the client's, or works on a copy). OpInfo and OpPolicy hold the client's
// lock for the whole request; OpDisks only looks (ClientLock::try_look) and
// takes a client that a request holds as it was at its last release
// (Client::Shown), so a client whose storage daemon is starting cannot stall
// the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/lib/error.h"
#include "common/registry/policy.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/protocol.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers {

// What the file system has of a client's disk.
struct DiskFacts {
  // st_blocks of layer.qcow2 (never followed); none when there is no file
  // of that name.
  std::optional<int64_t> layerBlocks;
  // The set-aside files of the record that exist (of any kind).
  std::set<std::string> present;
};

// The facts of the client directory `dir` of the layers directory
// `layersFd` for `record`; a directory that cannot be opened has none.
DiskFacts LookAtDisk(int layersFd, const std::string& dir, const ClientRecord& record);

// The disk answer of `record`: its layer only when the file is there, the
// set-aside files that exist, its publish as recorded, online when
// `online` says so or else when `target` has a session with a connection.
// A set-aside entry or publish record not in the service's own form is
// shown as it came. Error: the publish record lacks one of "name", "state",
// "progress", "started_at", "finished_at" (the member's name).
velto::Result<veltolayers::Disk> DiskOf(const ClientRecord& record, const DiskFacts& facts,
                                        const TgtTarget* target, std::optional<bool> online,
                                        registry::LayerPolicy defaultPolicy);

// The policy that applies to the record: its own, else the server's default.
registry::LayerPolicy PolicyOf(const ClientRecord& record, registry::LayerPolicy defaultPolicy);

// Whether `target` has a session with a connection.
bool IsOnline(const std::optional<TgtTarget>& target);

// The client's target with its sessions from a picture of tgtd, as
// Clients::FindTarget would give it; none without one (or without a
// picture, or when the picture's target of that name has another id).
std::optional<TgtTarget> PictureTarget(const MadeTarget& made, const TgtPicture* picture);

// The disk answer of `c`, whose lock the caller holds, with its target
// found through tgtd (an error of tgtd is logged and the disk shown without
// a target). `op` names the request in the log line of a failure.
veltolayers::Answer DiskAnswerOf(Clients& clients, Client& c, std::optional<bool> online,
                                 registry::LayerPolicy defaultPolicy, std::string_view op);

// info: the client's disk; an unknown MAC leaves no record.
veltolayers::Answer OpInfo(Clients& clients, const std::string& mac,
                           registry::LayerPolicy defaultPolicy);

// policy: the client's own policy ("keep", "reset"), or none again with
// "default" (registry::ParseClientPolicy), saved durably, then its disk.
// Errors: bad-request "the policy must be 'keep', 'reset' or 'default'";
// a save that fails (SpaceOr "internal", "the layer directory"). Opening a
// served layer again with the new policy's flushing is the storage side's.
veltolayers::Answer OpPolicy(Clients& clients, const std::string& mac, veltolayers::Policy policy,
                             registry::LayerPolicy defaultPolicy);

// disks: every known client's disk (Clients::KnownClients) from one picture
// of tgtd at most a second old (none when tgtd cannot be reached: logged
// "disks: ..."), and the disk of a client without a record.
veltolayers::Answer OpDisks(Clients& clients, registry::LayerPolicy defaultPolicy);

}  // namespace layers
