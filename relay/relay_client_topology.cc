#include <boost/asio/post.hpp>

#include "relay/relay_client.h"
#include "telemetry/mutex_lock.h"

// The registry topology checkpoint's side of the relay client: which child
// client, if any, a call is redirected to.
namespace qel::relay {

TopologyResolution RelayClient::resolve_topology() {
  TopologyResolution resolution;
  if (!topology_) return resolution;
  TopologyReading reading = topology_->read(seams_.unix_seconds());
  if (!reading.present) return resolution;
  resolution.active = true;
  if (!reading.error.empty()) {
    resolution.error = std::move(reading.error);
    return resolution;
  }

  telemetry::MutexLock lock(topology_mutex_);
  if (!topology_client_ || topology_key_ != reading.key) {
    RelayConfig child = config_;
    child.url = reading.candidates.front();
    child.topology_file.clear();
    child.relay_candidates.assign(reading.candidates.begin() + 1, reading.candidates.end());
    try {
      topology_client_ = std::shared_ptr<RelayClient>(
          new RelayClient(ChildTag{}, io_context_, child, metrics_, json_writer_, seams_));
    } catch (const std::exception& e) {
      // A candidate the client cannot take (a port out of range, say) makes
      // the checkpoint unusable like any other fault in it.
      resolution.error = std::string("Relay topology candidate is unusable: ") + e.what();
      return resolution;
    }
    topology_key_ = reading.key;
  }
  resolution.client = topology_client_;
  return resolution;
}

void RelayClient::post_topology_failure(const std::string& reason, RelayCallback callback) {
  RelayResult failure;
  failure.error_code = "RELAY_TOPOLOGY_UNAVAILABLE";
  failure.error_message = reason;
  post_result(std::move(failure), std::move(callback));
}

}  // namespace qel::relay
