#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/relay_client.h"
#include "system/background_job_settings.h"
#include "system/network_config_consumer.h"
#include "system/storage_enforcement_state.h"
#include "telemetry/background_job_manager.h"
#include "telemetry/json_writer.h"

namespace qel::system {

// Adds the node's periodic jobs to `jobs`, in this order, and starts nothing:
//   network_system_state, network_blocklist  (unless enforcement_mode is "off";
//                                             every system.refresh_interval_sec)
//   keep_alive                               (aligned, every 300 s)
//   network_heartbeat                        (when heartbeat_ready; aligned,
//                                             every heartbeat.interval_seconds)
//   stream_cleanup                           (every 300 s, does nothing)
//   log_prune                                (every 3600 s)
// A relay job's action only starts its call and returns a short text; the
// relay callback (on an I/O thread) records the final status and detail with
// set_job_result. `jobs`, `relay`, `settings` and `writer` are kept by reference
// and must outlive the manager's last run; the enforcement state and the
// consumer are held by shared pointer by every pending callback.
void register_background_jobs(telemetry::BackgroundJobManager& jobs, relay::RelayClient& relay,
                              const BackgroundJobSettings& settings,
                              std::shared_ptr<StorageEnforcementState> enforcement,
                              std::shared_ptr<NetworkConfigConsumer> consumer,
                              telemetry::JsonWriter& writer);

// The job actions. Each returns the text the manager records for the run.
std::string network_system_state_job(relay::RelayClient& relay,
                                     telemetry::BackgroundJobManager& jobs);
std::string network_blocklist_job(relay::RelayClient& relay,
                                  std::shared_ptr<StorageEnforcementState> enforcement,
                                  telemetry::BackgroundJobManager& jobs);
// Writes "keep_alive body: <json>" to stderr first. Throws the JSON library's
// type_error, before anything is sent, when the domain or wallet id is not
// valid UTF-8.
std::string keep_alive_job(relay::RelayClient& relay, telemetry::BackgroundJobManager& jobs,
                           const BackgroundJobSettings& settings,
                           std::shared_ptr<NetworkConfigConsumer> consumer);
std::string network_heartbeat_job(relay::RelayClient& relay, telemetry::BackgroundJobManager& jobs,
                                  const BackgroundJobSettings& settings, std::int64_t unix_now);
std::string stream_cleanup_job();
// Asks the writer to drop telemetry lines older than the retention.
std::string log_prune_job(const BackgroundJobSettings& settings, telemetry::JsonWriter& writer,
                          std::int64_t unix_now);

// {"url", "wss", "wallet_id", "protocol_version": 3, "network_config"}.
nlohmann::json keep_alive_body(const BackgroundJobSettings& settings,
                               const NetworkConfigConsumer& consumer);

// The relay callbacks: each sets its job's final status ("ok" or "error")
// and detail.
void on_system_state_result(telemetry::BackgroundJobManager& jobs,
                            const relay::RelayResult& result);
void on_blocklist_result(telemetry::BackgroundJobManager& jobs,
                         StorageEnforcementState& enforcement, const relay::RelayResult& result);
void on_keep_alive_result(telemetry::BackgroundJobManager& jobs, NetworkConfigConsumer& consumer,
                          const relay::RelayResult& result);
void on_heartbeat_result(telemetry::BackgroundJobManager& jobs, const relay::RelayResult& result);

}  // namespace qel::system
