/*
 * Turns WebSocket session events into lines of the "ws_sessions" stream. The log calls meet in
 * write_record(), which counts the entry and queues one line. A text body is first shortened to a
 * preview: text_preview() tries it in one pass, a bounded parse written by PreviewWriter is the
 * fallback, and text that does not parse is masked as plain text. PreviewWriter and text_preview()
 * must write alike, or the same message would look different depending on the path taken.
 */
#include "telemetry/ws_session_logger.h"

#include <chrono>
#include <stdexcept>

#include "json_input/bounded_json.h"
#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/json_writer.h"
#include "telemetry/record_line.h"

namespace qel::telemetry {
namespace {

// Checked while still signed: after the cast, -1 would be a limit of 4294967295. `what` names the
// setting in the error.
std::uint32_t checked_limit(std::int32_t value, const char* what) {
  if (value < 0) throw std::invalid_argument(std::string("ws_session_logger: config: negative ") + what);
  return static_cast<std::uint32_t>(value);
}

// The dots come on top of the limit: 20 ASCII bytes become 16 plus "...", 19 in all, while exactly
// 16 stay unchanged.
std::string shortened(const std::string& s) {
  return s.size() > kPreviewStringBytes ? utf8_prefix(s, kPreviewStringBytes) + "..." : s;
}

// Iterating over an object visits its values, so keys keep their full length.
void shorten_strings(nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > kPreviewStringBytes) value = shortened(s);
  } else if (value.is_structured()) {
    for (auto& child : value) shorten_strings(child);
  }
}

// Writes `value` as dump(-1) would write its preview (credentials masked,
// strings shortened), but only until `out` is past `limit` bytes: a
// request's preview costs what it shows, whatever the request holds.
class PreviewWriter {
 public:
  PreviewWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  // The limit is soft. Once past it nothing more is descended into, but open brackets are still
  // closed, so the text may run over and lack a value after its last key; the caller cuts it
  // afterwards.
  void write(const nlohmann::json& value) {
    if (full()) return;
    if (value.is_object()) {
      out_ += '{';
      for (auto it = value.begin(); it != value.end() && !full(); ++it) {
        if (it != value.begin()) out_ += ',';
        // A key is shown whole, as far as the preview reaches.
        write_string(utf8_prefix(it.key(), limit_ + 1 - std::min(limit_, out_.size())));
        out_ += ':';
        // Tests the full key, not the prefix shown, so a key cut short is still recognised. The
        // whole value, nested or not, is replaced by one string.
        if (is_credential_key(it.key())) {
          write_string(kRedacted);
        } else {
          write(it.value());
        }
      }
      out_ += '}';
    } else if (value.is_array()) {
      out_ += '[';
      for (auto it = value.begin(); it != value.end() && !full(); ++it) {
        if (it != value.begin()) out_ += ',';
        write(*it);
      }
      out_ += ']';
    } else if (value.is_string()) {
      // Unsigned must be tested first, because is_number_integer() is true for unsigned values as
      // well: 18446744073709551615 read as signed would print as -1.
      write_string(shortened(value.get_ref<const std::string&>()));
    } else if (value.is_number_unsigned()) {
      append_json_number(out_, value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      append_json_number(out_, value.get<std::int64_t>());
    } else {
      out_ += value.dump();
    }
  }

 private:
  bool full() const { return out_.size() > limit_; }
  void write_string(std::string_view text) { append_json_string(out_, text); }

  std::string& out_;
  const std::size_t limit_;
};

}  // namespace

// Changes the value in place and walks all of it, where PreviewWriter leaves its input alone and
// stops at a limit.
void json_preview(nlohmann::json& value) {
  mask_credentials(value);
  shorten_strings(value);
}

WsSessionLogger::WsSessionLogger(JsonWriter* writer, std::int32_t max_entries,
                                 std::int32_t max_body)
    : writer_(writer),
      max_entries_(static_cast<std::int32_t>(checked_limit(max_entries, "ws_log_max_entries"))),
      max_body_(checked_limit(max_body, "ws_log_max_body_chars")) {}

std::string WsSessionLogger::truncate_preview(const std::string& text) const {
  return bounded_text(text, max_body_);
}

