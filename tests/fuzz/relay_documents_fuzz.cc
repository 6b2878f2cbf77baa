// The documents the background jobs read from the relay. The first byte
// picks the document, the rest is the body of a 200 answer, classified as
// the relay client does:
//   0 system state      -> on_system_state_result
//   1 blocklist         -> on_blocklist_result into a filled enforcement state
//   2 network settings  -> parse_system_settings, then the runtime state
//   3 event pull answer -> read_config_event_page, then the runtime state
// Beyond "no crash": a job always ends "ok" or "error"; a refused blocklist
// leaves the directives in force; settings or an event the state refuses
// change nothing, and an accepted one never moves the epoch or the cursor
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "relay/relay_response.h"
#include "system/background_jobs.h"
#include "system/json_field_readers.h"
#include "system/network_config_consumer.h"
#include "system/network_config_runtime_state.h"
#include "system/storage_enforcement_state.h"
#include "system/system_settings.h"
#include "telemetry/background_job_manager.h"

namespace {

using nlohmann::json;
using namespace qel;

constexpr const char* kListedBlock = "00000000000000aa";

bool same(const system::NetworkConfigSnapshot& a, const system::NetworkConfigSnapshot& b) {
  const auto& x = a.settings;
  const auto& y = b.settings;
  return a.event_cursor == b.event_cursor && a.initialised == b.initialised &&
         x.source == y.source && x.settings_hash == y.settings_hash &&
         x.settings_revision == y.settings_revision && x.config_epoch == y.config_epoch &&
         x.config_hash == y.config_hash && x.effective_at == y.effective_at &&
         x.certificate_id == y.certificate_id &&
         x.storage_read_per_block == y.storage_read_per_block &&
         x.storage_write_per_block == y.storage_write_per_block &&
         x.storage_append_per_entry == y.storage_append_per_entry &&
         x.storage_lease_block_day == y.storage_lease_block_day;
}

// The state a running node would have: settings at epoch 5 and cursor 10.
void initialise(system::NetworkConfigRuntimeState& state) {
  system::SystemSettings settings;
  settings.config_epoch = 5;
  settings.settings_revision = 5;
  settings.config_hash = "h5";
  settings.settings_hash = "h5";
  settings.certificate_id = "c5";
  if (!state.apply_settings(settings, 10, "c5", false)) std::abort();
}

void check_ordered(const system::NetworkConfigSnapshot& before,
                   const system::NetworkConfigSnapshot& after, bool accepted) {
  if (!accepted) {
    if (!same(before, after)) std::abort();
    return;
  }
  if (after.settings.config_epoch < before.settings.config_epoch) std::abort();
  if (after.event_cursor < before.event_cursor) std::abort();
  if (after.settings.config_hash.empty()) std::abort();
}

std::string job_status(const telemetry::BackgroundJobManager& jobs) {
  const json status = jobs.jobs_status();
  if (!status.is_array() || status.size() != 1) std::abort();
  return status[0].value("status", std::string());
}

void system_state(const relay::RelayResult& result) {
  boost::asio::io_context io;
  telemetry::BackgroundJobManager jobs(io, nullptr);
  jobs.add_job({"network_system_state", "", 60, [] { return std::string(); }, false});
  system::on_system_state_result(jobs, result);
  const std::string status = job_status(jobs);
  if (status != "ok" && status != "error") std::abort();
}

void blocklist(const relay::RelayResult& result) {
  boost::asio::io_context io;
  telemetry::BackgroundJobManager jobs(io, nullptr);
  jobs.add_job({"network_blocklist", "", 60, [] { return std::string(); }, false});
  system::StorageEnforcementState enforcement;
  system::BlocklistDocument in_force;
  system::BlocklistEntry entry;
  entry.target_type = "block";
  entry.target_id = kListedBlock;
  entry.action = system::DirectiveAction::DELETE_TOMBSTONE;
  in_force.entries.push_back(entry);
  enforcement.replace_blocklist(in_force);

  system::on_blocklist_result(jobs, enforcement, result);
  const std::string status = job_status(jobs);
  if (status == "error") {
    if (!enforcement.has_delete_tombstone(kListedBlock)) std::abort();
  } else if (status == "ok") {
    // The answer replaced the directives: the block is refused exactly when
    // the answer's last directive for it says so.
    const auto document = system::parse_blocklist_document(result.data);
    const system::BlocklistEntry* last = nullptr;
    for (const auto& e : document.entries) {
      if (e.target_type == "block" && e.target_id == kListedBlock) last = &e;
    }
    const bool refused = last != nullptr && last->action == system::DirectiveAction::DELETE_TOMBSTONE;
    if (enforcement.has_delete_tombstone(kListedBlock) != refused) std::abort();
  } else {
    std::abort();
  }
}

void settings(const relay::RelayResult& result) {
  system::NetworkConfigRuntimeState state;
  initialise(state);
  const auto before = state.snapshot();
  system::SystemSettings parsed;
  try {
    parsed = system::parse_system_settings(result.data);
  } catch (const std::exception&) {
    return;  // the consumer prints the reason and keeps its state
  }
  (void)system::fees_differ(parsed, before.settings);
  const bool accepted = state.apply_settings(parsed, before.event_cursor, parsed.certificate_id, false);
  const auto after = state.snapshot();
  check_ordered(before, after, accepted);
  if (accepted && after.settings.config_hash != parsed.config_hash) std::abort();
}

void event_page(const relay::RelayResult& result) {
  system::NetworkConfigRuntimeState state;
  initialise(state);
  const auto before = state.snapshot();
  const std::int64_t since = 12;
  const auto page = system::read_config_event_page(result.data, before.event_cursor, since);
  if (page.highest_id < since || page.newest_id < before.event_cursor) std::abort();
  if (!page.newest) {
    if (page.newest_id != before.event_cursor) std::abort();
    return;
  }
  if (page.newest_id > page.highest_id || !page.newest->is_object()) std::abort();
  (void)system::config_change_affects_fees(*page.newest);
  // The identity is read as the consumer reads it before advancing.
  const bool accepted = state.advance(system::json_int_or(*page.newest, "config_epoch", -1),
                                      system::json_string(*page.newest, "config_hash"),
                                      page.newest_id,
                                      system::json_string(*page.newest, "certificate_id"));
  check_ordered(before, state.snapshot(), accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  relay::HttpsResponse response;
  response.status = 200;
  response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto result = relay::classify_relay_response(response);
  switch (data[0] % 4) {
    case 0: system_state(result); break;
    case 1: blocklist(result); break;
    case 2: if (result.ok) settings(result); break;
    default: if (result.ok) event_page(result); break;
  }
  return 0;
}
