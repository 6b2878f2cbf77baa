/*
 * Keeps the node's view of the network configuration current and saves its position in a cursor
 * file. Start-up fetches the settings once; later, a keep-alive answer that shows a newer config
 * event starts a pull cycle. The cycle reads pages of events, picks the newest valid activation,
 * and either advances the state directly or first fetches the matching settings when fees are
 * affected. Reading resumes from the larger of the state's event cursor and a separate read-past
 * mark. An atomic flag admits one cycle at a time and stays set across further pages and the
 * settings fetch.
 */
#include "system/network_config_consumer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "system/json_field_readers.h"
#include "system/network_config_cursor_file.h"
#include "system/relay_error_text.h"
#include "system/system_settings.h"
#include "telemetry/log_line.h"

namespace qel::system {

namespace {

constexpr const char* kActivationSchema = "velmo.network.config-activated.v1";

void print_line(const std::string& line) { telemetry::write_stderr_line(line); }

// The fallback of -1 makes a missing or unreadable epoch fail the test, while epoch 0 passes.
bool is_activation_payload(const nlohmann::json& payload) {
  return payload.is_object() && json_string(payload, "schema") == kActivationSchema &&
         json_int_or(payload, "config_epoch", -1) >= 0 &&
         !json_string(payload, "config_hash").empty() &&
         !json_string(payload, "certificate_id").empty();
}

// value() would throw on a non-object. A present "items" of another type is passed on as it is,
// and the caller checks for an array.
nlohmann::json page_items(const nlohmann::json& data) {
  if (!data.is_object()) return nlohmann::json::array();
  return data.value("items", nlohmann::json::array());
}

}  // namespace

ConfigEventPage read_config_event_page(const nlohmann::json& data, std::int64_t cursor,
                                       std::int64_t since) {
  ConfigEventPage page;
  // Starting from the given positions means an empty or malformed page cannot move anything
  // backwards.
  page.highest_id = since;
  page.newest_id = cursor;
  const nlohmann::json items = page_items(data);
  if (!items.is_array()) return page;
  page.items = items.size();
  // The qualifying activation with the greatest id wins; the page need not
  // be sorted. Every id counts towards what this page has read past.
  for (const auto& element : items) {
    if (!element.is_object()) continue;
    const std::int64_t id = json_int_or(element, "event_id", -1);
    page.highest_id = std::max(page.highest_id, id);
    // With cursor 10 and since 12, a page holding config activations 15 and 13 and an event 18 of
    // another domain ends with newest_id 15 and highest_id 18.
    if (json_string(element, "event_domain") != "config" || id <= page.newest_id) continue;
    nlohmann::json payload = element.value("payload", nlohmann::json::object());
    // newest_id is left alone for a malformed payload, so a valid activation with a lower id can
    // still win.
    if (!is_activation_payload(payload)) continue;
    page.newest = std::move(payload);
    page.newest_id = id;
  }
  return page;
}

NetworkConfigConsumer::NetworkConfigConsumer(relay::RelayClient& relay,
                                             std::string expected_settings_hash,
                                             std::string cursor_path)
    : relay_(relay),
      expected_settings_hash_(std::move(expected_settings_hash)),
      state_(std::make_shared<NetworkConfigRuntimeState>()),
      cursor_file_(std::move(cursor_path)) {
  // The result is ignored because having no saved cursor is an ordinary start; the state then
  // keeps its initial values.
  load_cursor();
}

// The object must already be owned by a shared_ptr, since shared_from_this throws otherwise; that
// rules out making this call from the constructor. The callback's copy keeps the consumer alive
// until the answer arrives.
void NetworkConfigConsumer::start() {
  relay_.get_network_settings([self = shared_from_this()](relay::RelayResult result) {
    self->on_bootstrap_settings(result);
  });
}

void NetworkConfigConsumer::on_bootstrap_settings(const relay::RelayResult& result) {
  if (!result.ok) {
    print_line("network config bootstrap failed: " + relay_error_text(result));
    return;
  }
  try {
    SystemSettings settings = parse_system_settings(result.data);
    // An empty expected hash switches this check off.
    if (!expected_settings_hash_.empty() && expected_settings_hash_ != settings.config_hash) {
      print_line("network config bootstrap failed: settings_hash_mismatch");
      return;
    }
    // These settings belong to no event, so the current cursor is passed back and the position
    // does not change.
    const std::int64_t cursor = state_->snapshot().event_cursor;
    if (state_->apply_settings(settings, cursor, settings.certificate_id, false)) {
      persist_cursor();
    }
  } catch (const std::exception& e) {
    print_line(std::string("network config bootstrap failed: ") + e.what());
  }
}

void NetworkConfigConsumer::on_event_heads(const relay::RelayResult& result) {
  if (!result.ok || !result.data.is_object()) return;
  std::int64_t head = 0;
  auto heads = result.data.find("event_heads");
  // A missing or unreadable head counts as 0, which starts no pull once the read position is 0 or
  // more.
  if (heads != result.data.end() && heads->is_object()) head = json_int_or(*heads, "config", 0);
  if (read_position() < head) request_pull(0);
}

nlohmann::json NetworkConfigConsumer::network_config_json() const {
  // One snapshot supplies all three values, so a change between separate reads cannot mix two
  // configurations.
  NetworkConfigSnapshot snap = state_->snapshot();
  return nlohmann::json{{"config_epoch", snap.settings.config_epoch},
                        {"config_hash", snap.settings.config_hash},
                        {"event_cursor", snap.event_cursor}};
}

NetworkConfigSnapshot NetworkConfigConsumer::snapshot() const { return state_->snapshot(); }

void NetworkConfigConsumer::request_pull(std::uint32_t attempt) {
  // The exchange tests and sets the flag in one step, so two simultaneous keep-alive answers
  // cannot both start a cycle. Later attempts skip the test because their own cycle already holds
  // the flag and would otherwise stop itself.
  if (attempt == 0 && pull_in_flight_.exchange(true)) return;  // a cycle is running

  const std::int64_t since = read_position();
  nlohmann::json body = {
      {"domains", nlohmann::json::array({"config"})},
      {"since_cursors", {{"config", since}}},
      {"limit", kPageLimit},
      {"max_bytes", 524288},
      {"wait_ms", 0},
  };
  // The position asked from travels with the request, so the answer is measured against it even if
  // the position has moved meanwhile.
  relay_.pull_events(body, [self = shared_from_this(), attempt, since](relay::RelayResult result) {
    self->on_pull_result(result, attempt, since);
  });
}

void NetworkConfigConsumer::on_pull_result(const relay::RelayResult& result, std::uint32_t attempt,
                                           std::int64_t since) {
  handle_pull_response(result, attempt, since);
}

void NetworkConfigConsumer::handle_pull_response(const relay::RelayResult& result,
                                                 std::uint32_t attempt, std::int64_t since) {
  // The position is left where it was, so a later keep-alive that still shows a newer head asks
  // for the same events again.
  if (!result.ok) {
    end_pull_cycle();
    print_line("network config event pull failed: " + relay_error_text(result));
    return;
  }
  ConfigEventPage page =
      read_config_event_page(result.data, state_->snapshot().event_cursor, since);
  if (page.items == 0) return end_pull_cycle();

  if (page.newest) {
    const nlohmann::json& newest = *page.newest;
    const std::int64_t epoch = json_int_or(newest, "config_epoch", -1);
    std::string hash = json_string(newest, "config_hash");
    std::string certificate = json_string(newest, "certificate_id");
    if (config_change_affects_fees(newest)) {
      // The read position stays until the settings answer arrives, so a
      // failed refresh finds this event again on the next keep-alive.
      pending_read_past_ = page.highest_id;
      // The cycle is still open here: on_activation_settings ends it. Further pages wait for a
      // later keep-alive.
      return refresh_relevant_config(epoch, std::move(hash), page.newest_id,
                                     std::move(certificate));
    }
    if (state_->advance(epoch, hash, page.newest_id, certificate)) persist_cursor();
  }

  move_read_position(page.highest_id);
  const bool moved = read_position() > since;
  // A short page means the events are used up, and a page that did not move the position would
  // only be fetched again. Attempts count from 0, so a cycle reads at most kLastAttempt + 1 pages.
  if (moved && page.items >= kPageLimit && attempt + 1 <= kLastAttempt) {
    return request_pull(attempt + 1);
  }
  end_pull_cycle();
}

void NetworkConfigConsumer::refresh_relevant_config(std::int64_t config_epoch,
                                                    std::string config_hash,
                                                    std::int64_t event_cursor,
                                                    std::string certificate_id) {
  relay_.get_network_settings([self = shared_from_this(), config_epoch,
                               config_hash = std::move(config_hash), event_cursor,
                               certificate_id = std::move(certificate_id)](relay::RelayResult result) {
    self->on_activation_settings(result, config_epoch, config_hash, event_cursor, certificate_id);
  });
}

void NetworkConfigConsumer::on_activation_settings(const relay::RelayResult& result,
                                                   std::int64_t config_epoch,
                                                   const std::string& config_hash,
                                                   std::int64_t event_cursor,
                                                   const std::string& certificate_id) {
  // Taken before the flag is released: the next cycle may set it again.
  const std::int64_t read_past = pending_read_past_.exchange(0);
  // Released before the answer is examined, so each exit below, an exception included, leaves the
  // next cycle free to start.
  end_pull_cycle();
  if (!result.ok) return;
  try {
    SystemSettings settings = parse_system_settings(result.data);
    // The answer must be the configuration the event announced. If the event names epoch 7 and the
    // relay still serves epoch 6, applying it would record old settings under the new event's
    // cursor.
    if (settings.config_epoch != config_epoch || settings.config_hash != config_hash ||
        (!expected_settings_hash_.empty() && expected_settings_hash_ != settings.config_hash)) {
      // Kept unread: the relay may not serve the event's settings yet.
      print_line("network config activation rejected: epoch_or_hash_mismatch");
      return;
    }
    // The cursor and certificate come from the event, unlike at bootstrap, where the certificate
    // comes from the settings.
    if (state_->apply_settings(settings, event_cursor, certificate_id, true)) persist_cursor();
    // Applied or superseded: either way this page is done with.
    move_read_position(std::max(read_past, event_cursor));
  } catch (const std::exception& e) {
    print_line(std::string("network config activation rejected: ") + e.what());
  }
}

// False means either that there was no cursor to load or that it did not advance the state;
// write_held_cursor relies on true meaning the file was ahead.
bool NetworkConfigConsumer::load_cursor() {
  std::optional<NetworkConfigCursor> cursor = cursor_file_.load();
  if (!cursor) return false;
  return state_->advance(cursor->config_epoch, cursor->config_hash, cursor->event_cursor,
                         cursor->certificate_id);
}

void NetworkConfigConsumer::persist_cursor() {
  const auto write = [this] { write_cursor(); };
  if (!writer_gate_) return write();
  // A false return from the gate marks the cursor as unwritten, for write_held_cursor to deal with
  // later.
  if (!writer_gate_(write)) unwritten_.store(true);
}

void NetworkConfigConsumer::write_held_cursor() {
  // The file is loaded before any write so that a newer cursor in it is taken over, not
  // overwritten. The flag is exchanged first in the condition below, so it is cleared even when
  // the write is skipped.
  const bool file_ahead = load_cursor();
  if (unwritten_.exchange(false) && !file_ahead) write_cursor();
}

void NetworkConfigConsumer::write_cursor() {
  // An empty text means success. A failure is only logged, and the state in memory keeps its newer
  // position.
  std::string error = cursor_file_.persist(*state_);
  if (!error.empty()) print_line("network config cursor persistence failed: " + error);
}

std::int64_t NetworkConfigConsumer::read_position() const {
  // Either value may lead: the read-past mark also counts events that are not activations. Cursor
  // 15 with mark 18 resumes from 18.
  return std::max(state_->snapshot().event_cursor, read_past_.load());
}

void NetworkConfigConsumer::move_read_position(std::int64_t event_id) {
  std::int64_t current = read_past_.load();
  // The mark only rises. A failed exchange reloads current, so if another thread stores 18 while
  // this one tries to go from 12 to 15, the loop ends and 18 stays.
  while (current < event_id && !read_past_.compare_exchange_weak(current, event_id)) {
  }
}

void NetworkConfigConsumer::end_pull_cycle() { pull_in_flight_ = false; }

}  // namespace qel::system
