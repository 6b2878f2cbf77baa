#include "telemetry/ws_session_logger.h"

#include <chrono>
#include <stdexcept>

#include "json_input/bounded_json.h"
#include "telemetry/client_text.h"
#include "telemetry/credential_mask.h"
#include "telemetry/json_writer.h"

namespace qel::telemetry {
namespace {

constexpr std::size_t kStringPreviewBytes = 16;

std::uint32_t checked_limit(std::int32_t value, const char* what) {
  if (value < 0) throw std::invalid_argument(std::string("ws_session_logger: config: negative ") + what);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

std::string shortened(const std::string& s) {
  return s.size() > kStringPreviewBytes ? utf8_prefix(s, kStringPreviewBytes) + "..." : s;
}

void shorten_strings(nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > kStringPreviewBytes) value = shortened(s);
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

  void write(const nlohmann::json& value) {
    if (full()) return;
    if (value.is_object()) {
      out_ += '{';
      for (auto it = value.begin(); it != value.end() && !full(); ++it) {
        if (it != value.begin()) out_ += ',';
        // A key is shown whole, as far as the preview reaches.
        write_string(utf8_prefix(it.key(), limit_ + 1 - std::min(limit_, out_.size())));
        out_ += ':';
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
      write_string(shortened(value.get_ref<const std::string&>()));
    } else {
      out_ += value.dump();
    }
  }

 private:
  bool full() const { return out_.size() > limit_; }
  void write_string(std::string text) {
    out_ += nlohmann::json(std::move(text)).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
  }

  std::string& out_;
  const std::size_t limit_;
};

}  // namespace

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

std::string WsSessionLogger::body_preview(std::string_view text) const {
  if (text.empty()) return {};
  // Strings are cut to just past what the preview shows of them, so the
  // megabytes of a block's data are never copied for it.
  return body_preview(json_input::parse_bounded_json_preview(text, kStringPreviewBytes + 1), text);
}

std::string WsSessionLogger::body_preview(const nlohmann::json& parsed,
                                          std::string_view text) const {
  if (text.empty()) return {};
  // Past max_body the preview is cut: a few bytes more than it tells it
  // apart from a text that fits.
  const std::size_t reach = std::size_t{max_body_} + 8;
  if (parsed.is_discarded()) return truncate_preview(mask_credentials_in_text(text, reach));
  std::string preview;
  PreviewWriter(preview, reach).write(parsed);
  return truncate_preview(preview);
}

void WsSessionLogger::log(const std::string& type, const std::string& session_id,
                          const std::string& remote, std::string_view body, bool is_binary) {
  if (is_binary) {
    return write_record(type, session_id, remote,
                        "(binary " + std::to_string(body.size()) + " bytes)", !body.empty(),
                        body.size(), true);
  }
  std::string preview = body_preview(body);
  const bool truncated = preview.size() != body.size();
  write_record(type, session_id, remote, std::move(preview), truncated, body.size(), false);
}

void WsSessionLogger::write_record(const std::string& type, const std::string& session_id,
                                   const std::string& remote, std::string preview,
                                   bool truncated, std::size_t original_size, bool is_binary) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  entry_count_.fetch_add(1);
  if (writer_ == nullptr) return;
  writer_->enqueue("ws_sessions", {{"ts", ns / 1000000000},
                                   {"ts_ms", ns / 1000000},
                                   {"session_id", session_id},
                                   {"remote", bounded_text(remote)},
                                   {"type", type},
                                   {"body", std::move(preview)},
                                   {"binary", is_binary},
                                   {"truncated", truncated},
                                   {"original_size", original_size},
                                   {"schema_version", 1}});
}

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

void WsSessionLogger::log_disconnect(const std::string& session_id, const std::string& remote,
                                     const std::string& reason) {
  log("disconnect", session_id, remote, reason, false);
}

}  // namespace qel::telemetry
