#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry/credential_mask.h"
#include "telemetry/text_preview.h"

namespace qel::telemetry {

class JsonWriter;

// Shortens a JSON value in place for a log preview: strings longer than 16
// bytes keep their first 16 bytes (cut on a UTF-8 character boundary) and
// get "..."; the value of every credential key ("nonce_id", "nonce",
// "signature", "secret_key", "key_phrase", "additional_phrase",
// "block_protected_secret"), at any depth and of any type, becomes
// kRedacted.
void json_preview(nlohmann::json& value);

// The "ws_sessions" line of one record, as the writer writes it (without its
// newline), made from the facts: `unix_ns` gives "ts" (seconds) and "ts_ms";
// `remote` goes through bounded_text, `preview` is written as given.
std::string ws_sessions_line(std::int64_t unix_ns, std::string_view type,
                             std::string_view session_id, std::string_view remote,
                             std::string_view preview, bool truncated,
                             std::uint64_t original_size, bool is_binary);

// Logs WebSocket connections and traffic to the "ws_sessions" stream, with a
// bounded preview of each message instead of its text. Credentials never
// reach the log. Callable from any thread concurrently; keeps no lock. The
// writer must outlive the logger.
class WsSessionLogger {
 public:
  // Throws std::invalid_argument for a negative entry or body limit.
  WsSessionLogger(JsonWriter* writer, std::int32_t max_entries, std::int32_t max_body);

  // One record of `type` ("in", "out", "connect", "disconnect"). A binary
  // body is the whole message; only its size is logged ("(binary <n>
  // bytes)", "original_size" n), so it is not copied. `remote` may come from
  // a proxy's header and is cut by bounded_text.
  void log(const std::string& type, const std::string& session_id, const std::string& remote,
           std::string_view body, bool is_binary);
  void log_in(const std::string& session_id, const std::string& remote, std::string_view body,
              bool is_binary);
  // An incoming text message already parsed (by json_input::parse_bounded_json;
  // discarded when it was not JSON): the preview is built from `parsed`, or
  // from `text` when it is discarded. The text is not parsed again.
  void log_in_parsed(const std::string& session_id, const std::string& remote,
                     const nlohmann::json& parsed, std::string_view text);
  void log_out(const std::string& session_id, const std::string& remote, std::string_view body,
               bool is_binary);
  void log_connect(const std::string& session_id, const std::string& remote);
  void log_disconnect(const std::string& session_id, const std::string& remote,
                      const std::string& reason);

  // Preview of a text message: JSON is shortened by json_preview and
  // re-serialised; anything else has its credential values masked. Either
  // is then cut by truncate_preview. Text in the node's own form (its
  // replies) is previewed in one pass over it (text_preview), never parsed.
  std::string body_preview(std::string_view text) const;
  // The same for its parse; `text` is read only when `parsed` is discarded.
  // Copies no long string of `parsed`.
  std::string body_preview(const nlohmann::json& parsed, std::string_view text) const;
  // bounded_text(text, max_body): at most max_body bytes of well-formed
  // UTF-8, then "... [truncated]" when cut.
  std::string truncate_preview(const std::string& text) const;

  std::uint64_t entry_count() const { return entry_count_.load(); }

 private:
  // Set at construction.
  JsonWriter* writer_;  // not owned
  const std::int32_t max_entries_;  // kept; limits nothing
  const std::uint32_t max_body_;

  // Writes one record with the preview already built.
  void write_record(const std::string& type, const std::string& session_id,
                    const std::string& remote, std::string preview, bool truncated,
                    std::size_t original_size, bool is_binary);

  std::atomic<std::uint64_t> entry_count_{0};
};

}  // namespace qel::telemetry
