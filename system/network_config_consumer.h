#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/relay_client.h"
#include "system/network_config_cursor_file.h"
#include "system/network_config_runtime_state.h"

namespace qel::system {

// What one answer of the configuration event pull offers.
struct ConfigEventPage {
  // Elements of the answer's "items" array; 0 when it has none.
  std::size_t items = 0;
  // The greatest "event_id" on the page, at least the `since` asked from.
  std::int64_t highest_id = 0;
  // The activation to adopt: the payload of the "config" event with the
  // greatest id above `cursor` whose payload is a well-formed activation
  // (schema, epoch >= 0, hash, certificate); newest_id is its id, else
  // `cursor`.
  std::optional<nlohmann::json> newest;
  std::int64_t newest_id = 0;
};

// Reads a pull answer as the consumer does. Never throws.
ConfigEventPage read_config_event_page(const nlohmann::json& data, std::int64_t cursor,
                                       std::int64_t since);

// Keeps the node's view of the network configuration in step with the relay:
// fetches the settings once at start, pulls configuration activation events
// when a keep-alive answer shows the relay ahead, adopts the newest event (or
// refetches the settings when it touches the fees) and keeps its position in
// the cursor file.
//
// Create with std::make_shared; every pending relay call holds a shared
// pointer, so the consumer outlives its requests. The relay client must
// outlive the consumer. Completions run on I/O threads, possibly two at once;
// the state's own mutex keeps each update whole, and one pull cycle runs at
// a time.
class NetworkConfigConsumer : public std::enable_shared_from_this<NetworkConfigConsumer> {
 public:
  // A page of this many items may have a successor.
  static constexpr std::size_t kPageLimit = 100;
  // Attempts 0..kLastAttempt make one pull cycle.
  static constexpr std::uint32_t kLastAttempt = 7;

  // Loads the cursor file at `cursor_path` (empty: no cursor file) into the
  // state. An empty `expected_settings_hash` expects nothing.
  NetworkConfigConsumer(relay::RelayClient& relay, std::string expected_settings_hash,
                        std::string cursor_path);
  NetworkConfigConsumer(const NetworkConfigConsumer&) = delete;
  NetworkConfigConsumer& operator=(const NetworkConfigConsumer&) = delete;

  // Runs `write` (a write of the cursor file) only while this process holds
  // the store's writer lock, and says whether it ran.
  using WriterGate = std::function<bool(const std::function<void()>& write)>;
  // Set before start(): from then on the cursor file is written only
  // through `gate`; what it turns away stays in memory until
  // write_held_cursor(). Unset, every write runs.
  void set_writer_gate(WriterGate gate) { writer_gate_ = std::move(gate); }
  // The process has just taken the writer lock (called under it, never
  // through the gate): reads the cursor file again, since another writer
  // may have moved it on, and writes what this process learnt since and
  // could not write, when the file is not ahead of it.
  void write_held_cursor();

  // Sends the bootstrap settings request and returns at once. Never retried:
  // a failure leaves the loaded state in place.
  void start();

  // Takes a keep-alive result; starts a pull cycle when the relay's newest
  // configuration event ("event_heads"."config") is past what was read.
  void on_event_heads(const relay::RelayResult& result);

  // {"config_epoch", "config_hash", "event_cursor"} for the keep-alive body.
  nlohmann::json network_config_json() const;

  NetworkConfigSnapshot snapshot() const;

  // Sends one event pull. Attempt 0 opens a cycle (nothing happens while one
  // runs); 1..kLastAttempt continue it.
  void request_pull(std::uint32_t attempt);

  // Refetches the settings on behalf of the activation event (epoch, hash,
  // event id, certificate); ends the pull cycle when answered.
  void refresh_relevant_config(std::int64_t config_epoch, std::string config_hash,
                               std::int64_t event_cursor, std::string certificate_id);

 private:
  void on_bootstrap_settings(const relay::RelayResult& result);
  void on_pull_result(const relay::RelayResult& result, std::uint32_t attempt,
                      std::int64_t since);
  void handle_pull_response(const relay::RelayResult& result, std::uint32_t attempt,
                            std::int64_t since);
  void on_activation_settings(const relay::RelayResult& result, std::int64_t config_epoch,
                              const std::string& config_hash, std::int64_t event_cursor,
                              const std::string& certificate_id);
  // Whether the cursor file moved the state on.
  bool load_cursor();
  // Writes the cursor file through the writer gate.
  void persist_cursor();
  void write_cursor();
  // Where the next pull reads from: the adopted cursor or, when further, the
  // highest event id already read.
  std::int64_t read_position() const;
  void move_read_position(std::int64_t event_id);
  void end_pull_cycle();

  // Set at construction.
  relay::RelayClient& relay_;
  const std::string expected_settings_hash_;
  const std::shared_ptr<NetworkConfigRuntimeState> state_;
  NetworkConfigCursorFile cursor_file_;

  WriterGate writer_gate_;  // set before start(), then only read

  std::atomic<bool> pull_in_flight_{false};
  // The gate turned a write away: the state is ahead of the file.
  std::atomic<bool> unwritten_{false};
  // Highest event id read by a pull, adopted or not, so a page of events
  // that cannot be adopted is never asked for again. In memory only.
  std::atomic<std::int64_t> read_past_{0};
  // Highest id of the page whose fee-touching event awaits its settings;
  // written and taken only while the pull cycle flag is held.
  std::atomic<std::int64_t> pending_read_past_{0};
};

}  // namespace qel::system
