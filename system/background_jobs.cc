/*
 * Registers the node's periodic jobs and holds both their actions and the handlers for the relay's
 * answers. A relay job runs in two halves: the action sends a request and returns a provisional
 * text, and a handler called with the relay's result later stores the final status under the same
 * job name. Stream cleanup and log pruning make no relay call, so the text they return is their
 * whole report. Failed relay results go through one shared helper, and the handlers that parse an
 * answer also catch exceptions, so a malformed document ends as a recorded error.
 */
#include "system/background_jobs.h"

#include <chrono>
#include <exception>
#include <utility>

#include "system/blocklist_document.h"
#include "system/heartbeat_payload.h"
#include "system/relay_error_text.h"
#include "telemetry/log_line.h"

namespace qel::system {

namespace {

// Each name is used twice, at registration and when a handler reports the outcome. Both must use
// the same constant, or a result would be filed under a job other than the one that sent the
// request.
constexpr const char* kSystemStateJob = "network_system_state";
constexpr const char* kBlocklistJob = "network_blocklist";
constexpr const char* kKeepAliveJob = "keep_alive";
constexpr const char* kHeartbeatJob = "network_heartbeat";

// The cast drops the fraction: 1700000000.9 s gives 1700000000.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Success detail for jobs that do not summarise the answer's body; status 200 gives "relay HTTP
// 200".
std::string relay_http_detail(const relay::RelayResult& result) {
  return "relay HTTP " + std::to_string(result.http_status);
}

void record_failure(telemetry::BackgroundJobManager& jobs, const char* job,
                    const relay::RelayResult& result) {
  jobs.set_job_result(job, "error", relay_error_text(result));
}

}  // namespace

void register_background_jobs(telemetry::BackgroundJobManager& jobs, relay::RelayClient& relay,
                              const BackgroundJobSettings& settings,
                              std::shared_ptr<StorageEnforcementState> enforcement,
                              std::shared_ptr<NetworkConfigConsumer> consumer,
                              telemetry::JsonWriter& writer) {
  // Read once at registration, so a later change to the settings does not alter the period. The
  // actions that capture settings by reference read them at run time instead.
  const std::int64_t refresh = settings.system.refresh_interval_sec;
  // The comparison is exact: "OFF" or an empty mode still registers both jobs.
  if (settings.system.enforcement_mode != "off") {
    jobs.add_job({kSystemStateJob,
                  "Чтение актуального source/status системного состояния сети из Relay",
                  refresh, [&relay, &jobs] { return network_system_state_job(relay, jobs); },
                  false});
    jobs.add_job({kBlocklistJob, "Чтение blocklist/tombstones из Relay для storage enforcement",
                  refresh,
                  [&relay, enforcement, &jobs] {
                    // The lambda is not mutable, so each run passes a copy of the shared pointer
                    // and the job keeps its own for the next run.
                    return network_blocklist_job(relay, enforcement, jobs);
                  },
                  false});
  }
  // Registered whatever the configuration says, because the answer to a keep-alive also carries
  // the event heads that make the consumer pull configuration events.
  jobs.add_job({kKeepAliveJob, "Отправка keep-alive в Relay API", 300,
                [&relay, &jobs, &settings, consumer] {
                  return keep_alive_job(relay, jobs, settings, consumer);
                },
                true});
  // Evaluated once: a node id or wallet filled in after registration does not add the job.
  if (heartbeat_ready(settings)) {
    jobs.add_job({kHeartbeatJob, "Отправка availability heartbeat в Relay API",
                  settings.heartbeat.interval_seconds,
                  [&relay, &jobs, &settings] {
                    // The clock is read inside the action so that each run reports its own time; a
                    // value captured at registration would be repeated in every heartbeat.
                    return network_heartbeat_job(relay, jobs, settings, unix_seconds_now());
                  },
                  true});
  }
  // The last two jobs use literal names because no relay handler reports under them.
  jobs.add_job({"stream_cleanup", "Очистка устаревших batch/append сессий", 300,
                [] { return stream_cleanup_job(); }, false});
  jobs.add_job({"log_prune", "Удаление сырой JSONL-телеметрии старше заданного retention", 3600,
                [&settings, &writer] {
                  return log_prune_job(settings, writer, unix_seconds_now());
                },
                false});
}

std::string network_system_state_job(relay::RelayClient& relay,
                                     telemetry::BackgroundJobManager& jobs) {
  relay.get_system_state([&jobs](relay::RelayResult result) { on_system_state_result(jobs, result); });
  return "system state request sent";
}

std::string network_blocklist_job(relay::RelayClient& relay,
                                  std::shared_ptr<StorageEnforcementState> enforcement,
                                  telemetry::BackgroundJobManager& jobs) {
  // Moving the pointer into the callback keeps the enforcement state alive until the answer has
  // been handled, independently of the job that asked.
  relay.get_blocklist([&jobs, enforcement = std::move(enforcement)](relay::RelayResult result) {
    on_blocklist_result(jobs, *enforcement, result);
  });
  return "blocklist request sent";
}

nlohmann::json keep_alive_body(const BackgroundJobSettings& settings,
                               const NetworkConfigConsumer& consumer) {
  // The network_config member is taken when the body is built, so each keep-alive reports the
  // epoch, hash and cursor held at that moment.
  return nlohmann::json{{"url", settings.domain},
                        {"wss", "wss://" + settings.domain + "/ws/"},
                        {"wallet_id", settings.wallet.wallet_id},
                        {"protocol_version", 3},
                        {"network_config", consumer.network_config_json()}};
}

std::string keep_alive_job(relay::RelayClient& relay, telemetry::BackgroundJobManager& jobs,
                           const BackgroundJobSettings& settings,
                           std::shared_ptr<NetworkConfigConsumer> consumer) {
  // Must precede the send: the consumer is moved into the callback there and this pointer is null
  // afterwards. The consumer must not be null on entry.
  nlohmann::json body = keep_alive_body(settings, *consumer);
  // Strict dump: a domain or wallet id that is not UTF-8 fails the run here,
  // before anything is sent.
  telemetry::write_stderr_line("keep_alive body: " + body.dump());
  relay.send_keep_alive(std::move(body),
                        [&jobs, consumer = std::move(consumer)](relay::RelayResult result) {
                          on_keep_alive_result(jobs, *consumer, result);
                        });
  return "запрос отправлен...";
}

std::string network_heartbeat_job(relay::RelayClient& relay, telemetry::BackgroundJobManager& jobs,
                                  const BackgroundJobSettings& settings, std::int64_t unix_now) {
  relay.send_heartbeat(build_heartbeat_payload(settings, unix_now),
                       [&jobs](relay::RelayResult result) { on_heartbeat_result(jobs, result); });
  return "heartbeat отправлен...";
}

std::string stream_cleanup_job() { return "ok"; }

std::string log_prune_job(const BackgroundJobSettings& settings, telemetry::JsonWriter& writer,
                          std::int64_t unix_now) {
  // The cast comes before the multiplication so the product is computed in 64 bits. With a
  // retention of 24 hours and unix_now 1700000000 the cutoff is 1700000000 - 86400 = 1699913600; a
  // retention of 0 gives the current time.
  const std::int64_t cutoff =
      unix_now - static_cast<std::int64_t>(settings.telemetry.log_retention_hours) * 3600;
  // A refused request is not retried here; the next run computes a new cutoff and asks again.
  return writer.enqueue("_prune", nlohmann::json{{"cutoff_ts", cutoff}}) ? "prune enqueued"
                                                                          : "queue full, skip";
}

void on_system_state_result(telemetry::BackgroundJobManager& jobs,
                            const relay::RelayResult& result) {
  if (!result.ok) return record_failure(jobs, kSystemStateJob, result);
  std::string detail;
  // value() throws when the data is not an object or a member is not a string. A missing member
  // just reads as empty, so an answer with only source "db" gives "source=db status=".
  try {
    detail = "source=" + result.data.value("source", std::string()) +
             " status=" + result.data.value("status", std::string());
  } catch (const std::exception& e) {
    // An answer of the wrong shape is a failed run, not the request's text.
    return jobs.set_job_result(kSystemStateJob, "error", e.what());
  }
  jobs.set_job_result(kSystemStateJob, "ok", detail);
}

void on_blocklist_result(telemetry::BackgroundJobManager& jobs,
                         StorageEnforcementState& enforcement, const relay::RelayResult& result) {
  if (!result.ok) return record_failure(jobs, kBlocklistJob, result);
  std::size_t entries = 0;
  try {
    // Parsing finishes before the state is touched, so an exception cannot leave half a list in
    // place. An answer without directives is valid: it replaces the blocklist with an empty one
    // and reports "entries=0".
    BlocklistDocument document = parse_blocklist_document(result.data);
    enforcement.replace_blocklist(document);
    entries = document.entries.size();
  } catch (const std::exception& e) {
    // The blocklist in force stays.
    return jobs.set_job_result(kBlocklistJob, "error", e.what());
  }
  jobs.set_job_result(kBlocklistJob, "ok", "entries=" + std::to_string(entries));
}

void on_keep_alive_result(telemetry::BackgroundJobManager& jobs, NetworkConfigConsumer& consumer,
                          const relay::RelayResult& result) {
  if (!result.ok) return record_failure(jobs, kKeepAliveJob, result);
  // This may start an event pull whose answer comes later, so the "ok" below means the keep-alive
  // was answered, not that the configuration is up to date.
  consumer.on_event_heads(result);
  jobs.set_job_result(kKeepAliveJob, "ok", relay_http_detail(result));
}

void on_heartbeat_result(telemetry::BackgroundJobManager& jobs, const relay::RelayResult& result) {
  if (!result.ok) return record_failure(jobs, kHeartbeatJob, result);
  jobs.set_job_result(kHeartbeatJob, "ok", relay_http_detail(result));
}

}  // namespace qel::system
