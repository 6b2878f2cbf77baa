// Any bytes as the quorum acknowledgement file another process writes for a
// strict commit. The first byte sets the cluster (bits 0-1: active peers,
// bit 2: degraded acceptance allowed, bit 3: a two-node cluster needs both);
// the rest is the file. One wait runs with a zero timeout, so its single
// poll decides at once, exactly as the write handlers' wait does. The
// outcome must be whole: a quorum only with enough acknowledgements, a
// refusal with QUORUM_NOT_REACHED and its details, and every report must
// serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "business/commit_quorum_wait.h"
#include "protocol/error_code.h"
#include "storage/storage_config.h"
#include "storage/storage_sync_config.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

const std::string* g_dir = nullptr;  // the scratch directory

const std::string kCommitId(64, 'c');


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = &qel::fuzz::scratch_dir("quorum");
  std::filesystem::create_directories(*g_dir + "/sync/quorum_acks");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel;
  if (size < 1) return 0;
  StorageConfig storage;
  storage.data_dir = *g_dir;
  StorageSyncConfig sync;
  sync.enabled = true;
  sync.quorum.strict_enabled = true;
  sync.quorum.write_timeout_ms = 0;
  sync.quorum.allow_degraded_async = (data[0] & 4) != 0;
  sync.quorum.two_node_requires_both = (data[0] & 8) != 0;
  for (int i = 0; i < (data[0] & 3) + 1; ++i) {
    SyncPeerConfig peer;
    peer.node_id = "peer-" + std::to_string(i);
    sync.peers.push_back(peer);
  }
  qel::fuzz::write_file(*g_dir + "/sync/quorum_acks/" + kCommitId + ".json",
                        qel::fuzz::as_text(data + 1, size - 1));

  storage::CommitInfo commit;
  commit.commit_id = kCommitId;
  commit.replication_policy = "strict";
  boost::asio::io_context io;
  std::optional<business::QuorumWaitOutcome> outcome;
  business::wait_for_commit_quorum(io, sync, storage, commit,
                                   [&](business::QuorumWaitOutcome o) { outcome = std::move(o); });
  if (!outcome) std::abort();  // a zero timeout decides inside the call
  const auto required = static_cast<std::int64_t>(business::required_quorum_acks(sync));
  if (outcome->ok) {
    const auto& replication = outcome->replication;
    if (!replication.is_object() || !replication["applied_acks"].is_number_integer()) std::abort();
    if (!outcome->accepted && replication["applied_acks"].get<std::int64_t>() < required) std::abort();
    if (outcome->accepted && !sync.quorum.allow_degraded_async) std::abort();
    (void)replication.dump();
  } else {
    if (outcome->code != protocol::ErrorCode::QUORUM_NOT_REACHED) std::abort();
    if (!outcome->details.is_object()) std::abort();
  }
  (void)outcome->details.dump();
  return 0;
}