// The fallback parse keeps 17 bytes of a string, one more than is shown. Cut at 16, a long string
// would look like one that fits and would lose its "...".
std::string WsSessionLogger::body_preview(std::string_view text) const {
  if (text.empty()) return {};
  if (auto preview = text_preview(text, std::size_t{max_body_} + 8)) {
    return truncate_preview(*preview);
  }
  // Strings are cut to just past what the preview shows of them, so the
  // megabytes of a block's data are never copied for it.
  return body_preview(json_input::parse_bounded_json_preview(text, kPreviewStringBytes + 1), text);
}

// `text` must be what `parsed` was made from; it is used only when empty or when the parse failed.
// With a max_body of 2048, writing stops once the preview is past 2056 bytes.
std::string WsSessionLogger::body_preview(const nlohmann::json& parsed,
                                          std::string_view text) const {
  if (text.empty()) return {};
  // Past max_body the preview is cut: a few bytes more than it tells it
  // apart from a text that fits (text_preview is given the same reach).
  const std::size_t reach = std::size_t{max_body_} + 8;
  // Has to come before the writer, which would print a discarded value as a placeholder instead of
  // the message.
  if (parsed.is_discarded()) return truncate_preview(mask_credentials_in_text(text, reach));
  std::string preview;
  PreviewWriter(preview, reach).write(parsed);
  return truncate_preview(preview);
}

void WsSessionLogger::log(const std::string& type, const std::string& session_id,
                          const std::string& remote, std::string_view body, bool is_binary) {
  // Binary data is never previewed, only its size is noted, so any non-empty binary body counts as
  // truncated.
  if (is_binary) {
    return write_record(type, session_id, remote,
                        "(binary " + std::to_string(body.size()) + " bytes)", !body.empty(),
                        body.size(), true);
  }
  std::string preview = body_preview(body);
  // Any change in size sets the flag, not just a cut: {"a": 1} has 8 bytes, its preview {"a":1}
  // has 7.
  const bool truncated = preview.size() != body.size();
  write_record(type, session_id, remote, std::move(preview), truncated, body.size(), false);
}

// Fields are appended in byte order of their keys, the order in which the JSON library prints an
// object; a new field belongs at its sorted place. ts and ts_ms come from one reading and so
// agree: 1700000000123456789 ns gives 1700000000 and 1700000000123.
std::string ws_sessions_line(std::int64_t unix_ns, std::string_view type,
                             std::string_view session_id, std::string_view remote,
                             std::string_view preview, bool truncated,
                             std::uint64_t original_size, bool is_binary) {
  RecordLine line;
  line.boolean("binary", is_binary).text("body", preview).count("original_size", original_size);
  line.text("remote", bounded_text(remote)).integer("schema_version", 1);
  line.text("session_id", session_id).boolean("truncated", truncated);
  line.integer("ts", unix_ns / 1000000000).integer("ts_ms", unix_ns / 1000000);
  return line.text("type", type).take();
}

void WsSessionLogger::write_record(const std::string& type, const std::string& session_id,
                                   const std::string& remote, std::string preview,
                                   bool truncated, std::size_t original_size, bool is_binary) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Counted before the writer test, so entries are counted even with no writer. Relaxed order is
  // enough, as the increment publishes no other data.
  entry_count_.fetch_add(1, std::memory_order_relaxed);
  if (writer_ == nullptr) return;
  writer_->enqueue_line("ws_sessions", ws_sessions_line(ns, type, session_id, remote, preview,
                                                        truncated, original_size, is_binary));
}

// For a caller that already holds the parse: it saves parsing the message again. The recorded size
// is that of `text`.
void WsSessionLogger::log_in_parsed(const std::string& session_id, const std::string& remote,
                                    const nlohmann::json& parsed, std::string_view text) {
  std::string preview = body_preview(parsed, text);
  const bool truncated = preview.size() != text.size();
  write_record("in", session_id, remote, std::move(preview), truncated, text.size(), false);
}

void WsSessionLogger::log_in(const std::string& session_id, const std::string& remote,
                             std::string_view body, bool is_binary) {
  log("in", session_id, remote, body, is_binary);
}

void WsSessionLogger::log_out(const std::string& session_id, const std::string& remote,
                              std::string_view body, bool is_binary) {
  log("out", session_id, remote, body, is_binary);
}

void WsSessionLogger::log_connect(const std::string& session_id, const std::string& remote) {
  log("connect", session_id, remote, "", false);
}

// The reason is logged as a body, so it gets the same masking and length limit as a message.
void WsSessionLogger::log_disconnect(const std::string& session_id, const std::string& remote,
                                     const std::string& reason) {
  log("disconnect", session_id, remote, reason, false);
}

}  // namespace qel::telemetry
