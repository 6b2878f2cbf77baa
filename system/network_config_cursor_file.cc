/*
 * Keeps a configuration cursor across restarts in one small JSON file. load() turns the file into
 * a NetworkConfigCursor or nothing and leaves judging its values to the caller; persist() goes the
 * other way, from the state's snapshot through network_config_cursor_text() to a temporary file
 * that is renamed into place. Only persist() takes the mutex: a load() running beside it opens
 * either the old file or the new one, because the rename swaps them in one step.
 */
#include "system/network_config_cursor_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "json_input/bounded_json.h"
#include "system/json_field_readers.h"
#include "telemetry/mutex_lock.h"

namespace qel::system {

namespace {

constexpr const char* kCursorSchema = "velmo.storage.network-config-cursor.v1";

// Reads the first JSON value of the file; trailing content is not examined.
std::optional<nlohmann::json> read_first_json_value(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json value = json_input::parse_bounded_json(text, json_input::JsonTail::ignored);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

NetworkConfigCursorFile::NetworkConfigCursorFile(std::string path) : path_(std::move(path)) {}

std::optional<NetworkConfigCursor> NetworkConfigCursorFile::load() const {
  if (path_.empty()) return std::nullopt;
  std::optional<nlohmann::json> file = read_first_json_value(path_);
  if (!file || json_string(*file, "schema") != kCursorSchema) return std::nullopt;

  NetworkConfigCursor cursor;
  cursor.certificate_id = json_string(*file, "certificate_id");
  cursor.event_cursor = json_int_or(*file, "event_cursor", -1);
  cursor.config_hash = json_string(*file, "config_hash");
  cursor.config_epoch = json_int_or(*file, "config_epoch", -1);
  return cursor;
}

std::string network_config_cursor_text(const NetworkConfigSnapshot& snapshot) {
  nlohmann::json cursor = {
      {"certificate_id", snapshot.settings.certificate_id},
      {"config_epoch", snapshot.settings.config_epoch},
      {"config_hash", snapshot.settings.config_hash},
      {"event_cursor", snapshot.event_cursor},
      {"schema", kCursorSchema},
  };
  // Relay strings come from parsed JSON, so they are valid UTF-8; replace
  // rather than throw should that ever change.
  return cursor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string NetworkConfigCursorFile::persist(const NetworkConfigRuntimeState& state) {
  // Having no file counts as success, so a caller sees no error text for it.
  if (path_.empty()) return {};
  telemetry::MutexLock lock(mutex_);
  const std::filesystem::path target(path_);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return "cannot create directory " + target.parent_path().string() + ": " + ec.message();
  }

  const std::string temporary = path_ + ".tmp";
  {
    // The inner scope closes the stream before the rename, so the file is complete when it gets
    // its final name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The state's own mutex is taken while this one is held. The state never calls into this
    // class, so the two are not taken in the opposite order.
    out << network_config_cursor_text(state.snapshot());
    out.flush();
    // The flush makes a failed write, such as on a full disk, show up here. Returning now leaves
    // the previous cursor file untouched.
    if (!out) return "cannot write config cursor";
  }
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    return "cannot rename " + temporary + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace qel::system
